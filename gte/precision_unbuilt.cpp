// Not built yet: precision geometry (PGXP shadows, the vertex caches and
// precise projection). Neutral answers ("off": nothing is tracked, cached or
// recorded) until the real code links; the issue that builds it deletes this file.
#include "gte/precision_hooks.h"

int pgxp_tracking_active() { return 0; }
int pgxp_overlay_hold_active() { return 0; }
void pgxp_invalidate_all() {}
void pgxp_note_gte_write(uint32_t, uint32_t) {}
void pgxp_after_gte_command(uint32_t) {}
void pgxp_push_screen_vertex(int32_t, int32_t, uint32_t, uint32_t) {}
void pgxp_set_projected_homogeneous(float, float, float, float) {}
int gte_projection_correction() { return 0; }

void gte_invalidate_vertex_cache() {}
int gte_screen_vertex_cache_exists() { return 0; }
void gte_record_screen_vertex(uint32_t, uint32_t, int) {}

// ---- answers for the execution core, the bus, configuration and the shell ----
void pgxp_hook_alu(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void pgxp_hook_load(CpuContext*, uint32_t, uint32_t, uint32_t) {}
void pgxp_hook_store(CpuContext*, uint32_t, uint32_t, uint32_t) {}
void pgxp_hook_muldiv(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void pgxp_hook_cop2_move(CpuContext*, uint32_t, uint32_t) {}
void pgxp_note_sxy_write(uint32_t, uint32_t) {}
void pgxp_invalidate_address(uint32_t) {}

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
void gte_set_projection_correction(int) {}
int gte_geometry_correction_enabled() { return 0; }
void pgxp_set_enabled(int) {}
