/* The guest benchmark loop (guest/tests/xlat_cmp/bench_loop.c) as plain host
 * C, the yardstick for translated code: the same table work, multiply and
 * out-of-line call per outer iteration, at -O2. */
#include <stdint.h>

#include "bench/xlate/native_loop.h"

static volatile uint32_t out[256];
static uint32_t table[64];

__attribute__((noinline)) static uint32_t step(uint32_t a, uint32_t b) { return (a << 3) ^ (b >> 2) ^ (a + b); }

uint32_t native_bench_loop(uint32_t n) {
  uint32_t acc = 1;
  for (uint32_t i = 0; i < 64; i++) table[i] = i * 0x9E3779B9u;
  for (uint32_t i = 0; i < n; i++) {
    for (uint32_t j = 0; j < 64; j++) {
      uint32_t v = table[j];
      acc = acc * 5u + (v ^ (acc >> 7));
      table[j] = v + (acc & 0xFF);
    }
    acc = step(acc, i) * 3u;
  }
  out[0] = acc;
  return acc;
}
