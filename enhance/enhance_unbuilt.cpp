// Not built yet: packet and sprite tags, the aspect cone,
// the backdrop and the unsquash functions. Neutral answers until the real
// code links; the issue that builds them deletes this file.
#include "enhance/enhance.h"

// ---- answers for the execution core, the bus, configuration and the shell ----
int widescreen_is_unsquash_func(uint32_t) { return 0; }
void widescreen_set_unsquash_funcs(const uint32_t*, int) {}
int32_t widescreen_unsquash_x(int16_t v) { return v; }
int widescreen_apply_aspect_cone(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
// No rescue sites are configured: the native branch decision stands.
int widescreen_apply_nclip_branch(uint32_t, uint32_t, uint32_t, int taken) { return taken; }
static int s_backdrop = 0;
void widescreen_unbuilt_set_backdrop(int on) { s_backdrop = on; }
int widescreen_backdrop_active() { return s_backdrop; }
// Identity widening while the backdrop is not built.
uint32_t widescreen_backdrop_widen(uint32_t value, int, int32_t) { return value; }
void widescreen_backdrop_note(uint32_t, int, int32_t, uint32_t, uint32_t, int32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t) {}

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// No tags: nothing is classed as HUD or backdrop.
int widescreen_packet_tag_hit() { return 0; }
int widescreen_classify_packet() { return 0; }
