// The rollback self-check's state machine on a machine of real devices, driven
// by a stand-in frame loop: pads, step and the reload at the present point in
// the frame hook, then a "guest frame" that changes RAM from the pad input and
// passes one safe point. Reloads go through rollback_selfcheck_reload, which
// is the snapshot load without the scheduler's resume.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/bus/dma.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/bus/memory.h"
#include "gpu/gpu.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/hle.h"
#include "savestate/rollback_selfcheck.h"
#include "savestate/savestate.h"
#include "savestate/savestate_format.h"
#include "savestate/savestate_internal.h"
#include "savestate/savestate_service.h"
#include "savestate/savestate_slots.h"
#include "sio/pad_state.h"
#include "sio/sio.h"
#include "spu/spu.h"
#include "tests/savestate/savestate_fixture.h"

namespace {

const char* const kVars[] = {"PSX_RB_SELFCHECK",      "PSX_RB_SELFCHECK_INTERVAL", "PSX_RB_SELFCHECK_SPAN",
                             "PSX_RB_SELFCHECK_FAULT", "PSX_RB_SELFCHECK_PRIME",    "PSX_RB_SELFCHECK_MASH",
                             "PSX_RB_SELFCHECK_MASH_RATE", "PSX_RB_SELFCHECK_MASH_SEED", "PSX_RB_SPU_DIG_REGS_ONLY",
                             "PSX_HLE_SCHEDULER"};

struct Perturb {
  uint32_t replay, idx;
  void (*change)();
};
Perturb g_perturb;

void perturb_hook(uint32_t replay, uint32_t idx) {
  if (replay == g_perturb.replay && idx == g_perturb.idx) g_perturb.change();
}

class RollbackSelfcheck : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    rollback_digest_spu_regs_only_reset();
    rollback_selfcheck_reset();
    savestate_service_reset();
    hle_scheduler_default_set(1);
    ss_machine_reset(&cpu_);
    ss_scribble(&cpu_, 5);
    // Once through a state, so that what a load derives (the Cause bit that
    // follows I_STAT and I_MASK) already agrees with the scribbled machine.
    std::vector<uint8_t> state = ss_raw_state(&cpu_);
    ASSERT_TRUE(savestate_load_blob(state.data(), state.size(), kSsBios, kSsEntry, &cpu_));
    boot_state_captured_set(1);
    g_perturb = {};
    g_rollback_selfcheck_perturb = perturb_hook;
    setenv("PSX_RB_SELFCHECK", "1", 1);
    setenv("PSX_RB_SELFCHECK_INTERVAL", "120", 1);
    setenv("PSX_RB_SELFCHECK_SPAN", "16", 1);
  }
  void TearDown() override {
    g_rollback_selfcheck_perturb = nullptr;
    rollback_selfcheck_reset();
    savestate_service_reset();
    for (const char* v : kVars) unsetenv(v);
    rollback_digest_spu_regs_only_reset();
    hle_scheduler_default_set(1);
  }

  // The machine a frame of a deterministic guest leaves: a frame counter in
  // RAM, a byte stirred by the pad, a register following both.
  void guest_half_frame() {
    uint8_t* ram = bus_ram_base();
    uint32_t n;
    memcpy(&n, ram + 0x2000, 4);
    n++;
    memcpy(ram + 0x2000, &n, 4);
    ram[0x3000 + n % 512] ^= (uint8_t)(pad_buttons(0) ^ (pad_buttons(0) >> 8));
    cpu_.gpr[8] = n * 3 + ram[0x3000 + (n * 7) % 512];
  }

  // One host frame and the guest's frame after it. The host's own input
  // changes every few frames so that replays depend on the recording.
  void frame(uint32_t f) {
    if (!rollback_selfcheck_replaying()) {
      pad_set_buttons(0, (uint16_t)~(1u << ((f / 3) % 16)));
      uint8_t axes[4];
      pad_axes(0, axes);
      rollback_selfcheck_record_pad(0, pad_buttons(0), axes, pad_type(0));
      uint16_t mashed;
      if (rollback_selfcheck_mash_pads(&mashed)) {
        pad_set_buttons(0, mashed);
        rollback_selfcheck_record_pad(0, mashed, axes, pad_type(0));
      }
    }
    rollback_selfcheck_step();
    RollbackSelfcheckTotals t;
    rollback_selfcheck_totals(&t);
    if (t.state == ROLLBACK_LOAD_PENDING) {
      // The guest resumes where the snapshot was taken, half way through a frame.
      ASSERT_TRUE(rollback_selfcheck_reload(&cpu_, "present"));
      EXPECT_EQ(cpu_.pc, 0x80010100u);
    } else {
      guest_half_frame();
      cpu_.pc = 0x80010100u;
      rollback_selfcheck_take_snapshot(&cpu_, 0x80010100u);
    }
    guest_half_frame();
  }

  // Runs frames until `windows` have ended (passed, failed or aborted); the
  // standard error of the run.
  std::string run_windows(uint32_t windows, uint32_t max_frames = 2000) {
    testing::internal::CaptureStderr();
    rollback_selfcheck_init(&cpu_, kSsBios, kSsEntry);
    for (uint32_t f = 0; f < max_frames; f++) {
      frame(f);
      RollbackSelfcheckTotals t;
      rollback_selfcheck_totals(&t);
      if (t.window >= windows && t.state == ROLLBACK_WAIT) break;
    }
    return testing::internal::GetCapturedStderr();
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
  }

  RollbackSelfcheckTotals totals() {
    RollbackSelfcheckTotals t;
    rollback_selfcheck_totals(&t);
    return t;
  }

  CpuContext cpu_{};
};

TEST_F(RollbackSelfcheck, DeterministicMachinePassesEveryWindow) {
  std::string err = run_windows(2);
  EXPECT_NE(err.find("veldrun: selfcheck enabled interval=120 span=16 fault=0 prime=1 mash=0 rate=75 seed=12648430"),
            std::string::npos)
      << err;
  // The first window waits for frame 900; the next one starts 120 frames after it ended.
  EXPECT_NE(err.find("veldrun: selfcheck win#1 snap boundary=900 pc=0x80010100"), std::string::npos) << err;
  EXPECT_EQ(count(err, "snap boundary="), 2);
  EXPECT_EQ(count(err, "ambient-prime begin"), 2);
  EXPECT_EQ(count(err, "replay#2 begin pc=0x80010100 span=16 post_load MATCH parts=-"), 2) << err;
  EXPECT_NE(err.find("veldrun: selfcheck win#1 PASS warm-resim(#2vs#3) 16/16; cold(#1vs#2) mismatched=0/16; "
                     "restore-drift 0/16 (pass=1 fail=0)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("win#2 PASS"), std::string::npos);
  EXPECT_EQ(err.find("COLD"), std::string::npos);
  EXPECT_EQ(err.find("DIVERGE"), std::string::npos);
  EXPECT_EQ(totals().passed, 2u);
  EXPECT_EQ(totals().failed, 0u);
}

TEST_F(RollbackSelfcheck, InjectedFaultIsReportedColdAndStillPasses) {
  setenv("PSX_RB_SELFCHECK_FAULT", "1", 1);
  std::string err = run_windows(1);
  EXPECT_NE(err.find("veldrun: selfcheck win#1 fault injected idx=8\n"), std::string::npos) << err;
  EXPECT_NE(err.find("veldrun: selfcheck win#1 COLD idx=8 parts=ram raw_pc="), std::string::npos) << err;
  EXPECT_NE(err.find("win#1 PASS warm-resim(#2vs#3) 16/16; cold(#1vs#2) mismatched=1/16;"), std::string::npos)
      << err;
}

// A change made only in replay #3 is a warm mismatch named by its part.
TEST_F(RollbackSelfcheck, ChangeInTheThirdReplayIsNamedByPart) {
  struct Case {
    const char* name;
    void (*change)();
    const char* regs_only;
    const char* expect;  // nullptr: the window passes
  } cases[] = {
      {"dma", [] { g_dma.ch[2].madr ^= 4; }, nullptr, "parts=dma "},
      {"spu ram", [] { spu_ram()[0x41234] ^= 1; }, nullptr, "parts=aux "},
      {"spu ram regs-only", [] { spu_ram()[0x41234] ^= 1; }, "1", nullptr},
      {"spu ram switch not exactly 1", [] { spu_ram()[0x41234] ^= 1; }, "10", "parts=aux "},
      {"card protocol", [] {
         uint32_t b[5];
         sio_digest_layout(b);
         std::vector<uint8_t> chunk(sio_savestate_size());
         sio_savestate_save(chunk.data());
         chunk[b[1] + 8] ^= 1;
         sio_savestate_load(chunk.data(), chunk.size());
       },
       nullptr, "parts=sioM "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.regs_only) setenv("PSX_RB_SPU_DIG_REGS_ONLY", c.regs_only, 1);
    g_perturb = {3, 10, c.change};
    std::string err = run_windows(1);
    if (!c.expect) {
      EXPECT_NE(err.find("win#1 PASS"), std::string::npos) << err;
      EXPECT_NE(err.find("veldrun: rb SPU digest REGS-ONLY"), std::string::npos) << err;
      continue;
    }
    EXPECT_NE(err.find(std::string("veldrun: selfcheck win#1 DIVERGE idx=10 ") + c.expect), std::string::npos)
        << err;
    EXPECT_NE(err.find("veldrun: selfcheck win#1 FAIL warm-resim(#2vs#3) mismatched="), std::string::npos) << err;
    EXPECT_NE(err.find("first_idx=10; cold(#1vs#2) mismatched=0/16"), std::string::npos) << err;
    EXPECT_EQ(totals().failed, 1u);
  }
}

TEST_F(RollbackSelfcheck, WarmUpPassesCountDown) {
  struct Case {
    const char* prime;
    int begins, done_lines;
  } cases[] = {{"0", 0, 0}, {"3", 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prime);
    TearDown();
    SetUp();
    setenv("PSX_RB_SELFCHECK_PRIME", c.prime, 1);
    std::string err = run_windows(1);
    EXPECT_EQ(count(err, "ambient-prime begin"), c.begins) << err;
    EXPECT_EQ(count(err, "ambient-prime pass done"), c.done_lines) << err;
    if (c.done_lines) {
      EXPECT_LT(err.find("pass done (2 left)"), err.find("pass done (1 left)"));
      EXPECT_NE(err.find("ambient-prime done \xe2\x80\x94 starting counted resims"), std::string::npos);
    }
    EXPECT_NE(err.find("win#1 PASS"), std::string::npos) << err;
  }
}

TEST_F(RollbackSelfcheck, MashedInputIsReplayedAndCounted) {
  setenv("PSX_RB_SELFCHECK_MASH", "1", 1);
  setenv("PSX_RB_SELFCHECK_MASH_RATE", "100", 1);
  std::string err = run_windows(1);
  EXPECT_NE(err.find("win#1 PASS"), std::string::npos) << err;
  EXPECT_GT(totals().mash_edges, 0u);
  EXPECT_NE(err.find(" mash_edges="), std::string::npos);
}

TEST_F(RollbackSelfcheck, UserSaveRequestAbortsTheWindow) {
  testing::internal::CaptureStderr();
  rollback_selfcheck_init(&cpu_, kSsBios, kSsEntry);
  uint32_t f = 0;
  while (totals().state != ROLLBACK_RECORD && f < 1000) frame(f++);
  ASSERT_EQ(totals().state, ROLLBACK_RECORD);
  frame(f++);
  g_savestate_requests.pending_save_slot = 0;  // as the menu queues it
  frame(f++);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("veldrun: selfcheck win#1 aborted (user savestate during record)\n"), std::string::npos) << err;
  EXPECT_EQ(totals().state, ROLLBACK_WAIT);
  EXPECT_EQ(totals().next_start, totals().boundary + 120);
  // The request is left for the save-state service.
  EXPECT_EQ(g_savestate_requests.pending_save_slot, 0);
}

// The service serves a player's request at the next safe point, before the
// frame hook sees it pending: the window that records or replays ends first,
// and the request is then served.
TEST_F(RollbackSelfcheck, ServedUserSaveEndsTheWindowFirst) {
  struct Case {
    int state;
    const char* line;
  } cases[] = {{ROLLBACK_RECORD, "veldrun: selfcheck win#1 aborted (user savestate during record)\n"},
               {ROLLBACK_REPLAY, "veldrun: selfcheck win#1 aborted (user savestate during replay)\n"}};
  const std::string dir = testing::TempDir() + "veldrun_rb_usersave_" + std::to_string(getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    TearDown();
    SetUp();
    savestate_service_enable();
    savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", 0);
    testing::internal::CaptureStderr();
    rollback_selfcheck_init(&cpu_, kSsBios, kSsEntry);
    uint32_t f = 0;
    while (totals().state != c.state && f < 1200) frame(f++);
    ASSERT_EQ(totals().state, c.state);
    ASSERT_TRUE(savestate_request_save(3));
    cpu_.pc = 0x80010100u;
    savestate_service(&cpu_, 0x80010100u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(totals().state, ROLLBACK_WAIT);
    EXPECT_FALSE(savestate_request_pending());
    EXPECT_TRUE(savestate_slot_exists(3));
    EXPECT_EQ(err.find("win#1 PASS"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(RollbackSelfcheck, NoSafePointAbortsAfterTheDeadline) {
  testing::internal::CaptureStderr();
  rollback_selfcheck_init(&cpu_, kSsBios, kSsEntry);
  // Only the frame hook runs: no safe point ever offers a snapshot.
  for (int f = 0; f < 920; f++) rollback_selfcheck_step();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("veldrun: selfcheck win#1 aborted (no BB-edge save opportunity)"), std::string::npos) << err;
  EXPECT_EQ(totals().state, ROLLBACK_WAIT);
}

// A window waits while the display shows 24-bit pictures or before the boot
// state exists, and starts on the first frame after that ends.
TEST_F(RollbackSelfcheck, WindowWaitsFor15BitDisplayAndBootState) {
  struct Case {
    const char* name;
    void (*hold)(int on);
  } cases[] = {
      {"24-bit display", [](int on) { g_gpu.regs.display_depth = on ? 1 : 0; }},
      {"boot state not captured", [](int on) { boot_state_captured_set(!on); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    testing::internal::CaptureStderr();
    rollback_selfcheck_init(&cpu_, kSsBios, kSsEntry);
    c.hold(1);
    for (int f = 0; f < 1000; f++) rollback_selfcheck_step();
    EXPECT_EQ(totals().window, 0u);
    EXPECT_EQ(totals().state, ROLLBACK_WAIT);
    c.hold(0);
    rollback_selfcheck_step();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(totals().window, 1u);
    EXPECT_EQ(totals().state, ROLLBACK_SAVE_PENDING);
  }
  g_gpu.regs.display_depth = 0;
}

TEST_F(RollbackSelfcheck, SnapshotPcMustBeResumable) {
  testing::internal::CaptureStderr();
  rollback_selfcheck_init(&cpu_, kSsBios, kSsEntry);
  for (int f = 0; f < 900; f++) rollback_selfcheck_step();
  ASSERT_EQ(totals().state, ROLLBACK_SAVE_PENDING);
  // The first 4 KiB of RAM and addresses past its end never qualify.
  memset(cpu_.gpr, 0, sizeof cpu_.gpr);
  cpu_.gpr[31] = 0x80000800u;
  cpu_.pc = 0x80400000u;
  rollback_selfcheck_take_snapshot(&cpu_, 0x80000F00u);
  EXPECT_EQ(totals().state, ROLLBACK_SAVE_PENDING);
  cpu_.gpr[31] = 0x80012344u;
  rollback_selfcheck_take_snapshot(&cpu_, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(totals().state, ROLLBACK_RECORD);
  EXPECT_NE(err.find("snap boundary=900 pc=0x80012344 "), std::string::npos) << err;
  EXPECT_NE(err.find(" (picked)\n"), std::string::npos) << err;
}

TEST_F(RollbackSelfcheck, NoSnapshotWhileAKernelCallIsUnderWay) {
  testing::internal::CaptureStderr();
  rollback_selfcheck_init(&cpu_, kSsBios, kSsEntry);
  for (int f = 0; f < 900; f++) rollback_selfcheck_step();
  ASSERT_EQ(totals().state, ROLLBACK_SAVE_PENDING);
  // At a call vector the caller's return address and the last check's PC are
  // other places than the registers belong to: nothing is taken.
  cpu_.gpr[31] = 0x80012344u;
  for (uint32_t vec : {0xA0u, 0x800000B0u, 0xA00000C0u}) {
    cpu_.pc = vec;
    rollback_selfcheck_take_snapshot(&cpu_, vec);
    rollback_selfcheck_take_snapshot(&cpu_, 0);
    EXPECT_EQ(totals().state, ROLLBACK_SAVE_PENDING) << std::hex << vec;
  }
  cpu_.pc = 0;  // translated code keeps no pc; the hint names the vector
  rollback_selfcheck_take_snapshot(&cpu_, 0xB0u);
  EXPECT_EQ(totals().state, ROLLBACK_SAVE_PENDING);
  // The next safe point in the caller's code takes it.
  cpu_.pc = 0x80012350u;
  rollback_selfcheck_take_snapshot(&cpu_, 0x80012350u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(totals().state, ROLLBACK_RECORD);
  EXPECT_NE(err.find("snap boundary=900 pc=0x80012350 "), std::string::npos) << err;
}

// The idle skip keeps its answer for the session; the check's start and
// each way it ends tell it, so it stands aside exactly while the check runs.
TEST_F(RollbackSelfcheck, IdleSkipStandsAsideWhileTheCheckRuns) {
  int (*old_hook)() = machine_hooks.rollback_selfcheck_enabled;
  machine_hooks.rollback_selfcheck_enabled = rollback_selfcheck_enabled;
  for (const char* end : {"reset", "netplay"}) {
    sched_idle_skip_set_enabled(1);
    EXPECT_EQ(sched_idle_skip_enabled(), 1) << end;
    testing::internal::CaptureStderr();
    rollback_selfcheck_init(&cpu_, kSsBios, kSsEntry);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("veldrun: selfcheck \xe2\x80\x94 idle_skip forced off\n"),
              std::string::npos)
        << end;
    EXPECT_EQ(sched_idle_skip_enabled(), 0) << end;
    // The switch turned on again while the check runs: the check still keeps
    // the skip aside until it ends.
    sched_idle_skip_set_enabled(1);
    EXPECT_EQ(sched_idle_skip_enabled(), 0) << end;
    testing::internal::CaptureStderr();
    if (end[0] == 'r') {
      rollback_selfcheck_reset();
    } else {
      netplay_session.active = 1;
      rollback_selfcheck_step();
      netplay_session.active = 0;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rollback_selfcheck_enabled()) << end;
    EXPECT_EQ(sched_idle_skip_enabled(), 1) << end;
  }
  sched_idle_skip_set_enabled(0);
  machine_hooks.rollback_selfcheck_enabled = old_hook;
}

TEST_F(RollbackSelfcheck, StaysOffWithoutTheSwitchOrTheHleScheduler) {
  unsetenv("PSX_RB_SELFCHECK");
  testing::internal::CaptureStderr();
  rollback_selfcheck_init(&cpu_, kSsBios, kSsEntry);
  EXPECT_FALSE(rollback_selfcheck_enabled());
  setenv("PSX_RB_SELFCHECK", "1", 1);
  hle_scheduler_default_set(0);
  rollback_selfcheck_init(&cpu_, kSsBios, kSsEntry);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(rollback_selfcheck_enabled());
  EXPECT_EQ(err, "veldrun: selfcheck disabled \xe2\x80\x94 requires the HLE scheduler (rewind longjmp)\n");
  for (int f = 0; f < 1000; f++) rollback_selfcheck_step();
  EXPECT_EQ(totals().window, 0u);
}

TEST(RollbackSelfcheckGprDiff, ListsAtMostTwelveRegisters) {
  CpuContext cpu{};
  uint32_t stored[32] = {};
  testing::internal::CaptureStderr();
  rollback_selfcheck_gpr_diff(stored, &cpu, "t0");
  cpu.gpr[4] = 0x10;
  rollback_selfcheck_gpr_diff(stored, &cpu, "t1");
  for (int i = 1; i < 32; i++) cpu.gpr[i] = (uint32_t)i;
  rollback_selfcheck_gpr_diff(stored, &cpu, "t2");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("veldrun: selfcheck t0 gpr_diff n=0 (none)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("veldrun: selfcheck t1 gpr_diff n=1 r4=00000000/00000010\n"), std::string::npos) << err;
  EXPECT_NE(err.find("veldrun: selfcheck t2 gpr_diff n=12 r1=00000000/00000001 r2="), std::string::npos) << err;
  EXPECT_NE(err.find("r12=00000000/0000000c ...\n"), std::string::npos) << err;
}

}  // namespace
