// The boundary probe: the watch list, per-frame counting and its rings, the
// trip, and the re-entry counters of the dispatch functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/host_hooks.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/services_table.h"
#include "runtime/core/xprobe.h"

namespace fs = std::filesystem;

namespace {

// Drives the boundary probe through its public calls and reads the outcome back from its JSON
// dump, its counters or, for a trip, the run report on disk. The probe and the re-entry counters
// are process-wide state, so the fixture puts the probe and the frame number back around each
// test. A test sets its watch list or environment first, then the frame number, then makes
// crossings, because counts belong to the frame current at the crossing.
class Xprobe : public ::testing::Test {
 protected:
  void SetUp() override {
    // A watch list or trip limit exported in the developer's shell would otherwise leak into the
    // tests. The tests set these variables after the reset, so the probe has to pick them up on
    // later use.
    for (const char* v : {"PSX_XPROBE_WATCH", "PSX_XPROBE_FRAME_TRIP", "PSX_XPROBE_STK_KB", "PSX_XPROBE_WARMUP"})
      unsetenv(v);
    xprobe_reset();
    host_frame_count = 0;
  }
  void TearDown() override { SetUp(); }
  std::string dump() {
    std::vector<char> buf(1 << 20);
    xprobe_dump_json(buf.data(), buf.size());
    return buf.data();
  }
  static bool parses(const std::string& text) {
    // The process id keeps test processes running in parallel from overwriting each other's file.
    std::string path = "/tmp/veldrun_xprobe_" + std::to_string(getpid()) + ".json";
    FILE* f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    std::string cmd = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + path;
    // The status is 0 only if python3 ran and accepted the text, so a machine without python3
    // fails here too.
    int rc = system(cmd.c_str());
    remove(path.c_str());
    return rc == 0;
  }
  CpuContext cpu{};
};

TEST_F(Xprobe, NothingIsCountedWithoutAWatchList) {
  for (int i = 0; i < 5; i++) xprobe_crossing(&cpu, 0x8001A954u, 0x80010000u, 0);
  EXPECT_EQ(xprobe_watch_count(), 0);
  std::string j = dump();
  EXPECT_NE(j.find("\"watched\": [],"), std::string::npos) << j;
  EXPECT_NE(j.find("\"summary\": [],"), std::string::npos) << j;
  EXPECT_NE(j.find("\"detail\": []"), std::string::npos) << j;
}

TEST_F(Xprobe, WatchListFromTheVariableAndItsLimit) {
  setenv("PSX_XPROBE_WATCH", "0x8001A954, 0x80046264", 1);
  // The list holds 0x8001A954 and the query is 0xA001A954; both come down to 0x0001A954 once the
  // segment bits are dropped.
  EXPECT_TRUE(xprobe_watch_match(0xA001A954u)) << "watched by physical address";
  EXPECT_EQ(xprobe_watch_count(), 2);
  uint32_t v = 0;
  ASSERT_TRUE(xprobe_watch_get(1, &v));
  EXPECT_EQ(v, 0x00046264u);
  EXPECT_FALSE(xprobe_watch_get(2, &v));
  std::string many;
  // Decimal entries with tab and semicolon in turn cover the remaining number form and separators;
  // the last one, i = 32, is 0x10080.
  for (int i = 0; i < 33; i++) many += std::to_string(0x10000 + i * 4) + (i % 2 ? ";" : "\t");
  EXPECT_EQ(xprobe_watch_parse(many.c_str()), 32);
  EXPECT_FALSE(xprobe_watch_match(0x10000u + 32 * 4)) << "the 33rd entry is dropped";
  // Parsing stops at the first character that is neither separator nor number.
  EXPECT_EQ(xprobe_watch_parse("0x100 010 x 0x300"), 2);
  ASSERT_TRUE(xprobe_watch_get(1, &v));
  EXPECT_EQ(v, 8u) << "a leading 0 is octal";
}

TEST_F(Xprobe, CrossingsAreSummarisedPerFrameAndDumpAsJson) {
  // The second target is the address whose crossings the summary reports as "a954".
  dispatch_reentry_set_targets(0, 0x8001A954u, 0x80046264u);
  xprobe_watch_parse("0x8001A954 0x80046264");
  // Different values in v0 and a0 show which register a crossing samples: a0 (0x44) on the way in,
  // v0 (0x22) on the way back.
  cpu.gpr[2] = 0x22;
  cpu.gpr[4] = 0x44;
  cpu.gpr[29] = 0x801FFF00;
  host_frame_count = 7;
  xprobe_crossing(&cpu, 0x8001A954u, 0x80010000u, 0);
  xprobe_crossing(&cpu, 0x80046264u, 0x80010010u, 1);
  xprobe_crossing(&cpu, 0x80099999u, 0x80010010u, 0);  // not watched
  // A new frame number starts a new summary row, so the same target counts from 1 again.
  host_frame_count = 8;
  xprobe_crossing(&cpu, 0x8001A954u, 0x80010020u, 0);
  std::string j = dump();
  EXPECT_TRUE(parses("{\"xprobe\": " + j + "}")) << j;
  EXPECT_NE(j.find("{\"f\":7,\"cr\":2,\"a954\":1,"), std::string::npos) << j;
  EXPECT_NE(j.find("{\"f\":8,\"cr\":1,\"a954\":1,"), std::string::npos) << j;
  EXPECT_NE(j.find("\"op\":\"RES\",\"site\":20,\"src\":\"0x80010000\",\"tgt\":\"0x8001A954\",\"ds\":\"0x00000044\""),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("\"site\":21,\"src\":\"0x80010010\",\"tgt\":\"0x80046264\",\"ds\":\"0x00000022\""),
            std::string::npos)
      << j;
  // Small buffers: never overrun, always terminated.
  for (size_t size : {1u, 64u, 300u, 500u}) {
    // Eight spare bytes lie past the size passed to the dump; the first must still hold '#'
    // afterwards.
    std::vector<char> buf(size + 8, '#');
    xprobe_dump_json(buf.data(), size);
    EXPECT_EQ(buf[size], '#');
  }
}

TEST_F(Xprobe, FrameTripStopsTheProgramAfterWarmUp) {
  setenv("PSX_XPROBE_WATCH", "0x8001A954", 1);
  setenv("PSX_XPROBE_FRAME_TRIP", "100", 1);
  setenv("PSX_XPROBE_WARMUP", "500", 1);
  // Before the warm-up frame nothing trips however often it crosses.
  host_frame_count = 499;
  for (int i = 0; i < 300; i++) xprobe_crossing(&cpu, 0x8001A954u, 0x80010000u, 0);
  EXPECT_NE(dump().find("\"tripped\": 0"), std::string::npos);
  // Frame 500 is the first one armed. The 300 crossings of frame 499 do not carry over, so exactly
  // 100 here reach the limit without passing it.
  host_frame_count = 500;
  for (int i = 0; i < 100; i++) xprobe_crossing(&cpu, 0x8001A954u, 0x80010000u, 0);
  // The 101st crossing of the frame stops the program; the run report says why.
  fs::path old = fs::current_path();
  fs::path dir = fs::temp_directory_path() / ("veldrun_xprobe_trip_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The report goes to the current directory, which the forked child inherits, so it lands in this
  // scratch directory.
  fs::current_path(dir);
  // The fast style forks at the statement, so the child already holds the 100 crossings and makes
  // the 101st itself.
  testing::FLAGS_gtest_death_test_style = "fast";
  EXPECT_EXIT(xprobe_crossing(&cpu, 0x8001A954u, 0x80010000u, 0), ::testing::ExitedWithCode(1), "");
  std::ifstream f(dir / "psx_last_run_report.json");
  std::stringstream ss;
  ss << f.rdbuf();
  // Step out of the scratch directory before deleting it; the report text is already in memory.
  fs::current_path(old);
  fs::remove_all(dir);
  EXPECT_NE(ss.str().find("xprobe: interp<->compiled boundary onset trip"), std::string::npos) << ss.str();
}

TEST_F(Xprobe, ReentryCounterKeepsFrameHistory) {
  dispatch_reentry_set_targets(0x8001A954u, 0x8001A954u, 0x80046264u);
  host_frame_count = 10;
  // These three stay in the running count until the first note of frame 11 moves them into ring[0]
  // as frame 10, count 3.
  for (int i = 0; i < 3; i++) dispatch_reentry_note_dispatch(0x8001A954u);
  host_frame_count = 11;
  dispatch_reentry_note_dispatch(0x8001A954u);
  // Not a target, so frame 11's count stays at 1.
  dispatch_reentry_note_dispatch(0x80010000u);
  const ReentryCounter* c = dispatch_reentry_counter(1);
  ASSERT_EQ(c->seq, 1u);
  EXPECT_EQ(c->ring[0].frame, 10u);
  EXPECT_EQ(c->ring[0].count, 3u);
  EXPECT_EQ(c->max_per_frame, 3u);
  EXPECT_EQ(c->frame, 11u);
  EXPECT_EQ(c->count, 1u);
  char buf[4096];
  dispatch_reentry_rings_json(buf, sizeof buf);
  std::string j = buf;
  // The interpreter counter has the same target address but stays at 0, since only dispatches were
  // noted.
  EXPECT_NE(j.find("  \"reentry_interp_8001A954\": {\"max_per_frame\":0,"), std::string::npos) << j;
  EXPECT_NE(j.find("  \"dispatch_8001A954\": {\"max_per_frame\":3,\"cur_frame\":11,\"cur_count\":1,\"history\":["
                   "{\"f\":10,\"n\":3,\"cyc\":"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("  \"dispatch_80046264\": {"), std::string::npos) << j;
  // The rings are members of the run report's object.
  EXPECT_TRUE(parses("{" + j + "\"end\": 0}")) << j;
}

// Native code's call back into guest code crosses twice: in with the argument,
// back with the result. An unwatched target leaves the rings empty.
TEST_F(Xprobe, NativeGuestCallCrossesInAndBack) {
  static const BiosImageInfo image{};
  static const BiosModuleDescriptor fake{
      &image, nullptr, [](CpuContext* c, uint32_t, uint32_t ret) {
        // Doubling a0 into v0 makes argument and result differ, 0x21 in and 0x42 out, so the two
        // records can't be confused.
        c->gpr[2] = c->gpr[4] * 2;
        c->pc = ret;
      }};
  ASSERT_TRUE(bios_module_activate(&fake));
  host_frame_count = 3;
  cpu.gpr[4] = 0x21;
  xprobe_watch_parse("0x80046264");
  overlay_svc_call_guest(&cpu, 0x80050000u, 0x80010008u);
  EXPECT_EQ(cpu.gpr[2], 0x42u) << "the guest routine ran";
  EXPECT_EQ(dump().find("\"site\":"), std::string::npos);
  overlay_svc_call_guest(&cpu, 0x80046264u, 0x80010008u);
  std::string j = dump();
  // Both records give the return address passed to the call as their source.
  EXPECT_NE(j.find("\"site\":20,\"src\":\"0x80010008\",\"tgt\":\"0x80046264\",\"ds\":\"0x00000021\""),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("\"site\":21,\"src\":\"0x80010008\",\"tgt\":\"0x80046264\",\"ds\":\"0x00000042\""),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("{\"f\":3,\"cr\":2,"), std::string::npos) << j;
}

}  // namespace
