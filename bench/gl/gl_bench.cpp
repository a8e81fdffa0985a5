// Ring hand-over cost per recorded command (producer side and end to end)
// and the OpenGL back end's CPU-to-VRAM upload and full read-back throughput
// at internal scale 1 and 4; batched sprites and rectangles of a 2D frame with
// the primitives each draw call carries.
#include <SDL.h>
#include <epoxy/gl.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_dynres.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_framegen_capture.h"
#include "gpu/gl/gl_framegen_redraw.h"
#include "gpu/gl/gl_framegen_wide.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_present_record.h"
#include "gpu/gl/gl_reproject.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "present/framegen_solver.h"
#include "tests/gpu/camera_scene_gl.h"

namespace {

void exec_nothing(void*, const GlCmdHeader*, const uint8_t*) {}
void ctx_nothing(void*, int) {}

GlWorkerConfig ring_config() {
  GlWorkerConfig c{};
  c.ring_bytes = 0x2000000;
  c.frames_in_flight = 2;
  c.execute = exec_nothing;
  c.context = ctx_nothing;
  return c;
}

// A typical primitive record: seven 4-byte fields.
void put_record() {
  void* p = gl_ring_alloc(9, 0, 28);
  if (p) memset(p, 0, 28);
  gl_ring_commit();
}

void BM_RingProducer(benchmark::State& state) {
  GlWorkerConfig c = ring_config();
  gl_worker_start(&c);
  int64_t n = 0;
  for (auto _ : state) {
    put_record();
    if (++n % 4096 == 0) gl_ring_end_frame();
  }
  gl_worker_stop();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_RingProducer);

void BM_RingEndToEnd(benchmark::State& state) {
  GlWorkerConfig c = ring_config();
  gl_worker_start(&c);
  const int batch = 4096;
  for (auto _ : state) {
    for (int i = 0; i < batch; i++) put_record();
    gl_ring_drain();
  }
  gl_worker_stop();
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RingEndToEnd)->UseRealTime();

SDL_Window* g_window = nullptr;
int g_scale = 0;

bool gl_at(int scale) {
  if (!g_window) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    g_window = SDL_CreateWindow("bench", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!g_window) return false;
  }
  if (g_scale == scale && gl_active()) return true;
  gl_shutdown();
  gl_set_scale(scale);
  if (!gl_init(g_window)) return false;
  gpu_power_on();
  gl_direct_ops.init(gpu_vram_base());
  g_scale = scale;
  return true;
}

void BM_GlUpload(benchmark::State& state) {
  if (!gl_at((int)state.range(0))) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  std::vector<uint16_t> pixels(1024 * 512);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = (uint16_t)(i * 2654435761u >> 16);
  for (auto _ : state) {
    gl_upload(0, 0, 1024, 512, pixels.data());
    flush_cpu_uploads();
    uint16_t one;
    fbo_peek(0, 0, 1, 1, &one);  // waits for the GPU
  }
  state.SetBytesProcessed(state.iterations() * 1024 * 512 * 2);
}
BENCHMARK(BM_GlUpload)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlReadBack(benchmark::State& state) {
  if (!gl_at((int)state.range(0))) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  std::vector<uint16_t> words(1024 * 512);
  for (auto _ : state) {
    // The whole VRAM drawn by GL (a fill), then packed and read back.
    gl_fill(0, 0, 1024, 512, 0x1234);
    gl_sync_cpu_vram();
  }
  state.SetBytesProcessed(state.iterations() * 1024 * 512 * 2);
}
BENCHMARK(BM_GlReadBack)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 2D frame: 400 opaque 16x16 sprites and 100 flat rectangles in one
// drawing state, then the frame's read of VRAM.
void BM_GlSpriteFrame(benchmark::State& state) {
  if (!gl_at((int)state.range(0))) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  gl_set_draw_area(0, 0, 1023, 511);
  gl_set_blend_mode(0, 0);
  gl_set_mask_bits(0, 0);
  gl_set_texture_tint(128, 128, 128, 0);
  uint64_t calls0, prims0;
  gl_batch_counts(&calls0, &prims0);
  for (auto _ : state) {
    for (int i = 0; i < 400; i++) gl_draw_textured_rect((i % 20) * 16, (i / 20) * 12, 16, 16, 0, 0, 0, 480, 9);
    for (int i = 0; i < 100; i++) gl_draw_rect(320 + (i % 10) * 8, (i / 10) * 8, 8, 8, (uint16_t)(i * 331));
    gl_sync_cpu_vram();
  }
  uint64_t calls1, prims1;
  gl_batch_counts(&calls1, &prims1);
  state.counters["prims_per_draw"] = calls1 > calls0 ? (double)(prims1 - prims0) / (double)(calls1 - calls0) : 0.0;
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_GlSpriteFrame)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// One dynamic-resolution step down and back up (4x -> arg -> 4x), each
// finished on the GPU before the clock stops.
void BM_GlDynresStep(benchmark::State& state) {
  if (!gl_at(4) || set_dynamic_resolution(1) != 4) {
    state.SkipWithError("no OpenGL 3.3 core context at 4x");
    return;
  }
  const int to = (int)state.range(0);
  uint16_t one;
  for (auto _ : state) {
    gl_dynres_set_scale(to);
    fbo_peek(0, 0, 1, 1, &one);
    gl_dynres_set_scale(4);
    fbo_peek(0, 0, 1, 1, &one);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  set_dynamic_resolution(0);
}
BENCHMARK(BM_GlDynresStep)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One reprojected in-between frame of a 320x240 display (a camera-tracked
// plane and a HUD rectangle): the warp and fill passes at the scale, the
// depth/class pass cached as between the frames of one real frame.
void BM_GlFramegenReproject(benchmark::State& state) {
  const int scale = (int)state.range(0);
  if (!gl_at(scale) || !framegen_build_reproject_shaders()) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  const int w = 320, h = 240;
  FramegenCapture cap{};
  framegen_capture_reset(&cap);
  cap.scale = scale;
  FramegenDisplayKey key{0, 0, w, h};
  framegen_capture_note_key(&cap, &key);
  auto rec = [&](uint16_t kind, std::vector<int32_t> words) {
    framegen_capture_record(&cap, kind, 0, (const uint8_t*)words.data(), (uint32_t)(words.size() * 4));
  };
  rec(GL_CMD_DRAW_AREA, {0, 0, w - 1, h - 1});
  rec(GL_CMD_DRAW_OFFSET, {160, 120});
  const int tri[2][6] = {{0, 0, w, 0, 0, h}, {w, 0, w, h, 0, h}};
  for (int t = 0; t < 2; ++t) {
    FramegenProjection p{};
    for (int k = 0; k < 3; ++k) {
      const int x = tri[t][2 * k], y = tri[t][2 * k + 1];
      p.ids[k] = 1u + (uint32_t)(t * 3 + k);
      p.sx[k] = (float)x, p.sy[k] = (float)y;
      p.view[k][0] = (float)(x - 160) * 400 / 256, p.view[k][1] = (float)(y - 120) * 400 / 256;
      p.view[k][2] = 400, p.h[k] = 256;
    }
    framegen_capture_record(&cap, GL_CMD_FRAMEGEN_PROJECTION, 0, (const uint8_t*)&p, sizeof p);
    rec(GL_CMD_FLAT_TRIANGLE, {tri[t][0], tri[t][1], tri[t][2], tri[t][3], tri[t][4], tri[t][5], 0x1234});
  }
  rec(GL_CMD_RECT, {8, 8, 100, 40, 0x7FFF});
  framegen_capture_close_for(&cap, 0);
  std::vector<VertexPlacement> pl(6, VertexPlacement{kPlaceCamera, 0, 1, {0, 0, 0}});
  CameraSolve solve{};
  solve.ok = 1;
  solve.view_count = 1;
  solve.views[0].ok = 1;
  solve.views[0].area[2] = (float)w, solve.views[0].area[3] = (float)h;
  solve.views[0].rotation[0] = 1;
  solve.views[0].translation[0] = 6.25;
  const GLuint src = gl_create_texture(GL_RGBA8, w * scale, h * scale, GL_RGBA, GL_UNSIGNED_BYTE);
  GLuint src_fbo = 0, dst_fbo = 0;
  gl_create_framebuffer(&src_fbo, src, 0);
  const GLuint dst = gl_create_texture(GL_RGBA8, w * scale, h * scale, GL_RGBA, GL_UNSIGNED_BYTE);
  gl_create_framebuffer(&dst_fbo, dst, 0);
  FramegenFrameImage image{src_fbo, src, w * scale, h * scale, scale};
  FramegenRenderArgs a{&cap.slots[0], nullptr, &image, nullptr, &solve, pl.data(), 0.5, dst_fbo, 0, 0, w, h, 0,
                       scale, 1};
  // Shader build, depth/class target and pass happen once per real frame.
  if (!framegen_render_frame(&a)) {
    state.SkipWithError("reprojection refused");
    return;
  }
  glFinish();
  for (auto _ : state) {
    if (!framegen_render_frame(&a)) {
      state.SkipWithError("reprojection refused");
      break;
    }
    glFinish();
  }
  glDeleteFramebuffers(1, &src_fbo);
  glDeleteFramebuffers(1, &dst_fbo);
  const GLuint textures[2] = {src, dst};
  glDeleteTextures(2, textures);
  framegen_capture_free(&cap);
}
BENCHMARK(BM_GlFramegenReproject)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The real picture the redraw below replays, drawn as the title draws it:
// the yardstick for the redraw's cost.
void BM_GlCameraPicture(benchmark::State& state) {
  if (!gl_at((int)state.range(0))) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  FramegenCapture cap{};
  framegen_capture_reset(&cap);
  for (auto _ : state) {
    camscene::gl_picture(&cap, 12);
    glFinish();
  }
  framegen_capture_free(&cap);
}
BENCHMARK(BM_GlCameraPicture)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// One redrawn in-between frame of the title's camera scene (pictures 10 and
// 12, the camera solved between them): VRAM backup, the replay of about 500
// triangles at their half-way places, the copy out and the restore.
void BM_GlFramegenRedraw(benchmark::State& state) {
  const int scale = (int)state.range(0);
  if (!gl_at(scale)) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  FramegenCapture cap{};
  framegen_capture_reset(&cap);
  cap.scale = scale;
  const FramegenDisplayKey key{0, 0, 320, 240};
  const int index = framegen_capture_note_key(&cap, &key);
  camscene::gl_picture(&cap, 10);
  framegen_capture_close_for(&cap, index);
  camscene::gl_picture(&cap, 12);
  framegen_capture_close_for(&cap, index);
  const FramegenCaptureSlot* other = &cap.slots[0];
  const FramegenCaptureSlot* slot = &cap.slots[1];
  CameraSolverParams prm;
  framegen_solver_defaults(&prm);
  CameraSolve solve{};
  std::vector<VertexPlacement> pl(3 * (slot->prims.count + other->prims.count) + 3);
  if (!framegen_estimate_camera(&other->prims, &slot->prims, &prm, &solve, pl.data())) {
    state.SkipWithError("camera not solved");
    return;
  }
  const GLuint dst = gl_create_texture(GL_RGBA8, 320 * scale, 240 * scale, GL_RGBA, GL_UNSIGNED_BYTE);
  GLuint dst_fbo = 0;
  gl_create_framebuffer(&dst_fbo, dst, 0);
  const FramegenRedrawArgs a{slot, other, &solve, pl.data(), 0.5, dst_fbo, 0, 0};
  // The backup surfaces are made by the first frame only.
  if (!framegen_redraw_frame(&a, nullptr)) {
    state.SkipWithError("redraw refused");
    return;
  }
  glFinish();
  for (auto _ : state) {
    if (!framegen_redraw_frame(&a, nullptr)) {
      state.SkipWithError("redraw refused");
      break;
    }
    glFinish();
  }
  state.counters["prims"] = (double)slot->prims.count;
  glDeleteFramebuffers(1, &dst_fbo);
  glDeleteTextures(1, &dst);
  framegen_capture_free(&cap);
  framegen_redraw_release();
}
BENCHMARK(BM_GlFramegenRedraw)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// A present of the 320x240 display at the top left of VRAM: arg 0 the real
// frame (drawn into since the last present), arg 1 an in-between frame shown
// from its own target (the newer picture copied in, then the present path),
// each finished on the GPU.
void BM_GlPresentRealVsGenerated(benchmark::State& state) {
  if (!gl_at(2)) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  GlOverlayImage none[GL_PRESENT_IMAGES] = {};
  std::vector<uint8_t> rec(gl_present_record_bytes(none));
  const int32_t args[7] = {0, 0, 320, 240, 0, 0, (64 << 16) | 64};
  gl_present_record_pack(rec.data(), 0, none, 0.0f, args, 7);
  const bool generated = state.range(0) == 1;
  gl_set_draw_area(0, 0, 1023, 511);
  gl_fill(0, 0, 320, 240, 0x1234);
  const FramegenFrameImage* image = gl_framegen_keep_image(0, 0, 320, 240);
  GLuint texture = 0;
  const GLuint target = gl_framegen_target(&texture);
  if (!image || !target) {
    state.SkipWithError("no generation target");
    return;
  }
  for (auto _ : state) {
    gl_fill(0, 0, 320, 240, 0x1234);
    if (generated) {
      gl_blit_rect(image->fbo, target, 0, 0, 0, 0, 640, 480);
      gl_present_generated(texture, rec.data(), rec.size());
    } else {
      gl_run_queued_present(rec.data(), rec.size());
    }
    glFinish();
  }
}
BENCHMARK(BM_GlPresentRealVsGenerated)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The camera scene at scale 2, each finished on the GPU: arg 0 a real frame
// (picture 12 drawn and presented), arg 1 its present alone, arg 2 a redrawn
// in-between frame shown (picture 12 copied into the target, picture 10's
// draws replayed over it with the solved camera half way, the present).
void BM_GlCameraRealVsRedrawn(benchmark::State& state) {
  if (!gl_at(2)) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  GlOverlayImage none[GL_PRESENT_IMAGES] = {};
  std::vector<uint8_t> rec(gl_present_record_bytes(none));
  const int32_t args[7] = {0, 0, 320, 240, 0, 0, (64 << 16) | 64};
  gl_present_record_pack(rec.data(), 0, none, 0.0f, args, 7);
  FramegenCapture cap{};
  framegen_capture_reset(&cap);
  cap.scale = 2;
  const FramegenDisplayKey key{0, 0, 320, 240};
  const int index = framegen_capture_note_key(&cap, &key);
  camscene::gl_picture(&cap, 10);
  framegen_capture_close_for(&cap, index);
  camscene::gl_picture(&cap, 12);
  framegen_capture_close_for(&cap, index);
  const FramegenCaptureSlot* older = &cap.slots[0];
  const FramegenCaptureSlot* newer = &cap.slots[1];
  CameraSolverParams prm;
  framegen_solver_defaults(&prm);
  CameraSolve solve{};
  std::vector<VertexPlacement> pl(3 * (newer->prims.count + older->prims.count) + 3);
  // As the planner solves under redraw: the older frame is replayed.
  if (!framegen_estimate_camera(&newer->prims, &older->prims, &prm, &solve, pl.data())) {
    state.SkipWithError("camera not solved");
    return;
  }
  const FramegenFrameImage* image = gl_framegen_keep_image(0, 0, 320, 240);
  GLuint texture = 0;
  const GLuint target = gl_framegen_target(&texture);
  if (!image || !target) {
    state.SkipWithError("no generation target");
    return;
  }
  FramegenRedrawArgs a{older, newer, &solve, pl.data(), 0.5, target, 0, 0};
  const int64_t what = state.range(0);
  FramegenCapture scratch{};
  framegen_capture_reset(&scratch);
  for (auto _ : state) {
    if (what == 0) {
      camscene::gl_picture(&scratch, 12);
      gl_run_queued_present(rec.data(), rec.size());
    } else if (what == 1) {
      gl_fill(0, 0, 1, 1, 0x0842);  // not skipped as unchanged
      gl_run_queued_present(rec.data(), rec.size());
    } else {
      gl_blit_rect(image->fbo, target, 0, 0, 0, 0, 640, 480);
      if (!framegen_redraw_frame(&a, nullptr)) {
        state.SkipWithError("redraw refused");
        break;
      }
      gl_present_generated(texture, rec.data(), rec.size());
    }
    glFinish();
  }
  framegen_capture_free(&scratch);
  framegen_capture_free(&cap);
  framegen_redraw_release();
}
BENCHMARK(BM_GlCameraRealVsRedrawn)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The camera scene on a native-wide display (424 wide, 52-pixel bars) at
// scale 2, each finished on the GPU: arg 0 a real frame (picture 12 drawn
// into VRAM and the wide surface, the wide present), arg 1 a redrawn
// in-between frame shown at the wide width (the real wide rows copied into
// the wide target, the surface backed up, picture 10's draws replayed over
// it half way, the rows copied out, the surface put back, the wide present).
void BM_GlCameraWideRealVsRedrawn(benchmark::State& state) {
  if (!gl_at(2)) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  gl_wide_configure(424, 52);
  GlOverlayImage none[GL_PRESENT_IMAGES] = {};
  std::vector<uint8_t> rec(gl_present_record_bytes(none));
  const int32_t args[7] = {0, 0, 0, 240, 8, 0, (64 << 16) | 64};
  gl_present_record_pack(rec.data(), 0, none, 0.0f, args, 7);
  auto wide_picture = [](FramegenCapture* c, unsigned t) {
    const int32_t x = 0;
    framegen_capture_record(c, GL_CMD_WIDE_BEGIN, 0, (const uint8_t*)&x, 4);
    gl_wide_begin(0);
    camscene::gl_picture(c, t);
    framegen_capture_record(c, GL_CMD_WIDE_END, 0, (const uint8_t*)&x, 4);
    gl_wide_end();
  };
  FramegenCapture cap{};
  framegen_capture_reset(&cap);
  cap.scale = 2;
  cap.wide_width = 424;
  const FramegenDisplayKey key{0, 0, 320, 240};
  const int index = framegen_capture_note_key(&cap, &key);
  wide_picture(&cap, 10);
  framegen_capture_close_for(&cap, index);
  wide_picture(&cap, 12);
  framegen_capture_close_for(&cap, index);
  const FramegenCaptureSlot* older = &cap.slots[0];
  const FramegenCaptureSlot* newer = &cap.slots[1];
  CameraSolverParams prm;
  framegen_solver_defaults(&prm);
  CameraSolve solve{};
  std::vector<VertexPlacement> pl(3 * (newer->prims.count + older->prims.count) + 3);
  if (!framegen_estimate_camera(&newer->prims, &older->prims, &prm, &solve, pl.data())) {
    state.SkipWithError("camera not solved");
    return;
  }
  const FramegenFrameImage* image = gl_framegen_keep_wide_image(0, 0, 240);
  GLuint texture = 0;
  const GLuint target = gl_framegen_wide_target(2, &texture);
  if (!image || !target) {
    state.SkipWithError("no generation target");
    return;
  }
  FramegenRedrawArgs a{older, newer, &solve, pl.data(), 0.5, target, 0, 0};
  a.wide = 1;
  const bool redrawn = state.range(0) == 1;
  FramegenCapture scratch{};
  framegen_capture_reset(&scratch);
  for (auto _ : state) {
    if (!redrawn) {
      wide_picture(&scratch, 12);
      gl_run_queued_present(rec.data(), rec.size());
    } else {
      gl_blit_rect(image->fbo, target, 0, 0, 0, 0, image->width, image->height);
      if (!framegen_redraw_frame(&a, nullptr)) {
        state.SkipWithError("redraw refused");
        break;
      }
      gl_present_generated(texture, rec.data(), rec.size());
    }
    glFinish();
  }
  framegen_capture_free(&scratch);
  framegen_capture_free(&cap);
  framegen_redraw_release();
  gl_framegen_wide_release();
  gl_wide_configure(0, 0);
}
BENCHMARK(BM_GlCameraWideRealVsRedrawn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
