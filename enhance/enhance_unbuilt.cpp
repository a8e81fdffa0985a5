// Not built yet: widescreen, draw distance and text translation. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "enhance/enhance.h"

// ---- answers for the execution core, the bus, configuration and the shell ----

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// No wide view: nothing to publish, count, tag or stretch; frames show at 4:3
// only when asked to, so a configured squash applies.
void widescreen_publish_view() {}
int widescreen_present_native_43() { return 0; }
int widescreen_packet_tag_hit() { return 0; }
int widescreen_classify_packet() { return 0; }
int widescreen_mode() { return 0; }
int widescreen_clear_reveal() { return 0; }
int widescreen_precise_nclip() { return 0; }
int ws_backdrop_stretch_on = 1;
int ws_backdrop_stretch_pct = 0;
void widescreen_count_gte_vertices(int) {}
// No translation tables: uploads are not looked at.
void xlate_on_vram_upload(int, int, int, int) {}
