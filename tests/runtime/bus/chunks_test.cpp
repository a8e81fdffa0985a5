// Save-state chunks of the timing devices taken in the middle of work: an
// MDEC decode streaming through DMA channels 0 and 1 resumes from its chunks
// on a fresh machine to the same pixels, and every chunk that fails
// validation leaves its device exactly as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/timers.h"
#include "runtime/bus/devices.h"
#include "runtime/core/icache.h"
#include "tests/runtime/bus/mdec_reference.h"
#include "tests/support/test_machine.h"
#include "tools/mdec_encode/mdec_encode.h"

namespace {

constexpr uint32_t kData = 0x1F801820u, kCtrl = 0x1F801824u;
constexpr uint32_t kIn = 0x10000, kOut = 0x80000;

class Chunks : public ::testing::Test {
 protected:
  CpuContext cpu;
  std::vector<uint8_t> want;
  uint32_t out_words = 0;

  void fresh_machine() {
    test_machine_reset(&cpu);
    mdec_reset();
    icache_model_init();
  }

  // Tables sent, a 24-bit decode of a 32x32 frame started on channels 0 and 1.
  void start_decode() {
    fresh_machine();
    dma_write_reg32(0x1F8010F0u, 0x0FFFFFFFu);
    dma_write_reg32(0x1F8010F4u, 0x00830000u);
    std::vector<uint8_t> q = mdec_encode::quant_table();
    std::vector<int16_t> scale = mdec_encode::scale_table();
    mdec_write_reg(kData, 0x40000000u);
    for (int i = 0; i < 64; i += 4)
      mdec_write_reg(kData, q[i] | q[i + 1] << 8 | q[i + 2] << 16 | (uint32_t)q[i + 3] << 24);
    mdec_write_reg(kData, 0x60000000u);
    for (int i = 0; i < 64; i += 2)
      mdec_write_reg(kData, (uint16_t)scale[i] | (uint32_t)(uint16_t)scale[i + 1] << 16);

    std::vector<uint16_t> stream = mdec_encode::encode_frame(mdec_ref::test_image(32, 32), 32, 32, 2);
    uint32_t words = (uint32_t)stream.size() / 2;
    std::vector<uint32_t> in(words + 1);
    in[0] = 0x30000000u | words;  // 24-bit, unsigned
    memcpy(&in[1], stream.data(), words * 4);
    memcpy(g_mem.ram + kIn, in.data(), in.size() * 4);
    mdec_ref::RefDecoder ref{q, q, scale, false, false, 2};
    want = ref.frame(stream);
    out_words = (uint32_t)want.size() / 4;

    mdec_write_reg(kCtrl, 0x60000000u);
    dma_write_reg32(0x1F801090u, kOut);
    dma_write_reg32(0x1F801094u, (out_words / 32) << 16 | 32);
    dma_write_reg32(0x1F801098u, 0x01000200u);
    dma_write_reg32(0x1F801080u, kIn);
    dma_write_reg32(0x1F801084u, 0x00010000u | (uint32_t)in.size());
    dma_write_reg32(0x1F801088u, 0x01000201u);
    // Root counters and the frame position in motion too.
    timer_write_reg(0x1F801108u, 300);
    timer_write_reg(0x1F801104u, 0x158);
    timer_write_reg(0x1F801124u, 0x200);
  }

  void advance(uint32_t cycles) {
    for (uint32_t done = 0; done < cycles; done += 100) {
      dma_advance(100);
      timer_advance(100);
    }
  }
  bool channel1_busy() { return dma_read_reg(0x1F801098u) & (1u << 24); }
};

struct Saved {
  std::vector<uint8_t> dma, mdec, ram;
  uint8_t timers[TIMER_CHUNK_SIZE];
  uint8_t irq[12];
};

Saved save_all() {
  Saved s;
  s.dma.resize(dma_state_size());
  dma_state_save(s.dma.data());
  s.mdec.resize(mdec_state_size());
  mdec_state_save(s.mdec.data());
  timer_chunk_save(s.timers);
  bus_irq_chunk_save(s.irq);
  s.ram.assign(g_mem.ram, g_mem.ram + g_mem.ram_size);
  return s;
}

TEST_F(Chunks, MdecDecodeResumesFromItsChunksOnAFreshMachine) {
  start_decode();
  advance(out_words * 14 / 2);  // about half the output moved
  ASSERT_TRUE(channel1_busy());
  ASSERT_GT(g_mdec.output_pos, 0u) << "output partly read";
  Saved mid = save_all();

  // The uninterrupted run.
  for (int i = 0; i < 100 && channel1_busy(); i++) advance(1000);
  ASSERT_FALSE(channel1_busy());
  ASSERT_EQ(memcmp(g_mem.ram + kOut, want.data(), want.size()), 0);
  Saved end = save_all();

  // The same from the chunks, on a machine that has done nothing.
  fresh_machine();
  memcpy(g_mem.ram, mid.ram.data(), mid.ram.size());
  ASSERT_EQ(dma_state_load(mid.dma.data(), mid.dma.size()), 1);
  ASSERT_EQ(mdec_state_load(mid.mdec.data(), mid.mdec.size()), 1);
  ASSERT_EQ(timer_chunk_load(mid.timers, sizeof mid.timers), 1);
  ASSERT_EQ(bus_irq_chunk_load(mid.irq, sizeof mid.irq), 1);
  for (int i = 0; i < 100 && channel1_busy(); i++) advance(1000);
  ASSERT_FALSE(channel1_busy());
  EXPECT_EQ(memcmp(g_mem.ram + kOut, want.data(), want.size()), 0) << "same pixels";
  Saved again = save_all();
  EXPECT_EQ(again.dma, end.dma);
  EXPECT_EQ(memcmp(again.timers, end.timers, sizeof end.timers), 0);
  EXPECT_EQ(memcmp(again.irq, end.irq, sizeof end.irq), 0);
}

// One loader and the ways a chunk of it can be refused.
struct Device {
  const char* name;
  std::function<std::vector<uint8_t>()> save;
  std::function<int(const uint8_t*, size_t)> load;
  std::vector<std::function<void(std::vector<uint8_t>&)>> spoil;
};

template <size_t N>
std::function<std::vector<uint8_t>()> fixed(void (*fn)(uint8_t*)) {
  return [fn] {
    std::vector<uint8_t> b(N);
    fn(b.data());
    return b;
  };
}

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }
auto shorter = [](std::vector<uint8_t>& b) { b.pop_back(); };
auto longer = [](std::vector<uint8_t>& b) { b.push_back(0); };

TEST_F(Chunks, ARefusedChunkLeavesItsDeviceAsItWas) {
  sched_loadaccel_set_multiplier(4);
  const Device devices[] = {
      {"DMA",
       [] {
         std::vector<uint8_t> b(dma_state_size());
         dma_state_save(b.data());
         return b;
       },
       dma_state_load,
       {shorter, longer, [](std::vector<uint8_t>& b) { b[147] = 4; },  // walker state
        [](std::vector<uint8_t>& b) {
          b[146] = 1;  // an active walker past the end of its packet
          b[147] = 3;
          put32(b, 162, 2);
          put32(b, 166, 3);
        }}},
      {"MDEC",
       [] {
         std::vector<uint8_t> b(mdec_state_size());
         mdec_state_save(b.data());
         return b;
       },
       mdec_state_load,
       {shorter, [](std::vector<uint8_t>& b) { put32(b, 0, 3); },        // version
        [](std::vector<uint8_t>& b) { put32(b, 324, 0x400001u); },        // queued halfwords
        [](std::vector<uint8_t>& b) { put32(b, 48, 0x7FFFFFFFu); },       // read position past the output
        [](std::vector<uint8_t>& b) { b.resize(340); }}},                 // data missing
      {"root counters", fixed<TIMER_CHUNK_SIZE>(timer_chunk_save), timer_chunk_load, {shorter, longer}},
      {"interrupt controller", fixed<12>(bus_irq_chunk_save), bus_irq_chunk_load, {shorter, longer}},
      {"cycle counter", fixed<8>(sched_chunk_save), sched_chunk_load, {shorter, longer}},
      {"load acceleration", fixed<LOADACCEL_CHUNK_SIZE>(sched_loadaccel_state_save), sched_loadaccel_state_load,
       {shorter, longer}},
      {"instruction cache", fixed<ICACHE_CHUNK_SIZE>(icache_chunk_save), icache_chunk_load, {shorter, longer}},
  };
  for (const Device& d : devices) {
    SCOPED_TRACE(d.name);
    start_decode();
    sched_loadaccel_set_multiplier(4);
    advance(out_words * 14 / 2);
    g_sched.counter = 123456;
    std::vector<uint8_t> good = d.save();
    // Move the device on, so that "as it was" differs from the good chunk.
    advance(5000);
    g_sched.counter += 777;
    g_irq.i_mask ^= 0x55;
    icache_tags()[3] = 0x80010000u;
    std::vector<uint8_t> before = d.save();
    for (size_t k = 0; k < d.spoil.size(); k++) {
      std::vector<uint8_t> bad = good;
      d.spoil[k](bad);
      EXPECT_EQ(d.load(bad.data(), bad.size()), 0) << "spoilt chunk " << k;
      EXPECT_TRUE(d.save() == before) << "device changed by spoilt chunk " << k;
    }
    EXPECT_EQ(d.load(nullptr, good.size()), 0);
    ASSERT_EQ(d.load(good.data(), good.size()), 1);
    EXPECT_TRUE(d.save() == good) << "the good chunk round-trips";
  }
  sched_loadaccel_set_multiplier(1);
}

// Every byte of a chunk lands in a field and comes back from it: a chunk of
// arbitrary bytes (kept inside what validation allows) loads and saves again
// unchanged, so save and load walk the same layout at the same widths.
TEST_F(Chunks, EveryByteOfAChunkRoundTrips) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> save;
    std::function<int(const uint8_t*, size_t)> load;
    std::function<void(std::vector<uint8_t>&)> make_valid;
  };
  const Case cases[] = {
      {"root counters", fixed<TIMER_CHUNK_SIZE>(timer_chunk_save), timer_chunk_load, [](std::vector<uint8_t>&) {}},
      {"interrupt controller", fixed<12>(bus_irq_chunk_save), bus_irq_chunk_load, [](std::vector<uint8_t>&) {}},
      {"DMA",
       [] {
         std::vector<uint8_t> b(dma_state_size());
         dma_state_save(b.data());
         return b;
       },
       dma_state_load,
       [](std::vector<uint8_t>& b) {
         for (size_t off = 146; off < 186; off++) b[off] = 0;  // the GPU list walker: idle
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_machine();
    std::vector<uint8_t> chunk = c.save();
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = (uint8_t)(i * 37 + 11);
    c.make_valid(chunk);
    ASSERT_EQ(c.load(chunk.data(), chunk.size()), 1);
    EXPECT_TRUE(c.save() == chunk);
  }
  // Multi-byte fields are little-endian whatever the host.
  fresh_machine();
  g_irq.i_stat = 0x04030201u;
  uint8_t irq[12];
  bus_irq_chunk_save(irq);
  EXPECT_EQ(irq[0], 1);
  EXPECT_EQ(irq[3], 4);
}

}  // namespace
