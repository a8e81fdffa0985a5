// Aspect-cone sites of [widescreen.cull.aspect_cone] and their counters.
#pragma once
#include <cstdint>

struct AspectConeCounters {
  uint64_t calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep, outside_reject, queue_reject;
};

// Per-site lists (any may be null) and the shared settings.
struct AspectConeTables {
  const uint32_t* addresses;
  const uint32_t* expected;
  const uint32_t* cosine_thresholds;
  const uint32_t* object_regs;
  const uint32_t* x_regs;
  const uint32_t* z_regs;
  const uint32_t* y_regs;
  const uint8_t* queue_guards;
  int count;
  uint32_t forward_addr, object_type_offset;
  int hysteresis_pixels, queue_reserve;
  uint32_t queue_count_addrs[3], queue_capacities[3], queue_type_masks[3];
};
// Replaces the whole table (first 256 sites kept) and resets counters and the cache.
void widescreen_set_aspect_cone(const AspectConeTables& t);
// 1 and the site's KSEG0 address and counters, or 0 when no site has the address.
int widescreen_find_aspect_cone_site(uint32_t address, uint32_t* site_address, AspectConeCounters* counters);
void widescreen_aspect_cone_totals(AspectConeCounters* counters, uint32_t high_water[3]);
