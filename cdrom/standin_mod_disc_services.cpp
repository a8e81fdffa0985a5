// STAND-IN: the mod runtime's disc services until that subsystem is built.
// Weak, so the real mod runtime (or a test's own stand-in) takes their place;
// these answer "no plan touches the disc".
#include <string>

#include "cdrom/disc_mod_services.h"

__attribute__((weak)) int mod_disc_read_appended(uint32_t, int, uint8_t*, uint32_t) { return 0; }
__attribute__((weak)) int mod_disc_patch_sector(uint32_t, int, uint8_t*, uint32_t) { return 0; }
__attribute__((weak)) void mod_disc_patch_sector_apply(uint32_t, int, uint8_t*, uint32_t) {}
__attribute__((weak)) uint32_t mod_disc_appended_start_lba() { return 0; }
__attribute__((weak)) uint32_t mod_disc_leadout_lba(uint32_t leadout) { return leadout; }
__attribute__((weak)) int mod_disc_track_count() { return 0; }
__attribute__((weak)) uint32_t mod_disc_track_start(int) { return 0; }
__attribute__((weak)) int mod_disc_read_remapped(uint32_t, uint8_t*, uint32_t, uint32_t*) { return 0; }
__attribute__((weak)) const std::string& mod_private_disc_path() {
  static const std::string empty;
  return empty;
}
__attribute__((weak)) const std::string& mod_stock_disc_path() {
  static const std::string empty;
  return empty;
}
__attribute__((weak)) bool mod_disc_plan_rejected() { return false; }
