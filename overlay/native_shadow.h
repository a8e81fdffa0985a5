// Shadow comparison of native overlay functions against the interpreter
// (diff mode) and its reports. The escape and abort hooks the execution core
// calls are declared in overlay/overlay.h.
#pragma once
#include <cstddef>
#include <cstdint>

// PSX_OVERLAY_DIFF and PSX_OVERLAY_DIFF_ADDR (start-up).
void overlay_shadow_init_from_env();
int overlay_set_diff_mode(int flag);
int overlay_diff_mode();
int overlay_shadow_active();
void overlay_get_shadow_stats(uint64_t* calls, uint64_t* divergences, uint32_t* captured_addr);
// {"diff_mode",...,"records":[...]} and the captured divergence's registers.
void overlay_shadow_dump_json(char* out, size_t size);
void overlay_shadow_detail_json(char* out, size_t size);
// Calls the module flush of an interrupted native call, once.
void overlay_native_flush_pending();
