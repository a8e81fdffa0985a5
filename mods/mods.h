// mod packages, the mod plan and plugins: the entry points other subsystems call.
#pragma once
#include "runtime/bus/machine_edge.h"
#include <cstdint>
#include <string>

// ---- called by the execution core, the bus, configuration and the shell ----
struct CpuContext;

// Plugin hooks (mods/plugin_dispatch.cpp) and the plugin context a
// guest-thread switch saves. Each count is tested before its dispatcher.
struct PluginContext {
  int32_t host_call_depth;
  void* current_plugin;
  void* hook_context;
  int32_t handled;
};
int plugin_dispatch_pc_hooks(CpuContext* cpu, uint32_t pc);
// Function-entry hooks: 1 when a hook took the function over (pc = r31).
int plugin_dispatch_entry_hooks(CpuContext* cpu, uint32_t pc);
// Code hooks on the instruction word just fetched at pc, before it runs.
void plugin_dispatch_code_hooks(CpuContext* cpu, uint32_t pc, uint32_t word);
void plugin_context_save(PluginContext* out);
void plugin_context_restore(const PluginContext* in);
// A read-only hook runs in own-view mode (mods/plugin_host_api.cpp).
int plugin_in_local_view();

// The mod plan: boot writes applied at function entries, the private disc
// image prepared for the chosen disc, the internal line count a mod asks for.
void mod_apply_boot_writes(uint32_t pc);
// mod_boot_writes_live (the function-entry hook calls mod_apply_boot_writes
// only while it is set): runtime/bus/machine_edge.h.
const std::string& mod_private_disc_path();
// The internal line count a mod asks for (0: none; mods/plugin_host_api.cpp).
int mod_internal_lines();

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// Plugins: the per-VBlank tick and a guest word read through the plugin's
// view of memory (plugin_in_local_view is above; mods/plugin_dispatch.cpp and
// mods/plugin_host_api.cpp).
void plugin_vblank_tick();
uint32_t plugin_read32(uint32_t addr);

// Mod pad hooks: input/pad_mod_hooks.h.

// Mod disc services: appended sectors, a replacement table of contents,
// sector patches and the disc paths. With no plan touching the disc they
// answer "nothing to do".
int mod_disc_read_appended(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
int mod_disc_patch_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
void mod_disc_patch_sector_apply(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
uint32_t mod_disc_appended_start_lba();
uint32_t mod_disc_leadout_lba(uint32_t leadout);
int mod_disc_track_count();
uint32_t mod_disc_track_start(int track);
int mod_disc_read_remapped(uint32_t lba, uint8_t* buffer, uint32_t length, uint32_t* source_lba);
// mod_private_disc_path (above): the derived disc used instead of the stock one when not empty.
// The stock disc path recorded when the mods were activated.
const std::string& mod_stock_disc_path();
// Set once an expected-byte guard of the plan's disc writes failed.
bool mod_disc_plan_rejected();
