// Not built yet: shadow comparison runs of native overlay code. Neutral
// answers until the real code links; the issue that builds it deletes this file.
#include "overlay/overlay.h"

int32_t overlay_unit_call_depth = 0;
void overlay_shadow_check_escape(uint64_t) {}
void overlay_shadow_escape_now() {}
int overlay_shadow_request_abort() { return 0; }
int overlay_irq_delivery_active() { return 0; }
