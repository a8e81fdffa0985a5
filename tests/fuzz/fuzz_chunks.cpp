/*
 * Binds the save, load and size functions of the emulated devices to one table, and uses it to
 * bring the machine back to its power-on state between fuzz inputs. The first restore powers the
 * machine on and saves every row's chunk as a baseline. Later restores load that baseline back in
 * table order, and a refused load leads to a fresh power-on and a new baseline. The table rows and
 * the restore share one CPU context.
 */
#include "tests/fuzz/fuzz_chunks.h"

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
#include "tests/fuzz/fuzz_support.h"

static CpuContext s_cpu;

// The lambdas capture nothing, so they convert to the plain function pointers of FuzzChunk while
// adapting differing signatures and supplying s_cpu. Row order is also load order.
const FuzzChunk kFuzzChunks[] = {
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
// The header declares the array without a bound, so its length can only be computed here, where
// the initializer is visible.
const size_t kFuzzChunkCount = sizeof kFuzzChunks / sizeof kFuzzChunks[0];

namespace {
// Runs parallel to kFuzzChunks: element i holds the bytes row i saved after power-on. Empty until
// the first restore.
std::vector<std::vector<uint8_t>> s_baseline;
}

CpuContext* fuzz_cpu() { return &s_cpu; }

void fuzz_machine_restore() {
  if (!s_baseline.empty()) {
    size_t i = 0;
    for (; i < kFuzzChunkCount; i++) {
      const std::vector<uint8_t>& b = s_baseline[i];
      // An empty chunk is one the machine does not have (no enhancement memory).
      if (!b.empty() && !kFuzzChunks[i].load(b.data(), b.size())) break;
    }
    // Reached with i at the count only if no load refused. After a break the earlier rows are
    // already loaded, so the machine is half restored and needs the full power-on below.
    if (i == kFuzzChunkCount) {
      // Register scripts of the RAM-only chunks write the first page; a DMA
      // of a later input must not find those words.
      memset(g_mem.ram, 0, 0x1000);
      sched_resync_after_restore(&s_cpu);
      return;
    }
  }
  // First use, or a baseline that no longer loads (a size that moved with
  // the state): the full power-on, and a new baseline.
  fuzz_machine_power_on(&s_cpu);
  s_baseline.assign(kFuzzChunkCount, {});
  for (size_t i = 0; i < kFuzzChunkCount; i++) {
    // save gets no length, so the buffer must have its full size first. A size of 0 leaves an
    // empty vector, which the restore skips.
    s_baseline[i].resize(kFuzzChunks[i].size());
    kFuzzChunks[i].save(s_baseline[i].data());
  }
}
