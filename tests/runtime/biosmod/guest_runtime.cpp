/*
 * Masters a disc image from an executable and extra files, then boots it on the compiled-in BIOS
 * until a text appears on the TTY or time runs out. A run resets the devices, points the
 * safe-point hook at a callback and enters the scheduler, which that callback asks to stop. The
 * callback takes no arguments, so options, result and deadline reach it through file statics that
 * are meaningful only during a run; two runs must not overlap.
 */
#include "tests/runtime/biosmod/guest_runtime.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/fatal.h"
#include "cdrom/cdrom.h"
#include "gpu/gpu.h"
#include "platform/clock.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/timers.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/bios_registry.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle.h"
#include "runtime/core/hle_tier.h"
#include "sio/memcard_file.h"
#include "sio/sio.h"
#include "spu/spu.h"
#include "tools/mkdisc/mkdisc.h"

namespace fs = std::filesystem;

std::string guest_make_disc(const std::string& dir, const std::string& exe_path,
                            const std::vector<GuestDiscFile>& files, std::string* why) {
  fs::path in = fs::path(dir) / "disc_in";
  std::error_code ec;
  fs::remove_all(in, ec);
  fs::create_directories(in, ec);
  fs::copy_file(exe_path, in / "MAIN.EXE", fs::copy_options::overwrite_existing, ec);
  // Each filesystem call overwrites ec, so this tests the copy alone; a folder that could not be
  // created shows up here as a failed copy.
  if (ec) {
    *why = "cannot copy " + exe_path + ": " + ec.message();
    return "";
  }
  for (const GuestDiscFile& f : files) {
    fs::path p = in / f.name;
    // A name such as "DATA/PATTERN.BIN" needs disc_in/DATA to exist, because ofstream does not
    // create folders.
    fs::create_directories(p.parent_path(), ec);
    std::ofstream o(p, std::ios::binary);
    o.write(reinterpret_cast<const char*>(f.data.data()), (std::streamsize)f.data.size());
  }
  MkdiscOptions opt;
  opt.input_dir = in.string();
  opt.output_base = (fs::path(dir) / "disc").string();
  opt.boot_name = "MAIN.EXE";
  MkdiscResult result;
  char reason[512] = "";
  if (!mkdisc_build(opt, result, reason, sizeof reason)) {
    *why = reason;
    return "";
  }
  return opt.output_base + ".iso";
}

std::string guest_tty_text() {
  static char buf[1 << 16];
  size_t n = bus_tty_dump(buf, sizeof buf, nullptr);
  return std::string(buf, n);
}

static const GuestRunOptions* s_opt;
static GuestRunResult* s_result;
static uint64_t s_deadline;

static void watch() {
  if (s_opt->on_safe_point) s_opt->on_safe_point();
  static uint32_t calls;
  // The poll runs on calls 64, 128 and so on, so both the text and the deadline can be noticed up
  // to 63 calls late; on_safe_point above still runs on every call.
  if (++calls % 64) return;  // the TTY copy is not free
  if (s_opt->done_text && guest_tty_text().find(s_opt->done_text) != std::string::npos) {
    s_result->done = true;
    hle_scheduler_stop();
  } else if (platform_clock_ms() > s_deadline) {
    hle_scheduler_stop();
  }
}

GuestRunResult guest_run_disc(const GuestRunOptions& options) {
  GuestRunResult result;
  // Static because the bus and interrupt code are handed addresses inside it further down, which
  // must stay valid after this function returns.
  static CpuContext cpu;
  const BiosModuleDescriptor* bundled = bios_module_bundled();
  if (!bundled) {
    result.tty = "(no compiled-in BIOS)";
    return result;
  }

  sched_reset();
  sched_reset_hook();
  bus_tty_reset();
  bus_bios_load(OPENBIOS_PATH);
  if (!bios_module_activate(bundled)) {
    result.tty = "(the compiled-in BIOS does not take " OPENBIOS_PATH ")";
    return result;
  }
  bus_io_power_on_reset();
  gpu_power_on();
  dma_reset();
  mdec_reset();
  timer_reset();
  spu_init();
  sio_reset();
  exc_reset();
  cdrom_init(options.disc);
  MemcardConfig cards = {options.card1, options.card1 != nullptr, options.card2, options.card2 != nullptr};
  memcard_open_slots(nullptr, &cards);
  if (options.setup) options.setup();

  bus_overlay_region_floor_set(0x10000);
  bus_text_image_lo_set(0x10000);
  cpu_context_init(&cpu);
  hle_bios_configure(options.kernel_hle ? 1 : 0, options.skip_shell ? 1 : 0);
  cpu.pc = CPU_RESET_PC;
  cpu.cop0[COP0_SR] = CPU_RESET_SR;
  bus_sr_bind(&cpu.cop0[COP0_SR]);
  irq_bind_cause(&cpu.cop0[COP0_CAUSE]);

  s_opt = &options;
  s_result = &result;
  s_deadline = platform_clock_ms() + options.timeout_ms;
  app_safe_point_pump = watch;
  hle_scheduler_run(&cpu);
  hle_scheduler_stop_clear();
  // Unhooked before returning, since s_result points at the local result and s_opt at the caller's
  // options.
  app_safe_point_pump = nullptr;
  result.tty = guest_tty_text();
  // Catches text printed after the last poll, including when the deadline ended the run.
  if (options.done_text && result.tty.find(options.done_text) != std::string::npos) result.done = true;
  return result;
}
