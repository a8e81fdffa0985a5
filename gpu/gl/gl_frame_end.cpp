// The end of each guest frame on the render thread's timeline: the frame-end
// record is queued while dynamic-resolution timing or frame generation wants
// the render thread's per-frame cost, and the executor opens and closes the
// timed frames around the records between two of them.
#include "gpu/gl/gl_frame_end.h"

#include <SDL.h>
#include <epoxy/gl.h>

#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_frame_timing.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_worker.h"
#include "present/present_thread.h"

namespace {

uint64_t now_ns() {
  return (uint64_t)((double)SDL_GetPerformanceCounter() * 1e9 / (double)SDL_GetPerformanceFrequency());
}

uint64_t present_wait_ns() {
  PresentThreadStats st{};
  present_thread_get_stats(&st);
  return st.wait_ns;
}

int timing_wanted() { return gl_dynres_timing_on() || framegen_active(); }

int gpu_timer_switch() {
  static int on = -1;
  if (on < 0) {
    const int queries = epoxy_has_gl_extension("GL_ARB_timer_query") || epoxy_gl_version() >= 33;
    on = gl_parse_gpu_timer(queries, getenv("PSX_DYNRES_GPU_TIMER"));
  }
  return on;
}

}  // namespace

void gl_frame_end_queue() {
  if (!timing_wanted()) return;
  void* p = gl_ring_alloc(GL_CMD_FRAME_END, 0, 4);
  if (!p) return;  // an untimed frame; the next one is measured again
  const int32_t zero = 0;
  memcpy(p, &zero, 4);
  gl_ring_commit();
}

void gl_frame_timing_on_record(uint16_t kind) {
  if (kind == GL_CMD_FRAME_END) {
    gl_frame_timing_end(now_ns(), gl_worker_idle_ns(), present_wait_ns());
    return;
  }
  if (!gl_frame_timing_is_open() && timing_wanted())
    gl_frame_timing_open(now_ns(), gl_worker_idle_ns(), present_wait_ns(), gpu_timer_switch());
}
