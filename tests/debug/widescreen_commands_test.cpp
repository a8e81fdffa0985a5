// The widescreen tuning commands through the command table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "enhance/enhance.h"
#include "gte/gte_projection.h"
#include "runtime/bus/memory.h"
#include "tests/debug/dbg_test_support.h"

namespace {

// Each test sends a JSON request, or a bare command name, through dbg_test_run and compares the
// reply text, newline included where the whole reply is checked. Some tests also read the
// widescreen settings directly, so a reply cannot claim a change that did not happen. The settings
// outlive the fixture object, so TearDown puts back the margin override, aspect, squash and
// full-2D switch.
struct WidescreenCommands : ::testing::Test {
  CpuContext cpu;
  void SetUp() override { dbg_test_machine(&cpu); }
  void TearDown() override {
    widescreen_set_margin_override(-1);
    widescreen_set_aspect(4, 3, 0, 0, 0);
    gte_set_aspect_squash(4, 3);
    widescreen_set_full_2d(0);
  }
  static bool has(const std::string& reply, const std::string& part) { return reply.find(part) != std::string::npos; }
};

TEST_F(WidescreenCommands, MarginOverrideAndItsErrors) {
  // A missing value, one below -1 and a string all get this same reply.
  const std::string err =
      "{\"id\":1,\"ok\":false,\"error\":\"missing value (>=0 to force, -1 to clear)\"}\n";
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_margin","id":1})"), err);
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_margin","id":1,"value":-2})"), err);
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_margin","id":1,"value":"x"})"), err);
  EXPECT_EQ(widescreen_margin_override(), -1) << "a failed command changes nothing";
  // The override drives both margins at once, even while active is 0; clearing it with -1 brings
  // both back to 0.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_margin","id":2,"value":40})"),
            "{\"id\":2,\"ok\":true,\"override\":40,\"x_margin\":40,\"activation_margin\":40,\"active\":0}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_margin","id":3,"value":-1})"),
            "{\"id\":3,\"ok\":true,\"override\":-1,\"x_margin\":0,\"activation_margin\":0,\"active\":0}\n");
}

TEST_F(WidescreenCommands, AspectSetsTheSquashAndTheStatusShowsIt) {
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_aspect","id":1,"num":0,"den":3})"),
            "{\"id\":1,\"ok\":false,\"error\":\"need num>0 den>0 (4 3 = squash off)\"}\n");
  // A missing den is refused just like a zero num.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_aspect","id":1,"num":16})"),
            "{\"id\":1,\"ok\":false,\"error\":\"need num>0 den>0 (4 3 = squash off)\"}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_aspect","id":2,"num":4,"den":3})"), "{\"id\":2,\"ok\":true,\"num\":4,\"den\":3}\n");
  EXPECT_EQ(widescreen_mode(), 0);
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_aspect","id":3,"num":16,"den":9})"),
            "{\"id\":3,\"ok\":true,\"num\":16,\"den\":9}\n");
  widescreen_set_full_2d(1);  // wide-eligible frames
  std::string st = dbg_test_run(R"({"cmd":"gpu_state","id":4})");
  // The squash is 4:3 divided by 16:9, (4/3)/(16/9) = 3/4. The margin fits a 320-pixel width: 320
  // * 4/3 is about 426, so 106 extra pixels, 53 on each side.
  EXPECT_TRUE(has(st, "\"ws\":{\"configured\":1,\"active\":1,\"game_mode\":1,\"present_native_43\":0,"
                      "\"x_margin\":53,\"activation_margin\":53,\"squash\":[3,4],\"mode\":1,"))
      << st;
}

TEST_F(WidescreenCommands, DomeEchoesAndProbeRepliesWellFormed) {
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_dome","id":1,"on":0})"),
            "{\"id\":1,\"ok\":true,\"on\":0,\"num\":16,\"den\":9}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_dome_probe","id":2})"), "{\"id\":2,\"ok\":true,\"n\":0,\"funcs\":[]}\n");
  std::string r = dbg_test_run(R"({"cmd":"ws_far_threshold","id":3,"t":4000})");
  EXPECT_TRUE(has(r, "\"threshold\":4000,\"sz_min\":0,\"sz_max\":0,\"sz_n\":0,\"sz_far\":0}")) << r;
}

}  // namespace

namespace {

TEST_F(WidescreenCommands, BackdropMarginModesAndStretchSettings) {
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_backdrop_margin","id":1})"),
            "{\"id\":1,\"ok\":true,\"margin\":0,\"mode\":\"off\"}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_backdrop_margin","id":2,"m":-5})"),
            "{\"id\":2,\"ok\":true,\"margin\":-5,\"mode\":\"whole-row\"}\n");
  // The margin still reads -5, as after the request before it, so the huge negative number never
  // becomes the setting.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_backdrop_margin","id":3,"m":-123456789})"),
            "{\"id\":3,\"ok\":true,\"margin\":-5,\"mode\":\"whole-row\"}\n");
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"ws_backdrop_margin","id":4,"m":-2})"), "\"mode\":\"adaptive\""));
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"ws_backdrop_margin","id":5,"m":12})"), "\"mode\":\"widen-cols\""));
  // TearDown does not touch the backdrop margin, so the test clears it itself.
  widescreen_set_backdrop_margin(0);
  std::string r = dbg_test_run(R"({"cmd":"ws_backdrop_stretch","id":6,"pct":120,"on":-1})");
  EXPECT_TRUE(has(r, "{\"id\":6,\"ok\":true,\"on\":1,\"pct\":120,\"thresh\":0,\"mode\":0,\"dbg\":{")) << r;
  // This global is outside TearDown too; left at 120 it would carry over into later tests.
  ws_backdrop_stretch_pct = 0;
}

// The interpreter's backdrop evaluation leaves the display list window:
// base, and base + the word at entry `index` + 0x400; an index outside
// 1..256 leaves the last window.
TEST_F(WidescreenCommands, BackdropStretchReportsTheListWindow) {
  const uint32_t base = 0x80012000u, word = 0x00000180u;
  // Entry 3 lies at base + 12, and RAM is indexed without the 0x80000000 segment bits. The
  // window's end is then 0x80012000 + 0x180 + 0x400 = 0x80012580.
  memcpy(&g_mem.ram[0x12000 + 4 * 3], &word, 4);
  widescreen_backdrop_note(0x80010000u, 1, 2, 10, 12, 3, 0, 0, base, 0x80011000u);
  // Index 0 is out of range, and the different base makes a wrongly accepted call visible: bd_lo
  // would read 80000000.
  widescreen_backdrop_note(0x80010000u, 1, 2, 10, 12, 0, 0, 0, 0x80000000u, 0x80011000u);
  std::string r = dbg_test_run("ws_backdrop_stretch");
  EXPECT_TRUE(has(r, "\"bd_lo\":\"80012000\",\"bd_hi\":\"80012580\"")) << r;
}

}  // namespace
