// STAND-IN: neutral bodies until the CD-ROM subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/bus/devices.h"

uint32_t cdrom_read_register(uint32_t) { return 0; }
void cdrom_write_register(uint32_t, uint32_t) {}
uint32_t cdrom_cycles_to_next_event(uint32_t) { return 0xFFFFFFFFu; }
void cdrom_event_tick(uint32_t) {}
