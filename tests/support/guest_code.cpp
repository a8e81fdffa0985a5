/*
 * Resets the machine for guest-code tests, moves words in and out of emulated RAM, and runs them
 * through the host dispatcher. A test resets first, since the reset clears RAM, then places its
 * code and calls the run loop. That loop takes its next address from the context's pc after each
 * dispatch, until it reads 0.
 */
#include "tests/support/guest_code.h"

#include <cstring>

#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/precise_slice.h"
#include "tests/support/synthetic_bios.h"
#include "tests/support/test_machine.h"

void guest_machine_reset(CpuContext* cpu) {
  test_machine_reset(cpu);
  synthetic_bios_begin();
  synthetic_bios_activate();
  dispatch_game_set_table(nullptr);
  bus_overlay_region_floor_set(0x10000);
  bus_text_image_lo_set(0x10000);
  g_pages.text_image = nullptr;
  interp_delayed_load_clear();
  interp_abort = InterpAbort{};
  g_hostd = HostDispatchStats{};
  last_exit_pc = 0;
  cpu_confine_range_set(0, 0);
  interp_resync_marks();
}

void guest_place(uint32_t addr, const std::vector<uint32_t>& words) {
  // Dropping the top three bits folds the segment mirrors together, and the RAM mask then wraps
  // the result: 0x80010000 becomes offset 0x10000.
  uint32_t off = addr & 0x1FFFFFFFu & g_mem.ram_mask;
  memcpy(g_mem.ram + off, words.data(), words.size() * 4);
}

void guest_poke32(uint32_t addr, uint32_t value) { guest_place(addr, {value}); }

uint32_t guest_peek32(uint32_t addr) {
  uint32_t v;
  memcpy(&v, g_mem.ram + (addr & 0x1FFFFFFFu & g_mem.ram_mask), 4);
  return v;
}

// A result equal to max_runs can mean a guest cut off or one that finished on its last run;
// cpu->pc is 0 just in the second case.
int guest_run(CpuContext* cpu, uint32_t pc, int max_runs) {
  int runs = 0;
  while (pc != 0 && runs < max_runs) {
    if (!dispatch_host(cpu, pc, 0)) return -1;
    runs++;
    pc = cpu->pc;
  }
  return runs;
}
