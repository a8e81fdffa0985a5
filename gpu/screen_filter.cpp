// Screen-colour presets, the VRAM dirty-row bitmap and GPU hint regions.
#include "gpu/screen_filter.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mods/mods.h"
#include "platform/env.h"
#include "runtime/bus/memory.h"

// ---- Screen-colour presets ----

int screen_filter_from_name(const char* name, int* id) {
  // The match is case-sensitive, and id is left alone for an unknown name.
  if (!name) return 0;
  static const char* const names[4] = {"raw", "crt", "composite", "trinitron"};
  for (int i = 0; i < 4; i++)
    if (strcmp(name, names[i]) == 0) {
      if (id) *id = i;
      return 1;
    }
  return 0;
}

namespace {

struct Primaries {
  double rx, ry, gx, gy, bx, by;
};

// Linear RGB of the primaries (white D65) to XYZ.
void rgb_to_xyz(const Primaries& p, double m[3][3]) {
  const double wx = 0.3127, wy = 0.329;
  // The white point as XYZ with Y set to 1.
  const double W[3] = {wx / wy, 1.0, (1 - wx - wy) / wy};
  const double xs[3] = {p.rx, p.gx, p.bx}, ys[3] = {p.ry, p.gy, p.by};
  double c[3][3];
  for (int k = 0; k < 3; k++) {
    // Each column is the XYZ of one primary at Y = 1; its true brightness comes from the scale
    // solved below.
    c[0][k] = xs[k] / ys[k];
    c[1][k] = 1.0;
    c[2][k] = (1 - xs[k] - ys[k]) / ys[k];
  }
  // Solve c * s = W for the column scales.
  double det = c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1]) -
               c[0][1] * (c[1][0] * c[2][2] - c[1][2] * c[2][0]) +
               c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
  double s[3];
  // Cramer's rule: replace column k by the white point and divide the determinants.
  for (int k = 0; k < 3; k++) {
    double t[3][3];
    memcpy(t, c, sizeof t);
    for (int r = 0; r < 3; r++) t[r][k] = W[r];
    double dk = t[0][0] * (t[1][1] * t[2][2] - t[1][2] * t[2][1]) -
                t[0][1] * (t[1][0] * t[2][2] - t[1][2] * t[2][0]) +
                t[0][2] * (t[1][0] * t[2][1] - t[1][1] * t[2][0]);
    s[k] = dk / det;
  }
  // With the columns scaled, RGB (1, 1, 1) lands exactly on the white point.
  for (int r = 0; r < 3; r++)
    for (int k = 0; k < 3; k++) m[r][k] = c[r][k] * s[k];
}

// Adjugate divided by determinant. The determinant must not be zero, and o must not be the same
// array as a, which is read until the last line.
void invert3(const double a[3][3], double o[3][3]) {
  double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
               a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  o[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) / det;
  o[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
  o[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
  o[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) / det;
  o[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
  o[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
  o[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) / det;
  o[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
  o[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
}

uint8_t encode(double v, double lift) {
  if (v < 0) v = 0;
  if (v > 1) v = 1;
  // The lift is added in linear light, before the sRGB curve, and keeps white at 1. Black with a
  // lift of 0.002 becomes 0.02584 after the curve and is stored as 7.
  v = v * (1 - lift) + lift;
  v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  if (v < 0) return 0;
  return (uint8_t)(int)((v < 1 ? v : 1) * 255 + 0.5);
}

}  // namespace

// Returns a heap table to be released with screen_filter_free, or null when memory runs out. The
// zeroed allocation leaves the identity flag at 0 for the computed presets.
uint8_t* screen_filter_build(const ScreenFilterParams* params) {
  uint8_t* t = (uint8_t*)calloc(kScreenFilterTableSize, 1);
  if (!t) return nullptr;
  // Null params mean preset 0, which returns early; the code after that branch may therefore use
  // params unchecked.
  const int preset = params ? params->preset : 0;
  if (preset < 1 || preset > 3) {
    for (int i = 0; i < 32768; i++) {
      int c[3] = {i & 31, (i >> 5) & 31, (i >> 10) & 31};
      // Repeats the top bits in the low ones so that the full range is reached: 31 becomes 255 and
      // 16 becomes 132.
      for (int k = 0; k < 3; k++) t[3 * i + k] = (uint8_t)((c[k] << 3) | (c[k] >> 2));
    }
    // The flag byte sits right behind the 3 * 32768 colour bytes.
    t[98304] = 1;
    return t;
  }
  double gamma, gain, lift;
  Primaries src;
  if (preset == 3) {
    src = {0.625, 0.34, 0.28, 0.595, 0.155, 0.07};
    gamma = 2.35;
    gain = 0.95;
    lift = 0.002;
  } else {
    src = {0.63, 0.34, 0.31, 0.595, 0.155, 0.07};
    double strength = params->strength;
    // A negative strength selects the default, 0.25 for composite and 0 for crt, giving a gamma of
    // 2.5 or 2.4. Values above 1 count as 1, which caps gamma at 2.8.
    if (strength < 0) strength = preset == 2 ? 0.25 : 0.0;
    gamma = 2.4 + 0.4 * (strength < 1 ? strength : 1);
    gain = preset == 2 ? 0.90 : 0.92;
    lift = preset == 2 ? 0.012 : 0.004;
  }
  const Primaries dst = params->gamut == 1 ? Primaries{0.68, 0.32, 0.265, 0.69, 0.15, 0.06}
                                           : Primaries{0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  double S[3][3], T[3][3], Ti[3][3], M[3][3];
  rgb_to_xyz(src, S);
  rgb_to_xyz(dst, T);
  invert3(T, Ti);
  // Source linear RGB to XYZ, then XYZ to the display's linear RGB, folded into one matrix.
  for (int r = 0; r < 3; r++)
    for (int k = 0; k < 3; k++) M[r][k] = Ti[r][0] * S[0][k] + Ti[r][1] * S[1][k] + Ti[r][2] * S[2][k];
  // A channel has only 32 levels, so the power function runs 32 times and not for each of the
  // 32768 colours.
  double lin[32];
  for (int c = 0; c < 32; c++) {
    double l = gain * std::pow(c / 31.0, gamma);
    lin[c] = l < 1 ? l : 1;
  }
  for (int i = 0; i < 32768; i++) {
    const double L[3] = {lin[i & 31], lin[(i >> 5) & 31], lin[(i >> 10) & 31]};
    for (int r = 0; r < 3; r++)
      t[3 * i + r] = encode(M[r][0] * L[0] + M[r][1] * L[1] + M[r][2] * L[2], lift);
  }
  return t;
}

int screen_filter_is_identity(const uint8_t* table) { return table ? table[98304] : 0; }

void screen_filter_lookup(const uint8_t* table, uint16_t colour, uint8_t* r, uint8_t* g,
                          uint8_t* b) {
  // Bit 15 is not part of the colour and would index past the table.
  const uint8_t* e = table + 3 * (colour & 0x7FFF);
  *r = e[0];
  *g = e[1];
  *b = e[2];
}

void screen_filter_free(uint8_t* table) { free(table); }

// ---- VRAM dirty rows ----

static int s_verify_cache = -1;

int gpu_vram_dirty_verify_enabled() {
  return env_nonempty_not0("PSX_NET_VRAM_DIRTY_VERIFY", &s_verify_cache);
}

// Switching on marks all rows dirty and the bitmap inexact, since earlier writes were not
// recorded; the count stays at 512 until the first reset.
void gpu_vram_dirty_set_tracking(int on) {
  for (auto& w : g_gpu.vram_dirty.rows) w = on ? ~0ull : 0;
  g_gpu.vram_dirty.tracking = on != 0;
  g_gpu.vram_dirty.exact = on == 0;
}
int gpu_vram_dirty_tracking_enabled() { return g_gpu.vram_dirty.tracking; }
// Marks without looking at the tracking switch, which is left to the callers. Rows wrap at 512;
// row 70 is bit 6 of word 1.
void gpu_mark_vram_row_dirty(int row) {
  row &= 511;
  g_gpu.vram_dirty.rows[row >> 6] |= 1ull << (row & 63);
}
void gpu_mark_vram_all_dirty() {
  if (!g_gpu.vram_dirty.tracking) return;
  for (auto& w : g_gpu.vram_dirty.rows) w = ~0ull;
  g_gpu.vram_dirty.exact = 0;
}
// Only rows are tracked, so the x position is ignored. A rectangle over the bottom edge wraps: y =
// 500 with h = 20 marks rows 500 to 511 and 0 to 7.
void gpu_mark_vram_rect_dirty(int, int y, int w, int h) {
  if (w <= 0 || h <= 0 || !g_gpu.vram_dirty.tracking) return;
  if (h >= 512) {
    gpu_mark_vram_all_dirty();
    return;
  }
  for (int i = 0; i < h; i++) gpu_mark_vram_row_dirty((y + i) & 511);
}
// Starts a new interval with a bitmap that is exact from here on.
void gpu_vram_dirty_reset() {
  if (!g_gpu.vram_dirty.tracking) return;
  for (auto& w : g_gpu.vram_dirty.rows) w = 0;
  g_gpu.vram_dirty.exact = 1;
}
int gpu_vram_dirty_count() {
  // Without exact information, every row has to be taken as changed.
  if (!g_gpu.vram_dirty.tracking || !g_gpu.vram_dirty.exact) return 512;
  int n = 0;
  for (auto w : g_gpu.vram_dirty.rows) n += __builtin_popcountll(w);
  return n;
}
const uint64_t* gpu_vram_dirty_bitmap() { return g_gpu.vram_dirty.rows; }

// ---- GPU hint regions ----

struct HintRegion {
  uint32_t base, length;
};
static HintRegion s_regions[16];
static int s_region_count = 0;

static uint32_t hint_view_read32(uint32_t addr) { return machine_hooks.plugin_read32(addr); }
static uint32_t (*s_hint_read32)(uint32_t addr) = hint_view_read32;

// Only forgets the entries; the guest memory behind them is not given back here.
void gpu_hint_regions_clear() { s_region_count = 0; }
void gpu_hint_set_reader(uint32_t (*read32)(uint32_t addr)) { s_hint_read32 = read32 ? read32 : hint_view_read32; }

// Returns the allocated guest address, or 0 if refused. The entry stores it without segment bits
// because the lookups compare masked addresses.
uint32_t gpu_hint_register_region(uint32_t length, uint32_t alignment) {
  if (machine_hooks.plugin_in_local_view() || length < 40 || s_region_count >= 16) return 0;
  uint32_t addr = bus_enh_ram_alloc(length, alignment);
  if (!addr) return 0;
  s_regions[s_region_count++] = {addr & 0x1FFFFFFF, length};
  return addr;
}

uint32_t gpu_hint_tag_packet(uint32_t source_addr, const uint32_t* words, uint32_t count) {
  if (count != 9 || !words) return 0;
  // Drops the low two bits of the opcode, so 0x34 to 0x37 all pass.
  uint32_t op = (words[0] >> 24) & 0xFC;
  if (op != 0x34) return 0;
  uint32_t a = source_addr & 0x1FFFFFFF;
  for (int i = 0; i < s_region_count; i++) {
    const HintRegion& r = s_regions[i];
    // All nine words (36 bytes) must lie inside the region; comparing offsets avoids an overflow
    // in base + length. The tag joins the top bytes of words 6 and 3: 0x12 and 0x34 give 0x1234.
    if (r.length >= 36 && a >= r.base && a - r.base <= r.length - 36)
      return ((words[6] >> 24) << 8) | (words[3] >> 24);
  }
  return 0;
}

// Copies the bit pattern, as a pointer cast would break the aliasing rules.
static float as_float(uint32_t w) {
  float f;
  memcpy(&f, &w, sizeof f);
  return f;
}

// Reads the hint that follows a 36-byte packet: magic at 36, three q values at 40, six positions
// at 52. The arrays are filled during checking, so after a return of 0 they may be partly
// overwritten.
int gpu_hint_read(uint32_t source_addr, float q[3], float pos[6]) {
  uint32_t a = source_addr & 0x1FFFFFFF;
  const HintRegion* hit = nullptr;
  for (int i = 0; i < s_region_count; i++) {
    const HintRegion& r = s_regions[i];
    // Packet and hint together take 76 bytes and must fit between the address and the region's
    // end.
    if (r.length >= 80 && a >= r.base && a - r.base <= r.length - 76) {
      hit = &r;
      break;
    }
  }
  if (!hit) return 0;
  if (s_hint_read32(source_addr + 36) != kHintMagic) return 0;
  for (int k = 0; k < 3; k++) {
    float v = as_float(s_hint_read32(source_addr + 40 + 4 * k));
    // Accepts q above 0 and up to 1; NaN and infinity fail the finite test.
    if (!std::isfinite(v) || !(v > 0) || v > 1) return 0;
    q[k] = v;
  }
  for (int k = 0; k < 6; k++) {
    float v = as_float(s_hint_read32(source_addr + 52 + 4 * k));
    if (!std::isfinite(v) || std::fabs(v) > 2048) return 0;
    pos[k] = v;
  }
  return 1;
}
