// Host time to render one second (44,100 frames) of 24 looping voices with
// reverb and CD audio, through the same catch-up path the machine uses; the
// same with the float shadow mix beside it (the ratio of the two is its cost).
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>
#include "runtime/bus/sched.h"
#include "spu/spu.h"
#include "spu/spu_shadow.h"

// The guest clock the SPU reads: the scheduler's counter, moved only here.
static uint64_t& s_now = g_sched.counter;

static void setup_busy_spu() {
  spu_init();
  s_now = 0;
  spu_catch_up();
  uint32_t x = 12345;
  auto rnd = [&]() { x ^= x << 13; x ^= x >> 17; x ^= x << 5; return x; };
  for (int v = 0; v < 24; v++) {
    uint32_t base = 0x10000 + 0x800 * v;
    for (int b = 0; b < 64; b++) {
      uint8_t* blk = spu_ram() + base + 16 * b;
      blk[0] = (uint8_t)((rnd() % 5) << 4 | (4 + rnd() % 8));
      blk[1] = b == 0 ? 0x04 : (b == 63 ? 0x03 : 0);
      for (int i = 2; i < 16; i++) blk[i] = (uint8_t)rnd();
    }
    uint32_t r = 0x1F801C00 + 16 * v;
    spu_write_register(r + 0, (uint16_t)(0x8000 | 0x4000 | 0x20));  // sweeping volume
    spu_write_register(r + 2, 0x1800);
    spu_write_register(r + 4, (uint16_t)(0x0600 + 0x97 * v));
    spu_write_register(r + 6, (uint16_t)(base / 8));
    spu_write_register(r + 8, 0x8A4F);
    spu_write_register(r + 10, 0x4A0B);
  }
  const uint16_t rev[32] = {0x00E3, 0x00A9, 0x6F60, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xB4C0,
                            0x5280, 0x4EC0, 0x0904, 0x076B, 0x0824, 0x065F, 0x07A2, 0x0616,
                            0x076C, 0x05ED, 0x05EC, 0x042E, 0x050F, 0x0305, 0x0462, 0x02B7,
                            0x042F, 0x0265, 0x0264, 0x01B2, 0x0100, 0x0080, 0x8000, 0x8000};
  for (int i = 0; i < 32; i++) spu_write_register(0x1F801DC0 + 2 * i, rev[i]);
  spu_write_register(0x1F801DA2, 0xE000);
  spu_write_register(0x1F801D84, 0x3000);
  spu_write_register(0x1F801D86, 0x3000);
  spu_write_register(0x1F801D80, 0x3FFF);
  spu_write_register(0x1F801D82, 0x3FFF);
  spu_write_register(0x1F801D98, 0xFFFF);
  spu_write_register(0x1F801D9A, 0x00FF);
  spu_write_register(0x1F801DB0, 0x4000);
  spu_write_register(0x1F801DB2, 0x4000);
  spu_write_register(0x1F801DAA, 0x8000 | 0x80 | 0x05);
  spu_write_register(0x1F801D88, 0xFFFF);
  spu_write_register(0x1F801D8A, 0x00FF);
}

static void BM_MixOneSecond24VoicesReverb(benchmark::State& state) {
  spu_set_shadow_mix_default((int)state.range(0));
  setup_busy_spu();
  spu_shadow_reset();
  std::vector<int16_t> cd(2 * 44100, 1234);
  std::vector<int16_t> sink(2 * SPU_OUT_CAPACITY);
  for (auto _ : state) {
    spu_cd_ring_push(cd.data(), 44100);
    for (int step = 0; step < 60; step++) {  // one catch-up and drain per host frame
      s_now += 44100ull * 768 / 60;
      spu_catch_up();
      spu_out_pull(sink.data(), SPU_OUT_CAPACITY);
    }
    benchmark::DoNotOptimize(sink.data());
  }
  SpuStatusSnapshot st;
  spu_status_snapshot(&st);
  state.counters["active_voices"] = __builtin_popcount(st.active_mask);
  state.counters["shadow_trusted"] = spu_shadow_monitor()->trusted;
  state.SetItemsProcessed(state.iterations() * 44100);
  spu_set_shadow_mix_default(0);
}
BENCHMARK(BM_MixOneSecond24VoicesReverb)->ArgName("shadow")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
