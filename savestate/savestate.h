// save states, the rollback self-check and lockstep comparison: the entry points other subsystems call.
#pragma once
#include <cstdint>

#include "runtime/bus/machine_edge.h"  // savestate_resume_pc_ok

// ---- called by the execution core, the bus, configuration and the shell ----
struct CpuContext;

// The save-state service at guest safe points.
void savestate_service(CpuContext* cpu, uint32_t resume_pc);
// The boot state written once the boot trigger fires.
void boot_state_write(CpuContext* cpu);

// Rollback self-check.
void rollback_selfcheck_take_snapshot(CpuContext* cpu, uint32_t resume_pc);
int rollback_selfcheck_enabled();
// A player's save or load is about to be served: ends a recording or
// replaying window first.
void rollback_selfcheck_before_user_request();

// Lockstep comparison and the host-access depth live in the execution core.
#include "runtime/core/lockstep.h"

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// The rollback self-check is inside a compared window (sound output is held).
int rollback_selfcheck_in_window();
// Records one pad frame while the self-check saves or records.
void rollback_selfcheck_record_pad(int port, uint16_t buttons, const uint8_t sticks[4], int type);
