// Save and load requests. Requests are only queued; the work happens at the
// next guest safe point (savestate_safepoint.cpp), where a resume PC is known.
#include "savestate/savestate_service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/netplay.h"
#include "mods/mods.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/hle.h"
#include "savestate/savestate.h"
#include "savestate/savestate_format.h"
#include "savestate/savestate_internal.h"
#include "savestate/savestate_slots.h"

SavestateRequests g_savestate_requests;
SavestateHostHooks g_savestate_host_hooks;
// Null until savestate_service_enable sets it; until then requests can be queued but stay waiting.
void (*g_savestate_serve)(CpuContext*, uint32_t);
BootStateRequest g_boot_state_request;

// The boot state goes to its one-shot path like a slot file (replaced whole,
// so a failed write leaves no partial file); the path is used once either way.
// Nothing in this program sets a path, so a run writes no boot state.
void boot_state_write(CpuContext* cpu) {
  if (!g_boot_state_request.path[0]) return;
  savestate_write_file(cpu, g_boot_state_request.bios_id, g_boot_state_request.entry_id, g_boot_state_request.path);
  g_boot_state_request.path[0] = 0;
}

namespace {
// Another name for the shared request state, which the safe-point code also changes.
SavestateRequests& s_req = g_savestate_requests;
char s_refusal[160];

// Text longer than 159 characters is cut. The "%s" keeps a percent sign in the text from being
// read as a format.
void refuse(const char* text) { snprintf(s_refusal, sizeof s_refusal, "%s", text); }

void notice(int is_load, int slot, const char* text) {
  fprintf(stderr, "savestate: %s\n", text);
  refuse(text);
  if (g_savestate_host_hooks.show_notice) g_savestate_host_hooks.show_notice(is_load, slot, text);
}

// The refusals every request shares; 1 when the request may go on.
int request_allowed(int is_load, int slot) {
  if (s_req.blocked) {
    notice(is_load, slot, "Save states are unavailable in this game mode");
    return 0;
  }
  return 1;
}

// The context is saved only to read its call depth. A nonzero depth makes savestate_service leave
// the request queued for a later call.
int plugin_hook_running() {
  PluginContext ctx;
  plugin_context_save(&ctx);
  return ctx.host_call_depth != 0;
}

}  // namespace

// Ends a request, whether it worked or not. The generation rises each time, so a reader of the
// status can tell two results with the same last_ok apart. Pending slots are not touched here; the
// serving code clears them first.
void savestate_finish(int ok) {
  s_req.pending = 0;
  s_req.last_ok = ok;
  s_req.generation++;
}

// The pointer must become null as well as freed, because serve_load takes a non-null staged_blob
// as the sign to load it instead of the slot file.
void savestate_drop_staged() {
  free(s_req.staged_blob);
  s_req.staged_blob = nullptr;
  s_req.staged_size = 0;
}

// The hooks are copied, so the caller's struct need not outlive the call. Null removes them all.
void savestate_set_host_hooks(const SavestateHostHooks* hooks) {
  g_savestate_host_hooks = hooks ? *hooks : SavestateHostHooks{};
}

// Used both to pick the PC for a save and to check the one a load restored. It must be nonzero and
// a multiple of 4, so 0x80010002 fails, and the three listed addresses are refused even if
// savestate_resume_pc_ok accepts them.
int savestate_resume_pc_usable(uint32_t pc) {
  return pc != 0 && (pc & 3) == 0 && savestate_resume_pc_ok(pc) && pc != 0xBFC00180u && pc != 0x80000000u &&
         pc != 0x80000080u;
}

int savestate_in_kernel_call(uint32_t cpu_pc, uint32_t hint) {
  for (uint32_t pc : {cpu_pc, hint}) {
    // Dropping the top three bits makes mirrored addresses compare equal: 0x800000A0 and
    // 0xA00000A0 both become 0xA0. A hint of 0 matches nothing.
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (phys == 0xA0u || phys == 0xB0u || phys == 0xC0u) return 1;
  }
  return 0;
}

const char* savestate_last_refusal() { return s_refusal; }

// Adds the netplay refusal in front of savestate_queue_save; calling the queue function directly
// skips that check.
int savestate_request_save(int slot) {
  if (netplay_is_active()) {
    fprintf(stderr, "savestate: netplay guest cannot save/load (host-only)\n");
    refuse("netplay guest cannot save/load (host-only)");
    return 0;
  }
  return savestate_queue_save(slot);
}

int savestate_request_load(int slot) {
  if (netplay_is_active()) {
    fprintf(stderr, "savestate: netplay guest cannot save/load (host-only)\n");
    refuse("netplay guest cannot save/load (host-only)");
    return 0;
  }
  return savestate_queue_load(slot);
}

// A return of 1 means queued, not saved. The outcome appears later through the status, the failure
// flag and the last saved PC.
int savestate_queue_save(int slot) {
  s_refusal[0] = 0;
  if (!request_allowed(0, slot)) return 0;
  if (!savestate_configured()) {
    fprintf(stderr, "savestate: not configured\n");
    refuse("Save states are not available yet");
    if (g_savestate_host_hooks.show_notice) g_savestate_host_hooks.show_notice(0, slot, "Save states are not available yet");
    return 0;
  }
  if (slot < 0 || slot >= SAVESTATE_SLOTS) {
    refuse("slot out of range (0..11)");
    return 0;
  }
  s_req.save_failed = 0;
  s_req.last_saved_pc = 0;
  // Makes serve_save start its waiting time afresh. Otherwise a repeated request for the same slot
  // would inherit the start time of the earlier one and could fail too soon.
  s_req.deferred_slot = -1;
  s_req.pending_save_slot = slot;
  s_req.pending = 1;
  s_req.last_op_load = 0;
  s_req.last_slot = slot;
  return 1;
}

int savestate_queue_load(int slot) {
  s_refusal[0] = 0;
  if (!request_allowed(1, slot)) return 0;
  if (!savestate_configured()) {
    fprintf(stderr, "savestate: not configured\n");
    refuse("Save states are not available yet");
    if (g_savestate_host_hooks.show_notice) g_savestate_host_hooks.show_notice(1, slot, "Save states are not available yet");
    return 0;
  }
  if (slot < 0 || slot >= SAVESTATE_SLOTS) {
    refuse("slot out of range (0..11)");
    return 0;
  }
  // Checked for loads only, since a successful load ends by resuming the guest through
  // hle_restore_resume.
  if (!hle_scheduler_enabled()) {
    fprintf(stderr,
            "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load states.\n");
    refuse("Cannot load: this run uses the legacy thread scheduler");
    if (g_savestate_host_hooks.show_notice) g_savestate_host_hooks.show_notice(1, slot, "Cannot load: this run uses the legacy thread scheduler");
    return 0;
  }
  s_req.load_failed = 0;
  s_req.loaded = 0;
  // Kept apart from the save slot, so both may wait at once; the save is then served first.
  s_req.pending_load_slot = slot;
  s_req.pending = 1;
  s_req.last_op_load = 1;
  s_req.last_slot = slot;
  return 1;
}

int savestate_request_pending() { return s_req.pending_save_slot >= 0 || s_req.pending_load_slot >= 0; }

// Writes only the members, without braces, for the caller to place inside an object. A small
// buffer gets a cut but terminated text.
void savestate_status_json(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  snprintf(buffer, size, "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
           s_req.generation, s_req.pending, s_req.last_ok, s_req.last_op_load ? "load" : "save", s_req.last_slot);
}

int savestate_blocked() { return s_req.blocked; }

// Blocking also cancels whatever is waiting and drops the staged stream; unblocking only clears
// the flag. The generation does not change for a cancelled request.
void savestate_set_blocked(int on) {
  s_req.blocked = on != 0;
  if (!on) return;
  // The failure flags must be set before the slots are cleared below, as these tests read them.
  if (s_req.pending_save_slot >= 0 || s_req.deferred_slot >= 0) s_req.save_failed = 1;
  if (s_req.pending_load_slot >= 0) s_req.load_failed = 1;
  s_req.pending_save_slot = s_req.pending_load_slot = s_req.deferred_slot = -1;
  s_req.last_saved_pc = 0;
  s_req.pending = 0;
  savestate_drop_staged();
}

// Reading clears the flag, so one failure is reported once.
int savestate_take_save_failed() {
  int v = s_req.save_failed;
  s_req.save_failed = 0;
  return v;
}
int savestate_take_load_failed() {
  int v = s_req.load_failed;
  s_req.load_failed = 0;
  return v;
}
uint32_t savestate_last_saved_pc() { return s_req.last_saved_pc; }

void savestate_service_reset() {
  // Must come before the assignment, which would overwrite the only pointer to the staged memory
  // and leak it.
  savestate_drop_staged();
  g_savestate_requests = SavestateRequests{};
  s_refusal[0] = 0;
}

// Each early return leaves the requests queued, so a later call can still serve them.
void savestate_service(CpuContext* cpu, uint32_t hint) {
  if (!cpu || (s_req.pending_save_slot < 0 && s_req.pending_load_slot < 0)) return;
  if (plugin_hook_running()) return;
  if (!g_savestate_serve) return;
  // Runs once serving is certain, before the handler can replace the machine state. A deferred
  // save passes here again on each attempt.
  rollback_selfcheck_before_user_request();
  g_savestate_serve(cpu, hint);
}
