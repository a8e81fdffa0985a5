// mod packages, the mod plan and plugins: the entry points other subsystems call.
#pragma once
#include <cstdint>
#include <string>

// ---- called by the execution core, the bus, configuration and the shell ----
struct CpuContext;

// Plugin PC hooks and the plugin context a guest-thread switch saves.
struct PluginContext {
  int32_t host_call_depth;
  void* current_plugin;
  void* hook_context;
  int32_t handled;
};
extern int plugin_pc_hooks_active;
int plugin_dispatch_pc_hooks(CpuContext* cpu, uint32_t pc);
void plugin_context_save(PluginContext* out);
void plugin_context_restore(const PluginContext* in);
// A local-view hook is running.
int plugin_in_local_view();

// The mod plan: boot writes applied at function entries, the private disc
// image prepared for the chosen disc, the internal line count a mod asks for.
void mod_apply_boot_writes(uint32_t pc);
// Non-zero while the plan has boot writes: the function-entry hook calls
// mod_apply_boot_writes only then.
extern int mod_boot_writes_live;
const std::string& mod_private_disc_path();
int mod_internal_lines();
// Tests: the plan's answers (private disc path, internal lines).
void mods_unbuilt_set_plan(const char* private_disc, int internal_lines);

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
