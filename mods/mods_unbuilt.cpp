// Not built yet: mod packages, the mod plan and plugins. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "mods/mods.h"
#include "mods/plugin_host_api.h"

#include <cstring>

// ---- answers for the execution core, the bus, configuration and the shell ----
// No private disc (unless a test sets one).
static std::string s_private_disc;
const std::string& mod_private_disc_path() { return s_private_disc; }
void mods_unbuilt_set_plan(const char* private_disc, int internal_lines) {
  s_private_disc = private_disc ? private_disc : "";
  if (internal_lines)
    mod_set_internal_lines((uint32_t)internal_lines);
  else
    mod_clear_internal_lines();
}

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----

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
