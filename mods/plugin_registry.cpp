// Plugin registry: ids checked before the registry is touched; refusals print
// nothing and leave earlier registrations in place.
#include "mods/plugin_registry.h"

#include <map>

#include "mods/mod_plan.h"
#include "mods/plugin_builtins.h"
#include "mods/mod_version.h"

namespace VeldrunV4 {

// The built-ins join at first use, so their ids are known before any
// registry question is answered.
static std::map<std::string, PluginHooks>& registry() {
  static std::map<std::string, PluginHooks> hooks;
  static bool builtins_registered = false;
  if (!builtins_registered) {
    // Set before the call, because a registration made by the built-ins comes back through
    // registry(). With the flag still false, that would start the built-ins again without end.
    builtins_registered = true;
    plugin_register_builtins();
  }
  return hooks;
}

// Creates an empty entry for an unknown id. The reference stays valid while other ids are added,
// as std::map does not move its elements, but not after a clear.
PluginHooks& plugin_registry_entry(const std::string& id) { return registry()[id]; }

// Shared by the three callback setters; the member pointer picks the slot. A filled slot is
// refused with 0, so the first callback stands.
static int set_callback(const std::string& id, PluginCallback fn, PluginCallback PluginHooks::*field) {
  // Checked before the entry is fetched, because fetching creates it and a bad id must leave no
  // trace.
  if (!mod_is_valid_id(id) || !fn) return 0;
  PluginHooks& hooks = plugin_registry_entry(id);
  if (hooks.*field) return 0;
  hooks.*field = fn;
  return 1;
}

int plugin_set_activate(const std::string& id, PluginCallback fn) {
  return set_callback(id, fn, &PluginHooks::activate_fn);
}
int plugin_set_vblank(const std::string& id, PluginCallback fn) { return set_callback(id, fn, &PluginHooks::frame_fn); }
int plugin_set_restore(const std::string& id, PluginCallback fn) {
  return set_callback(id, fn, &PluginHooks::restore_fn);
}

// Adds an observer or a replacement at a function entry. One plugin may hook an address once,
// compared on the low 29 bits, so 0x80010000 and 0xA0010000 collide. Different plugins may hook
// the same address.
static int add_entry_hook(const std::string& id, uint32_t pc, PluginObserver observer, PluginReplace replace) {
  if (!mod_is_valid_id(id) || pc == 0 || (!observer && !replace)) return 0;
  PluginHooks& hooks = plugin_registry_entry(id);
  for (const EntryHookRegistration& e : hooks.entry_hooks)
    if ((e.pc & 0x1FFFFFFF) == (pc & 0x1FFFFFFF)) return 0;
  hooks.entry_hooks.push_back({pc, observer, replace});
  return 1;
}

int plugin_add_entry_observer(const std::string& id, uint32_t pc, PluginObserver fn) {
  return fn ? add_entry_hook(id, pc, fn, nullptr) : 0;
}
int plugin_add_entry_replace(const std::string& id, uint32_t pc, PluginReplace fn) {
  return fn ? add_entry_hook(id, pc, nullptr, fn) : 0;
}

// Accepts word-aligned addresses that fall in 0x0F000000..0x0FFFFFFF once masked: 0x8F000010 is
// stored as 0x0F000010, while 0x80010000 is refused.
int plugin_add_pc_hook(const std::string& id, uint32_t pc, PluginReplace fn) {
  if (!mod_is_valid_id(id) || !fn || pc > 0xBFFFFFFFu || (pc & 3)) return 0;
  const uint32_t masked = pc & 0x1FFFFFFF;
  if (masked < 0x0F000000 || masked > 0x0FFFFFFF) return 0;
  // Unlike entry and code hooks, a PC hook is unique across all plugins, so the whole registry is
  // searched.
  for (const auto& [other, hooks] : registry())
    for (const PcHookRegistration& h : hooks.pc_hooks)
      if (h.pc == masked) return 0;
  plugin_registry_entry(id).pc_hooks.push_back({masked, fn});
  return 1;
}

// Hooks one instruction word in the first 8 MB: 0x807FFFFC is the last address accepted in its
// segment, and 0x80800000 masks to 0x800000 and is refused. Duplicates are refused per plugin, and
// expected is stored as given.
int plugin_add_code_hook(const std::string& id, uint32_t address, uint32_t expected, PluginObserver fn) {
  if (!mod_is_valid_id(id) || !fn || address > 0xBFFFFFFFu || (address & 3)) return 0;
  const uint32_t masked = address & 0x1FFFFFFC;
  if (masked >= 0x800000) return 0;
  PluginHooks& hooks = plugin_registry_entry(id);
  for (const CodeHookRegistration& h : hooks.code_hooks)
    if (h.address == masked) return 0;
  hooks.code_hooks.push_back({masked, expected, fn});
  return 1;
}

// The C-string forms test for null first, because building a std::string from a null pointer is
// undefined.
int plugin_register_activate(const char* id, PluginCallback fn) { return id ? plugin_set_activate(id, fn) : 0; }
int plugin_register_vblank(const char* id, PluginCallback fn) { return id ? plugin_set_vblank(id, fn) : 0; }
int plugin_register_restore(const char* id, PluginCallback fn) { return id ? plugin_set_restore(id, fn) : 0; }
int plugin_register_entry_observer(const char* id, uint32_t pc, PluginObserver fn) {
  return id ? plugin_add_entry_observer(id, pc, fn) : 0;
}
int plugin_register_entry_replace(const char* id, uint32_t pc, PluginReplace fn) {
  return id ? plugin_add_entry_replace(id, pc, fn) : 0;
}
int plugin_register_pc_hook(const char* id, uint32_t pc, PluginReplace fn) {
  return id ? plugin_add_pc_hook(id, pc, fn) : 0;
}
int plugin_register_code_hook(const char* id, uint32_t address, uint32_t expected, PluginObserver fn) {
  return id ? plugin_add_code_hook(id, address, expected, fn) : 0;
}

// Looks up without creating, unlike plugin_registry_entry, so asking about an id never adds it.
static const PluginHooks* find(const std::string& id) {
  auto it = registry().find(id);
  return it == registry().end() ? nullptr : &it->second;
}

// An entry alone is not enough, since plugin_registry_entry can leave an empty one; at least one
// callback or hook must be present.
int plugin_is_registered(const std::string& id) {
  const PluginHooks* h = find(id);
  return h && (h->restore_fn || h->activate_fn || h->frame_fn || !h->entry_hooks.empty() ||
               !h->pc_hooks.empty() || !h->code_hooks.empty());
}

std::vector<std::string> plugin_registered_ids() {
  std::vector<std::string> ids;
  // The map is ordered by key, so the ids come out sorted whatever the registration order.
  for (const auto& [id, h] : registry())
    if (h.activate_fn || h.frame_fn || !h.entry_hooks.empty() || !h.pc_hooks.empty()) ids.push_back(id);
  return ids;
}

// Returns a copy, so the caller's list is unaffected by later registrations or a clear. An unknown
// id gives an empty list.
std::vector<EntryHookRegistration> plugin_entry_hooks_of(const std::string& id) {
  const PluginHooks* h = find(id);
  return h ? h->entry_hooks : std::vector<EntryHookRegistration>{};
}
std::vector<PcHookRegistration> plugin_pc_hooks_of(const std::string& id) {
  const PluginHooks* h = find(id);
  return h ? h->pc_hooks : std::vector<PcHookRegistration>{};
}
std::vector<CodeHookRegistration> plugin_code_hooks_of(const std::string& id) {
  const PluginHooks* h = find(id);
  return h ? h->code_hooks : std::vector<CodeHookRegistration>{};
}

// The lookup uses the plugin field, not the package or feature. A plugin without this callback is
// passed over silently.
void plugin_call_activate(const ActivePlugin& plugin) {
  if (const PluginHooks* h = find(plugin.plugin); h && h->activate_fn) h->activate_fn();
}
void plugin_call_vblank(const ActivePlugin& plugin) {
  if (const PluginHooks* h = find(plugin.plugin); h && h->frame_fn) h->frame_fn();
}
void plugin_call_restore(const ActivePlugin& plugin) {
  if (const PluginHooks* h = find(plugin.plugin); h && h->restore_fn) h->restore_fn();
}
// The built-ins flag in registry() stays set, so later use does not register them again.
void plugin_registry_clear() { registry().clear(); }

// Built-in resolvers: nothing in this build registers one; the calls exist for compiled-in extensions.
static std::map<std::string, ModBuiltinResolver>& resolvers() {
  static std::map<std::string, ModBuiltinResolver> table;
  return table;
}

// A taken id is refused, so a resolver is never replaced, only cleared along with the others.
bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver) {
  if (!mod_is_valid_id(id) || !resolver || resolvers().count(id)) return false;
  resolvers().emplace(id, std::move(resolver));
  return true;
}
void mod_clear_builtin_resolvers() { resolvers().clear(); }
// The pointer leads into the table and is valid until the resolvers are cleared.
const ModBuiltinResolver* mod_find_builtin_resolver(std::string_view id) {
  auto it = resolvers().find(std::string(id));
  return it == resolvers().end() ? nullptr : &it->second;
}

}  // namespace VeldrunV4
