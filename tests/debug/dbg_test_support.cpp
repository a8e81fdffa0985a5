/*
 * Puts the test machine into a known state, runs debug commands by handing request lines straight
 * to the command table, and decodes the images commands write. Machine setup comes first, because
 * it binds the CPU context that later requests act on. A run brackets the request between opening
 * and closing the shared reply buffer, then copies the text out, so a caller's string survives the
 * next run.
 */
#include "tests/debug/dbg_test_support.h"

#include <cstdlib>
#include <string>

#include "debug/dbg_internal.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "tests/support/test_machine.h"
#include "textures/texture_image.h"

void dbg_test_machine(CpuContext* cpu) {
  test_machine_reset(cpu);
  dbg_set_cpu_context(cpu);
  gpu_select_backend(0);
  gpu_power_on();
  gpu_gp1_write(0x08000001u);                                // 320 wide, NTSC, 15-bit
  gpu_gp1_write(0x06000000u | (3072u << 12) | 512u);          // full horizontal range
  gpu_gp1_write(0x07000000u | (256u << 10) | 16u);            // 240 lines
  gpu_gp1_write(0x05000000u);                                 // display area at 0,0
  gpu_gp1_write(0x03000000u);                                 // display on
  // Goes through the real GP0 port.
  gpu_gp0_write(0);
}

std::string dbg_test_run(const std::string& line) {
  g_dbg.table = dbg_commands;
  dbg_reply_begin();
  dbg_run_request(line.c_str());
  // The id is read from the line a second time here; a request without one is closed with id 0.
  dbg_reply_end(dbg_arg_int(line.c_str(), "id", 0));
  return g_dbg_reply.length ? std::string(g_dbg_reply.data, g_dbg_reply.length) : std::string();
}

std::string dbg_test_temp_dir(const char* tag) {
  std::string templ = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/veldrun_dbg_" + tag + "_XXXXXX";
  // mkdtemp replaces the X's inside templ itself and returns a pointer into it, hence the writable
  // buffer and the copy made on return.
  char* d = mkdtemp(templ.data());
  return d ? std::string(d) : std::string();
}

std::vector<uint8_t> dbg_test_read_png_rgb(const std::string& path, int* w, int* h) {
  TextureImageData d;
  std::vector<uint8_t> rgb;
  *w = *h = 0;
  if (!texture_image_load_file(path.c_str(), 64ull << 20, &d, nullptr)) return rgb;
  // Pixels take four bytes; the first three are kept and the fourth dropped, so 10,20,30,255
  // becomes 10,20,30.
  for (size_t i = 0; i < d.pixels.size(); i += 4) rgb.insert(rgb.end(), &d.pixels[i], &d.pixels[i] + 3);
  *w = (int)d.width;
  *h = (int)d.height;
  return rgb;
}
