/*
 * Returns the emulated machine's global state to a known start and ties it to the caller's
 * context. The reset first detaches the old context, then clears memory, bus, scheduler, fakes,
 * devices and exception state, and binds the new context last. A helper writes patterned files for
 * tests that load one.
 */
#include "tests/support/test_machine.h"

#include <cstdio>
#include <cstring>

#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/timers.h"
#include "runtime/bus/vblank.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle.h"
#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_history.h"
#include "sio/sio_diag.h"
#include "tests/support/fake_devices.h"
#include "tests/support/fake_hooks.h"

void test_machine_reset(CpuContext* cpu) {
  // The previous test's context may be gone.
  irq_bind_cause(nullptr);
  bus_sr_bind(nullptr);
  bus_ram_8mb_reset();
  bus_ram_size_apply();
  // Clears the full array whatever RAM size is in effect, so nothing from a test with more RAM
  // remains.
  memset(g_mem.ram, 0, sizeof g_mem.ram);
  memset(g_mem.scratchpad, 0, sizeof g_mem.scratchpad);
  memset(g_mem.bios_rom, 0, sizeof g_mem.bios_rom);
  bus_io_power_on_reset();
  bus_page_tracking_reset();
  bus_kbless_reset();
  g_bus.cache_control = 0;
  g_bus.host_write_depth = 0;
  // Wiped before sched_reset, so that whatever the reset sets up is not erased again.
  g_sched = SchedState{};
  sched_reset();
  fake_devices_reset();
  fake_hooks_reset();
  // The devices' diagnostic rings start empty: a test before may have run
  // the real CD-ROM or serial port.
  cdrom_trace_clear();
  cdrom_command_history_clear();
  cdrom_sector_history_clear();
  cdrom_timing_reset();
  sio_diag_reset();
  timer_reset();
  dma_reset();
  vblank_set_standard(0);
  vblank_reset();
  sched_loadaccel_clear_releases();
  sched_loadaccel_set_gated(0);
  sched_loadaccel_set_multiplier(1);
  sched_idle_skip_reset();
  exc_reset();
  g_exc_stats = ExcStats{};
  g_exc.irq_state = 0;
  g_exc.delivery_seq = 0;
  g_exc.delivering_fiber = nullptr;
  g_exc.host_call_depth = 0;
  dispatch_depth = 0;
  dispatch_bail = 0;
  cpu_context_init(cpu);
  // Bound after the context is initialized. The bus and the interrupt code now hold addresses
  // inside *cpu, so it must stay alive until the next reset or unbinding.
  bus_sr_bind(&cpu->cop0[COP0_SR]);
  irq_bind_cause(&cpu->cop0[COP0_CAUSE]);
  g_hle.sched_state = 0;
  g_hle.return_tcb = 0;
  g_hle.restore_pending = 0;
}

void test_write_file(const char* path, unsigned long size) {
  FILE* f = fopen(path, "wb");
  // The pattern repeats every 256 bytes: offset 0x1FF holds 0xFF and offset 0x200 holds 0 again.
  for (unsigned long i = 0; i < size; i++) fputc((int)(i & 0xFF), f);
  fclose(f);
}
