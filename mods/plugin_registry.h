// The process-wide registry of compiled-in plugins: callbacks and guest-code
// hooks under a plugin id. The first registration of an id stands.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct CpuContext;

namespace VeldrunV4 {

struct ActivePlugin;

using PluginCallback = void (*)();
using PluginObserver = void (*)(CpuContext* cpu, uint32_t pc);
using PluginReplace = int (*)(CpuContext* cpu, uint32_t pc);

// The add functions set exactly one of observer and replace; the other stays null and so tells the
// kind of hook.
struct EntryHookRegistration {
  uint32_t pc = 0;  // as registered; masked when the tables are built
  PluginObserver observer = nullptr;
  PluginReplace replace = nullptr;
};
// At most one registration exists for an address across all plugins.
struct PcHookRegistration {
  uint32_t pc = 0;  // 29-bit physical
  PluginReplace callback = nullptr;
};
struct CodeHookRegistration {
  uint32_t address = 0;  // 29-bit physical word
  // Kept exactly as the plugin passed it; registration compares it with nothing.
  uint32_t expected = 0;
  PluginObserver callback = nullptr;
};

// Everything registered under one id. A null callback marks a free slot, and a setter fills it
// once.
struct PluginHooks {
  PluginCallback restore_fn = nullptr;
  PluginCallback activate_fn = nullptr;
  // Filled by plugin_set_vblank and run by plugin_call_vblank.
  PluginCallback frame_fn = nullptr;
  // The three lists keep registration order, because entries are only appended.
  std::vector<EntryHookRegistration> entry_hooks;
  std::vector<PcHookRegistration> pc_hooks;
  std::vector<CodeHookRegistration> code_hooks;
};

// Finds or creates. It does not check the id, so callers validate it first.
PluginHooks& plugin_registry_entry(const std::string& id);
// The set and add functions return 1 when stored and 0 when refused, and a refusal leaves what was
// registered before unchanged.
int plugin_set_activate(const std::string& id, PluginCallback fn);
int plugin_set_vblank(const std::string& id, PluginCallback fn);
int plugin_set_restore(const std::string& id, PluginCallback fn);
int plugin_add_entry_observer(const std::string& id, uint32_t pc, PluginObserver fn);
int plugin_add_entry_replace(const std::string& id, uint32_t pc, PluginReplace fn);
int plugin_add_pc_hook(const std::string& id, uint32_t pc, PluginReplace fn);
int plugin_add_code_hook(const std::string& id, uint32_t address, uint32_t expected, PluginObserver fn);

// Same as the functions above for C strings; a null id is refused with 0.
int plugin_register_activate(const char* id, PluginCallback fn);
int plugin_register_vblank(const char* id, PluginCallback fn);
int plugin_register_restore(const char* id, PluginCallback fn);
int plugin_register_entry_observer(const char* id, uint32_t pc, PluginObserver fn);
int plugin_register_entry_replace(const char* id, uint32_t pc, PluginReplace fn);
int plugin_register_pc_hook(const char* id, uint32_t pc, PluginReplace fn);
int plugin_register_code_hook(const char* id, uint32_t address, uint32_t expected, PluginObserver fn);

int plugin_is_registered(const std::string& id);
// Ids with an activate or per-frame callback, an entry hook or a PC hook.
std::vector<std::string> plugin_registered_ids();
// These lists are copies, so changing one does not change the registry.
std::vector<EntryHookRegistration> plugin_entry_hooks_of(const std::string& id);
std::vector<PcHookRegistration> plugin_pc_hooks_of(const std::string& id);
std::vector<CodeHookRegistration> plugin_code_hooks_of(const std::string& id);
// The call functions do nothing when the id is unknown or the callback is unset.
void plugin_call_activate(const ActivePlugin& plugin);
void plugin_call_vblank(const ActivePlugin& plugin);
void plugin_call_restore(const ActivePlugin& plugin);
// Also ends the life of references obtained from plugin_registry_entry.
void plugin_registry_clear();

}  // namespace VeldrunV4
