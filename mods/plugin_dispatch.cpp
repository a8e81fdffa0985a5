// Plugin start and hook dispatch. The tables are sorted arrays built once per
// run; every dispatcher tests its count first, so a run without plugins pays
// one comparison per call site.
#include "mods/plugin_dispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/fatal.h"
#include "app/netplay.h"
#include "mods/mod_runtime.h"
#include "mods/mods.h"
#include "mods/plugin_registry.h"
#include "present/present.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/core/cpu_context.h"

using namespace VeldrunV4;


namespace {

// A row of the sorted entry table. The pc is stored with its top three bits masked off, and either
// callback may be null. The plugin pointer refers into the plan's plugin list, so that list must
// not move or shrink while rows exist.
struct EntryHook {
  uint32_t pc;
  PluginObserver observer;
  PluginReplace replace;
  const ActivePlugin* plugin;
};
struct PcHook {
  uint32_t pc;
  PluginReplace callback;
  const ActivePlugin* plugin;
};
// The callback runs only while the word at the address equals expected.
struct CodeHook {
  uint32_t address;
  uint32_t expected;
  PluginObserver callback;
  const ActivePlugin* plugin;
};
struct GameFilter {
  uint32_t pc;
  PluginFilterObserver observer;
  PluginFilterReplace replace;
};

// The tables are function-local statics, built at first use, so code that runs during static
// initialisation still finds a constructed table.
std::vector<EntryHook>& entry_table() {
  static std::vector<EntryHook> t;
  return t;
}
std::vector<PcHook>& pc_table() {
  static std::vector<PcHook> t;
  return t;
}
std::vector<CodeHook>& code_table() {
  static std::vector<CodeHook> t;
  return t;
}
std::vector<GameFilter>& filter_table() {
  static std::vector<GameFilter> t;
  return t;
}

// One bit per hashed address that has an entry hook or a game filter: a
// clear bit answers a function entry without searching either table (nearly
// every entry a run makes has none).
uint64_t s_entry_bits[64];
// Drops the two alignment bits, multiplies modulo 2^32 and keeps the top 12 bits, giving 0 to 4095
// for the 64 words of 64 bits. For p = 4 the product is 0x9E3779B1, the result 0x9E3 = 2531, which
// is bit 35 of word 39.
inline uint32_t entry_bit(uint32_t p) { return (p >> 2) * 2654435761u >> 20; }
inline bool entry_maybe(uint32_t p) { return (s_entry_bits[entry_bit(p) >> 6] >> (entry_bit(p) & 63)) & 1u; }

int s_host_call_depth = 0;
int s_readonly_hook_depth = 0;
uint64_t s_frame_counter = 0;
int s_filter_probe = -1;  // PSX_GAME_FILTER_OFFLINE_PROBE, read once

// The three fields every hook path saves and puts back.
struct SavedFields {
  const ActivePlugin* plugin;
  CpuContext* cpu;
  bool handled;
};
// Hooks can nest, so each dispatcher keeps these values on its own stack and puts them back after
// the callback; the outer hook then finds its plugin, context and handled flag unchanged.
SavedFields save_fields() {
  const ModRuntimeState& s = mod_runtime();
  return {s.current_plugin, s.hook_cpu, s.hook_handled};
}
void restore_fields(const SavedFields& f) {
  ModRuntimeState& s = mod_runtime();
  s.current_plugin = f.plugin;
  s.hook_cpu = f.cpu;
  s.hook_handled = f.handled;
}
// Clears the handled flag so that a takeover by an earlier hook isn't credited to this one. Call
// save_fields first, since the previous values are overwritten.
void enter(const ActivePlugin* plugin, CpuContext* cpu) {
  ModRuntimeState& s = mod_runtime();
  s.current_plugin = plugin;
  s.hook_cpu = cpu;
  s.hook_handled = false;
}

bool plan_live() {
  const ModRuntimeState& s = mod_runtime();
  return s.initialized && s.plan.ok;
}

// Own-view mode: plugins must not touch the shared simulation, except inside a
// render pass whose effects are rolled back.
bool own_view_gated() { return mod_runtime().own_view && !render_pass_active; }

// Binary search, valid only on a table sorted by the same key. The result may be the end or a row
// with a higher address, so callers compare the key before using it.
template <typename Row, typename Key>
typename std::vector<Row>::const_iterator first_row(const std::vector<Row>& t, uint32_t key, Key key_of) {
  return std::lower_bound(t.begin(), t.end(), key, [&](const Row& r, uint32_t k) { return key_of(r) < k; });
}

void write_nothing32(uint32_t, uint32_t) {}

// Filters run whenever netplay is active. Offline they need the environment variable to be exactly
// "1"; it is read at the first offline call and the answer is kept.
bool filters_enabled() {
  if (netplay_is_active()) return true;
  if (s_filter_probe < 0) {
    const char* v = getenv("PSX_GAME_FILTER_OFFLINE_PROBE");
    s_filter_probe = v && strcmp(v, "1") == 0;
  }
  return s_filter_probe == 1;
}

}  // namespace

// Must run after every change to the entry or filter table, because the dispatcher trusts both the
// count and the bits. The bits are rebuilt from zero: several addresses can share one, so a single
// removed row could not simply clear its own.
uint32_t plugin_hook_count_update() {
  plugin_entry_hook_count = (uint32_t)(entry_table().size() + filter_table().size());
  memset(s_entry_bits, 0, sizeof s_entry_bits);
  for (const EntryHook& h : entry_table()) s_entry_bits[entry_bit(h.pc) >> 6] |= 1ull << (entry_bit(h.pc) & 63);
  for (const GameFilter& f : filter_table()) s_entry_bits[entry_bit(f.pc) >> 6] |= 1ull << (entry_bit(f.pc) & 63);
  return plugin_entry_hook_count;
}

// Rows are appended, so a second build without plugin_hook_tables_clear would run every hook
// twice. Stable sorting keeps hooks at the same address in plan order, then registration order.
void plugin_hook_tables_build() {
  const ModRuntimeState& s = mod_runtime();
  std::vector<EntryHook>& entries = entry_table();
  std::vector<PcHook>& pcs = pc_table();
  std::vector<CodeHook>& codes = code_table();
  for (const ActivePlugin& p : s.plan.plugins)
    for (const EntryHookRegistration& r : plugin_entry_hooks_of(p.plugin))
      entries.push_back({r.pc & 0x1FFFFFFFu, r.observer, r.replace, &p});
  std::stable_sort(entries.begin(), entries.end(), [](const EntryHook& a, const EntryHook& b) { return a.pc < b.pc; });
  plugin_hook_count_update();
  for (const ActivePlugin& p : s.plan.plugins)
    for (const PcHookRegistration& r : plugin_pc_hooks_of(p.plugin)) pcs.push_back({r.pc, r.callback, &p});
  std::stable_sort(pcs.begin(), pcs.end(), [](const PcHook& a, const PcHook& b) { return a.pc < b.pc; });
  plugin_pc_hooks_active = (int)pcs.size();
  for (const ActivePlugin& p : s.plan.plugins)
    for (const CodeHookRegistration& r : plugin_code_hooks_of(p.plugin))
      codes.push_back({r.address, r.expected, r.callback, &p});
  std::stable_sort(codes.begin(), codes.end(),
                   [](const CodeHook& a, const CodeHook& b) { return a.address < b.address; });
  plugin_code_hook_count = (uint32_t)codes.size();
}

void plugin_hook_tables_clear() {
  entry_table().clear();
  pc_table().clear();
  code_table().clear();
  plugin_pc_hooks_active = 0;
  plugin_code_hook_count = 0;
  // The recount leaves the game filters, which were not cleared, in the count and the bits.
  plugin_hook_count_update();
}

void plugin_vblank_tick() {
  // Counted before the early return, so the frame number advances even with no plugins or in
  // own-view mode.
  s_frame_counter++;
  ModRuntimeState& s = mod_runtime();
  if (!plan_live() || s.own_view || s.plan.plugins.empty()) return;
  for (const ActivePlugin& p : s.plan.plugins) {
    const SavedFields saved = save_fields();
    // No CPU context is offered during a VBlank callback.
    enter(&p, nullptr);
    plugin_call_vblank(p);
    restore_fields(saved);
  }
}

// The rows at an entry whose bit is set; apart, so that the test every
// function entry makes saves no registers.
static __attribute__((noinline)) int dispatch_entry_rows(CpuContext* cpu, uint32_t pc) {
  const uint32_t p = pc & 0x1FFFFFFFu;
  const std::vector<EntryHook>& t = entry_table();
  ModRuntimeState& s = mod_runtime();
  auto it = first_row(t, p, [](const EntryHook& r) { return r.pc; });
  // Rows at one address run in plan order. The first one to take the function over ends the walk,
  // so neither later rows nor the game filters see this entry.
  if (!own_view_gated()) {
    for (; it != t.end() && it->pc == p; ++it) {
      const SavedFields saved = save_fields();
      enter(it->plugin, cpu);
      s_host_call_depth++;
      bool take_over = false;
      if (it->observer) {
        it->observer(cpu, pc);
        // An observer takes over through the shared handled flag, which must be read before
        // restore_fields brings back the outer hook's value. The row's replace callback is then
        // skipped.
        take_over = s.hook_handled;
      }
      if (!take_over && it->replace) take_over = it->replace(cpu, pc) != 0;
      s_host_call_depth--;
      restore_fields(saved);
      if (take_over) {
        // Continues at the caller, as if the guest function had returned.
        cpu->pc = cpu->gpr[REG_RA];
        return 1;
      }
    }
    return plugin_dispatch_game_filters(cpu, pc);
  }
  // Own view: host-output observers only, on a copy whose memory only reads.
  for (; it != t.end() && it->pc == p; ++it) {
    if (!it->observer || !it->plugin || !it->plugin->host_output) continue;
    // Every observer gets a fresh copy, so its register changes reach neither the next observer
    // nor the caller. The shared hook_cpu points at this copy, so it has to be restored before the
    // iteration ends and the copy is gone.
    CpuContext copy = *cpu;
    copy.read32 = plugin_peek_read32;
    copy.read16 = plugin_peek_read16;
    copy.read8 = plugin_peek_read8;
    copy.write32 = write_nothing32;
    copy.write16 = write_nothing32;
    copy.write8 = write_nothing32;
    const SavedFields saved = save_fields();
    enter(it->plugin, &copy);
    s_readonly_hook_depth++;
    it->observer(&copy, pc);
    s_readonly_hook_depth--;
    restore_fields(saved);
  }
  // Filters get the real context here, not a copy.
  return plugin_dispatch_game_filters(cpu, pc);
}

int plugin_dispatch_entry_hooks(CpuContext* cpu, uint32_t pc) {
  // A clear bit proves that no row exists for the address. A set bit may come from another address
  // with the same hash; the search then finds no row and the answer is still 0.
  if (!cpu || plugin_entry_hook_count == 0 || !entry_maybe(pc & 0x1FFFFFFFu)) return 0;
  return dispatch_entry_rows(cpu, pc);
}

int plugin_dispatch_pc_hooks(CpuContext* cpu, uint32_t pc) {
  // Addresses from 0xC0000000 up are refused before masking, since the mask would turn 0xC0001000
  // into 0x00001000 and match a hook there.
  if (pc > 0xBFFFFFFFu || !cpu || plugin_pc_hooks_active == 0 || own_view_gated()) return 0;
  const uint32_t p = pc & 0x1FFFFFFFu;
  const std::vector<PcHook>& t = pc_table();
  auto it = first_row(t, p, [](const PcHook& r) { return r.pc; });
  if (it == t.end() || it->pc != p) return 0;
  // Only the first row at the address runs, and its callback's return value is not used.
  const SavedFields saved = save_fields();
  enter(it->plugin, cpu);
  it->callback(cpu, pc);
  // A PC hook always stands in for the function at its address.
  cpu->pc = cpu->gpr[REG_RA];
  restore_fields(saved);
  return 1;
}

void plugin_dispatch_code_hooks(CpuContext* cpu, uint32_t pc, uint32_t word) {
  if (pc > 0xBFFFFFFFu || !cpu || plugin_code_hook_count == 0 || own_view_gated()) return;
  const uint32_t p = pc & 0x1FFFFFFFu;
  const std::vector<CodeHook>& t = code_table();
  for (auto it = first_row(t, p, [](const CodeHook& r) { return r.address; }); it != t.end() && it->address == p;
       ++it) {
    // Quiet once the code at the address was replaced (an overlay, a patch).
    if (word != it->expected || plugin_read32(pc) != it->expected) continue;
    const SavedFields saved = save_fields();
    enter(it->plugin, nullptr);
    // Taken anew for each row, so the message names the plugin whose callback moved pc.
    const uint32_t before = cpu->pc;
    it->callback(cpu, pc);
    if (cpu->pc != before) {
      char message[192];
      snprintf(message, sizeof message, "mod plugin %s changed pc in a code hook at 0x%08X",
               it->plugin ? it->plugin->plugin.c_str() : "?", pc);
      app_fatal(message);
    }
    // Register 0 always reads as zero on MIPS, so a value a callback left there must not reach the
    // guest code that follows.
    cpu->gpr[0] = 0;
    restore_fields(saved);
  }
}

// In each row the observer runs before the replace callback, and a nonzero answer from replace
// ends the walk. No plugin context is entered, so current_plugin stays as the caller had it.
int plugin_dispatch_game_filters(CpuContext* cpu, uint32_t pc) {
  const std::vector<GameFilter>& t = filter_table();
  if (t.empty() || !filters_enabled()) return 0;
  const uint32_t p = pc & 0x1FFFFFFFu;
  for (auto it = first_row(t, p, [](const GameFilter& r) { return r.pc; }); it != t.end() && it->pc == p; ++it) {
    if (it->observer) it->observer(cpu, pc);
    if (it->replace && it->replace(cpu, pc)) {
      cpu->pc = cpu->gpr[REG_RA];
      return 1;
    }
  }
  return 0;
}

// The address is masked, so 0x80012340 and 0x00012340 name the same row. Registering an identical
// filter again answers 1 without adding a row, which keeps its callbacks from running twice. A new
// row is sorted in and counted at once, because lookups depend on both.
int plugin_add_game_filter(uint32_t pc, PluginFilterObserver observer, PluginFilterReplace replace) {
  if (pc == 0 || (!observer && !replace)) return 0;
  const uint32_t p = pc & 0x1FFFFFFFu;
  std::vector<GameFilter>& t = filter_table();
  for (const GameFilter& f : t)
    if (f.pc == p && f.observer == observer && f.replace == replace) return 1;
  t.push_back({p, observer, replace});
  std::stable_sort(t.begin(), t.end(), [](const GameFilter& a, const GameFilter& b) { return a.pc < b.pc; });
  plugin_hook_count_update();
  return 1;
}
int plugin_add_game_filter_observer(uint32_t pc, PluginFilterObserver observer) {
  return observer ? plugin_add_game_filter(pc, observer, nullptr) : 0;
}
int plugin_add_game_filter_replace(uint32_t pc, PluginFilterReplace replace) {
  return replace ? plugin_add_game_filter(pc, nullptr, replace) : 0;
}

int plugin_host_call_active() { return s_host_call_depth != 0; }
uint64_t plugin_frame_counter() { return s_frame_counter; }
int plugin_readonly_hook_depth() { return s_readonly_hook_depth; }

// Copies the pointers, not what they point to, so the plugin row and CPU context must still exist
// when plugin_context_restore puts them back.
void plugin_context_save(PluginContext* out) {
  const ModRuntimeState& s = mod_runtime();
  out->host_call_depth = s_host_call_depth;
  out->current_plugin = const_cast<ActivePlugin*>(s.current_plugin);
  out->hook_context = s.hook_cpu;
  out->handled = s.hook_handled ? 1 : 0;
}

void plugin_context_restore(const PluginContext* in) {
  ModRuntimeState& s = mod_runtime();
  s_host_call_depth = in->host_call_depth;
  s.current_plugin = static_cast<const ActivePlugin*>(in->current_plugin);
  s.hook_cpu = static_cast<CpuContext*>(in->hook_context);
  s.hook_handled = in->handled != 0;
}

uint32_t plugin_peek_read32(uint32_t addr) {
  uint32_t word = 0;
  return bus_peek32(addr & ~3u, &word) ? word : 0;
}
// Picks the halfword out of the aligned word in little-endian order: with 0x44332211 at 0x1000,
// address 0x1002 shifts by 16 and gives 0x4433. The byte read works alike, so 0x1003 gives 0x44.
uint32_t plugin_peek_read16(uint32_t addr) { return (plugin_peek_read32(addr) >> (8 * (addr & 2))) & 0xFFFFu; }
uint32_t plugin_peek_read8(uint32_t addr) { return (plugin_peek_read32(addr) >> (8 * (addr & 3))) & 0xFFu; }

void plugin_dispatch_reset_for_tests() {
  s_filter_probe = -1;
  filter_table().clear();
  plugin_hook_count_update();
}
