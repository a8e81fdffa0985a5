/*
 * Gives the fuzz targets a private folder for input files, a freshly powered machine and a way to
 * report failure. One process-wide string holds the folder's path: it is filled on the first
 * request, and the exit handler uses it to delete the folder. A folder or file that cannot be made
 * ends the process through fuzz_fail, so callers have no error value to check.
 */
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cdrom/cdrom.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/timers.h"
#include "runtime/bus/vblank.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "sio/sio.h"
#include "spu/spu.h"

namespace {
std::string s_dir;

void remove_dir() {
  std::error_code ec;
  if (!s_dir.empty()) std::filesystem::remove_all(s_dir, ec);
}
}  // namespace

const std::string& fuzz_temp_dir() {
  if (s_dir.empty()) {
    // Inputs are rewritten on every run: a memory file system keeps that
    // cheap (a disk's truncations cost more than most readers themselves).
    const char* base = getenv("TMPDIR");
    if (!base || !*base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = std::string(base) + "/veldrun_fuzz_XXXXXX";
    // mkdtemp fills in the X's in place, so templ holds the real name only after this call.
    if (!mkdtemp(templ.data())) fuzz_fail("cannot make a temporary folder");
    s_dir = templ;
    atexit(remove_dir);
  }
  return s_dir;
}

std::string fuzz_write_file(const char* name, const uint8_t* data, size_t size) {
  std::string path = fuzz_temp_dir() + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fuzz_fail("cannot write the input file");
  // write may take fewer bytes than asked, so the rest goes round again. With size 0 the loop is
  // skipped and the truncated file stays empty.
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) fuzz_fail("cannot write the input file");
    data += n;
    size -= (size_t)n;
  }
  close(fd);
  return path;
}

void fuzz_machine_power_on(CpuContext* cpu) {
  // Both bindings are dropped before the resets and made again only after cpu_context_init, so
  // neither points into a context that is still being set up.
  irq_bind_cause(nullptr);
  bus_sr_bind(nullptr);
  bus_ram_size_apply();
  bus_io_power_on_reset();
  bus_page_tracking_reset();
  g_sched = SchedState{};
  sched_reset();
  vblank_set_standard(0);
  vblank_reset();
  dma_reset();
  mdec_reset();
  timer_reset();
  spu_init();
  sio_reset();
  exc_reset();
  gpu_select_backend(0);
  gpu_power_on();
  cdrom_init(nullptr);
  cpu_context_init(cpu);
  bus_sr_bind(&cpu->cop0[COP0_SR]);
  irq_bind_cause(&cpu->cop0[COP0_CAUSE]);
}

void fuzz_fail(const char* what) {
  fprintf(stderr, "fuzz: %s\n", what);
  fflush(stderr);
  abort();
}
