// Packet and sprite tags: which GP0 packets belong to the 3D world, the HUD
// or a textured edge. Tags are keyed by the packet's physical address and
// stay valid for the frame they were made in and the next two.
#include <cstring>

#include "app/host_hooks.h"
#include "enhance/enhance.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu.h"
#include "runtime/bus/memory.h"
#include "runtime/core/boot_hooks.h"

namespace {

constexpr int kSlots = 4096;
constexpr int kScaleSlots = 256;

// Placement of a packet, keyed by the folded address of its header word; address 0 means an empty
// slot. A non-zero keep makes the classifier answer 0 for the packet, and side is stored as -1, 0
// or 1. Both settings share one entry, so each setter has to carry the other's value over.
struct PacketTag {
  uint32_t address, frame;
  int8_t side;
  uint8_t keep;
  uint8_t spare[2];
};

// A sprite tag comes in two forms. The hook leaves has_sig at 0, so the address alone identifies
// the packet. The signed taggers set has_sig and store the command word count and hash, which must
// then match the packet being executed. kind holds the anchor; value, extra and bounds are filled
// by widescreen_tag_sprite_bounds and are 0 otherwise.
struct SpriteTag {
  uint32_t address, frame;
  int32_t kind, value, extra;
  uint32_t has_sig, words;
  uint64_t hash;
  int32_t bounds[4];
};

// A per-packet scale tag; flags bit 0 marks the entry in use.
struct ScaleTag {
  uint32_t address, frame, flags, words;
  uint64_t hash;
  float scale;
};

// A strip repeat tag; flags bit 0 marks the entry in use.
struct RepeatTag {
  uint32_t address, frame, flags, words;
  uint64_t hash;
  int32_t period;
};

// All tagger and classifier state lives in the one static instance below. Static
// zero-initialisation matters here: address 0 marks a free slot in the four tables, so they need
// no set-up pass.
struct TagState {
  PacketTag packet[kSlots];
  SpriteTag sprite[kSlots];
  ScaleTag scale[kScaleSlots];
  RepeatTag repeat[kScaleSlots];
  int nw_hud_corners = 0, nw_backdrop = 0, nw_flat_backdrop = 0, nw_phase_backdrop = 0, nw_textured_edges = 0;
  uint32_t nw_left_hud_lo = 0, nw_left_hud_hi = 0;
  int nw_textured_edge_scale = 0;
  int hud_mode = 0;
  int tagging_enabled = 0;
  uint32_t last_bg_frame = 0;
  WidescreenTagStats hud, background;
  // Per-frame tagged-packet counters and their latched copies.
  uint32_t tagged = 0, tagged_hud = 0, last_tagged = 0, last_tagged_hud = 0;
  // The frame's packet address window and its 3D mark.
  uint32_t window_frame = 0, src_lo = 0, src_hi = 0;
  // Frame numbers start at 0, which is also a valid frame. This flag tells an unset window from
  // one opened in frame 0.
  int window_seen = 0;
  uint32_t phase_frame = 0;
  int phase_seen = 0, phase_3d = 0;
  // Debug stretch filter.
  int dbg_mode = 0;
  uint32_t dbg_lo = 0, dbg_hi = 0;
  uint16_t dbg_clut = 0;
};
TagState s;

uint32_t frame_now() { return cpu_frame_index(); }
// The subtraction is unsigned. A tag made in frame 100 is fresh up to frame 102, and from 103 its
// slot may be reused. An entry with a frame later than now wraps to a huge age and counts as old.
int fresh(uint32_t entry_frame, uint32_t now) { return now - entry_frame <= 2; }

// First probed slot with the address or empty; else the highest-numbered
// probed slot at least 3 frames old; else the first probed slot.
template <typename T>
T* insert_slot(T* table, uint32_t address, int probes, uint32_t now, uint32_t size = kSlots) {
  // Addresses are word aligned, so dividing by 4 gives neighbouring words neighbouring slots. With
  // 4096 slots, 0x80 and 0x4080 both start at slot 32 and are told apart by probing. Readers have
  // to probe at least as many slots as the writer did, or they can miss an entry.
  uint32_t base = (address / 4) % size;
  for (int k = 0; k < probes; k++) {
    T* e = &table[(base + (uint32_t)k) % size];
    // Slots are overwritten but not emptied, so a lookup may not treat a stale entry as the end of
    // a probe run. The caller must reject address 0 beforehand, because it would match a free
    // slot.
    if (e->address == address || e->address == 0) return e;
  }
  for (int k = probes - 1; k >= 0; k--) {
    T* e = &table[(base + (uint32_t)k) % size];
    if (now - e->frame >= 3) return e;
  }
  // Every probed slot holds another packet's fresh tag, so the one in the base slot is sacrificed.
  return &table[base];
}

// The same rule over a packet tag table of the GPU front end (8 probes).
PacketHashTag* insert_hash_slot(PacketHashTag* table, uint32_t address, uint32_t now) {
  uint32_t base = address / 4;
  for (uint32_t k = 0; k < 8; k++) {
    PacketHashTag* e = &table[(base + k) % kPacketTagEntries];
    // Free slots are recognised by the used flag here, not by address 0 as in insert_slot.
    if (!e->used || e->addr == address) return e;
  }
  for (int k = 7; k >= 0; k--) {
    PacketHashTag* e = &table[(base + (uint32_t)k) % kPacketTagEntries];
    if (now - e->frame >= 3) return e;
  }
  return &table[base % kPacketTagEntries];
}

// The plugin taggers' gate: native-wide with an aspect wider than 4:3.
int plugin_tags_apply() {
  int num = 4, den = 3;
  widescreen_aspect(&num, &den);
  // Cross-multiplying avoids division. 16:9 gives 36 < 48 and passes; 4:3 gives 12 < 12 and fails,
  // as does anything narrower.
  return widescreen_mode() == 2 && 4 * den < 3 * num;
}

// The gate of the engine's own taggers: a widescreen mode with an aspect
// wider than 4:3.
int engine_tags_apply() {
  int num = 4, den = 3;
  widescreen_aspect(&num, &den);
  return widescreen_mode() != 0 && 4 * den < 3 * num;
}

// A packet in guest memory: its folded header address, command word count
// (the header's top byte, at most 16) and command words.
struct GuestPacket {
  uint32_t header, words;
  uint32_t cmd[16];
};

// Returns 1 with the packet copied, or 0 when the folded address is 0 or unaligned, a word cannot
// be peeked, or the header announces more than 16 words. A header of 0x05001234 means 5 command
// words. A count of 0 also succeeds, and cmd is then left unfilled.
int read_packet(uint32_t address, GuestPacket* p) {
  uint32_t a = bus_gpu_addr_fold(address), head = 0;
  if (!a || (a & 3) || !bus_peek32(a, &head)) return 0;
  p->header = a;
  p->words = head >> 24;
  if (p->words > 16) return 0;
  for (uint32_t i = 0; i < p->words; i++)
    if (!bus_peek32(a + 4 + 4 * i, &p->cmd[i])) return 0;
  return 1;
}

// The packet the GPU front end is executing: its physical address, or 0.
uint32_t current_packet() {
  // The front end reports the address of the first command word, not of the header. Lookups in
  // tables keyed by header therefore subtract 4, while tables keyed by command word use the
  // address as it is.
  uint32_t a = g_gpu.regs.gp0_cmd_source_addr;
  if (a == 0xFFFFFFFFu) return 0;
  return bus_gpu_addr_fold(a);
}

// Whether a signed entry's signature is that of the packet being executed.
int signature_matches(const SpriteTag& e) {
  uint32_t words = g_gpu.regs.gp0_words_needed;
  // The count is compared before the hash is computed, so most mismatches are cheap. Counts of 0
  // or above 16 can match nothing but an entry signed as empty.
  if (words > 0 && words <= 16) return e.words == words && e.hash == gpu_packet_hash(g_gpu.regs.gp0_cmd_buf, words);
  return e.words == 0 && e.hash == kWidescreenEmptySignature;
}

// Finds a fresh sprite tag for one address. An unsigned entry matches at once. A signed one is
// considered in the first round and in mode 1 alone, and must also match the executing packet's
// signature. A mismatch continues probing instead of ending the search.
const SpriteTag* sprite_round(uint32_t address, int first_round, uint32_t now) {
  if (!address) return nullptr;
  uint32_t base = (address / 4) % kSlots;
  for (int k = 0; k < 8; k++) {
    const SpriteTag& e = s.sprite[(base + (uint32_t)k) % kSlots];
    if (e.address != address || !fresh(e.frame, now)) continue;
    if (!e.has_sig) return &e;
    if (!first_round || widescreen_mode() != 1) continue;
    if (signature_matches(e)) return &e;
  }
  return nullptr;
}

// Covers textured polygons and variable-size textured rectangles. The mask keeps the three
// command-class bits and the texture bit: 0x2C masks to 0x24 and passes, while the untextured 0x28
// masks to 0x20 and fails.
int is_textured(uint32_t w0) {
  uint32_t op = w0 >> 24;
  return (w0 & 0xE4000000u) == 0x24000000u || (op >= 0x64 && op <= 0x67);
}

void note_tagged(int hud) {
  s.tagged++;
  if (hud) s.tagged_hud++;
}

int debug_select(uint32_t address) {
  const uint32_t* w = g_gpu.regs.gp0_cmd_buf;
  int textured = is_textured(w[0]);
  switch (s.dbg_mode) {
    // Both ends are inclusive, but lo must be below hi, so an unset 0..0 range selects nothing.
    case 1: return s.dbg_lo < s.dbg_hi && address >= s.dbg_lo && address <= s.dbg_hi;
    case 2: return textured && (w[2] >> 16) == s.dbg_clut;
    case 3: return textured && ((w[4] >> 16) & 0x1FF) == (s.dbg_clut & 0x1FFu);
    case 4: return widescreen_packet_is_hud();
    case 5: return textured && !widescreen_packet_is_hud();
    case 6: return textured;
    case 7: return 1;
    case 8: return !textured;
    default: return 0;
  }
}

}  // namespace

void widescreen_sprite_tag_hook(CpuContext* cpu) {
  // Without a configured anchor address there is no value to read, so the hook does nothing.
  if (!cpu || widescreen_mode() == 0 || widescreen_sprite_anchor_addr() == 0) return;
  uint32_t address = bus_gpu_addr_fold(cpu->gpr[4]);
  if (!address) return;
  uint32_t now = frame_now();
  // The anchor is the low half of the guest word, sign-extended so that positions left of the
  // screen survive: 0xFFF0 becomes -16.
  int32_t tag = (int16_t)(cpu->read32(widescreen_sprite_anchor_addr()) & 0xFFFF);
  SpriteTag* e = insert_slot(s.sprite, address, 8, now);
  *e = {};
  e->address = address;
  e->frame = now;
  e->kind = tag;
  // This also feeds the 4:3 gate. widescreen_game_mode accepts a recent tag frame as a sign of
  // gameplay when no earlier rule has decided.
  widescreen_note_tag_frame(now);
}

// Four probes suffice because the packet tag setters insert with four. The first fresh entry
// decides: one that carries just a side has keep 0 and gives 0.
int widescreen_packet_tag_hit() {
  uint32_t a = current_packet();
  if (!a) return 0;
  uint32_t header = a - 4, now = frame_now(), base = (header / 4) % kSlots;
  for (int k = 0; k < 4; k++) {
    const PacketTag& e = s.packet[(base + (uint32_t)k) % kSlots];
    if (e.address == header && fresh(e.frame, now)) return e.keep;
  }
  return 0;
}

int widescreen_packet_is_hud() {
  uint32_t a = current_packet();
  if (widescreen_mode() == 0 || !a) return 0;
  uint32_t now = frame_now();
  // The header address is tried first and admits signed tags. The second round tries the command
  // address itself, for tags recorded there, and accepts unsigned entries alone.
  return sprite_round(a - 4, 1, now) || sprite_round(a, 0, now);
}

int widescreen_sprite_anchor(int32_t* anchor) {
  uint32_t a = current_packet();
  if (widescreen_mode() == 0 || !a) return 0;
  uint32_t now = frame_now();
  const SpriteTag* e = sprite_round(a - 4, 1, now);
  if (!e) e = sprite_round(a, 0, now);
  if (!e) return 0;
  if (anchor) *anchor = e->kind;
  return 1;
}

// Entries written by the hook cannot match here. They keep words and hash at 0, which fits neither
// a packet with command words nor the empty signature.
int widescreen_sprite_tag_mode1(WidescreenSpriteTagInfo* out) {
  uint32_t a = current_packet();
  if (widescreen_mode() != 1 || !a) return 0;
  uint32_t header = a - 4, now = frame_now(), base = (header / 4) % kSlots;
  for (int k = 0; k < 8; k++) {
    const SpriteTag& e = s.sprite[(base + (uint32_t)k) % kSlots];
    if (e.address != header || e.kind == 0 || !fresh(e.frame, now) || !signature_matches(e)) continue;
    if (out) {
      out->anchor = e.kind;
      out->tile_step = e.value;
      out->tile_width = e.extra;
      for (int i = 0; i < 4; i++) out->bounds[i] = e.bounds[i];
    }
    return 1;
  }
  return 0;
}

int widescreen_classify_packet() {
  uint32_t a = current_packet(), now = frame_now();
  const uint32_t* w = g_gpu.regs.gp0_cmd_buf;
  uint32_t words = g_gpu.regs.gp0_words_needed;
  if (s.tagging_enabled && widescreen_mode() == 2 && !widescreen_present_native_43() && now - s.last_bg_frame <= 2 &&
      words >= 1 && words <= 12 && a && !(a & 3) && a < 0x200000) {
    int r = gpu_sprite_tag_lookup(gpu_packet_tag_table(1), a, words, now, nullptr);
    if (r == 1) {
      s.background.hit++;
      s.background.last_hit_frame = now;
      return 1;
    }
    if (r == -1) s.background.stale++;
    if (r == -2) s.background.guard_mismatch++;
  }
  if (a) {
    // The first packet with an address in a new frame sets both ends of the window; later ones
    // stretch it. This runs before the debug filter and the tag tests, so packets they answer for
    // still widen the window.
    if (!s.window_seen || s.window_frame != now) {
      s.window_seen = 1;
      s.window_frame = now;
      s.src_lo = s.src_hi = a;
    } else {
      if (a < s.src_lo) s.src_lo = a;
      if (a > s.src_hi) s.src_hi = a;
    }
  }
  // An active debug mode replaces all the rules below: the selection alone decides between 1 and
  // 0, and selected packets are counted.
  if (s.dbg_mode) {
    if (!debug_select(a)) return 0;
    note_tagged(widescreen_packet_is_hud());
    return 1;
  }
  // A keep tag is tested before the textured-edge and phase rules so that it overrides both.
  if (widescreen_packet_tag_hit()) return 0;
  if (s.nw_textured_edges && (w[0] & 0xE4000000u) == 0x24000000u) return 2;
  // The GPU front end marks the frame 3D at its first shaded polygon.
  int marked = g_gpu.extra.cmd_frame == (uint32_t)host_frame_count && g_gpu.extra.shaded_this_frame;
  if (s.nw_phase_backdrop) {
    // The first packet of a frame to get here restarts the phase and counts as backdrop. The
    // following ones answer 1 until a shaded polygon marks the frame; after that the packet falls
    // through to the test below, which answers 0.
    if (!s.phase_seen || s.phase_frame != now) {
      s.phase_seen = 1;
      s.phase_frame = now;
      s.phase_3d = 0;
      return 1;
    }
    if (marked) s.phase_3d = 1;
    if (!s.phase_3d) return 1;
  }
  // Once the frame is marked 3D, sprite tags no longer make a packet HUD in this answer; they
  // count just in the part before the mark.
  if (marked) return 0;
  return widescreen_packet_is_hud();
}

int widescreen_sprite_tagging_enabled() {
  int num = 4, den = 3;
  widescreen_aspect(&num, &den);
  return s.tagging_enabled && widescreen_mode() == 2 && 4 * den < 3 * num;
}

uint32_t widescreen_take_tag_counts() {
  s.last_tagged = s.tagged;
  s.last_tagged_hud = s.tagged_hud;
  s.tagged = s.tagged_hud = 0;
  return s.last_tagged_hud;
}

void widescreen_last_tag_counts(uint32_t* tagged, uint32_t* hud) {
  if (tagged) *tagged = s.last_tagged;
  if (hud) *hud = s.last_tagged_hud;
}

void widescreen_tag_stats(WidescreenTagStats* hud, WidescreenTagStats* background) {
  if (hud) *hud = s.hud;
  if (background) *background = s.background;
}

void widescreen_source_window(uint32_t* lo, uint32_t* hi) {
  // A window left from an earlier frame is reported as 0..0, not as current data.
  int current = s.window_seen && s.window_frame == frame_now();
  if (lo) *lo = current ? s.src_lo : 0;
  if (hi) *hi = current ? s.src_hi : 0;
}

void widescreen_set_nw_hud_corners(int on) { s.nw_hud_corners = on != 0; }
void widescreen_set_nw_left_hud_packet(uint32_t lo, uint32_t hi) {
  s.nw_left_hud_lo = lo & 0x1FFFFFFFu;
  s.nw_left_hud_hi = hi & 0x1FFFFFFFu;
}
void widescreen_set_nw_backdrop(int on) { s.nw_backdrop = on != 0; }
void widescreen_set_nw_flat_backdrop(int on) { s.nw_flat_backdrop = on != 0; }
int widescreen_nw_flat_backdrop() { return s.nw_flat_backdrop; }
void widescreen_set_nw_phase_backdrop(int on) { s.nw_phase_backdrop = on != 0; }
void widescreen_set_nw_textured_edges(int on, int scale) {
  s.nw_textured_edges = on != 0;
  s.nw_textured_edge_scale = scale == 0 || (scale >= 100 && scale <= 400) ? scale : 0;
}
int widescreen_nw_textured_edge_scale() { return s.nw_textured_edge_scale; }
int widescreen_nw_hud_corners() { return s.nw_hud_corners; }
int widescreen_nw_backdrop() { return s.nw_backdrop; }
int widescreen_in_left_hud_packet() {
  const uint32_t a = current_packet();
  // The range is half-open, and a range with lo at or above hi, such as the initial 0..0, switches
  // the test off.
  return a && s.nw_left_hud_lo < s.nw_left_hud_hi && a >= s.nw_left_hud_lo && a < s.nw_left_hud_hi;
}
int widescreen_packet_tag_side(int* side) {
  uint32_t a = current_packet();
  if (!a) return 0;
  uint32_t header = a - 4, now = frame_now(), base = (header / 4) % kSlots;
  for (int k = 0; k < 4; k++) {
    const PacketTag& e = s.packet[(base + (uint32_t)k) % kSlots];
    if (e.address == header && fresh(e.frame, now)) {
      *side = e.side;
      return 1;
    }
  }
  return 0;
}
void widescreen_set_hud_mode(int on) { s.hud_mode = on != 0; }
int widescreen_hud_mode() { return s.hud_mode; }

void widescreen_tag_packet_side(uint32_t address, int side) {
  uint32_t a = bus_gpu_addr_fold(address), now = frame_now();
  if (!a) return;
  PacketTag* e = insert_slot(s.packet, a, 4, now);
  // The slot may belong to another packet that is being evicted, so keep is carried over only when
  // the address is the same. It must be read before the entry is overwritten.
  uint8_t keep = e->address == a ? e->keep : 0;
  *e = {a, now, (int8_t)(side > 0 ? 1 : side < 0 ? -1 : 0), keep, {0, 0}};
}

void widescreen_tag_packet_keep(uint32_t address, int keep) {
  uint32_t a = bus_gpu_addr_fold(address), now = frame_now();
  if (!a) return;
  PacketTag* e = insert_slot(s.packet, a, 4, now);
  int8_t side = e->address == a ? e->side : 0;
  *e = {a, now, side, (uint8_t)(keep != 0), {0, 0}};
}

void widescreen_sprite_tag_signed(uint32_t address, int32_t kind, uint32_t words, uint64_t hash) {
  uint32_t a = bus_gpu_addr_fold(address), now = frame_now();
  if (!a) return;
  // The whole entry is cleared before it is filled, so tile and bounds data from an earlier tag on
  // this slot cannot leak into the new one.
  SpriteTag* e = insert_slot(s.sprite, a, 8, now);
  *e = {};
  e->address = a;
  e->frame = now;
  e->kind = kind;
  e->has_sig = 1;
  e->words = words;
  e->hash = hash;
}

void widescreen_set_dbg_stretch(int mode, uint32_t lo, uint32_t hi, uint16_t clut) {
  s.dbg_mode = mode;
  s.dbg_lo = lo & 0x1FFFFFFFu;
  s.dbg_hi = hi & 0x1FFFFFFFu;
  s.dbg_clut = clut;
}

void widescreen_dbg_stretch(int* mode, uint32_t* lo, uint32_t* hi, uint16_t* clut) {
  if (mode) *mode = s.dbg_mode;
  if (lo) *lo = s.dbg_lo;
  if (hi) *hi = s.dbg_hi;
  if (clut) *clut = s.dbg_clut;
}

int widescreen_tag_sprite(uint32_t address, int32_t kind) {
  if (!plugin_tags_apply()) return 1;
  GuestPacket p;
  if (!read_packet(address, &p)) return 2;
  widescreen_sprite_tag_signed(p.header, kind, p.words, gpu_packet_hash(p.cmd, p.words));
  return 0;
}

void widescreen_tag_flat_quad(uint32_t address) {
  GuestPacket p;
  if (!plugin_tags_apply() || !read_packet(address, &p)) return;
  uint32_t op = p.cmd[0] >> 24;
  if (p.words != 5 || op < 0x28 || op > 0x2B) return;
  // The key is the first command word, 4 bytes past the header, which is the address the front end
  // reports while it executes the packet.
  uint32_t cmd = p.header + 4, now = frame_now();
  PacketHashTag* e = insert_hash_slot(gpu_packet_tag_table(kGpuFlatQuadTagTable), cmd, now);
  *e = {cmd, now, 1, 1, p.words, gpu_packet_hash(p.cmd, p.words)};
}

void widescreen_tag_quad_scale(uint32_t address, float scale) {
  // The negated test also refuses NaN.
  if (!(scale >= 1.0f && scale <= 64.0f)) return;
  GuestPacket p;
  if (!plugin_tags_apply() || !read_packet(address, &p)) return;
  uint32_t op = p.cmd[0] >> 24;
  int flat = p.words == 5 && op >= 0x28 && op <= 0x2B;
  int shaded = p.words == 8 && op >= 0x38 && op <= 0x3B;
  if (!flat && !shaded) return;
  uint32_t cmd = p.header + 4, now = frame_now();
  ScaleTag* e = insert_slot(s.scale, cmd, 8, now, kScaleSlots);
  *e = {cmd, now, 1, p.words, gpu_packet_hash(p.cmd, p.words), scale};
}

// Uses the caller's frame number for the age test. The first fresh entry for the address decides:
// if its word count or hash differs, the guest has reused the packet and the answer is 0 without
// further probing. scale is written on success alone.
int widescreen_quad_scale_lookup(uint32_t address, uint32_t words, uint64_t hash, uint32_t frame, float* scale) {
  if (!address) return 0;
  uint32_t base = address / 4;
  for (uint32_t k = 0; k < 8; k++) {
    const ScaleTag& e = s.scale[(base + k) % kScaleSlots];
    if (!(e.flags & 1) || e.address != address || !fresh(e.frame, frame)) continue;
    if (e.words != words || e.hash != hash) return 0;
    if (scale) *scale = e.scale;
    return 1;
  }
  return 0;
}

namespace {

// Reads the packet for an engine tagger: 0 with it, else the tagger's answer.
int engine_packet(uint32_t address, GuestPacket* p) {
  if (!engine_tags_apply()) return 1;
  return read_packet(address, p) ? 0 : 2;
}

int textured_rect_op(const GuestPacket& p, uint32_t lo, uint32_t hi) {
  uint32_t op = p.cmd[0] >> 24;
  return p.words == 4 && op >= lo && op <= hi;
}

int tag_hash_table(int table, const GuestPacket& p, int value) {
  uint32_t cmd = p.header + 4, now = frame_now();
  PacketHashTag* e = insert_hash_slot(gpu_packet_tag_table(table), cmd, now);
  *e = {cmd, now, (int8_t)value, 1, p.words, gpu_packet_hash(p.cmd, p.words)};
  return 0;
}

}  // namespace

int widescreen_tag_side(uint32_t address, int side) {
  GuestPacket p;
  // A non-zero result is already the tagger's own answer (1 for the wrong mode, 2 for an
  // unreadable packet) and is passed straight on.
  if (int r = engine_packet(address, &p)) return r;
  // 12 words is the length of a shaded textured quad, the longest fixed-size polygon command.
  if (p.words < 1 || p.words > 12) return 2;
  return tag_hash_table(kGpuSideTagTable, p, side > 0 ? 1 : side < 0 ? -1 : 0);
}

int widescreen_tag_strip(uint32_t address) {
  GuestPacket p;
  if (int r = engine_packet(address, &p)) return r;
  if (!textured_rect_op(p, 0x64, 0x65)) return 2;
  return tag_hash_table(kGpuStripTagTable, p, 1);
}

int widescreen_tag_strip_repeat(uint32_t address, int32_t period) {
  GuestPacket p;
  if (int r = engine_packet(address, &p)) return r;
  // The period is checked after the mode, so a bad period outside widescreen still answers 1, not
  // 2.
  if (period < 1 || period > 4096 || !textured_rect_op(p, 0x64, 0x67)) return 2;
  uint32_t cmd = p.header + 4, now = frame_now();
  RepeatTag* e = insert_slot(s.repeat, cmd, 8, now, kScaleSlots);
  *e = {cmd, now, 1, p.words, gpu_packet_hash(p.cmd, p.words), period};
  return 0;
}

int widescreen_strip_repeat_lookup(uint32_t address, uint32_t words, uint64_t hash, uint32_t frame, int32_t* period) {
  if (!address) return 0;
  uint32_t base = address / 4;
  for (uint32_t k = 0; k < 8; k++) {
    const RepeatTag& e = s.repeat[(base + k) % kScaleSlots];
    if (!(e.flags & 1) || e.address != address || !fresh(e.frame, frame)) continue;
    // As in the scale lookup, a changed packet ends the search with 0 and leaves period untouched.
    if (e.words != words || e.hash != hash) return 0;
    if (period) *period = e.period;
    return 1;
  }
  return 0;
}

int widescreen_tag_sprite_bounds(uint32_t address, int32_t anchor, int32_t tile_step, int32_t tile_width,
                                 const int32_t bounds[4]) {
  GuestPacket p;
  if (int r = engine_packet(address, &p)) return r;
  // Kind 0 would read as an unsigned entry.
  if (anchor == 0) return 2;
  widescreen_sprite_tag_signed(p.header, anchor, p.words, gpu_packet_hash(p.cmd, p.words));
  // The call above has just stored this address, so the same probe order returns that entry, and
  // the placement data can be added without disturbing its signature. A null bounds stores zeros.
  SpriteTag* e = insert_slot(s.sprite, p.header, 8, frame_now());
  e->value = tile_step;
  e->extra = tile_width;
  for (int i = 0; i < 4; i++) e->bounds[i] = bounds ? bounds[i] : 0;
  return 0;
}
