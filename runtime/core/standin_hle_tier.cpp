// STAND-IN: neutral bodies until the HLE BIOS tier subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

HleDispatchHook hle_dispatch_hook = nullptr;
void hle_bios_configure(int, int) {}
