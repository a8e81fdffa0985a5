// Host API services that reach other subsystems: HD textures (recorded and
// refused while this build has no texture-pack layer), the widescreen and
// display forwarders. Apart from the memory and option API so that code using
// only those does not pull these subsystems in.
#include <cstdio>

#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "gpu/gpu.h"
#include "mods/plugin_host_api.h"
#include "runtime/core/boot_hooks.h"

static HdTexturesRequest s_hd_request;

int plugin_hd_textures_start(const char* resource, int replacements, int dump) {
  char path[4096];
  if (!plugin_get_resource_path(resource, path, sizeof path)) {
    fprintf(stderr, "veldrun: HD textures require a selected pack folder\n");
    return 0;
  }
  s_hd_request = {1, path, replacements != 0, dump != 0};
  fprintf(stderr, "veldrun: HD textures: %s\n", "texture packs are not available in this build");
  return 0;
}

int plugin_hd_textures_set_dump(int) { return 0; }  // no pack is ever open

int plugin_hd_textures_reload() {
  fprintf(stderr, "veldrun: HD textures: %s\n", "No texture-pack session is active.");
  return 0;
}

const HdTexturesRequest& plugin_hd_textures_request() { return s_hd_request; }
void plugin_hd_textures_request_clear() { s_hd_request = {}; }

uint32_t plugin_widescreen_x_margin() { return (uint32_t)widescreen_x_margin(); }
int plugin_widescreen_nw_side_extra() { return widescreen_nw_side_extra(); }

uint32_t plugin_display_width() {
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  return (uint32_t)g.width;
}
uint32_t plugin_display_height() {
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  return (uint32_t)g.height;
}
int plugin_boot_state_captured() { return boot_state_captured(); }

