/*
 * Computes the results of guest branches, compares, adds, constant loads, memory loads and
 * halfword stores, with widescreen adjustments where the instruction's address is a known site.
 * Each function starts from the operand values, asks the widescreen queries about the pc, and
 * falls back to the instruction's ordinary result when none claims it. Some compares and branches
 * can also be recognised automatically, by scanning the guest code around them and caching the
 * verdict. The draw-distance clamp differs in that it edits a guest register in place.
 */
#include "runtime/core/site_patches.h"

#include <algorithm>
#include <cstring>

#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/widescreen_hooks.h"

int site_patches_on = 0;

namespace {

// A verdict holds only while the full pc, the page generation and the instruction word all match.
// The pc is stored because different addresses share a slot.
struct AutoEntry {
  uint32_t pc, generation, word;
  uint8_t result;
  uint8_t valid;
};
// Kept apart because one pc can get different answers: the branch verdict needs a further test
// that the compare verdict skips.
AutoEntry s_auto_branch[8192];
AutoEntry s_auto_compare[8192];

// Yields 0 for a word that would run past the end of RAM.
uint32_t word_at_phys(uint32_t phys) {
  uint32_t w = 0;
  if (phys + 4 <= g_mem.ram_size) memcpy(&w, g_mem.ram + phys, 4);
  return w;
}

// Copies the words around phys (512 bytes either side) for the analyses.
int copy_window(uint32_t phys, uint32_t* words, int* index) {
  // Clamping at 0 stops the unsigned subtraction from wrapping; phys 0x100 then gets index 64
  // instead of the usual 128.
  uint32_t lo = phys > 512 ? phys - 512 : 0;
  uint32_t hi = std::min<uint32_t>(phys + 512, g_mem.ram_size);
  int n = 0;
  // The cap matches the caller's 257-word array. For phys 0x1000 the loop copies 0xE00 to 0x11FC,
  // 256 words.
  for (uint32_t a = lo & ~3u; a + 4 <= hi && n < 257; a += 4) words[n++] = word_at_phys(a);
  *index = (int)((phys - (lo & ~3u)) / 4);
  return n;
}

int auto_test(AutoEntry* cache, uint32_t pc, bool branch) {
  uint32_t phys = pc & 0x1FFFFFFFu;
  if (phys >= g_mem.ram_size) return 0;
  // Direct-mapped: 0x80011234 and 0x80019234 both land in slot 1165 and evict each other.
  AutoEntry& e = cache[(pc & 0x7FFC) / 4];
  uint32_t w = word_at_phys(phys & ~3u);
  // The verdict depends on the whole window, so an unchanged word is not enough and the generation
  // must match too. Negative verdicts are cached as well.
  if (e.valid && e.pc == pc && e.generation == g_pages.dirty_page_generation && e.word == w) return e.result;
  uint32_t words[257];
  int index = 0;
  int n = copy_window(phys, words, &index);
  int r = widescreen_find_screen_compares(words, n);
  if (r && branch) r = widescreen_is_screen_w_branch(words, n, index);
  e = {pc, g_pages.dirty_page_generation, w, (uint8_t)(r != 0), 1};
  return r != 0;
}

}  // namespace

// The flag is a snapshot, so a change to the sites or the clamp shows only after this runs again.
void site_patches_refresh() { site_patches_on = widescreen_any_sites() || draw_distance_clamp_on(); }

int cpu_auto_screen_branch(uint32_t pc) { return auto_test(s_auto_branch, pc, true); }
int cpu_auto_screen_compare(uint32_t pc) { return auto_test(s_auto_compare, pc, false); }

int site_branch(uint32_t pc, uint32_t word, uint32_t rs_val, int taken) {
  uint32_t op = word >> 26;
  // Must come before the opcode cases, which receive the altered taken value.
  if (taken && widescreen_is_branch_keep_site(pc) && widescreen_x_margin() > 0) taken = 0;
  // Opcode 5 is BNE; 1, 6 and 7 are the compares against zero. BEQ, opcode 4, falls through.
  if (op == 5) return widescreen_apply_masked_reject(pc, word, rs_val, taken);
  if (op == 1 || op == 6 || op == 7) return widescreen_apply_nclip_branch(pc, word, rs_val, taken);
  return taken;
}

int site_bltz(uint32_t pc, uint32_t rs_val) {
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
  // ADDIU from register zero just loads a constant, so the immediate itself is the bound; a write
  // to register zero would be discarded.
  if ((word >> 26) == 9 && rs == 0 && rt != 0 && widescreen_is_signed_x_bound(pc, word))
    return (uint32_t)widescreen_apply_signed_x_bound(imm);
  int32_t bias = 0;
  // With a margin of 16, 100 + (-20) becomes 64 at a lower site and 96 at the other kind. Lower
  // wins if both match.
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
  return widescreen_is_signed_x_bound(pc, word) ? widescreen_widen_bound(value) : value;
}

uint32_t site_slti(CpuContext* cpu, uint32_t pc, uint32_t word, uint32_t rs_val, int32_t imm) {
  // Computed first because the cone and cull-keep hooks take the ordinary result as input.
  uint32_t result = (int32_t)rs_val < imm, out;
  if (widescreen_apply_aspect_cone(cpu, pc, word, result, &out)) return out;
  if (widescreen_apply_cull_keep(pc, word, result, &out)) return out;
  if (widescreen_is_depth_site(pc)) return (int32_t)rs_val < widescreen_apply_depth(imm);
  if (widescreen_is_slti_lower_site(pc)) return widescreen_apply_slti_lower(rs_val, imm);
  // The immediate is checked before the automatic test, which keeps window scans to screen-width
  // constants.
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
  // Twice the margin covers both sides: with imm 320 and margin 16 the limit is 352, so x from -16
  // to 335 passes if a bias site has already added 16.
  if (widescreen_is_range_site(pc)) return rs_val < (uint32_t)imm + 2u * (uint32_t)widescreen_activation_margin();
  if (widescreen_auto_screen_x() && widescreen_is_screen_w_imm(imm) && cpu_auto_screen_compare(pc))
    return widescreen_apply_range(rs_val, imm);
  return result;
}

uint32_t site_slt(CpuContext* cpu, uint32_t pc, uint32_t word, uint32_t rs_val, uint32_t rt_val, int is_signed) {
  // Unlike the immediate forms, the adjustments chain: each hook sees the result left by the one
  // before.
  uint32_t result = is_signed ? (int32_t)rs_val < (int32_t)rt_val : rs_val < rt_val, out;
  if (widescreen_find_cull_scale(pc, word, rs_val, rt_val, &out)) result = out;
  if (is_signed && widescreen_apply_aspect_cone(cpu, pc, word, result, &out)) result = out;
  if (widescreen_apply_cull_keep(pc, word, result, &out)) result = out;
  return result;
}

uint32_t site_sub(uint32_t pc, uint32_t, uint32_t rs_val, uint32_t rt_val) {
  // rs_val is ignored here; rt_val 160 with margin 16 gives -176.
  if (widescreen_is_negsub_site(pc)) return 0u - (rt_val + (uint32_t)widescreen_x_margin());
  return rs_val - rt_val;
}

uint32_t site_lw(uint32_t pc, uint32_t value) {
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
  // Only the low halfword counts, sign-extended before the conversion.
  if (widescreen_is_unsquash_func(pc)) return (uint32_t)widescreen_unsquash_x((int16_t)value);
  return value;
}

void site_draw_distance_clamp(CpuContext* cpu, uint32_t pc, uint32_t word) {
  if (!draw_distance_clamp_on()) return;
  const DrawDistanceClamp* c = draw_distance_find_clamp(pc, word);
  if (!c || !dispatch_game_in_text(pc)) return;
  int32_t v = (int32_t)cpu->gpr[c->reg];
  // Signed upper limit only: with max 1000, 1500 becomes 1000 and -5 stays.
  if (c->max < v) cpu->gpr[c->reg] = (uint32_t)c->max;
  // Register zero must read as 0 even if the clamp entry names it.
  cpu->gpr[0] = 0;
}
