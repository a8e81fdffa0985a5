// Aspect cones: a game's dot-product view test re-evaluated against a cone
// widened by the x margin, with hysteresis so objects do not flicker at the
// edge, and guards that keep the game's object queues from overflowing.
#include <algorithm>

#include "enhance/enhance.h"
#include "enhance/widescreen_cone.h"
#include "enhance/gpu_wide_geometry.h"
#include "runtime/bus/memory.h"
#include "runtime/core/boot_hooks.h"

namespace {

// Re-decides a game's view test for objects near the widened edges. For a configured instruction,
// the interpreter's registers supply the object and its coordinates, and the evaluation answers 0
// to keep or 1 to reject. A native keep always stands, and a native reject is tested against a
// cone grown by the margin. A small cache remembers which objects were last kept, so hysteresis
// can hold them a little longer. The setter must run first, since it fills the sites, the shared
// settings and the clean cache that evaluation relies on.
constexpr int kCacheSlots = 512;

struct ConeSite {
  uint32_t address, expected;
  int32_t cosine_threshold;
  uint8_t object_reg, x_reg, z_reg, y_reg, queue_guard;
  AspectConeCounters c;
};

// An object of 0 marks the slot as empty, so a null object is never found again. The frame is the
// last time the slot was looked up.
struct CacheSlot {
  uint32_t site, object, frame;
  uint8_t visible;
};

struct ConeState {
  ConeSite sites[kWidescreenSiteCap];
  int count = 0;
  uint32_t forward_addr = 0;
  uint32_t type_offset = 0;
  int hysteresis = 0, reserve = 0;
  uint32_t queue_addr[3] = {}, queue_cap[3] = {}, queue_mask[3] = {};
  uint32_t queue_high[3] = {};
  AspectConeCounters global = {};
  // Set once a widened evaluation may have filled the cache, so the wipe on return to the native
  // view runs once and not on every call.
  int dirty = 0;
  CacheSlot cache[kCacheSlots];
};
ConeState s;

// Reads the aligned word and shifts out the wanted half: address bit 1 set means a shift by 16. A
// failed read gives 0.
int16_t peek16(uint32_t addr) {
  uint32_t w = 0;
  if (!bus_peek32(addr & ~3u, &w)) return 0;
  return (int16_t)(w >> (8 * (addr & 2)));
}

uint8_t reg_index(const uint32_t* list, int i) { return list ? (uint8_t)(list[i] & 31) : 0; }

// Probes eight neighbouring slots and always returns one, evicting if needed. Site 4 with object 8
// hashes to 866 ^ 119 = 789, so it starts at slot 277. A new entry starts as not visible, so it
// gets no hysteresis.
CacheSlot* cache_find(uint32_t site, uint32_t object, uint32_t now) {
  uint32_t start = (((object / 4) * 433u) ^ ((site / 4) * 119u)) % kCacheSlots;
  CacheSlot* empty_or_old = nullptr;
  CacheSlot* lru = nullptr;
  for (int k = 0; k < 8; k++) {
    CacheSlot* e = &s.cache[(start + (uint32_t)k) % kCacheSlots];
    if (e->object && e->site == site && e->object == object) {
      e->frame = now;
      return e;
    }
    // The scan goes on after finding a reusable slot, because the matching entry may sit further
    // along. Taking the first free slot at once could duplicate it.
    if (!empty_or_old && (e->object == 0 || now - e->frame > 120)) empty_or_old = e;
    // The signed difference keeps the age order correct when the frame counter wraps.
    if (!lru || (int32_t)(e->frame - lru->frame) < 0) lru = e;
  }
  CacheSlot* e = empty_or_old ? empty_or_old : lru;
  *e = {site, object, now, 0};
  return e;
}

// A queue of the object's type that is nearly full rejects the object.
int queue_full(uint32_t object) {
  if (object == 0) return 1;
  uint8_t type = bus_peek8(object + s.type_offset);
  // Types above 31 have no bit in the masks, and shifting by them would be undefined.
  if (type > 31) return 0;
  for (int q = 0; q < 3; q++) {
    if (!(s.queue_mask[q] & (1u << type))) continue;
    if (!s.queue_cap[q] || !s.queue_addr[q]) return 0;
    // With capacity 200 and reserve 8, objects are refused from a count of 192 on. The first queue
    // whose mask holds the type decides alone.
    int32_t limit = std::max<int32_t>((int32_t)s.queue_cap[q] - s.reserve, 0);
    return peek16(s.queue_addr[q]) >= limit;
  }
  return 0;
}

void count(ConeSite& site, uint64_t AspectConeCounters::*field) {
  site.c.*field += 1;
  s.global.*field += 1;
}

uint32_t evaluate(ConeSite& site, uint32_t object, int32_t x, int32_t z, int32_t y, uint32_t computed) {
  count(site, &AspectConeCounters::calls);
  int m = widescreen_x_margin();
  if (m <= 0) {
    count(site, &AspectConeCounters::identity_43);
    if (s.dirty) {
      for (CacheSlot& e : s.cache) e = {};
      s.dirty = 0;
    }
    return computed;
  }
  s.dirty = 1;
  for (int q = 0; q < 3; q++)
    if (s.queue_addr[q]) s.queue_high[q] = std::max(s.queue_high[q], (uint32_t)(uint16_t)peek16(s.queue_addr[q]));
  CacheSlot* slot = cache_find(site.address, object, cpu_frame_index());
  // Marking the native keep as visible lets hysteresis catch the object when it later leaves the
  // cone.
  if (computed == 0) {
    slot->visible = 1;
    count(site, &AspectConeCounters::vanilla_keep);
    return 0;
  }
  int32_t fx = peek16(s.forward_addr), fz = peek16(s.forward_addr + 2), fy = peek16(s.forward_addr + 4);
  int32_t t = site.cosine_threshold;
  // The inner cone, short of the full margin by the guard pixels, keeps objects without asking the
  // queues.
  if (gpu_aspect_cone_visible(x, z, y, fx, fz, fy, t, std::max(m - widescreen_guard_pixels(), 0))) {
    slot->visible = 1;
    count(site, &AspectConeCounters::visible_keep);
    return 0;
  }
  int guard = gpu_aspect_cone_visible(x, z, y, fx, fz, fy, t, m);
  // With margin 53 and hysteresis 8, an object kept last time stays until it leaves the cone for
  // 61, while a new one must enter the cone for 53.
  int held = !guard && slot->visible && gpu_aspect_cone_visible(x, z, y, fx, fz, fy, t, m + s.hysteresis);
  if (guard || held) {
    // Only objects in the outer band are dropped for a full queue. Clearing the flag means
    // hysteresis cannot bring them back.
    if (site.queue_guard && queue_full(object)) {
      slot->visible = 0;
      count(site, &AspectConeCounters::queue_reject);
      return 1;
    }
    slot->visible = 1;
    count(site, guard ? &AspectConeCounters::guard_keep : &AspectConeCounters::hysteresis_keep);
    return 0;
  }
  slot->visible = 0;
  count(site, &AspectConeCounters::outside_reject);
  return 1;
}

}  // namespace

void widescreen_set_aspect_cone(const AspectConeTables& t) {
  s.count = 0;
  int n = std::clamp(t.count, 0, kWidescreenSiteCap);
  if (!t.addresses) n = 0;
  for (int i = 0; i < n; i++) {
    ConeSite& site = s.sites[s.count++];
    site = {};
    site.address = t.addresses[i] & 0x1FFFFFFFu;
    site.expected = t.expected ? t.expected[i] : 0;
    site.cosine_threshold = t.cosine_thresholds ? (int32_t)t.cosine_thresholds[i] : 0;
    site.object_reg = reg_index(t.object_regs, i);
    site.x_reg = reg_index(t.x_regs, i);
    site.z_reg = reg_index(t.z_regs, i);
    site.y_reg = reg_index(t.y_regs, i);
    // A missing guard list turns the queue check on for every site.
    site.queue_guard = t.queue_guards ? t.queue_guards[i] != 0 : 1;
  }
  s.forward_addr = t.forward_addr;
  s.type_offset = std::min<uint32_t>(t.object_type_offset, 0xFFFF);
  s.hysteresis = std::clamp(t.hysteresis_pixels, 0, 256);
  s.reserve = std::clamp(t.queue_reserve, 0, 256);
  for (int q = 0; q < 3; q++) {
    s.queue_addr[q] = t.queue_count_addrs[q];
    // The count is read as a signed 16-bit value, so a larger capacity could never be reached.
    s.queue_cap[q] = std::min<uint32_t>(t.queue_capacities[q], 32767);
    s.queue_mask[q] = t.queue_type_masks[q];
    s.queue_high[q] = 0;
  }
  s.global = {};
  s.dirty = 0;
  for (CacheSlot& e : s.cache) e = {};
}

// Returns 1 when a site matched, with the decision in out. An insn of 0 skips the check of the
// instruction word. Coordinates are the sign-extended low halves of their registers, so 0xFFF0 is
// -16.
int widescreen_apply_aspect_cone(CpuContext* cpu, uint32_t pc, uint32_t insn, uint32_t result, uint32_t* out) {
  if (!s.count || !cpu) return 0;
  uint32_t a = pc & 0x1FFFFFFFu;
  for (int i = 0; i < s.count; i++) {
    ConeSite& site = s.sites[i];
    if (site.address != a || (insn && site.expected != insn)) continue;
    const uint32_t* g = cpu->gpr;
    uint32_t r = evaluate(site, g[site.object_reg], (int16_t)g[site.x_reg], (int16_t)g[site.z_reg],
                          (int16_t)g[site.y_reg], result);
    if (out) *out = r;
    return 1;
  }
  return 0;
}

int widescreen_find_aspect_cone_site(uint32_t address, uint32_t* site_address, AspectConeCounters* counters) {
  uint32_t a = address & 0x1FFFFFFFu;
  for (int i = 0; i < s.count; i++) {
    if (s.sites[i].address != a) continue;
    if (site_address) *site_address = a | 0x80000000u;
    if (counters) *counters = s.sites[i].c;
    return 1;
  }
  return 0;
}

void widescreen_aspect_cone_totals(AspectConeCounters* counters, uint32_t high_water[3]) {
  if (counters) *counters = s.global;
  if (high_water)
    for (int q = 0; q < 3; q++) high_water[q] = s.queue_high[q];
}
