// The work of the save-state service at a guest safe point: a save picks a
// resume PC and writes the slot, a load restores a slot or staged stream and
// resumes the guest at its PC. Linked in by savestate_service_enable, so a
// program without the devices' state owners (a test with fake devices) can
// still take requests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cdrom/cdrom_savestate.h"
#include "gpu/gl/gl.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "runtime/bus/sched.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle.h"
#include "runtime/core/irq_diag.h"
#include "savestate/savestate.h"
#include "savestate/savestate_format.h"
#include "savestate/savestate_internal.h"
#include "savestate/savestate_service.h"
#include "savestate/savestate_slots.h"
#include "textures/texpack.h"

namespace {
SavestateRequests& s_req = g_savestate_requests;

void show_result(int is_load, int slot, int ok) {
  if (g_savestate_host_hooks.show_slot_result) g_savestate_host_hooks.show_slot_result(is_load, slot, ok);
}

// The HD texture residency beside the slot file, written crash-safe like
// the slot itself. Without an HD asset pack an older side file would only
// mislead, so it goes.
void write_hd_residency(int slot) {
  char path[600];
  if (!savestate_hdres_path(slot, path, sizeof path)) return;
  gl_sync_render_thread("savestate residency");
  uint8_t* blob = nullptr;
  size_t size = 0;
  char err[512];
  if (texpack_residency_save(&blob, &size) && platform_replace_file(path, blob, size, err, sizeof err)) {
    free(blob);
    return;
  }
  free(blob);
  remove(path);
}

struct SaveCandidates {
  uint32_t hint, cpu_pc, compiled, last, sticky, ra;
};

uint32_t choose_resume_pc(const CpuContext* cpu, uint32_t hint, SaveCandidates* c) {
  const uint32_t sticky = g_savestate_host_hooks.resume_pc_hint ? g_savestate_host_hooks.resume_pc_hint() : 0u;
  *c = {hint, cpu->pc, exc_resume_hint(), exc_last_check_pc(), sticky, cpu->gpr[31]};
  const uint32_t order[7] = {exc_snapshot_site() ? exc_snapshot_pc() : 0u, hint, c->cpu_pc, c->compiled, c->last,
                             c->sticky, c->ra};
  for (uint32_t pc : order)
    if (savestate_resume_pc_usable(pc)) return pc;
  return 0;
}

void serve_save(CpuContext* cpu, uint32_t hint) {
  const int slot = s_req.pending_save_slot;
  SaveCandidates c;
  const uint32_t pc = choose_resume_pc(cpu, hint, &c);
  const int safe = exc_snapshot_safe(pc);
  const uint32_t site = exc_snapshot_site();
  const int at_cpu = cpu->pc != 0 && ((cpu->pc ^ pc) & 0x1FFFFFFFu) == 0;
  if (pc && (hint || at_cpu) && safe && !savestate_in_kernel_call(cpu->pc, hint)) {
    s_req.pending_save_slot = -1;
    s_req.deferred_slot = -1;
    if (!hint) fprintf(stderr, "savestate: slot %d resume_pc was 0 — using fallback pc=0x%08X\n", slot, pc);
    char path[600] = "";
    int ok = 0;
    if (savestate_slot_path(slot, path, sizeof path)) {
      CpuContext copy = *cpu;
      copy.pc = pc;
      // The slot is replaced as a pair, the thumbnail first and the state
      // last: a state never lies beside an older thumbnail.
      uint8_t* blob = nullptr;
      size_t size = 0;
      if (savestate_write_compressed_blob(&copy, savestate_bios_id(), savestate_entry_id(), &blob, &size)) {
        savestate_write_thumbnail(slot);
        ok = savestate_write_slot(slot, blob, size);
      }
      free(blob);
    }
    if (ok) {
      s_req.last_saved_pc = pc;
      s_req.save_failed = 0;
      write_hd_residency(slot);
    } else {
      s_req.last_saved_pc = 0;
      s_req.save_failed = 1;
    }
    savestate_finish(ok);
    fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot, pc,
            path[0] ? path : "(no path)");
    show_result(0, slot, ok);
    return;
  }
  const uint64_t now = platform_clock_ms();
  if (s_req.deferred_slot != slot) {
    s_req.deferred_slot = slot;
    s_req.deferred_since_ms = now;
    fprintf(stderr,
            "savestate: deferring slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X last=0x%08X "
            "sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
            slot, c.hint, c.cpu_pc, c.compiled, c.last, c.sticky, c.ra, safe, (int)site);
  }
  if (now - s_req.deferred_since_ms < SAVESTATE_DEFER_LIMIT_MS) return;
  s_req.pending_save_slot = -1;
  s_req.deferred_slot = -1;
  s_req.last_saved_pc = 0;
  s_req.save_failed = 1;
  savestate_finish(0);
  fprintf(stderr,
          "savestate: SAVE FAILED slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X last=0x%08X "
          "sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
          slot, c.hint, c.cpu_pc, c.compiled, c.last, c.sticky, c.ra, safe, (int)site);
  show_result(0, slot, 0);
}

void serve_load(CpuContext* cpu) {
  const int slot = s_req.pending_load_slot;
  s_req.pending_load_slot = -1;
  const uint64_t t0 = platform_clock_ns();
  uint8_t* backup = nullptr;
  size_t backup_size = 0;
  savestate_write_raw_blob(cpu, savestate_bios_id(), savestate_entry_id(), &backup, &backup_size);
  const bool from_blob = s_req.staged_blob != nullptr;
  const char* suffix = from_blob ? " [blob]" : "";
  int ok = 0;
  if (from_blob) {
    ok = savestate_load_blob(s_req.staged_blob, s_req.staged_size, savestate_bios_id(), savestate_entry_id(), cpu);
    const size_t size = s_req.staged_size;
    savestate_drop_staged();
    if (!ok)
      fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X): %s\n", size, savestate_entry_id(),
              savestate_last_load_reason());
  } else {
    char path[600];
    if (savestate_slot_path(slot, path, sizeof path)) {
      ok = boot_state(path, savestate_bios_id(), savestate_entry_id(), cpu);
      if (!ok) fprintf(stderr, "savestate: LOAD FAILED slot %d %s: %s\n", slot, path, savestate_last_load_reason());
    } else {
      fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", slot);
    }
  }
  // An owner that refused its chunk half-way leaves a mix of two states:
  // the backup puts the machine back as it was.
  if (!ok && savestate_last_load_touched_machine() && backup)
    savestate_load_blob(backup, backup_size, savestate_bios_id(), savestate_entry_id(), cpu);
  if (ok && !savestate_resume_pc_usable(cpu->pc)) {
    fprintf(stderr, "savestate: LOAD FAILED slot %d — resume pc=0x%08X (null/undispatchable)%s\n", slot, cpu->pc,
            suffix);
    if (backup) savestate_load_blob(backup, backup_size, savestate_bios_id(), savestate_entry_id(), cpu);
    ok = 0;
  }
  if (!ok) {
    s_req.load_failed = 1;
    show_result(1, slot, 0);
    free(backup);
    savestate_finish(0);
    return;
  }
  free(backup);
  const uint32_t pc = cpu->pc;
  const uint64_t t1 = platform_clock_ns();
  sched_resync_after_restore(cpu);
  exc_reset_after_restore();
  cdrom_arm_post_load_boost();
  s_req.loaded = 1;
  savestate_finish(1);
  if (g_savestate_host_hooks.after_load) g_savestate_host_hooks.after_load();
  // VRAM was replaced: HD texture tracking starts again from the restored
  // words, and a slot's residency brings back what was tracked at the save.
  gl_sync_render_thread("savestate load");
  texpack_after_savestate_vram();
  if (!from_blob) savestate_restore_hd_residency(slot);
  const uint64_t t2 = platform_clock_ns();
  fprintf(stderr, "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
          slot, pc, (double)(t1 - t0) / 1e6, (double)(t2 - t1) / 1e6, (double)(t2 - t0) / 1e6, suffix);
  show_result(1, slot, 1);
  hle_restore_resume(pc);
}

void serve(CpuContext* cpu, uint32_t hint) {
  if (s_req.pending_save_slot >= 0) {
    serve_save(cpu, hint);
    // A save still waiting for a resume PC holds a pending load back with it.
    if (s_req.pending_save_slot >= 0) return;
  }
  if (s_req.pending_load_slot >= 0) serve_load(cpu);
}
}  // namespace

void savestate_service_enable() { g_savestate_serve = serve; }

void savestate_restore_hd_residency(int slot) {
  char path[600];
  if (!savestate_hdres_path(slot, path, sizeof path)) return;
  std::vector<uint8_t> blob;
  if (!platform_read_file(path, &blob, nullptr, 0) || blob.empty() || blob.size() > SAVESTATE_MAX_STREAM) return;
  if (texpack_residency_load(blob.data(), blob.size())) return;
  fprintf(stderr,
          "savestate: slot %d HD texture residency not restored (different pack or VRAM); replacements resume on "
          "new uploads\n",
          slot);
}

