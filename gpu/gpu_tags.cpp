// Correction switches, packet tags, the wide-vertex rule and the rectangle test.
#include <cstring>

#include "enhance/enhance.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gte/precision_hooks.h"
#include "runtime/bus/bus.h"

static uint32_t s_projection_correction = 0;
static uint64_t s_projection_vertices = 0;
static uint32_t s_texture_correction = 0;
static uint64_t s_tc_attempts, s_tc_armed, s_tc_no_correction, s_tc_no_source, s_tc_no_depth;
// Each slot is matched by packet address and then checked against frame, word count and hash
// before its value is used.
static PacketHashTag s_tag_tables[4][kPacketTagEntries];
static uint32_t s_wide_base = 0, s_wide_size = 0;

// Set once a table was handed out (a holder of the pointer may write it at any
// later time): the resets before that, as at start-up, leave the 512 KiB of
// untouched zero tables alone instead of bringing in every page.
static bool s_tag_tables_handed_out = false;

PacketHashTag* gpu_packet_tag_table(int which) {
  if (which < 0 || which >= 4) return nullptr;
  s_tag_tables_handed_out = true;
  return s_tag_tables[which];
}

void gpu_packet_tag_tables_clear() {
  if (!s_tag_tables_handed_out) return;
  // Clearing the used flag alone is enough: the lookup stops at the first unused slot and never
  // reads the stale fields behind it.
  for (auto& table : s_tag_tables)
    for (auto& e : table) e.used = 0;
}

// Mixes the packet byte by byte, XOR then multiply as in FNV-1a, taking the low byte of each word
// first so the result does not depend on host byte order. The word count goes in as a last step.
// Whoever fills a tag must hash the same way, or the lookup rejects it.
uint64_t gpu_packet_hash(const uint32_t* words, uint32_t count) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t i = 0; i < count; i++)
    for (int b = 0; b < 4; b++) h = (h ^ ((words[i] >> (8 * b)) & 0xFF)) * 0x100000001B3ull;
  return ((uint64_t)count ^ h) * 0x100000001B3ull;
}

// Returns 1 for a valid tag, 0 for no tag, -1 for a tag from the wrong frame and -2 when the
// packet no longer matches. Call it while the command is still in gp0_cmd_buf, as the hash is
// taken from there and not from the address. On anything but 1, value is untouched.
int gpu_sprite_tag_lookup(const PacketHashTag* table, uint32_t addr, uint32_t count, uint32_t frame,
                          int* value) {
  if (!table) return 0;
  const PacketHashTag* hit = nullptr;
  for (uint32_t k = 0; k < 8; k++) {
    // Linear probing over at most eight slots, wrapping at the table end: address 0x3FFC starts at
    // slot 4095 and goes on at slot 0.
    const PacketHashTag& e = table[((addr >> 2) + k) & 4095];
    // A free slot ends the chain, so a single entry must not be released while others were placed
    // beyond it.
    if (!e.used) return 0;
    if (e.addr == addr) {
      hit = &e;
      break;
    }
  }
  if (!hit) return 0;
  // The first test keeps the unsigned subtraction from wrapping. A tag of frame 10 is good in
  // frames 10, 11 and 12, and stale in 13.
  if (frame < hit->frame || frame - hit->frame > 2) return -1;
  if (count != hit->count) return -2;
  // Only the words the command actually holds can be hashed.
  if (count > 16 || gpu_packet_hash(g_gpu.regs.gp0_cmd_buf, count) != hit->hash) return -2;
  if (value) *value = hit->value;
  return 1;
}

static int s_tracking_requested = 0;

// Several features share the one precision tracker, so it stays on while any of them needs it. The
// decision is made anew only in the two setters below; a change in the GTE setting or the hook's
// answer counts from the next setter call.
static void decide_pgxp_tracking() {
  if (s_texture_correction || gte_geometry_correction_enabled() || machine_hooks.widescreen_precise_nclip())
    s_tracking_requested = 1;
  else
    s_tracking_requested = (int)s_projection_correction;
  pgxp_set_enabled(s_tracking_requested);
}

int gpu_precision_tracking_requested() { return s_tracking_requested; }

void gpu_set_projection_correction(int on) {
  s_projection_correction = on != 0;
  // The vertex count restarts on each call, even when the switch keeps its value.
  s_projection_vertices = 0;
  gte_set_projection_correction((int)s_projection_correction);
  decide_pgxp_tracking();
}

int gpu_projection_correction_stats(uint64_t* vertices) {
  if (vertices) *vertices = s_projection_vertices;
  return (int)s_projection_correction;
}

void gpu_set_texture_correction(int on) {
  s_texture_correction = on != 0;
  decide_pgxp_tracking();
}
int gpu_texture_correction_enabled() { return (int)s_texture_correction; }
uint32_t gpu_perspective_triangle_count() { return g_gpu.perspective_triangles; }
void gpu_texcorr_stats(uint64_t* attempts, uint64_t* armed, uint64_t* no_correction,
                       uint64_t* no_source, uint64_t* no_depth) {
  if (attempts) *attempts = s_tc_attempts;
  if (armed) *armed = s_tc_armed;
  if (no_correction) *no_correction = s_tc_no_correction;
  if (no_source) *no_source = s_tc_no_source;
  if (no_depth) *no_depth = s_tc_no_depth;
}

void gpu_texcorr_note(GpuTexcorrCounter which) {
  switch (which) {
    case GPU_TEXCORR_ATTEMPT: ++s_tc_attempts; break;
    case GPU_TEXCORR_ARMED: ++s_tc_armed; break;
    case GPU_TEXCORR_NO_CORRECTION: ++s_tc_no_correction; break;
    case GPU_TEXCORR_NO_SOURCE: ++s_tc_no_source; break;
    case GPU_TEXCORR_NO_DEPTH: ++s_tc_no_depth; break;
  }
}
void gpu_note_projection_vertex() { ++s_projection_vertices; }

void gpu_wide_packet_region_set(uint32_t base, uint32_t size) {
  // Dropping the top three address bits lets the same RAM match through any of its CPU segments.
  s_wide_base = base & 0x1FFFFFFF;
  // Size 0 is the off state that the other functions test. A base not aligned to 32 bytes, or a
  // size below one 32-byte record, switches the region off.
  s_wide_size = ((s_wide_base & 31) == 0 && size >= 32) ? size : 0;
  machine_hooks.gp0_primitive_filter(nullptr, GP0_FILTER_REGION);
}

int gpu_wide_packet_region_active() { return s_wide_size != 0; }

// Takes the masked address of a command word, which sits 4 bytes into its 32-byte record. The tag
// is the record's last word, hence a + 24. With base 0x1000 and size 64, only 0x1004 and 0x1024
// can pass.
static bool region_record_tagged(uint32_t a) {
  // Must come before the subtraction, which would wrap for addresses below the first command word.
  if (s_wide_size == 0 || a < s_wide_base + 4) return false;
  uint32_t off = a - s_wide_base - 4;
  if ((off & 31) != 0 || off > s_wide_size - 32) return false;
  // Bit 31 is ignored, so a tag matches whether it is set or not.
  uint32_t tag = bus_read32(a + 24) & 0x7FFFFFFF;
  return tag == 0x58364247 || tag == 0x58364248;
}

int gpu_packet_is_wide() {
  uint32_t a = g_gpu.regs.gp0_cmd_source_addr & 0x1FFFFFFF;
  if (s_wide_size == 0) return 0;
  // Address 4 would belong to a record at address 0 and is not accepted as one.
  if (a != 4 && region_record_tagged(a)) return 1;
  // Without a tagged record, the widescreen hooks may still declare the packet wide, but only
  // while a region is active.
  return machine_hooks.widescreen_mode() == 2 && !machine_hooks.widescreen_present_native_43() && machine_hooks.widescreen_packet_tag_hit();
}

// Checks the record tag alone; unlike gpu_packet_is_wide, it does not ask the hooks.
int gpu_packet_is_wide_at(uint32_t cmd_addr) {
  uint32_t a = cmd_addr & 0x1FFFFFFF;
  return s_wide_size != 0 && a != 4 && region_record_tagged(a);
}

uint32_t gpu_wide_packet_base() {
  uint32_t a = g_gpu.regs.gp0_cmd_source_addr & 0x1FFFFFFF;
  // Steps back from the command word to the record start; 0 means no record.
  return region_record_tagged(a) ? a - 4 : 0;
}

// Y is a signed 11-bit field in bits 16 to 26 for both packet kinds: shifting left by 5 puts its
// sign in bit 31, and the arithmetic shift back extends it. 0x07FF0000 gives -1.
void gpu_decode_vertex(uint32_t word, int* x, int* y) {
  *y = (int32_t)(word << 5) >> 21;
  // A wide packet uses all 16 low bits for X, a normal one just 11. The field 0x0400 is thus 1024
  // in a wide packet but -1024 otherwise.
  if (gpu_packet_is_wide())
    *x = (int16_t)(word & 0xFFFF);
  else
    *x = (int32_t)(word << 21) >> 21;
}

int gpu_quad_is_axis_rect(const int xs[4], const int ys[4]) {
  int minx = xs[0], maxx = xs[0], miny = ys[0], maxy = ys[0];
  for (int i = 1; i < 4; i++) {
    if (xs[i] < minx) minx = xs[i];
    if (xs[i] > maxx) maxx = xs[i];
    if (ys[i] < miny) miny = ys[i];
    if (ys[i] > maxy) maxy = ys[i];
  }
  // One bit per corner of the bounding box; all four must be hit, in any vertex order. A quad of
  // zero width or height never reaches 15, because the earlier branches take its points and some
  // bits stay clear.
  int bits = 0;
  for (int i = 0; i < 4; i++) {
    if (xs[i] == minx && ys[i] == miny) bits |= 1;
    else if (xs[i] == maxx && ys[i] == miny) bits |= 2;
    else if (xs[i] == minx && ys[i] == maxy) bits |= 4;
    else if (xs[i] == maxx && ys[i] == maxy) bits |= 8;
  }
  return bits == 15;
}
