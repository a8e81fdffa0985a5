// The capture of linked display lists: the list is
// walked once when its transfer starts, its screen-aligned elements of the
// topmost drawing layer become auto-UI candidates, and every node the DMA then
// visits is compared with the copy; any difference drops it.
#include <algorithm>
#include <cstring>

#include "enhance/enhance.h"
#include "gpu/gpu.h"
#include "enhance/gpu_capture.h"
#include "enhance/gpu_wide_geometry.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"

namespace {

constexpr int kMaxNodesWalked = 262145;
constexpr uint64_t kSeed = 0x14650FB0739D0383ull;
constexpr uint64_t kPrime = 0x100000001B3ull;
// Takes the place of the content hash for a node without words, both at capture and at check, so
// empty nodes compare equal without a memory read.
constexpr uint64_t kEmptyHash = 0x44BD2BD473CCF799ull;

struct CapturedNode {
  uint32_t addr, header, words;
  uint64_t hash;
};

// The node copy, its address index and the candidates live in one static object. The index is
// built on demand and holds only while sorted_generation and sorted_count match generation and
// node_count; the initial -1 forces the first build.
struct CaptureState {
  CapturedNode nodes[kGpuCaptureNodes];
  int node_count = 0;
  uint16_t sorted[kGpuCaptureNodes];
  uint32_t sorted_generation = 0;
  int sorted_count = -1;
  uint32_t generation = 0;
  GpuAutoUiState ui;
  uint8_t selected[kGpuCaptureCandidates];
};
CaptureState s;

// Feeds n words in byte by byte, low byte first, with the xor-then-multiply step of FNV-1a, and
// mixes the word count in last. Hashes passed to gpu_auto_ui_record_find must be computed the same
// way or they will not match.
uint64_t hash_words(uint32_t addr, uint32_t n) {
  uint64_t h = kSeed;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t w = bus_read32(bus_dma_addr_fold(addr + 4 * i));
    for (int b = 0; b < 4; b++) h = (h ^ ((w >> (8 * b)) & 0xFF)) * kPrime;
  }
  return ((uint64_t)n ^ h) * kPrime;
}

// Empties nodes and candidates together; the generation bump keeps a later lookup from using the
// old address index.
void drop_capture() {
  s.node_count = 0;
  s.ui.count = 0;
  s.generation++;
}

int base_width_or_display(int* view_x) {
  int vx = widescreen_nw_view_x(), w = widescreen_nw_base_width();
  *view_x = vx;
  return w > 0 ? w : 320;
}

// The wide-vertex test of the walked command itself, not of the command the
// GPU last started (which belongs to another packet).
void decode_vertex_at(uint32_t cmd_addr, uint32_t word, int* x, int* y) {
  *y = (int32_t)(word << 5) >> 21;
  if (gpu_packet_is_wide_at(cmd_addr))
    *x = (int16_t)(word & 0xFFFF);
  else
    *x = (int32_t)(word << 21) >> 21;
}

// Running state of one list walk. rank counts the empty nodes passed so far, less one, and 0xFFFF
// means none yet; top_rank is the highest rank in which a drawing command was seen.
struct Walk {
  int32_t area_left, area_right;
  uint16_t rank, top_rank;
  int view_x, base_w, disp_h, disp_w;
};

uint32_t candidate_key(uint32_t op, const uint32_t* w, int textured, int rect, int32_t cy) {
  uint32_t key = 0;
  if (textured || rect) {
    key = (w[2] >> 16) * 0x9E3779B1u;
    if (textured && !rect) key ^= ((w[4] >> 16) & 0x1FFu) << 11;
  }
  // Multiplying by 43691 and shifting by 17 divides by 3, and the mask keeps multiples of 8, so
  // centres within the same 24 lines share the term: 96 to 119 all give 32. A negative centre adds
  // nothing.
  if (cy >= 0) key ^= (((uint32_t)cy * 43691u) >> 17) & 0xF8u;
  key ^= rect ? 2u : 1u;
  (void)op;
  // Zero is replaced by 1, so a key is never 0.
  return key ? key : 1u;
}

// Turns one drawing command into a candidate, or counts why it was refused. The item is written
// only after the tests have passed and count is raised last, so a refused command leaves no entry.
// Slanted shapes are kept but flagged, because resolve may still take them as parts of an aligned
// group.
void classify(Walk& wk, uint32_t cmd_addr, const uint32_t* w, uint32_t n) {
  GpuAutoUiState& u = s.ui;
  if (u.count >= kGpuCaptureCandidates) {
    u.rejected.cap++;
    return;
  }
  uint32_t op = w[0] >> 24;
  int xs[4], ys[4], nv = 0, not_axis = 0, textured = 0, rect = 0;
  if ((op & 0xE8) == 0x28 || (op & 0xE8) == 0x20) {
    int quad = (op & 0xE8) == 0x28;
    int shaded = (op & 0x10) != 0;
    textured = (op & 0x04) != 0;
    // Words per vertex: the position, plus a colour if shaded and a texture word if textured. A
    // flat textured quad (0x2C) has stride 2 and its vertices in words 1, 3, 5 and 7.
    int stride = 1 + (shaded ? 1 : 0) + (textured ? 1 : 0);
    nv = quad ? 4 : 3;
    for (int i = 0; i < nv; i++) {
      uint32_t idx = 1 + (uint32_t)i * (uint32_t)stride;
      if (idx >= n) return;
      decode_vertex_at(cmd_addr, w[idx], &xs[i], &ys[i]);
    }
    if (quad) {
      if (!gpu_quad_is_axis_rect(xs, ys)) {
        u.rejected.not_axis++;
        not_axis = 1;
      }
    } else {
      not_axis = 1;
    }
  } else if (op >= 0x60 && op <= 0x7F) {
    rect = 1;
    textured = (op & 0x04) != 0;
    int x, y;
    decode_vertex_at(cmd_addr, w[1], &x, &y);
    int wdt, hgt;
    switch ((op >> 3) & 3) {
      case 1: wdt = hgt = 1; break;
      case 2: wdt = hgt = 8; break;
      case 3: wdt = hgt = 16; break;
      default: {
        // A textured rectangle carries its texture word in word 2, which moves the size to word 3.
        uint32_t size = w[textured ? 3 : 2];
        if (textured) {
          wdt = (int)(size & 0x3FF);
          hgt = (int)((size >> 16) & 0x1FF);
        } else {
          // Untextured sizes are clamped, textured ones masked: a width field of 1024 becomes 1023
          // here but 0 in the textured branch, where it is then refused as degenerate.
          wdt = (int)std::min<uint32_t>(size & 0xFFFF, 1023);
          hgt = (int)std::min<uint32_t>(size >> 16, 511);
        }
      }
    }
    if (wdt == 0 || hgt == 0) {
      u.rejected.degenerate++;
      return;
    }
    xs[0] = xs[3] = x;
    // Corners are inclusive pixels, hence the -1; the width and height below add it back.
    xs[1] = xs[2] = x + wdt - 1;
    ys[0] = ys[1] = y;
    ys[2] = ys[3] = y + hgt - 1;
    nv = 4;
  } else {
    u.rejected.opcode++;
    return;
  }
  int minx = xs[0], maxx = xs[0], miny = ys[0], maxy = ys[0];
  for (int i = 1; i < nv; i++) {
    minx = std::min(minx, xs[i]);
    maxx = std::max(maxx, xs[i]);
    miny = std::min(miny, ys[i]);
    maxy = std::max(maxy, ys[i]);
  }
  int width = maxx - minx + 1, height = maxy - miny + 1;
  int h = wk.disp_h;
  // An unknown display height is taken as 240 lines, a quarter of which is 60.
  int quarter_h = h ? h / 4 : 60;
  // Refuses what spans the view almost edge to edge, or is both wider than half and taller than a
  // quarter of it. With view_x 0, base_w 320 and 240 lines, that means reaching from x <= 5 to x
  // >= 315, or more than 160 wide and more than 60 high.
  if ((minx <= wk.view_x + wk.base_w / 64 && maxx >= wk.view_x + wk.base_w - wk.base_w / 64) ||
      (width > wk.base_w / 2 && height > quarter_h)) {
    u.rejected.too_big++;
    return;
  }
  GpuUiCandidate& c = u.items[u.count];
  c = {};
  int32_t cy = miny + height / 2;
  c.key = candidate_key(op, w, textured, rect, cy);
  c.x = minx - wk.view_x;
  c.w = width;
  c.y = miny;
  c.h = height;
  c.root = u.count;
  c.src = cmd_addr;
  c.rank = wk.rank;
  c.band_y = miny;
  c.band_h = height;
  c.op = (uint8_t)op;
  // Records whether the drawing area in force at this command was at least as wide as the display;
  // mark_split_groups needs this of every member of a group.
  c.wide_area = wk.area_right - wk.area_left + 1 >= wk.disp_w;
  c.not_axis = (uint8_t)not_axis;
  c.words = n;
  // Address, word count and hash together identify the packet later, when gpu_auto_ui_record_find
  // looks it up.
  c.hash = hash_words(cmd_addr, n);
  u.count++;
}

// Ranges are half-open, so spans that merely touch do not overlap.
int overlap(int a0, int a1, int b0, int b1) { return a0 < b1 && b0 < a1; }

int untextured_quad_or_rect(uint8_t op) {
  return (op >= 0x28 && op <= 0x2B) || (op >= 0x38 && op <= 0x3B) || (op >= 0x60 && op <= 0x63);
}

int encloses(const GpuUiCandidate& o, const GpuUiCandidate& in) {
  return in.x >= o.x && in.x + in.w <= o.x + o.w && in.y >= o.y && in.y + in.h <= o.y + o.h;
}

// Split-screen play: a group lying across the centre line of the two views,
// small and drawn with drawing areas as wide as the display, belongs to both
// halves; it is marked to be drawn once per half, placed at the centre.
void mark_split_groups(GpuAutoUiState& u, const Walk& wk) {
  if (!widescreen_local_viewport_enabled() || widescreen_mode() == 2 || !widescreen_local_viewport_state_active())
    return;
  const int B = widescreen_nw_base_width(), quarter_h = (wk.disp_h ? wk.disp_h : 240) / 4;
  for (int i = 0; i < u.count; i++) {
    // A group's root is the index of one of its own members, so visiting only items that are their
    // own root handles each group once.
    if (u.items[i].root != i) continue;
    int x0 = u.items[i].x, x1 = x0 + u.items[i].w, y0 = u.items[i].y, y1 = y0 + u.items[i].h;
    bool wide = true;
    for (int j = 0; j < u.count; j++) {
      const GpuUiCandidate& c = u.items[j];
      if (c.root != i) continue;
      wide = wide && c.wide_area;
      x0 = std::min(x0, c.x);
      x1 = std::max(x1, c.x + c.w);
      y0 = std::min(y0, c.y);
      y1 = std::max(y1, c.y + c.h);
    }
    // The group must truly cross the centre: with B = 320, a span of 140 to 200 passes, while 160
    // to 200 only touches it and is skipped.
    if (!wide || !(x0 < B / 2 && x1 > B / 2) || x1 - x0 > B / 2 || y1 - y0 > quarter_h) continue;
    for (int j = 0; j < u.count; j++) {
      GpuUiCandidate& c = u.items[j];
      if (c.root != i) continue;
      c.split = 1;
      c.placed_x = c.anchor_x = wk.view_x + B / 2;
    }
  }
}

// Reduces the raw candidates to the HUD elements and places them. It selects the aligned elements
// of the top rank, adds backing panels and enclosed slanted parts, compacts the list, groups it,
// and then sets the anchors. The order matters: selection flags and ranks refer to the positions
// before compaction, roots and anchors to those after it.
void resolve(const Walk& wk) {
  GpuAutoUiState& u = s.ui;
  int n = u.count;
  if (n == 0) return;
  if (wk.top_rank == 0xFFFF) {
    u.rejected.rank += (uint32_t)n;
    u.count = 0;
    return;
  }
  u.rank = wk.top_rank;
  for (int i = 0; i < n; i++) s.selected[i] = u.items[i].rank == u.rank && !u.items[i].not_axis;
  // Backing panels of the next lower rank that holds axis-aligned candidates.
  int lower = -1;
  for (int i = 0; i < n; i++)
    if (!u.items[i].not_axis && u.items[i].rank < u.rank && (int)u.items[i].rank > lower) lower = u.items[i].rank;
  int quarter_h = wk.disp_h ? wk.disp_h / 4 : 60;
  // Repeats until a pass adds nothing, since a panel just selected can itself qualify another
  // panel of the lower rank.
  for (int added = 1; added && lower >= 0;) {
    added = 0;
    for (int i = 0; i < n; i++) {
      GpuUiCandidate& p = u.items[i];
      if (s.selected[i] || p.not_axis || p.rank != lower) continue;
      // A panel of at most a quarter of the view in both directions may join by being near a
      // selected element; a larger one must be untextured and enclose it, so that scenery is not
      // pulled in.
      int small = p.w <= wk.base_w / 4 && p.band_h <= quarter_h;
      for (int j = 0; j < n && !s.selected[i]; j++) {
        if (!s.selected[j] || j == i) continue;
        const GpuUiCandidate& q = u.items[j];
        int take;
        if (small) {
          int hx = overlap(p.x, p.x + p.w, q.x, q.x + q.w);
          int gap = q.y >= p.y + p.h ? q.y - (p.y + p.h) : p.y >= q.y + q.h ? p.y - (q.y + q.h) : 0;
          int vy = overlap(p.y, p.y + p.h, q.y, q.y + q.h) || gap < 5;
          take = (hx && vy) || (untextured_quad_or_rect(p.op) && encloses(p, q));
        } else {
          take = untextured_quad_or_rect(p.op) && encloses(p, q);
        }
        if (take) {
          s.selected[i] = 1;
          u.backing_panels++;
          added = 1;
        }
      }
    }
  }
  // Enclosed parts: a slanted element inside the box of the aligned ones around it.
  for (int i = 0; i < n; i++) {
    // The box is the union of the selected aligned elements that overlap this one. Slanted
    // elements never extend it, so the result does not depend on the order of the items.
    GpuUiCandidate& p = u.items[i];
    if (s.selected[i] || !p.not_axis || p.rank != u.rank) continue;
    int any = 0, x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    for (int j = 0; j < n; j++) {
      const GpuUiCandidate& q = u.items[j];
      if (!s.selected[j] || q.not_axis) continue;
      if (!overlap(p.x, p.x + p.w, q.x, q.x + q.w) || !overlap(p.y, p.y + p.h, q.y, q.y + q.h)) continue;
      if (!any) {
        x0 = q.x, x1 = q.x + q.w, y0 = q.y, y1 = q.y + q.h, any = 1;
      } else {
        x0 = std::min(x0, q.x), x1 = std::max(x1, q.x + q.w);
        y0 = std::min(y0, q.y), y1 = std::max(y1, q.y + q.h);
      }
    }
    if (any && p.x >= x0 && p.x + p.w <= x1 && p.y >= y0 && p.y + p.h <= y1) {
      s.selected[i] = 1;
      u.enclosed_parts++;
    }
  }
  int kept = 0;
  for (int i = 0; i < n; i++) {
    if (s.selected[i]) {
      // Compacts in place. kept never exceeds i, so no unread item is overwritten and the list
      // order survives, which the grouping's test for consecutive elements relies on.
      u.items[kept++] = u.items[i];
      continue;
    }
    u.rejected.rank++;
    // Only the first eight dropped elements are recorded; the rejected counter above covers them
    // all.
    if (u.dropped_count < 8) {
      const GpuUiCandidate& c = u.items[i];
      u.dropped[u.dropped_count++] = {c.op, c.rank, c.x, c.w, c.y, c.h};
    }
  }
  u.count = kept;
  u.dense = kept >= 32 && !widescreen_game_mode();
  // Starting at 255 makes the test for at most 8 fail unless the report supplies smaller values.
  int left = 255, right = 255;
  widescreen_local_viewport_report(&left, &right);
  if (widescreen_local_viewport_enabled() && widescreen_local_viewport_native_wide() && left <= 8 && right <= 8)
    u.dense = widescreen_local_viewport_state_differs();
  // Neighbouring elements form groups that share one anchor: the group's
  // centre with the in-place switch, else the screen edge or centre of the
  // third the group lies in; a dense list leaves every element alone.
  static GpuWsRect rects[kGpuCaptureCandidates];
  for (int i = 0; i < kept; i++) {
    const GpuUiCandidate& c = u.items[i];
    // Kind 1 is a polygon and 2 a rectangle command; elements of the same kind join over looser
    // distances.
    rects[i] = {c.op < 0x60 ? 1 : 2, c.x, c.w, c.y, c.h, 0, i};
  }
  gpu_ws_group_rects(rects, kept, wk.base_w, u.dense, widescreen_auto_ui_in_place());
  for (int i = 0; i < kept; i++) {
    // Compaction has moved the items, so the roots set in classify are outdated and are replaced
    // by the group indices.
    u.items[i].root = rects[i].group;
    u.items[i].placed_x = wk.view_x + u.items[i].x;
  }
  int half_h = wk.disp_h ? wk.disp_h / 2 : 120;
  for (int i = 0; i < kept; i++) {
    GpuUiCandidate& c = u.items[i];
    int top = c.band_y, bottom = c.band_y + c.band_h;
    for (int j = 0; j < kept; j++)
      if (u.items[j].root == c.root) {
        top = std::min(top, u.items[j].band_y);
        bottom = std::max(bottom, u.items[j].band_y + u.items[j].band_h);
      }
    // A group whose middle lies in the upper half is anchored at its top, otherwise at its bottom.
    // On 240 lines, a group from 200 to 230 has its middle at 215 and gets 230.
    c.anchor = (top + bottom) / 2 < half_h ? top : bottom;
    c.anchor_x = wk.view_x + rects[i].anchor;
  }
  // Must come last, because it replaces the horizontal anchors written just above for split
  // groups.
  mark_split_groups(u, wk);
}

}  // namespace

// ---- Capture ----

void gpu_dma_capture_list(uint32_t start) {
  s.generation++;
  s.node_count = 0;
  GpuAutoUiState& u = s.ui;
  u.count = 0;
  u.rank = 0xFFFF;
  u.dense = 0;
  u.rejected = {};
  u.backing_panels = u.enclosed_parts = 0;
  u.dropped_count = 0;
  WidescreenStatus st;
  widescreen_get_status(&st);
  if (!widescreen_auto_ui_configured() || st.squash_num == st.squash_den || widescreen_present_native_43()) return;
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  Walk wk;
  // Starts from the GPU's current drawing area, which stays in force until the list sets its own.
  wk.area_left = g_gpu.regs.draw_area_left;
  wk.area_right = g_gpu.regs.draw_area_right;
  wk.rank = wk.top_rank = 0xFFFF;
  wk.base_w = base_width_or_display(&wk.view_x);
  wk.disp_h = g.height;
  wk.disp_w = g.width > 0 ? g.width : 320;
  uint32_t addr = bus_dma_addr_fold(start);
  uint32_t words[16];
  for (int walked = 0;; walked++) {
    if (walked >= kMaxNodesWalked) {
      drop_capture();
      return;
    }
    // Also ends a list that loops back on itself. A list of exactly 8192 nodes still passes, as
    // its terminator is seen before this test runs again.
    if (s.node_count >= kGpuCaptureNodes) {
      u.rejected.cap++;
      drop_capture();
      return;
    }
    uint32_t header = bus_read32(addr);
    uint32_t n = header >> 24;
    CapturedNode& rec = s.nodes[s.node_count++];
    // The hash covers every word of the node, including those the command loop below does not
    // reach after a break.
    rec = {addr, header, n, n ? hash_words(addr + 4, n) : kEmptyHash};
    s.generation++;
    // An empty node starts the next rank; commands before the first one have no rank and are not
    // classified. The node limit keeps rank well below the 0xFFFF marker.
    if (n == 0) wk.rank = wk.rank == 0xFFFF ? 0 : (uint16_t)(wk.rank + 1);
    for (uint32_t i = 0; i < n;) {
      uint32_t cmd_addr = bus_dma_addr_fold(addr + 4 + 4 * i);
      uint32_t w0 = bus_read32(cmd_addr);
      uint32_t op = w0 >> 24;
      int32_t count = gpu_gp0_command_words(op);
      // Stops reading this node at an unknown length, at an image upload, whose following words
      // are pixels and not commands, or at a command that would run past the node. The walk goes
      // on with the next node.
      if (count <= 0 || (op >= 0xA0 && op <= 0xBF) || i + (uint32_t)count > n) break;
      for (int k = 0; k < count && k < 16; k++) words[k] = bus_read32(bus_dma_addr_fold(cmd_addr + 4 * (uint32_t)k));
      // The list's own area commands are tracked so that wide_area reflects the state at each
      // element.
      if (op == 0xE3) wk.area_left = (int32_t)(w0 & 0x3FF);
      if (op == 0xE4) wk.area_right = (int32_t)(w0 & 0x3FF);
      // Lines count here as well, though they never become candidates; a top layer made only of
      // lines therefore leaves nothing selected.
      if (op >= 0x20 && op <= 0x7F && wk.rank != 0xFFFF && (wk.top_rank == 0xFFFF || wk.rank > wk.top_rank))
        wk.top_rank = wk.rank;
      if (wk.rank != 0xFFFF) classify(wk, cmd_addr, words, (uint32_t)count);
      i += (uint32_t)count;
    }
    if ((header & 0xFFFFFF) == 0xFFFFFF) break;
    addr = bus_dma_addr_fold(header & 0xFFFFFF);
  }
  resolve(wk);
}

namespace {

void rebuild_index() {
  if (s.sorted_generation == s.generation && s.sorted_count == s.node_count) return;
  for (int i = 0; i < s.node_count; i++) s.sorted[i] = (uint16_t)i;
  // The stable sort keeps walk order among nodes with equal addresses, so find_node returns the
  // one visited first.
  std::stable_sort(s.sorted, s.sorted + s.node_count,
                   [](uint16_t a, uint16_t b) { return s.nodes[a].addr < s.nodes[b].addr; });
  s.sorted_generation = s.generation;
  s.sorted_count = s.node_count;
}

const CapturedNode* find_node(uint32_t addr) {
  rebuild_index();
  uint16_t* end = s.sorted + s.node_count;
  uint16_t* it = std::lower_bound(s.sorted, end, addr, [](uint16_t i, uint32_t a) { return s.nodes[i].addr < a; });
  return it != end && s.nodes[*it].addr == addr ? &s.nodes[*it] : nullptr;
}

// Counts the reason and discards the whole capture. With count at 0, later checks do nothing until
// the next list is captured, so one change is reported once.
void stale(int why, uint32_t addr) {
  GpuAutoUiState& u = s.ui;
  u.stale_why[why]++;
  u.stale_addr = addr;
  s.node_count = 0;
  u.count = 0;
  s.generation++;
  u.rank = 0xFFFF;
  u.dense = 0;
  u.rejected.stale++;
}

}  // namespace

void gpu_dma_capture_check_node(uint32_t node_addr, uint32_t header) {
  if (s.ui.count == 0) return;
  uint32_t a = bus_gpu_addr_fold(node_addr);
  const CapturedNode* rec = find_node(a);
  if (!rec) return stale(GPU_STALE_NODE_MISSING, a);
  if (rec->header != header) stale(GPU_STALE_HEADER, a);
}

// Compares the word count first, then hashes the packet as it is in memory now, which catches
// words rewritten after the capture even when the header is unchanged.
void gpu_dma_capture_check_packet(uint32_t addr, uint32_t words) {
  if (s.ui.count == 0) return;
  uint32_t a = bus_gpu_addr_fold(addr);
  const CapturedNode* rec = find_node(a);
  if (!rec) return stale(GPU_STALE_NODE_MISSING, a);
  if (rec->words != words) return stale(GPU_STALE_COUNT, a);
  uint64_t h = words ? hash_words(a + 4, words) : kEmptyHash;
  if (h != rec->hash) stale(GPU_STALE_CONTENT, a);
}

const GpuAutoUiState* gpu_auto_ui_state() { return &s.ui; }
int gpu_capture_node_count() { return s.node_count; }

// The captured nodes stay, but with count at 0 the check functions no longer look at them.
void gpu_auto_ui_clear() {
  GpuAutoUiState& u = s.ui;
  u.count = 0;
  u.rank = 0xFFFF;
  u.dense = 0;
  u.candidates = u.transforms = 0;
  u.invalidations = 0;
  u.grouping_generation++;
}

// Searches by address, and the first item with that address decides. A mismatch empties the
// candidate list, so later packets are also answered 0 until a new capture.
int gpu_auto_ui_record_find(uint32_t src, uint32_t words, uint64_t hash, GpuAutoUiRecord* out) {
  GpuAutoUiState& u = s.ui;
  for (int i = 0; i < u.count; i++) {
    const GpuUiCandidate& c = u.items[i];
    if (c.src != src) continue;
    if (c.words != words || c.hash != hash) {
      // The list changed after it was captured: no record can be trusted.
      u.count = 0;
      u.invalidations++;
      return 0;
    }
    u.transforms++;
    if (out) *out = {c.anchor_x, c.anchor, c.split};
    return 1;
  }
  return 0;
}

// Unlike the lookup above, a mismatch here changes no state.
int gpu_auto_ui_duplicate(uint32_t src, uint32_t words, uint64_t hash) {
  const GpuAutoUiState& u = s.ui;
  for (int i = 0; i < u.count; i++) {
    const GpuUiCandidate& c = u.items[i];
    if (c.src == src) return c.words == words && c.hash == hash && c.split;
  }
  return 0;
}
