// Threaded GL rendering: the render thread works on a private copy of the
// CPU-side VRAM image and executes the ring's records; the emulation thread
// takes the context (and the main image) whenever it must see a result, and
// the end-of-frame hook hands it back while threaded rendering is eligible.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_frame_end.h"
#include "gpu/gl/gl_frame_timing.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_frame_perf.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/gpu.h"
#include "textures/texpack.h"
#include "gpu/gpu_backend.h"
#include "gpu/soft.h"

namespace {
int s_running = 0;
uint16_t* s_main = nullptr;
uint16_t* s_private = nullptr;
int s_frames = 0;
int s_present_wanted = 0, s_present_slots = 3;

int eligible() {
  return g_gl.context && g_gl.active && !g_vtrack.depth24_authority && !g_vtrack.dual_raster &&
         !gpu_display_is_24bit() && !gl_blend_enabled() && gpu_backend_kind() == 1;
}

void use_image(uint16_t* image) {
  g_vtrack.vram = image;
  soft_set_vram(image);
  texpack_bind_vram(image);
}
}  // namespace

void gl_worker_context(void*, int current) {
  if (current) {
    SDL_GL_MakeCurrent(g_gl.window, g_gl.context);
  } else {
    // In-between frames stop with the context: the held real frame is shown.
    if (gl_on_render_thread()) framegen_plan_stop();
    glFlush();
    SDL_GL_MakeCurrent(g_gl.window, nullptr);
    // A frame timed across the hand-over would count the other thread's work.
    if (gl_on_render_thread()) gl_frame_timing_context_lost();
    // Whatever the other thread draws never reaches the frame capture.
    if (gl_on_render_thread() && framegen_active()) framegen_capture_restart();
  }
}

// The emulation thread now holds the context: it works on the main image,
// which takes everything the render thread's copy gained.
void gl_handover_to_caller() {
  if (!s_running || !s_private || !s_main) return;
  memcpy(s_main, s_private, 1024 * 512 * 2);
  use_image(s_main);
}

int gl_render_thread_running() { return s_running; }
int gl_render_thread_frames_in_flight() { return s_frames; }

void gl_set_present_thread(int wanted, int slots) {
  s_present_wanted = wanted;
  s_present_slots = slots < 3 ? 2 : (slots > 4 ? 4 : slots);
}

int gl_render_thread_start(int frames_in_flight) {
  // The frame loop's GPU query must not stay open on a context the render
  // thread takes over.
  gl_frame_perf_close_query();
  if (s_running) return 1;
  if (!g_gl.context || !g_gl.active || !g_vtrack.vram || !eligible()) return 0;
  s_private = (uint16_t*)malloc(1024 * 512 * 2);
  if (!s_private) return 0;
  SDL_SetHint("SDL_MAC_OPENGL_ASYNC_DISPATCH", "1");
  gl_flush_vram_uploads();
  memcpy(s_private, g_vtrack.vram, 1024 * 512 * 2);
  s_main = g_vtrack.vram;
  use_image(s_private);
  gl_wide_view_state_reset();  // the first queued record sends it again
  s_running = 1;
  // Swaps move to the present thread while the caller still holds the context.
  if (s_present_wanted && !gl_present_thread_active()) gl_present_thread_begin(s_present_slots);
  s_frames = frames_in_flight < 1 ? 1 : (frames_in_flight > 8 ? 8 : frames_in_flight);
  GlWorkerConfig cfg = {};
  cfg.ring_bytes = 0x2000000;
  cfg.frames_in_flight = s_frames;
  cfg.execute = gl_execute_record;
  cfg.context = gl_worker_context;
  cfg.user = nullptr;
  cfg.timer = gl_render_thread_timer;
  if (!gl_worker_start(&cfg)) {
    gl_present_thread_end();
    s_running = 0;
    use_image(s_main);
    free(s_private);
    s_private = nullptr;
    return 0;
  }
  gpu_refresh_gl_backend();
  return 1;
}

void gl_render_thread_stop() {
  if (!s_running) return;
  int held = gl_context_held();
  gl_worker_stop();
  // The caller holds the context again: the queued slots are shown, then the
  // slot objects go.
  gl_present_thread_end();
  if (!held) memcpy(s_main, s_private, 1024 * 512 * 2);
  s_running = 0;
  use_image(s_main);
  free(s_private);
  s_private = nullptr;
  gpu_refresh_gl_backend();
}

void gl_sync_render_thread(const char* reason) {
  if (!s_running || gl_on_render_thread() || gl_context_held()) return;
  gl_acquire_context(reason);
  gl_handover_to_caller();
}

int gl_should_queue() {
  if (!s_running || gl_on_render_thread() || gl_context_held()) return 0;
  if (gpu_display_is_24bit()) {
    gl_sync_render_thread("depth24");
    return 0;
  }
  // The render thread composes wide displays by the state of the frames it
  // runs: it follows them in the ring when it changed.
  int view[3];
  if (gl_wide_view_state_due(view)) {
    void* p = gl_ring_alloc(GL_CMD_WIDE_STATE, 0, sizeof view);
    if (p) {
      memcpy(p, view, sizeof view);
      gl_ring_commit();
    }
  }
  return 1;
}

// The producer's waits on the ring since the last frame: frame generation
// judges at the next real present whether the render thread fell behind.
static void note_producer_waits() {
  static uint64_t s_waited_ns = 0;
  GlWorkerStats st;
  gl_worker_get_stats(&st);
  const uint64_t waited = st.backpressure_ns + st.ring_full_ns;
  framegen_note_frame_end(waited > s_waited_ns ? waited - s_waited_ns : 0);
  s_waited_ns = waited;
}

void gl_render_thread_end_frame() {
  if (!s_running) return;
  note_producer_waits();
  if (gl_context_held()) {
    // The 24-bit latch follows the display before eligibility is judged.
    gl_prepare_target();
    if (eligible()) {
      memcpy(s_private, s_main, 1024 * 512 * 2);
      use_image(s_private);
      gl_release_context();
    }
  } else if (!eligible()) {
    gl_sync_render_thread("ineligible");
  }
  if (!gl_context_held()) gl_frame_end_queue();
  gl_ring_end_frame();
}

int gl_queue_fbo_peek(int x, int y, int w, int h, uint16_t* out) {
  if (!gl_should_queue()) return fbo_peek(x, y, w, h, out);
  if (!out || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > 1024 || y + h > 512) return 0;
  uint8_t* p = (uint8_t*)gl_ring_alloc(GL_CMD_FBO_PEEK, 0, 24);
  // A peek the ring cannot take runs here instead of being dropped.
  if (!p) return fbo_peek(x, y, w, h, out);
  int32_t v[4] = {x, y, w, h};
  memcpy(p, v, 16);
  memcpy(p + 16, &out, sizeof out);
  gl_ring_commit();
  return 1;
}
