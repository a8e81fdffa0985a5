// Test fakes for the instruction-cache and boot-hook ports. They define every
// symbol of the corresponding production stand-ins, so those are not linked.
#include "tests/support/fake_hooks.h"

#include "runtime/core/neighbours.h"

static std::vector<uint32_t> s_fetch;
static std::vector<SegmentMissNote> s_misses;
static int s_boot_captured;

void fake_hooks_reset() {
  s_fetch.clear();
  s_misses.clear();
  s_boot_captured = 0;
}
const std::vector<uint32_t>& fake_fetch_log() { return s_fetch; }
const std::vector<SegmentMissNote>& fake_segment_misses() { return s_misses; }
void fake_set_boot_state_captured(int captured) { s_boot_captured = captured; }

void icache_init() {}
void cpu_fetch_hook(CpuContext*, uint32_t pc) { s_fetch.push_back(pc); }
void icache_isolated_store(uint32_t, uint32_t, uint32_t) {}

void cpu_fn_entry_hook(CpuContext*, uint32_t) {}
int boot_state_captured() { return s_boot_captured; }
void dispatch_segment_miss_note(uint32_t pc, uint32_t canonical, uint32_t, uint32_t, uint32_t, int) {
  s_misses.push_back({pc, canonical});
}
uint32_t cpu_frame_index() { return (uint32_t)host_frame_count; }
