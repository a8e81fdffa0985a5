// Overlay-management notifications that page tracking sends when a watched
// page is written or a state is loaded.
#pragma once
#include <cstdint>

void overlay_validation_epoch_bump();
void overlay_blacklist_self_modified(uint32_t ram_offset, uint32_t size);
void overlay_regions_mark_stale();
