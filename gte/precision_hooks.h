// The points where precision geometry (PGXP shadows, the geometry-correction
// vertex cache, precise projection records) meets the GTE, the CPU and the
// bus. The rest of the precision layer's surface is in gte/pgxp.h.
#pragma once
#include <cstdint>

// Tracking is enabled and not held.
int pgxp_tracking_active();
// The word pgxp_tracking_active reads, for compiled modules that test it in
// place (services table).
const int* pgxp_tracking_word();
// Native overlay code holds tracking: the GTE makes no side records.
int pgxp_overlay_hold_active();
// Makes every shadow stale.
void pgxp_invalidate_all();
// Told of MTC2/LWC2 to SXY0..SXYP.
void pgxp_note_gte_write(uint32_t reg, uint32_t value);
// After every command, with its number.
void pgxp_after_gte_command(uint32_t number);
// A projected vertex: 16.16 screen position, depth and the new SXY2 word.
void pgxp_push_screen_vertex(int32_t x, int32_t y, uint32_t sz3, uint32_t sxy);
// Homogeneous projection of the latest screen vertex.
void pgxp_set_projected_homogeneous(float hx, float hy, float hw, float hh);
// Projection correction switch.
int gte_projection_correction();

// Geometry-correction vertex cache.
void gte_invalidate_vertex_cache();
// Screen-vertex cache (keyed by screen position and call site).
int gte_screen_vertex_cache_exists();
struct CpuContext;
void gte_record_screen_vertex(CpuContext* cpu, uint32_t sxy, uint32_t call_site, int vertex);
// Geometry-correction vertex cache: a projected vertex's precise position
// under its screen position.
void gte_vertex_cache_write(int sx, int sy, int32_t x, int32_t y);
// MVMVA: the command word, the control registers, and the data registers
// before and after the command.
void pgxp_mvmva(uint32_t cmd, const uint32_t* ctrl, const uint32_t* data_before, const uint32_t* data_after);

// ---- called by the execution core, the bus, configuration and the shell ----
// The CPU side of precision geometry: ALU results, loads, stores, multiply
// and divide results and COP2 moves (translated code calls the first four
// through its services table too), and RAM that stops holding a tracked value.
void pgxp_hook_alu(CpuContext* cpu, uint32_t insn, uint32_t result, uint32_t rs_val, uint32_t rt_val);
void pgxp_hook_load(CpuContext* cpu, uint32_t insn, uint32_t addr, uint32_t value);
void pgxp_hook_store(CpuContext* cpu, uint32_t insn, uint32_t addr, uint32_t value);
void pgxp_hook_muldiv(CpuContext* cpu, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs_val, uint32_t rt_val);
void pgxp_hook_cop2_move(CpuContext* cpu, uint32_t insn, uint32_t value);
void pgxp_note_sxy_write(uint32_t addr, uint32_t reg);
void pgxp_invalidate_address(uint32_t offset);

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// The GPU's correction switches: projection correction on/off, whether the
// geometry correction runs, and whether vertex tracking is wanted at all.
void gte_set_projection_correction(int on);
int gte_geometry_correction_enabled();
// Returns whether tracking is active afterwards.
int pgxp_set_enabled(int on);
