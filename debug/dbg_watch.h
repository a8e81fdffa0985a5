// Watchpoint slots and the address-range tables of the write, read and
// call-focus traces; the cycle watch and the PC probe; the debug input state
// that scripts inject pad buttons through. All of it is debug-server state,
// set up by the server start and edited by commands on the emulation thread.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

enum : int {
  DBG_WATCH_SLOTS = 8,
  DBG_WTRACE_MAX_RANGES = 64,
  DBG_RTRACE_MAX_RANGES = 8,
  DBG_PC_PROBE_MAX = 16,
  DBG_CYC_WATCH_MAX = 1024,
  DBG_INPUT_ROUTE_MAX = 4096,
};

// ---- Watchpoints and range tables ----
// The server start: clears the watch slots, presets both range tables from
// the title's table, sets the boot/transition range counts (1 plus the
// accepted environment ranges, with the refusal text) and marks the trace
// buffers present.
void dbg_watch_server_start(int env_ranges, const char* env_error);
// Disarms every slot and range and frees the trace rings (tests).
void dbg_watch_stop();
int dbg_rtrace_range_count();

// ---- Cycle watch and PC probe ----
// Arms the cycle watch (anchor, optional end, max hits clamped to 1..1024).
void dbg_cyc_watch_arm(uint32_t anchor, uint32_t end, int32_t max_hits);
// Adds a preset list (1..5; other non-zero values preset 1; 0 nothing).
void dbg_pc_probe_preset_add(int preset);
// Adds the PCs of a list split at ",", space, tab and newline (base 0).
void dbg_pc_probe_list_add(const char* text);
void dbg_pc_probe_clear_all();
void dbg_pc_probe_set_armed(int armed);
int dbg_pc_probe_count();

// ---- One-shot call-range break and the debug turbo flag ----
// 1 when the armed break covers the call target: the break disarms and keeps
// the target, ra, a0..a3, sp (from cpu when given) and the frame.
int dbg_dirty_break_check(uint32_t target, const CpuContext* cpu);

// ---- Debug input injection ----
// Pad words are active low (0xFFFF: nothing pressed); -1: no injection.
// Each read of a limited injection counts one of its frames down; the route,
// once started and due, wins over the p1 injection.
uint32_t dbg_input_p1_buttons();
uint32_t dbg_input_p2_buttons();
int dbg_input_axes(uint32_t* out);
int dbg_input_host_layer(uint16_t* buttons, uint32_t* axes, uint8_t* lt, uint8_t* rt);
int32_t dbg_input_pad_type();
int dbg_input_triggers(int32_t* lt, int32_t* rt);
// The cold-boot pad type of the environment: released buttons held, sticks
// centred, the type set.
void dbg_input_cold_boot_pad_type(int type);
// Forgets every injection and the route (tests).
void dbg_input_reset();
