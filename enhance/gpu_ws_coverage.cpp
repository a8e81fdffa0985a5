// The coverage map of a frame's 2D textured rectangles in native-wide mode
// and its evaluation.
#include "enhance/gpu_ws_coverage.h"

#include <climits>

#include "enhance/enhance.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu.h"
#include "runtime/core/boot_hooks.h"

namespace {

// Each word is one column of 8 pixels and each bit one horizontal band. active says a frame has
// been begun; pending says its map still accepts rectangles.
struct CoverageMap {
  int active, pending;
  uint32_t frame;
  int32_t width, height, extra;
  int32_t origin, columns, band_height, bands;
  uint32_t rects;
  int32_t x_min, x_max;
  uint32_t words[1024];
};

CoverageMap s_map;
GpuWsCoverageResult s_result;
int s_have_short = 0;

int popcount(uint32_t v) { return __builtin_popcount(v); }

int is_textured_rect(uint32_t op) {
  return (op >= 0x64 && op <= 0x67) || (op >= 0x6C && op <= 0x6F) || (op >= 0x74 && op <= 0x77) ||
         (op >= 0x7C && op <= 0x7F);
}

// Forgets the findings, including the veto, but keeps the two running totals.
void clear_results() {
  const uint64_t evaluations = s_result.evaluations, short_frames = s_result.short_frames;
  s_result = {};
  s_result.evaluations = evaluations;
  s_result.short_frames = short_frames;
  s_have_short = 0;
}

}  // namespace

void gpu_ws_coverage_begin(uint32_t frame, int32_t width, int32_t height_field, int32_t extra) {
  CoverageMap& m = s_map;
  m.active = m.pending = 1;
  m.frame = frame;
  m.width = width;
  const int32_t H = height_field == 0 ? 240 : height_field;
  m.height = H;
  m.extra = extra;
  // Up to 8192 pixels the map starts at the left margin; beyond that, its 1024 columns cover a
  // window centred on the picture. Width 320 with extra 53 gives 426 pixels, origin -53 and 54
  // columns.
  const int64_t T = (int64_t)width + 2LL * extra;
  if (T <= 8192) {
    m.origin = -extra;
    m.columns = T + 7 > 0 ? (int32_t)((T + 7) / 8) : 0;
  } else {
    m.origin = (width - 8192) / 2;
    m.columns = 1024;
  }
  if (H < 0) {
    m.band_height = 1;
    m.bands = 0;
  } else {
    // Picks a band height that needs at most 32 bands, one per bit: 240 lines give 30 bands of 8,
    // and 480 give 32 bands of 15.
    m.band_height = (H + 31) / 32;
    if (m.band_height < 1) m.band_height = 1;
    m.bands = (H + m.band_height - 1) / m.band_height;
    if (m.bands > 32) m.bands = 32;
  }
  m.rects = 0;
  m.x_min = INT32_MAX;
  m.x_max = INT32_MIN;
  for (int i = 0; i < 1024; i++) m.words[i] = 0;
}

void gpu_ws_coverage_mark(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  CoverageMap& m = s_map;
  if (x0 >= x1 || y0 >= y1 || !m.active || !m.pending) return;
  m.rects++;
  if (x0 < m.x_min) m.x_min = x0;
  if (x1 > m.x_max) m.x_max = x1;
  // A column counts when its pixel at offset 4 lies inside the rectangle. With origin -53, x from
  // 0 to 16 marks columns 7 and 8, whose samples are at 7 and 15.
  const int64_t first = x0 < m.origin - 3 ? 0 : ((int64_t)x0 - m.origin + 3) >> 3;
  int64_t end = ((int64_t)x1 - m.origin + 3) >> 3;
  if (end > m.columns) end = m.columns;
  uint32_t bits = 0;
  const int b = m.band_height;
  for (int j = 0; j < m.bands; j++) {
    // Bands are sampled at their middle line in the same way.
    const int64_t row = (int64_t)j * b + b / 2;
    if (row >= y0 && row < y1) bits |= 1u << j;
  }
  for (int64_t k = first; k < end; k++) m.words[k] |= bits;
}

// Closes the map and judges whether a backdrop that fills the original picture also fills the side
// margins. Only a map at least 90% full inside the picture goes on to the margin test. An early
// return for an empty map leaves the previous result standing.
void gpu_ws_coverage_evaluate() {
  CoverageMap& m = s_map;
  m.pending = 0;
  if (m.rects == 0 || m.extra < 1 || m.width < 1 || m.height < 1) return;
  GpuWsCoverageResult& r = s_result;
  // Columns whose sample lies within the original width: with width 320 and extra 53 they are 7 to
  // 46, leaving 7 margin columns on each side.
  int32_t c0 = (3 - m.origin) >> 3, c1 = (m.width - m.origin + 3) >> 3;
  c0 = c0 < 0 ? 0 : (c0 > m.columns ? m.columns : c0);
  c1 = c1 < c0 ? c0 : (c1 > m.columns ? m.columns : c1);
  // Shifting a 32-bit value by 32 is undefined, hence the separate case.
  const uint32_t mask = m.bands >= 32 ? 0xFFFFFFFFu : ((1u << m.bands) - 1);
  int64_t t = 0;
  for (int k = c0; k < c1; k++) t += popcount(m.words[k] & mask);
  const int64_t u = (int64_t)m.bands * (c1 - c0);
  r.evaluations++;
  r.eval_frame = m.frame;
  r.rects = m.rects;
  r.x_min = m.x_min;
  r.x_max = m.x_max;
  r.reveal = m.extra;
  r.canon_pct = r.left_pct = r.right_pct = 0;
  r.full = r.is_short = 0;
  if (u == 0) return;
  r.canon_pct = (int32_t)(100 * t / u);
  r.full = 100 * t >= 90 * u;
  if (!r.full) return;
  // Bands covered in at least 90% of the canonical columns.
  uint32_t covered = 0;
  for (int j = 0; j < m.bands; j++) {
    int64_t n = 0;
    for (int k = c0; k < c1; k++) n += (m.words[k] >> j) & 1;
    // Margins are judged only in bands the picture itself fills, so a strip left empty everywhere
    // does not count as missing.
    if (100 * n >= 90 * (int64_t)(c1 - c0)) covered |= 1u << j;
  }
  const int n = popcount(covered);
  int64_t a = 0, b = 0;
  for (int k = 0; k < c0; k++) a += popcount(m.words[k] & covered);
  for (int k = c1; k < m.columns; k++) b += popcount(m.words[k] & covered);
  const int64_t left_cols = c0, right_cols = m.columns - c1;
  r.left_pct = left_cols > 0 && n > 0 ? (int32_t)(100 * a / (n * left_cols)) : 100;
  r.right_pct = right_cols > 0 && n > 0 ? (int32_t)(100 * b / (n * right_cols)) : 100;
  const int64_t E = m.extra;
  // One uncovered margin cell in a covered band is enough, even when the rounded-down percentage
  // is high.
  if (a < n * left_cols || b < n * right_cols) {
    r.is_short = 1;
  } else if ((m.origin > -E && m.x_min > -E) ||
             ((m.origin <= -E || m.x_min <= -E) && m.origin + 8LL * m.columns < m.width + E &&
              m.x_max < m.width + E)) {
    r.is_short = 1;
  }
  if (!r.is_short) return;
  r.short_frames++;
  // Two short frames at most 6 apart set the veto: 100 and 106 do, 100 and 107 do not. It then
  // stays until clear_results.
  if (s_have_short && m.frame - r.last_short <= 6 && m.frame != r.last_short) {
    r.second_short = m.frame;
    r.veto = 1;
  }
  r.last_short = m.frame;
  s_have_short = 1;
}

// Fed with each drawing command. The first one of a new frame settles the old map and begins
// another; textured rectangles then mark it until a different primitive closes it.
void gpu_ws_coverage_command(uint32_t op) {
  const int32_t E = widescreen_nw_side_extra();
  if (widescreen_mode() != 2 || E <= 0 || op < 0x20 || op >= 0x80) return;
  CoverageMap& m = s_map;
  const uint32_t now = cpu_frame_index();
  if (!m.active || m.frame != now) {
    if (m.active) {
      // The signed difference survives wrap-around of the frame counter. An index that went
      // backwards makes the old findings meaningless, so they are cleared, not evaluated.
      if ((int32_t)(m.frame - now) > 0)
        clear_results();
      else if (m.pending)
        gpu_ws_coverage_evaluate();
    }
    DisplayGeometry g{};
    gpu_get_display_geometry(&g);
    gpu_ws_coverage_begin(now, g.width > 0 ? g.width : 320, g.height, E);
  }
  if (is_textured_rect(op)) {
    if (widescreen_packet_is_hud() || widescreen_classify_packet() != 0 || gpu_packet_is_wide()) return;
    const uint32_t* w = g_gpu.regs.gp0_cmd_buf;
    int x = 0, y = 0;
    gpu_decode_vertex(w[1], &x, &y);
    const uint32_t size = (op >> 3) & 3;
    int wd = size == 1 ? 1 : (size == 2 ? 8 : 16), ht = wd;
    if (size == 0) {
      wd = (int)(w[3] & 0x3FF);
      ht = (int)((w[3] >> 16) & 0x1FF);
    }
    gpu_ws_coverage_mark(x, y, x + wd, y + ht);
    return;
  }
  // The first other primitive ends the backdrop phase; gpu_ws_coverage_mark ignores rectangles
  // after that, so sprites drawn over the scene do not count as coverage.
  if (m.pending) gpu_ws_coverage_evaluate();
}

void gpu_ws_coverage_geometry(int32_t* origin, int32_t* columns, int32_t* band_height, int32_t* bands) {
  if (origin) *origin = s_map.origin;
  if (columns) *columns = s_map.columns;
  if (band_height) *band_height = s_map.band_height;
  if (bands) *bands = s_map.bands;
}

const GpuWsCoverageResult* gpu_ws_coverage_result() { return &s_result; }

// Makes the stored frame differ from any nonzero index, so the next eligible command there begins
// a new map.
void gpu_ws_coverage_reset_frame() { s_map.frame = 0; }
