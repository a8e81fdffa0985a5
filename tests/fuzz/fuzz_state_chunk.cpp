// Save-state chunks of every device. The first byte picks the chunk; the
// chunk's own size of bytes follows (fewer when the input is short, to try
// the size checks); the rest is a script of register accesses made after the
// load, in 6-byte steps: operation, register offset, 32-bit value. A refused
// chunk must leave the device's state as it was.
#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/sched.h"
#include "tests/fuzz/fuzz_chunks.h"
#include "tests/fuzz/fuzz_state_chunk.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A GP0 or GP1 command the GPU does not have stops the program by design
// (the guest went astray); that is not a reader's fault, so the script
// never sends one.
bool stops_the_gpu(uint32_t addr, uint32_t value) {
  uint32_t op = value >> 24;
  if ((addr & ~3u) == 0x1F801810u)
    return g_gpu.regs.gp0_state == 0 && (gpu_gp0_command_words(op) == 0 || op == 0x1F);
  if ((addr & ~3u) == 0x1F801814u) return (op & 0x3F) > 0x08 && ((op & 0x3F) < 0x10 || (op & 0x3F) > 0x1F);
  return false;
}

// A DMA the guest may legally ask for can move up to 4G words; the script
// starts only short ones so that one input stays one quick run.
bool starts_a_long_dma(uint32_t addr, uint32_t value) {
  uint32_t a = addr & ~3u;
  // Enabling channels in DPCR starts whatever a loaded chunk left requested.
  if (a == 0x1F8010F0u) return true;
  if (a < 0x1F801080u || a >= 0x1F8010F0u || (a & 0xF) != 8 || !(value & (1u << 24))) return false;
  uint32_t bcr = bus_read32(a - 4);
  uint32_t size = bcr & 0xFFFF, blocks = bcr >> 16;
  uint64_t words = (uint64_t)(size ? size : 0x10000) * (blocks ? blocks : 1);
  return words > 0x1000;
}

void run_script(const FuzzChunk& c, const uint8_t* p, size_t n) {
  for (int steps = 0; n >= 6 && steps < 64; steps++, p += 6, n -= 6) {
    uint32_t value;
    memcpy(&value, p + 2, 4);
    uint32_t addr = c.reg_base + (p[1] % c.reg_span);
    if ((p[0] % 6) == 1 && (stops_the_gpu(addr, value) || starts_a_long_dma(addr, value))) continue;
    // Narrow writes to the GPU ports and the DMA registers are left out: they
    // reach the same commands without the checks above.
    if ((p[0] % 6) != 1 && (p[0] % 6) & 1 &&
        (((addr & ~3u) >= 0x1F801810u && (addr & ~3u) <= 0x1F801814u) ||
         ((addr & ~3u) >= 0x1F801080u && (addr & ~3u) <= 0x1F8010F0u)))
      continue;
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

int fuzz_state_chunk_count() { return (int)kFuzzChunkCount; }

std::vector<uint8_t> fuzz_state_chunk_seed(int i, const char** name) {
  fuzz_machine_restore();
  const FuzzChunk& c = kFuzzChunks[i];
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
  fuzz_machine_restore();
  const FuzzChunk& c = kFuzzChunks[data[0] % kFuzzChunkCount];
  data++, size--;
  size_t want = c.size();
  size_t take = size >= want ? want : size;
  std::vector<uint8_t> before(want + 1), after(want + 1);
  c.save(before.data());
  if (!c.load(data, take)) {
    c.save(after.data());
    if (memcmp(before.data(), after.data(), want) != 0) fuzz_fail(c.name);
  } else {
    // As the save-state loader does once its chunks are in: the devices count
    // from the loaded clock instead of catching up to it.
    sched_resync_after_restore(fuzz_cpu());
  }
  run_script(c, data + take, size - take);
  return 0;
}
