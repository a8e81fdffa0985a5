// The interpreter's site-patch slot: one entry that hands each patched
// instruction to its site function.
#include "enhance/site_patches.h"

// Hands the operands to the site function for op. The meaning of a, b and plain depends on the
// case: b is a register value or an immediate, and plain is the unpatched result, for a branch its
// taken flag. An unknown op returns plain, so the instruction keeps its normal effect.
uint32_t enhance_interp_site_patch(CpuContext* cpu, int op, uint32_t pc, uint32_t word, uint32_t a, uint32_t b,
                                   uint32_t plain) {
  switch (op) {
    case SITE_PATCH_BRANCH: return (uint32_t)site_branch(pc, word, a, (int)plain);
    case SITE_PATCH_BLTZ: return (uint32_t)site_bltz(pc, a);
    case SITE_PATCH_BGEZ: return (uint32_t)site_bgez(pc, a);
    case SITE_PATCH_ADDI: return site_addi(cpu, pc, word, a, (int32_t)b);
    case SITE_PATCH_ORI: return site_ori(pc, word, a, b);
    case SITE_PATCH_LUI: return site_lui(pc, word, plain);
    case SITE_PATCH_SLTI: return site_slti(cpu, pc, word, a, (int32_t)b);
    case SITE_PATCH_SLTIU: return site_sltiu(cpu, pc, word, a, (int32_t)b);
    case SITE_PATCH_SLT: return site_slt(cpu, pc, word, a, b, 1);
    case SITE_PATCH_SLTU: return site_slt(cpu, pc, word, a, b, 0);
    case SITE_PATCH_NEGATE: return site_sub(pc, word, a, b);
    case SITE_PATCH_LOAD_WORD: return site_lw(pc, plain);
    case SITE_PATCH_LOAD_HALF: return cpu_clip_edge_load(pc, plain);
    case SITE_PATCH_STORE_HALF: return site_sh_value(pc, plain);
    // This site changes the register in cpu itself, so the 0 carries no result.
    case SITE_PATCH_DRAW_DISTANCE: site_draw_distance_clamp(cpu, pc, word); return 0;
    // Returns whether the instruction was carried out, not a register value.
    case SITE_PATCH_BACKDROP: return (uint32_t)site_backdrop(cpu, pc, word);
    default: return plain;
  }
}
