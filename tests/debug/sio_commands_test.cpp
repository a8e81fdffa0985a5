// Serial-port and memory-card trace commands over the real rings (a program
// of its own: the shared test support carries empty rings).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "debug/dbg.h"
#include "debug/dbg_internal.h"
#include "runtime/bus/io.h"
#include "sio/memcard_file.h"
#include "sio/sio.h"
#include "sio/sio_diag.h"

namespace {
std::string run(const std::string& line) {
  g_dbg.table = dbg_commands;
  dbg_reply_begin();
  dbg_run_request(line.c_str());
  dbg_reply_end(dbg_arg_int(line.c_str(), "id", 0));
  return g_dbg_reply.length ? std::string(g_dbg_reply.data, g_dbg_reply.length) : std::string();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

struct SioCommands : ::testing::Test {
  void SetUp() override { sio_diag_reset(); }
  void TearDown() override { sio_diag_reset(); }
};
}  // namespace

TEST_F(SioCommands, SioTraceWindowKeepsOnlyBytesStillHeld) {
  EXPECT_EQ(run(R"({"id":1,"cmd":"sio_trace","count":5})"),
            "{\"id\":1,\"ok\":true,\"total\":0,\"count\":0,\"entries\":[]}\n");
  // A full ring plus ten: bytes 1..10 have been overwritten.
  const uint32_t n = SIO_TRACE_ENTRIES + 10;
  for (uint32_t i = 1; i <= n; i++) sio_diag_note_byte((uint8_t)i, 0xFF, 0, 0, 0, 0, 0);
  uint32_t index = 0;
  EXPECT_EQ(sio_trace_ring(nullptr, &index), n);
  EXPECT_EQ(index, 10u);
  std::string newest = run(R"({"id":2,"cmd":"sio_trace","count":0})");
  EXPECT_TRUE(has(newest, "\"count\":1,")) << newest;
  EXPECT_EQ(count_of(newest, "{\"seq\":"), 1);
  EXPECT_TRUE(has(newest, "{\"seq\":" + std::to_string(n) + ",\"tx\":\"0x0A\",\"rx\":\"0xFF\",\"mc_pre\":0")) << newest;

  struct Case {
    uint32_t seq, before, after;
    int emitted;
    uint32_t first;
  } cases[] = {
      {8, 8, 16, 14, 11},          // older than the ring: only the held part
      {n - 2, 1, 16, 4, n - 3},    // past the newest: ends at the newest
      {n / 2, 0, 0, 1, n / 2},     // just the byte
  };
  for (const Case& c : cases) {
    std::string r = run("{\"id\":3,\"cmd\":\"sio_trace_window\",\"seq\":" + std::to_string(c.seq) +
                                 ",\"before\":" + std::to_string(c.before) + ",\"after\":" + std::to_string(c.after) + "}");
    EXPECT_TRUE(has(r, "\"emitted\":" + std::to_string(c.emitted) + "}")) << c.seq << r.substr(r.size() - 40);
    EXPECT_TRUE(has(r, "[{\"seq\":" + std::to_string(c.first) + ",")) << c.seq;
  }
  EXPECT_EQ(run(R"({"id":4,"cmd":"sio_trace_window"})"), "{\"id\":4,\"ok\":false,\"error\":\"missing seq\"}\n");
}

TEST_F(SioCommands, CardTxnDumpFiltersBySlotIncludingTheOpenTransaction) {
  // A finished read frame on slot 0, then an open one on slot 1.
  const uint8_t frame[] = {0x81, 0x52, 0x00, 0x00, 0x01, 0x23};
  for (size_t i = 0; i < sizeof frame; i++)
    sio_diag_note_byte(frame[i], 0x5A, i ? 1 : 0, i + 1 < sizeof frame ? 1 : 0, SIO_DEV_CARD, SIO_DEV_CARD, 0);
  sio_diag_note_byte(0x81, 0xFF, 0, 1, 0, SIO_DEV_CARD, 1);
  sio_diag_note_byte(0x57, 0x5A, 1, 2, SIO_DEV_CARD, SIO_DEV_CARD, 1);
  std::string all = run(R"({"id":1,"cmd":"card_txn_dump"})");
  EXPECT_TRUE(has(all, "\"total_closed\":1,\"open\":true,\"slot_filter\":-1,\"count\":1,")) << all;
  EXPECT_TRUE(has(all, "\"sector\":\"0x0123\"")) << all;
  EXPECT_TRUE(has(all, "\"live\":true")) << all;
  EXPECT_TRUE(has(all, "\"emitted\":2}")) << all;
  std::string slot0 = run(R"({"id":2,"cmd":"card_txn_dump","slot":0})");
  EXPECT_FALSE(has(slot0, "\"live\":true")) << slot0;
  EXPECT_TRUE(has(slot0, "\"emitted\":1}")) << slot0;
  std::string slot1 = run(R"({"id":3,"cmd":"card_txn_dump","slot":1})");
  EXPECT_TRUE(has(slot1, "\"cmd\":\"0x57\"")) << slot1;
  EXPECT_TRUE(has(slot1, "\"emitted\":1}")) << slot1;
}


namespace {
// A card in slot 0 and the port driven through its registers, as the BIOS
// card driver does: every byte is written, travels, is acknowledged and read.
struct CardPort : ::testing::Test {
  void SetUp() override {
    sio_diag_reset();
    sio_reset();
    memset(&g_memcard_slots[0], 0, sizeof g_memcard_slots[0]);
    memcard_format(g_memcard_slots[0].image);
    g_memcard_slots[0].image[128 + 5] = 0xA7;  // a recognisable byte in sector 1
    g_memcard_slots[0].present = 1;
    g_irq.i_mask = 0;
    g_irq.i_stat = 0;
  }
  void TearDown() override {
    g_memcard_slots[0].present = 0;
    sio_diag_reset();
  }
  uint8_t send(uint8_t b) {
    sio_write_register(0x1F801040, b);
    sio_tick(SIO_BYTE_CYCLES + SIO_ACK_DELAY);
    sio_write_register(0x1F80104A, SIO_CTRL_TX_ENABLE | SIO_CTRL_SELECT | SIO_CTRL_ACK_IRQ_ENABLE | SIO_CTRL_ACKNOWLEDGE);
    return (uint8_t)sio_read_register(0x1F801040);
  }
  // A whole read of `sector`; returns the data bytes the card sent.
  std::vector<uint8_t> read_sector(uint16_t sector) {
    sio_write_register(0x1F80104A, SIO_CTRL_TX_ENABLE | SIO_CTRL_SELECT | SIO_CTRL_ACK_IRQ_ENABLE);
    std::vector<uint8_t> data;
    const uint8_t head[] = {0x81, 'R', 0, 0, (uint8_t)(sector >> 8), (uint8_t)sector, 0, 0, 0, 0};
    for (uint8_t b : head) send(b);
    for (int i = 0; i < 128; i++) {
      data.push_back(send(0));
      // The game copies each byte to RAM; the first copy of this read is watched.
      if (i == 5) {
        sio_read_watch_note_store(0x1000 + i, data.back(), 1);
        sio_read_watch_note_store(0x2000 + i, data.back(), 1);  // the watch is spent by then
      }
    }
    send(0);  // checksum
    send(0);  // end byte
    sio_write_register(0x1F80104A, 0);
    return data;
  }
};
}  // namespace

TEST_F(CardPort, ACardReadFillsTheCountersRingsAndSummaries) {
  g_irq.i_mask = 0;
  std::vector<uint8_t> data = read_sector(1);
  ASSERT_EQ(data.size(), 128u);
  EXPECT_EQ(data[5], 0xA7);
  EXPECT_EQ(sio_byte_seq(), 140u);

  std::string state = run(R"({"id":1,"cmd":"sio_state"})");
  EXPECT_TRUE(has(state, "\"mc_probes\":1,\"mc_acks\":1,\"mc_cmds\":1,\"mc_reads\":1,\"mc_read_done\":1,")) << state;
  EXPECT_TRUE(has(state, "\"mc_max_state\":12,\"tx_writes\":140,\"tx_gated\":0,")) << state;

  // Every byte but the last of the frame is acknowledged with IRQ 7 by the card.
  std::string irqs = run(R"({"id":2,"cmd":"sio_irq_dump","count":1000})");
  EXPECT_TRUE(has(irqs, "\"total\":139,\"shown\":139,\"src_filter\":-1,")) << irqs.substr(0, 120);
  EXPECT_TRUE(has(irqs, "{\"seq\":1,\"src\":\"card\",\"slot\":0,\"delay\":170,\"byte_seq\":1,")) << irqs.substr(0, 200);
  EXPECT_TRUE(has(run(R"({"id":3,"cmd":"sio_irq_dump","src":2})"), "\"emitted\":0}"));
  std::string window = run(R"({"id":4,"cmd":"sio_irq_window","byte_seq":20,"before":2,"after":1})");
  EXPECT_TRUE(has(window, "\"emitted\":4}")) << window;  // bytes 18..21
  EXPECT_EQ(run(R"({"id":5,"cmd":"sio_irq_window"})"), "{\"id\":5,\"ok\":false,\"error\":\"missing byte_seq\"}\n");

  // Hand-off: armed by the 0x81 sent with the select line up.
  g_irq.i_mask = 0x80;
  sio_note_imask_change(0, 0x80);
  std::string hand = run(R"({"id":6,"cmd":"card_handoff","count":300})");
  EXPECT_TRUE(has(hand, "\"armed\":1,")) << hand.substr(0, 100);
  EXPECT_TRUE(has(hand, "{\"kind\":\"tx\",\"byte\":\"0x81\"")) << hand.substr(0, 300);
  EXPECT_TRUE(has(hand, "{\"kind\":\"tx\",\"byte\":\"0x52\""));
  EXPECT_TRUE(has(hand, "{\"kind\":\"card_ack\""));
  EXPECT_TRUE(has(hand, "{\"kind\":\"b7_set\",\"byte\":\"0x00\",\"imask\":\"0x080\""));
  EXPECT_TRUE(has(hand, "{\"kind\":\"probe_abort\",\"byte\":\"0x52\""));  // the read seen at the deselect
  std::string none = run(R"({"id":7,"cmd":"card_handoff","count":-5})");
  EXPECT_TRUE(has(none, "\"armed\":1,\"total\":") && has(none, "\"count\":0,\"entries\":[]}")) << none;

  std::string sum = run(R"({"id":8,"cmd":"card_read_summary"})");
  EXPECT_TRUE(has(sum, "\"count\":1,\"cap\":32,")) << sum;
  EXPECT_TRUE(has(sum, "\"slot\":0,\"cmd\":\"0x52\",\"sector\":1,")) << sum;
  EXPECT_TRUE(has(sum, "\"data_peek\":\"") && has(sum, "A7")) << sum;

  std::string writes = run(R"({"id":9,"cmd":"card_data_writes"})");
  EXPECT_TRUE(has(writes, "\"total_seq\":1,\"avail\":1,\"count\":1,")) << writes;
  EXPECT_TRUE(has(writes, "\"addr\":\"0x00001005\",\"value\":\"0x000000A7\",\"width\":1,\"mc_state\":10,\"mc_idx\":6,"))
      << writes;
  EXPECT_EQ(run(R"({"id":11,"cmd":"card_data_writes_reset"})"), "{\"id\":11,\"ok\":true}\n");
  EXPECT_TRUE(has(run(R"({"id":12,"cmd":"card_data_writes"})"), "\"total_seq\":0,\"avail\":0,\"count\":0,\"entries\":[]}"));
}

TEST_F(CardPort, ReadSummariesStopAtThirtyTwoUntilReset) {
  uint8_t data[128] = {};
  for (int i = 0; i < 40; i++) memcard_read_summary_note(0, 0x52, (uint16_t)i, 0, 128, data);
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"card_read_summary"})"), "\"count\":32,\"cap\":32,"));
  EXPECT_EQ(run(R"({"id":2,"cmd":"card_read_summary_reset"})"), "{\"id\":2,\"ok\":true}\n");
  memcard_read_summary_note(1, 0x52, 7, 0, 128, data);
  std::string one = run(R"({"id":3,"cmd":"card_read_summary"})");
  EXPECT_TRUE(has(one, "\"count\":1,") && has(one, "\"slot\":1,\"cmd\":\"0x52\",\"sector\":7,")) << one;
}

TEST_F(CardPort, RecentActivityFollowsTheCardCommand) {
  sio_write_register(0x1F80104A, SIO_CTRL_TX_ENABLE | SIO_CTRL_SELECT | SIO_CTRL_ACK_IRQ_ENABLE);
  for (uint8_t b : {0x81, 0x57, 0x00, 0x00}) send(b);
  EXPECT_EQ(sio_card_recently_active(), 1);  // bytes since the last look
  EXPECT_EQ(sio_card_recently_active(), 1);  // still within a sixth of a second
  // The select line drops mid-frame: the command is over.
  sio_write_register(0x1F80104A, 0);
  EXPECT_EQ(sio_card_recently_active(), 0);
  std::string pace = run(R"({"id":1,"cmd":"pace_state"})");
  EXPECT_TRUE(has(pace, "\"sio_model\":\"cycle_paced\",\"sio_quantum_cycles\":64,")) << pace;
  EXPECT_TRUE(has(run(R"({"id":2,"cmd":"sio_arm_audit"})"), "\"by_device\":{\"card\":{\"tx_total\":0,"));
}
