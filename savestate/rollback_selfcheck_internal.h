// The rollback self-check's state, shared by its light half (the predicates
// and pad recording that devices and the interrupt path call, in
// rollback_selfcheck_state.cpp) and its engine (rollback_selfcheck.cpp). The
// engine links the devices' state owners in; programs that never start it
// (tests with fake devices) link only the light half.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_context.h"
#include "savestate/rollback_digest.h"
#include "savestate/rollback_settings.h"

enum : uint32_t { ROLLBACK_MAX_SPAN = 120, ROLLBACK_PORTS = 8 };

// What a counted replay keeps of each frame for the next one to compare with.
struct RollbackFrameRegs {
  uint32_t gpr[32];
  uint64_t cycle;
  uint32_t frame_cycles;
  uint32_t pc;
};

struct RollbackPostLoadRef {
  int valid;
  RollbackFrameRecord digest;
  uint32_t gpr[32];
  uint32_t pc;
  uint64_t cycle, host_frame;
};

struct RollbackSnapshot {
  // The pads in force when it was taken: buttons and sticks are not part of
  // a state, and the rest of that frame reads them.
  uint16_t pad_buttons[2];
  uint8_t pad_axes[2][4];
  uint8_t* blob;
  size_t size;
  uint32_t boundary, frame_cycles;
  uint64_t host_frame;
};

struct RollbackWindowStats {
  uint32_t drift, drift_first;
  char drift_parts[ROLLBACK_PART_NAMES_SIZE];
  uint32_t cold, cold_first;
  uint32_t warm, warm_first;
};

struct RollbackSelfcheck {
  int state;
  uint32_t boundary, next_start, deadline, window;
  RollbackSettings settings;
  CpuContext* cpu;
  uint32_t bios_id, entry_id;
  RollbackPadEntry pad_buffer[ROLLBACK_PORTS];
  RollbackFrameRecord recording[ROLLBACK_MAX_SPAN];
  RollbackFrameRecord previous[ROLLBACK_MAX_SPAN];
  RollbackFrameRegs previous_regs[ROLLBACK_MAX_SPAN];
  RollbackSnapshot snap;
  int load_pending, priming;
  uint32_t prime_left, replay_count, replay_index;
  RollbackWindowStats stats;
  RollbackPostLoadRef ref;
  uint32_t passed, failed;
  RollbackMasher masher;
};

extern RollbackSelfcheck g_rollback_selfcheck;
// The engine's safe-point work, set by rollback_selfcheck_init.
extern void (*g_rollback_snapshot_hook)(CpuContext* cpu, uint32_t hint);
// The engine's abort, set by rollback_selfcheck_init.
extern void (*g_rollback_abort_hook)(const char* reason);
