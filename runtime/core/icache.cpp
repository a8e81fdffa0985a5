/*
 * A valid tag holds its word's full address; an invalid one has bit 0 or 1 set, which no aligned
 * PC can equal. A cacheable fetch that misses rewrites its line's tags and charges the scheduler,
 * while isolated stores edit tags for free. The shadow calls work in order: save, swap, then
 * commit or restore.
 */
#include "runtime/core/icache.h"

#include <cstring>

#include "platform/env.h"
#include "runtime/bus/sched.h"

uint32_t icache_tag_table[ICACHE_WORDS];
static uint32_t* const s_tags = icache_tag_table;
static uint32_t s_backup[ICACHE_WORDS];
static uint32_t s_shadow[ICACHE_WORDS];
static int s_shadow_state;
static int s_env = -1;
static int s_active;

int icache_enabled() { return env_default_on("PSX_ICACHE", &s_env); }

void icache_model_init() {
  s_active = icache_enabled();
  for (uint32_t& t : icache_tag_table) t = 1;
}

uint32_t* icache_tags() { return s_tags; }

// While the scheduler shadows, fetches and tag stores do nothing until icache_shadow_swap has put
// the saved tags back (state 2).
static inline bool shadow_quiet() { return g_sched.shadow && s_shadow_state != 2; }
static inline bool deadline_due() { return g_sched.deadline == 0 || g_sched.counter >= g_sched.deadline; }

static void charge_fetch(uint32_t cost) {
  uint32_t scale = g_sched.scale ? g_sched.scale : SCHED_SCALE_ONE;
  if (scale != SCHED_SCALE_ONE) {
    // The remainder carries over in fraction: cost 5 at scale 0x8000 with fraction 0 charges 2 and
    // leaves 0x8000.
    uint64_t c = (uint64_t)cost * scale + g_sched.fraction;
    g_sched.fraction = (uint32_t)(c & 0xFFFF);
    cost = (uint32_t)(c >> 16);
    if (cost == 0) return;
  }
  uint64_t total = cost;
  if (g_sched.pending) {
    uint32_t p = g_sched.pending;
    g_sched.pending = 0;
    g_sched.batch_limit = 0;
    // The total must fit the 32-bit cast below, so an overflowing pending part goes to the counter
    // first.
    if ((uint64_t)p + cost > 0xFFFFFFFFu) {
      g_sched.counter += p;
      if (!g_sched.in_catch_up && deadline_due()) sched_catch_up();
    } else {
      total += p;
    }
  }
  if (g_sched.conservative || g_sched.shadow || g_sched.budget_mode) {
    sched_add_cycles((uint32_t)total);
    return;
  }
  g_sched.counter += total;
  if (!g_sched.in_catch_up && deadline_due()) sched_catch_up();
}

void icache_fetch(CpuContext* cpu, uint32_t pc) {
  if (shadow_quiet()) return;
  if (s_active == 0 && s_env == -1) s_active = icache_enabled();
  if (!s_active) return;
  uint32_t& tag = s_tags[(pc & 0xFFC) >> 2];
  if (tag == pc) return;
  // A miss cancels the stall register's countdown, so insn_step cannot spend it in place of a
  // charge.
  cpu->load_delay[cpu->stall_reg < 33 ? cpu->stall_reg : 32] = 0;
  cpu->stall_reg = 0;
  uint32_t cost;
  if (pc >= 0xA0000000u) {
    cost = 4;  // uncached: nothing is filled
  } else {
    uint32_t line = (pc >> 4) & 0xFF, base = pc & ~0xFu, w = (pc >> 2) & 3;
    uint32_t* t = &s_tags[line * 4];
    // For PC 0x80010008, w is 2: words 0 and 1 become invalid, 2 and 3 valid, and the cost is 5.
    for (uint32_t k = 0; k < 4; k++) t[k] = base + 4 * k + 2;
    for (uint32_t k = w; k < 4; k++) t[k] &= ~2u;
    cost = 7 - w;
  }
  charge_fetch(cost);
}

void icache_tag_store(uint32_t cache_control, uint32_t addr, uint32_t value) {
  if (shadow_quiet()) return;
  if (!icache_enabled() || !(cache_control & 7) || !(cache_control & 0x800)) return;
  // Bits 0 to 3 of v validate the line's four words; with v 0 all four become invalid.
  uint32_t v = (cache_control & 4) ? value << ((addr & 3) * 8) : 0;
  uint32_t base = addr & ~0xFu;
  uint32_t* t = &s_tags[(addr & 0xFF0) / 4];
  for (uint32_t k = 0; k < 4; k++) t[k] = ((v >> k) & 1) ? base + 4 * k : base + 4 * k + 2;
}

int icache_shadow_save() {
  if (s_shadow_state != 0) return 0;
  memcpy(s_backup, s_tags, sizeof s_backup);
  s_shadow_state = 1;
  return 1;
}

int icache_shadow_swap() {
  if (s_shadow_state != 1) return 0;
  memcpy(s_shadow, s_tags, sizeof s_shadow);
  memcpy(s_tags, s_backup, sizeof s_backup);
  s_shadow_state = 2;
  return 1;
}

void icache_shadow_commit() {
  if (s_shadow_state != 2) return;
  memcpy(s_tags, s_shadow, sizeof s_shadow);
  s_shadow_state = 0;
}

// Before a swap the live tags stay as they are and only the backup is given up.
void icache_shadow_restore() {
  if (s_shadow_state == 2) memcpy(s_tags, s_shadow, sizeof s_shadow);
  s_shadow_state = 0;
}

void icache_chunk_save(uint8_t out[ICACHE_CHUNK_SIZE]) { memcpy(out, s_tags, sizeof icache_tag_table); }

int icache_chunk_load(const uint8_t* data, size_t len) {
  if (!data || len != ICACHE_CHUNK_SIZE) return 0;
  memcpy(s_tags, data, sizeof icache_tag_table);
  return 1;
}
