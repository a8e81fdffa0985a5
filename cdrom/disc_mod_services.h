// What the disc layer asks of the mod runtime: appended sectors, a replacement
// table of contents, sector patches and the disc paths. The mod runtime
// defines these; with no plan touching the disc they answer "nothing to do".
#pragma once
#include <cstdint>
#include <string>

int mod_disc_read_appended(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
int mod_disc_patch_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
void mod_disc_patch_sector_apply(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
uint32_t mod_disc_appended_start_lba();
uint32_t mod_disc_leadout_lba(uint32_t leadout);
int mod_disc_track_count();
uint32_t mod_disc_track_start(int track);
int mod_disc_read_remapped(uint32_t lba, uint8_t* buffer, uint32_t length, uint32_t* source_lba);

// The derived disc used instead of the stock one when not empty.
const std::string& mod_private_disc_path();
// The stock disc path recorded when the mods were activated.
const std::string& mod_stock_disc_path();
// Set once an expected-byte guard of the plan's disc writes failed.
bool mod_disc_plan_rejected();
