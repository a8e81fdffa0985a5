// Host API services that reach other subsystems: HD textures (the texture-pack
// session), the widescreen and display forwarders. Apart from the memory and option API so that code using
// only those does not pull these subsystems in.
#include <cstdio>

#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_backdrop.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu.h"
#include "mods/plugin_host_api.h"
#include "runtime/bus/memory.h"
#include "runtime/core/boot_hooks.h"
#include "platform/log.h"
#include "textures/texpack.h"

int plugin_hd_textures_start(const char* resource, int replacements, int dump) {
  char path[4096];
  // A path that does not fit the buffer also answers 0, so an overlong folder path ends here too
  // and no shortened path is opened.
  if (!plugin_get_resource_path(resource, path, sizeof path)) {
    fprintf(stderr, "veldrun: HD textures require a selected pack folder\n");
    return 0;
  }
  // Starts as an empty string so that it can be printed even if the session leaves no message.
  char err[512] = "";
  if (!texpack_session_open(path, replacements, dump, err, sizeof err)) {
    fprintf(stderr, "veldrun: HD textures: %s\n", log_printable(err).c_str());
    return 0;
  }
  // Paths and messages go through log_printable first, since they hold text from outside the
  // program.
  printf("veldrun: HD textures: %s (replacements %s, dumping %s)\n", log_printable(path).c_str(),
         replacements ? "on" : "off", dump ? "on" : "off");
  return 1;
}

int plugin_hd_textures_set_dump(int on) {
  // The open session is recognised by its root folder in the diagnostics, so switching dumping
  // without a pack answers 0 and changes nothing.
  TexpackDiag d;
  hd_diag(&d);
  if (d.root.empty()) return 0;  // no pack is open
  hd_set_dump(on);
  return 1;
}

// Turns the session's bool into the 1 or 0 of the plugin API and prints the reason on failure.
int plugin_hd_textures_reload() {
  char err[512] = "";
  bool ok = texpack_session_reload(err, sizeof err);
  if (!ok) fprintf(stderr, "veldrun: HD textures: %s\n", err);
  return ok ? 1 : 0;
}

uint32_t plugin_widescreen_x_margin() { return (uint32_t)widescreen_x_margin(); }
int plugin_widescreen_nw_side_extra() { return widescreen_nw_side_extra(); }
void plugin_widescreen_tag_packet_side(uint32_t address, int side) { widescreen_tag_packet_side(address, side); }
int plugin_widescreen_tag_packet_keep(uint32_t address, int keep) {
  widescreen_tag_packet_keep(address, keep);
  // The tag call's own result is not used, so the answer is worked out from the address.
  return bus_gpu_addr_fold(address) != 0;  // a packet at folded address 0 is never tagged
}
int plugin_widescreen_tag_sprite(uint32_t address, int kind) { return widescreen_tag_sprite(address, kind); }
void plugin_widescreen_tag_flat_quad(uint32_t address) { widescreen_tag_flat_quad(address); }
void plugin_widescreen_tag_quad_scale(uint32_t address, float scale) { widescreen_tag_quad_scale(address, scale); }
int plugin_set_widescreen_backdrop_adaptive(int on) {
  widescreen_set_backdrop_margin_adaptive(on);
  return on ? -2 : 0;
}

uint32_t plugin_display_width() {
  // Zeroed first, so a field the query leaves alone reads as 0 rather than stack contents. The
  // height below works the same way.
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

