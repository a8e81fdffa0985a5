// save states, the rollback self-check and lockstep comparison: the entry points other subsystems call.
#pragma once
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----
struct CpuContext;

// The save-state service at guest safe points, and the resume PCs it accepts.
void savestate_service(CpuContext* cpu, uint32_t resume_pc);
int savestate_resume_pc_ok(uint32_t pc);
// The boot state written once the boot trigger fires.
void boot_state_write(CpuContext* cpu);

// Rollback self-check.
void rollback_selfcheck_take_snapshot(CpuContext* cpu, uint32_t resume_pc);
int rollback_selfcheck_enabled();

// Lockstep comparison of guest accesses: mode 0 off, 1 record, 2 replay.
extern int cpu_lockstep_mode;
extern int cpu_lockstep_suppressed;
uint32_t cpu_lockstep_read(uint32_t addr, int size);              // replay
void cpu_lockstep_read(uint32_t addr, int size, uint32_t value);  // record
void cpu_lockstep_write(uint32_t addr, int size, uint32_t value);
void cpu_lockstep_overflow_note();
// Host accesses (not the guest's) are kept out of the comparison.
void cpu_host_access_enter();
void cpu_host_access_leave();
int cpu_host_access_depth();
void cpu_host_access_reset();
void cpu_pending_load_clear();

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// The rollback self-check is inside a compared window (sound output is held).
int rollback_selfcheck_in_window();
// Records one pad frame while the self-check saves or records.
void rollback_selfcheck_record_pad(int port, uint16_t buttons, const uint8_t sticks[4], int type);
