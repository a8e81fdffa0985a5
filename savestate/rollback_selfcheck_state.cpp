// The light half of the rollback self-check: what the interrupt path, the
// devices and the frame hook ask on every frame. The engine's work is reached
// through the hook its init sets.
#include <cstring>

#include "savestate/rollback_selfcheck.h"
#include "savestate/rollback_selfcheck_internal.h"
#include "savestate/savestate.h"

RollbackSelfcheck g_rollback_selfcheck;
void (*g_rollback_snapshot_hook)(CpuContext* cpu, uint32_t hint);
void (*g_rollback_abort_hook)(const char* reason);
#ifdef VELDRUN_TEST_HOOKS
void (*g_rollback_selfcheck_perturb)(uint32_t replay, uint32_t idx);
#endif

namespace {
RollbackSelfcheck& s_rb = g_rollback_selfcheck;
}

void rollback_selfcheck_take_snapshot(CpuContext* cpu, uint32_t hint) {
  if (!cpu || (s_rb.state != ROLLBACK_SAVE_PENDING && s_rb.state != ROLLBACK_LOAD_PENDING)) return;
  if (g_rollback_snapshot_hook) g_rollback_snapshot_hook(cpu, hint);
}

// The save-state service serves a request at the next safe point, before
// the frame hook could see it pending: a window that records or replays ends
// first, since a player's load replaces the machine the window compares and
// the window's own reload would then undo it.
void rollback_selfcheck_before_user_request() {
  if (s_rb.state < ROLLBACK_RECORD || !g_rollback_abort_hook) return;
  g_rollback_abort_hook(s_rb.state == ROLLBACK_RECORD ? "user savestate during record"
                                                      : "user savestate during replay");
}

int rollback_selfcheck_enabled() { return s_rb.state != ROLLBACK_OFF; }
int rollback_selfcheck_in_window() { return s_rb.state >= ROLLBACK_RECORD; }
int rollback_selfcheck_busy() { return s_rb.state >= ROLLBACK_RECORD; }
int rollback_selfcheck_replaying() { return s_rb.state >= ROLLBACK_LOAD_PENDING; }

int rollback_selfcheck_mash_pads(uint16_t* buttons) {
  if (!s_rb.settings.mash || s_rb.state < ROLLBACK_WAIT || s_rb.state > ROLLBACK_RECORD) return 0;
  *buttons = rollback_masher_word(&s_rb.masher, s_rb.boundary);
  return 1;
}

void rollback_selfcheck_record_pad(int port, uint16_t buttons, const uint8_t sticks[4], int type) {
  if (port < 0 || port >= (int)ROLLBACK_PORTS) return;
  if (s_rb.state != ROLLBACK_SAVE_PENDING && s_rb.state != ROLLBACK_RECORD) return;
  RollbackPadEntry& e = s_rb.pad_buffer[port];
  e.buttons = buttons;
  if (sticks) memcpy(e.axes, sticks, 4);
  else memset(e.axes, 0x80, 4);
  e.pad_type = (uint8_t)type;
  e.valid = 1;
}
