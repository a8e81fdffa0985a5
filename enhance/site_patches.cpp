/*
 * Changes the outcome of MIPS instructions at selected addresses so that a game's own culling and
 * clipping tests allow for a wider picture. The compare, arithmetic and load handlers fall back to
 * the exact result when no lookup matches. Two analyses read the code in RAM around an instruction
 * to recognise screen-width tests and the column bounds of a backdrop. Their answers sit in
 * direct-mapped caches checked against address, instruction word and dirty-page generation, so
 * replaced code is analysed again. The backdrop scan works in file-wide tables that each scan
 * overwrites, so it is not reentrant.
 */
#include "enhance/site_patches.h"

#include <algorithm>
#include <cstring>

#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/game_dispatch.h"
#include "enhance/widescreen.h"

namespace {

// One cache slot. A negative answer is stored too, which spares repeated scans; valid tells it
// from a slot never filled.
struct AutoEntry {
  uint32_t pc, generation, word;
  uint8_t result;
  uint8_t valid;
};
// Branches and compares have separate tables because the two tests can answer differently for the
// same address.
AutoEntry s_auto_branch[8192];
AutoEntry s_auto_compare[8192];

uint32_t word_at_phys(uint32_t phys) {
  uint32_t w = 0;
  // A word that would run past the end of RAM reads as 0.
  if (phys + 4 <= g_mem.ram_size) memcpy(&w, g_mem.ram + phys, 4);
  return w;
}

// Copies the words around phys (512 bytes either side) for the analyses.
int copy_window(uint32_t phys, uint32_t* words, int* index) {
  // The instruction normally lands at index 128. Close to address 0 the window starts at 0 and the
  // index is smaller, so callers must use the index returned.
  uint32_t lo = phys > 512 ? phys - 512 : 0;
  uint32_t hi = std::min<uint32_t>(phys + 512, g_mem.ram_size);
  int n = 0;
  for (uint32_t a = lo & ~3u; a + 4 <= hi && n < 257; a += 4) words[n++] = word_at_phys(a);
  *index = (int)((phys - (lo & ~3u)) / 4);
  return n;
}

int auto_test(AutoEntry* cache, uint32_t pc, bool branch) {
  uint32_t phys = pc & 0x1FFFFFFFu;
  if (phys >= g_mem.ram_size) return 0;
  // Bits 2 to 14 pick the slot, so addresses 32 KB apart, such as 0x80010000 and 0x80018000, evict
  // each other. The full pc is compared for that reason.
  AutoEntry& e = cache[(pc & 0x7FFC) / 4];
  uint32_t w = word_at_phys(phys & ~3u);
  if (e.valid && e.pc == pc && e.generation == g_pages.dirty_page_generation && e.word == w) return e.result;
  uint32_t words[257];
  int index = 0;
  int n = copy_window(phys, words, &index);
  int r = widescreen_find_screen_compares(words, n);
  // The branch test runs only when the window holds a screen compare at all.
  if (r && branch) r = widescreen_is_screen_w_branch(words, n, index);
  e = {pc, g_pages.dirty_page_generation, w, (uint8_t)(r != 0), 1};
  return r != 0;
}

}  // namespace

// The flag is a snapshot, so this has to run again after the sites or the draw distance clamp
// change.
void site_patches_refresh() { site_patches_on = widescreen_any_sites() || draw_distance_clamp_on(); }

int cpu_auto_screen_branch(uint32_t pc) { return auto_test(s_auto_branch, pc, true); }
int cpu_auto_screen_compare(uint32_t pc) { return auto_test(s_auto_compare, pc, false); }

int site_branch(uint32_t pc, uint32_t word, uint32_t rs_val, int taken) {
  uint32_t op = word >> 26;
  // A keep site falls through while the margin is positive. This comes before the opcode hooks,
  // which then see the changed decision.
  if (taken && widescreen_is_branch_keep_site(pc) && widescreen_x_margin() > 0) taken = 0;
  if (op == 5) return widescreen_apply_masked_reject(pc, word, rs_val, taken);
  // Opcodes 1, 6 and 7 compare a register with zero, opcode 5 is BNE. BEQ is touched only by the
  // keep rule above.
  if (op == 1 || op == 6 || op == 7) return widescreen_apply_nclip_branch(pc, word, rs_val, taken);
  return taken;
}

int site_bltz(uint32_t pc, uint32_t rs_val) {
  // Listed sites match first; the code analysis runs only in automatic mode.
  if (widescreen_is_bltz_site(pc) || (widescreen_auto_screen_x() && cpu_auto_screen_branch(pc)))
    return widescreen_apply_bltz(rs_val);
  return (int32_t)rs_val < 0;
}

int site_bgez(uint32_t pc, uint32_t rs_val) {
  if (widescreen_is_bgez_site(pc)) return widescreen_apply_bgez(rs_val);
  return (int32_t)rs_val >= 0;
}

uint32_t site_addi(CpuContext*, uint32_t pc, uint32_t word, uint32_t rs_val, int32_t imm) {
  uint32_t out;
  if (widescreen_apply_cull_angle(pc, word, &out)) return out;
  uint32_t rs = (word >> 21) & 31, rt = (word >> 16) & 31;
  // ADDIU from $zero is a load of a constant, so the immediate itself is the bound to widen.
  if ((word >> 26) == 9 && rs == 0 && rt != 0 && widescreen_is_signed_x_bound(pc, word))
    return (uint32_t)widescreen_apply_signed_x_bound(imm);
  int32_t bias = 0;
  // With a margin of 53, rs = 100 and an immediate of -16, a lower site yields 31 and an ordinary
  // bias site 137.
  if (widescreen_is_bias_lower_site(pc)) bias = -widescreen_activation_margin();
  else if (widescreen_is_bias_site(pc)) bias = widescreen_activation_margin();
  return rs_val + (uint32_t)imm + (uint32_t)bias;
}

uint32_t site_ori(uint32_t pc, uint32_t word, uint32_t rs_val, uint32_t uimm) {
  uint32_t rs = (word >> 21) & 31, rt = (word >> 16) & 31;
  if (rs == 0 && rt != 0 && widescreen_is_signed_x_bound(pc, word))
    return (uint32_t)widescreen_apply_signed_x_bound((int32_t)uimm);
  return rs_val | uimm;
}

uint32_t site_lui(uint32_t pc, uint32_t word, uint32_t value) {
  return widescreen_is_signed_x_bound(pc, word) ? widescreen_apply_signed_x_lui(value) : value;
}

uint32_t site_slti(CpuContext* cpu, uint32_t pc, uint32_t word, uint32_t rs_val, int32_t imm) {
  uint32_t result = (int32_t)rs_val < imm, out;
  // The first match decides and the later rules are not consulted, so their order is their
  // priority.
  if (widescreen_apply_aspect_cone(cpu, pc, word, result, &out)) return out;
  if (widescreen_apply_cull_keep(pc, word, result, &out)) return out;
  if (widescreen_is_depth_site(pc)) return (int32_t)rs_val < widescreen_apply_depth(imm);
  if (widescreen_is_slti_lower_site(pc)) return widescreen_apply_slti_lower(rs_val, imm);
  // The immediate is checked before the analysis, which keeps ordinary compares from triggering a
  // scan.
  if (widescreen_is_slti_site(pc) ||
      (widescreen_auto_screen_x() && widescreen_is_screen_w_imm(imm) && cpu_auto_screen_compare(pc)))
    return widescreen_apply_slti(rs_val, imm);
  return result;
}

uint32_t site_sltiu(CpuContext*, uint32_t pc, uint32_t word, uint32_t rs_val, int32_t imm) {
  uint32_t result = rs_val < (uint32_t)imm, out;
  if (widescreen_apply_cull_keep(pc, word, result, &out)) return out;
  if (widescreen_is_depth_site(pc)) return rs_val < (uint32_t)widescreen_apply_depth(imm);
  if (widescreen_is_vxrange_site(pc)) return widescreen_apply_vxrange(rs_val, imm);
  // An unsigned range test covers both edges at once, so it grows by two margins. If x + 16 < 352
  // had its bias raised by 53, it becomes x + 69 < 458, and x may run from -69 to 388 instead of
  // -16 to 335.
  if (widescreen_is_range_site(pc)) return rs_val < (uint32_t)imm + 2u * (uint32_t)widescreen_activation_margin();
  if (widescreen_auto_screen_x() && widescreen_is_screen_w_imm(imm) && cpu_auto_screen_compare(pc))
    return widescreen_apply_range(rs_val, imm);
  return result;
}

uint32_t site_slt(CpuContext* cpu, uint32_t pc, uint32_t word, uint32_t rs_val, uint32_t rt_val, int is_signed) {
  uint32_t result = is_signed ? (int32_t)rs_val < (int32_t)rt_val : rs_val < rt_val, out;
  // Unlike in site_slti, the rules are chained: each one receives the result the previous one
  // left.
  if (widescreen_find_cull_scale(pc, word, rs_val, rt_val, &out)) result = out;
  if (is_signed && widescreen_apply_aspect_cone(cpu, pc, word, result, &out)) result = out;
  if (widescreen_apply_cull_keep(pc, word, result, &out)) result = out;
  return result;
}

uint32_t site_sub(uint32_t pc, uint32_t word, uint32_t rs_val, uint32_t rt_val) {
  // Only a negation (rs = $zero) is widened; any other subtraction at the site stays exact.
  if (((word >> 21) & 31) == 0 && widescreen_is_negsub_site(pc)) return 0u - (rt_val + (uint32_t)widescreen_x_margin());
  return rs_val - rt_val;
}

uint32_t site_lw(uint32_t pc, uint32_t value) {
  // The first matching kind wins; a load that matches none of the three can still be a clip edge.
  if (widescreen_is_local_viewport_width_site(pc)) return widescreen_apply_local_viewport_width(value);
  if (widescreen_is_plane_nx_site(pc)) return widescreen_apply_plane_nx(value);
  if (widescreen_is_xclip_load_site(pc)) return widescreen_apply_xclip_load(value);
  return cpu_clip_edge_load(pc, value);
}

uint32_t cpu_clip_edge_load(uint32_t pc, uint32_t value) {
  if (widescreen_is_clip_edge_x_load_site(pc)) return widescreen_apply_clip_edge_x(value, widescreen_clip_edge_width());
  return value;
}

uint32_t site_sh_value(uint32_t pc, uint32_t value) {
  if (widescreen_is_unsquash_func(pc)) return (uint32_t)widescreen_unsquash_x((int16_t)value);
  return value;
}

void site_draw_distance_clamp(CpuContext* cpu, uint32_t pc, uint32_t word) {
  if (!draw_distance_clamp_on()) return;
  const DrawDistanceClamp* c = draw_distance_find_clamp(pc, word);
  if (!c) return;
  // The compiled text; a title without translated code: its executable image.
  if (!dispatch_game_in_text(pc) && (dispatch_game_table() || !draw_distance_in_title_text(pc))) return;
  int32_t v = (int32_t)cpu->gpr[c->reg];
  // The comparison is signed, so negative values pass unchanged.
  if (c->max < v) cpu->gpr[c->reg] = (uint32_t)c->max;
  // Register 0 must read as zero on MIPS, even if the clamp entry names it.
  cpu->gpr[0] = 0;
}

// ---- Backdrop widening -----------------------------------------------------

namespace {

struct BackdropEntry {
  uint32_t pc, generation, word;
  int8_t kind;
  int16_t delta;
  uint8_t valid;
};
BackdropEntry s_backdrop[8192];
// Code window of the latest backdrop_scan. The trace functions take indices into it, so their
// answers refer to that scan only.
uint32_t s_scan[258];
int32_t s_scan_n = 0;
struct BackdropSite {
  uint32_t addr;
  int32_t kind, delta;
};
BackdropSite s_sites[32];
int s_site_count = 0;

inline uint32_t op_of(uint32_t w) { return w >> 26; }
inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t fn_of(uint32_t w) { return w & 63; }
inline int32_t imm_of(uint32_t w) { return (int16_t)w; }

// Opcodes 1 to 7 are the branches, J and JAL; functions 8 and 9 are JR and JALR.
bool is_jump_or_branch(uint32_t w) {
  uint32_t op = op_of(w);
  return (op >= 1 && op <= 7) || (op == 0 && (fn_of(w) == 8 || fn_of(w) == 9));
}

// The register an instruction writes (0 = none).
uint32_t dest_of(uint32_t w) {
  uint32_t op = op_of(w);
  if (op == 0) {
    uint32_t f = fn_of(w);
    // JR, SYSCALL, BREAK, MTHI, MTLO and the multiply and divide group write no general register.
    if (f == 8 || f == 0x0C || f == 0x0D || f == 0x11 || f == 0x13 || (f >= 0x18 && f <= 0x1B)) return 0;
    return rd_of(w);
  }
  if (op == 3) return 31;
  // The linking forms of BLTZ and BGEZ write the return address to register 31.
  if (op == 1) return (rt_of(w) & 0x10) ? 31 : 0;
  if ((op >= 0x08 && op <= 0x0F) || (op >= 0x20 && op <= 0x26)) return rt_of(w);
  if (op == 0x10 && (rs_of(w) == 0 || rs_of(w) == 2)) return rt_of(w);
  if (op == 0x12 && (rs_of(w) == 0 || rs_of(w) == 2)) return rt_of(w);
  return 0;
}

// The single source of an OR/ADDU copy, or 0 when w is not a copy.
uint32_t copy_source(uint32_t w) {
  // Only one operand may be a real register. A move from $zero also returns 0, so it is not
  // followed as a copy.
  if (op_of(w) != 0 || (fn_of(w) != 0x25 && fn_of(w) != 0x21)) return 0;
  uint32_t a = rs_of(w), b = rt_of(w);
  if (a && !b) return a;
  if (b && !a) return b;
  return 0;
}

// Walks back from index to the instruction that last wrote reg; -1 when a
// call or an unfollowed jump target intervenes.
int32_t find_writer(int32_t index, int32_t lower, uint32_t reg) {
  for (int32_t i = index - 1; i >= lower && i >= 0; i--) {
    uint32_t w = s_scan[i];
    if (op_of(w) == 3) return -1;
    // Registers 16 to 23 are preserved across calls by the MIPS convention, so their search may
    // pass a JALR. A JAL ends the search for every register.
    if (op_of(w) == 0 && fn_of(w) == 9 && !(reg >= 16 && reg <= 23)) return -1;
    // A J two words back means control may arrive here from elsewhere.
    if (i + 2 <= index && i + 2 < s_scan_n && op_of(s_scan[i]) == 2 && i + 2 == index) return -1;
    if (dest_of(w) == reg) return i;
  }
  return -1;
}

}  // namespace

// Rebuilds a register's constant by following its writers backwards. LUI 0x6666 followed by ORI
// 0x6667 yields 0x66666667. It fails when a writer is neither a constant load, an immediate add or
// OR, nor a copy.
int cpu_trace_const(int32_t index, int32_t lower, uint32_t reg, int32_t steps, uint32_t* out) {
  if (reg == 0) {
    *out = 0;
    return 1;
  }
  int32_t i = find_writer(index, lower, reg);
  if (i < 0) return 0;
  uint32_t w = s_scan[i];
  uint32_t op = op_of(w), v;
  if (op == 0x0F) {
    *out = (w & 0xFFFF) << 16;
    return 1;
  }
  if (op == 0x0D || op == 0x09) {
    uint32_t src = rs_of(w);
    // Staying in the same register costs no step. The recursion still ends, because each writer
    // lies before the previous one.
    int32_t left = src == reg ? steps : steps - 1;
    if (left < 0 || !cpu_trace_const(i, lower, src, left, &v)) return 0;
    *out = op == 0x0D ? (v | (w & 0xFFFF)) : v + (uint32_t)imm_of(w);
    return 1;
  }
  uint32_t src = copy_source(w);
  if (src && steps > 0) return cpu_trace_const(i, lower, src, steps - 1, out);
  return 0;
}

// Tells whether a value derives from the halfword at scratchpad address 0x1F800176. Added offsets
// are passed over, since only the origin matters.
int cpu_trace_scratch_load(int32_t index, int32_t lower, uint32_t reg, int32_t steps) {
  if (reg == 0) return 0;
  int32_t i = find_writer(index, lower, reg);
  if (i < 0) return 0;
  uint32_t w = s_scan[i];
  uint32_t op = op_of(w), base;
  if (op == 0x21 || op == 0x25) {
    if (!cpu_trace_const(i, lower, rs_of(w), 4, &base)) return 0;
    return base + (uint32_t)imm_of(w) == 0x1F800176u;
  }
  if (op == 0x08 || op == 0x09) return steps > 0 && cpu_trace_scratch_load(i, lower, rs_of(w), steps - 1);
  if (op == 0) {
    uint32_t f = fn_of(w), a = rs_of(w), b = rt_of(w);
    if (f == 0x25 && a && b) return 0;
    if (f == 0x21 || f == 0x25) {
      if (steps <= 0) return 0;
      // Either addend of an ADDU may carry the loaded value, so both are tried.
      if (a && cpu_trace_scratch_load(i, lower, a, steps - 1)) return 1;
      return b && cpu_trace_scratch_load(i, lower, b, steps - 1);
    }
    // In a subtraction only the minuend is followed.
    if (f == 0x23) return a && steps > 0 && cpu_trace_scratch_load(i, lower, a, steps - 1);
  }
  return 0;
}

namespace {

void add_site(uint32_t addr, int32_t kind, int32_t delta) {
  // The first entry for an address stays; sites beyond the 32nd are dropped.
  for (int i = 0; i < s_site_count; i++)
    if (s_sites[i].addr == addr) return;
  if (s_site_count < 32) s_sites[s_site_count++] = {addr, kind, delta};
}

// The two column bounds after the SRA of the quotient (for one operand order
// of the MULT): two adds or copies of the quotient into different registers
// within 8 words; the larger immediate is the upper bound.
void find_bound_sites(int32_t sra, uint32_t d, uint32_t window_phys) {
  int32_t limit = sra + 8, site_n = 0;
  uint32_t r1 = 0;
  int32_t i1 = 0;
  int32_t first_at = -1;
  for (int32_t i = sra + 1; i <= limit && i < s_scan_n; i++) {
    uint32_t w = s_scan[i];
    uint32_t op = op_of(w);
    // A J shortens the search to two words past it; any other jump or branch ends it.
    if (op == 2) limit = i + 2 < limit ? i + 2 : limit;
    else if (is_jump_or_branch(w)) break;
    bool is_add = (op == 0x08 || op == 0x09) && rs_of(w) == d;
    bool is_copy = copy_source(w) == d && dest_of(w) != d;
    if (is_add || is_copy) {
      uint32_t dst = dest_of(w);
      int32_t imm = is_add ? imm_of(w) : 0;
      if (site_n == 0) {
        if (is_add && dst == d) return;  // the bound overwrites its own base
        r1 = dst;
        i1 = imm;
        first_at = i;
        site_n = 1;
        continue;
      }
      if (dst != r1) {
        int32_t i2 = imm;
        // Equal immediates give no upper or lower bound.
        if (i1 == i2) return;
        // With quotient - 1 first and quotient + 5 second, delta is 6, the first is the lower site
        // and the second the upper. A plain copy counts as immediate 0.
        int32_t delta = i1 > i2 ? i1 - i2 : i2 - i1;
        add_site(window_phys + 4u * (uint32_t)first_at, i1 > i2 ? BACKDROP_UPPER : BACKDROP_LOWER, delta);
        add_site(window_phys + 4u * (uint32_t)i, i1 > i2 ? BACKDROP_LOWER : BACKDROP_UPPER, delta);
        return;
      }
    }
    uint32_t dst = dest_of(w);
    // Before the first bound, a result computed from the quotient replaces it as the base to look
    // for.
    if (site_n == 0 && op == 0 && (fn_of(w) == 0x23 || (fn_of(w) == 0x21 && rs_of(w) && rt_of(w))) &&
        (rs_of(w) == d || rt_of(w) == d)) {
      d = rd_of(w);
      continue;
    }
    // Once the base or the first bound is overwritten, later adds no longer belong to the pair.
    if (dst && (dst == d || (site_n && dst == r1))) return;
    if (site_n && op == 0 && (fn_of(w) == 0x23 || fn_of(w) == 0x21) && (rs_of(w) == d || rt_of(w) == d)) return;
  }
}

void backdrop_scan(uint32_t phys, int8_t* kind, int16_t* delta) {
  uint32_t lo = (phys > 512 ? phys - 512 : 0) & ~3u;
  uint32_t hi = std::min<uint32_t>(phys + 516, g_mem.ram_size);
  s_scan_n = 0;
  for (uint32_t a = lo; a + 4 <= hi && s_scan_n < 258; a += 4) s_scan[s_scan_n++] = word_at_phys(a);
  s_site_count = 0;
  // The idiom, for either operand order of a MULT: the constant 0x66666667
  // times a halfword loaded from the scratchpad, then MFHI and SRA by 5 (a
  // division by 80), then the two bounds.
  for (int32_t j = 0; j < s_scan_n; j++) {
    uint32_t w = s_scan[j];
    // A MULT of a register by itself cannot be the constant times the load.
    if (op_of(w) != 0 || fn_of(w) != 0x18 || rs_of(w) == rt_of(w)) continue;
    const uint32_t orders[2][2] = {{rs_of(w), rt_of(w)}, {rt_of(w), rs_of(w)}};
    for (const auto& o : orders) {
      uint32_t c = 0;
      int32_t lower = j > 48 ? j - 48 : 0;
      // The high word of x * 0x66666667 is about x / 2.5, and the shift by 5 completes the
      // division by 80: 320 gives 128, then 4.
      if (!cpu_trace_const(j, lower, o[0], 4, &c) || c != 0x66666667u) continue;
      if (!cpu_trace_scratch_load(j, lower, o[1], 8)) continue;
      // MFHI h then SRA d, h, 5 within 16 words, before any jump or branch.
      int32_t mfhi = -1, sra = -1;
      for (int32_t k = j + 1; k <= j + 16 && k < s_scan_n; k++) {
        uint32_t x = s_scan[k];
        if (is_jump_or_branch(x)) break;
        if (mfhi < 0 && op_of(x) == 0 && fn_of(x) == 0x10) mfhi = k;
        else if (mfhi >= 0 && op_of(x) == 0 && fn_of(x) == 0x03 && rt_of(x) == rd_of(s_scan[mfhi]) &&
                 ((x >> 6) & 31) == 5) {
          sra = k;
          break;
        }
      }
      if (sra < 0) continue;
      find_bound_sites(sra, rd_of(s_scan[sra]), lo);
    }
  }
  *kind = BACKDROP_NONE;
  *delta = 0;
  // The whole window is analysed because a bound is recognised only through its MULT; of the sites
  // found, just the requested address is reported.
  for (int i = 0; i < s_site_count; i++)
    if (s_sites[i].addr == phys) {
      *kind = (int8_t)s_sites[i].kind;
      *delta = (int16_t)s_sites[i].delta;
    }
}

BackdropEntry& backdrop_lookup(uint32_t pc) {
  uint32_t phys = pc & 0x1FFFFFFFu;
  BackdropEntry& e = s_backdrop[(pc & 0x7FFC) / 4];
  uint32_t w = word_at_phys(phys & ~3u);
  if (!(e.valid && e.pc == pc && e.generation == g_pages.dirty_page_generation && e.word == w)) {
    int8_t kind;
    int16_t delta;
    backdrop_scan(phys & ~3u, &kind, &delta);
    e = {pc, g_pages.dirty_page_generation, w, kind, delta, 1};
  }
  return e;
}

}  // namespace

int cpu_backdrop_kind(uint32_t pc, int32_t* delta) {
  // Outside RAM, delta is left unwritten, so a caller has to preset it.
  if ((pc & 0x1FFFFFFFu) >= g_mem.ram_size) return 0;
  BackdropEntry& e = backdrop_lookup(pc);
  if (delta) *delta = e.delta;
  return e.kind;
}

// Returns 1 when the instruction has been executed here, including its register write, and 0 when
// nothing was changed.
int site_backdrop(CpuContext* cpu, uint32_t pc, uint32_t w) {
  if (!widescreen_backdrop_active() || (pc & 0x1FFFFFFFu) >= g_mem.ram_size) return 0;
  int32_t delta = 0;
  int kind = cpu_backdrop_kind(pc, &delta);
  if (kind == BACKDROP_NONE) return 0;
  uint32_t* g = cpu->gpr;
  uint32_t op = op_of(w), dst, input;
  if (op == 0x08 || op == 0x09) {
    dst = rt_of(w);
    input = g[rs_of(w)] + (uint32_t)imm_of(w);
  } else {
    dst = rd_of(w);
    // A copy has $zero as one operand, so the input is the other one.
    input = rt_of(w) ? g[rt_of(w)] : g[rs_of(w)];
  }
  uint32_t result = widescreen_backdrop_widen(input, kind == BACKDROP_UPPER, delta);
  const int32_t half = (int16_t)g[23];
  // The upper half of the word at 0x1F800174 is the halfword at 0x1F800176 that the scan looks
  // for. The registers are read before the destination is written, which matters if it is one of
  // them.
  widescreen_backdrop_note(pc, kind, delta, input, result, half, cpu->read32(0x1F800174u) >> 16,
                           cpu->read8(g[16] + 3), g[20], g[16]);
  // Writes to register 0 are discarded, as on the CPU.
  if (dst) g[dst] = result;
  return 1;
}
