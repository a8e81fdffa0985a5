// The render-pass runtime on the real machine: a pass runs a body against the
// live state and puts the machine back exactly; arguments, the device-read
// fence, the watchdog, the store filter, the fault cut-off, the nesting
// report and the stereo pair driver. The renderer's side is played by the
// definitions below, which take the place of the host library's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "gpu/gl/gl_pass.h"
#include "gpu/gpu.h"
#include "gte/gte_projection.h"
#include "overlay/overlay.h"
#include "present/present.h"
#include "present/render_pass.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/timers.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_api.h"
#include "runtime/core/host_dispatch.h"
#include "tests/support/guest_code.h"

// ---- the renderer's side: always available, begin/end succeed, eyes staged ----
static int g_gl_code = 0;
static int g_begins = 0, g_ends = 0, g_last_reuse = -1;
static int g_skip_timer_restore = 0;
static uint64_t g_clock_bump = 0;
// The three availability checks share one code, with 0 meaning available. A test that sets it to 2
// sees that same number again as the status of the refused pass.
int pass_unavailable() { return g_gl_code; }
int stereo_unavailable() { return g_gl_code; }
int local_view_unavailable() { return g_gl_code; }
bool pass_begin(int, int, int, int, int, uint32_t, int reuse) {
  g_begins++;
  g_last_reuse = reuse;
  return true;
}
bool stereo_begin(int, int, int, int, int reuse) {
  g_begins++;
  g_last_reuse = reuse;
  return true;
}
void pass_end(uint32_t, int) { g_ends++; }
bool pass_verify_vram() { return true; }
bool stereo_end(int eye, int capture) {
  g_ends++;
  // An eye counts as staged only when its end asks for a capture. Publishing a pair needs both
  // marks, so without this line no pair could succeed here.
  if (capture) stereo_stage_mark(eye, 64, 32, 0, 0);
  return true;
}
// A test switch leaves the timers unrestored, as a forgotten checkpoint item would.
int timer_chunk_load(const uint8_t* data, size_t len) {
  // This definition takes the place of the library's, and RTLD_NEXT finds the one it hides. The
  // lookup uses the mangled C++ name, which encodes the parameter types: if the signature changes,
  // the string must change too, or dlsym returns null and the call crashes.
  static auto real = reinterpret_cast<int (*)(const uint8_t*, size_t)>(dlsym(RTLD_NEXT, "_Z16timer_chunk_loadPKhm"));
  // Claims success without loading anything, so the caller gets no error and the state comparison
  // has to find the difference.
  if (g_skip_timer_restore) return 1;
  return real(data, len);
}

// The end of a run's snapshot; a test moves the clock once afterwards.
void sched_snapshot_end(const TimingSnapshot* snap) {
  static auto real = reinterpret_cast<void (*)(const TimingSnapshot*)>(
      dlsym(RTLD_NEXT, "_Z18sched_snapshot_endPK14TimingSnapshot"));
  real(snap);
  // Added after the real function has run, so that function cannot undo it. The bump is cleared at
  // once, so one snapshot end moves the clock and the following ones do not.
  g_sched.counter += g_clock_bump;
  g_clock_bump = 0;
}

namespace {
constexpr uint32_t kFn = 0x80010000u, kRet = 0x80010100u, kLoop = 0x80011000u;

RenderPassStats stats() {
  RenderPassStats s;
  render_pass_stats_copy(&s);
  return s;
}

struct RenderPass : ::testing::Test {
  CpuContext cpu;
  // The leading 16 is the struct size the argument check asks for, and 32768 is the middle of the
  // Q16 range. The rest is a 320 by 240 rectangle at the origin.
  RenderPassArgs args{16, 32768, 0, 0, 320, 240};
  void SetUp() override {
    guest_machine_reset(&cpu);
    cpu.gpr[REG_SP] = 0x801FFF00u;
    // v0 = a0 + 1; sw v0, 0x100(zero-based scratch word); return.
    guest_place(kFn, {0x24820001u, 0x3C018002u, 0xAC220000u, 0x03E00008u, 0x00000000u});
    // 0x1000FFFF is a branch that is always taken, with an offset of -1 counted from its delay
    // slot, so it jumps to itself. The code never returns, and a body that calls it depends on the
    // watchdog to end.
    guest_place(kLoop, {0x1000FFFFu, 0x00000000u});
    setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
    unsetenv("PSX_RENDER_PASS_WATCHDOG");
    // The environment settings are remembered after they are read, so a changed variable takes
    // effect only after this call. Tests that set the watchdog variable or remove the verify one
    // repeat it for the same reason.
    render_pass_forget_env();
    render_pass_reset();
    g_gl_code = 0;
    g_begins = g_ends = 0;
    g_skip_timer_restore = 0;
  }
  void TearDown() override {
    unsetenv("PSX_RENDER_PASS_VERIFY");
    render_pass_forget_env();
    render_pass_reset();
  }
};

// The guest code adds one to its argument, so 42 shows that it really ran. It also stores that
// value at 0x80020000, which gives the pass a RAM change to undo.
int call_guest(CpuContext* cpu, void*, uint32_t) { return host_api_call_guest(cpu, kFn, kRet, 41, 0, 0, 0) == 42; }

// Changes every kind of state a drawing routine could reach.
int scribble(CpuContext* cpu, void*, uint32_t) {
  // This write goes straight to the array and the next one through the bus. A rollback that
  // tracked bus stores alone would miss this one.
  g_mem.ram[0x1234] ^= 0xFF;
  bus_write32(0x80004000u, 0xDEADBEEFu);
  bus_write32(0x1F800010u, 0x12345678u);
  g_mem.scratchpad[3] ^= 0x5A;
  // Timer registers are written by direct call because the pass's store filter drops timer stores
  // made through the bus. Through the bus nothing would change, and the restore of the timers
  // would go untested.
  timer_write_reg(0x1F801108u, 0x1234);
  timer_write_reg(0x1F801104u, 0x0008);
  dma_write_reg(0x1F8010A0u, 0x00100000u, 0xFFFFFFFFu);
  g_irq.i_stat |= 0x8;
  GteViewTransform v{};
  v.enabled = 1;
  // 4096 is 1.0 in the GTE's fixed-point format, so this is an identity rotation, and the
  // translation of 777 is what sets the view apart.
  v.matrix[0][0] = v.matrix[1][1] = v.matrix[2][2] = 4096;
  v.translation[0] = 777;
  gte_restore_view_transform(&v);
  cpu->gpr[16] = 0xABCDu;
  return 1;
}

int read_cd_status(CpuContext*, void* reached, uint32_t) {
  // Inside a pass the fence does not return from this read: it leaves the body at once. The flag
  // set on the next line therefore stays 0 unless the fence let the read through.
  bus_read8(0x1F801800u);
  *(int*)reached = 1;
  return 1;
}

int endless(CpuContext* cpu, void*, uint32_t) { return host_api_call_guest(cpu, kLoop, kRet, 0, 0, 0, 0) != 0; }
}  // namespace

TEST_F(RenderPass, ArgumentsAreCheckedBeforeAnythingIsTouched) {
  struct Case {
    RenderPassArgs a;
    // An eye of -1 is an ordinary pass, whose alpha must lie from 1 to 65535. For eye 0 an alpha
    // of 0 is accepted, as the fifth case shows.
    int eye;
    bool admitted;
  } cases[] = {
      {{16, 0, 0, 0, 320, 240}, -1, false},      {{16, 65536, 0, 0, 320, 240}, -1, false},
      {{16, 1, 0, 0, 320, 240}, -1, true},       {{16, 65535, 0, 0, 320, 240}, -1, true},
      {{16, 0, 0, 0, 320, 240}, 0, true},        {{16, 100, 0, 0, 0, 240}, -1, false},
      {{16, 100, 0, 0, 320, 0}, -1, false},      {{15, 100, 0, 0, 320, 240}, -1, false},
  };
  uint64_t attempts = 0;
  for (const Case& c : cases) {
    const uint64_t h0 = render_pass_state_hash(&cpu);
    const RenderPassStats before = stats();
    const int r = render_pass_run(&cpu, &c.a, call_guest, nullptr, c.eye);
    const RenderPassStats after = stats();
    // Refused calls count as attempts too, so the counter rises by one per case whatever the
    // outcome.
    EXPECT_EQ(after.pass_attempts, ++attempts);
    EXPECT_EQ(r, c.admitted ? 1 : 0) << c.a.struct_size << " " << c.a.alpha_q16 << " eye " << c.eye;
    EXPECT_EQ(after.argument_refused - before.argument_refused, c.admitted ? 0u : 1u);
    if (!c.admitted) {
      EXPECT_STREQ(after.last_failure.reason, "arguments");
    }
    EXPECT_EQ(render_pass_state_hash(&cpu), h0);
  }
  EXPECT_EQ(stats().verify_mismatch, 0u);
}

TEST_F(RenderPass, PassRunsGuestCodeAndPutsTheMachineBack) {
  const uint32_t word = guest_peek32(0x80020000u);
  const uint64_t h0 = render_pass_state_hash(&cpu);
  ASSERT_EQ(render_pass_run_any(&cpu, &args, call_guest, nullptr), 1);
  const RenderPassStats s = stats();
  EXPECT_EQ(s.passes, 1u);
  EXPECT_EQ(s.verify_checks, 1u);
  EXPECT_EQ(s.verify_mismatch, 0u);
  EXPECT_GT(s.guest_cycles_last, 0u);
  EXPECT_EQ(guest_peek32(0x80020000u), word);
  EXPECT_EQ(render_pass_state_hash(&cpu), h0);
  EXPECT_EQ(s.last_failure.reason, nullptr);
  // Timers, DMA registers, I_STAT, scratchpad, RAM, registers and the view transform.
  uint8_t timers0[TIMER_CHUNK_SIZE], timers1[TIMER_CHUNK_SIZE];
  timer_chunk_save(timers0);
  GteViewTransform v0, v1;
  gte_save_view_transform(&v0);
  const uint32_t istat = g_irq.i_stat, madr = dma_read_reg(0x1F8010A0u);
  // The hash can only say that something differs. Comparing timers, view transform, I_STAT and the
  // DMA address one by one shows which item was not put back.
  ASSERT_EQ(render_pass_run_any(&cpu, &args, scribble, nullptr), 1);
  timer_chunk_save(timers1);
  gte_save_view_transform(&v1);
  EXPECT_EQ(memcmp(timers0, timers1, sizeof timers0), 0);
  EXPECT_EQ(memcmp(&v0, &v1, sizeof v0), 0);
  EXPECT_EQ(g_irq.i_stat, istat);
  EXPECT_EQ(dma_read_reg(0x1F8010A0u), madr);
  EXPECT_EQ(render_pass_state_hash(&cpu), h0);
  EXPECT_EQ(stats().verify_mismatch, 0u);
}

// Passes from the same machine state keep the RAM copy of the first; a store
// between two passes is RAM the next pass must copy afresh and keep.
TEST_F(RenderPass, StoreBetweenPassesIsKeptByTheNextPass) {
  ASSERT_EQ(render_pass_run_any(&cpu, &args, scribble, nullptr), 1);
  ASSERT_EQ(render_pass_run_any(&cpu, &args, scribble, nullptr), 1);
  EXPECT_NE(guest_peek32(0x80004000u), 0xDEADBEEFu);
  // If the third pass still used the RAM copy of the first, its rollback would write the old word
  // over 0x600DF00D. The check after it would then fail.
  bus_host_write32(0x80004000u, 0x600DF00Du);
  ASSERT_EQ(render_pass_run_any(&cpu, &args, scribble, nullptr), 1);
  EXPECT_EQ(guest_peek32(0x80004000u), 0x600DF00Du);
  EXPECT_EQ(stats().verify_mismatch, 0u);
}

TEST_F(RenderPass, ForgottenItemIsReportedAsAMismatch) {
  g_skip_timer_restore = 1;
  testing::internal::CaptureStderr();
  render_pass_run_any(&cpu, &args, scribble, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  g_skip_timer_restore = 0;
  EXPECT_NE(err.find("veldrun: RENDER PASS VERIFY mismatch (state "), std::string::npos) << err;
  EXPECT_EQ(stats().verify_mismatch, 1u);
}

TEST_F(RenderPass, DeviceReadEndsThePassThroughTheFence) {
  int reached = 0;
  const uint64_t h0 = render_pass_state_hash(&cpu);
  testing::internal::CaptureStderr();
  EXPECT_EQ(render_pass_run_any(&cpu, &args, read_cd_status, &reached), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reached, 0);
  const RenderPassStats s = stats();
  EXPECT_EQ(s.device_reads, 1u);
  EXPECT_EQ(s.aborted, 1u);
  EXPECT_EQ(s.last_device_read, 0x1F801800u);
  EXPECT_EQ(s.last_device_read_width, 1u);
  EXPECT_STREQ(s.last_failure.reason, "device_read");
  EXPECT_EQ(s.verify_mismatch, 0u);
  EXPECT_EQ(render_pass_state_hash(&cpu), h0);
  EXPECT_NE(err.find("veldrun: render pass device read=0x1F801800 pc="), std::string::npos) << err;
  EXPECT_NE(err.find("veldrun: render pass rolled back (read from an uncheckpointed device)"), std::string::npos);
  // Outside a pass the fence lets every read through.
  EXPECT_EQ(render_pass_device_read_fence(0x1F801800u, 1), 1);
}

TEST_F(RenderPass, EighthFaultDisablesPassesForTheSession) {
  int reached = 0;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 8; i++) render_pass_run_any(&cpu, &args, read_cd_status, &reached);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("veldrun: render passes disabled for this session after 8 faults"), std::string::npos);
  EXPECT_EQ(stats().disabled, 1);
  // Status 3 marks the session cut-off, and a refused run reports the same number in last_failure.
  // The renderer is still available at this point, so the refusal comes from the fault count
  // alone.
  EXPECT_EQ(render_pass_available(), 3);
  EXPECT_EQ(render_pass_run_any(&cpu, &args, call_guest, nullptr), 0);
  EXPECT_STREQ(stats().last_failure.reason, "status");
  EXPECT_EQ(stats().last_failure.status, 3u);
  render_pass_reset();
  EXPECT_EQ(render_pass_available(), 0);
}

TEST_F(RenderPass, WatchdogEndsAnEndlessBody) {
  setenv("PSX_RENDER_PASS_WATCHDOG", "20000", 1);
  render_pass_forget_env();
  const uint64_t h0 = render_pass_state_hash(&cpu);
  testing::internal::CaptureStderr();
  EXPECT_EQ(render_pass_run_any(&cpu, &args, endless, nullptr), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  const RenderPassStats s = stats();
  EXPECT_EQ(s.watchdog, 1u);
  EXPECT_EQ(s.aborted, 1u);
  EXPECT_GT(s.guest_cycles_last, 20000u);
  // The watchdog may notice the limit late. With a limit of 20000 the test accepts an overrun of
  // up to 16384 + 64 cycles, so the highest count that passes is 36448.
  EXPECT_LE(s.guest_cycles_last, 20000u + 16384u + 64u);
  EXPECT_EQ(render_pass_state_hash(&cpu), h0);
  EXPECT_NE(err.find("veldrun: render pass watchdog pc=0x"), std::string::npos) << err;
  EXPECT_NE(err.find("rolled back (guest-cycle watchdog"), std::string::npos);
}

TEST_F(RenderPass, WatchdogVariableCanOnlyLowerTheLimit) {
  struct Case {
    const char* value;
    uint64_t limit;
    bool line;
  } cases[] = {{"999", 8000000, false}, {"8000000", 8000000, false}, {"1000", 1000, true},
               {"7999999", 7999999, true}, {"12x", 8000000, false}, {"-5000", 8000000, false}};
  for (const Case& c : cases) {
    setenv("PSX_RENDER_PASS_WATCHDOG", c.value, 1);
    // Without this the limit read for an earlier case would stay in force. Values from 1000 to
    // 7999999 are taken and announced; 999, 8000000 and malformed text leave 8000000 without a
    // message.
    render_pass_forget_env();
    testing::internal::CaptureStderr();
    EXPECT_EQ(render_pass_watchdog_limit(), c.limit) << c.value;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("watchdog lowered to") != std::string::npos, c.line) << c.value;
  }
}

TEST_F(RenderPass, StoreFilterForwardsOnlyCheckpointedRegisters) {
  struct Case {
    uint32_t addr, value;
    // A cls of -1 means the store is forwarded; other values name the counter of the dropped
    // store. Address alone does not decide: 0x04000001 to 0x1F801814 passes at four bytes but is
    // dropped at two, and 0x08000000 to the same register is dropped even at full width.
    int size, cls;
  } cases[] = {
      {0x1F801C00u, 0x1234, 2, PASS_DROP_SPU},     {0x1F801D80u, 0x3FFF, 2, PASS_DROP_SPU},
      {0x1F801801u, 0x01, 1, PASS_DROP_CD},        {0x1F801100u, 5, 4, PASS_DROP_TIMER},
      {0x1F801128u, 5, 4, PASS_DROP_TIMER},        {0x1F801080u, 0, 4, PASS_DROP_DMA},
      {0x1F8010C8u, 0, 4, PASS_DROP_DMA},          {0x1F8010A8u, 0, 4, -1},
      {0x1F8010E8u, 0, 4, -1},                     {0x1F8010F0u, 0, 4, -1},
      {0x1F801070u, 0, 4, -1},                     {0x1F801074u, 0, 2, -1},
      {0x1F801814u, 0x04000001u, 4, -1},           {0x1F801814u, 0x10000007u, 4, -1},
      {0x1F801814u, 0x08000000u, 4, PASS_DROP_GPU}, {0x1F801814u, 0x04000001u, 2, PASS_DROP_GPU},
      {0x1F801810u, 0xE1000000u, 4, -1},           {0x1F801810u, 0xE100u, 2, PASS_DROP_GPU},
      {0x1F801040u, 0, 1, PASS_DROP_OTHER},        {0xC0000000u, 0, 4, PASS_DROP_OTHER},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_pass_store_class(c.addr, c.value, c.size), c.cls) << std::hex << c.addr << " " << c.value;
}

TEST_F(RenderPass, StoresToTheSpuAreDroppedAndGpuDirectionReachesTheGpu) {
  struct Body {
    static int run(CpuContext*, void* seen, uint32_t) {
      bus_write16(0x1F801D80u, 0x3FFF);  // SPU main volume
      bus_write32(0x1F801814u, 0x04000002u);
      *(uint32_t*)seen = gpu_read_status();
      return 1;
    }
  };
  // Sets the DMA direction to 0 first, so that the 2 written inside the pass is a visible change.
  // Bits 29 and 30 of the GPU status hold it, hence the shift by 29 and the mask of 3.
  bus_write32(0x1F801814u, 0x04000000u);
  const uint32_t stat0 = gpu_read_status();
  uint32_t seen = 0;
  ASSERT_EQ(render_pass_run_any(&cpu, &args, Body::run, &seen), 1);
  EXPECT_EQ((seen >> 29) & 3, 2u);
  EXPECT_EQ((stat0 >> 29) & 3, 0u);
  EXPECT_EQ(gpu_read_status(), stat0);
  EXPECT_EQ(stats().dropped[PASS_DROP_SPU], 1u);
}

TEST_F(RenderPass, EscapeInsideATransferReportsAndRepairsTheNesting) {
  struct Body {
    static int run(CpuContext*, void*, uint32_t) {
      // Raises both depths as code inside a transfer does on entry. The device read below then
      // escapes before anything lowers them, so the runtime has to restore the values itself.
      g_dma.write_ctx.dma_depth++;
      exc_host_call_depth_set(exc_host_call_depth() + 1);
      bus_read16(0x1F801C00u);
      return 1;
    }
  };
  const int32_t depth = g_dma.write_ctx.dma_depth;
  const uint32_t host = exc_host_call_depth();
  testing::internal::CaptureStderr();
  EXPECT_EQ(render_pass_run_any(&cpu, &args, Body::run, nullptr), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stats().nesting_repairs, 1u);
  EXPECT_NE(err.find("DMA depth +1"), std::string::npos) << err;
  char want[64];
  snprintf(want, sizeof want, "host adapter depth %u->%u", host, host + 1);
  EXPECT_NE(err.find(want), std::string::npos) << err;
  EXPECT_NE(err.find("; restored skipped exits: "), std::string::npos);
  EXPECT_EQ(g_dma.write_ctx.dma_depth, depth);
  EXPECT_EQ(exc_host_call_depth(), host);
  EXPECT_EQ(stats().verify_mismatch, 0u);
}

// The fence escapes from guest code the host dispatcher is interpreting: the
// dispatcher's own frames are abandoned with its flag and execution phase
// raised; the report names them and the restore lowers both.
TEST_F(RenderPass, EscapeOutOfInterpretedCodeReportsAndRepairsTheInterpreterFlag) {
  constexpr uint32_t kCdRead = 0x80012000u;
  // lui at, 0x1F80; lbu v0, 0x1800(at); jr ra; nop
  guest_place(kCdRead, {0x3C011F80u, 0x90221800u, 0x03E00008u, 0x00000000u});
  struct Body {
    static int run(CpuContext* cpu, void*, uint32_t) {
      // The guest's load address is 0x1F800000 + 0x1800 = 0x1F801800, a CD register. The escape
      // therefore starts below this call, and the return after it is not reached.
      host_api_call_guest(cpu, kCdRead, kRet, 0, 0, 0, 0);
      return 1;
    }
  };
  const int active0 = dispatch_host_active, phase0 = cpu_exec_phase;
  testing::internal::CaptureStderr();
  EXPECT_EQ(render_pass_run_any(&cpu, &args, Body::run, nullptr), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stats().device_reads, 1u);
  EXPECT_EQ(stats().nesting_repairs, 1u);
  EXPECT_NE(err.find("interpreter flag"), std::string::npos) << err;
  EXPECT_EQ(dispatch_host_active, active0);
  EXPECT_EQ(cpu_exec_phase, phase0);
  EXPECT_EQ(stats().verify_mismatch, 0u);
}

// An escape out of a native overlay module's call leaves its call stack one
// deeper and its cycle flush pending: both are reported, the flush runs once
// after the escape, and the restore puts the stack and the hook back.
TEST_F(RenderPass, EscapeOutOfANativeModuleCallReportsAndRepairsItsStack) {
  // Static because a member function of a local struct cannot use the enclosing function's
  // automatic variables. It keeps its value between runs in one process, so it is set to 0 again
  // before the pass.
  static int flushes = 0;
  struct Body {
    static void flush() { flushes++; }
    static int run(CpuContext*, void*, uint32_t) {
      int depth = 0;
      uint32_t pc = 0;
      overlay_get_region_state(&depth, &pc);
      // Plays the entry into a native call: one level deeper, with its own address and a flush
      // still to run. The read that follows escapes before the matching exit could undo them.
      overlay_set_native_call(depth + 1, 0x80012340u);
      overlay_set_pending_flush(flush);
      bus_read16(0x1F801C00u);
      return 1;
    }
  };
  int depth0 = 0;
  uint32_t pc0 = 0;
  overlay_get_region_state(&depth0, &pc0);
  ASSERT_EQ(overlay_pending_flush(), nullptr);
  flushes = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(render_pass_run_any(&cpu, &args, Body::run, nullptr), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stats().nesting_repairs, 1u);
  EXPECT_NE(err.find("shard stack +1, shard cycle hook"), std::string::npos) << err;
  EXPECT_EQ(flushes, 1) << "the pending flush runs after the escape";
  int depth1 = -1;
  uint32_t pc1 = 1;
  overlay_get_region_state(&depth1, &pc1);
  EXPECT_EQ(depth1, depth0);
  EXPECT_EQ(pc1, pc0);
  EXPECT_EQ(overlay_pending_flush(), nullptr);
}

TEST_F(RenderPass, RefusalsComeFromTheRendererAndBusyState) {
  g_gl_code = 2;
  EXPECT_EQ(render_pass_run_any(&cpu, &args, call_guest, nullptr), 0);
  EXPECT_STREQ(stats().last_failure.reason, "status");
  EXPECT_EQ(stats().last_failure.status, 2u);
  EXPECT_EQ(stats().status_refused, 1u);
  g_gl_code = 0;
  // A pass asked for from inside a pass is busy.
  struct Body {
    static int run(CpuContext* cpu, void* inner, uint32_t) {
      // Both answers are packed into one number. The expected 60 is a refused inner pass, 0, plus
      // ten times the busy status 6. The outer pass still succeeds, so a refused nested request
      // does not spoil it.
      RenderPassArgs a{16, 100, 0, 0, 8, 8};
      *(int*)inner = render_pass_run_any(cpu, &a, call_guest, nullptr) + 10 * render_pass_available();
      return 1;
    }
  };
  int inner = -1;
  EXPECT_EQ(render_pass_run_any(&cpu, &args, Body::run, &inner), 1);
  EXPECT_EQ(inner, 60);
  EXPECT_EQ(render_pass_set_view_translation(1, 2, 3), 0);
  EXPECT_EQ(pass_set_flip_shown_checked(2), 0);
  EXPECT_EQ(pass_set_flip_shown_checked(1), 1);
}

TEST_F(RenderPass, PlanRequestRefusesBadFrameCounts) {
  int32_t alphas[16];
  struct Case {
    uint32_t frames, offset;
  } cases[] = {{0, 0}, {9, 0}, {1, 9}};
  // Frame counts of 0 and 9 and an offset of 9 yield no positions. Neither does a null output
  // array, and none of these requests is counted as a plan.
  for (const Case& c : cases) EXPECT_EQ(render_pass_plan_request(c.frames, c.offset, alphas, 16), 0u);
  EXPECT_EQ(render_pass_plan_request(1, 0, nullptr, 16), 0u);
  EXPECT_EQ(stats().plans, 0u);
}

// ---------------------------------------------------------------- stereo pairs

namespace {
int eye_body(CpuContext* cpu, void* offset, int eye) {
  const int32_t d = *(const int32_t*)offset;
  // The eyes get opposite offsets but run the same guest code with the same argument. Their cycle
  // counts and hashes can therefore be compared, as the pair test below does.
  render_pass_set_view_translation(eye == 0 ? -d : d, 0, 0);
  return host_api_call_guest(cpu, kFn, kRet, 1, 0, 0, 0) == 2;
}
StereoStats sstats() {
  StereoStats s;
  stereo_stats_copy(&s);
  return s;
}
}  // namespace

TEST_F(RenderPass, StereoPairPublishesBothEyesWithTheirOffsets) {
  // For a pair the second field is a frame count and not an alpha, so 1 is accepted while 0 and 9
  // are refused.
  RenderPassArgs pair{16, 1, 0, 0, 64, 32};
  int32_t d = 40;
  const uint64_t h0 = render_pass_state_hash(&cpu);
  ASSERT_EQ(stereo_pair_run(&cpu, &pair, eye_body, &d), 1);
  StereoStats s = sstats();
  EXPECT_EQ(s.attempts, 1u);
  EXPECT_EQ(s.pairs, 1u);
  EXPECT_EQ(s.last_pair_id, 1u);
  EXPECT_EQ(s.eye_view[0][0], -40);
  EXPECT_EQ(s.eye_view[1][0], 40);
  EXPECT_EQ(s.eye_cycles[0], s.eye_cycles[1]);
  EXPECT_EQ(s.eye_hashes[0], s.eye_hashes[1]);
  EXPECT_EQ(render_pass_state_hash(&cpu), h0);
  StereoDiag diag;
  stereo_diag(&diag);
  EXPECT_EQ(diag.published, 1u);
  EXPECT_EQ(diag.pair_id, 1u);
  EXPECT_EQ(diag.width, 64u);
  // A pair is made of two passes, one per eye, and the ordinary pass counter includes them.
  EXPECT_EQ(stats().passes, 2u);

  // Frame counts 0 and 9 are refused and counted.
  for (uint32_t frames : {0u, 9u}) {
    RenderPassArgs bad{16, frames, 0, 0, 64, 32};
    EXPECT_EQ(stereo_pair_run(&cpu, &bad, eye_body, &d), 0);
    EXPECT_STREQ(sstats().last_failure, "arguments");
  }
  EXPECT_EQ(sstats().refused, 2u);
}

TEST_F(RenderPass, PairWhoseClockMovesBetweenEyesFailsAndKeepsTheEarlierPair) {
  unsetenv("PSX_RENDER_PASS_VERIFY");  // the moved clock must be found by the pair, not the verify
  render_pass_forget_env();
  RenderPassArgs pair{16, 1, 0, 0, 64, 32};
  int32_t d = 0;
  ASSERT_EQ(stereo_pair_run(&cpu, &pair, eye_body, &d), 1);
  // A busy host can make that pair cost more than a frame, and the next would
  // be shed before its eyes run: the pair's host-time average starts afresh.
  stereo_stats_live()->avg_pair_ms = 0;
  g_clock_bump = 100;  // the left eye's end leaves the clock moved
  EXPECT_EQ(stereo_pair_run(&cpu, &pair, eye_body, &d), 0);
  const StereoStats s = sstats();
  EXPECT_STREQ(s.last_failure, "checkpoint_changed");
  EXPECT_STREQ(s.last_failed_reason, "checkpoint_changed");
  // The left eye ended normally and the moved clock shows up at the right one, so the failure
  // names eye 1. The staged left image is discarded, giving a mask of 0, while pair 1 stays
  // published.
  EXPECT_EQ(s.last_failed_eye, 1);
  EXPECT_EQ(s.retained_pair_id, 1u);
  EXPECT_EQ(s.failed, 1u);
  StereoDiag diag;
  stereo_diag(&diag);
  EXPECT_EQ(diag.pair_id, 1u);
  EXPECT_EQ(diag.staged_mask, 0u);
}

TEST_F(RenderPass, PublishNeedsBothEyes) {
  stereo_stage_reset();
  stereo_stage_mark(0, 64, 32, 0, 0);
  const int32_t view[2][3] = {};
  EXPECT_FALSE(stereo_publish(5, 0, view));
  StereoDiag diag;
  stereo_diag(&diag);
  EXPECT_EQ(diag.published, 0u);
  // The mask has one bit per eye, so eye 0 alone gives 1. The refused publish does not clear what
  // was staged.
  EXPECT_EQ(diag.staged_mask, 1u);
}

TEST_F(RenderPass, CostlyPairsAreShedTwentyNineTimesThenRun) {
  struct Slow {
    static int run(CpuContext*, void*, int) {
      // Each eye sleeps 20 ms, so the pair takes at least about 40 ms. A 60 Hz frame lasts about
      // 16.7 ms, and 80 % of it about 13.3 ms, so the average is over the limit even on a fast
      // machine.
      timespec t{0, 20 * 1000 * 1000};
      nanosleep(&t, nullptr);
      return 1;
    }
  };
  RenderPassArgs pair{16, 1, 0, 0, 64, 32};
  ASSERT_EQ(stereo_pair_run(&cpu, &pair, Slow::run, nullptr), 1);  // sets the average above 80 % of a frame
  int32_t d = 0;
  for (int i = 0; i < 29; i++) EXPECT_EQ(stereo_pair_run(&cpu, &pair, eye_body, &d), 0);
  EXPECT_EQ(sstats().shed, 29u);
  // The thirtieth request after the slow pair runs although the average was too high. Without such
  // a retry a single slow pair would shut out all later ones, since shed pairs bring no new
  // timing.
  EXPECT_EQ(stereo_pair_run(&cpu, &pair, eye_body, &d), 1);
  EXPECT_EQ(sstats().shed, 29u);
  EXPECT_EQ(sstats().pairs, 2u);
}

TEST_F(RenderPass, EightMegabyteRamIsCheckpointedWhole) {
  struct Body {
    static int run(CpuContext*, void*, uint32_t) {
      bus_write32(0x80700010u, 0x11223344u);  // only the 8 MiB mode has this address
      // Flips the last byte of the 8 MiB, written directly to the array. A checkpoint that stopped
      // at 2 MiB, or one byte short, would leave the change behind.
      g_mem.ram[0x7FFFFF] ^= 1;
      return 1;
    }
  };
  ASSERT_EQ(render_pass_run_any(&cpu, &args, call_guest, nullptr), 1);  // a 2 MiB checkpoint first
  bus_ram_8mb_request(1);
  bus_ram_size_apply();
  // Hash and word are taken after the size change, so they describe the same 8 MiB machine that
  // the pass must put back.
  const uint64_t h0 = render_pass_state_hash(&cpu);
  const uint32_t word = [] {
    uint32_t v;
    memcpy(&v, g_mem.ram + 0x700010, 4);
    return v;
  }();
  EXPECT_EQ(render_pass_run_any(&cpu, &args, Body::run, nullptr), 1);
  uint32_t after;
  memcpy(&after, g_mem.ram + 0x700010, 4);
  EXPECT_EQ(after, word);
  EXPECT_EQ(render_pass_state_hash(&cpu), h0);
  bus_ram_8mb_request(0);
  bus_ram_size_apply();
  // After the return to 2 MiB a pass has to work again, so the larger checkpoint must not be
  // applied to the smaller machine.
  EXPECT_EQ(render_pass_run_any(&cpu, &args, call_guest, nullptr), 1);
  EXPECT_EQ(stats().verify_mismatch, 0u);
}

TEST_F(RenderPass, ViewTransformRequestsAreValidated) {
  GteViewTransform good{};
  good.matrix[0][0] = good.matrix[1][1] = good.matrix[2][2] = 4096;
  // -65536 is a translation that is still accepted, while the 65537 in the table is refused. In
  // the same way a matrix entry of 4096 passes and 4097 does not.
  good.translation[0] = -65536;
  EXPECT_EQ(render_pass_set_view_transform(&good, sizeof good), 0);  // no pass running
  struct Probe {
    GteViewTransform t;
    uint32_t size;
    int result;
  };
  struct Body {
    static int run(CpuContext*, void* p, uint32_t) {
      Probe* probe = (Probe*)p;
      probe->result = render_pass_set_view_transform(&probe->t, probe->size);
      return 1;
    }
  };
  struct Case {
    void (*edit)(GteViewTransform*);
    uint32_t size;
    int want;
  } cases[] = {
      {[](GteViewTransform*) {}, 76, 1},
      {[](GteViewTransform*) {}, 75, 0},
      {[](GteViewTransform* t) { t->matrix[1][2] = 4097; }, 76, 0},
      {[](GteViewTransform* t) { t->translation[2] = 65537; }, 76, 0},
      {[](GteViewTransform* t) { t->exact_projection = 2; }, 76, 0},
      {[](GteViewTransform* t) { t->h_reference = 0x10000; }, 76, 0},
      {[](GteViewTransform* t) { t->exact_projection = 1; }, 76, 0},  // mode 1 needs both scales
      {[](GteViewTransform* t) {
         t->exact_projection = 1;
         t->scale_x = t->scale_y = 3;
       },
       76, 1},
  };
  GteViewTransform before;
  gte_save_view_transform(&before);
  for (const Case& c : cases) {
    // Each case edits a fresh copy of the valid transform, so one edit cannot affect the next. The
    // result starts at -1, which differs from both answers and shows a body that did not run.
    Probe probe{good, c.size, -1};
    c.edit(&probe.t);
    // A refused transform makes the request return 0 but does not end the pass, so the run itself
    // succeeds for good and bad cases alike.
    ASSERT_EQ(render_pass_run_any(&cpu, &args, Body::run, &probe), 1);
    EXPECT_EQ(probe.result, c.want) << &c - cases;
  }
  GteViewTransform after;
  gte_save_view_transform(&after);
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

TEST_F(RenderPass, LocalViewChecksItsRectangle) {
  // The rectangle starts at x = 1 and is 1024 wide, so it would end at 1025, one past the
  // 1024-pixel width of VRAM.
  RenderPassArgs wide{16, 5, 1, 0, 1024, 16};
  EXPECT_EQ(local_view_run(&cpu, &wide, call_guest, nullptr), 0);
  RenderPassStats s = stats();
  EXPECT_EQ(s.local_attempts, 1u);
  EXPECT_EQ(s.argument_refused, 1u);
  // A local view has its own attempt counter, so the pass counter stays 0, while the refusal goes
  // into the count shared with ordinary passes.
  EXPECT_EQ(s.pass_attempts, 0u);
  EXPECT_STREQ(s.last_failure.reason, "arguments");
  EXPECT_FALSE(render_pass_in_progress());
}
