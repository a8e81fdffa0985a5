// Datashard files (".dss") from the overlay cache: the parser on the bytes,
// then the file as the cache loads it for a guest call with the shard's
// arguments, replayed into the powered-on machine when its inputs hold. An
// accepted file must serialize back to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "overlay/datashard.h"
#include "runtime/bus/memory.h"
#include "tests/fuzz/fuzz_chunks.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t key = size >= 8 ? rd32(data + 4) : 0;
  Datashard shard;
  char why[128];
  if (!datashard_parse(data, size, key, &shard, why, sizeof why)) return 0;
  std::vector<uint8_t> again;
  datashard_serialize(shard, &again);
  if (again.size() != size || memcmp(again.data(), data, size) != 0) fuzz_fail("an accepted shard reads back otherwise");

  // The cache's own path: the file in the game's folder, found by its key.
  fuzz_machine_restore();
  memset(g_mem.ram, 0, g_mem.ram_size);
  memset(g_mem.scratchpad, 0, SCRATCHPAD_SIZE);
  datashard_reset();
  std::error_code ec;
  std::filesystem::remove_all(fuzz_temp_dir() + "/fuzz", ec);  // shards a capture of the last input wrote
  datashard_init_dir(fuzz_temp_dir().c_str(), "fuzz");
  char name[64];
  snprintf(name, sizeof name, "fuzz/datashards/%08X_%08X.dss", key, shard.input_crc);
  fuzz_write_file(name, data, size);
  datashard_set_enabled(1);
  CpuContext* cpu = fuzz_cpu();
  for (int i = 0; i < 4; i++) cpu->gpr[4 + i] = shard.args[i];
  cpu->gpr[31] = 0x80010000u;
  datashard_enter(cpu, key);
  datashard_exit(cpu);
  datashard_reset();
  return 0;
}
