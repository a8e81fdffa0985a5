// The serial port's save-state chunk: mid-transfer round trips, earlier
// layouts and rejection of corrupt payloads.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/sio/sio_driver.h"

namespace fs = std::filesystem;
namespace {

using Bytes = std::vector<uint8_t>;

// Returns the state in the current, longest layout. Tests for earlier layouts shorten this buffer
// or pass a smaller size.
Bytes save() {
  Bytes b(sio_savestate_size());
  sio_savestate_save(b.data());
  return b;
}

// Writes a value low byte first, the byte order of the chunk, so tests can patch single fields by
// offset.
void put32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = (uint8_t)(v >> (8 * i));
}

class SioSavestate : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/veldrun_ss_XXXXXX";
    dir = mkdtemp(tmpl);
    drv_reset();
    memcard_open_slots(dir.c_str(), nullptr);
    pad_set_connected(0, 1);
    pad_set_connected(1, 1);
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(SioSavestate, SizeAndLayout) {
  EXPECT_EQ(sio_savestate_size(), 565u);
  uint32_t ends[5];
  sio_digest_layout(ends);
  // These are running end offsets of the chunk's five sections, so the last one equals the total
  // size of 565.
  EXPECT_EQ(std::vector<uint32_t>(ends, ends + 5), (std::vector<uint32_t>{10, 38, 475, 533, 565}));
  Bytes b = save();
  // The four accepted lengths are the current layout and three shorter ones. Lengths in between,
  // such as 564, are refused instead of being read as a truncated chunk.
  for (size_t n : {541u, 557u, 561u, 565u}) EXPECT_TRUE(sio_savestate_size_ok(b.data(), n)) << n;
  for (size_t n : {0u, 540u, 564u, 566u}) {
    EXPECT_FALSE(sio_savestate_size_ok(b.data(), n)) << n;
    EXPECT_FALSE(sio_savestate_load(b.data(), n)) << n;
  }
  EXPECT_FALSE(sio_savestate_size_ok(nullptr, 565));
}

TEST_F(SioSavestate, MidCardReadContinuesAtSameByte) {
  drv_select(0);
  Bytes out = {0x81, 'R', 0, 0, 0x00, 0x01, 0, 0, 0, 0};
  for (uint8_t b : out) drv_byte(b);
  // The 10 header bytes plus 57 data bytes leave the card in its data state with byte 57 next.
  for (int i = 0; i < 57; i++) drv_byte(0);
  ASSERT_EQ(g_sio.card_proto.state, 10u);
  ASSERT_EQ(g_sio.card_proto.index, 57);
  // The next byte is on the wire when the state is taken.
  sio_write_register(kData, 0x00);
  // Stopping 400 cycles into the byte means the snapshot must also hold the time left on the wire.
  // Both runs below advance by the remaining SIO_BYTE_CYCLES - 400.
  sio_advance(400);
  Bytes snap = save();

  Bytes expect_tail;
  sio_advance(SIO_BYTE_CYCLES - 400);
  expect_tail.push_back((uint8_t)sio_read_register(kData));
  for (int i = 0; i < 5; i++) expect_tail.push_back(drv_byte(0).rx);

  drv_reset();  // anything in between
  pad_set_connected(0, 1);
  ASSERT_TRUE(sio_savestate_load(snap.data(), snap.size()));
  EXPECT_EQ(g_sio.card_proto.index, 57);
  Bytes tail;
  sio_advance(SIO_BYTE_CYCLES - 400);
  tail.push_back((uint8_t)sio_read_register(kData));
  for (int i = 0; i < 5; i++) tail.push_back(drv_byte(0).rx);
  EXPECT_EQ(tail, expect_tail);
  // The header asked for sector 1, which begins at image offset 128, so the interrupted byte is
  // number 57 of that sector.
  EXPECT_EQ(tail[0], g_memcard_slots[0].image[128 + 57]);
}

TEST_F(SioSavestate, MidPadPacketRoundTripIsExact) {
  pad_set_analog_state(0, 1, 0x11, 0x22, 0x33, 0x44);
  drv_select(0);
  drv_byte(0x01);
  drv_byte(0x42);
  // The third byte has been started but no time has passed, so the snapshot is taken with the
  // whole transfer still pending.
  sio_write_register(kData, 0x00);
  Bytes snap = save();
  sio_advance(SIO_BYTE_CYCLES);
  uint8_t expect = (uint8_t)sio_read_register(kData);
  drv_reset();
  ASSERT_TRUE(sio_savestate_load(snap.data(), snap.size()));
  // Saving straight after a load must give identical bytes, which shows that loading neither loses
  // nor adjusts a field of a valid state.
  EXPECT_EQ(save(), snap);
  sio_advance(SIO_BYTE_CYCLES);
  EXPECT_EQ(sio_read_register(kData), expect);
  EXPECT_EQ(expect, 0x5A);
  // The acknowledge comes a fixed delay after the byte, so the restored transfer must still raise
  // its interrupt.
  sio_advance(SIO_ACK_DELAY);
  EXPECT_EQ(irq7_count(), 1);
}

TEST_F(SioSavestate, EarliestLayoutGetsDefaultRumbleMap) {
  pad_set_analog_state(0, 1, 0x80, 0x80, 0x80, 0x80);
  Bytes snap = save();
  // The first 541 bytes form the earliest layout, which ends before the rumble map.
  snap.resize(541);
  drv_reset();
  ASSERT_TRUE(sio_savestate_load(snap.data(), snap.size()));
  EXPECT_EQ(Bytes(g_sio.pad_ports[0].rumble_map, g_sio.pad_ports[0].rumble_map + 6), (Bytes{0, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
  // With the default map (0, 1), poll byte 3 drives the small motor and byte 4 the large one,
  // although no 0x4D command was ever sent.
  drv_packet(0, {0x01, 0x42, 0x00, 0x40, 0x90, 0, 0, 0, 0});
  uint8_t small = 0, large = 0;
  pad_rumble_state(0, &small, &large);
  EXPECT_EQ(small, 0x40);
  EXPECT_EQ(large, 0x90);
}

TEST_F(SioSavestate, TailFieldsByLayout) {
  pad_set_type(1, PAD_JOGCON, 0x80, 0x80, 0x80, 0x80);
  g_sio.pad_ports[1].jog_force = 5;
  g_sio.pad_ports[0].mode_locked = 1;
  Bytes full = save();
  drv_reset();
  ASSERT_TRUE(sio_savestate_load(full.data(), 565));
  EXPECT_TRUE(pad_mode_locked(0));
  EXPECT_EQ(g_sio.pad_ports[1].jog_force, 5);
  EXPECT_EQ(g_sio.pad_ports[1].last_analog_type, PAD_JOGCON);
  // Loads the same buffer at a shorter length with no reset in between. Fields that the 557-byte
  // layout lacks must go back to their defaults, not keep the values from the load above.
  ASSERT_TRUE(sio_savestate_load(full.data(), 557));
  EXPECT_FALSE(pad_mode_locked(0));
  EXPECT_EQ(g_sio.pad_ports[1].jog_force, 0);
  EXPECT_EQ(g_sio.pad_ports[1].last_analog_type, PAD_JOGCON);  // derived from the type
  // Port 0 is digital, so its type names no analog kind and PAD_ANALOG is the fallback.
  EXPECT_EQ(g_sio.pad_ports[0].last_analog_type, PAD_ANALOG);
}

TEST_F(SioSavestate, OddProtocolFieldsAreNormalised) {
  // Unlike the corrupt values tested further down, these are repaired: the load succeeds, the pad
  // exchange returns to idle with length 0, and the impossible port 2 becomes -1.
  Bytes snap = save();
  snap[29] = 9;  // reply length
  put32(snap, 13, PAD_PROTO_COMMAND);
  put32(snap, 17, 2);  // selection port
  ASSERT_TRUE(sio_savestate_load(snap.data(), snap.size()));
  EXPECT_EQ(g_sio.pad_proto.state, (uint32_t)PAD_PROTO_IDLE);
  EXPECT_EQ(g_sio.pad_proto.length, 0);
  EXPECT_EQ(g_sio.pad_proto.port, -1);
}

// A card context parked mid-sector (the other slot's transfer was cut off)
// is a valid state: it loads, and the whole chunk saves back unchanged.
TEST_F(SioSavestate, ParkedCardContextMidSectorLoadsAndRoundTrips) {
  Bytes b = save();
  // The two parked contexts are 143 bytes each (328 - 185), with the state first and the byte
  // index 137 bytes in.
  for (size_t base : {185u, 328u}) {
    put32(b, base, 10);        // reading the sector's data
    put32(b, base + 137, 60);  // at byte 60
  }
  ASSERT_TRUE(sio_savestate_load(b.data(), b.size()));
  EXPECT_EQ(g_sio.card_saved[0].index, 60);
  EXPECT_EQ(g_sio.card_saved[1].state, 10u);
  EXPECT_EQ(save(), b);
}

// Fields that index buffers or tables are checked before anything changes.
TEST_F(SioSavestate, CorruptPayloadRejectedWithoutSideEffects) {
  pad_set_analog_state(0, 1, 0x12, 0x34, 0x56, 0x78);
  Bytes good = save();
  // Each entry breaks one field at its byte offset. The live card context starts at 38 and has its
  // index 141 bytes in (179), four more than a parked context, because it also holds the slot
  // number at 42.
  struct Case {
    const char* what;
    size_t off;
    uint32_t value;
    int width;
  } cases[] = {
      {"card index", 179, 200, 4},         {"negative card index", 179, 0xFFFFFFFF, 4},
      {"saved context 0 index", 185 + 137, 129, 4}, {"saved context 1 index", 328 + 137, 5000, 4},
      {"card state", 38, 23, 4},           {"saved context state", 185, 99, 4},
      {"card slot", 42, 2, 4},             {"pad type port 0", 10, 0x0004, 1},
      {"pad type port 1", 11, 0x09, 1},    {"pad protocol state", 13, 3, 4},
      {"reply position", 30, 12, 1},       {"requested type", 34, 0x0010, 1},
      {"selected device", 471, 3, 4},      {"device kind", 513, 7, 4},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh copy, so exactly one field is wrong and the refusal can be
    // put down to it.
    Bytes bad = good;
    if (c.width == 4) put32(bad, c.off, c.value);
    else bad[c.off] = (uint8_t)c.value;
    drv_reset();
    // These axes differ from those in the saved state, so a load that copied some fields before
    // refusing would change the comparison below.
    pad_set_axes(0, 1, 2, 3, 4);
    Bytes before = save();
    EXPECT_FALSE(sio_savestate_load(bad.data(), bad.size())) << c.what;
    EXPECT_EQ(save(), before) << c.what;
  }
}

}  // namespace
