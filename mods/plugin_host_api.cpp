// Plugin host API. Who is calling comes from the current-plugin context the
// dispatcher keeps; inside a read-only hook in own-view mode reads are peeks
// and writes are dropped, so a host-output plugin never changes the shared
// simulation.
#include "mods/plugin_host_api.h"

#include <cstdio>
#include <cstring>

#include "mods/mod_runtime.h"
#include "mods/mods.h"
#include "mods/plugin_dispatch.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"

using namespace VeldrunV4;

namespace {

// Every option or resource lookup depends on this, so before initialization, or with a plan that
// did not resolve, plugins get 0 instead of half-built data.
bool plan_live() {
  const ModRuntimeState& s = mod_runtime();
  return s.initialized && s.plan.ok;
}

void clear_out(char* out, uint32_t size) {
  if (out && size) out[0] = 0;
}

// Copies the whole text with its terminator, or nothing.
int copy_whole(const std::string& text, char* out, uint32_t size) {
  // An empty text gives 0, the same answer as a missing one. The added 1 is the terminator: a
  // 7-character text needs a size of 8, and with 7 nothing is written.
  if (text.empty() || text.size() + 1 > size) return 0;
  memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}

// The running plugin's first resource with this id (the search stops there).
const ModResolvedResource* own_resource(const char* resource) {
  if (!resource || !resource[0] || !plan_live()) return nullptr;
  const ModRuntimeState& s = mod_runtime();
  const ActivePlugin* p = s.current_plugin;
  if (!p) return nullptr;
  // Package and feature must match as well as the id, so a plugin cannot reach another feature's
  // resource by naming it.
  for (const ModResolvedResource& r : s.plan.resources)
    if (r.package == p->package && r.feature == p->feature && r.resource == resource) return &r;
  return nullptr;
}

// One row per distinct name, filled from the front of the table. The name is borrowed, not copied,
// and last_frame is the frame of the latest add.
struct ModCounter {
  const char* name;
  uint64_t total;
  uint64_t last_frame;
};
constexpr int kModCounterCapacity = 128;
ModCounter s_counters[kModCounterCapacity];
int s_counter_count = 0;
// Sums the amounts that found no row, not the number of names turned away.
uint64_t s_counter_overflow = 0;

uint32_t s_internal_lines = 0;

}  // namespace

int plugin_get_option(const char* package, const char* feature, const char* option, char* out, uint32_t size) {
  // Cleared before any check, so each refusal below leaves an empty string rather than the
  // caller's old bytes.
  clear_out(out, size);
  if (!package || !feature || !option || !out || size == 0 || !plan_live()) return 0;
  const ModRuntimeState& s = mod_runtime();
  return copy_whole(mod_plan_option_value(s.manager, s.plan, package, feature, option), out, size);
}

int plugin_get_own_option(const char* option, char* out, uint32_t size) {
  clear_out(out, size);
  const ActivePlugin* p = mod_runtime().current_plugin;
  if (!p) return 0;
  return plugin_get_option(p->package.c_str(), p->feature.c_str(), option, out, size);
}

int plugin_get_resource_path(const char* resource, char* out, uint32_t size) {
  clear_out(out, size);
  if (!out || size == 0) return 0;
  const ModResolvedResource* r = own_resource(resource);
  return r ? copy_whole(r->path.string(), out, size) : 0;
}

// Hands out a pointer into the media the plan's resource holds, without a copy, so the caller must
// not free it. Both outputs are zeroed first and both are required.
int plugin_get_resource_bytes(const char* resource, const uint8_t** data, uint64_t* size) {
  if (data) *data = nullptr;
  if (size) *size = 0;
  if (!data || !size) return 0;
  const ModResolvedResource* r = own_resource(resource);
  if (!r || !r->media) return 0;
  *data = r->media->data();
  *size = r->media->size();
  return 1;
}

int plugin_in_local_view() { return plugin_readonly_hook_depth() > 0 && mod_runtime().own_view; }

// Wider than plugin_in_local_view: in own view a host-output plugin's writes are also refused
// outside read-only hooks, where its reads still go through the bus.
int plugin_writes_refused() {
  const ModRuntimeState& s = mod_runtime();
  if (plugin_readonly_hook_depth() > 0) return s.own_view;
  return s.own_view && s.current_plugin && s.current_plugin->host_output;
}

uint32_t plugin_read32(uint32_t addr) { return plugin_in_local_view() ? plugin_peek_read32(addr) : bus_read32(addr); }
uint32_t plugin_read16(uint32_t addr) { return plugin_in_local_view() ? plugin_peek_read16(addr) : bus_read16(addr); }
uint32_t plugin_read8(uint32_t addr) { return plugin_in_local_view() ? plugin_peek_read8(addr) : bus_read8(addr); }

void plugin_write32(uint32_t addr, uint32_t value) {
  if (!plugin_writes_refused()) bus_host_write32(addr, value);
}
void plugin_write16(uint32_t addr, uint32_t value) {
  if (!plugin_writes_refused()) bus_host_write16(addr, value);
}
void plugin_write8(uint32_t addr, uint32_t value) {
  if (!plugin_writes_refused()) bus_host_write8(addr, value);
}
void plugin_write32_mark_dirty(uint32_t addr, uint32_t value) {
  if (plugin_writes_refused()) return;
  bus_host_write32(addr, value);
  // The mask drops the segment bits, so 0x80012340 is noted as 0x00012340. The 4 is the number of
  // bytes written.
  bus_note_ram_write(addr & 0x1FFFFFFFu, 4);
}

// Allocation changes shared state, so in the local view it answers 0, which callers must treat as
// no memory.
uint32_t plugin_enh_exp1_alloc(uint32_t size, uint32_t alignment) {
  return plugin_in_local_view() ? 0 : bus_enh_exp1_alloc(size, alignment);
}
uint32_t plugin_enh_ram_alloc(uint32_t size, uint32_t alignment) {
  return plugin_in_local_view() ? 0 : bus_enh_ram_alloc(size, alignment);
}

int plugin_mark_entry_handled(CpuContext* cpu) {
  ModRuntimeState& s = mod_runtime();
  // The cpu must be the one the current hook runs on. Activate callbacks run with hook_cpu null,
  // so they cannot claim an entry.
  if (plugin_in_local_view() || !cpu || cpu != s.hook_cpu || !s.current_plugin) return 0;
  s.hook_handled = true;
  return 1;
}

void mod_counter_add(const char* name, uint32_t amount) {
  if (!name || !name[0]) return;
  for (int i = 0; i < s_counter_count; i++) {
    ModCounter& c = s_counters[i];
    // The pointer test is a shortcut for repeated calls with the same literal; strcmp joins equal
    // texts stored at different addresses.
    if (c.name == name || strcmp(c.name, name) == 0) {
      c.total += amount;
      c.last_frame = plugin_frame_counter();
      return;
    }
  }
  // Tested only after the search, so names that already have a row keep counting when the table is
  // full.
  if (s_counter_count == kModCounterCapacity) {
    s_counter_overflow += amount;
    return;
  }
  s_counters[s_counter_count++] = {name, amount, plugin_frame_counter()};
}

// Returns the number of rows in use, not the number copied: with 40 counters and a capacity of 10
// it fills 10 and returns 40. Null arrays are skipped.
int mod_counters_snapshot(const char** names, uint64_t* totals, uint64_t* frames, int capacity, uint64_t* overflow) {
  const int n = capacity < s_counter_count ? capacity : s_counter_count;
  for (int i = 0; i < n; i++) {
    if (names) names[i] = s_counters[i].name;
    if (totals) totals[i] = s_counters[i].total;
    if (frames) frames[i] = s_counters[i].last_frame;
  }
  if (overflow) *overflow = s_counter_overflow;
  return s_counter_count;
}

// The old rows stay in the array but lie beyond the count, so they are neither found nor reported
// before being overwritten.
void mod_counters_reset_for_tests() {
  s_counter_count = 0;
  s_counter_overflow = 0;
}

int mod_set_internal_lines(uint32_t lines) {
  // 0 passes as the way to withdraw a request. A refused value such as 119 leaves the earlier
  // request in place.
  if (lines != 0 && (lines < 120 || lines > 8192)) return 0;
  s_internal_lines = lines;
  return 1;
}
int mod_internal_lines() { return (int)s_internal_lines; }
void mod_clear_internal_lines() { s_internal_lines = 0; }
