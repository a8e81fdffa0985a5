// Not built yet: mod packages, the mod plan and plugins. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "mods/mods.h"

#include <cstring>

// ---- answers for the execution core, the bus, configuration and the shell ----
int plugin_pc_hooks_active = 0;
int plugin_dispatch_pc_hooks(CpuContext*, uint32_t) { return 0; }
void plugin_context_save(PluginContext* out) { memset(out, 0, sizeof *out); }
void plugin_context_restore(const PluginContext*) {}
int plugin_in_local_view() { return 0; }

// No mod is active: no private disc, no internal line count (unless a test sets them).
static std::string s_private_disc;
static int s_internal_lines = 0;
const std::string& mod_private_disc_path() { return s_private_disc; }
int mod_internal_lines() { return s_internal_lines; }
void mods_unbuilt_set_plan(const char* private_disc, int internal_lines) {
  s_private_disc = private_disc ? private_disc : "";
  s_internal_lines = internal_lines;
}

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// No plugins: nothing ticks, plugin reads see 0.
void plugin_vblank_tick() {}
uint32_t plugin_read32(uint32_t) { return 0; }

// No pad transform.
int pad_mod_transform_initial_type(int) { return -1; }

// No plan touches the disc.
int mod_disc_read_appended(uint32_t, int, uint8_t*, uint32_t) { return 0; }
int mod_disc_patch_sector(uint32_t, int, uint8_t*, uint32_t) { return 0; }
void mod_disc_patch_sector_apply(uint32_t, int, uint8_t*, uint32_t) {}
uint32_t mod_disc_appended_start_lba() { return 0; }
uint32_t mod_disc_leadout_lba(uint32_t leadout) { return leadout; }
int mod_disc_track_count() { return 0; }
uint32_t mod_disc_track_start(int) { return 0; }
int mod_disc_read_remapped(uint32_t, uint8_t*, uint32_t, uint32_t*) { return 0; }
const std::string& mod_stock_disc_path() {
  static const std::string empty;
  return empty;
}
bool mod_disc_plan_rejected() { return false; }
