// The CD-ROM controller's save-state chunk and the post-load boost.
#pragma once
#include <cstdint>

uint32_t cdrom_savestate_size();  // 4935
void cdrom_savestate_save(uint8_t* buffer);
// 1 on success; 0 (nothing changed) for a missing payload or a wrong size.
int cdrom_savestate_load(const uint8_t* payload, uint32_t size);

// After a save-state load: for 180 vertical blanks no second response, read
// delay or interrupt delay waits more than 4096 cycles.
void cdrom_arm_post_load_boost();
void cdrom_post_load_boost_tick();  // once per vertical blank
bool cdrom_post_load_boost_active();
int32_t cdrom_post_load_boost_remaining();
