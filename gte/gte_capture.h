// GTE transform capture: per-frame records of the transforms RTPS/RTPT used,
// matched against the previous frame, and replayed at an interpolated pose
// during an extra render pass.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

struct GteCapture;
struct GteCaptureStats {
  uint32_t entries, matched, changed, unmatched, rejected, overflows, substitutions;
};

// Null for a capacity of 0 or above 0x40000.
GteCapture* gte_capture_create(uint32_t capacity);
void gte_capture_destroy(GteCapture* capture);
void gte_capture_reset(GteCapture* capture);
// Empties every capture and unhooks the executor (after a state load and
// when the plugins start).
void gte_capture_reset_all();
void gte_capture_begin_record(GteCapture* capture);
void gte_capture_end_record(GteCapture* capture, int steps, int32_t distance);
// fraction: 16.16, at most 0x10000.
void gte_capture_begin_replay(GteCapture* capture, uint32_t fraction);
void gte_capture_end_replay(GteCapture* capture);
void gte_capture_stats(const GteCapture* capture, GteCaptureStats* out);
// The executor's hook while a capture is active.
int gte_capture_hook(CpuContext* cpu, uint32_t cmd);
// The key of one projection: call site, command word and input vertices
// (VXY0, VZ0, VXY1, VZ1, VXY2, VZ2).
uint64_t gte_capture_key(uint32_t call_site, uint32_t cmd, const uint32_t v[6]);
