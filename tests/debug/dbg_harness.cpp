// A stand-in for the program's emulation thread: the test machine with the
// software GPU, the debug server, and a loop that polls it and counts frames.
// Usage: dbg_harness <port> <output dir>
#include <cstdio>
#include <cstdlib>
#include <time.h>
#include <unistd.h>

#include "app/fatal.h"
#include "debug/dbg.h"
#include "gpu/gpu.h"
#include "runtime/bus/memory.h"
#include "app/host_hooks.h"
#include "tests/debug/dbg_test_support.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: dbg_harness <port> <output dir>\n");
    return 2;
  }
  static CpuContext cpu;
  dbg_test_machine(&cpu);
  for (int i = 0; i < 32; i++) cpu.gpr[i] = i ? 0x11111111u * (uint32_t)(i & 15) : 0;
  cpu.pc = 0xBFC00000u;
  for (unsigned i = 0; i < 256; i++) g_mem.bios_rom[i] = (uint8_t)(i ^ 0x5A);
  uint16_t* v = gpu_vram_base();
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 320; x++) v[y * 1024 + x] = (uint16_t)(x ^ y);
  dbg_set_output_dir(argv[2]);
  dbg_server_start(atoi(argv[1]));
  int listening = 0;
  dbg_server_status(&listening, nullptr, nullptr);
  if (!listening) return 3;
  for (long ms = 0; ms < 120000; ms++) {
    dbg_dispatch_command();
    if (app_quit_requested()) {
      dbg_server_shutdown();
      return 0;
    }
    if (ms % 16 == 0) host_frame_count++;
    usleep(1000);
  }
  fprintf(stderr, "dbg_harness: nobody sent quit\n");
  return 4;
}
