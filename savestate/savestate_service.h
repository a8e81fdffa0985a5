// Save and load requests: queued by the menu, the debug server and start-up,
// carried out by savestate_service (savestate.h) at guest safe points.
#pragma once
#include <cstddef>
#include <cstdint>

// The shell's on-screen and front-end follow-ups, registered at start-up (a
// run without a shell, such as a unit test, leaves them unset).
struct SavestateHostHooks {
  void (*show_slot_result)(int is_load, int slot, int ok);
  void (*show_notice)(int is_load, int slot, const char* text);
  void (*after_load)();
  // After the rollback self-check reloads its in-memory snapshot.
  void (*after_snapshot_load)();
  // The shell's own resume PC candidate, tried after the interrupt check's PC.
  uint32_t (*resume_pc_hint)();
};
void savestate_set_host_hooks(const SavestateHostHooks* hooks);

// Return 1 when queued, 0 when refused (the reason is printed and kept for
// savestate_last_refusal).
int savestate_request_save(int slot);
int savestate_request_load(int slot);
int savestate_queue_save(int slot);
int savestate_queue_load(int slot);
// The text of the last refusal of a request ("" after an accepted one).
const char* savestate_last_refusal();

int savestate_request_pending();
// The members "generation", "pending", "last_ok", "last_op", "last_slot".
void savestate_status_json(char* buffer, size_t size);
int savestate_blocked();
// Blocking cancels pending requests (their failed flags are set).
void savestate_set_blocked(int on);
// Loads the slot's ".hdres" texture-residency file, when one exists.
void savestate_restore_hd_residency(int slot);

// Read-and-clear results, and the resume PC of the last successful save.
int savestate_take_save_failed();
int savestate_take_load_failed();
uint32_t savestate_last_saved_pc();

// How long a save waits for a usable resume PC before it gives up.
enum : uint32_t { SAVESTATE_DEFER_LIMIT_MS = 2000 };
// A resume PC that a save may record and a load may resume at.
int savestate_resume_pc_usable(uint32_t pc);
// 1 when the CPU stands at a kernel call vector (0xA0, 0xB0, 0xC0), by the
// context's pc or by the resume hint (translated code leaves the pc 0): the
// call has not returned, so no place in the caller's code matches the
// registers and a state taken now would resume with another place's.
int savestate_in_kernel_call(uint32_t cpu_pc, uint32_t hint);
// Links the safe-point work into savestate_service; until then requests are
// queued but never served. The shell enables it at start-up.
void savestate_service_enable();
// Forgets every request and status (tests, and a restart of the machine).
void savestate_service_reset();
