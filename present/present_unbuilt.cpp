// Not built yet: render passes. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "present/present.h"
#include "present/render_pass.h"

// ---- answers for the execution core, the bus, configuration and the shell ----
int render_pass_active = 0;
void (*render_pass_write_observer)(uint32_t, uint32_t) = nullptr;
int render_pass_device_read_fence(uint32_t, int) { return 1; }
int render_pass_shadow_store(const ShadowStoreContext*, uint32_t, uint32_t, int) { return -1; }

// Render passes are not built: the GL side cannot run one, so nothing is
// planned or run; the flip switch still checks its value.
int render_pass_available() { return 1; }
uint32_t render_pass_plan_request(uint32_t, uint32_t, int32_t*, uint32_t) { return 0; }
int render_pass_run_any(CpuContext*, const RenderPassArgs*, RenderPassBody, void*) { return 0; }
int pass_set_flip_shown_checked(uint32_t value) { return value <= 1; }
