// Precision geometry switched off: nothing is tracked, cached or recorded.
// The tracking layer replaces these definitions.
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
