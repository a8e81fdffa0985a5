// Diagnostics of native overlay calls: the ring of recent calls and the
// register log around them (PSX_OVERLAY_FP_LOG), with their JSON views.
#pragma once
#include <cstddef>
#include <cstdint>

struct CpuContext;

enum : uint32_t { NATIVE_RING_CAP = 16384, FP_LOG_CAP = 65536, FP_LOG_REGS = 34 };

// One native call: its 29-bit entry, the candidate's CRC, and whether it
// returned normally (0 when it gave the call up at a guest exception).
void overlay_native_ring_note(uint32_t addr, uint32_t crc, int returned);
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
