// STAND-IN: neutral bodies until the debug server subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

void dbg_dispatch_command() {}
void dbg_event_ring_push(uint16_t, uint8_t, uint32_t) {}
void dbg_event_ring_push_bare(uint16_t, uint8_t) {}
void dbg_devtrace_record(uint32_t, uint32_t) {}
int dbg_parity_enabled() { return 0; }
void dbg_parity_record(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t (*)(CpuContext*, uint32_t),
                       CpuContext*) {}
void dbg_parity_note_write(uint32_t, uint32_t, uint32_t) {}
int dbg_record_frame_active() { return 0; }
void dbg_record_frame_read(uint32_t, uint32_t) {}
void dbg_func_enter_hook(uint32_t) {}
void dbg_exc_trace_hook(int, uint32_t, int) {}
void dbg_thread_trace_hook(int, CpuContext*, uint32_t, uint32_t, uint32_t) {}
void dbg_mmio_write_hook(uint32_t) {}
void dbg_mmio_read_hook(uint32_t, uint32_t, int) {}
void dbg_module_aux_hook() {}
