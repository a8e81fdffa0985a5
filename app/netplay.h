// The netplay front end: the entry points other subsystems call.
#pragma once
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----
struct CpuContext;
// Run at each guest safe point after the save-state service.
void netplay_safe_point(CpuContext* cpu, uint32_t resume_pc);
// Polled by the guest thread scheduler when its dispatch returns: non-zero
// with a non-zero *pc resumes the guest there.
int host_scheduler_redirect(CpuContext* cpu, uint32_t* pc);
// Whether a netplay session runs (never, in a build without transport).
int netplay_is_active();

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// A netplay rollback is re-running frames (sound output is held).
int netplay_is_resimulating();
