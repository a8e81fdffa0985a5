// Shared between the files of the native module layer (dispatch, shadow
// comparison, on-demand installation): the candidate record and the few
// operations the other files need. Not for other subsystems.
#pragma once
#include <cstddef>
#include <cstdint>

#include "overlay/manifest.h"

struct CpuContext;

using OverlayNativeFn = void (*)(CpuContext*);

// What a dispatch or an in-place call reads comes first, in one cache line;
// the ranges, read only by a full check, after it.
struct alignas(64) NativeCandidate {
  uint32_t addr, seg;
  OverlayNativeFn fn;
  int32_t nranges;
  uint32_t crc;
  int32_t val_gen, state, dll;
  int32_t next_same_pc;
  uint32_t diff_passes;   // clean shadow comparisons, at most 32
  uint32_t device_touch;  // a comparison diverged or escaped: never native again
  // The last check that found the bytes intact, keyed by what its answer
  // read: the page write generations (their step count), the RAM size and
  // val_gen.
  uint32_t quick_steps, quick_ram_size;
  int32_t quick_val_gen;
  uint8_t quick_ok;
  uint8_t prio;
  uint32_t range_start[MANIFEST_MAX_RANGES];
  uint32_t range_len[MANIFEST_MAX_RANGES];
};
static_assert(offsetof(NativeCandidate, range_start) <= 64, "the fields read per call fit one cache line");

NativeCandidate* overlay_candidate_at(int index);
int overlay_candidate_total();
// Runs candidate `index` for `pc` on `cpu` as an ordinary native call does
// (module flush, call stack, ring); 0 when the body gave the call up.
int overlay_native_invoke(CpuContext* cpu, int index, uint32_t pc);
// State 2 for good (valid count lowered); the notice names the reason.
void overlay_candidate_blacklist(int index, const char* notice_fmt);
// Formats a loader notice into the last-message buffer.
void overlay_notice(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Shadow comparison (native_shadow.cpp), asked by the dispatcher.
int overlay_shadow_gate(int index, uint32_t pc);
// Same gate without the per-candidate pass count, for containment refusals.
int overlay_shadow_gate_interior(int index, uint32_t pc);
// Runs the comparison; 1 handled (the interpreter's outcome stays), 0 not.
int overlay_shadow_run(CpuContext* cpu, int index, uint32_t pc);
int overlay_shadow_region();
void overlay_shadow_count_interior_gated();
void overlay_shadow_reset_for_test();
