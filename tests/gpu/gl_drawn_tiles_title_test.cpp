// The drawn-tile bitmap over real frames: GP0 words the bundled title sent
// (start-up, its 2D scene, its 3D scene) are replayed into the OpenGL back
// end frame by frame, and after each frame the bitmap must equal the 16 x 16
// tiles under what that frame drew, worked out here from the words alone:
// primitives clipped by the drawing area, fills, copies and uploads at their
// (wrapping) destinations.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_internal.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

// Runs the same recorded command words through two readers, at scales 1 and 2: the GL back end,
// which marks its tile bitmap, and Model, a small parser that works out the tiles without drawing.
// For each frame the bitmap is cleared, both sides take the words, and the results are compared as
// text. Drawing area and offset carry over between frames, so frames must run in file order with
// one Model per scale.
struct Frame {
  std::string name;
  std::vector<uint32_t> words;
};

// A line beginning with the word frame opens a frame, and the hex lines after it fill it. Words
// before the first frame make the whole result empty, as does a file that cannot be opened; the
// caller's count check then fails.
std::vector<Frame> load_frames(const std::string& path) {
  std::vector<Frame> frames;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("frame", 0) == 0) {
      frames.push_back({line, {}});
      continue;
    }
    if (frames.empty()) return {};
    std::istringstream hex(line);
    std::string w;
    while (hex >> w) frames.back().words.push_back((uint32_t)std::stoul(w, nullptr, 16));
  }
  return frames;
}

using Tiles = std::vector<uint64_t>;  // 32 rows of 64 tile bits

// Both ends are inclusive and must lie inside VRAM, since nothing is clamped here.
void set_tiles(Tiles& t, int x0, int y0, int x1, int y1) {
  for (int y = y0; y <= y1; y++)
    for (int x = x0; x <= x1; x++) t[y / 16] |= 1ull << (x / 16);
}

// A destination in VRAM that wraps at column 1024 and row 512.
void set_wrapped(Tiles& t, int x, int y, int w, int h) {
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i += 16) {
      const int cx = (x + i) & 1023, cy = (y + j) & 511;
      t[cy / 16] |= 1ull << (cx / 16);
    }
  // Steps of 16 from an unaligned x can miss the last tile: x 8 with width 16 visits just column
  // 8, while the final column 23 lies in tile 1.
  if (w > 0 && h > 0)
    for (int j = 0; j < h; j++) {
      const int cx = (x + w - 1) & 1023, cy = (y + j) & 511;
      t[cy / 16] |= 1ull << (cx / 16);
    }
}

// Sign-extends 11 bits: 0x7FF becomes 0x3FF - 0x400 = -1, and 0x3FF stays 1023.
int sext11(uint32_t v) { return (int)((v & 0x7FF) ^ 0x400) - 0x400; }

// What a GP0 stream draws, read the way the GPU reads it.
struct Model {
  int ax0 = 0, ay0 = 0, ax1 = 0, ay1 = 0, ox = 0, oy = 0;
  uint64_t primitives = 0;

  void clipped(Tiles& t, int x0, int y0, int x1, int y1) const {
    const int l = std::max({x0, ax0, 0}), r = std::min({x1, ax1, 1023});
    const int top = std::max({y0, ay0, 0}), b = std::min({y1, ay1, 511});
    if (l <= r && top <= b) set_tiles(t, l, top, r, b);
  }
  // A polygon or line with these vertices; the GPU skips one spanning 1024
  // columns or 512 rows.
  void shape(Tiles& t, const int* xs, const int* ys, int n) {
    int x0 = xs[0], x1 = xs[0], y0 = ys[0], y1 = ys[0];
    for (int i = 1; i < n; i++) {
      x0 = std::min(x0, xs[i]), x1 = std::max(x1, xs[i]);
      y0 = std::min(y0, ys[i]), y1 = std::max(y1, ys[i]);
    }
    if (x1 - x0 >= 1024 || y1 - y0 >= 512) return;
    // Counted before clipping, so a primitive wholly outside the drawing area counts too.
    primitives++;
    clipped(t, x0, y0, x1, y1);
  }
  void vertex(uint32_t w, int* x, int* y) const {
    *x = sext11(w) + ox;
    *y = sext11(w >> 16) + oy;
  }

  // Walks the frame's words and returns the tiles it draws.
  Tiles run(const std::vector<uint32_t>& s) {
    // The walk reads a command's later words by index, so each frame must hold whole commands.
    Tiles t(32, 0);
    size_t i = 0;
    while (i < s.size()) {
      const uint32_t w = s[i], op = w >> 24;
      if (op == 0x02) {
        const int x = (int)(s[i + 1] & 0x3F0), y = (int)((s[i + 1] >> 16) & 0x1FF);
        // Fills work in 16-column steps: x is rounded down and the width up, so 20 becomes 32. The
        // drawing area and offset do not apply to them.
        const int fw = (int)(((s[i + 2] & 0x3FF) + 15) & ~15u), fh = (int)((s[i + 2] >> 16) & 0x1FF);
        set_wrapped(t, x, y, fw, fh);
        i += 3;
      } else if (op >= 0x20 && op < 0x40) {
        const int n = (op & 8) ? 4 : 3, tex = (op & 4) ? 1 : 0, shaded = (op & 0x10) ? 1 : 0;
        int xs[4], ys[4];
        size_t k = i + 1;
        for (int v = 0; v < n; v++) {
          // The first colour sits in the command word, so only the later vertices of a shaded
          // polygon have a colour word in front.
          if (v > 0 && shaded) k++;
          vertex(s[k++], &xs[v], &ys[v]);
          k += tex;
        }
        shape(t, xs, ys, 3);
        // A quad is two triangles, vertices 0-1-2 and 1-2-3, and each is checked for size on its
        // own.
        if (n == 4) shape(t, xs + 1, ys + 1, 3);
        i = k;
      } else if (op >= 0x40 && op < 0x60) {
        const int shaded = (op & 0x10) ? 1 : 0, poly = (op & 8) ? 1 : 0;
        int xs[2], ys[2];
        size_t k = i + 1;
        vertex(s[k++], &xs[0], &ys[0]);
        for (int v = 1;; v++) {
          // A single line stops after two vertices. A polyline goes on until the end mark, which
          // is looked for where the next colour or vertex would begin, and not before the second
          // vertex has been read.
          if (v > 1 && (!poly || (s[k] & 0xF000F000u) == 0x50005000u)) {
            if (poly) k++;
            break;
          }
          k += shaded;
          vertex(s[k++], &xs[1], &ys[1]);
          shape(t, xs, ys, 2);
          xs[0] = xs[1], ys[0] = ys[1];
        }
        i = k;
      } else if (op >= 0x60 && op < 0x80) {
        static const int kSizes[4] = {0, 1, 8, 16};
        const int size = (op >> 3) & 3, tex = (op & 4) ? 1 : 0;
        int x, y;
        vertex(s[i + 1], &x, &y);
        int rw = kSizes[size], rh = kSizes[size];
        if (size == 0) rw = (int)(s[i + 2 + tex] & 0x3FF), rh = (int)((s[i + 2 + tex] >> 16) & 0x1FF);
        if (rw > 0 && rh > 0) {
          primitives++;
          clipped(t, x, y, x + rw - 1, y + rh - 1);
        }
        i += 2 + tex + (size == 0 ? 1 : 0);
      } else if (op >= 0x80 && op < 0xA0) {
        const int dx = (int)(s[i + 2] & 0x3FF), dy = (int)((s[i + 2] >> 16) & 0x1FF);
        // Taking 1 off before masking turns a width of 0 into 1024, while 1 stays 1; a height of 0
        // likewise becomes 512.
        const int cw = (int)((((s[i + 3] & 0xFFFF) - 1) & 0x3FF) + 1);
        const int ch = (int)((((s[i + 3] >> 16) - 1) & 0x1FF) + 1);
        set_wrapped(t, dx, dy, cw, ch);
        i += 4;
      } else if (op >= 0xA0 && op < 0xC0) {
        const int dx = (int)(s[i + 1] & 0x3FF), dy = (int)((s[i + 1] >> 16) & 0x1FF);
        const int uw = (int)((((s[i + 2] & 0xFFFF) - 1) & 0x3FF) + 1);
        const int uh = (int)((((s[i + 2] >> 16) - 1) & 0x1FF) + 1);
        set_wrapped(t, dx, dy, uw, uh);
        // Three header words, then two pixels per word, rounded up: 3 x 3 = 9 pixels take 5 words.
        i += 3 + ((size_t)uw * uh + 1) / 2;
      } else if (op >= 0xC0 && op < 0xE0) {
        // A read-back draws nothing, so its three words are just passed over.
        i += 3;
      } else {
        if (op == 0xE3) ax0 = (int)(w & 0x3FF), ay0 = (int)((w >> 10) & 0x1FF);
        if (op == 0xE4) ax1 = (int)(w & 0x3FF), ay1 = (int)((w >> 10) & 0x1FF);
        if (op == 0xE5) ox = sext11(w), oy = sext11(w >> 11);
        i += 1;
      }
    }
    return t;
  }
};

std::string tile_rows(const uint64_t* rows) {
  std::string out;
  char buf[40];
  for (int r = 0; r < 32; r++)
    if (rows[r]) {
      snprintf(buf, sizeof buf, " %d:%016llx", r, (unsigned long long)rows[r]);
      out += buf;
    }
  return out.empty() ? " none" : out;
}

TEST(GlDrawnTilesTitle, BitmapAfterEachTitleFrameEqualsTheTilesItsWordsDraw) {
  const std::string path = std::string(VELDRUN_GPU_FIXTURES) + "/title_frames.gp0";
  const std::vector<Frame> frames = load_frames(path);
  ASSERT_EQ(frames.size(), 6u) << path;

  SDL_Window* window = gl_test_open_window("gl drawn tiles title test");
  for (int scale : {1, 2}) {
    if (!gl_test_start(window, scale)) {
      if (window) SDL_DestroyWindow(window);
      VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
    }
    gpu_test_reset(1);
    test_services.gl_ops = &gl_direct_ops;
    gpu_select_backend(1);
    gpu_backend_init(gpu_vram_base());
    // Each scale starts from a reset GPU, so the model starts afresh too.
    Model model;
    for (const Frame& f : frames) {
      // Without this, tiles marked by earlier frames could remain and differ from the model's,
      // which cover one frame.
      memset(g_vtrack.tile_dirty, 0, sizeof g_vtrack.tile_dirty);
      const uint64_t before = model.primitives;
      const Tiles want = model.run(f.words);
      gp0_words(f.words);
      EXPECT_EQ(tile_rows(g_vtrack.tile_dirty), tile_rows(want.data()))
          << f.name << " at " << scale << "x (" << model.primitives - before << " primitives)";
    }
    // The 2D and 3D frames do draw: an empty model would pass trivially.
    EXPECT_GT(model.primitives, 100u);
  }
  gl_shutdown();
  if (window) SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
