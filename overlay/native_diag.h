// Diagnostics of native overlay calls: the ring of recent calls and the
// register log around them (PSX_OVERLAY_FP_LOG), with their JSON views.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/bus/machine_edge.h"

struct CpuContext;

enum : uint32_t { NATIVE_RING_CAP = 16384, FP_LOG_CAP = 65536, FP_LOG_REGS = 34 };

struct NativeRingCall {
  uint32_t addr, crc, frame;
  int32_t returned;
  uint64_t seq;  // 0 = never written
};
// The ring of recent native calls and the number of calls it has seen. The
// native call writes it inline, once for every call a compiled body makes.
extern NativeRingCall* overlay_native_ring;
extern uint64_t overlay_native_ring_total;
// Allocates the ring on first use; 0 when out of memory.
int overlay_native_ring_alloc();

// One native call, recorded as it begins (calls made from inside it follow
// it in the ring): its 29-bit entry and the candidate's CRC, not returned
// until overlay_native_ring_returned marks it (a call given up at a guest
// exception stays so). Answers the record's sequence (0 when the ring could
// not be allocated).
inline uint64_t overlay_native_ring_open(uint32_t addr, uint32_t crc) {
  if (!overlay_native_ring && !overlay_native_ring_alloc()) return 0;
  NativeRingCall& r = overlay_native_ring[overlay_native_ring_total % NATIVE_RING_CAP];
  overlay_native_ring_total++;
  r = NativeRingCall{addr & 0x1FFFFFFFu, crc, (uint32_t)host_frame_count, 0, overlay_native_ring_total};
  return overlay_native_ring_total;
}

inline void overlay_native_ring_returned(uint64_t seq) {
  if (!overlay_native_ring || !seq) return;
  NativeRingCall& r = overlay_native_ring[(seq - 1) % NATIVE_RING_CAP];
  // Newer calls may have written over the record of a long call.
  if (r.seq == seq) r.returned = 1;
}
// {"native_exec","calls_total","would_run","in_progress","recent":[newest first]}
void overlay_native_ring_json(char* out, size_t size);

int overlay_fp_log_enabled();
// General registers, HI and LO of `cpu` (34 words).
void overlay_fp_snapshot(uint32_t* dst, const CpuContext* cpu);
// Appends a record (input from the snapshot, output from `cpu`); the output CRC.
uint32_t overlay_fp_log_record(uint32_t pc, const uint32_t* snapshot, const CpuContext* cpu, int native);
// Writes the log, oldest first, as a JSON array; the number of records, -1
// when the file cannot be written (nothing replaced then).
int overlay_fp_dump(const char* path, char* err, size_t errlen);

// Back to the empty state (tests).
void overlay_native_diag_reset();
