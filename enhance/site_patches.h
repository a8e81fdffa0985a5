// Site patches: the per-title widescreen, culling and draw-distance changes,
// applied by the interpreter at the instruction being executed and by
// translated game code at the instructions of the tables it was generated
// with. Both ask them through the machine's site-patch slot
// (enhance_interp_site_patch) and skip them while no site table and no
// draw-distance clamp is configured.
#pragma once
#include <cstdint>

#include "runtime/bus/machine_edge.h"
#include "runtime/core/cpu_context.h"

// Re-evaluates site_patches_on after a widescreen or draw-distance setter.
void site_patches_refresh();
// The slot's body: the patched result of one instruction (InterpSitePatch).
uint32_t enhance_interp_site_patch(CpuContext* cpu, int op, uint32_t pc, uint32_t word, uint32_t a, uint32_t b,
                                   uint32_t plain);

// Branch decisions (BEQ, BNE, BLEZ, BGTZ, REGIMM): the final taken flag.
int site_branch(uint32_t pc, uint32_t word, uint32_t rs_val, int taken);
// BLTZ / BGEZ conditions with their site tests.
int site_bltz(uint32_t pc, uint32_t rs_val);
int site_bgez(uint32_t pc, uint32_t rs_val);
uint32_t site_addi(CpuContext* cpu, uint32_t pc, uint32_t word, uint32_t rs_val, int32_t imm);
uint32_t site_ori(uint32_t pc, uint32_t word, uint32_t rs_val, uint32_t uimm);
uint32_t site_lui(uint32_t pc, uint32_t word, uint32_t value);
uint32_t site_slti(CpuContext* cpu, uint32_t pc, uint32_t word, uint32_t rs_val, int32_t imm);
uint32_t site_sltiu(CpuContext* cpu, uint32_t pc, uint32_t word, uint32_t rs_val, int32_t imm);
uint32_t site_slt(CpuContext* cpu, uint32_t pc, uint32_t word, uint32_t rs_val, uint32_t rt_val, int is_signed);
uint32_t site_sub(uint32_t pc, uint32_t word, uint32_t rs_val, uint32_t rt_val);
uint32_t site_lw(uint32_t pc, uint32_t value);
uint32_t site_sh_value(uint32_t pc, uint32_t value);
void site_draw_distance_clamp(CpuContext* cpu, uint32_t pc, uint32_t word);

uint32_t cpu_clip_edge_load(uint32_t pc, uint32_t value);
int cpu_auto_screen_branch(uint32_t pc);
int cpu_auto_screen_compare(uint32_t pc);

// Backdrop widening (one compiled idiom: a scratchpad value divided by 80
// feeding two column bounds). Returns 1 when it replaced the instruction.
int site_backdrop(CpuContext* cpu, uint32_t pc, uint32_t word);
// The cached analysis of pc: a BackdropKind and the distance between the two
// bounds.
enum BackdropKind : int { BACKDROP_NONE = 0, BACKDROP_LOWER = 1, BACKDROP_UPPER = 2 };
int cpu_backdrop_kind(uint32_t pc, int32_t* delta);
// Backward tracers over the backdrop scan's copied window of words: whether
// reg holds a known constant (or a halfword loaded from 0x1F800176) just
// before the word at index, looking no further back than lower.
int cpu_trace_const(int32_t index, int32_t lower, uint32_t reg, int32_t steps, uint32_t* out);
int cpu_trace_scratch_load(int32_t index, int32_t lower, uint32_t reg, int32_t steps);
