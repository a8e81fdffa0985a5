// STAND-IN: neutral bodies until the SPU subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/bus/devices.h"

uint32_t spu_read_register(uint32_t) { return 0; }
void spu_write_register(uint32_t, uint32_t) {}
uint32_t spu_control() { return 0; }
