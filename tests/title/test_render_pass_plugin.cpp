// "test.render-passes", compiled only into the test build of the program: a
// frame-interpolation plugin for the bundled title. At activation it selects
// flip-driven hold blending; once per guest frame it prints hashes of main
// RAM, VRAM and SPU RAM (so that a run with passes can be compared with one
// without), and with the option "passes" set it runs the planned in-between
// passes of the 3D scene: each pass calls the title's extra-view routine (its
// address is the option "view") with the pass position. Presents come at the
// option "rate" per second. With "stereo" = d it
// also runs two stereo pairs on the scene's still picture, eyes offset by -d
// and +d and then by 0, and prints where the cube lies in each eye.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gl/gl_pass.h"
#include "gpu/gpu.h"
#include "mods/mods.h"
#include "mods/plugin_frame_interp.h"
#include "mods/plugin_host_api.h"
#include "mods/plugin_registry.h"
#include "present/render_pass.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/host_api.h"
#include "spu/spu.h"

namespace {

// The title's status record (guest/titles/firstlight/fl.h).
constexpr uint32_t kStatus = 0x801F0000u, kStatusMagic = 0x53544C46u;
constexpr uint32_t kScene3d = 1, kPhaseHolding = 2;
// Where the extra view returns to: above the title's stack, never code.
constexpr uint32_t kReturn = 0x801FFF00u;
// The scene frames of the stereo pairs (the still picture starts at 91).
constexpr uint32_t kPairFrame = 100, kZeroPairFrame = 101;

struct State {
  uint32_t view;      // the title's scene_3d_extra_view
  uint32_t passes;    // run in-between passes
  int32_t disparity;  // stereo eye offset, 0: no pairs
  uint32_t frames;
  uint64_t pass_frames, attempts, kept, problems;
  bool summary_done;
};
State s{};

uint32_t own_number(const char* option) {
  char text[32];
  return plugin_get_own_option(option, text, sizeof text) ? (uint32_t)strtoul(text, nullptr, 10) : 0;
}

uint64_t hash_bytes(const void* data, size_t n) {
  const uint8_t* p = (const uint8_t*)data;
  uint64_t h = 0xCBF29CE484222325ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001B3ull;
  }
  for (; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

RenderPassStats pass_stats() {
  RenderPassStats r;
  render_pass_stats_copy(&r);
  return r;
}

void problem(const char* what) {
  s.problems++;
  printf("test plugin: PROBLEM frame %u: %s\n", s.frames, what);
}

int draw_view(CpuContext* cpu, void*, uint32_t alpha_q16) {
  return host_api_call_guest(cpu, s.view, kReturn, alpha_q16, 0, 0, 0) != 0;
}

int draw_eye(CpuContext* cpu, void* offset, int eye) {
  const int32_t d = *(const int32_t*)offset;
  render_pass_set_view_translation(eye == 0 ? -d : d, 0, 0);
  return host_api_call_guest(cpu, s.view, kReturn, 0, 0, 0, 0) != 0;
}

// The drawn buffer: the title draws into the one not shown (y 0 or 240).
uint16_t drawn_buffer_y() {
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  return g.display_y == 0 ? 240 : 0;
}

// Centroid x of the cube in an eye picture: the pixels below the scene's
// text lines that differ from the background colour.
double cube_centroid(const std::vector<uint8_t>& rgba, int w, int h) {
  const int bg[3] = {0x20, 0x10, 0x08};
  double sum = 0, n = 0;
  for (int row = 0; row < h; row++) {
    const int y = h - 1 - row;  // rows come bottom first
    if (y < h / 6 || y >= h - h / 12) continue;
    for (int x = 0; x < w; x++) {
      const uint8_t* p = &rgba[((size_t)row * w + x) * 4];
      if (abs(p[0] - bg[0]) > 24 || abs(p[1] - bg[1]) > 24 || abs(p[2] - bg[2]) > 24) {
        sum += x;
        n++;
      }
    }
  }
  return n ? sum / n : -1;
}

// The driver sheds a pair while the pairs before it took longer than its
// frames allow (a slow or busy host) and runs one after 29 shed in a row; the
// plugin asks again in the same frame, so the pair still sees this frame's
// state and the shed attempts are counted in the driver's statistics.
constexpr int kPairTries = 30;

StereoStats stereo_stats() {
  StereoStats r;
  stereo_stats_copy(&r);
  return r;
}

void stereo_pair(int32_t d) {
  const RenderPassArgs pair{16, 8, 0, drawn_buffer_y(), 320, 240};
  int32_t offset = d;
  int ran = 0, tries = 0;
  while (!ran && tries < kPairTries) {
    const uint64_t shed = stereo_stats().shed;
    tries++;
    ran = stereo_pair_run(bus_bound_cpu(), &pair, draw_eye, &offset);
    if (!ran && stereo_stats().shed == shed) {
      const StereoStats st = stereo_stats();
      printf("test plugin: stereo pair refused (%s)\n", st.last_failure ? st.last_failure : "-");
      return;
    }
  }
  if (!ran) {
    printf("test plugin: stereo pair refused (shed %d times in a row)\n", tries);
    return;
  }
  std::vector<uint8_t> eye[2];
  int w = 0, h = 0;
  for (int e = 0; e < 2; e++) {
    eye[e].resize((size_t)4 << 22);
    if (!stereo_eye_read(e, eye[e].data(), eye[e].size(), &w, &h)) {
      printf("test plugin: stereo eye %d unreadable\n", e);
      return;
    }
    eye[e].resize((size_t)w * h * 4);
  }
  const StereoStats st = stereo_stats();
  printf("test plugin: stereo offset %d eyes %dx%d centroid %.3f %.3f identical %d views %d %d pairs %" PRIu64
         " attempts %" PRIu64 " shed %" PRIu64 " refused %" PRIu64 " failed %" PRIu64 "\n",
         d, w, h, cube_centroid(eye[0], w, h), cube_centroid(eye[1], w, h), eye[0] == eye[1] ? 1 : 0,
         st.eye_view[0][0], st.eye_view[1][0], st.pairs, st.attempts, st.shed, st.refused, st.failed);
}

void in_between_passes() {
  const RenderPassStats a = pass_stats();
  const RenderPassRequest request{20, 1, 0, 0, drawn_buffer_y(), 320, 240};
  const int kept = frame_interp_plugin_frame(bus_bound_cpu(), &request, draw_view, nullptr);
  const RenderPassStats b = pass_stats();
  const uint64_t attempts = b.pass_attempts - a.pass_attempts, checks = b.verify_checks - a.verify_checks;
  if (attempts == 0) return;
  s.pass_frames++;
  s.attempts += attempts;
  s.kept += (uint64_t)kept;
  char what[160];
  if (checks != attempts) {
    snprintf(what, sizeof what, "%" PRIu64 " passes, %" PRIu64 " verification checks", attempts, checks);
    problem(what);
  }
  if (b.verify_mismatch != a.verify_mismatch) problem("verification mismatch");
  if (!pass_verify_vram()) problem("VRAM differs after the pass");
  if ((uint64_t)kept != attempts) {
    snprintf(what, sizeof what, "%d of %" PRIu64 " passes kept (%s)", kept, attempts,
             b.last_failure.reason ? b.last_failure.reason : "-");
    problem(what);
  }
}

void summary() {
  const RenderPassStats r = pass_stats();
  PassGlCounters c{};
  pass_diag(&c);
  printf("test plugin: summary pass_frames %" PRIu64 " attempts %" PRIu64 " kept %" PRIu64 " problems %" PRIu64
         " verify_checks %" PRIu64 " verify_mismatch %" PRIu64 " aborted %" PRIu64 " promotions %" PRIu64
         " pass_presents %" PRIu64 " plans %" PRIu64 " last_failure %s\n",
         s.pass_frames, s.attempts, s.kept, s.problems, r.verify_checks, r.verify_mismatch, r.aborted, c.promotions,
         c.pass_presents, r.plans, r.last_failure.reason ? r.last_failure.reason : "-");
}

void on_frame() {
  s.frames++;
  const bool running = plugin_read32(kStatus) == kStatusMagic;
  const uint32_t scene = running ? plugin_read32(kStatus + 4) : 0;
  const uint32_t phase = running ? plugin_read32(kStatus + 8) : 0;
  const uint32_t scene_frame = running ? plugin_read32(kStatus + 12) : 0;
  if (s.passes && s.view && running && scene == kScene3d && bus_bound_cpu()) {
    in_between_passes();
    if (s.disparity && phase == kPhaseHolding && scene_frame == kPairFrame) stereo_pair(s.disparity);
    if (s.disparity && phase == kPhaseHolding && scene_frame == kZeroPairFrame) stereo_pair(0);
  }
  printf("test plugin: frame %u ram %016" PRIx64 " vram %016" PRIx64 " spu %016" PRIx64 "\n", s.frames,
         hash_bytes(g_mem.ram, g_mem.ram_size), hash_bytes(gpu_vram_base(), 1024 * 512 * 2),
         hash_bytes(spu_ram(), spu_ram_size()));
  // The title powers off right after its last scene: the summary comes once
  // the 3D scene is over.
  if (running && scene > kScene3d && !s.summary_done) {
    s.summary_done = true;
    summary();
  }
  fflush(stdout);
}

void activate() {
  s = State{};
  s.view = own_number("view");
  s.passes = own_number("passes");
  s.disparity = (int32_t)own_number("stereo");
  // Presents at the option "rate" per second: above the guest's rate, so
  // that some fall between two guest frames.
  if (!frame_interp_plugin_activate("test-render-passes", "passes", "rate", 0))
    printf("test plugin: hold blending refused\n");
  VeldrunV4::plugin_register_vblank("test.render-passes", on_frame);
}

const int s_registered = VeldrunV4::plugin_register_activate("test.render-passes", activate);

}  // namespace
