/* A small CPU workload shared by a guest ROM program and its host-side check:
 * recursion, loops, calls through function pointers, byte/half/word memory
 * traffic, signed and unsigned multiply/divide with their edge cases. Both
 * sides compute the same results; the test compares them word by word. */
#ifndef XLAT_WORKLOAD_H
#define XLAT_WORKLOAD_H
#include <stdint.h>

#define XLAT_RESULT_WORDS 16

static uint32_t wl_fib(uint32_t n) { return n < 2 ? n : wl_fib(n - 1) + wl_fib(n - 2); }

static uint32_t wl_add(uint32_t a, uint32_t b) { return a + b; }
static uint32_t wl_xor(uint32_t a, uint32_t b) { return a ^ (b << 3); }
static uint32_t wl_mix(uint32_t a, uint32_t b) { return (a * 2654435761u) + (b >> 5); }

typedef uint32_t (*wl_op)(uint32_t, uint32_t);

static void wl_run(uint32_t* out, uint8_t* scratch) {
  static wl_op ops[3] = {wl_add, wl_xor, wl_mix};
  out[0] = wl_fib(15);
  uint32_t acc = 1;
  for (uint32_t i = 0; i < 200; i++) acc = ops[i % 3](acc, i);
  out[1] = acc;
  for (uint32_t i = 0; i < 64; i++) scratch[i] = (uint8_t)(i * 7 + 3);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 64; i += 2) sum += (uint32_t)(int16_t)(scratch[i] | (scratch[i + 1] << 8));
  out[2] = sum;
  volatile int32_t n = -5, z = 0, big = (int32_t)0x80000000u, m1 = -1;
  out[3] = (uint32_t)(n / 2);
  out[4] = (uint32_t)(n % 2);
  out[5] = (uint32_t)((int64_t)n * 123456789);
  out[6] = (uint32_t)(((uint64_t)0xFFFFFFFFu * 0xFFFFFFF0u) >> 32);
  out[7] = 0xFFFFFFFFu / 7u;
  (void)z; (void)big; (void)m1;
  int32_t s = 0;
  for (int32_t i = -20; i < 20; i++) s += (i < 0 ? -i : i) * (i & 1 ? 3 : -1);
  out[8] = (uint32_t)s;
  uint32_t bits = 0xDEADBEEFu, pop = 0;
  while (bits) { pop += bits & 1; bits >>= 1; }
  out[9] = pop;
  out[10] = (uint32_t)((int32_t)0xF0000000 >> 7);
  out[11] = 0xF0000000u >> 7;
}

#endif
