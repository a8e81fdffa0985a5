// STAND-IN: neutral bodies until the page tracking subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

// Everything runs natively and every kernel function counts as pristine.
int bus_must_interpret(uint32_t) { return 0; }
int bus_text_native_ok(uint32_t) { return 1; }
int bus_kbless_check(uint32_t) { return 1; }
void bus_kernel_store_note(uint32_t) {}
void bus_text_write_check(uint32_t, uint32_t, uint32_t) {}
void bus_exec_page_write(uint32_t, uint32_t) {}
void bus_page_tracking_reset() {}
void bus_kbless_reset() {}
void bus_kbless_invalidate_range(uint32_t, uint32_t) {}
