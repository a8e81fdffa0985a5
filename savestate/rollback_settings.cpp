/*
 * Turns environment variables into bounded self-check settings and produces the pseudo-random pad
 * words for mashing. Numbers go through read_u32, which falls back to a default, and are then
 * limited, reduced to a flag or, for the seed, kept off zero. A masher has to be reset before its
 * first word is drawn; from then on the same seed, rate and sequence of boundaries give the same
 * words.
 */
#include "savestate/rollback_settings.h"

#include <cstdlib>

namespace {
// Unsigned decimal; an unset, empty or malformed value keeps the default.
uint32_t read_u32(const char* name, uint32_t fallback) {
  const char* v = getenv(name);
  if (!v || !v[0]) return fallback;
  char* end = nullptr;
  unsigned long long n = strtoull(v, &end, 10);
  // strtoull accepts a leading minus and wraps the value, so "-1" is refused here; trailing text
  // as in "60x" also gives the default.
  if (*end || v[0] == '-') return fallback;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)n;
}

uint32_t clamp(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

constexpr uint16_t kButtons[12] = {0x0010, 0x0040, 0x0080, 0x0020, 0x1000, 0x2000,
                                   0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};
constexpr uint16_t kStart = 0x0008;

// Xorshift step that advances the caller's state; a zero state would stay zero for ever, hence the
// replacement constant.
uint32_t draw(uint32_t* x) {
  uint32_t v = *x;
  v ^= v << 13;
  v ^= v >> 17;
  v ^= v << 5;
  if (v == 0) v = 0xA5A5A5A5u;
  *x = v;
  return v;
}
}  // namespace

void rollback_settings_read(RollbackSettings* s) {
  const char* on = getenv("PSX_RB_SELFCHECK");
  s->enabled = on && on[0] && on[0] != '0';
  uint32_t interval = read_u32("PSX_RB_SELFCHECK_INTERVAL", 600);
  s->interval = interval < 121 ? 120 : (interval > 1000000 ? 1000000 : interval);
  uint32_t span = read_u32("PSX_RB_SELFCHECK_SPAN", 32);
  s->span = span < 5 ? 4 : (span > 120 ? 120 : span);
  s->fault = read_u32("PSX_RB_SELFCHECK_FAULT", 0) != 0;
  s->prime = clamp(read_u32("PSX_RB_SELFCHECK_PRIME", 1), 0, 4);
  s->mash = read_u32("PSX_RB_SELFCHECK_MASH", 0) != 0;
  s->mash_rate = clamp(read_u32("PSX_RB_SELFCHECK_MASH_RATE", 75), 1, 100);
  uint32_t seed = read_u32("PSX_RB_SELFCHECK_MASH_SEED", 12648430);
  s->mash_seed = seed ? seed : 1;
}

void rollback_masher_reset(RollbackMasher* m, uint32_t seed, uint32_t rate) {
  *m = RollbackMasher{};
  m->seed = seed ? seed : 1;
  m->rate = rate;
  m->word = 0xFFFF;
}

uint16_t rollback_masher_word(RollbackMasher* m, uint32_t boundary) {
  // Asking again within one boundary must not use up a draw or a hold step.
  if (m->has_last && m->last_boundary == boundary) return m->word;
  m->has_last = 1;
  m->last_boundary = boundary;
  if (m->hold) {
    m->hold--;
    return m->word;
  }
  uint32_t x = m->seed;
  uint16_t word;
  // At rate 75, remainders 0 to 74 press buttons and 75 to 99 release everything.
  if (draw(&x) % 100 >= m->rate) {
    word = 0xFFFF;
    m->hold = draw(&x) % 3;
  } else {
    const uint32_t extra = draw(&x) % 3;
    uint16_t pressed = kButtons[draw(&x) % 12];
    if (extra >= 1) pressed |= kButtons[draw(&x) % 12];
    if (extra == 2) pressed |= kButtons[draw(&x) % 12];
    if (draw(&x) % 100 < 8) pressed |= kStart;
    // Active low: 0x0010 and 0x1000 pressed make 0x1010, stored as 0xEFEF.
    word = (uint16_t)~pressed;
    // A hold of 1 to 3 further boundaries keeps a pressed word for 2 to 4 in all.
    m->hold = draw(&x) % 3 + 1;
  }
  m->seed = x;
  if (word != m->word) m->edges++;
  m->word = word;
  return word;
}
