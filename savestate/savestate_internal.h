// State shared by the request side (savestate_service.cpp) and the
// safe-point work (savestate_safepoint.cpp) of the save-state service.
#pragma once
#include <cstddef>
#include <cstdint>

#include "savestate/savestate_service.h"

struct CpuContext;

struct SavestateRequests {
  int blocked;
  int pending_save_slot = -1, pending_load_slot = -1;
  int deferred_slot = -1;
  uint64_t deferred_since_ms;
  uint8_t* staged_blob;
  size_t staged_size;
  uint32_t generation;
  int pending, last_ok, last_op_load, last_slot;
  int save_failed, load_failed, loaded;
  uint32_t last_saved_pc;
};
extern SavestateRequests g_savestate_requests;
extern SavestateHostHooks g_savestate_host_hooks;

// A finished operation: status for tools.
void savestate_finish(int ok);
void savestate_drop_staged();
// The safe-point work, once savestate_service_enable has linked it in.
extern void (*g_savestate_serve)(CpuContext* cpu, uint32_t hint);

// The one-shot boot-state request: a path (empty: none) and the identity words
// the state is written with. Nothing in this program sets it; the tests do.
struct BootStateRequest {
  char path[512];
  uint32_t bios_id, entry_id;
};
extern BootStateRequest g_boot_state_request;
