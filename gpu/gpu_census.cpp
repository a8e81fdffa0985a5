// Primitive trace ("census"): one record per drawing command while switched
// on, in a ring allocated on first use, exported as CSV by frame range.
#include <cstdio>
#include <cstdlib>

#include "app/host_hooks.h"
#include "enhance/enhance.h"
#include "gpu/gpu.h"
#include "gpu/gpu_census.h"
#include "platform/file_io.h"

namespace {

// 2097152 records of 24 bytes each, so the ring takes 48 MiB once it is allocated.
constexpr uint64_t kRing = 1u << 21;

CensusRecord* s_ring = nullptr;
// Counts the records written since start-up and is never reset, so it also gives the next slot,
// modulo kRing.
uint64_t s_total = 0;
int s_on = 0;

}  // namespace

int gpu_set_census(int on) {
  s_on = on != 0;
  // Switching off keeps the ring and its records, so a trace can still be exported afterwards, and
  // switching on again continues it. A failed allocation leaves the census off, which the caller
  // sees as a result of 0.
  if (s_on && !s_ring) {
    s_ring = (CensusRecord*)calloc(kRing, sizeof(CensusRecord));
    if (!s_ring) {
      fprintf(stderr, "veldrun: census ring of %llu records could not be allocated\n", (unsigned long long)kRing);
      s_on = 0;
    }
  }
  return s_on;
}

int gpu_census_on() { return s_on; }
uint64_t gpu_census_count() { return s_total; }

void gpu_census_note(uint32_t op) {
  if (!s_on || !s_ring) return;
  const GpuState& g = g_gpu.regs;
  int x = 0, y = 0, xmin = 0, xmax = 0;
  gpu_decode_vertex(g.gp0_cmd_buf[1], &x, &y);
  gpu_gp0_x_extent(op, &xmin, &xmax);
  // A full ring overwrites its oldest record: number 2097152 lands in slot 0 again.
  CensusRecord& r = s_ring[s_total % kRing];
  r.frame = (uint32_t)host_frame_count;
  r.src = g.gp0_cmd_source_addr;
  r.cam_x = (int16_t)g.draw_offset_x;
  r.cam_y = (int16_t)g.draw_offset_y;
  r.x = (int16_t)x;
  r.y = (int16_t)y;
  r.xmin = (int16_t)xmin;
  r.xmax = (int16_t)xmax;
  r.base_x = (int16_t)g.display_area_x;
  r.opcode = (uint8_t)op;
  // The packet is classified only while a widescreen mode is set; otherwise tagged is 0.
  r.tagged = machine_hooks.widescreen_mode() != 0 && machine_hooks.widescreen_classify_packet() != 0;
  s_total++;
}

int64_t gpu_write_primitive_trace_csv(uint32_t first_frame, uint32_t last_frame, const char* path, char* err,
                                      size_t errlen) {
  if (!s_ring) return 0;
  if (!path) {
    if (err && errlen) snprintf(err, errlen, "no file named");
    return -1;
  }
  FILE* f = platform_fopen_for_write(path, PLATFORM_WRITE_TRUNCATE, err, errlen);
  if (!f) return -1;
  fputs("frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n", f);
  uint64_t n = s_total < kRing ? s_total : kRing;
  int64_t rows = 0;
  // Runs from oldest to newest. With s_total at 2097157, n is 2097152 and k starts at 5, the
  // oldest record still held.
  for (uint64_t k = s_total - n; k < s_total; k++) {
    const CensusRecord& r = s_ring[k % kRing];
    if (r.frame < first_frame || r.frame > last_frame) continue;
    fprintf(f, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame, r.src, r.cam_x, r.cam_y, r.x, r.y, r.xmin,
            r.xmax, r.base_x, r.opcode, r.tagged);
    rows++;
  }
  fclose(f);
  return rows;
}
