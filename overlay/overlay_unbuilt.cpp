// Not built yet: native overlay modules (loading, dispatch, shadow runs). Neutral answers until the real code
// links; the issue that builds it deletes this file.
#include <sys/stat.h>

#include <cstdio>

#include "overlay/overlay.h"

// ---- answers for the execution core, the bus, configuration and the shell ----
int32_t overlay_unit_call_depth = 0;
void overlay_shadow_check_escape(uint64_t) {}
void overlay_shadow_escape_now() {}
int overlay_shadow_request_abort() { return 0; }
int overlay_irq_delivery_active() { return 0; }

// No native overlay is ever loaded.
int overlay_word_covered(uint32_t) { return 0; }
int overlay_dispatch_native(CpuContext*, uint32_t) { return 0; }
int overlay_dispatch_from_interpreter(CpuContext*, uint32_t) { return 0; }
uint32_t overlay_occupancy_crc(uint32_t, uint8_t* ok) {
  if (ok) *ok = 0;
  return 0;
}

void overlay_validation_epoch_bump() {}
void overlay_blacklist_self_modified(uint32_t, uint32_t) {}
void overlay_regions_mark_stale() {}

// ---- answers for the capture store, the compile pipeline and the debug server ----
void overlay_native_init(const char*, const char*, uint32_t) {}
void overlay_native_block_add(uint32_t) {}
int overlay_valid_count() { return 0; }
void overlay_cache_rescan() {}
// Without a native layer a published module is only checked to be a file; it
// is not loaded or dispatched and waits in the cache for the native layer.
struct OverlayPublication {};
static OverlayPublication s_unloaded_module;
OverlayPublication* overlay_publication_open(const char* path) {
  struct stat st;
  return (path && stat(path, &st) == 0 && S_ISREG(st.st_mode)) ? &s_unloaded_module : nullptr;
}
int overlay_publication_install(OverlayPublication*) { return 1; }
void overlay_publication_free(OverlayPublication*) {}

void overlay_get_loader_status(OverlayLoaderStatus* out) {
  *out = OverlayLoaderStatus{};
  out->cache_dir = "";
  out->game_id = "";
}
const char* overlay_last_message() { return ""; }
void overlay_regions_json(char* out, size_t size) { snprintf(out, size, "[]"); }
void overlay_candidates_json(uint32_t, char* out, size_t size) { snprintf(out, size, "[]"); }
void overlay_region_entries_json(uint32_t, char* out, size_t size) { snprintf(out, size, "[]"); }
