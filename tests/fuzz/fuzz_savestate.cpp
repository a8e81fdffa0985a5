// Save-state files: the container loader on a byte buffer, as a slot load
// hands it the file. The header's BIOS and entry words are taken as this
// run's, so inputs reach the chunk table; the layout tag and versions stay
// checked. A refused state that never reached the apply phase must leave
// RAM, VRAM and SPU RAM as they were; an accepted one must save again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "platform/hash_xxh3.h"
#include "runtime/bus/memory.h"
#include "savestate/savestate_format.h"
#include "spu/spu.h"
#include "tests/fuzz/fuzz_chunks.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

uint64_t machine_memory_hash() {
  uint64_t h = xxh3_64(bus_ram_base(), bus_ram_size());
  h ^= xxh3_64(gpu_vram_base(), SAVESTATE_VRAM_BYTES) * 3;
  h ^= xxh3_64(spu_ram(), spu_ram_size()) * 5;
  return h;
}
// What an applied state leaves behind, cleared so every input starts alike
// (the chunk baseline covers the devices, not the memories).
void clear_memories() {
  static uint16_t* zeros = (uint16_t*)calloc(1, SAVESTATE_VRAM_BYTES);
  memset(bus_ram_base(), 0, bus_ram_size());
  memset(spu_ram(), 0, spu_ram_size());
  gpu_backend_upload_restored(0, 0, 1024, 512, zeros);
}
bool s_dirty = true;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_machine_restore();
  if (s_dirty) clear_memories();
  s_dirty = false;
  CpuContext* cpu = fuzz_cpu();
  const uint32_t bios = size >= 16 ? rd32(data + 8) : 0, entry = size >= 16 ? rd32(data + 12) : 0;
  const uint64_t before = machine_memory_hash();
  const int loaded = savestate_load_blob(data, size, bios, entry, cpu);
  s_dirty = savestate_last_load_touched_machine() != 0;
  if (loaded) {
    uint8_t* again = nullptr;
    size_t again_size = 0;
    if (!savestate_write_raw_blob(cpu, bios, entry, &again, &again_size)) fuzz_fail("a loaded state does not save");
    free(again);
  } else if (!savestate_last_load_touched_machine() && machine_memory_hash() != before) {
    fuzz_fail("a refused state changed memory before its apply phase");
  }
  return 0;
}
