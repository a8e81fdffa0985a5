/* The instructions handed to the site-patch slot, by the interpreter and by
 * translated code at the title's site-table instructions: a, b are the
 * operands (rs and rt, or rs and the immediate), plain the result the
 * instruction has without a patch (a branch: its taken flag; a load or store:
 * the value). The slot answers the result to use; the draw-distance clamp
 * answers nothing and the backdrop widening 1 when it replaced the
 * instruction. Plain C: translated bodies name the kinds too. */
#ifndef VELDRUN_SITE_PATCH_KINDS_H
#define VELDRUN_SITE_PATCH_KINDS_H

enum InterpSitePatch {
  SITE_PATCH_BRANCH = 0, /* BEQ, BNE, BLEZ, BGTZ and REGIMM: the taken flag */
  SITE_PATCH_BLTZ,
  SITE_PATCH_BGEZ,
  SITE_PATCH_ADDI,
  SITE_PATCH_ORI,
  SITE_PATCH_LUI,
  SITE_PATCH_SLTI,
  SITE_PATCH_SLTIU,
  SITE_PATCH_SLT,
  SITE_PATCH_SLTU,
  SITE_PATCH_NEGATE, /* SUB / SUBU with rs = $zero */
  SITE_PATCH_LOAD_WORD,
  SITE_PATCH_LOAD_HALF,
  SITE_PATCH_STORE_HALF,
  SITE_PATCH_DRAW_DISTANCE,
  SITE_PATCH_BACKDROP
};

#endif
