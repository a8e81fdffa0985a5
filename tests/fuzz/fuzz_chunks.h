// Every device's save-state chunk as one table, and a quick return of the
// machine to its power-on state through those chunks (the full power-on
// clears megabytes of diagnostic buffers; the loads copy a few kilobytes).
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_context.h"

struct FuzzChunk {
  const char* name;
  uint32_t (*size)();
  void (*save)(uint8_t* out);
  int (*load)(const uint8_t* data, size_t len);
  uint32_t reg_base;  // IO registers a register script touches (0: main RAM)
  uint32_t reg_span;
};
extern const FuzzChunk kFuzzChunks[];
extern const size_t kFuzzChunkCount;

// The context the chunks load into.
CpuContext* fuzz_cpu();
// Powers the machine on the first time (and whenever the baseline no longer
// loads); afterwards loads the power-on chunks back into every device.
void fuzz_machine_restore();
