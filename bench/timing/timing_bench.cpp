// Scheduler catch-up with active root counters and VBlank, DMA throughput
// (OTC, GPU block, SPU block) and MDEC macroblocks decoded per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "runtime/bus/bus.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/timers.h"
#include "runtime/bus/vblank.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "tools/mdec_encode/mdec_encode.h"

// Drives the scheduler, the DMA channels and the MDEC through their registers and reports guest
// work per second. Every benchmark first calls the shared setup, which resets the devices on the
// first call only, so register state left by one benchmark is still there for the next. The work
// in each loop is counted by hand and turned into a rate at the end.
static CpuContext* machine() {
  static CpuContext cpu;
  static bool once = false;
  if (!once) {
    once = true;
    bus_ram_size_apply();
    cpu_context_init(&cpu);
    // The bus and the interrupt code are bound to registers inside the context, which is static so
    // that these addresses stay valid for the whole run.
    bus_sr_bind(&cpu.cop0[COP0_SR]);
    irq_bind_cause(&cpu.cop0[COP0_CAUSE]);
    sched_reset();
    timer_reset();
    dma_reset();
    mdec_reset();
    // The benchmarks write only their own channels' registers, so this one value has to suit them
    // all.
    dma_write_reg32(0x1F8010F0u, 0x0FFFFFFFu);
  }
  return &cpu;
}

// Guest code charging 2 cycles per instruction while the three counters run
// with target interrupts and the VBlank comes round: the cost of lazy
// device stepping per guest cycle.
static void BM_SchedCatchUp(benchmark::State& state) {
  machine();
  g_irq.i_mask = (1u << IRQ_VBLANK) | (1u << IRQ_TIMER0) | (1u << IRQ_TIMER1) | (1u << IRQ_TIMER2);
  for (int n = 0; n < 3; n++) {
    timer_write_reg(0x1F801108u + 16 * n, 1000 + 500 * n);
    timer_write_reg(0x1F801104u + 16 * n, 0x58 | (n == 2 ? 0x200 : 0));
  }
  uint64_t cycles = 0;
  for (auto _ : state) {
    // 1000 charges of 2 cycles make the 2000 added below; change them together.
    for (int i = 0; i < 1000; i++) sched_charge(2);
    sched_sync_io();
    // Drops the interrupts raised in this round, so the next starts with none pending.
    g_irq.i_stat = 0;
    cycles += 2000;
  }
  state.counters["guest_cycles/s"] = benchmark::Counter((double)cycles, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SchedCatchUp);

static void BM_DmaOtc(benchmark::State& state) {
  machine();
  uint64_t words = 0;
  for (auto _ : state) {
    dma_write_reg32(0x1F8010E0u, 0x8003FFFCu);
    dma_write_reg32(0x1F8010E4u, 0x4000);
    // The control write comes last because it starts the transfer with the address and count set
    // above.
    dma_write_reg32(0x1F8010E8u, 0x11000002u);
    words += 0x4000;
  }
  state.counters["words/s"] = benchmark::Counter((double)words, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DmaOtc);

static void BM_DmaSpuBlock(benchmark::State& state) {
  machine();
  uint64_t words = 0;
  for (auto _ : state) {
    dma_write_reg32(0x1F8010C0u, 0x10000);
    dma_write_reg32(0x1F8010C4u, 0x00100010u);  // 256 words
    dma_write_reg32(0x1F8010C8u, 0x01000201u);
    dma_advance(256 * 48);
    words += 256;
  }
  state.counters["words/s"] = benchmark::Counter((double)words, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DmaSpuBlock);

// A 320x240 movie frame (300 macroblocks) through DMA 0/1 in 15-bit colour.
static void BM_MdecMacroblocks(benchmark::State& state) {
  machine();
  const int w = 320, h = 240;
  std::vector<uint8_t> rgb(w * h * 3);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      rgb[(y * w + x) * 3] = (uint8_t)(x * 7 + y);
      rgb[(y * w + x) * 3 + 1] = (uint8_t)(y * 3);
      rgb[(y * w + x) * 3 + 2] = (uint8_t)((x ^ y) * 5);
    }
  std::vector<uint16_t> stream = mdec_encode::encode_frame(rgb, w, h, 2);
  std::vector<int16_t> scale = mdec_encode::scale_table();
  std::vector<uint8_t> q = mdec_encode::quant_table();
  mdec_write_reg(0x1F801820u, 0x40000000u);
  for (int i = 0; i < 64; i += 4) mdec_write_reg(0x1F801820u, q[i] | q[i + 1] << 8 | q[i + 2] << 16 | (uint32_t)q[i + 3] << 24);
  mdec_write_reg(0x1F801820u, 0x60000000u);
  // The uint16_t casts keep a negative entry's sign bits out of the other half of the word.
  for (int i = 0; i < 64; i += 2) mdec_write_reg(0x1F801820u, (uint16_t)scale[i] | (uint32_t)(uint16_t)scale[i + 1] << 16);
  // Two 16-bit stream units fill one word, so an odd stream length would lose its last unit here.
  uint32_t words = (uint32_t)stream.size() / 2;
  // The extra word holds the command, so the DMA length is in.size(), not words.
  std::vector<uint32_t> in(words + 1);
  in[0] = 0x38000000u | words;
  memcpy(&in[1], stream.data(), words * 4);
  memcpy(g_mem.ram + 0x10000, in.data(), in.size() * 4);
  // Two 16-bit pixels share a word: 320 x 240 / 2 = 38,400 words, sent below as 1200 blocks of 32.
  const uint32_t out_words = w * h / 2;
  mdec_write_reg(0x1F801824u, 0x60000000u);
  uint64_t mbs = 0;
  for (auto _ : state) {
    // Input starts at 0x10000 and output at 0x100000, so a stream below 0xF0000 bytes is not
    // overwritten and can be decoded again each round.
    dma_write_reg32(0x1F801080u, 0x10000);
    dma_write_reg32(0x1F801084u, 0x00010000u | (uint32_t)in.size());
    dma_write_reg32(0x1F801088u, 0x01000201u);
    dma_write_reg32(0x1F801090u, 0x100000);
    dma_write_reg32(0x1F801094u, (out_words / 32) << 16 | 32);
    dma_write_reg32(0x1F801098u, 0x01000200u);
    while (dma_read_reg(0x1F801098u) & (1u << 24)) dma_advance(1 << 20);
    mbs += g_mdec.decode_macroblocks;
  }
  state.counters["macroblocks/s"] = benchmark::Counter((double)mbs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MdecMacroblocks);
