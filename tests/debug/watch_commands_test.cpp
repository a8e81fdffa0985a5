// Watchpoints and range tables, cycle watch and PC probe, input injection
// and the freeze frame, plus the start-time switches that arm them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/host_hooks.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg.h"
#include "debug/dbg_start.h"
#include "debug/dbg_watch.h"
#include "runtime/bus/memory.h"
#include "runtime/core/irq_diag.h"
#include "tests/debug/dbg_test_support.h"

namespace {
// These tests send debug requests for watchpoints, trace ranges, the cycle watch, the PC probe,
// injected input, the freeze frame and the interrupt records, and compare the replies with
// expected JSON. Many keep request and reply pairs in a table that is run in order, so an entry
// often depends on what the earlier ones left behind. The WatchCommands fixture restarts the watch
// tables before each of its tests. The plain tests work on global state such as host_frame_count,
// irq_ring and the environment, and put back what they change where a later test could notice.
struct Case {
  const char* request;
  const char* reply;  // the whole reply, without its newline
};

// Requests run strictly in array order against shared state, so reordering a table changes its
// meaning. A mismatch does not stop the run; the failing request is printed and the rest still
// execute, possibly from a different state than they expect.
void run_table(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(dbg_test_run(cases[i].request), std::string(cases[i].reply) + "\n") << cases[i].request;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Used to check how many records a reply lists, apart from the number the reply claims.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

struct WatchCommands : ::testing::Test {
  CpuContext cpu;
  void SetUp() override {
    dbg_test_machine(&cpu);
    // No ranges from the environment and no error text, so the tests start from the built-in
    // presets alone.
    dbg_watch_server_start(0, "");
  }
};
}  // namespace

// Other tests in this group build on these numbers: 22 preset write ranges in slots 0 to 21, and 2
// preset read ranges.
TEST_F(WatchCommands, StartPresetsTheTitleRanges) {
  std::string w = dbg_test_run("wtrace_ranges");
  EXPECT_TRUE(has(w, "\"count\":22,\"ranges\":[{\"slot\":0,\"lo\":\"0x00079EB0\",\"hi\":\"0x00079EC0\"}")) << w;
  EXPECT_TRUE(has(w, "{\"slot\":21,\"lo\":\"0x00007260\",\"hi\":\"0x00007270\"}]}")) << w;
  // The count field says 22; this confirms that 22 slots are really listed.
  EXPECT_EQ(count_of(w, "\"slot\""), 22);
  EXPECT_EQ(dbg_test_run("rtrace_ranges"),
            "{\"id\":0,\"ok\":true,\"count\":2,\"ranges\":[{\"slot\":0,\"lo\":\"0x1F801800\",\"hi\":\"0x1F801804\"},"
            "{\"slot\":1,\"lo\":\"0x1F801070\",\"hi\":\"0x1F801078\"}]}\n");
}

TEST_F(WatchCommands, WatchSlotsFillFreeAndRefuse) {
  bus_ram_base()[0x1234] = 0x5A;
  // The same address is watched eight times and gets a new slot each time, so duplicates are not
  // merged and the table fills up.
  for (int i = 0; i < 8; i++) {
    std::string r = dbg_test_run(R"({"cmd":"watch","addr":"0x80001234"})");
    EXPECT_EQ(r, "{\"id\":0,\"ok\":true,\"slot\":" + std::to_string(i) + ",\"addr\":\"0x80001234\"}\n");
  }
  // All eight slots hold 0x80001234 at this point, so watching another address is refused and
  // 0x80001000 cannot be found. One unwatch releases just the first match, slot 0, and the next
  // watch receives that slot. A missing address and an unreadable one have different errors.
  const Case cases[] = {
      {R"({"cmd":"watch","addr":"0x80001000"})", "{\"id\":0,\"ok\":false,\"error\":\"all watchpoint slots full (max 8)\"}"},
      {R"({"cmd":"unwatch","addr":"0x80001000"})", "{\"id\":0,\"ok\":false,\"error\":\"watchpoint not found\"}"},
      {R"({"cmd":"watch"})", "{\"id\":0,\"ok\":false,\"error\":\"missing addr\"}"},
      {R"({"cmd":"unwatch"})", "{\"id\":0,\"ok\":false,\"error\":\"missing addr\"}"},
      {R"({"cmd":"watch","addr":"zz"})", "{\"id\":0,\"ok\":false,\"error\":\"invalid addr\"}"},
      // Freeing one slot lets the next watch take exactly that slot.
      {R"({"cmd":"unwatch","addr":"0x80001234"})", "{\"id\":0,\"ok\":true}"},
      {R"({"cmd":"watch","addr":"0x80001000"})", "{\"id\":0,\"ok\":true,\"slot\":0,\"addr\":\"0x80001000\"}"},
  };
  run_table(cases, std::size(cases));
}

// Follows the size of the write-range table through deletion, addition, reset, replacement and
// disarming.
TEST_F(WatchCommands, RangeTableEdits) {
  // Slots 0 to 21 are in use, so 22 is already invalid. Deleting slot 0 leaves 21 ranges, and the
  // next add gets slot 21: the remaining ranges close up and a new one goes to the end.
  // wtrace_range replaces the whole table instead of adding to it. Its first use has both ends at
  // physical 0x100, since 0x80000100 is masked, and such an empty range is answered with ok but
  // leaves no range at all.
  const Case cases[] = {
      {R"({"cmd":"wtrace_del","slot":22})", "{\"id\":0,\"ok\":false,\"error\":\"invalid slot\"}"},
      {R"({"cmd":"wtrace_del","slot":"x"})", "{\"id\":0,\"ok\":false,\"error\":\"invalid slot\"}"},
      {R"({"cmd":"wtrace_del","slot":0})", "{\"id\":0,\"ok\":true}"},
      {"wtrace_stats",
       "{\"id\":0,\"ok\":true,\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":21}"},
      // Stored masked to physical; lo >= hi is accepted as given.
      {R"({"cmd":"wtrace_add","lo":"0x80010000","hi":"0xA0000010"})",
       "{\"id\":0,\"ok\":true,\"slot\":21,\"lo\":\"0x00010000\",\"hi\":\"0x00000010\"}"},
      {R"({"cmd":"wtrace_arm","lo":"0x10"})", "{\"id\":0,\"ok\":false,\"error\":\"missing hi\"}"},
      {R"({"cmd":"wtrace_arm","hi":"0x10"})", "{\"id\":0,\"ok\":false,\"error\":\"missing lo\"}"},
      // The resets keep the ranges.
      {"wtrace_reset", "{\"id\":0,\"ok\":true}"},
      {"wtrace_stats",
       "{\"id\":0,\"ok\":true,\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":22}"},
      {R"({"cmd":"wtrace_range","lo":"0x100","hi":"0x80000100"})",
       "{\"id\":0,\"ok\":true,\"lo\":\"0x00000100\",\"hi\":\"0x00000100\"}"},
      {"wtrace_ranges", "{\"id\":0,\"ok\":true,\"count\":0,\"ranges\":[]}"},
      {R"({"cmd":"wtrace_range","lo":"0x100","hi":"0x200"})",
       "{\"id\":0,\"ok\":true,\"lo\":\"0x00000100\",\"hi\":\"0x00000200\"}"},
      {"wtrace_disarm_all", "{\"id\":0,\"ok\":true}"},
      {"wtrace_ranges", "{\"id\":0,\"ok\":true,\"count\":0,\"ranges\":[]}"},
  };
  run_table(cases, std::size(cases));
}

TEST_F(WatchCommands, FullTablesRefuseAndChangeNothing) {
  // The 22 presets plus 42 additions make 64, the limit. The added ranges are identical, and each
  // still takes a place of its own. ASSERT stops the test here if filling fails, since the limit
  // checks below would mean nothing.
  for (int i = 22; i < 64; i++)
    ASSERT_TRUE(has(dbg_test_run(R"({"cmd":"wtrace_arm","lo":"0x10","hi":"0x20"})"), "\"ok\":true"));
  EXPECT_EQ(dbg_test_run(R"({"cmd":"wtrace_arm","lo":"0x10","hi":"0x20"})"),
            "{\"id\":0,\"ok\":false,\"error\":\"max ranges reached\"}\n");
  // The refused request must not have changed the table.
  EXPECT_TRUE(has(dbg_test_run("wtrace_ranges"), "\"count\":64,"));
  // The read table is much smaller: 2 presets and 6 additions reach its limit of 8.
  for (int i = 2; i < 8; i++)
    ASSERT_TRUE(has(dbg_test_run(R"({"cmd":"rtrace_arm","lo":"0x10","hi":"0x20"})"), "\"ok\":true"));
  EXPECT_EQ(dbg_test_run(R"({"cmd":"rtrace_arm","lo":"0x10","hi":"0x20"})"),
            "{\"id\":0,\"ok\":false,\"error\":\"max ranges reached\"}\n");
  // The size is read directly here, not from a reply.
  EXPECT_EQ(dbg_rtrace_range_count(), 8);
}

TEST_F(WatchCommands, EmptyTracesAnswerTheirShapes) {
  // Empty logs still answer ok with all their fields, so a client can parse them the same way as
  // full ones. A missing pc_hi defaults to 0xFFFFFFFF, a huge count is accepted, and
  // call_focus_dump echoes the requested window even though nothing lies in it. The boot and
  // transition traces report one range with env_ranges at 0, which means that one is built in.
  const Case cases[] = {
      {R"({"cmd":"wtrace_dump","pc_lo":"0x80010000","count":999999999})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"pc_lo\":\"0x80010000\",\"pc_hi\":\"0xFFFFFFFF\","
       "\"entries\":[],\"emitted\":0}"},
      {"wtrace_boot_summary",
       "{\"id\":0,\"ok\":true,\"total\":0,\"stored\":0,\"distinct\":0,\"overflow\":false,\"entries\":[]}"},
      {"wtrace_boot_stats",
       "{\"id\":0,\"ok\":true,\"total\":0,\"stored\":0,\"capacity\":262144,\"newest_seq\":0,\"ranges\":1,"
       "\"full\":false,\"env_ranges\":0,\"env_error\":\"\"}"},
      {"wtrace_trans_stats",
       "{\"id\":0,\"ok\":true,\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":1,"
       "\"env_ranges\":0,\"env_error\":\"\"}"},
      {"wtrace_all_stats", "{\"id\":0,\"ok\":true,\"total\":0,\"capacity\":4194304,\"oldest_seq\":0,\"newest_seq\":0}"},
      {"call_focus_stats",
       "{\"id\":0,\"ok\":true,\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0}"},
      {"rtrace_stats",
       "{\"id\":0,\"ok\":true,\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":2}"},
      {R"({"cmd":"call_focus_dump","seq_lo":5,"seq_hi":9})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"oldest\":0,\"seq_lo\":5,\"seq_hi\":9,\"entries\":[],"
       "\"emitted\":0}"},
      {"gp1_dump", "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}"},
      {"mmio_clear", "{\"id\":0,\"ok\":true}"},
  };
  run_table(cases, std::size(cases));
}

TEST_F(WatchCommands, BootRangesFromTheEnvironmentAreCounted) {
  // Three ranges from the environment come on top of the built-in one, which gives 4.
  dbg_watch_server_start(3, "");
  EXPECT_TRUE(has(dbg_test_run("wtrace_boot_stats"), "\"ranges\":4,\"full\":false,\"env_ranges\":3,\"env_error\":\"\""));
  // The error text handed over at the start is repeated unchanged in the statistics, and a start
  // with no environment ranges reports the built-in range alone.
  dbg_watch_server_start(0, "range 2: expected hex lo-hi");
  EXPECT_TRUE(has(dbg_test_run("wtrace_trans_stats"), "\"ranges\":1,\"env_ranges\":0,"
                                                      "\"env_error\":\"range 2: expected hex lo-hi\""));
}

// Covers the limits of the hit count, the optional end address and the state left after a clear.
TEST_F(WatchCommands, CycleWatchArmsAndClears) {
  // Without n the limit is 16; 5000 is cut to 1024 and 0 is raised to 1. Giving an end sets region
  // to 1, and both addresses are also shown masked to physical, so 0xA0020000 becomes 0x00020000.
  // The dump after the second request shows that arming again replaces the earlier watch. A clear
  // zeroes the addresses and disarms, but max_hits keeps the 1 from the last arming.
  const Case cases[] = {
      {R"({"cmd":"cyc_watch","pc":"0x80010000"})",
       "{\"id\":0,\"ok\":true,\"anchor\":\"0x80010000\",\"anchor_phys\":\"0x00010000\",\"end\":\"0x00000000\","
       "\"end_phys\":\"0x00000000\",\"region\":0,\"max_hits\":16}"},
      {R"({"cmd":"cyc_watch","pc":"0x80010000","end":"0xA0020000","n":5000})",
       "{\"id\":0,\"ok\":true,\"anchor\":\"0x80010000\",\"anchor_phys\":\"0x00010000\",\"end\":\"0xA0020000\","
       "\"end_phys\":\"0x00020000\",\"region\":1,\"max_hits\":1024}"},
      {"cyc_watch_dump",
       "{\"id\":0,\"ok\":true,\"anchor\":\"0x80010000\",\"anchor_phys\":\"0x00010000\",\"end\":\"0xA0020000\","
       "\"end_phys\":\"0x00020000\",\"region\":1,\"armed\":1,\"max_hits\":1024,\"hits\":0,\"entries\":[]}"},
      {R"({"cmd":"cyc_watch","n":4})", "{\"id\":0,\"ok\":false,\"error\":\"cyc_watch requires pc\"}"},
      {R"({"cmd":"cyc_watch","pc":"0x1","n":0})",
       "{\"id\":0,\"ok\":true,\"anchor\":\"0x00000001\",\"anchor_phys\":\"0x00000001\",\"end\":\"0x00000000\","
       "\"end_phys\":\"0x00000000\",\"region\":0,\"max_hits\":1}"},
      {"cyc_watch_clear", "{\"id\":0,\"ok\":true}"},
      {"cyc_watch_dump",
       "{\"id\":0,\"ok\":true,\"anchor\":\"0x00000000\",\"anchor_phys\":\"0x00000000\",\"end\":\"0x00000000\","
       "\"end_phys\":\"0x00000000\",\"region\":0,\"armed\":0,\"max_hits\":1,\"hits\":0,\"entries\":[]}"},
  };
  run_table(cases, std::size(cases));
}

TEST_F(WatchCommands, PcProbePresetsAndLists) {
  // The preset and the explicit list are combined into one set of nine PCs. Without n, the sample
  // limit is 32.
  std::string r = dbg_test_run(R"({"cmd":"pc_probe_arm","qk_intro":5,"pcs":"0x8006A608,0x80010000"})");
  EXPECT_EQ(r, "{\"id\":0,\"ok\":true,\"armed\":1,\"n_pcs\":9,\"sample_max\":32,\"qk_intro\":5}\n");
  std::string dump = dbg_test_run("pc_probe_dump");
  // The first slot is not one of the two PCs in the request, so the preset's entries come before
  // the listed ones. PCs are stored masked to physical, which is why 0x80010000 shows up as
  // 0x00010000.
  EXPECT_TRUE(has(dump, "\"slots\":[{\"pc\":\"0x0006AAF0\",\"count\":0,")) << dump;
  EXPECT_TRUE(has(dump, "{\"pc\":\"0x00010000\",\"count\":0,")) << dump;
  EXPECT_TRUE(has(dump, "],\"samples\":[]}")) << dump;

  // Any other preset number takes the default list; a number-less value
  // counts as no preset.
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"pc_probe_arm","qk_intro":9,"n":0})"),
                  "\"n_pcs\":9,\"sample_max\":1,\"qk_intro\":9"));
  // 17 distinct PCs: the 17th is not listed.
  std::string many = "0x100";
  // Sixteen more entries follow 0x100, which makes 17. They are written as decimal digits, and the
  // test needs them only to be distinct.
  for (int i = 2; i <= 17; i++) many += " " + std::to_string(i * 0x100);
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"pc_probe_arm","pcs":")" + many + "\"}"), "\"n_pcs\":16,"));
  // Only a PC that masks to 0: refused and left disarmed.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"pc_probe_arm","pcs":"0x80000000","qk_intro":"x"})"),
            "{\"id\":0,\"ok\":false,\"error\":\"pc_probe_arm needs pcs=... and/or qk_intro=1..5\"}\n");
  // The refused request also dropped the sixteen PCs that were armed just before it.
  EXPECT_TRUE(has(dbg_test_run("pc_probe_dump"), "\"armed\":0,\"n_pcs\":0,"));
}

TEST(DebugInput, PressCountsReadsAndRouteWins) {
  // This test has no fixture, so input left by an earlier test has to be removed here.
  dbg_input_reset();
  // 65519 is 0xFFEF. A press is counted in reads of the port, not in elapsed frames.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"press","buttons":65519})"), "{\"id\":0,\"ok\":true}\n");
  EXPECT_EQ(dbg_input_p1_buttons(), 0xFFEFu);
  EXPECT_EQ(dbg_input_p1_buttons(), 0xFFEFu);
  // -1 means that nothing is injected. It is distinct from 0xFFFF, which is a valid 16-bit pad
  // word, hence the signed comparison.
  EXPECT_EQ((int32_t)dbg_input_p1_buttons(), -1) << "a press without frames lasts two reads";

  // 65279 is 0xFEFF. Explicit frames of 0 make the press last until it is cleared, unlike leaving
  // frames out; five reads in a row still return it.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"press","buttons":65279,"frames":0,"port":2})"), "{\"id\":0,\"ok\":true}\n");
  for (int i = 0; i < 5; i++) EXPECT_EQ(dbg_input_p2_buttons(), 0xFEFFu);
  // Clearing port 1 keeps the second controller; port 0 clears both.
  dbg_test_run(R"({"cmd":"clear_input","port":1})");
  EXPECT_EQ(dbg_input_p2_buttons(), 0xFEFFu);
  dbg_test_run(R"({"cmd":"clear_input","port":0})");
  EXPECT_EQ((int32_t)dbg_input_p2_buttons(), -1);

  // A route of two steps plays in order, then gives way to the injection.
  const Case route[] = {
      {R"({"cmd":"input_route_append","frames":2,"buttons":65534})", "{\"id\":0,\"ok\":true,\"steps\":1}"},
      {R"({"cmd":"input_route_append","frames":1,"buttons":65533})", "{\"id\":0,\"ok\":true,\"steps\":2}"},
      {R"({"cmd":"input_route_append","frames":0,"buttons":1})",
       "{\"id\":0,\"ok\":false,\"error\":\"frames must be positive\"}"},
      {R"({"cmd":"input_route_append","frames":1,"buttons":65536})",
       "{\"id\":0,\"ok\":false,\"error\":\"buttons must be a 16-bit pad word\"}"},
  };
  // The two refused appends, zero frames and a word of 65536 that needs 17 bits, do not add a
  // step, so the route started below has 2.
  run_table(route, std::size(route));
  // The start frame asked for next, 10, has already passed, so the route begins at the current
  // frame, 50.
  host_frame_count = 50;
  EXPECT_EQ(dbg_test_run(R"({"cmd":"input_route_start","at_frame":10})"),
            "{\"id\":0,\"ok\":true,\"steps\":2,\"start_frame\":50}\n");
  // The request is valid in itself and is refused only because the route is playing.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"input_route_append","frames":1,"buttons":1})"),
            "{\"id\":0,\"ok\":false,\"error\":\"input route is active\"}\n");
  // Each read uses up one frame of the current step. The first step lasts two reads, so after this
  // one the status shows index 0 with 1 remaining. The later reads give the second 0xFFFE, then
  // 0xFFFD, then -1.
  EXPECT_EQ(dbg_input_p1_buttons(), 0xFFFEu);
  EXPECT_EQ(dbg_test_run("input_route_status"),
            "{\"id\":0,\"ok\":true,\"active\":true,\"steps\":2,\"index\":0,\"remaining\":1}\n");
  EXPECT_EQ(dbg_input_p1_buttons(), 0xFFFEu);
  EXPECT_EQ(dbg_input_p1_buttons(), 0xFFFDu);
  EXPECT_EQ((int32_t)dbg_input_p1_buttons(), -1);
  // An index equal to the number of steps marks the end. The steps themselves are kept, so the
  // same route can be started again below.
  EXPECT_EQ(dbg_test_run("input_route_status"),
            "{\"id\":0,\"ok\":true,\"active\":false,\"steps\":2,\"index\":2,\"remaining\":0}\n");
  // A start in the future waits for its frame.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"input_route_start","at_frame":60})"),
            "{\"id\":0,\"ok\":true,\"steps\":2,\"start_frame\":60}\n");
  // A read before the start frame returns no input and uses up nothing: at frame 60 the route
  // still begins with its first step.
  EXPECT_EQ((int32_t)dbg_input_p1_buttons(), -1);
  host_frame_count = 60;
  EXPECT_EQ(dbg_input_p1_buttons(), 0xFFFEu);
  dbg_test_run("input_route_clear");
  // Clearing removes the steps as well, so there is nothing left to start.
  EXPECT_EQ(dbg_test_run("input_route_start"), "{\"id\":0,\"ok\":false,\"error\":\"input route is empty\"}\n");
  // The frame counter is global, so it goes back to 0 for the tests that follow.
  host_frame_count = 0;
}

TEST(DebugInput, SetInputChecksAndKeepsPadWords16Bit) {
  dbg_input_reset();
  // The second request has readable buttons, so it is refused for its pad type alone. The same
  // check does not apply to the host layer, which accepts 9. The last two requests set up the
  // values read back below: one fills the host layer, the other the port 1 injection.
  const Case cases[] = {
      {R"({"cmd":"set_input"})", "{\"id\":0,\"ok\":false,\"error\":\"missing buttons\"}"},
      {R"({"cmd":"set_input","buttons":"FFEF","pad_type":3})",
       "{\"id\":0,\"ok\":false,\"error\":\"pad_type must be -1 (automatic), 0, 1, or 2\"}"},
      {R"({"cmd":"press","pad_type":1})", "{\"id\":0,\"ok\":false,\"error\":\"missing buttons\"}"},
      // The host layer takes defaults and never checks the pad type.
      {R"({"cmd":"set_input","layer":"host","pad_type":9,"lx":300,"ly":-4})", "{\"id\":0,\"ok\":true}"},
      {R"({"cmd":"set_input","buttons":"0x1FFEF","pad_type":1,"lx":0,"ly":255,"rx":999,"ry":128,"lt":300})",
       "{\"id\":0,\"ok\":true}"},
  };
  run_table(cases, std::size(cases));
  // 0x1FFEF loses everything above its low 16 bits.
  EXPECT_EQ(dbg_input_p1_buttons(), 0xFFEFu);
  uint32_t axes = 0;
  ASSERT_EQ(dbg_input_axes(&axes), 1);
  // The axes are packed from the lowest byte up as lx, ly, rx, ry: 0, 255, 999 cut to 255, and
  // 128, which gives 0x80FFFF00.
  EXPECT_EQ(axes, 0x80FFFF00u);
  // Starting from -1 shows that both values are really written. The 300 sent for lt is limited to
  // 255, and rt, which was not sent, reads as 0.
  int32_t lt = -1, rt = -1;
  ASSERT_EQ(dbg_input_triggers(&lt, &rt), 1);
  EXPECT_EQ(lt, 255);
  EXPECT_EQ(rt, 0);
  uint16_t hb = 0;
  uint32_t ha = 0;
  // The two trigger outputs may be null when only buttons and axes are wanted.
  ASSERT_EQ(dbg_input_host_layer(&hb, &ha, nullptr, nullptr), 1);
  // No buttons were sent for the host layer, so the word defaults to 0xFFFF.
  EXPECT_EQ(hb, 0xFFFF);
  // lx 300 is limited to 255 in the low byte. ly -4 does not become 0 but the centre value 128,
  // the same as the axes that were not sent.
  EXPECT_EQ(ha, 0x808080FFu);
  std::string st = dbg_test_run("pad_status");
  // The same state as seen by command: override is 0xFFEF in decimal, and -1 for the second port
  // means that nothing is injected there.
  EXPECT_TRUE(has(st, "\"override\":65519,\"override_frames\":0,\"override_pad_type\":1,\"override_p2\":-1,"
                      "\"override_p2_frames\":0,\"override_axes\":[0,255,255,128],\"override_axes_valid\":true,"
                      "\"host_layer\":true,\"host_buttons\":\"0xFFFF\",\"host_axes\":[255,128,128,128],"
                      "\"host_lt\":0,\"host_rt\":0,"))
      << st;
  EXPECT_TRUE(has(st, "\"slot0\":{\"buttons\":\"0x")) << st;
  // Clearing everything leaves the trigger injection.
  dbg_test_run("clear_input");
  EXPECT_EQ((int32_t)dbg_input_p1_buttons(), -1);
  // With null outputs the return value alone tells whether a layer is active. The host layer is
  // gone, while the trigger injection remains.
  EXPECT_EQ(dbg_input_host_layer(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(dbg_input_triggers(nullptr, nullptr), 1);
}

// Covers the setting at 0, one frame early and on the exact frame.
TEST(FreezeFrame, ReportsFrozenFromItsFrame) {
  // Freeze frame 0 means off: frozen stays 0 although the current frame 9 is already past it.
  host_frame_count = 9;
  EXPECT_EQ(dbg_test_run(R"({"cmd":"capture_freeze","frame":0})"),
            "{\"id\":0,\"ok\":true,\"freeze_frame\":0,\"cur_frame\":9,\"frozen\":0}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"capture_freeze","frame":10})"),
            "{\"id\":0,\"ok\":true,\"freeze_frame\":10,\"cur_frame\":9,\"frozen\":0}\n");
  // The freeze includes its own frame, so reaching 10 is enough. A request without a frame only
  // reports and keeps the setting.
  host_frame_count = 10;
  EXPECT_EQ(dbg_test_run("capture_freeze"), "{\"id\":0,\"ok\":true,\"freeze_frame\":10,\"cur_frame\":10,\"frozen\":1}\n");
  // Both the counter and the freeze setting are global and would carry over into later tests.
  host_frame_count = 0;
  dbg_test_run(R"({"cmd":"capture_freeze","frame":0})");
}

TEST(FreezeCheck, ClampsTheWindowAndEndsWithItsHistory) {
  std::string r = dbg_test_run(R"({"cmd":"freeze_check","window":0})");
  // rfind with position 0 tests that the reply starts with this text, since the function address
  // after it is not fixed.
  EXPECT_EQ(r.rfind("{\"id\":0,\"ok\":true,\"current_func\":\"0x", 0), 0u) << r;
  // A window of 0 is raised to 1, and an oversized one is cut to 65536 at the end of the test.
  EXPECT_TRUE(has(r, "\"window\":1,\"recent_func_min\"")) << r;
  EXPECT_TRUE(has(r, "\"nestgate_iec\":")) << r;
  // The last 11 characters are exactly the empty history, the closing brace and the newline, so
  // hist must be the final field.
  EXPECT_EQ(r.substr(r.size() - 11), "\"hist\":[]}\n");
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"freeze_check","window":999999})"), "\"window\":65536,"));
}

TEST(IrqContextRing, NewestRecordsFilteredByFrame) {
  // The test writes straight into the global ring, so the sequence number and the six entries it
  // overwrites are saved first and put back at the end. The checks in between use EXPECT, which
  // lets the restoring lines run even after a failure.
  uint64_t saved_seq = irq_ring_seq;
  IrqDeliveryEntry saved[6];
  for (int i = 0; i < 6; i++) saved[i] = irq_ring[i];
  // Sequence numbers start at 0, so 6 stands for six records, numbered 0 to 5.
  irq_ring_seq = 6;
  for (uint32_t i = 0; i < 6; i++) {
    irq_ring[i] = IrqDeliveryEntry{};
    irq_ring[i].seq = i;
    // Records 0 to 2 belong to frame 99 and records 3 to 5 to frame 100.
    irq_ring[i].frame = i < 3 ? 99 : 100;
    irq_ring[i].candidate = 0x80010000u + i * 4;
  }
  std::string r = dbg_test_run(R"({"cmd":"irqctx_ring","frame_lo":100,"frame_hi":100,"count":4})");
  // The total counts every delivery, while the entries are only those that pass the frame filter,
  // listed oldest first from seq 3.
  EXPECT_TRUE(has(r, "{\"id\":0,\"ok\":true,\"total\":6,\"entries\":[{\"seq\":3,")) << r;
  EXPECT_EQ(count_of(r, "\"frame\":100"), 3) << r;
  EXPECT_EQ(count_of(r, "\"frame\":99"), 0) << r;
  // The candidate of the last record, 0x80010000 plus 5 times 4, is reported under the name
  // take_pc.
  EXPECT_TRUE(has(r, "\"take_pc\":\"0x80010014\"")) << r;
  // Four were asked for, but only three records lie in frame 100.
  EXPECT_TRUE(has(r, "],\"emitted\":3}")) << r;
  // A negative count is treated as 1.
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"irqctx_ring","count":-1})"), "\"emitted\":1}"));
  std::string st = dbg_test_run("irq_exc_stats");
  // The delivery count follows the sequence number set above.
  EXPECT_TRUE(has(st, "\"deliveries\":6,")) << st;
  EXPECT_TRUE(has(st, "\"lightpen\":{\"n\":")) << st;
  EXPECT_TRUE(has(st, "\"sw\":{\"n\":")) << st;
  for (int i = 0; i < 6; i++) irq_ring[i] = saved[i];
  irq_ring_seq = saved_seq;
}

TEST(DmaHold, RingRepliesStayWellFormedForAnyCount) {
  std::string stats = dbg_test_run("dma_hold_stats");
  EXPECT_TRUE(has(stats, "\"count\":")) << stats;
  // The requests try a negative count, the largest 32-bit signed count and a frame filter. The
  // test does not fill the ring itself, so it checks the opening and the end of each reply and not
  // the number of entries.
  for (const char* req : {R"({"cmd":"dma_hold_ring","count":-3})", R"({"cmd":"dma_hold_ring","count":2147483647})",
                          R"({"cmd":"dma_hold_ring","frame_lo":100,"frame_hi":100})"}) {
    std::string r = dbg_test_run(req);
    EXPECT_TRUE(has(r, "{\"id\":0,\"ok\":true,\"total\":")) << r;
    EXPECT_TRUE(has(r, "],\"emitted\":")) << r;
  }
}

TEST(DebugStartSwitches, ArmProbeCycleWatchPadTypeAndFilter) {
  // The first round sets every switch to a usable value, and the second sets bad ones and expects
  // nothing to be armed.
  dbg_input_reset();
  // The values differ in form on purpose: a hex pad type with a prefix, a cycle range without one,
  // and a filter with spaces around its dash.
  setenv("PSX_DEBUG_INITIAL_PAD_TYPE", "0x1", 1);
  setenv("PSX_QK_INTRO_PROBE", "4", 1);
  setenv("PSX_PC_PROBE", "0x80010000 0x80010000", 1);
  setenv("PSX_CYC_WATCH", "80010000-80010100", 1);
  setenv("PSX_CYC_WATCH_N", "5000", 1);
  setenv("PSX_FN_FILTER", "0x80010000 - 0x80020000", 1);
  dbg_start_from_env();
  EXPECT_EQ(dbg_input_pad_type(), 1);
  // Setting only a pad type also injects a neutral pad word, so the port reads 0xFFFF and not the
  // -1 of an absent injection.
  EXPECT_EQ(dbg_input_p1_buttons(), 0xFFFFu);
  // The ten PCs come from the intro preset and the separate PC list together.
  EXPECT_TRUE(has(dbg_test_run("pc_probe_dump"), "\"armed\":1,\"n_pcs\":10,"));
  // The end 80010100 is read as hex and masked to physical, and the hit limit of 5000 is cut to
  // 1024 just as it is for the command.
  EXPECT_TRUE(has(dbg_test_run("cyc_watch_dump"), "\"end_phys\":\"0x00010100\",\"region\":1,\"armed\":1,"
                                                  "\"max_hits\":1024,"));
  EXPECT_TRUE(has(dbg_test_run("fn_stats"), "\"filter_lo\":\"0x80010000\",\"filter_hi\":\"0x80020000\",\"active\":1"));

  // Bad values change nothing: a pad type of 3, a probe switch of "0", a
  // filter whose ends are reversed.
  dbg_test_run("pc_probe_clear");
  // The state of the first round has to be removed by hand. Bad values change nothing, so an old
  // filter, probe or pad type would otherwise still be there and make the checks below fail.
  dbg_fn_filter_set(0, 0xFFFFFFFFu, 0);
  dbg_input_reset();
  setenv("PSX_DEBUG_INITIAL_PAD_TYPE", "3", 1);
  setenv("PSX_QK_INTRO_PROBE", "0", 1);
  // With the PC list gone, the probe switch of 0 is the only thing that could arm the probe.
  unsetenv("PSX_PC_PROBE");
  unsetenv("PSX_CYC_WATCH");
  setenv("PSX_FN_FILTER", "0x20,0x10", 1);
  dbg_start_from_env();
  // -1 is the automatic pad type, the value left by the reset above.
  EXPECT_EQ(dbg_input_pad_type(), -1);
  EXPECT_TRUE(has(dbg_test_run("pc_probe_dump"), "\"armed\":0,\"n_pcs\":0,"));
  EXPECT_TRUE(has(dbg_test_run("fn_stats"), "\"active\":0"));
  // Environment variables last as long as the process, so the four still set are removed. The
  // other two were already unset before the second round.
  for (const char* v : {"PSX_DEBUG_INITIAL_PAD_TYPE", "PSX_QK_INTRO_PROBE", "PSX_CYC_WATCH_N", "PSX_FN_FILTER"})
    unsetenv(v);
  dbg_input_reset();
}
