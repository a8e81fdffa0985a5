// Freeze watchdog: stall classification, the event gate, and the running
// watchdog writing its heartbeat and one dump per kind of stall.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/fatal.h"
#include "app/watchdog.h"
#include "debug/dbg_hooks.h"
#include "debug/dbg_rings.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/interpreter.h"
#include "app/host_hooks.h"
#include "sio/sio.h"

namespace fs = std::filesystem;

namespace {

int no_mdec(uint32_t) { return 0; }
int mdec_busy(uint32_t) { return 1; }

// Pushes n samples, frame advancing by step each time; returns the last kind.
// pad_step and cd_step advance the pad-port and CD-ROM access counts.
int feed(HeartbeatRing* r, int n, uint64_t* frame, uint64_t step, uint64_t reentry_step = 0,
         int (*mdec)(uint32_t) = no_mdec, bool progress = true, uint64_t pad_step = 0, uint64_t cd_step = 0) {
  int kind = 0;
  static uint64_t reentry = 0, insns = 0, pad = 0, cd = 0;
  for (int i = 0; i < n; i++) {
    HeartbeatSample s = {};
    *frame += step;
    reentry += reentry_step;
    pad += pad_step;
    cd += cd_step;
    if (progress) insns += 1000;
    s.frame = *frame;
    s.exc_reentry_blocks = reentry;
    s.dirty_insns = insns;
    s.pad_port_writes = pad;
    s.cdrom_reads = cd;
    freeze_ring_push(r, &s);
    kind = freeze_classify(r, 0, mdec);
  }
  return kind;
}

TEST(FreezeClassify, KindsOfStall) {
  struct {
    const char* name;
    uint64_t frame_step, reentry_step;
    int (*mdec)(uint32_t);
    bool progress;
    int kind;
    uint64_t pad_step = 0, cd_step = 0;
  } cases[] = {
      {"running", 6, 0, no_mdec, true, FREEZE_NONE},
      {"frame counter frozen", 0, 0, no_mdec, true, FREEZE_HARD},
      {"re-entry storm", 1, 30000, no_mdec, true, FREEZE_REENTRY_STORM},
      {"slow frames", 0, 0, no_mdec, true, FREEZE_SLOW_FRAMES},  // see below: one frame in 1.9 s
      {"frames without progress", 6, 0, no_mdec, false, FREEZE_SPIN},
      {"frames without progress in a movie", 6, 0, mdec_busy, false, FREEZE_NONE},
      // Waiting for a button or for the drive: the guest keeps polling.
      {"frames without progress, pads polled", 6, 0, no_mdec, false, FREEZE_NONE, 18, 0},
      {"frames without progress, CD-ROM polled", 6, 0, no_mdec, false, FREEZE_NONE, 0, 40},
      // Polling does not hide the other stalls.
      {"frame counter frozen, pads polled", 0, 0, no_mdec, true, FREEZE_HARD, 18, 40},
      {"re-entry storm, pads polled", 1, 30000, no_mdec, true, FREEZE_REENTRY_STORM, 18, 40},
  };
  for (auto& c : cases) {
    HeartbeatRing r = {};
    uint64_t frame = 1000;
    if (c.kind == FREEZE_SLOW_FRAMES) {
      feed(&r, 19, &frame, 0);
      frame += 5;  // five frames within the window
      EXPECT_EQ(feed(&r, 1, &frame, 0), c.kind) << c.name;
      continue;
    }
    EXPECT_EQ(feed(&r, 19, &frame, c.frame_step, c.reentry_step, c.mdec, c.progress, c.pad_step, c.cd_step),
              FREEZE_NONE)
        << c.name;
    EXPECT_EQ(feed(&r, 1, &frame, c.frame_step, c.reentry_step, c.mdec, c.progress, c.pad_step, c.cd_step), c.kind)
        << c.name;
  }
}

TEST(FreezeClassify, FewerThanTwentySamplesSinceAPauseNeverStall) {
  HeartbeatRing r = {};
  uint64_t frame = 5;
  EXPECT_EQ(feed(&r, 30, &frame, 0), FREEZE_HARD);
  HeartbeatSample s = {};
  freeze_ring_push(&r, &s);
  EXPECT_EQ(freeze_classify(&r, 1, no_mdec), FREEZE_NONE);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(feed(&r, 19, &frame, 0), FREEZE_NONE);
  EXPECT_EQ(feed(&r, 1, &frame, 0), FREEZE_HARD);
  EXPECT_EQ(freeze_kind_name(16), std::string("unknown"));
  EXPECT_EQ(freeze_kind_name(FREEZE_SPIN), std::string("spin_freeze"));
}

// The heartbeat and the dumps report the serial port's real card activity: a
// freeze in the middle of a card write must not read "no card activity".
TEST(FreezeHeartbeat, ReportsCardActivityAndHighestCardState) {
  struct {
    const char* name;
    uint32_t live, saved0, saved1, max_state;
    const char* active;
  } cases[] = {
      {"idle port", 0, 0, 0, 0, "\"sio_card_active\":0,"},
      {"card command in progress", 9, 0, 0, 9, "\"sio_card_active\":1,"},
      {"other slot's command parked", 0, 0, 5, 12, "\"sio_card_active\":1,"},
  };
  char text[16384];
  for (auto& c : cases) {
    sio_reset();
    g_sio.card_proto.state = c.live;
    g_sio.card_saved[0].state = c.saved0;
    g_sio.card_saved[1].state = c.saved1;
    g_sio.card_max_state = c.max_state;
    ASSERT_GT(freeze_heartbeat_compose(text, sizeof text), 0u) << c.name;
    std::string beat(text);
    EXPECT_NE(beat.find(c.active), std::string::npos) << c.name << "\n" << beat.substr(0, 1500);
    EXPECT_NE(beat.find("\"mc_max_state\":" + std::to_string(c.max_state) + ","), std::string::npos) << c.name;
  }
  sio_reset();
}

// The dispatcher's bail-outs and the function-entry statistics they feed: the
// hottest pair, the first pair and the counters come from their owners.
TEST(FreezeHeartbeat, ReportsTheBailOutsAndTheirFunctionEntryStatistics) {
  dbg_fn_entry_stats_reset();
  bail_first = 7;
  bail_resolved = 5;
  bail_flattened = 3;
  bail_anomaly = 1;
  dbg_fn_entry_stats_record(0x80012340u, 0x801FFF00u, 0x80045670u, 0x80012388u);
  for (int i = 0; i < 3; i++) dbg_fn_entry_stats_record(0x80020000u, 0x801FFE00u, 0x80030000u, 0x80020010u);
  char text[16384];
  ASSERT_GT(freeze_heartbeat_compose(text, sizeof text), 0u);
  std::string beat(text);
  for (const char* want :
       {"\"bail_top_site_ra\":\"0x80020000\",", "\"bail_top_wild_pc\":\"0x80030000\",",
        "\"bail_top_site_sp\":\"0x801FFE00\",", "\"bail_top_guest_sp\":\"0x80020010\",", "\"bail_top_count\":3,",
        "\"bail_unique_keys\":2,", "\"bail_first_site_ra\":\"0x80012340\",", "\"bail_first_wild_pc\":\"0x80045670\",",
        "\"bail_first\":7,", "\"bail_resolved\":5,", "\"bail_flattened\":3,", "\"bail_anomaly\":1,"})
    EXPECT_NE(beat.find(want), std::string::npos) << want << "\n" << beat.substr(0, 3000);
  bail_first = bail_resolved = bail_flattened = bail_anomaly = 0;
  dbg_fn_entry_stats_reset();
}

TEST(FreezeGate, OneDumpPerClassAndEventsEndAfterTwentyCalmSamples) {
  FreezeEventGate g = {};
  // A slow-frames event, then a hard freeze inside it: one dump of each class.
  ASSERT_EQ(freeze_event_gate_admit(&g, FREEZE_SLOW_FRAMES, 0), 1);
  freeze_event_gate_result(&g, 1);
  EXPECT_EQ(freeze_event_gate_admit(&g, FREEZE_SLOW_FRAMES, 0), 0);  // same event
  ASSERT_EQ(freeze_event_gate_admit(&g, FREEZE_HARD, 0), 1);
  freeze_event_gate_result(&g, 1);
  EXPECT_EQ(freeze_event_gate_admit(&g, FREEZE_HARD, 0), 0);
  EXPECT_EQ(g.automatic_dumps, 2u);
  EXPECT_EQ(g.suppressed, 0u);
  for (int i = 0; i < 19; i++) freeze_event_gate_admit(&g, FREEZE_NONE, 0);
  EXPECT_EQ(g.event_active, 1u);
  freeze_event_gate_admit(&g, FREEZE_NONE, 0);
  EXPECT_EQ(g.event_active, 0u);
  // A later hard freeze: its class already wrote its dump.
  EXPECT_EQ(freeze_event_gate_admit(&g, FREEZE_HARD, 0), 0);
  EXPECT_EQ(g.suppressed, 1u);
  // Kind 4 and unknown kinds are never automatic; a recorded fatal stops all.
  FreezeEventGate h = {};
  EXPECT_EQ(freeze_event_gate_admit(&h, FREEZE_FATAL, 0), 0);
  EXPECT_EQ(freeze_event_gate_admit(&h, 9, 0), 0);
  EXPECT_EQ(freeze_event_gate_admit(&h, FREEZE_HARD, 1), 0);
  EXPECT_EQ(h.event_active, 0u);
}

TEST(FreezeGate, FailedDumpsRetryThenGiveUpAfterThree) {
  FreezeEventGate g = {};
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(freeze_event_gate_admit(&g, FREEZE_SPIN, 0), 1) << i;
    freeze_event_gate_result(&g, 0);
  }
  EXPECT_EQ(g.failed_dumps, 3u);
  EXPECT_EQ(freeze_event_gate_admit(&g, FREEZE_SPIN, 0), 0);
  EXPECT_EQ(g.suppressed, 1u);
  // The hard-freeze class is counted apart.
  EXPECT_EQ(freeze_event_gate_admit(&g, FREEZE_HARD, 0), 1);
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<fs::path> dumps(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0) out.push_back(e.path());
  return out;
}

bool valid_json(const fs::path& p) {
  std::string cmd = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + p.string() + "'";
  return system(cmd.c_str()) == 0;
}

void sleep_ms(int ms) {
  // The stack sampler's signal may cut a sleep short.
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += ms / 1000;
  end.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec++;
    end.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) != 0) {
  }
}

// Runs in a child so the watchdog thread and its files stay there. Frozen
// frames, running frames, then frozen again: the first stall is a hard
// freeze at once; the second passes through slow frames first (its own dump)
// and then becomes a hard freeze, whose class already wrote its dump.
TEST(FreezeWatchdog, StallsGiveOneDumpPerClassWithStackSamples) {
  fs::path dir = fs::temp_directory_path() / ("veldrun_wd_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(2);
    host_frame_count = 100;
    app_start_freeze_watchdog("wdtest");
    // Generous phases: the machine running the tests may be busy.
    sleep_ms(3200);  // frozen
    std::atomic<bool> run{true};
    std::thread frames([&] {
      while (run) {
        host_frame_count++;
        insns_run += 1000;  // guest code makes progress
        usleep(50000);      // 20 frames a second: a slowing stall is seen as such
      }
    });
    sleep_ms(4500);  // running: the event ends after 20 calm samples
    run = false;
    frames.join();
    sleep_ms(4000);  // frozen again
    FreezeEventGate g = freeze_gate_snapshot();
    _exit(g.automatic_dumps == 2 && g.suppressed == 1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto found = dumps(dir);
  ASSERT_EQ(found.size(), 2u);
  std::string hard, slow;
  for (auto& p : found) {
    EXPECT_NE(p.filename().string().find("psx_freeze_dump_wdtest_"), std::string::npos);
    EXPECT_TRUE(valid_json(p));
    std::string text = slurp(p);
    if (text.find("\"wedge_kind_name\":\"hard_freeze\"") != std::string::npos) hard = text;
    if (text.find("\"wedge_kind_name\":\"slow_frames\"") != std::string::npos) slow = text;
  }
  ASSERT_FALSE(hard.empty());
  ASSERT_FALSE(slow.empty());
  // A hard freeze carries one stack sample; slower stalls carry eight.
  EXPECT_NE(hard.find("\"main_stack\":[{\"depth\":0,"), std::string::npos) << hard.substr(0, 2000);
  EXPECT_NE(slow.find("\"main_stack\":[],\n  \"main_stack_samples\":[[{\"depth\":0,"), std::string::npos)
      << slow.substr(0, 2000);
  fs::path hb = dir / "psx_freeze_heartbeat.json";
  ASSERT_TRUE(fs::exists(hb));
  EXPECT_TRUE(valid_json(hb));
  std::string beat = slurp(hb);
  EXPECT_EQ(beat.rfind("{\n  \"backend\":\"wdtest\",", 0), 0u);
  EXPECT_NE(beat.find("\"automatic_freeze_dumps\":2,"), std::string::npos);
  EXPECT_NE(beat.find("\"suppressed_freeze_events\":1,"), std::string::npos);
  EXPECT_NE(beat.find("\"automatic_freeze_dump_limit\":2,"), std::string::npos);
  EXPECT_NE(beat.find("\"fatal\":null,"), std::string::npos);
  fs::remove_all(dir);
}

void hold_briefly(const char*) { sleep_ms(400); }

TEST(FreezeWatchdog, FatalStopWritesTheFinalDumpAndTheHeartbeatShowsIt) {
  fs::path dir = fs::temp_directory_path() / ("veldrun_wdf_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(2);
    std::thread frames([] {
      for (;;) {
        host_frame_count++;
        usleep(5000);
      }
    });
    frames.detach();
    app_start_freeze_watchdog("wdtest");
    sleep_ms(300);
    // Stands for the debug server's post-mortem hold: the watchdog keeps beating.
    app_fatal_hold_hook = hold_briefly;
    app_install_fatal_stop();
    app_fatal("boom \"quoted\"\tand a tab");
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  auto found = dumps(dir);
  ASSERT_EQ(found.size(), 1u);
  std::string dump = slurp(found[0]);
  EXPECT_NE(dump.find("\"wedge_kind\":4,"), std::string::npos);
  EXPECT_NE(dump.find("\"wedge_kind_name\":\"fatal\""), std::string::npos);
  EXPECT_NE(dump.find("\"main_stack\":[],\n  \"main_stack_samples\":[]"), std::string::npos);
  EXPECT_TRUE(valid_json(found[0]));
  std::string beat = slurp(dir / "psx_freeze_heartbeat.json");
  EXPECT_NE(beat.find("\"fatal\":\"boom \\\"quoted\\\" and a tab\","), std::string::npos) << beat.substr(0, 3000);
  fs::remove_all(dir);
}

// The final dump does not need the watchdog thread: a fatal stop before it
// starts, and a crash, each leave one.
TEST(FreezeWatchdog, FatalStopAndCrashWriteTheFinalDumpWithoutTheThread) {
  struct {
    const char* name;
    int crash;
  } cases[] = {{"fatal", 0}, {"crash", 1}};
  for (auto& c : cases) {
    fs::path dir = fs::temp_directory_path() / ("veldrun_wdn_" + std::to_string(getpid()) + c.name);
    fs::create_directories(dir);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (chdir(dir.c_str()) != 0) _exit(2);
      app_install_crash_handlers();
      freeze_dump_install_fatal();
      if (c.crash) {
        volatile int* bad = (volatile int*)(uintptr_t)0x20;
        *bad = 1;
      }
      app_fatal(nullptr);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (c.crash) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << c.name;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.name;
    }
    auto found = dumps(dir);
    ASSERT_EQ(found.size(), 1u) << c.name;
    std::string dump = slurp(found[0]);
    EXPECT_NE(dump.find("\"wedge_kind\":4,"), std::string::npos) << c.name;
    EXPECT_TRUE(valid_json(found[0])) << c.name;
    std::string report = slurp(dir / "psx_last_run_report.json");
    EXPECT_NE(report.find(c.crash ? "\"reason\": \"signal_11\"" : "\"reason\": \"(fatal)\""), std::string::npos)
        << report.substr(0, 400);
    fs::remove_all(dir);
  }
}

}  // namespace
