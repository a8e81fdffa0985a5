// Plugin start and hook dispatch: the hook tables built once from the active
// plugins' registrations, and the current-plugin context the host API reads.
// The dispatch entry points the execution core calls are in mods/mods.h.
#pragma once
#include <cstdint>

struct CpuContext;

// plugin_start_all: mods/plugin_start.h.
// Appends the hooks of the active plan's plugins, as registered now, and sorts.
void plugin_hook_tables_build();
// Empties the entry, PC and code tables (game filters stay).
void plugin_hook_tables_clear();
// Recomputes entry_hook_count (entry rows plus game filters).
uint32_t plugin_hook_count_update();

using PluginFilterObserver = void (*)(CpuContext* cpu, uint32_t pc);
using PluginFilterReplace = int (*)(CpuContext* cpu, uint32_t pc);
int plugin_add_game_filter(uint32_t pc, PluginFilterObserver observer, PluginFilterReplace replace);
int plugin_add_game_filter_observer(uint32_t pc, PluginFilterObserver observer);
int plugin_add_game_filter_replace(uint32_t pc, PluginFilterReplace replace);
int plugin_dispatch_game_filters(CpuContext* cpu, uint32_t pc);

// Nonzero while a full-path entry hook runs (no save state may be taken then).
int plugin_host_call_active();
// Frames seen by plugin_vblank_tick; mod counters are stamped with it.
uint64_t plugin_frame_counter();
// Read-only entry hooks running now on a copied context.
int plugin_readonly_hook_depth();

// Side-effect-free reads: the word is peeked (0 when it cannot be).
uint32_t plugin_peek_read32(uint32_t addr);
uint32_t plugin_peek_read16(uint32_t addr);
uint32_t plugin_peek_read8(uint32_t addr);

// Tests: the PSX_GAME_FILTER_OFFLINE_PROBE switch is read again on next use,
// and the filter table is emptied.
void plugin_dispatch_reset_for_tests();
