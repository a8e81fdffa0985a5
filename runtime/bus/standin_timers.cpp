// STAND-IN: neutral bodies until the root counter subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/bus/devices.h"

uint32_t timer_read_reg(uint32_t) { return 0; }
void timer_write_reg(uint32_t, uint32_t) {}
uint32_t timer_next_event(uint32_t) { return 0xFFFFFFFFu; }
void timer_advance(uint32_t) {}
