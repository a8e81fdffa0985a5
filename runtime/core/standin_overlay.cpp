// STAND-IN: neutral bodies until the overlay subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

int32_t overlay_unit_call_depth = 0;
int datashard_capture_armed = 0;
void overlay_shadow_check_escape(uint64_t) {}
void overlay_shadow_escape_now() {}
int overlay_shadow_request_abort() { return 0; }
void datashard_note_read(uint32_t, int) {}
void datashard_note_write(uint32_t, int) {}
void datashard_poison_dma() {}
void datashard_poison_thread_switch() {}
