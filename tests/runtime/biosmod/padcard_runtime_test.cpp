// A guest program reads the controllers and memory cards through the BIOS
// and register by register (polls, configuration mode, motor bytes, card
// identify, write and read), checking each acknowledge and IRQ 7 itself; run
// from a disc on the real machine for each kind of controller. The bytes it
// saw are compared with the console's answers, the motors and modes it set
// with the host's pad state, and the sectors it wrote with the card file on
// disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <sstream>

#include "sio/pad_state.h"
#include "sio/sio.h"
#include "tests/runtime/biosmod/guest_runtime.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_with(const std::string& tty, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(tty);
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind("tty: ", 0) == 0) l = l.substr(5);
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// The seven packets the program sends to each port, in order: poll, enter
// configuration, status, set analog and lock, motor map, leave
// configuration, poll with motor bytes.
std::vector<std::string> port_lines(int port, const std::vector<std::string>& answers) {
  static const char* cmds[] = {"42", "43", "45", "44", "4d", "43", "42"};
  std::vector<std::string> out;
  for (size_t i = 0; i < answers.size(); i++)
    out.push_back("padcard: port " + std::to_string(port) + " cmd " + cmds[i] + ": " + answers[i]);
  return out;
}

struct Expect {
  uint8_t type, locked, small, large, jog_force;
};

struct Case {
  const char* name;
  void (*setup)();
  std::vector<std::string> bios;  // the BIOS's pad buffers
  std::vector<std::string> port1, port2;
  Expect after[2];
};

const std::vector<std::string> kNoPad(7, "n=1 acks=0 ff");

const Case kCases[] = {
    {"AnalogAndDigitalWithoutConfiguration",
     [] {
       pad_set_connected(0, 1);
       pad_set_type(0, PAD_ANALOG, 0x10, 0x20, 0x30, 0x40);
       pad_set_buttons(0, 0x7FF7);  // square, start
       pad_set_connected(1, 1);
       pad_set_type(1, PAD_DIGITAL, 0x80, 0x80, 0x80, 0x80);
       pad_set_config_capable(1, 0);
       pad_set_buttons(1, 0xFFEF);  // up
     },
     {"padcard: bios pad 1: 00 73 f7 7f 30 40 10 20", "padcard: bios pad 2: 00 41 ef ff"},
     {"n=9 acks=8 ff 73 5a f7 7f 30 40 10 20", "n=9 acks=8 ff 73 5a f7 7f 30 40 10 20",
      "n=9 acks=8 ff f3 5a 03 01 01 02 01 00", "n=9 acks=8 ff f3 5a 00 00 00 00 00 00",
      "n=9 acks=8 ff f3 5a ff ff ff ff ff ff", "n=9 acks=8 ff f3 5a 00 00 00 00 00 00",
      "n=9 acks=8 ff 73 5a f7 7f 30 40 10 20"},
     {"n=5 acks=4 ff 41 5a ef ff", "n=2 acks=1 ff ff", "n=2 acks=1 ff ff", "n=2 acks=1 ff ff",
      "n=2 acks=1 ff ff", "n=2 acks=1 ff ff", "n=5 acks=4 ff 41 5a ef ff"},
     {{PAD_ANALOG, 1, 0xC0, 0x80, 0}, {PAD_DIGITAL, 0, 0, 0, 0}}},
    {"DigitalSwitchedToAnalogAndNegcon",
     [] {
       pad_set_connected(0, 1);
       pad_set_connected(1, 1);
       pad_set_type(1, PAD_NEGCON, 0x90, 0x80, 0x80, 0x80);
       pad_set_negcon(1, 0x11, 0x22, 0x33);
       pad_set_buttons(1, 0xDFFF);  // circle
     },
     {"padcard: bios pad 1: 00 41 ff ff", "padcard: bios pad 2: 00 23 ff df 90 11 22 33"},
     {"n=5 acks=4 ff 41 5a ff ff", "n=5 acks=4 ff 41 5a ff ff", "n=9 acks=8 ff f3 5a 03 00 01 02 01 00",
      "n=9 acks=8 ff f3 5a 00 00 00 00 00 00", "n=9 acks=8 ff f3 5a ff ff ff ff ff ff",
      "n=9 acks=8 ff f3 5a 00 00 00 00 00 00", "n=9 acks=8 ff 73 5a ff ff 80 80 80 80"},
     {"n=9 acks=8 ff 23 5a ff df 90 11 22 33", "n=2 acks=1 ff 23", "n=2 acks=1 ff 23", "n=2 acks=1 ff 23",
      "n=2 acks=1 ff 23", "n=2 acks=1 ff 23", "n=9 acks=8 ff 23 5a ff df 90 11 22 33"},
     {{PAD_ANALOG, 1, 0xC0, 0x80, 0}, {PAD_NEGCON, 0, 0, 0, 0}}},
    {"JogconAndEmptyPort",
     [] {
       pad_set_connected(0, 1);
       pad_set_type(0, PAD_JOGCON, 0x90, 0x80, 0x80, 0x80);
     },
     {"padcard: bios pad 1: 00 e3 ff ff 10 00 00 00", "padcard: bios pad 2: ff ff"},
     {"n=9 acks=8 ff e3 5a ff ff 10 00 00 00", "n=9 acks=8 ff e3 5a ff ff 10 00 00 00",
      "n=9 acks=8 ff f3 5a 01 02 01 01 01 00", "n=9 acks=8 ff f3 5a 00 00 00 00 00 00",
      "n=9 acks=8 ff f3 5a ff ff ff ff ff ff", "n=9 acks=8 ff f3 5a 00 00 00 00 00 00",
      "n=9 acks=8 ff e3 5a ff ff 10 00 00 00"},
     kNoPad,
     {{PAD_JOGCON, 1, 0, 0x80, 12}, {PAD_DIGITAL, 0, 0, 0, 0}}},
};

const std::vector<std::string> kCardLines = {
    "padcard: slot 1 identify: n=8 acks=7 ff 08 5a 5d 04 00 00 80",
    "padcard: slot 1 write 123: n=138 acks=137 ff 08 5a 5d 00 01",
    "padcard: slot 1 write 123: end 00 5c 5d 47",
    "padcard: slot 1 read 123: n=140 acks=139 ff 00 5a 5d 00 00 5c 5d 01 23",
    "padcard: slot 1 identify: n=8 acks=7 ff 00 5a 5d 04 00 00 80",
    "padcard: slot 2 identify: n=1 acks=0 ff",
};

std::vector<uint8_t> card_sector(const std::string& path, uint32_t sector) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (all.size() < (sector + 1) * 128) return {};
  return std::vector<uint8_t>(all.begin() + sector * 128, all.begin() + (sector + 1) * 128);
}

class PadCardRuntime : public testing::TestWithParam<Case> {};

TEST_P(PadCardRuntime, GuestSeesTheDevicesAndTheCardFileKeepsItsWrites) {
  const Case& c = GetParam();
  char tmpl[] = "/tmp/veldrun_padcard_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::string why;
  std::string disc = guest_make_disc(dir.string(), PADCARD_EXE, {}, &why);
  ASSERT_FALSE(disc.empty()) << why;
  std::string card = (dir / "card1.mcd").string();

  GuestRunOptions opt;
  opt.disc = disc.c_str();
  opt.card1 = card.c_str();
  opt.done_text = "padcard: done";
  opt.setup = c.setup;
  GuestRunResult r = guest_run_disc(opt);
  ASSERT_TRUE(r.done) << r.tty;
  EXPECT_NE(r.tty.find("padcard: done, 0 failures"), std::string::npos) << r.tty;
  EXPECT_EQ(lines_with(r.tty, "padcard: bios pad"), c.bios);
  EXPECT_EQ(lines_with(r.tty, "padcard: port 1"), port_lines(1, c.port1));
  EXPECT_EQ(lines_with(r.tty, "padcard: port 2"), port_lines(2, c.port2));
  EXPECT_EQ(lines_with(r.tty, "padcard: slot"), kCardLines);

  for (int p = 0; p < 2; p++) {
    const Expect& e = c.after[p];
    uint8_t small = 0, large = 0;
    pad_rumble_state(p, &small, &large);
    EXPECT_EQ(pad_type(p), e.type) << "port " << p + 1;
    EXPECT_EQ(pad_mode_locked(p), e.locked) << "port " << p + 1;
    EXPECT_EQ(small, e.small) << "port " << p + 1;
    EXPECT_EQ(large, e.large) << "port " << p + 1;
    EXPECT_EQ(g_sio.pad_ports[p].jog_force, e.jog_force) << "port " << p + 1;
  }

  // Both sectors are in the file on disk: one written register by
  // register, one through the BIOS.
  std::vector<uint8_t> a(128), b(128);
  for (int i = 0; i < 128; i++) {
    a[i] = (uint8_t)(i * 5 + 3);
    b[i] = (uint8_t)(0xFF - i * 3);
  }
  EXPECT_EQ(fs::file_size(card), 131072u);
  EXPECT_EQ(card_sector(card, 0x123), a);
  EXPECT_EQ(card_sector(card, 0x124), b);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The serial port's save-state chunk taken in the middle of a controller
// packet, a card write and a card read, the port's records wiped, and the
// chunk loaded again: the guest never notices and its transfers finish as
// before.
struct MidTransfer {
  const char* what;
  bool (*now)();
  bool taken;
};
MidTransfer g_points[] = {
    {"pad packet", [] { return g_sio.selected_device == SIO_DEV_PAD && g_sio.pad_proto.state == PAD_PROTO_COMMAND; }, false},
    {"card write", [] { return g_sio.card_proto.state == 14 && g_sio.card_proto.index >= 60; }, false},
    {"card read", [] { return g_sio.card_proto.state == 10 && g_sio.card_proto.index >= 57; }, false},
};

void save_wipe_load() {
  for (MidTransfer& m : g_points) {
    if (m.taken || !m.now()) continue;
    m.taken = true;
    std::vector<uint8_t> chunk(sio_savestate_size());
    sio_savestate_save(chunk.data());
    // Wipe the port and both protocols; the controllers' host-side records,
    // the game's switches and the card high-water mark stay as they were.
    const SioState kept = g_sio;
    memset(&g_sio, 0, sizeof g_sio);
    memcpy(g_sio.pad_ports, kept.pad_ports, sizeof kept.pad_ports);
    g_sio.pad_connected = kept.pad_connected;
    g_sio.pad_mode_switch_blocked = kept.pad_mode_switch_blocked;
    g_sio.pad_kind_override = kept.pad_kind_override;
    g_sio.card_max_state = kept.card_max_state;
    ASSERT_TRUE(sio_savestate_load(chunk.data(), chunk.size())) << m.what;
  }
}

TEST(PadCardMidTransfer, SaveAndLoadContinuesTheTransfer) {
  const Case& c = kCases[0];
  char tmpl[] = "/tmp/veldrun_padcard_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::string why;
  std::string disc = guest_make_disc(dir.string(), PADCARD_EXE, {}, &why);
  ASSERT_FALSE(disc.empty()) << why;
  std::string card = (dir / "card1.mcd").string();
  GuestRunOptions opt;
  opt.disc = disc.c_str();
  opt.card1 = card.c_str();
  opt.done_text = "padcard: done";
  opt.setup = c.setup;
  opt.on_safe_point = save_wipe_load;
  GuestRunResult r = guest_run_disc(opt);
  ASSERT_TRUE(r.done) << r.tty;
  for (const MidTransfer& m : g_points) EXPECT_TRUE(m.taken) << m.what << ": no safe point in the middle";
  EXPECT_NE(r.tty.find("padcard: done, 0 failures"), std::string::npos) << r.tty;
  EXPECT_EQ(lines_with(r.tty, "padcard: port 1"), port_lines(1, c.port1));
  EXPECT_EQ(lines_with(r.tty, "padcard: slot"), kCardLines);
  std::vector<uint8_t> a(128);
  for (int i = 0; i < 128; i++) a[i] = (uint8_t)(i * 5 + 3);
  EXPECT_EQ(card_sector(card, 0x123), a);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Controllers, PadCardRuntime, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
