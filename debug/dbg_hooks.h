// The debug server's hooks that other subsystems call while the game runs
// (event and parity rings, traces, frame records).
#pragma once
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----
struct CpuContext;

// Diagnostic event ring.
enum : uint16_t { DBG_EV_IRQ_DELIVER = 1, DBG_EV_IRQ_GATE = 2, DBG_EV_ISTAT_RAISE = 3, DBG_EV_ISTAT_CHANGE = 4 };
void dbg_event_ring_push(uint16_t kind, uint8_t sub, uint32_t detail);
void dbg_event_ring_push_bare(uint16_t kind, uint8_t sub);
void dbg_devtrace_record(uint32_t source, uint32_t detail);
// GPU timeline ring (the DMA's list start and end).
void gpu_timeline_record(int kind, uint32_t a, uint32_t b);

// Parity records of function entries and RAM writes.
int dbg_parity_enabled();
void dbg_parity_record(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t fourth,
                       uint32_t (*read32)(CpuContext*, uint32_t), CpuContext* cpu);
void dbg_parity_note_write(uint32_t ram_offset, uint32_t size, uint32_t pc);

// Frame records.
int dbg_record_frame_active();
void dbg_record_frame_read(uint32_t ram_offset, uint32_t value);

// Traces and profilers.
void dbg_func_enter_hook(uint32_t key);
void dbg_module_aux_hook();
void dbg_exc_trace_hook(int kind, uint32_t pc, int n);
void dbg_thread_trace_hook(int kind, CpuContext* cpu, uint32_t a, uint32_t b, uint32_t pc);
void dbg_mmio_write_hook(uint32_t addr);
void dbg_mmio_read_hook(uint32_t addr, uint32_t value, int size);
void dbg_fn_entry_stats_record(uint32_t func, uint32_t sp, uint32_t pc, uint32_t ra);

// Dispatch records that the fault reports write and read.
void dbg_unknown_dispatch_record(uint32_t pc, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1);
uint64_t dbg_dispatch_tail_total();
uint32_t dbg_dispatch_tail_at(uint32_t index);

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// dbg_event_ring_push and gpu_timeline_record (above) are called by the devices too.
