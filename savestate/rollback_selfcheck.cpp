// The rollback self-check engine. It runs on the main thread only: the frame
// hook drives the state machine once per host frame (step, then on_present),
// and the interrupt path's safe points take the snapshot (take_snapshot).
// Loading the snapshot never returns: the guest resumes at the snapshot PC
// through the HLE scheduler, and the next frame hook carries on the replay.
#include "savestate/rollback_selfcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/host_hooks.h"
#include "app/netplay.h"
#include "gpu/gpu.h"
#include "overlay/native_modules.h"
#include "overlay/overlay.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/vblank.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/irq_diag.h"
#include "savestate/rollback_settings.h"
#include "savestate/savestate.h"
#include "savestate/savestate_format.h"
#include "savestate/savestate_internal.h"
#include "savestate/rollback_selfcheck_internal.h"
#include "savestate/savestate_service.h"
#include "sio/pad_state.h"
#include "spu/spu.h"

namespace {

// No window opens before boundary 900. A due save or load gets 10 boundaries: one requested at 900
// has deadline 910 and is aborted in the step that reaches 911, since the test is strictly
// less-than.
enum : uint32_t { kFirstStart = 900, kDeadlineFrames = 10 };

// This state is not part of the snapshot. A load rewinds the machine, while the boundary, window
// number and counters here carry on across it.
RollbackSelfcheck& s_rb = g_rollback_selfcheck;

void snapshot_at_safe_point(CpuContext* cpu, uint32_t hint);

void flush_err() { fflush(stderr); }

// Clearing the pointer makes a second call harmless, and a null blob is how
// rollback_selfcheck_reload recognizes that there is nothing to load.
void free_snapshot() {
  free(s_rb.snap.blob);
  s_rb.snap.blob = nullptr;
  s_rb.snap.size = 0;
}

// Zeroing also clears each entry's valid flag, so a port with no input noted in a frame is skipped
// by rollback_selfcheck_replay_inputs.
void clear_pad_buffer() { memset(s_rb.pad_buffer, 0, sizeof s_rb.pad_buffer); }

// Keeps the raw values behind a digest for the mismatch lines. The pc matters here because the
// digest zeroes it before hashing.
void capture_regs(const CpuContext* cpu, RollbackFrameRegs* out) {
  memcpy(out->gpr, cpu->gpr, sizeof out->gpr);
  out->cycle = sched_now();
  out->frame_cycles = vblank_frame_cycles();
  out->pc = cpu->pc;
}

// Used after recording and after every pass but the last. The load itself waits for
// rollback_selfcheck_on_present, which wants both this state and load_pending.
void load_due() {
  s_rb.state = ROLLBACK_LOAD_PENDING;
  s_rb.load_pending = 1;
  s_rb.deadline = s_rb.boundary + kDeadlineFrames;
}

// The way out of an aborted window. The next one is counted from the current boundary: with an
// interval of 300, an abort at 1000 allows a new start from 1300.
void window_done() {
  free_snapshot();
  s_rb.load_pending = 0;
  s_rb.priming = 0;
  s_rb.state = ROLLBACK_WAIT;
  s_rb.next_start = s_rb.boundary + s_rb.settings.interval;
  overlay_set_load_freeze(0);
}

// A snapshot PC the guest can resume at and that lies in the BIOS ROM or in
// RAM past the kernel's first 4 KiB.
int snapshot_pc_ok(uint32_t pc) {
  if (!savestate_resume_pc_usable(pc)) return 0;
  if (pc >= 0xBFC00000u && pc <= 0xBFCFFFFFu) return 1;
  // Drops the segment bits and the low two bits, so cached and uncached addresses are judged
  // alike: 0x80012344 becomes 0x00012344 and passes if RAM reaches that far, while 0xA0000080
  // becomes 0x80 and is refused as kernel space.
  const uint32_t phys = pc & 0x1FFFFFFCu;
  return phys >= 0x1000u && phys < bus_ram_size();
}

void print_ambient_pre(const char* via) {
  KblessStats kb{};
  bus_kbless_stats(&kb);
  // Pass 0 stands for any priming pass. For a counted one, replay_count is raised only after the
  // load, so the coming replay is the count plus one.
  const int pass = s_rb.priming ? 0 : (int)s_rb.replay_count + 1;
  fprintf(stderr,
          "veldrun: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x "
          "irq_chk_pc=%08x irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu ls_sup=%d "
          "ls_mode=%d idle_skip=%d ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
          s_rb.window, pass, via, dirty_safe_resume_pc, exc_resume_hint(), exc_last_check_pc(),
          (unsigned long long)exc_last_check_cycle(), (unsigned long long)exc_check_count(), exc_poll_counter(),
          overlay_validation_epoch(), (unsigned long long)g_pages.dirty_page_generation,
          (unsigned long long)irq_ring_seq,
          cpu_lockstep_suppressed, cpu_lockstep_mode, sched_idle_skip_enabled(), overlay_valid_count(),
          bus_text_mismatch_count(), (unsigned long long)kb.clean, (unsigned long long)kb.mismatch);
}

// The counted replay just begun after a load: replay #1 keeps the machine as
// loaded as the reference the later replays are held against.
void begin_counted_replay(CpuContext* cpu) {
  // A count of zero marks a window's first counted replay; the statistics of the previous window
  // are dropped here and not earlier, so they stay readable until then.
  if (s_rb.replay_count == 0) {
    memset(&s_rb.stats, 0, sizeof s_rb.stats);
    memset(&s_rb.ref, 0, sizeof s_rb.ref);
  }
  s_rb.replay_count++;
  s_rb.state = ROLLBACK_REPLAY;
  // Digested before the guest has run a single instruction of the replay, so a mismatch here comes
  // from loading and not from execution.
  RollbackFrameRecord d{};
  rollback_selfcheck_digest_frame(cpu, &d);
  const unsigned long long cyc = sched_now();
  if (s_rb.replay_count == 1) {
    RollbackPostLoadRef& r = s_rb.ref;
    r.valid = 1;
    r.digest = d;
    memcpy(r.gpr, cpu->gpr, sizeof r.gpr);
    r.pc = cpu->pc;
    r.cycle = cyc;
    r.host_frame = host_frame_count;
    fprintf(stderr,
            "veldrun: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x cpu=%08x "
            "clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
            s_rb.window, cpu->pc, s_rb.settings.span, d.core, d.ram, d.cpu, d.clk, cyc,
            (unsigned long long)host_frame_count, overlay_valid_count(), overlay_load_freeze());
    return;
  }
  if (!s_rb.ref.valid) return;
  const RollbackPostLoadRef& r = s_rb.ref;
  char parts[ROLLBACK_PART_NAMES_SIZE];
  const int n = rollback_selfcheck_compare(&r.digest, &d, parts);
  fprintf(stderr,
          "veldrun: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s core=%08x/%08x "
          "ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu ovl=%d freeze=%d\n",
          s_rb.window, (int)s_rb.replay_count, cpu->pc, s_rb.settings.span, n ? "MISMATCH" : "MATCH",
          n ? parts : "-", r.digest.core, d.core, r.digest.ram, d.ram, r.digest.cpu, d.cpu, r.digest.clk, d.clk,
          (unsigned long long)r.cycle, cyc, (unsigned long long)r.host_frame, (unsigned long long)host_frame_count,
          overlay_valid_count(), overlay_load_freeze());
  char label[64];
  if (n) {
    snprintf(label, sizeof label, "win#%u post_load", s_rb.window);
    rollback_selfcheck_gpr_diff(r.gpr, cpu, label);
  } else if (memcmp(r.gpr, cpu->gpr, sizeof r.gpr) != 0) {
    // The digests agree but the raw registers do not; the separate label tells this case from a
    // digest mismatch.
    snprintf(label, sizeof label, "win#%u post_load_gpr", s_rb.window);
    rollback_selfcheck_gpr_diff(r.gpr, cpu, label);
  }
  // Compared on its own because the digest leaves the pc out.
  if (r.pc != cpu->pc)
    fprintf(stderr, "veldrun: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", s_rb.window, r.pc, cpu->pc);
}

// Priming passes replay the span without comparing anything. Only the last frame acts: with a span
// of 60, that is idx 59. With prime set to 2, the first pass lowers prime_left to 1 and the second
// ends priming; both then ask for a fresh load of the same snapshot.
void replay_warmup_frame(uint32_t idx) {
  if (idx + 1 < s_rb.settings.span) return;
  if (s_rb.prime_left > 1) {
    s_rb.prime_left--;
    fprintf(stderr, "veldrun: selfcheck win#%u ambient-prime pass done (%u left)\n", s_rb.window, s_rb.prime_left);
  } else {
    s_rb.prime_left = 0;
    fprintf(stderr, "veldrun: selfcheck win#%u ambient-prime done \xe2\x80\x94 starting counted resims\n",
            s_rb.window);
    s_rb.priming = 0;
    // Zero makes the next load begin replay #1 with cleared statistics.
    s_rb.replay_count = 0;
  }
  load_due();
}

// Each replay has its own yardstick. Replay #1 is held against the recording (drift) and stored,
// #2 against #1 (cold) and then stored in its place, #3 against #2 (warm). Only the warm count
// decides between pass and fail.
void replay_counted_frame(uint32_t idx, const RollbackFrameRecord& d) {
  CpuContext* cpu = s_rb.cpu;
  char parts[ROLLBACK_PART_NAMES_SIZE];
  char label[64];
  RollbackWindowStats& st = s_rb.stats;
  RollbackFrameRecord& prev = s_rb.previous[idx];
  RollbackFrameRegs& prev_regs = s_rb.previous_regs[idx];
  if (s_rb.replay_count == 1) {
    prev = d;
    capture_regs(cpu, &prev_regs);
    if (rollback_selfcheck_compare(&s_rb.recording[idx], &d, parts)) {
      // Every drifting frame is counted, but the index and part names are kept for the first one
      // alone.
      if (st.drift++ == 0) {
        st.drift_first = idx;
        snprintf(st.drift_parts, sizeof st.drift_parts, "%s", parts);
      }
    }
  } else if (s_rb.replay_count == 2) {
    // The count sits behind the comparison, so it rises on each differing frame, while the body
    // runs only for the first.
    if (rollback_selfcheck_compare(&prev, &d, parts) && st.cold++ == 0) {
      st.cold_first = idx;
      fprintf(stderr, "veldrun: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", s_rb.window, idx, parts,
              prev_regs.pc, cpu->pc);
      snprintf(label, sizeof label, "win#%u cold idx=%u", s_rb.window, idx);
      rollback_selfcheck_gpr_diff(prev_regs.gpr, cpu, label);
      exc_irqctx_log_dump(label);
    }
    // Stored after the report above, which still needs the values of replay #1. From here on the
    // entry holds replay #2, the reference for #3.
    prev = d;
    capture_regs(cpu, &prev_regs);
  } else if (rollback_selfcheck_compare(&prev, &d, parts)) {
    // Every warm mismatch gets its own line; the register difference and interrupt log follow only
    // for the first, which is nearest to the cause.
    const uint64_t now = sched_now();
    const uint32_t csv = vblank_frame_cycles();
    fprintf(stderr,
            "veldrun: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x "
            "clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu d_cyc=%lld csv=%u/%u host_f=%llu "
            "raw_pc=%08x/%08x\n",
            s_rb.window, idx, parts, prev.core, d.core, prev.ram, d.ram, prev.cpu, d.cpu, prev.clk, d.clk, prev.av,
            d.av, prev.cd, d.cd, prev.sioT, d.sioT, (unsigned long long)prev_regs.cycle, (unsigned long long)now,
            (long long)(now - prev_regs.cycle), prev_regs.frame_cycles, csv, (unsigned long long)host_frame_count,
            prev_regs.pc, cpu->pc);
    flush_err();
    if (st.warm++ == 0) {
      st.warm_first = idx;
      snprintf(label, sizeof label, "win#%u idx=%u", s_rb.window, idx);
      rollback_selfcheck_gpr_diff(prev_regs.gpr, cpu, label);
      exc_irqctx_log_dump(label);
    }
  }
  if (idx + 1 < s_rb.settings.span) return;
  // The pass is complete.
  if (s_rb.replay_count == 1 && s_rb.settings.fault) {
    // Flips one bit in the stored RAM digest of the middle frame, idx 30 for a span of 60. The
    // machine itself is untouched; replay #2 meets the altered value in its cold comparison.
    const uint32_t at = s_rb.settings.span / 2;
    s_rb.previous[at].ram ^= 1u;
    fprintf(stderr, "veldrun: selfcheck win#%u fault injected idx=%u\n", s_rb.window, at);
  }
  // Replays #1 and #2 lead to another load from the same snapshot; #3 completes the window.
  if (s_rb.replay_count < 3) {
    load_due();
    return;
  }
  // The report also lifts the overlay load freeze, which window_done does for aborted windows.
  rollback_selfcheck_report();
  free_snapshot();
  s_rb.load_pending = 0;
  s_rb.state = ROLLBACK_WAIT;
  s_rb.next_start = s_rb.boundary + s_rb.settings.interval;
}

void replay_step() {
  // The user's request comes first: the window is given up, and no new one opens while the request
  // is pending.
  if (savestate_request_pending()) {
    rollback_selfcheck_abort("user savestate during replay");
    return;
  }
  const uint32_t idx = s_rb.replay_index;
  if (idx >= s_rb.settings.span) {
    s_rb.state = ROLLBACK_WAIT;
    s_rb.next_start = s_rb.boundary + s_rb.settings.interval;
    return;
  }
  // Inputs go in before the digest in every replay, so all passes reach the comparison by the same
  // steps.
  rollback_selfcheck_replay_inputs(&s_rb.recording[idx]);
#ifdef VELDRUN_TEST_HOOKS
  // Runs ahead of the digest, so a change the hook makes to digested state shows at this same idx.
  // Priming passes are left alone because nothing compares them.
  if (!s_rb.priming && g_rollback_selfcheck_perturb) g_rollback_selfcheck_perturb(s_rb.replay_count, idx);
#endif
  RollbackFrameRecord d{};
  rollback_selfcheck_digest_frame(s_rb.cpu, &d);
  // Advanced before the handlers run; they work on the local idx, and a reload sets the index back
  // to 0.
  s_rb.replay_index = idx + 1;
  if (s_rb.priming) replay_warmup_frame(idx);
  else replay_counted_frame(idx, d);
}

}  // namespace

void rollback_selfcheck_init(CpuContext* cpu, uint32_t bios_id, uint32_t entry_id) {
  RollbackSettings settings{};
  rollback_settings_read(&settings);
  if (!settings.enabled) return;
  if (!hle_scheduler_enabled()) {
    fprintf(stderr, "veldrun: selfcheck disabled \xe2\x80\x94 requires the HLE scheduler (rewind longjmp)\n");
    flush_err();
    return;
  }
  // Must come before the memset, which would wipe the only pointer to the blob and leak it.
  free_snapshot();
  memset(&s_rb, 0, sizeof s_rb);
  // Asked before the check's state is set: a running check already makes the
  // skip answer off, which would hide the switch the line reports.
  sched_idle_session_changed();
  const int idle_was_on = sched_idle_skip_enabled();
  s_rb.settings = settings;
  s_rb.cpu = cpu;
  s_rb.bios_id = bios_id;
  s_rb.entry_id = entry_id;
  rollback_masher_reset(&s_rb.masher, settings.mash_seed, settings.mash_rate);
  s_rb.state = ROLLBACK_WAIT;
  // The boundary counter starts at 0 after the memset, so this is an absolute boundary number.
  s_rb.next_start = kFirstStart;
  sched_idle_session_changed();  // the idle skip stands aside while the check runs
  // The safe-point code and other callers reach the engine through these pointers, which are set
  // only once the check is known to be enabled.
  g_rollback_snapshot_hook = snapshot_at_safe_point;
  g_rollback_abort_hook = rollback_selfcheck_abort;
  if (idle_was_on) {
    sched_idle_skip_set_enabled(0);
    fprintf(stderr, "veldrun: selfcheck \xe2\x80\x94 idle_skip forced off\n");
  }
  fprintf(stderr, "veldrun: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n",
          settings.interval, settings.span, settings.fault, settings.prime, settings.mash, settings.mash_rate,
          settings.mash_seed);
  flush_err();
}

// Clears settings, totals and window state together. The two hook pointers stay as they are, and
// the scheduler is told afterwards so that it sees the cleared state.
void rollback_selfcheck_reset() {
  free_snapshot();
  memset(&s_rb, 0, sizeof s_rb);
  sched_idle_session_changed();
}

// Ends the current window, not the check: the state returns to waiting, and the window counts as
// neither passed nor failed.
void rollback_selfcheck_abort(const char* reason) {
  fprintf(stderr, "veldrun: selfcheck win#%u aborted (%s)\n", s_rb.window, reason);
  flush_err();
  window_done();
}

void rollback_selfcheck_step() {
  if (s_rb.state == ROLLBACK_OFF) return;
  // Netplay ends the check for good. window_done would go back to waiting and open another window,
  // so the cleanup is done here and the state set to off.
  if (netplay_is_active()) {
    fprintf(stderr, "veldrun: selfcheck off (netplay active)\n");
    free_snapshot();
    overlay_set_load_freeze(0);
    s_rb.state = ROLLBACK_OFF;
    sched_idle_session_changed();
    return;
  }
  // Getting to a frame hook in this state means the guest has resumed after the load, so the
  // restore is no longer pending.
  if (s_rb.state == ROLLBACK_REPLAY) hle_restore_pending_clear();
  // The frame just finished carries the old number, which the recording index below is built from.
  const uint32_t old = s_rb.boundary;
  s_rb.boundary = old + 1;
  switch (s_rb.state) {
    case ROLLBACK_WAIT:
      // If a condition fails, nothing changes and the test is repeated at the next boundary, so a
      // window may start later than next_start.
      if (s_rb.boundary >= s_rb.next_start && boot_state_captured() && !gpu_display_is_24bit() &&
          !savestate_request_pending()) {
        s_rb.window++;
        clear_pad_buffer();
        // Held from before the snapshot through all replays, until the report or an abort lifts
        // it.
        overlay_set_load_freeze(1);
        s_rb.state = ROLLBACK_SAVE_PENDING;
        s_rb.deadline = s_rb.boundary + kDeadlineFrames;
      }
      break;
    case ROLLBACK_SAVE_PENDING:
      // Inputs noted before the snapshot exists belong to no recorded frame and must not leak into
      // the first one.
      clear_pad_buffer();
      if (s_rb.deadline < s_rb.boundary) rollback_selfcheck_abort("no BB-edge save opportunity");
      break;
    case ROLLBACK_RECORD: {
      if (savestate_request_pending()) {
        rollback_selfcheck_abort("user savestate during record");
        break;
      }
      // With a snapshot at boundary 905, the step from 905 to 906 fills idx 0. For a span of 60,
      // the step to 965 fills idx 59 and, as 965 - 905 = 60, ends the recording.
      const uint32_t idx = old - s_rb.snap.boundary;
      if (idx < s_rb.settings.span) {
        RollbackFrameRecord& r = s_rb.recording[idx];
        memcpy(r.pads, s_rb.pad_buffer, sizeof r.pads);
        rollback_selfcheck_digest_frame(s_rb.cpu, &r);
      }
      clear_pad_buffer();
      if (s_rb.boundary - s_rb.snap.boundary >= s_rb.settings.span) {
        s_rb.replay_count = 0;
        s_rb.prime_left = s_rb.settings.prime;
        // With no priming passes configured, the first load goes straight to counted replay #1.
        s_rb.priming = s_rb.settings.prime > 0;
        load_due();
      }
      break;
    }
    case ROLLBACK_LOAD_PENDING:
      if (s_rb.deadline < s_rb.boundary) rollback_selfcheck_abort("no BB-edge load opportunity");
      break;
    case ROLLBACK_REPLAY:
      replay_step();
      break;
    default:
      break;
  }
}

namespace {
// The safe-point work of rollback_selfcheck_take_snapshot, linked in by init.
void snapshot_at_safe_point(CpuContext* cpu, uint32_t hint) {
  if (netplay_is_active()) return;
  // Any other state goes on to take a snapshot, so choosing when to call is left to the caller.
  if (s_rb.state == ROLLBACK_LOAD_PENDING) {
    // While load_pending is set, the load is left to the present path.
    if (!s_rb.load_pending) rollback_selfcheck_load_snapshot(cpu, "poll");
    return;
  }
  // Inside a kernel call every fallback below is another place's PC: wait
  // for the next safe point.
  if (savestate_in_kernel_call(cpu->pc, hint)) return;
  // In order of preference: the first usable address wins, and the log line adds "(picked)" when
  // it is not the hint.
  const uint32_t candidates[5] = {hint, exc_last_check_pc(), exc_resume_hint(), cpu->gpr[31], cpu->pc};
  uint32_t pc = 0;
  for (uint32_t c : candidates)
    if (snapshot_pc_ok(c)) {
      pc = c;
      break;
    }
  // The save stays pending, so the next safe point tries again until the deadline in
  // rollback_selfcheck_step.
  if (!pc) return;
  // The chosen pc goes into a copy, since the live context has to carry on running from its own.
  CpuContext copy = *cpu;
  copy.pc = pc;
  free_snapshot();
  if (!savestate_write_raw_blob(&copy, s_rb.bios_id, s_rb.entry_id, &s_rb.snap.blob, &s_rb.snap.size)) {
    // Cleared before the abort, which frees the snapshot and must not be handed a leftover
    // pointer.
    s_rb.snap.blob = nullptr;
    s_rb.snap.size = 0;
    rollback_selfcheck_abort("snap save failed");
    return;
  }
  // Pad buttons and axes are kept beside the blob, and the reload puts them back after loading it.
  for (int port = 0; port < 2; port++) {
    s_rb.snap.pad_buttons[port] = pad_buttons(port);
    pad_axes(port, s_rb.snap.pad_axes[port]);
  }
  // Recording indexes and the end of the span are both counted from this boundary.
  s_rb.snap.boundary = s_rb.boundary;
  s_rb.snap.frame_cycles = vblank_frame_cycles();
  s_rb.snap.host_frame = host_frame_count;
  s_rb.state = ROLLBACK_RECORD;
  fprintf(stderr, "veldrun: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n",
          s_rb.window, s_rb.boundary, pc, s_rb.snap.size, s_rb.settings.span, s_rb.snap.frame_cycles,
          (unsigned long long)s_rb.snap.host_frame, pc != hint ? " (picked)" : "");
  flush_err();
}
}  // namespace

// Called after the step in each host frame, so a load that the step asked for can happen within
// the same frame.
void rollback_selfcheck_on_present() {
  if (s_rb.state == ROLLBACK_LOAD_PENDING && s_rb.load_pending && !netplay_is_active())
    rollback_selfcheck_load_snapshot(s_rb.cpu, "present");
}

// Puts the machine back to the snapshot and starts the next pass, but does not resume the guest.
// Returns 0 when the window was aborted instead, and 1 when cpu is ready to run from its restored
// pc.
int rollback_selfcheck_reload(CpuContext* cpu, const char* via) {
  if (!cpu) {
    rollback_selfcheck_abort("load with null cpu");
    return 0;
  }
  if (!s_rb.snap.blob) {
    rollback_selfcheck_abort("no snap blob");
    return 0;
  }
  s_rb.load_pending = 0;
  print_ambient_pre(via);
  if (!savestate_load_blob(s_rb.snap.blob, s_rb.snap.size, s_rb.bios_id, s_rb.entry_id, cpu)) {
    rollback_selfcheck_abort("snap load failed");
    return 0;
  }
  // Follows the blob load, so these values have the last word over whatever the load left in the
  // pads.
  for (int port = 0; port < 2; port++) {
    const uint8_t* a = s_rb.snap.pad_axes[port];
    pad_set_buttons(port, s_rb.snap.pad_buttons[port]);
    pad_set_axes(port, a[0], a[1], a[2], a[3]);
  }
  sched_resync_after_restore(cpu);
  exc_reset_after_restore();
  vblank_frame_cycles_set(s_rb.snap.frame_cycles);
  // Rewound so that each replay runs under the same host frame numbers as the recording. The
  // boundary counter is not rewound, so deadlines keep moving forward.
  host_frame_count = s_rb.snap.host_frame;
  overlay_validation_epoch_bump();
  spu_cd_ring_clear();
  if (g_savestate_host_hooks.after_snapshot_load) g_savestate_host_hooks.after_snapshot_load();
  gpu_clear_frame_hook_guard();
  gpu_clear_frame_hook_pending();
  s_rb.replay_index = 0;
  // A priming pass skips the post-load digest and leaves replay_count alone.
  if (s_rb.priming) {
    s_rb.state = ROLLBACK_REPLAY;
    fprintf(stderr, "veldrun: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", s_rb.window, cpu->pc,
            s_rb.settings.span, via);
  } else {
    begin_counted_replay(cpu);
  }
  flush_err();
  return 1;
}

// After a successful reload, control passes to the guest and does not come back here. After a
// failed one, the call returns normally with the window already aborted.
void rollback_selfcheck_load_snapshot(CpuContext* cpu, const char* via) {
  if (rollback_selfcheck_reload(cpu, via)) hle_restore_resume(cpu->pc);
}

// Cold mismatches and restore drift are printed for information; a window with either still passes
// if replays #2 and #3 agree on every frame.
void rollback_selfcheck_report() {
  const RollbackWindowStats& st = s_rb.stats;
  const uint32_t span = s_rb.settings.span;
  char drift[200];
  if (st.drift)
    snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", st.drift, span, st.drift_first,
             st.drift_parts);
  else
    snprintf(drift, sizeof drift, "restore-drift 0/%u", span);
  if (st.warm) {
    // Raised before printing, so the totals in the line include this window.
    s_rb.failed++;
    fprintf(stderr,
            "veldrun: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; cold(#1vs#2) "
            "mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)",
            s_rb.window, st.warm, span, st.warm_first, st.cold, span, st.cold_first, drift, s_rb.passed, s_rb.failed);
  } else {
    s_rb.passed++;
    fprintf(stderr,
            "veldrun: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
            "(pass=%u fail=%u)",
            s_rb.window, span, span, st.cold, span, drift, s_rb.passed, s_rb.failed);
  }
  if (s_rb.settings.mash) fprintf(stderr, " mash_edges=%u", s_rb.masher.edges);
  fputc('\n', stderr);
  flush_err();
  overlay_set_load_freeze(0);
}

void rollback_selfcheck_gpr_diff(const uint32_t stored[32], const CpuContext* cpu, const char* label) {
  // The longest entry, such as " r31=0000000a/0000000b", takes 22 characters, so twelve fit in the
  // 288 bytes with the terminator.
  char list[12 * 24] = "";
  size_t used = 0;
  int n = 0;
  // Stops after twelve differences; the trailing "..." therefore appears also when exactly twelve
  // registers differ.
  for (int i = 0; i < 32 && n < 12; i++) {
    if (stored[i] == cpu->gpr[i]) continue;
    int k = snprintf(list + used, sizeof list - used, "%sr%d=%08x/%08x", n ? " " : "", i, stored[i], cpu->gpr[i]);
    // snprintf returns the length it wanted, so the advance is capped to keep used inside the
    // buffer.
    if (k > 0) used += (size_t)k < sizeof list - used ? (size_t)k : sizeof list - used - 1;
    n++;
  }
  fprintf(stderr, "veldrun: selfcheck %s gpr_diff n=%d %s%s\n", label, n, n ? list : "(none)", n == 12 ? " ..." : "");
  flush_err();
}


void rollback_selfcheck_replay_inputs(const RollbackFrameRecord* record) {
  for (int port = 0; port < (int)ROLLBACK_PORTS; port++) {
    const RollbackPadEntry& e = record->pads[port];
    // Nothing was recorded for this port in this frame, so it keeps its present state.
    if (!e.valid) continue;
    pad_set_buttons(port, e.buttons);
    pad_set_axes(port, e.axes[0], e.axes[1], e.axes[2], e.axes[3]);
    // Types above 3 are outside the known set and fall back to 0, digital: a recorded 5 requests
    // 0.
    pad_request_type(port, e.pad_type > 3 ? 0 : e.pad_type);
  }
}



void rollback_selfcheck_totals(RollbackSelfcheckTotals* out) {
  *out = {};
  out->state = s_rb.state;
  out->boundary = s_rb.boundary;
  out->next_start = s_rb.next_start;
  out->window = s_rb.window;
  out->passed = s_rb.passed;
  out->failed = s_rb.failed;
  // These three describe the latest window to begin counted replays and restart with the next one,
  // whereas passed and failed add up over all windows since init.
  out->cold = s_rb.stats.cold;
  out->warm = s_rb.stats.warm;
  out->drift = s_rb.stats.drift;
  out->mash_edges = s_rb.masher.edges;
}
