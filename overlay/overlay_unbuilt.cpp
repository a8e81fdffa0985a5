// Not built yet: overlay capture and native overlay modules. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "overlay/overlay.h"

// ---- answers for the execution core, the bus, configuration and the shell ----
int32_t overlay_unit_call_depth = 0;
void overlay_shadow_check_escape(uint64_t) {}
void overlay_shadow_escape_now() {}
int overlay_shadow_request_abort() { return 0; }
int overlay_irq_delivery_active() { return 0; }

int datashard_capture_armed = 0;
void datashard_note_read(uint32_t, int) {}
void datashard_note_write(uint32_t, int) {}
void datashard_poison_dma() {}
void datashard_poison_thread_switch() {}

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

void overlay_capture_preserve_outgoing(uint32_t, uint32_t) {}
void overlay_capture_note_block(uint32_t, uint32_t, const uint8_t*) {}
