// STAND-IN: neutral bodies until the MDEC subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/bus/devices.h"

uint32_t mdec_read_reg(uint32_t) { return 0; }
void mdec_write_reg(uint32_t, uint32_t) {}
