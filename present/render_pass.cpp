// The render-pass runtime: admission, one speculative run around the machine
// checkpoint, the guard rails that keep the run away from the outside world
// (guest-cycle watchdog, device-read fence, store filter), fault accounting
// with the session cut-off, and the statistics of the debug commands.
#include "present/render_pass.h"

#include <time.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enhance/widescreen.h"
#include "gpu/gl/gl_pass.h"
#include "gte/gte_projection.h"
#include "overlay/overlay.h"
#include "present/present.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/lockstep.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/translated_runtime.h"

// The bus asks these while the scheduler's pass flag is set.

namespace {
// Runs a caller's guest code speculatively, captures what it drew, then puts the machine back as
// if nothing had run. render_pass_run carries each run through admission, GL begin, checkpoint,
// guest body, GL end and restore, in that order, for interpolated frames, stereo eyes and local
// views alike. While the body runs, the bus and scheduler hooks classify stores, and a forbidden
// device read or an exhausted cycle budget jumps back into render_pass_run. All of this shares
// s_rc, a single unsynchronized record, so one pass runs at a time. Faults add up there until
// passes are disabled.
enum : uint32_t { kFaultCutoff = 8, kLoggedFaults = 4, kLoggedMismatches = 8 };
constexpr uint64_t kDefaultWatchdog = 8000000;

// Where the machine stood when the last pass had been rolled back. If plan, cycle and store count
// are still the same, the next pass starts from the same state and can reuse earlier work.
struct EndMarker {
  int reusable;
  uint64_t plan, cycle, stores;
};

struct RunControl {
  RenderPassStats stats;
  RenderPassAttempt attempt;
  int plan_flag;
  uint32_t plan_frames;
  int fence_hit;
  // 1 only while the body runs, the time when escape may be jumped to.
  int armed;
  jmp_buf escape;
  CpuContext* current;
  // Set from just after the checkpoint until the restore is done, for every kind of pass;
  // local_running covers local views only.
  int in_pass;
  int local_running;
  // Part of the end marker, so raising it also rules out reuse across plans.
  uint64_t plan_serial;
  EndMarker end;
  int netplay_allowed;
  int verify;         // 0 not read, 1 off, 2 on
  uint64_t watchdog;  // 0 not read
  uint32_t watchdog_logs, fence_logs, fault_logs;
  RenderPassAppGate gate;
};
RunControl s_rc{};

// The host performance counter in milliseconds.
double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// Moving average with a weight of 0.1 for the new value; the first sample is taken whole. An
// average of 10 followed by 20 gives 11.
void average(double* a, double v) { *a = *a > 0 ? 0.9 * *a + 0.1 * v : v; }

// Completes the current attempt and copies it to last_failure. Refusals before the run and fence
// hits during it both come through here.
void publish(const char* reason, uint32_t code) {
  s_rc.attempt.reason = reason;
  s_rc.attempt.status = code;
  s_rc.stats.last_failure = s_rc.attempt;
}

// Maps the eye argument to the admission kind: 0 and up is a stereo eye (1), -2 a local view (2),
// and -1, the interpolated pass, gives 0.
int kind_of(int eye) { return eye >= 0 ? 1 : eye == -2 ? 2 : 0; }

[[noreturn]] void escape_now() { longjmp(s_rc.escape, 1); }

void context_line(const char* head, uint32_t value) {
  const CpuContext* c = s_rc.current;
  if (!c) return;
  fprintf(stderr, "veldrun: render pass %s=0x%08X pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X\n", head,
          value, c->pc, c->gpr[REG_RA], current_func, last_store_pc);
}

bool fenced(uint32_t p) {
  return (p >= 0x1F801040u && p <= 0x1F80105Fu) || (p >= 0x1F801800u && p <= 0x1F801803u) ||
         (p >= 0x1F801820u && p <= 0x1F801827u) || (p >= 0x1F801C00u && p <= 0x1F801FFFu);
}

// The IO rows of the store filter: -1 forward, else the drop class.
int io_class(uint32_t p, uint32_t value, int size) {
  if (p == 0x1F801814u) {
    const uint32_t cmd = value >> 24;
    return (size == 4 && (cmd == 0x04 || cmd == 0x10)) ? -1 : PASS_DROP_GPU;
  }
  if (p >= 0x1F801810u && p <= 0x1F801813u) return (p == 0x1F801810u && size == 4) ? -1 : PASS_DROP_GPU;
  if (p >= 0x1F801814u && p <= 0x1F801817u) return PASS_DROP_GPU;
  if ((p >= 0x1F801070u && p <= 0x1F801077u) || (p >= 0x1F8010F0u && p <= 0x1F8010F7u) ||
      (p >= 0x1F8010A0u && p <= 0x1F8010AFu) || (p >= 0x1F8010E0u && p <= 0x1F8010EFu))
    return -1;
  if (p >= 0x1F801080u && p <= 0x1F8010FFu) return PASS_DROP_DMA;
  if (p >= 0x1F801C00u && p <= 0x1F801FFFu) return PASS_DROP_SPU;
  if (p >= 0x1F801800u && p <= 0x1F801803u) return PASS_DROP_CD;
  if (p >= 0x1F801100u && p <= 0x1F80112Fu) return PASS_DROP_TIMER;
  return PASS_DROP_OTHER;
}

int gl_begin(int eye, const RenderPassArgs& a, int planned, int reuse) {
  if (eye >= 0) return stereo_begin(a.x, a.y, a.w, a.h, reuse);
  if (eye == -2) return local_view_begin(a.x, a.y, a.w, a.h);
  return pass_begin(a.x, a.y, a.w, a.h, planned, s_rc.plan_frames, reuse);
}

int gl_end(int eye, uint32_t alpha, int capture) {
  if (eye >= 0) return stereo_end(eye, capture);
  if (eye == -2) return local_view_end(capture);
  pass_end(alpha, capture);
  return 1;
}

// Equal cycle and store counts stand for unchanged guest state. A pass that moved them doesn't
// matter, because the marker is taken after the rollback.
bool end_marker_matches() {
  return s_rc.end.reusable && s_rc.end.plan == s_rc.plan_serial && s_rc.end.cycle == g_sched.counter &&
         s_rc.end.stores == g_bus.store_count;
}
}  // namespace

// ---------------------------------------------------------------- switches

uint64_t render_pass_watchdog_limit() {
  if (s_rc.watchdog == 0) {
    s_rc.watchdog = kDefaultWatchdog;
    const char* v = getenv("PSX_RENDER_PASS_WATCHDOG");
    if (v && *v) {
      char* end = nullptr;
      unsigned long long n = strtoull(v, &end, 10);
      // The variable can only lower the limit: 1000 to 7999999 is accepted, anything else keeps
      // the default. The minus sign is tested because strtoull accepts one and wraps the value
      // around.
      if (end && *end == 0 && v[0] != '-' && n >= 1000 && n < kDefaultWatchdog) {
        s_rc.watchdog = n;
        fprintf(stderr, "veldrun: render pass watchdog lowered to %llu guest cycles (PSX_RENDER_PASS_WATCHDOG)\n", n);
      }
    }
  }
  return s_rc.watchdog;
}

bool render_pass_verify_enabled() {
  // 0 means not read yet, so the environment is consulted once and again after
  // render_pass_forget_env. A value starting with 0 leaves verification off.
  if (s_rc.verify == 0) {
    const char* v = getenv("PSX_RENDER_PASS_VERIFY");
    s_rc.verify = (v && v[0] && v[0] != '0') ? 2 : 1;
  }
  return s_rc.verify == 2;
}

void render_pass_forget_env() {
  s_rc.verify = 0;
  s_rc.watchdog = 0;
}

// ---------------------------------------------------------------- admission

void render_pass_set_app_gate(RenderPassAppGate gate) { s_rc.gate = gate; }

// Returns 0 when a pass of this kind may start, else the first reason found: 3 after the fault
// cut-off, the application gate's own code, 4 under lockstep, the GL side's code, or 6 while the
// machine is busy, which includes a pass already running.
int render_pass_status(int kind) {
  if (s_rc.stats.disabled) return 3;
  if (s_rc.gate) {
    int code = s_rc.gate(kind);
    if (code) return code;
  }
  if (cpu_lockstep_mode != 0 || cpu_lockstep_shadow_run) return 4;
  const int gl = kind == 1 ? stereo_unavailable() : kind == 2 ? local_view_unavailable() : pass_unavailable();
  if (gl) return gl;
  if (s_rc.in_pass || render_pass_active || g_sched.budget_mode || exc_in_handler() || dma_gpu_hold_active())
    return 6;
  return 0;
}

int render_pass_available() { return render_pass_status(0); }
int local_view_status() { return render_pass_status(2); }
bool render_pass_in_progress() { return s_rc.local_running != 0; }

int render_pass_allow_netplay(int flag) {
  s_rc.netplay_allowed = flag ? 1 : 0;
  return 1;
}
int render_pass_netplay_allowed() { return s_rc.netplay_allowed; }

// ---------------------------------------------------------------- bus hooks

int render_pass_device_read_fence(uint32_t addr, int width) {
  if (!s_rc.in_pass) return 1;
  // Dropping the top three address bits makes the segment mirrors compare equal: 0xBF801800
  // becomes 0x1F801800 and is fenced.
  const uint32_t p = addr & 0x1FFFFFFFu;
  if (!fenced(p)) return 1;
  s_rc.fence_hit = 1;
  s_rc.stats.device_reads++;
  s_rc.stats.last_device_read = addr;
  s_rc.stats.last_device_read_width = (uint32_t)width;
  if (s_rc.fence_logs < kLoggedFaults && s_rc.current) {
    s_rc.fence_logs++;
    context_line("device read", addr);
  }
  publish("device_read", s_rc.attempt.status);
  // Disarmed before the jump so that it is taken once per run. If the pass isn't armed the read is
  // refused instead, and fence_hit still keeps the result from being captured.
  if (s_rc.armed) {
    s_rc.armed = 0;
    escape_now();
  }
  return 0;
}

int render_pass_store_class(uint32_t addr, uint32_t value, int size) {
  if (addr > 0xBFFFFFFFu) return PASS_DROP_OTHER;
  const uint32_t p = addr & 0x1FFFFFFFu;
  if (p < 0x1F801000u || p > 0x1F803FFFu) return PASS_DROP_OTHER;
  return io_class(p, value, size);
}

// Applies one store of the pass to the memory in ctx. Returns -1 when the store is accepted, else
// the class under which it was dropped.
int render_pass_shadow_store(const ShadowStoreContext* ctx, uint32_t addr, uint32_t value, int size) {
  if (addr > 0xBFFFFFFFu) return PASS_DROP_OTHER;
  // With the isolated flag set the store counts as accepted but reaches no memory.
  if (ctx->isolated) return -1;
  const uint32_t p = addr & 0x1FFFFFFFu;
  if (p < 0x800000u) {
    // 2 MiB mirrors wrap; the 8 MiB mode has no mirror.
    const uint32_t off = p % ctx->ram_size;
    if (p < ctx->ram_size || ctx->ram_size == 0x200000u) {
      // Bytes go out lowest first, and a store running past the end of RAM is cut off there. With
      // 2 MiB of RAM, 0x00200010 lands at offset 0x10.
      for (int i = 0; i < size && off + i < ctx->ram_size; i++) ctx->ram[off + i] = (uint8_t)(value >> (8 * i));
      return -1;
    }
    return PASS_DROP_OTHER;
  }
  if (p < 0x1F800000u) return PASS_DROP_OTHER;
  if (p < 0x1F800000u + ctx->scratchpad_size) {
    const uint32_t off = p - 0x1F800000u;
    for (int i = 0; i < size && off + i < ctx->scratchpad_size; i++)
      ctx->scratchpad[off + i] = (uint8_t)(value >> (8 * i));
    return -1;
  }
  if (p < 0x1F801000u || p > 0x1F803FFFu) return PASS_DROP_OTHER;
  const int cls = io_class(p, value, size);
  if (cls < 0 && ctx->io_write) ctx->io_write(addr, value, size);
  return cls;
}

// Handed to the scheduler as the callback for an exhausted cycle budget. watchdog counts for the
// session, while watchdog_fired tells render_pass_run why this pass ended and is cleared there.
void render_pass_watchdog_expired(uint64_t) {
  s_rc.stats.watchdog++;
  s_rc.stats.watchdog_fired = 1;
  if (s_rc.watchdog_logs < kLoggedFaults && s_rc.current) {
    s_rc.watchdog_logs++;
    const CpuContext* c = s_rc.current;
    fprintf(stderr, "veldrun: render pass watchdog pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X\n", c->pc,
            current_func, c->gpr[REG_RA], last_store_pc);
  }
  if (s_rc.armed) {
    s_rc.armed = 0;
    escape_now();
  }
}

// ---------------------------------------------------------------- faults

void render_pass_fault(const char* reason) {
  RenderPassStats& st = s_rc.stats;
  st.aborted++;
  if (s_rc.fault_logs < kLoggedFaults) {
    s_rc.fault_logs++;
    const bool detail = st.last_abort_detail[0] != 0;
    fprintf(stderr, "veldrun: render pass rolled back (%s%s%s)\n", reason ? reason : "",
            detail ? "; restored skipped exits: " : "", detail ? st.last_abort_detail : "");
  }
  st.last_abort_detail[0] = 0;
  if (st.vram_leaks + st.watchdog + st.device_reads >= kFaultCutoff && !st.disabled) {
    st.disabled = 1;
    fprintf(stderr, "veldrun: render passes disabled for this session after %u faults\n", (unsigned)kFaultCutoff);
  }
}

// ---------------------------------------------------------------- the run

int render_pass_run(CpuContext* cpu, const RenderPassArgs* args, RenderPassBody body, void* user, int eye) {
  RenderPassStats& st = s_rc.stats;
  const int kind = kind_of(eye);
  s_rc.attempt = RenderPassAttempt{};
  s_rc.attempt.attempt = ++st.pass_attempts;
  s_rc.attempt.plan = s_rc.plan_serial;
  s_rc.attempt.guest_cycle = g_sched.counter;
  if (args) {
    s_rc.attempt.struct_size = args->struct_size;
    // The rectangle and alpha are read only once struct_size says the caller's record holds them.
    if (args->struct_size >= 16) {
      s_rc.attempt.alpha_q16 = args->alpha_q16;
      s_rc.attempt.rect[0] = args->x;
      s_rc.attempt.rect[1] = args->y;
      s_rc.attempt.rect[2] = args->w;
      s_rc.attempt.rect[3] = args->h;
    }
  }

  // Admission.
  bool args_ok = cpu && body && args && args->struct_size >= 16 && args->w && args->h;
  // Only the interpolated pass needs an alpha of 1..65535; a local view arrives with 0.
  if (args_ok && eye == -1) args_ok = args->alpha_q16 >= 1 && args->alpha_q16 <= 65535;
  if (!args_ok) {
    st.argument_refused++;
    publish("arguments", (uint32_t)render_pass_status(kind));
    return 0;
  }
  const int code = render_pass_status(kind);
  if (code) {
    st.status_refused++;
    publish("status", (uint32_t)code);
    return 0;
  }
  const RenderPassArgs a = *args;
  // A native module's cycles left pending are accounted before the snapshot.
  if (OverlayFlushFn flush = overlay_pending_flush()) flush();
  // The flush may have advanced the guest clock, so the cycle noted above is taken again.
  s_rc.attempt.guest_cycle = g_sched.counter;
  const double t0 = now_ms();

  // GL begin.
  const int planned = eye == -1 && s_rc.plan_flag;
  // Planned passes and local views don't reuse; a stereo eye or an unplanned pass does when
  // nothing has happened since the last rollback.
  const int reuse = (eye >= 0 || (eye == -1 && !planned)) && end_marker_matches();
  if (!gl_begin(eye, a, planned, reuse)) {
    pass_begin_diag(&s_rc.attempt.gl);
    st.begin_refused++;
    const char* why = s_rc.attempt.gl.reason ? s_rc.attempt.gl.reason : "gl_begin";
    publish(why, (uint32_t)s_rc.attempt.gl.status);
    return 0;
  }
  // The plan is used up only once GL has begun, so a refused begin leaves it for another try.
  s_rc.plan_flag = 0;
  const uint32_t leaks0 = pass_leaks();

  const char* why = nullptr;
  render_pass_checkpoint_ram_unchanged(end_marker_matches());
  // GL is already open here, so a refused checkpoint must close it, without capturing, before
  // returning.
  if (!render_pass_checkpoint(cpu, &why)) {
    pass_begin_diag(&s_rc.attempt.gl);
    st.checkpoint_refused++;
    const int now_code = render_pass_status(kind);
    gl_end(eye, 0, 0);
    publish(why ? why : "checkpoint", (uint32_t)now_code);
    return 0;
  }
  const bool verify = render_pass_verify_enabled();
  // Taken after the checkpoint and before the body, as the reference for the comparison after the
  // restore.
  const uint64_t hash0 = verify ? render_pass_state_hash(cpu) : 0;
  const double t1 = now_ms();
  s_rc.in_pass = 1;
  s_rc.fence_hit = 0;
  const uint64_t c0 = sched_now();
  StereoStats& ss = *stereo_stats_live();
  if (eye >= 0 && eye < 2) {
    ss.eye_cycles[eye] = c0;
    ss.eye_hashes[eye] = hash0;
  }
  TimingSnapshot snap{};
  sched_snapshot_begin(&snap, render_pass_watchdog_limit(), render_pass_watchdog_expired);
  if (eye == -2) {
    s_rc.local_running = 1;
    widescreen_set_clamp_43_override(1);
  }

  // The guest run; the fence and the watchdog come back here by longjmp.
  volatile int ok = 0;
  // Returns 0 on the direct path; an escape from the fence or the watchdog lands in the else
  // branch. ok is volatile because it is changed after setjmp and read after a possible longjmp.
  if (setjmp(s_rc.escape) == 0) {
    s_rc.current = cpu;
    s_rc.armed = 1;
    const int r = body(cpu, user, a.alpha_q16);
    s_rc.armed = 0;
    ok = r != 0;
    if (!r) st.discarded++;
    if (verify && !render_pass_nesting_balanced()) {
      st.verify_mismatch++;
      fprintf(stderr, "veldrun: RENDER PASS VERIFY mismatch (host nesting not balanced after the pass)\n");
      if (eye >= 0) ok = 0;
    }
  } else {
    s_rc.armed = 0;
    // The jump skipped the exits the body would have made, so pending module cycles are flushed
    // and the nesting is checked here. The report goes into the fault log line.
    if (OverlayFlushFn flush = overlay_pending_flush()) flush();
    char report[192];
    const int n = render_pass_check_nesting(0, report, sizeof report);
    if (n > 0) st.nesting_repairs++;
    snprintf(st.last_abort_detail, sizeof st.last_abort_detail, "%s", report);
    ok = 0;
  }
  st.guest_cycles_last = sched_now() - c0;
  if (eye >= 0 && eye < 2) {
    // The view translation this eye used has to be read before the restore below.
    GteViewTranslation v;
    gte_save_view_translation(&v);
    ss.eye_view[eye][0] = v.x;
    ss.eye_view[eye][1] = v.y;
    ss.eye_view[eye][2] = v.z;
  }
  const double t2 = now_ms();
  s_rc.current = nullptr;

  // Capture and close the GL side.
  const uint32_t leaks1 = pass_leaks();
  const bool leaked = leaks1 != leaks0;
  if (leaked) st.vram_leaks += leaks1 - leaks0;
  // The picture is kept only if the body succeeded, wrote nothing outside its rectangle and
  // touched no fenced device. Otherwise GL is closed without a capture.
  const int capture = !leaked && ok && !s_rc.fence_hit;
  const int r = gl_end(eye, capture ? a.alpha_q16 : 0, capture);
  int result = capture && r;
  if (eye >= 0 && capture && !r) ss.last_failure = "eye_capture";
  const double t3 = now_ms();

  // Put the machine back.
  s_rc.local_running = 0;
  if (eye == -2) widescreen_set_clamp_43_override(0);
  render_pass_restore(cpu);
  sched_snapshot_end(&snap);
  s_rc.in_pass = 0;
  // Taken after the restore, so it holds the rolled-back cycle and store count. A successful local
  // view makes it unusable for reuse.
  s_rc.end = EndMarker{!(eye == -2 && result), s_rc.plan_serial, g_sched.counter, g_bus.store_count};
  const double t4 = now_ms();
  average(&st.avg_begin_ms, t1 - t0);
  average(&st.avg_guest_ms, t2 - t1);
  average(&st.avg_end_ms, t3 - t2);
  average(&st.avg_restore_ms, t4 - t3);

  if (verify) {
    const uint64_t hash1 = render_pass_state_hash(cpu);
    st.verify_checks++;
    // VRAM is checked only when the state hashes agree. A mismatch is counted for each kind of
    // pass but fails only a stereo eye.
    if (hash1 != hash0 || !pass_verify_vram()) {
      st.verify_mismatch++;
      if (eye >= 0) {
        ss.last_failure = "restore_verify";
        result = 0;
      }
      if (st.verify_mismatch <= kLoggedMismatches)
        fprintf(stderr, "veldrun: RENDER PASS VERIFY mismatch (state %016llx -> %016llx)\n",
                (unsigned long long)hash0, (unsigned long long)hash1);
    }
  }
  const double t5 = now_ms();
  st.last_pass_ms = t5 - t0;
  average(&st.avg_pass_ms, t5 - t0);

  // Milliseconds to nanoseconds: 2.5 ms becomes 2500000.
  if (eye == -1) pass_note_cost((uint64_t)((t5 - t0) * 1e6));  // nanosecond ticks
  if (eye == -2 && result) {
    st.local_views++;
    st.watchdog_fired = 0;
    return 1;
  }
  // A plain failure of the body matches none of these branches and is no fault; it was counted as
  // discarded above. With several causes the first one listed gives the reason.
  if (result) {
    st.passes++;
  } else if (leaked) {
    render_pass_fault("VRAM write outside the pass rect");
  } else if (st.watchdog_fired) {
    render_pass_fault("guest-cycle watchdog");
  } else if (s_rc.fence_hit) {
    render_pass_fault("read from an uncheckpointed device");
  }
  st.watchdog_fired = 0;
  if (eye == -1) pass_service_presents();
  return result;
}

int render_pass_run_any(CpuContext* cpu, const RenderPassArgs* args, RenderPassBody body, void* user) {
  return render_pass_run(cpu, args, body, user, -1);
}

int local_view_run(CpuContext* cpu, const RenderPassArgs* args, RenderPassBody body, void* user) {
  RenderPassStats& st = s_rc.stats;
  st.local_attempts++;
  // The rectangle must lie within 1024x512: x = 1000 with w = 24 just fits, w = 25 is refused.
  // Such a refusal doesn't reach render_pass_run, so the attempt record is filled in here.
  if (!args || args->struct_size < 16 || (uint32_t)args->x + args->w > 1024 || (uint32_t)args->y + args->h > 512) {
    st.argument_refused++;
    s_rc.attempt = RenderPassAttempt{};
    if (args) s_rc.attempt.struct_size = args->struct_size;
    publish("arguments", (uint32_t)local_view_status());
    return 0;
  }
  RenderPassArgs a = *args;
  a.alpha_q16 = 0;
  return render_pass_run(cpu, &a, body, user, -2);
}

// ---------------------------------------------------------------- planning

uint32_t render_pass_plan_request(uint32_t frames, uint32_t offset, int32_t* alphas, uint32_t capacity) {
  // Cleared first, so a refused request also cancels the plan before it.
  s_rc.plan_flag = 0;
  if (offset > 8 || frames == 0 || frames > 8 || !alphas || capacity == 0 || render_pass_available() != 0) return 0;
  uint32_t wanted = 0;
  const uint32_t n = pass_plan(frames, offset, alphas, capacity, &wanted);
  RenderPassStats& st = s_rc.stats;
  st.wanted += wanted;
  // Nothing planned counts as a refusal only when pass_plan reported frames it wanted.
  if (n == 0) {
    if (wanted) st.refused++;
    return 0;
  }
  s_rc.plan_serial++;
  st.plans++;
  st.planned += n;
  s_rc.plan_flag = 1;
  s_rc.plan_frames = frames;
  return n;
}

int pass_set_flip_shown_checked(uint32_t value) {
  if (value > 1) return 0;
  pass_set_flip_shown(value == 1);
  return 1;
}

// Raising the serial makes the end marker stale, so the next pass can't reuse the last one's
// state.
uint64_t render_pass_plan_serial_next() { return ++s_rc.plan_serial; }

// ---------------------------------------------------------------- body helpers

int render_pass_set_view_translation(int32_t x, int32_t y, int32_t z) {
  if (!s_rc.in_pass) return 0;
  const GteViewTranslation v{x, y, z};
  gte_restore_view_translation(&v);
  return 1;
}

// Checks every limit before the view is touched, so a refused record leaves the current transform
// in place. Works only during a pass.
int render_pass_set_view_transform(const void* record, uint32_t size) {
  if (!s_rc.in_pass || !record || size < sizeof(GteViewTransform)) return 0;
  int32_t w[19];
  memcpy(w, record, sizeof w);
  // Words: 0 unused on input, 1..9 matrix, 10..12 translation, 13 mode,
  // 14 the word after it, 15..16 the pair mode 1 needs.
  for (int i = 1; i <= 9; i++)
    if (w[i] < -4096 || w[i] > 4096) return 0;
  for (int i = 10; i <= 12; i++)
    if (w[i] < -65536 || w[i] > 65536) return 0;
  if (w[13] != 0 && w[13] != 1) return 0;
  if ((uint32_t)w[14] > 0xFFFFu) return 0;
  if (w[13] == 1 && (w[15] <= 0 || w[16] <= 0)) return 0;
  GteViewTransform t;
  memcpy(&t, record, sizeof t);
  // Set here whatever the caller's record holds, so a record that passes the checks takes effect.
  t.enabled = 1;
  gte_restore_view_transform(&t);
  return 1;
}

// Runs guest code between lo and hi for the pass body; refused outside a pass, where no checkpoint
// would undo its effects.
int render_pass_run_span(CpuContext* cpu, uint32_t lo, uint32_t hi) {
  if (!s_rc.in_pass || !cpu) return 0;
  const int ok = cpu_run_confined(cpu, lo, hi, 1000000) ? 1 : 0;
  if (ok)
    s_rc.stats.spans++;
  else
    s_rc.stats.span_failures++;
  return ok;
}

// ---------------------------------------------------------------- statistics

void render_pass_reset() {
  // The settings read from the environment and the application gate survive. The rest starts from
  // zero, including the fault cut-off, the log limits, the netplay flag and the end marker.
  const int verify = s_rc.verify;
  const uint64_t watchdog = s_rc.watchdog;
  const RenderPassAppGate gate = s_rc.gate;
  s_rc = RunControl{};
  s_rc.verify = verify;
  s_rc.watchdog = watchdog;
  s_rc.gate = gate;
  for (uint64_t& d : g_bus.shadow_store_kinds) d = 0;
  stereo_pair_reset();
  stereo_reset();
  pass_set_flip_shown(0);
}

void render_pass_stats_copy(RenderPassStats* dst) {
  if (!dst) return;
  *dst = s_rc.stats;
  // The drop counts are kept by the bus, not in s_rc, so they are filled in after the copy.
  for (int i = 0; i < PASS_DROP_CLASSES; i++) dst->dropped[i] = g_bus.shadow_store_kinds[i];
}
