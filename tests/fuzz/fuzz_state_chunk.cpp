// Save-state chunks of every device. The first byte picks the chunk; the
// chunk's own size of bytes follows (fewer when the input is short, to try
// the size checks); the rest is a script of register accesses made after the
// load, in 6-byte steps: operation, register offset, 32-bit value. A refused
// chunk must leave the device's state as it was.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cdrom/cdrom_savestate.h"
#include "gpu/gpu.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/timers.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/icache.h"
#include "sio/sio.h"
#include "spu/spu.h"
#include "tests/fuzz/fuzz_state_chunk.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

CpuContext s_cpu;

struct Chunk {
  const char* name;
  uint32_t (*size)();
  void (*save)(uint8_t* out);
  int (*load)(const uint8_t* data, size_t len);
  uint32_t reg_base;  // IO registers the script touches (0: main RAM)
  uint32_t reg_span;
};

const Chunk kChunks[] = {
    {"cpu registers", [] { return (uint32_t)CPU_CHUNK1_SIZE; }, [](uint8_t* o) { cpu_chunk1_save(&s_cpu, o); },
     [](const uint8_t* d, size_t n) { return cpu_chunk1_load(&s_cpu, d, n); }, 0, 0x1000},
    {"cpu timing", [] { return (uint32_t)CPU_CHUNK20_SIZE; }, [](uint8_t* o) { cpu_chunk20_save(&s_cpu, o); },
     [](const uint8_t* d, size_t n) { return cpu_chunk20_load(&s_cpu, d, n); }, 0, 0x1000},
    {"interrupt controller", [] { return 12u; }, [](uint8_t* o) { bus_irq_chunk_save(o); }, bus_irq_chunk_load,
     0x1F801070, 8},
    {"clock", [] { return 8u; }, [](uint8_t* o) { sched_chunk_save(o); }, sched_chunk_load, 0x1F801100, 0x30},
    {"timers", [] { return (uint32_t)TIMER_CHUNK_SIZE; }, [](uint8_t* o) { timer_chunk_save(o); }, timer_chunk_load,
     0x1F801100, 0x30},
    {"dma", dma_state_size, dma_state_save, dma_state_load, 0x1F801080, 0x80},
    {"mdec", mdec_state_size, mdec_state_save, mdec_state_load, 0x1F801820, 8},
    {"gpu", [] { return kGpuStateRecordSize; }, [](uint8_t* o) { gpu_state_save(o); },
     [](const uint8_t* d, size_t n) { return gpu_state_load(d, (uint32_t)n); }, 0x1F801810, 8},
    {"spu", spu_savestate_size, [](uint8_t* o) { spu_savestate_save(o); },
     [](const uint8_t* d, size_t n) { return spu_savestate_load(d, (uint32_t)n); }, 0x1F801C00, 0x400},
    {"spu cd ring", spu_cd_ring_savestate_size, [](uint8_t* o) { spu_cd_ring_savestate_save(o); },
     [](const uint8_t* d, size_t n) { return spu_cd_ring_savestate_load(d, (uint32_t)n); }, 0x1F801C00, 0x400},
    {"cdrom", cdrom_savestate_size, cdrom_savestate_save,
     [](const uint8_t* d, size_t n) { return cdrom_savestate_load(d, (uint32_t)n); }, 0x1F801800, 4},
    {"serial port", [] { return (uint32_t)sio_savestate_size(); }, sio_savestate_save, sio_savestate_load, 0x1F801040,
     0x20},
    {"icache", [] { return (uint32_t)ICACHE_CHUNK_SIZE; }, [](uint8_t* o) { icache_chunk_save(o); }, icache_chunk_load,
     0, 0x1000},
    {"load acceleration", [] { return (uint32_t)LOADACCEL_CHUNK_SIZE; },
     [](uint8_t* o) { sched_loadaccel_state_save(o); }, sched_loadaccel_state_load, 0x1F801100, 0x30},
    {"boot state", [] { return 4u; }, [](uint8_t* o) { boot_state_chunk_save(o); }, boot_state_chunk_load, 0, 0x1000},
    {"enhancement memory", bus_enh_state_size, bus_enh_state_save, bus_enh_state_load, 0, 0x1000},
    {"dirty pages", [] { return bus_dirty_word_count() * 4; }, bus_dirty_save, bus_dirty_chunk_load, 0, 0x1000},
};
constexpr size_t kChunkCount = sizeof kChunks / sizeof kChunks[0];

void run_script(const Chunk& c, const uint8_t* p, size_t n) {
  for (int steps = 0; n >= 6 && steps < 64; steps++, p += 6, n -= 6) {
    uint32_t value;
    memcpy(&value, p + 2, 4);
    uint32_t addr = c.reg_base + (p[1] % c.reg_span);
    switch (p[0] % 6) {
      case 0: bus_read32(addr & ~3u); break;
      case 1: bus_write32(addr & ~3u, value); break;
      case 2: bus_read16(addr & ~1u); break;
      case 3: bus_write16(addr & ~1u, value & 0xFFFF); break;
      case 4: bus_read8(addr); break;
      default: bus_write8(addr, value & 0xFF); break;
    }
  }
}

}  // namespace

int fuzz_state_chunk_count() { return (int)kChunkCount; }

std::vector<uint8_t> fuzz_state_chunk_seed(int i, const char** name) {
  fuzz_machine_power_on(&s_cpu);
  const Chunk& c = kChunks[i];
  *name = c.name;
  std::vector<uint8_t> seed(1 + c.size());
  seed[0] = (uint8_t)i;
  c.save(seed.data() + 1);
  // Read every register once, then write the first one.
  for (uint32_t off = 0; off < c.reg_span && off < 0x40; off += 4) seed.insert(seed.end(), {0, (uint8_t)off, 0, 0, 0, 0});
  seed.insert(seed.end(), {1, 0, 0x01, 0x00, 0x00, 0xA0});
  return seed;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz_machine_power_on(&s_cpu);
  const Chunk& c = kChunks[data[0] % kChunkCount];
  data++, size--;
  size_t want = c.size();
  size_t take = size >= want ? want : size;
  std::vector<uint8_t> before(want + 1), after(want + 1);
  c.save(before.data());
  if (!c.load(data, take)) {
    c.save(after.data());
    if (memcmp(before.data(), after.data(), want) != 0) fuzz_fail(c.name);
  }
  run_script(c, data + take, size - take);
  return 0;
}
