// Backdrop: the column bounds of a scrolling backdrop widened for the wide
// view (every evaluation kept in a ring for diagnosis), backdrop x stores
// mapped back through the squash, and the bg2d refill of tile columns the
// game would not draw in a wider view.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "enhance/enhance.h"
#include "enhance/widescreen_adaptive.h"
#include "enhance/widescreen_backdrop.h"
#include "gpu/gpu.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/core/boot_hooks.h"

namespace {

constexpr int kRing = 512;
constexpr int kXSites = 16;

// widescreen_backdrop_record fills this by position, and the field order differs from its
// parameter order, so change both together.
struct BackdropRecord {
  uint32_t f, pc;
  int32_t o, fin;
  uint32_t base, dl;
  int32_t k, wc, ext, cam, cnt;
};

struct Bg2dState {
  uint32_t layer_base = 0, ring_base = 0, map_size_addr = 0, layer_stride_addr = 0;
  uint32_t ring_cols = 0, layer_count = 0, layer_struct_stride = 0, packet_cap = 0;
  int link = 0, refill = 0, last_refill_cols = 0, game_cols = 0;
};

struct BackdropState {
  BackdropRecord ring[kRing];
  // Counts every record ever added; the slot is seq modulo kRing.
  uint32_t seq = 0;
  // One-shot flag from widescreen_backdrop_widen to widescreen_backdrop_adjust that suppresses the
  // short record there.
  int from_interpreter = 0;
  uint32_t x_sites[kXSites];
  int x_site_count = 0;
  Bg2dState bg;
  uint32_t list_lo = 0, list_hi = 0;  // the display list window of the last evaluation
};
BackdropState s;

// These scratchpad words hold pointers to the block map and the tile data; they are read again for
// every refilled column, and a zero in either stops the refill.
constexpr uint32_t kBlockMapBase = 0x1F800004u;
constexpr uint32_t kTileBase = 0x1F800008u;

uint32_t peek32(uint32_t addr) {
  uint32_t w = 0;
  bus_peek32(addr & ~3u, &w);
  return w;
}
uint16_t peek16(uint32_t addr) { return (uint16_t)(peek32(addr) >> (8 * (addr & 2))); }

int base_width() {
  int b = widescreen_nw_base_width();
  return b > 0 ? b : 320;
}

// Native wide and the gate lets the frame be wide.
int native_wide_now() { return widescreen_mode() == 2 && !widescreen_present_native_43(); }

// Needs a positive den. Doubling before the division rounds halves outward: 5/2 gives 12/4 = 3,
// and -5/2 gives -3.
int64_t round_half_away(int64_t num, int64_t den) {
  int64_t q = (num < 0 ? -num : num) * 2 + den;
  q /= 2 * den;
  return num < 0 ? -q : q;
}

}  // namespace

void widescreen_set_backdrop_margin_adaptive(int on) { widescreen_set_backdrop_margin(on ? -2 : 0); }

int32_t widescreen_backdrop_adjust(int32_t a, int right, int32_t c) {
  int from_interpreter = s.from_interpreter;
  // Cleared before the early return, so an inactive backdrop cannot leave the flag set for a later
  // direct call.
  s.from_interpreter = 0;
  if (!widescreen_backdrop_active()) return a;
  int m = widescreen_backdrop_margin();
  int32_t result;
  if (m == -2) {
    int32_t mx = widescreen_x_margin(), w = base_width();
    int64_t h = 0;
    int64_t ac = c < 0 ? -(int64_t)c : c;
    // Scales the screen margin to the units of the bounds, rounded up so that a partly visible
    // column is included. With margin 53, distance 80 and width 320, h is (4240 + 319) / 320 = 14,
    // so a lower bound of 100 becomes 86 and an upper one 114.
    if (c != 0 && mx >= 1 && w >= 1) h = std::min<int64_t>(((int64_t)mx * ac + w - 1) / w, 0x3FFF);
    result = (int32_t)std::clamp<int64_t>(right ? (int64_t)a + h : (int64_t)a - h, 0, 0x7FFF);
  } else if (m < 0) {
    // Any other negative margin opens the bound completely.
    result = right ? 0x7FFF : 0;
  } else {
    result = right ? a + m : a - m;
  }
  if (!from_interpreter) widescreen_backdrop_record(0, right ? 2 : 1, c < 0 ? -c : c, a, result, 0, 0, 0, 0, 0);
  return result;
}

uint32_t widescreen_backdrop_widen(uint32_t value, int upper, int32_t delta) {
  // The interpreter records its own, fuller entry through widescreen_backdrop_note.
  s.from_interpreter = 1;
  return (uint32_t)widescreen_backdrop_adjust((int32_t)value, upper, delta);
}

void widescreen_backdrop_note(uint32_t pc, int kind, int32_t delta, uint32_t input, uint32_t result, int32_t w0,
                              uint32_t w1, uint32_t w2, uint32_t w3, uint32_t gpr16) {
  // w0 is the list index (signed low half of gpr[23]) and w3 the list base.
  if (w0 >= 1 && w0 <= 256) {
    // Entry w0 of the word table at w3 is taken as an offset from w3, with 0x400 bytes added. With
    // w3 0x80100000 and an entry of 0x200, the window ends at 0x80100600. An index outside 1 to
    // 256 keeps the previous window.
    s.list_lo = w3;
    s.list_hi = peek32(w3 + 4u * (uint32_t)w0) + w3 + 0x400u;
  }
  widescreen_backdrop_record(pc, kind, delta < 0 ? -delta : delta, (int32_t)input, (int32_t)result, w0, (int32_t)w1,
                             (int32_t)w2, w3, gpr16);
}

void widescreen_backdrop_record(uint32_t pc, int kind, int32_t wc, int32_t original, int32_t final_value, int32_t ext,
                                int32_t cam, int32_t cnt, uint32_t base, uint32_t dl) {
  s.ring[s.seq % kRing] = {cpu_frame_index(), pc, original, final_value, base, dl, kind, wc, ext, cam, cnt};
  s.seq++;
}

void widescreen_backdrop_list_window(uint32_t* lo, uint32_t* hi) {
  if (lo) *lo = s.list_lo;
  if (hi) *hi = s.list_hi;
}

// Writes members without enclosing braces, oldest record first, and returns the length. "n" is the
// number of records held, so "ents" can be shorter when the buffer fills up.
int widescreen_backdrop_ring_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  int n = (int)std::min<uint32_t>(s.seq, kRing);
  int len = snprintf(buf, (size_t)size, "\"seq\":%u,\"n\":%d,\"ents\":[", s.seq, n);
  if (len >= size) len = size - 1;
  uint32_t first = s.seq - (uint32_t)n;
  // One entry takes at most 178 characters, so requiring 200 free bytes keeps snprintf from
  // cutting an entry and len from passing size.
  for (int i = 0; i < n && size - len >= 200; i++) {
    const BackdropRecord& r = s.ring[(first + (uint32_t)i) % kRing];
    len += snprintf(buf + len, (size_t)(size - len),
                    "%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,\"cam\":%d,"
                    "\"cnt\":%d,\"base\":\"%08x\",\"dl\":\"%08x\"}",
                    i ? "," : "", r.f, r.pc, r.k, r.wc, (int16_t)r.o, (int16_t)r.fin, r.ext, r.cam, r.cnt, r.base,
                    r.dl);
  }
  if (size - len >= 2) len += snprintf(buf + len, (size_t)(size - len), "]");
  return len;
}

// ---- Backdrop x stores ----

void widescreen_set_unsquash_funcs(const uint32_t* sites, int n) {
  // Cleared before the null test, so a null table removes all sites.
  s.x_site_count = 0;
  if (!sites) return;
  n = std::clamp(n, 0, kXSites);
  for (int i = 0; i < n; i++) s.x_sites[s.x_site_count++] = sites[i] & 0x1FFFFFFFu;
}

int widescreen_is_unsquash_func(uint32_t pc) {
  uint32_t a = pc & 0x1FFFFFFFu;
  for (int i = 0; i < s.x_site_count; i++)
    if (s.x_sites[i] == a) return 1;
  return 0;
}

// Scales the distance from the picture's centre, so the centre stays fixed. In squash mode at 3:4
// with centre 160, x 40 becomes 160 - 120*4/3 = 0. In native wide with base 320 and 53 extra
// columns per side, x 0 becomes 160 - 160*426/320 = -53.
int32_t widescreen_unsquash_x(int16_t value) {
  int view_x = 0, base = 0, half_extra = 0;
  int gate = widescreen_present_native_43();
  int native = widescreen_mode() == 2 && !gate;
  if (!widescreen_nw_geometry(&view_x, &base, nullptr, &half_extra)) {
    view_x = 0;
    DisplayGeometry g{};
    gpu_get_display_geometry(&g);
    base = g.width > 0 ? g.width : 320;
  }
  int64_t c = view_x + base / 2, x = value;
  if (!native) {
    WidescreenStatus st;
    widescreen_get_status(&st);
    // Without a squash, or while the gate holds the frame at 4:3, the value passes through
    // unchanged.
    if (st.squash_num == st.squash_den || gate) return value;
    return (int32_t)(c + round_half_away((x - c) * st.squash_den, st.squash_num));
  }
  int64_t e = 2 * (int64_t)widescreen_nw_side_extra();
  return (int32_t)(c + round_half_away((x - c) * (base + e), base));
}

// ---- bg2d: background tile columns ----

void widescreen_set_bg2d(const uint32_t values[8]) {
  Bg2dState& b = s.bg;
  b.layer_base = values[0];
  b.ring_base = values[1];
  b.map_size_addr = values[2];
  b.layer_stride_addr = values[3];
  b.ring_cols = values[4];
  b.layer_count = values[5];
  b.layer_struct_stride = values[6];
  b.packet_cap = values[7];
}
void widescreen_set_bg2d_link(int on) { s.bg.link = on != 0; }
void widescreen_set_bg2d_refill(int on) { s.bg.refill = on != 0; }
int widescreen_bg2d_refill_on() { return s.bg.refill; }
int widescreen_bg2d_last_refill_cols() { return s.bg.last_refill_cols; }

// Copies one 16-pixel tile column of a layer from the block map into its ring, or with write 0
// only compares the two and counts differences. bx is the column's x in the layer and sx the
// layer's scroll. Returns 1 when the column was processed, 2 when it lies outside the layer's
// blocks and was left alone, and 0 when the setup or the guest pointers are missing.
int widescreen_bg2d_refill_columns(int layer, int32_t bx, int32_t y, int32_t sx, int write, uint32_t* checks,
                                   uint32_t* mismatches) {
  const Bg2dState& b = s.bg;
  if (bx < 0 || b.ring_cols == 0) return 0;
  uint32_t ls = b.layer_base + (uint32_t)layer * b.layer_struct_stride;
  // First and last block column of the layer, both inclusive, in units of 256 pixels.
  int32_t f = bus_peek8(ls + 77), l = bus_peek8(ls + 78);
  if (bx < 256 * f) return 2;
  int32_t r = bx / 256;
  if (r < f) {
    if (256 * f - 256 >= sx) return 2;
    r += l - f + 1;
  } else if (r > l) {
    // A column past the last block wraps to the first ones only while the scroll itself is still
    // inside the layer. With blocks 2 to 4 and bx 1300, r is 5 and becomes 5 - 3 = 2, provided sx
    // is below 1280.
    if (sx >= 256 * l + 256) return 2;
    r -= l - f + 1;
  }
  uint32_t u = bus_peek8(b.map_size_addr);
  uint32_t map_base = peek32(kBlockMapBase), tile_base = peek32(kTileBase);
  if (!u || !map_base || !tile_base) return 0;
  // The map holds one byte per block; u is the distance between its rows, and each layer starts a
  // further stride along.
  uint32_t row_addr = map_base + (uint32_t)r + (uint32_t)layer * peek16(b.layer_stride_addr);
  int32_t yy = std::max(y, 0);
  uint32_t block_row = (uint32_t)yy / 256;
  uint32_t block = bus_peek8(row_addr + block_row * u);
  int rows = y < 0 ? 17 : 18;
  uint32_t ring_row = ((uint32_t)yy / 16) % 32, tile_row = ((uint32_t)yy / 16) % 16;
  // The ring repeats every ring_cols columns: with 32 of them, bx 600 gives 88 / 16 = 5. Using
  // column % 16 as the position inside the block relies on ring_cols being a multiple of 16.
  uint32_t column = ((uint32_t)bx % (16 * b.ring_cols)) / 16;
  for (int i = 0; i < rows; i++) {
    // A block is 16 by 16 halfwords, hence 32 bytes per row and 512 per block. A layer's ring has
    // 32 rows of ring_cols halfwords, hence ring_cols * 64 bytes.
    uint32_t src = tile_base + 2 * (column % 16) + 32 * tile_row + 512 * block;
    uint32_t dst = b.ring_base + (uint32_t)layer * b.ring_cols * 64 + 2 * (column + b.ring_cols * ring_row);
    uint16_t v = peek16(src);
    if (write) {
      bus_write16(dst, v);
    } else {
      if (checks) (*checks)++;
      if (peek16(dst) != v && mismatches) (*mismatches)++;
    }
    // The ring wraps after 32 rows but a block ends after 16, so the two counters run separately.
    // From y 200 both start at 12; four rows later the ring is at 16 while the tile row is 0 in
    // the next block, whose number must be fetched.
    ring_row = (ring_row + 1) % 32;
    if (++tile_row == 16) {
      tile_row = 0;
      block_row++;
      block = bus_peek8(row_addr + block_row * u);
    }
  }
  return 1;
}

namespace {

void layer_scroll(uint32_t i, int32_t* x, int32_t* y) {
  const Bg2dState& b = s.bg;
  uint32_t ls = b.layer_base + i * b.layer_struct_stride;
  *x = (int16_t)peek16(ls + 10);
  *y = (int16_t)peek16(ls + 14);
  uint8_t link = bus_peek8(ls + 82);
  // Bit 7 or an index beyond the layers means no link. Only the linked layer's own scroll is
  // added; its link is not followed.
  if (b.link && !(link & 0x80) && link < b.layer_count) {
    uint32_t ps = b.layer_base + link * b.layer_struct_stride;
    *x += (int16_t)peek16(ps + 10);
    *y += (int16_t)peek16(ps + 14);
  }
}

}  // namespace

void widescreen_bg2d_refill() {
  Bg2dState& b = s.bg;
  // Returning here leaves the guest ring and the last column count untouched.
  if (!b.refill || !native_wide_now() || base_width() > 384 || widescreen_nw_side_extra() <= 0) return;
  b.last_refill_cols = 0;
  int32_t left_px = 0, right_px = 0;
  widescreen_adaptive_view_extents(&left_px, &right_px);
  // Rounded up to whole tiles: 53 pixels need 4 columns.
  const int left_cols = (left_px + 15) / 16, right_cols = (right_px + 15) / 16;
  for (uint32_t i = 0; i < b.layer_count; i++) {
    int32_t x, y;
    layer_scroll(i, &x, &y);
    for (int j = -left_cols; j <= right_cols + b.game_cols - 1; j++) {
      int32_t cx = x + 16 * j;
      // No map column exists left of 0, so its ring column is filled with zero entries instead of
      // keeping old tiles.
      if (cx < 0) {
        // The wrapped ring column of that x, from the row the refill would start at.
        int rows = y >= 16 ? 18 : 17;
        int32_t span = 16 * (int32_t)b.ring_cols;
        // Guards the modulo below against an unset ring width.
        if (!span) continue;
        // The second modulo turns a negative remainder positive: with a span of 512, cx -20 gives
        // 492 / 16 = 30.
        uint32_t column = (uint32_t)(((cx % span) + span) % span) / 16;
        // Start row and row count must match what widescreen_bg2d_refill_columns uses for y - 16,
        // or cleared and copied columns would cover different rows.
        uint32_t row0 = (uint32_t)std::max(y - 16, 0) / 16;
        for (int k = 0; k < rows; k++)
          bus_write16(b.ring_base + i * b.ring_cols * 64 + 2 * (column + b.ring_cols * ((row0 + (uint32_t)k) % 32)), 0);
        continue;
      }
      if (widescreen_bg2d_refill_columns((int)i, cx, y - 16, x, 1, nullptr, nullptr)) b.last_refill_cols++;
    }
  }
}

// Passes write 0, so the guest ring is only read. mismatches may be null.
uint32_t widescreen_bg2d_validate(uint32_t* mismatches) {
  const Bg2dState& b = s.bg;
  uint32_t checks = 0, bad = 0;
  for (uint32_t i = 0; i < b.layer_count; i++) {
    int32_t x, y;
    layer_scroll(i, &x, &y);
    for (int j = 0; j < b.game_cols; j++) widescreen_bg2d_refill_columns((int)i, x + 16 * j, y - 16, x, 0, &checks, &bad);
  }
  if (mismatches) *mismatches = bad;
  return checks;
}
