// Test fakes for the instruction cache's slots of the device table (fetches
// are logged instead of timed), and views of the real dispatch-miss ring and
// boot-state flag in the shape older tests use.
#include "tests/support/fake_hooks.h"

#include "runtime/bus/device_ports.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/icache.h"

static std::vector<uint32_t> s_fetch;
static std::vector<SegmentMissNote> s_misses;
static uint64_t s_miss_base;

static void fake_icache_init() {}
static void fake_fetch(CpuContext*, uint32_t pc) { s_fetch.push_back(pc); }
static void fake_isolated_store(uint32_t, uint32_t, uint32_t) {}
static void install_fakes() {
  device_ports.icache_init = fake_icache_init;
  device_ports.icache_fetch = fake_fetch;
  device_ports.icache_isolated_store = fake_isolated_store;
}
// A program that links the support library runs with the fakes from its
// start, whether or not its tests reset the machine.
[[maybe_unused]] static const bool s_installed = (install_fakes(), true);

void fake_hooks_reset() {
  install_fakes();
  s_fetch.clear();
  s_miss_base = dispatch_segment_miss_total();
  boot_state_captured_set(0);
}
const std::vector<uint32_t>& fake_fetch_log() { return s_fetch; }
const std::vector<SegmentMissNote>& fake_segment_misses() {
  s_misses.clear();
  for (uint64_t i = s_miss_base; i < dispatch_segment_miss_total(); i++) {
    SegmentMissRecord r;
    dispatch_segment_miss_entry(&r, (uint32_t)i);
    s_misses.push_back({r.pc, r.home});
  }
  return s_misses;
}
void fake_set_boot_state_captured(int captured) { boot_state_captured_set(captured); }
