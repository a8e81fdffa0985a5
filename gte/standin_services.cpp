// Stand-ins for the neighbouring services the GTE calls (see gte_services.h),
// so the GTE links and tests on its own. Each is weak: the owning subsystem's
// definition wins wherever both are linked (the machine timing already
// provides the first three). This file goes once every owner has landed.
#include "gte/gte_services.h"

#define STANDIN __attribute__((weak))

// Stand-in for the machine timing's cycle counter: only GTE stalls move it.
static uint64_t s_standin_cycles = 0;

// Stand-in for the scheduler: the current guest cycle.
STANDIN uint64_t sched_now() { return s_standin_cycles; }

// Stand-in for the CPU interlocks: the GTE latency table (cycles per command
// number; every number not listed is 0).
STANDIN uint32_t cpu_gte_command_latency(uint32_t cmd) {
  static const uint8_t kLatency[64] = {
      /*00*/ 14, 14, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 5, 0, 0, 0,
      /*10*/ 7, 7, 7, 18, 12, 0, 43, 0, 0, 0, 7, 16, 10, 0, 13, 0,
      /*20*/ 29, 0, 0, 0, 0, 0, 0, 0, 4, 7, 16, 0, 0, 4, 4, 0,
      /*30*/ 22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 38,
  };
  return kLatency[cmd & 0x3F];
}

// Stand-in for the CPU interlocks: waits for the previous command (charging
// the stall to the cycle counter) and records the new completion cycle. The
// load-acceleration scale is not modelled here (always 1.0).
STANDIN uint64_t cpu_gte_start(CpuContext* cpu, uint32_t latency) {
  if (s_standin_cycles < cpu->gte_ready) s_standin_cycles = cpu->gte_ready;
  cpu->gte_ready = s_standin_cycles + latency;
  return cpu->gte_ready;
}

// Stand-in for the shell: this build has no netplay transport.
STANDIN int netplay_is_active() { return 0; }

// Stand-in for the widescreen layer: the vertex count is not kept.
STANDIN void widescreen_count_gte_vertices(int n) { (void)n; }

// Stand-in for the widescreen layer: frames are never shown at native 4:3
// here, so a configured squash applies.
STANDIN int widescreen_present_native_43() { return 0; }
