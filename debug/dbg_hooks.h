// The debug server's hooks that other subsystems call while the game runs
// (event and parity rings, traces, frame records).
#pragma once
#include "runtime/bus/machine_edge.h"
#include <atomic>
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----
struct CpuContext;

// Diagnostic event ring. Kinds and sub-kinds are recorded in the ring and read
// by tools: the values stay fixed.
enum DbgEventKind : uint16_t {
  DBG_EV_IRQ_DELIVER = 1,   // an interrupt delivery starts (detail: the resume hint)
  DBG_EV_IRQ_GATE = 2,      // the delivery gate changed (sub: the low byte of its IRQ_STATE_ code)
  DBG_EV_ISTAT_RAISE = 3,   // a line was raised in I_STAT (the VBlank records it)
  DBG_EV_ISTAT_CHANGE = 4,  // I_STAT differs from the last delivery check
  DBG_EV_DMA_KICK = 5,      // a DMA channel starts (sub: channel; detail: CHCR)
  DBG_EV_DMA_DONE = 6,      // a DMA channel completed (sub: channel; detail: CHCR)
  DBG_EV_DMA_SCHED = 8,     // a DMA transfer was timed for later (sub: channel; detail: CHCR)
  DBG_EV_ENQUEUE = 9,       // a device event was scheduled (sub: DbgEventSub)
  DBG_EV_DEQUEUE = 10,      // a device event fired (sub: DbgEventSub)
};
// Whose event DBG_EV_ENQUEUE and DBG_EV_DEQUEUE record; the other kinds carry
// DBG_SUB_NONE or the value their comment names.
enum DbgEventSub : uint8_t {
  DBG_SUB_NONE = 0,
  DBG_SUB_DMA = 1,        // plus the channel: a DMA transfer (1-7)
  DBG_SUB_VBLANK = 0x10,  // the VBlank
  DBG_SUB_TIMER0 = 0x18,  // plus the counter: a root counter (0x18-0x1A)
  DBG_SUB_SIO = 0x1C,     // the serial port's acknowledge
};
void dbg_event_ring_push(uint16_t kind, uint8_t sub, uint32_t detail);
void dbg_event_ring_push_bare(uint16_t kind, uint8_t sub);
void dbg_devtrace_record(uint32_t source, uint32_t detail);
// GPU timeline ring: display and drawing changes, the DMA's list start and
// end. The kinds are recorded in the ring and stay fixed.
enum GpuTimelineKind : int {
  GPU_TIMELINE_FIELD = 1,          // the field flipped at VBlank (a: the new field bit)
  GPU_TIMELINE_DISPLAY_START = 2,  // GP1(05) (a, b: VRAM x, y)
  GPU_TIMELINE_DRAW_AREA = 3,      // GP0(E3), the top-left corner (a, b: x, y)
  GPU_TIMELINE_LIST_START = 4,     // a DMA display list starts (a: its address)
  GPU_TIMELINE_LIST_END = 5,       // the list ended (a: nodes, b: words)
  GPU_TIMELINE_PRESENT = 6,        // a frame was presented (b: display y << 16 | x)
  GPU_TIMELINE_FILL = 9,           // GP0(02) fill (a: y << 16 | x, b: height << 16 | width)
};
void gpu_timeline_record(int kind, uint32_t a, uint32_t b);

// Parity records of function entries and RAM writes. The kinds are compared
// across runs and stay fixed.
enum DbgParityKind : int {
  DBG_PARITY_FUNC_ENTRY = 0,     // a translated function was entered (fourth: its pc)
  DBG_PARITY_THREAD_SWITCH = 3,  // ChangeThread switched (fourth: the target TCB)
};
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
// Guest stores and loads while bus_mem_watch asks for them: the store before
// it reaches memory, the load with the value it gave.
void dbg_mem_store_hook(uint32_t addr, uint32_t value, int size);
void dbg_mem_load_hook(uint32_t addr, uint32_t value, int size);

// g_dbg_request_waiting, dbg_request_waiting, dbg_parity_writes_live:
// runtime/bus/machine_edge.h.

// Dispatch records that the fault reports write and read.
void dbg_unknown_dispatch_record(uint32_t pc, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1);
uint64_t dbg_dispatch_tail_total();
uint32_t dbg_dispatch_tail_at(uint32_t index);
