// Not built yet: the debug server's rings, profilers, frame records and the
// command families beyond the core commands. Neutral answers until the real
// code links; the issue that builds each part deletes its answers here.
#include "debug/dbg_hooks.h"

// ---- answers for the execution core, the bus, configuration and the shell ----
void dbg_event_ring_push(uint16_t, uint8_t, uint32_t) {}
void dbg_event_ring_push_bare(uint16_t, uint8_t) {}
void dbg_devtrace_record(uint32_t, uint32_t) {}
void gpu_timeline_record(int, uint32_t, uint32_t) {}

int dbg_parity_enabled() { return 0; }
void dbg_parity_record(int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t (*)(CpuContext*, uint32_t),
                       CpuContext*) {}
void dbg_parity_note_write(uint32_t, uint32_t, uint32_t) {}

int dbg_record_frame_active() { return 0; }
void dbg_record_frame_read(uint32_t, uint32_t) {}

void dbg_func_enter_hook(uint32_t) {}
void dbg_module_aux_hook() {}
void dbg_exc_trace_hook(int, uint32_t, int) {}
void dbg_thread_trace_hook(int, CpuContext*, uint32_t, uint32_t, uint32_t) {}
void dbg_mmio_write_hook(uint32_t) {}
void dbg_mmio_read_hook(uint32_t, uint32_t, int) {}
void dbg_fn_entry_stats_record(uint32_t, uint32_t, uint32_t, uint32_t) {}

void dbg_unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint64_t dbg_dispatch_tail_total() { return 0; }
uint32_t dbg_dispatch_tail_at(uint32_t) { return 0; }
