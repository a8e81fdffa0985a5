// The per-title site tables of [widescreen.cull] and the patched results the
// interpreter uses at those sites while a widescreen margin is in force.
// Translated game code asks the same patches at the instructions of the tables
// it was generated with (cpu_site_patch); the interpreter at every instruction.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "enhance/enhance.h"
#include "enhance/gpu_wide_geometry.h"
#include "enhance/site_patches.h"

namespace {

// Stores where a title's culling code sits and computes the widened result for each kind of site.
// Plain tables hold sorted addresses, while record tables also hold the expected instruction word,
// so a record applies only if the code there is still the listed one. Setters strip the segment
// bits from addresses, and lookups do the same to the pc. Nearly all setters then refresh the site
// patches, so translated code sees the new tables. The formulas read the margin at each call, and
// the last functions recognise screen-edge tests by their instruction pattern.
struct SiteTable {
  uint32_t addr[kWidescreenSiteCap];
  int count;
  // The binary search relies on the addresses being in ascending order, which each loader ensures
  // by sorting.
  int has(uint32_t pc) const { return count && std::binary_search(addr, addr + count, pc & 0x1FFFFFFFu); }
};

SiteTable s_bias, s_bias_lower, s_slti, s_slti_lower, s_negsub, s_vxrange, s_depth, s_range, s_plane_nx, s_xclip,
    s_bltz, s_bgez, s_keep, s_clip_edge;
int s_clip_width = 320;

// With a margin in force, only the register bits in the mask can still cause the reject.
struct MaskedReject {
  uint32_t addr, expected, mask;
};
// The result is the fixed value that replaces the computed one while the view is widened.
struct CullKeep {
  uint32_t addr, expected, result;
};
// A nonzero operand selects rt for scaling and 0 selects rs. A half extent of 0 turns the scaling
// off.
struct CullScale {
  uint32_t addr, expected, operand, half_extent;
};
struct AddrWord {
  uint32_t addr, expected;
};
MaskedReject s_masked[kWidescreenSiteCap];
int s_masked_n = 0;
CullKeep s_keep_rec[kWidescreenSiteCap];
int s_keep_rec_n = 0;
CullScale s_scale[kWidescreenSiteCap];
int s_scale_n = 0;
AddrWord s_angle[kWidescreenSiteCap];
int s_angle_n = 0;
constexpr int kSignedXBoundCap = 64;
AddrWord s_signed_x[kSignedXBoundCap];
int s_signed_x_n = 0;
// Counts the angle site evaluations. The two maxima are updated only while the view is widened.
struct {
  uint64_t calls, identity_43;
  uint32_t max_vanilla, max_widened;
} s_terrain;

constexpr int kScreenImmCap = 8;
uint32_t s_screen_w[kScreenImmCap], s_screen_h[kScreenImmCap];
int s_nw = 0, s_nh = 0;
bool s_auto_x = false, s_auto_backdrop = false;

// A linear search, since records are kept in the order given and not sorted. With duplicates the
// first match wins.
template <typename T>
const T* find_record(const T* table, int n, uint32_t pc, uint32_t word) {
  uint32_t p = pc & 0x1FFFFFFFu;
  for (int i = 0; i < n; i++)
    if (table[i].addr == p && table[i].expected == word) return &table[i];
  return nullptr;
}

int load_table(SiteTable& t, const uint32_t* sites, int n, const char* key) {
  t.count = widescreen_load_site_table(t.addr, sites, n, key);
  site_patches_refresh();
  return t.count;
}

// A null list or a negative count gives 0. Callers pass null when any one of their parallel lists
// is missing, which empties the whole table.
int clamp_count(const void* list, int count, int cap) {
  if (!list || count < 0) return 0;
  return std::min(count, cap);
}

// Needs a positive den. For -7 / 2 it computes (14 + 2) / 4 = 4 and returns -4, so both signs
// round alike.
int64_t round_half_away(int64_t num, int64_t den) {
  int64_t q = (llabs(num) * 2 + den) / (2 * den);
  return num < 0 ? -q : q;
}

inline uint32_t op_of(uint32_t w) { return w >> 26; }
// Opcodes 0x0A and 0x0B are SLTI and SLTIU, which carry their bound in the low 16 bits.
inline int is_slti_family(uint32_t w) { return op_of(w) == 0x0A || op_of(w) == 0x0B; }

int in_list(const uint32_t* list, int n, uint32_t v) {
  for (int i = 0; i < n; i++)
    if (list[i] == v) return 1;
  return 0;
}

int is_screen_w_compare(uint32_t w) { return is_slti_family(w) && in_list(s_screen_w, s_nw, w & 0xFFFF); }

}  // namespace

// The table must have room for the full cap. Returns the number of entries left after duplicates
// are removed, which may be less than the count given.
int widescreen_load_site_table(uint32_t* table, const uint32_t* sites, int count, const char* key) {
  if (!sites || count < 0) count = 0;
  if (count > kWidescreenSiteCap) {
    fprintf(stderr,
            "[widescreen] %s: %d sites exceed the interpreter cap of %d; sites past the cap stay vanilla in "
            "interpreted code\n",
            key, count, kWidescreenSiteCap);
    // The cut comes before the sort, so the first entries in list order survive, not the lowest
    // addresses.
    count = kWidescreenSiteCap;
  }
  for (int i = 0; i < count; i++) table[i] = sites[i] & 0x1FFFFFFFu;
  std::sort(table, table + count);
  return (int)(std::unique(table, table + count) - table);
}

// ---- Site table setters and lookups ----

void widescreen_set_bias_sites(const uint32_t* b, int nb, const uint32_t* s, int ns, const uint32_t* r, int nr) {
  load_table(s_bias, b, nb, "bias_sites");
  load_table(s_slti, s, ns, "slti_sites");
  load_table(s_range, r, nr, "range_sites");
}

// Masked, capped and sorted like the others, but kept with duplicates and
// without the cap message.
void widescreen_set_bias_lower_sites(const uint32_t* sites, int n) {
  n = clamp_count(sites, n, kWidescreenSiteCap);
  for (int i = 0; i < n; i++) s_bias_lower.addr[i] = sites[i] & 0x1FFFFFFFu;
  std::sort(s_bias_lower.addr, s_bias_lower.addr + n);
  s_bias_lower.count = n;
  site_patches_refresh();
}

void widescreen_set_slti_lower_sites(const uint32_t* s, int n) { load_table(s_slti_lower, s, n, "slti_lower_sites"); }
void widescreen_set_negsub_sites(const uint32_t* s, int n) { load_table(s_negsub, s, n, "negsub_sites"); }
void widescreen_set_vxrange_sites(const uint32_t* s, int n) { load_table(s_vxrange, s, n, "vxrange_sites"); }
void widescreen_set_depth_sites(const uint32_t* s, int n) { load_table(s_depth, s, n, "depth_sites"); }
void widescreen_set_plane_nx_sites(const uint32_t* s, int n) { load_table(s_plane_nx, s, n, "plane_nx_sites"); }
void widescreen_set_xclip_load_sites(const uint32_t* s, int n) { load_table(s_xclip, s, n, "xclip_load_sites"); }
void widescreen_set_branch_sites(const uint32_t* l, int nl, const uint32_t* g, int ng, const uint32_t* k, int nk) {
  load_table(s_bltz, l, nl, "bltz_sites");
  load_table(s_bgez, g, ng, "bgez_sites");
  load_table(s_keep, k, nk, "branch_keep_sites");
}
void widescreen_set_clip_edge_x_load_sites(const uint32_t* sites, int n, int width) {
  // A width of 0 selects the default of 320.
  s_clip_width = width ? width : 320;
  load_table(s_clip_edge, sites, n, "clip_edge_x_load_sites");
}

int widescreen_is_bias_site(uint32_t pc) { return s_bias.has(pc); }
int widescreen_is_bias_lower_site(uint32_t pc) { return s_bias_lower.has(pc); }
int widescreen_is_slti_site(uint32_t pc) { return s_slti.has(pc); }
int widescreen_is_slti_lower_site(uint32_t pc) { return s_slti_lower.has(pc); }
int widescreen_is_negsub_site(uint32_t pc) { return s_negsub.has(pc); }
int widescreen_is_vxrange_site(uint32_t pc) { return s_vxrange.has(pc); }
int widescreen_is_depth_site(uint32_t pc) { return s_depth.has(pc); }
int widescreen_is_range_site(uint32_t pc) { return s_range.has(pc); }
int widescreen_is_plane_nx_site(uint32_t pc) { return s_plane_nx.has(pc); }
int widescreen_is_xclip_load_site(uint32_t pc) { return s_xclip.has(pc); }
int widescreen_is_bltz_site(uint32_t pc) { return s_bltz.has(pc); }
int widescreen_is_bgez_site(uint32_t pc) { return s_bgez.has(pc); }
int widescreen_is_branch_keep_site(uint32_t pc) { return s_keep.has(pc); }
int widescreen_is_clip_edge_x_load_site(uint32_t pc) { return s_clip_edge.has(pc); }
int widescreen_clip_edge_width() { return s_clip_width; }

// ---- Record tables ----

void widescreen_set_masked_reject_sites(const uint32_t* addrs, const uint32_t* expected, const uint32_t* masks,
                                        int count) {
  if (count > kWidescreenSiteCap) {
    // A title file this wrong is refused: the player sees the reason and status 1.
    fprintf(stderr, "veldrun: invalid masked reject site count %d\n", count);
    exit(1);
  }
  s_masked_n = clamp_count(addrs && expected && masks ? addrs : nullptr, count, kWidescreenSiteCap);
  for (int i = 0; i < s_masked_n; i++) s_masked[i] = {addrs[i] & 0x1FFFFFFFu, expected[i], masks[i]};
  site_patches_refresh();
}

void widescreen_set_cull_keep_sites(const uint32_t* addrs, const uint32_t* expected, const uint32_t* results,
                                    int count) {
  s_keep_rec_n = clamp_count(addrs && expected && results ? addrs : nullptr, count, kWidescreenSiteCap);
  for (int i = 0; i < s_keep_rec_n; i++) s_keep_rec[i] = {addrs[i] & 0x1FFFFFFFu, expected[i], results[i]};
  site_patches_refresh();
}

void widescreen_set_cull_scale_sites(const uint32_t* addrs, const uint32_t* expected, const uint32_t* operands,
                                     const uint32_t* half_extents, int count) {
  s_scale_n = clamp_count(addrs && expected && operands && half_extents ? addrs : nullptr, count, kWidescreenSiteCap);
  for (int i = 0; i < s_scale_n; i++)
    s_scale[i] = {addrs[i] & 0x1FFFFFFFu, expected[i], operands[i], half_extents[i]};
  site_patches_refresh();
}

void widescreen_set_cull_angle_sites(const uint32_t* addrs, const uint32_t* expected, int count) {
  s_angle_n = clamp_count(addrs && expected ? addrs : nullptr, count, kWidescreenSiteCap);
  for (int i = 0; i < s_angle_n; i++) s_angle[i] = {addrs[i] & 0x1FFFFFFFu, expected[i]};
  // Loading a new table also restarts the statistics, so they describe only the current sites.
  s_terrain = {};
  site_patches_refresh();
}

// This table has its own smaller cap of 64 entries, and the rest are dropped silently.
void widescreen_set_signed_x_bounds(const uint32_t* addrs, const uint32_t* expected, int count) {
  s_signed_x_n = clamp_count(addrs && expected ? addrs : nullptr, count, kSignedXBoundCap);
  for (int i = 0; i < s_signed_x_n; i++) s_signed_x[i] = {addrs[i] & 0x1FFFFFFFu, expected[i]};
  site_patches_refresh();
}

void widescreen_set_screen_imms(const int32_t* w, int nw, const int32_t* h, int nh) {
  s_nw = clamp_count(w, nw, kScreenImmCap);
  s_nh = clamp_count(h, nh, kScreenImmCap);
  for (int i = 0; i < s_nw; i++) s_screen_w[i] = (uint32_t)w[i];
  for (int i = 0; i < s_nh; i++) s_screen_h[i] = (uint32_t)h[i];
}

void widescreen_set_auto_screen(bool auto_screen_x, bool auto_backdrop) {
  s_auto_x = auto_screen_x;
  s_auto_backdrop = auto_backdrop;
  site_patches_refresh();
}
int widescreen_auto_screen_x() { return s_auto_x; }
// Needs the option, widescreen mode 2 and a picture that is not being presented as native 4:3.
int widescreen_backdrop_active() { return s_auto_backdrop && widescreen_mode() == 2 && !widescreen_present_native_43(); }

// Tells whether any patch could apply. The screen width and height lists do not count by
// themselves, as only the automatic detection uses them.
int widescreen_any_sites() {
  const SiteTable* all[] = {&s_bias,  &s_bias_lower, &s_slti, &s_slti_lower, &s_negsub, &s_vxrange, &s_depth,
                            &s_range, &s_plane_nx,   &s_xclip, &s_bltz,      &s_bgez,   &s_keep,    &s_clip_edge};
  for (const SiteTable* t : all)
    if (t->count) return 1;
  if (s_masked_n || s_keep_rec_n || s_scale_n || s_angle_n || s_signed_x_n) return 1;
  return s_auto_x || s_auto_backdrop || widescreen_backdrop_active();
}

// ---- Patch formulas ----

int32_t widescreen_apply_depth(int32_t imm) {
  int num = 0, den = 0;
  widescreen_aspect(&num, &den);
  if (widescreen_x_margin() <= 0 || den <= 0) return imm;
  // Scales by the aspect relative to 4:3. At 16:9 a depth of 1000 becomes 48000 / 36, rounded to
  // 1333.
  return (int32_t)round_half_away((int64_t)imm * 3 * num, 4 * (int64_t)den);
}

// Moves a right bound outwards: 320 with margin 53 accepts x up to 372.
uint32_t widescreen_apply_slti(uint32_t rs, int32_t imm) { return (int32_t)rs < imm + widescreen_x_margin(); }
// Moves a left bound outwards: with a bound of 0 and margin 53, only x below -53 passes the
// compare.
uint32_t widescreen_apply_slti_lower(uint32_t rs, int32_t imm) { return (int32_t)rs < imm - widescreen_x_margin(); }

// The auto screen-x SLTIU: the coordinate as a signed 16-bit value, shifted
// by the margin, against the widened width.
uint32_t widescreen_apply_range(uint32_t rs, int32_t imm) {
  int32_t m = widescreen_x_margin();
  // With width 320 and margin 53 the test is x + 53 < 426, true for -53 to 372. At x = -54 the sum
  // is -1, which is huge as unsigned and fails.
  return (uint32_t)((int32_t)(int16_t)rs + m) < (uint32_t)(imm + 2 * m);
}

// A vertex x range test on 16 bits: -M <= x < imm + M as one unsigned compare.
uint32_t widescreen_apply_vxrange(uint32_t rs, int32_t imm) {
  int32_t m = widescreen_x_margin();
  // The sum is cut to 16 bits, so the upper half of the register has no effect. For x = -53, held
  // as 0xFFCB, adding 53 wraps to 0 and passes.
  return ((rs + (uint32_t)m) & 0xFFFFu) < (uint32_t)(imm + 2 * m);
}

int widescreen_apply_bltz(uint32_t rs) { return (int32_t)rs < -widescreen_x_margin(); }
// The exact opposite of the BLTZ test, so both branch kinds put the left edge at minus the margin.
int widescreen_apply_bgez(uint32_t rs) { return (int32_t)rs >= -widescreen_x_margin(); }

// Shrinks the x part of a side plane's normal, which opens the plane outwards. The ratio comes
// from the native-wide geometry when there is one, otherwise from the aspect: at 16:9, 4096
// becomes 4096 * 36 / 48 = 3072.
uint32_t widescreen_apply_plane_nx(uint32_t value) {
  if (widescreen_x_margin() <= 0) return value;
  int64_t num, den;
  int base = 0, view = 0;
  if (widescreen_nw_geometry(nullptr, &base, &view, nullptr)) {
    num = base;
    den = view;
  } else {
    int an = 0, ad = 0;
    widescreen_aspect(&an, &ad);
    num = 4 * (int64_t)ad;
    den = 3 * (int64_t)an;
  }
  // Guards the division, and leaves the normal alone when no usable ratio exists.
  if (den <= 0) return value;
  return (uint32_t)(int32_t)round_half_away((int64_t)(int32_t)value * num, den);
}

// Replaces the loaded clip bound with the largest signed value, which no signed coordinate can
// exceed.
uint32_t widescreen_apply_xclip_load(uint32_t value) { return widescreen_x_margin() > 0 ? 0x7FFFFFFFu : value; }

// Moves only the two exact screen edges: with width 320 and margin 53, 0 becomes -53 and 320
// becomes 373. Other values pass through, so inner clip edges stay put.
uint32_t widescreen_apply_clip_edge_x(uint32_t value, int width) {
  int32_t m = widescreen_x_margin();
  if (m <= 0) return value;
  if (value == 0) return (uint32_t)-m;
  if ((int32_t)value == width) return (uint32_t)(width + m);
  return value;
}

// Pushes the bound away from zero on its own side: -160 becomes -213 and 160 becomes 213 with
// margin 53. A bound of 0 stays 0.
int32_t widescreen_apply_signed_x_bound(int32_t imm) {
  int32_t m = widescreen_x_margin();
  return imm < 0 ? imm - m : imm > 0 ? imm + m : 0;
}

uint32_t widescreen_apply_signed_x_lui(uint32_t value) {
  int32_t m = widescreen_x_margin();
  if (m <= 0) return value;
  // The bound sits in the upper half after a LUI, so it is scaled and not shifted by the margin.
  // With margin 53, 160 << 16 times 426 / 320 gives 213 << 16. The product is formed in 64 bits
  // because it would overflow 32.
  return (uint32_t)(int32_t)((320 + 2 * (int64_t)m) * (int64_t)(int32_t)value / 320);
}

int widescreen_is_signed_x_bound(uint32_t pc, uint32_t insn) {
  return find_record(s_signed_x, s_signed_x_n, pc, insn) != nullptr;
}

// With mask 4 and a margin, a register of 5 still rejects, while 1 no longer does. Without a
// margin any nonzero value rejects, as in the native branch.
int widescreen_masked_reject_test(uint32_t reg, uint32_t mask) {
  return widescreen_x_margin() > 0 ? (reg & mask) != 0 : reg != 0;
}

int widescreen_apply_masked_reject(uint32_t pc, uint32_t insn, uint32_t rs, int taken) {
  const MaskedReject* e = find_record(s_masked, s_masked_n, pc, insn);
  return e ? widescreen_masked_reject_test(rs, e->mask) : taken;
}

uint32_t widescreen_cull_keep_result(uint32_t computed, uint32_t configured) {
  return widescreen_x_margin() > 0 ? configured : computed;
}

// The return value says only whether a record matched, and out is left untouched when none did.
// Without a margin a match still hands back the computed result.
int widescreen_apply_cull_keep(uint32_t pc, uint32_t insn, uint32_t result, uint32_t* out) {
  const CullKeep* e = find_record(s_keep_rec, s_keep_rec_n, pc, insn);
  if (!e) return 0;
  *out = widescreen_cull_keep_result(result, e->result);
  return 1;
}

// Performs the whole compare for a listed instruction, with one operand scaled first. The operands
// are local copies, so the guest registers keep their values.
int widescreen_find_cull_scale(uint32_t pc, uint32_t insn, uint32_t rs, uint32_t rt, uint32_t* out) {
  const CullScale* e = find_record(s_scale, s_scale_n, pc, insn);
  if (!e) return 0;
  int32_t m = widescreen_x_margin();
  uint32_t& v = e->operand ? rt : rs;
  if (m > 0 && e->half_extent > 0) {
    // With half extent 160 and margin 53, an operand of 300 becomes 300 * 213 / 160 = 399.
    int64_t scaled = (int64_t)(int32_t)v * ((int64_t)e->half_extent + m) / (int64_t)e->half_extent;
    // Saturates a scaled value that no longer fits 32 bits, so it cannot wrap and flip its sign.
    // The compare below is signed for function 0x2A (SLT) and unsigned otherwise.
    v = (uint32_t)(int32_t)std::clamp<int64_t>(scaled, INT32_MIN, INT32_MAX);
  }
  *out = (insn & 63) == 0x2A ? (int32_t)rs < (int32_t)rt : rs < rt;
  return 1;
}

// Produces the immediate itself, widened when there is a margin, for the caller to use as the
// instruction's value. The count of native calls goes up only when there is no margin.
int widescreen_apply_cull_angle(uint32_t pc, uint32_t insn, uint32_t* out) {
  if (!find_record(s_angle, s_angle_n, pc, insn)) return 0;
  int32_t imm = (int16_t)(insn & 0xFFFF);
  int32_t m = widescreen_x_margin();
  s_terrain.calls++;
  if (m > 0) {
    int32_t wide = gpu_widen_view_angle(imm, m);
    s_terrain.max_vanilla = std::max(s_terrain.max_vanilla, (uint32_t)imm);
    s_terrain.max_widened = std::max(s_terrain.max_widened, (uint32_t)wide);
    *out = (uint32_t)wide;
  } else {
    s_terrain.identity_43++;
    *out = (uint32_t)imm;
  }
  return 1;
}

void widescreen_terrain_angle_stats(uint64_t* calls, uint64_t* identity_43, uint32_t* max_vanilla,
                                    uint32_t* max_widened) {
  if (calls) *calls = s_terrain.calls;
  if (identity_43) *identity_43 = s_terrain.identity_43;
  if (max_vanilla) *max_vanilla = s_terrain.max_vanilla;
  if (max_widened) *max_widened = s_terrain.max_widened;
}

// ---- Automatic screen-x detection ----

int widescreen_is_screen_w_imm(int32_t imm) { return in_list(s_screen_w, s_nw, (uint32_t)imm); }

// Reports 1 only if the words compare against both a screen width and a screen height, since a
// width value alone could be an unrelated constant. An immediate in both lists counts as a width.
int widescreen_find_screen_compares(const uint32_t* words, int count) {
  int w = 0, h = 0;
  for (int i = 0; words && i < count; i++) {
    if (!is_slti_family(words[i])) continue;
    uint32_t imm = words[i] & 0xFFFF;
    if (in_list(s_screen_w, s_nw, imm)) w = 1;
    else if (in_list(s_screen_h, s_nh, imm)) h = 1;
  }
  return w && h;
}

// Decides whether the BLTZ at index n is a left-edge test, by finding the matching right-edge
// compare near it. Looks are bounded by count, so a pattern cut off by the end of the words is not
// recognised.
int widescreen_is_screen_w_branch(const uint32_t* words, int count, int n) {
  if (!words || n < 0 || n >= count) return 0;
  uint32_t b = words[n];
  if (op_of(b) != 1 || ((b >> 16) & 31) != 0) return 0;
  // The short form: the width compare directly follows the branch, in its delay slot.
  if (n + 1 < count && is_screen_w_compare(words[n + 1])) return 1;
  if (n < 1) return 0;
  uint32_t addu = words[n - 1];
  uint32_t rs = (b >> 21) & 31;
  // The longer form needs an ADDU just before the branch that writes the tested register, as in c
  // + r < 0 for an object of half width r.
  if (op_of(addu) != 0 || (addu & 63) != 0x21 || ((addu >> 11) & 31) != rs) return 0;
  for (int i = n + 1; i <= n + 4 && i < count; i++) {
    uint32_t w = words[i];
    // Looks for a SUBU within four words. The upper 16 bits hold the opcode and both source
    // registers, so equal halves mean the same c and r, now as c - r.
    if (op_of(w) != 0 || (w & 63) != 0x23 || (w >> 16) != (addu >> 16)) continue;
    // The width compare must come within two words of that SUBU. If it does not, the search goes
    // on to a later SUBU.
    for (int j = i + 1; j <= i + 2 && j < count; j++)
      if (is_screen_w_compare(words[j])) return 1;
  }
  return 0;
}
