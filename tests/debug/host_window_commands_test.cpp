// Window and display commands through the shell's services (fakes here),
// launch timings, netplay status and the capture mark.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/host_hooks.h"
#include "debug/dbg.h"
#include "tests/debug/dbg_test_support.h"

namespace {
// Runs the window, display, launch timing, netplay, capture mark and movie settings commands
// without a real window. Fake callbacks stand in for the shell: they are installed as a table,
// keep their state in globals, and the replies show what went through them. The fixture removes
// the table after each test, so the fakes do not leak into others. Rows of a request table run in
// order and may depend on state left by earlier rows.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

int g_scan_on = 0;
float g_scan_strength = 0.25f;
// Holds the arguments of the latest call, so a test can check what reached the shell as well as
// what was replied.
uint32_t g_aspect[3];
// Accepts any ratio, so a refusal seen with the fakes installed comes from the command's own
// check.
int fake_aspect(uint32_t a, uint32_t b, int adaptive) {
  g_aspect[0] = a, g_aspect[1] = b, g_aspect[2] = (uint32_t)adaptive;
  return 1;
}
int fake_window(int, int) { return 1; }
int fake_get_scan(float* s) {
  *s = g_scan_strength;
  return g_scan_on;
}
void fake_set_scan(int on, float s) {
  g_scan_on = on;
  // A strength outside 0 to 1 leaves the stored one alone; the row with pct 150 relies on this to
  // report 25.
  if (s >= 0.0f && s <= 1.0f) g_scan_strength = s;
}
int fake_key(int, char* buffer, int length) {
  // The quotes test how the text is carried into the reply. Returning 0 makes the reply a refusal,
  // with this text as both "state" and "error".
  snprintf(buffer, (size_t)length, "%s", "say \"hi\"");
  return 0;
}
// Filled by position, so the order must follow the fields of DbgHostWindowOps.
const DbgHostWindowOps kFakeOps = {fake_aspect, fake_window, fake_get_scan, fake_set_scan, fake_key};

struct HostWindowCommands : ::testing::Test {
  void TearDown() override { dbg_set_host_window_ops(nullptr); }
};
}  // namespace

TEST_F(HostWindowCommands, HeadlessRefusesWindowChanges) {
  // The size and ratio requested below are accepted once the fakes are installed, so these
  // refusals come from having no shell.
  dbg_set_host_window_ops(nullptr);
  EXPECT_EQ(dbg_test_run(R"({"cmd":"window_size","w":640,"h":480})"),
            "{\"id\":0,\"ok\":false,\"error\":\"need a window and 64<=w,h<=16384\"}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"display_aspect","num":16,"den":9})"),
            "{\"id\":0,\"ok\":false,\"error\":\"invalid display aspect (4:3 or wider, terms 1..99)\"}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"debug_key","key":5})"),
            "{\"id\":0,\"ok\":false,\"state\":\"unavailable (debug tools not built)\",\"error\":\"unavailable (debug "
            "tools not built)\"}\n");
}

TEST_F(HostWindowCommands, WindowAndDisplayThroughTheShell) {
  dbg_set_host_window_ops(&kFakeOps);
  // 4:5 is narrower than 4:3, and -16:-9 has a good ratio but terms below 1, so both are refused.
  // 0:0 is accepted with adaptive set. The scanline rows build on each other: 25 survives the bad
  // strength, becomes 60, and stays 60 when the switch goes off.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"display_aspect","num":16,"den":9})", "{\"id\":0,\"ok\":true,\"num\":16,\"den\":9,\"adaptive\":0}"},
      {R"({"cmd":"display_aspect","num":4,"den":5})",
       "{\"id\":0,\"ok\":false,\"error\":\"invalid display aspect (4:3 or wider, terms 1..99)\"}"},
      {R"({"cmd":"display_aspect","num":-16,"den":-9})",
       "{\"id\":0,\"ok\":false,\"error\":\"invalid display aspect (4:3 or wider, terms 1..99)\"}"},
      {R"({"cmd":"display_aspect","num":0,"den":0,"adaptive":1})",
       "{\"id\":0,\"ok\":true,\"num\":0,\"den\":0,\"adaptive\":1}"},
      {R"({"cmd":"window_size","w":640,"h":480})", "{\"id\":0,\"ok\":true,\"w\":640,\"h\":480}"},
      {R"({"cmd":"window_size","w":63,"h":480})",
       "{\"id\":0,\"ok\":false,\"error\":\"need a window and 64<=w,h<=16384\"}"},
      // A strength out of range keeps the old one but the switch applies.
      {R"({"cmd":"scanline","on":1,"pct":150})", "{\"id\":0,\"ok\":true,\"scanlines\":1,\"strength_pct\":25}"},
      {R"({"cmd":"scanline","pct":60})", "{\"id\":0,\"ok\":true,\"scanlines\":1,\"strength_pct\":60}"},
      {R"({"cmd":"scanline","on":0})", "{\"id\":0,\"ok\":true,\"scanlines\":0,\"strength_pct\":60}"},
      // Quotes of the service's text become single quotes; key 50 asks nothing.
      {R"({"cmd":"debug_key","key":111})", "{\"id\":0,\"ok\":false,\"state\":\"say 'hi'\",\"error\":\"say 'hi'\"}"},
      {R"({"cmd":"debug_key","key":50})",
       "{\"id\":0,\"ok\":false,\"state\":\"\",\"error\":\"key must be 0..9 or 110..112\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.request), std::string(c.reply) + "\n") << c.request;
  // The last display_aspect row set adaptive, so a 1 here shows that the flag reached the shell.
  EXPECT_EQ(g_aspect[2], 1u);
}

TEST_F(HostWindowCommands, LaunchTimingsClampAndEscape) {
  // The exact totals below need a log that starts empty.
  host_launch_timings_reset();
  // 300 records against a capacity of 256 overwrite the oldest 44.
  for (int i = 0; i < 300; i++) {
    LaunchTimingRecord r{};
    r.stage = (uint32_t)(i % 17);
    // The quote and the newline must be escaped in the reply; a raw newline would break the
    // one-line form.
    snprintf(r.package, sizeof r.package, "pk\"%d\n", i);
    host_launch_timing_add(&r);
  }
  std::string all = dbg_test_run(R"({"cmd":"host_launch_timings","count":1000})");
  EXPECT_TRUE(has(all, "\"capacity\":256,\"total\":300,\"overwritten\":44,\"entries\":[")) << all.substr(0, 300);
  // "scope_id" appears once per entry, so counting it counts entries: 1000 is limited to 256, and
  // -5 further down is raised to 1.
  EXPECT_EQ(count_of(all, "\"scope_id\""), 256);
  EXPECT_TRUE(has(all, "\"package\":\"pk\\\"299\\u000A\"")) << all.substr(all.size() - 400);
  EXPECT_TRUE(has(all, "\"stage\":\"unknown\""));
  EXPECT_EQ(count_of(dbg_test_run(R"({"cmd":"host_launch_timings","count":-5})"), "\"scope_id\""), 1);
  host_launch_timings_reset();
}

TEST_F(HostWindowCommands, NetplayOffAndCaptureMarkCountsOnce) {
  std::string n = dbg_test_run("netplay_status");
  EXPECT_TRUE(has(n, "\"active\":0,\"host\":0,\"rollback\":0,\"architecture\":\"off\",")) << n;
  EXPECT_TRUE(has(n, "\"stall\":\"off\"")) << n;
  EXPECT_TRUE(has(dbg_test_run("kernel_bless"), "\"entries\":"));

  // Without "op" the command only reports. The count is taken as a starting point because marks
  // may have been made earlier.
  std::string before = dbg_test_run("capture_mark");
  EXPECT_TRUE(has(before, "\"frozen\":0,")) << before;
  size_t at = before.find("\"count\":");
  // Skips the eight characters of the key, quotes and colon included, to reach the digits.
  unsigned long long count0 = strtoull(before.c_str() + at + 8, nullptr, 10);
  dbg_test_run(R"({"cmd":"capture_mark","op":"mark"})");
  // A second mark while frozen does not count again, so the total rises by one and not two.
  std::string twice = dbg_test_run(R"({"cmd":"capture_mark","op":"mark"})");
  EXPECT_TRUE(has(twice, "\"frozen\":1,")) << twice;
  EXPECT_TRUE(has(twice, "\"count\":" + std::to_string(count0 + 1) + ",")) << twice;
  EXPECT_TRUE(has(twice, "\"gp0_ring\":[0,0],")) << twice;
  // Also ends the freeze, so it does not outlast the test.
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"capture_mark","op":"release"})"), "\"frozen\":0,"));
  EXPECT_EQ(dbg_test_run(R"({"cmd":"capture_mark","op":"hold"})"),
            "{\"id\":0,\"ok\":false,\"error\":\"op must be status|mark|release\"}\n");
}

namespace {
// Sets three fields; the test expects the others it checks to be reported as 0.
void fake_fmv(DbgFmvSettings* out) {
  out->config_path = "dir\\\"x\"";
  out->auto_skip = 1;
  out->total_table = 0x800A0000u;
}
}  // namespace

// Without a source the path reads "(null)" and the flag 0. With one, the backslash and both quotes
// in the path must each gain a backslash.
TEST(FmvState, ReportsTheShellSettingsEscaped) {
  dbg_set_fmv_source(nullptr);
  std::string none = dbg_test_run("fmv_state");
  EXPECT_TRUE(has(none, "\"config_path\":\"(null)\",\"auto_skip_fmv\":0,")) << none;
  dbg_set_fmv_source(fake_fmv);
  std::string r = dbg_test_run("fmv_state");
  EXPECT_TRUE(has(r, "\"config_path\":\"dir\\\\\\\"x\\\"\",\"auto_skip_fmv\":1,\"fmv_skip_no_xa_hold\":0,"
                     "\"fmv_skip_total_table\":\"0x800A0000\",\"fmv_skip_movie_id\":\"0x00000000\","))
      << r;
  EXPECT_TRUE(has(r, "\"pad1\":\"0x")) << r;
  // This test has no fixture to clean up after it, so it removes the source itself.
  dbg_set_fmv_source(nullptr);
}
