// Readers and controls of the debug server's diagnostic rings: the event ring,
// the parity and device traces, the unknown-dispatch ring, the guest-cycle
// profiler, the function-entry statistics, the GPU timeline and the phase
// sampler. The pushers that other subsystems call are in dbg_hooks.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- event ring (65536 records, always on) ----
enum : uint32_t { DBG_EVENT_RING_SIZE = 65536 };
struct EventRingEntry {
  uint64_t seq;
  uint64_t cycle;
  uint32_t pc, func, ovl, istat, imask, aux;
  uint16_t kind;
  uint8_t mode;    // 1 static, 2 native overlay, 3 interpreter
  uint8_t detail;  // the pusher's source id
};
uint64_t dbg_event_ring_total();
// Writes the newest records as a JSON array (whole or not at all); the number
// written, -1 when the file cannot be created. path is a resolved path;
// nullptr writes "event_ring.json" in the output folder.
int dbg_event_ring_dump(const char* path, char* err, size_t errlen);
// {"total":N,"events":[...]} with the newest count records (<= 0: 256) while
// they fit; returns the characters written.
int dbg_event_ring_tail_json(char* buffer, size_t size, int count);
void dbg_event_ring_clear();
const char* dbg_event_kind_name(uint16_t kind);

// ---- parity trace (131072 records, off until armed) ----
enum : uint32_t { DBG_PARITY_RING_SIZE = 131072, DBG_PARITY_WATCHES = 6 };
struct ParityRecord {
  uint64_t seq;
  uint32_t frame, kind;
  uint64_t cycle;
  uint32_t cur_tcb, pc, ra, sp, epc, state, target;
  uint32_t w[6], wwpc[6];
  uint64_t wwcy[6];
  uint32_t wwf[6], wwt[6];
};
void dbg_parity_arm(uint32_t tcb, uint32_t trigger, uint32_t epc_offset, uint32_t state_offset,
                    const uint32_t* watch, int watch_count);
void dbg_parity_set_enabled(int on);
int dbg_parity_frozen();
uint64_t dbg_parity_total();
void dbg_parity_reset();
// The newest min(count, total, capacity) records, oldest first.
uint32_t dbg_parity_copy(ParityRecord* out, uint32_t count);
const char* dbg_parity_kind_name(uint32_t kind);
// Arms the parity and device traces from PSX_PARITY_* and PSX_DEVTRACE.
void dbg_traces_arm_from_env();

// ---- device trace (1048576 records, off until armed) ----
enum : uint32_t { DBG_DEVTRACE_SIZE = 1048576 };
struct DevTraceRecord {
  uint64_t seq, cycle;
  uint32_t frame, src, detail, pad;
};
void dbg_devtrace_set_enabled(int on);
int dbg_devtrace_enabled();
uint64_t dbg_devtrace_total();
void dbg_devtrace_reset();
uint32_t dbg_devtrace_copy(DevTraceRecord* out, uint32_t count);
const char* dbg_devtrace_src_name(uint32_t src);

// ---- unknown-dispatch ring (65536 records) and its count table ----
struct UnknownDispatchRecord {
  uint64_t seq;
  uint32_t target, phys, ra, a0, a1, frame;
};
uint64_t dbg_unknown_dispatch_total();
uint32_t dbg_unknown_dispatch_distinct();
UnknownDispatchRecord dbg_unknown_dispatch_get(uint32_t index);
// One of the 1024 count slots: its phys, and its count (0: empty slot).
uint32_t dbg_unknown_dispatch_count_slot(uint32_t slot, uint64_t* count);

// ---- guest-cycle profiler (524288 samples) ----
enum : uint32_t { DBG_GCP_CAPACITY = 524288 };
struct GcpSample {
  uint64_t cycle;
  uint32_t frame, block, fn, ra, native, disp, weight;
  uint8_t phase, flags;
};
// Reads PSX_GCP_PERIOD (unset or empty: 4096; 0 disables) and installs the
// sampler in the scheduler. Returns the period.
uint32_t dbg_gcp_start();
void dbg_gcp_sample(uint64_t cycle, uint32_t weight);
uint32_t dbg_gcp_period();
uint64_t dbg_gcp_total();
uint32_t dbg_gcp_capacity();
uint64_t dbg_gcp_oldest();
int dbg_gcp_get(uint64_t seq, GcpSample* out);
// The CSV of the samples whose frame lies in [frame_lo, frame_hi]; written
// through a temporary file, so a failed write leaves nothing. 1 on success.
int dbg_gcp_dump_csv(const char* path, uint32_t frame_lo, uint32_t frame_hi, uint64_t* rows, uint64_t* weight);

// ---- function-entry statistics ----
void dbg_fn_entry_stats_hottest(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d, uint64_t* count,
                                uint32_t* distinct);
// The first pair ever counted: its a and b, host frame and in-handler flag;
// 0 while nothing was counted.
int dbg_fn_entry_stats_first(uint32_t* a, uint32_t* b, uint32_t* frame, uint32_t* in_handler);
void dbg_fn_entry_stats_reset();

// ---- GPU timeline (32768 events) ----
enum : uint32_t { GPU_TIMELINE_SIZE = 32768 };
struct GpuTimelineEvent {
  uint64_t cycle;
  uint32_t frame;
  int32_t a, b;
  uint8_t kind;
};
enum : int { GPU_TIMELINE_DISP_CAPTURE = 8 };
void gpu_timeline_freeze(int on);
uint64_t gpu_timeline_count();
int gpu_timeline_get(uint64_t seq, GpuTimelineEvent* out);
const char* gpu_timeline_kind_name(int kind);
void gpu_timeline_reset();

// ---- host profile ring (no host sampler in this program: always empty) ----
int dbg_host_profile_supported();
uint64_t dbg_host_profile_total();
uint64_t dbg_host_profile_image_base();

// ---- phase sampler (1 ms wall-clock samples of the execution phase) ----
enum : uint32_t { DBG_PHASE_SLOTS = 64, DBG_HOT_SLOTS = 4096 };
struct DbgPhaseSlot {
  uint64_t second;
  uint32_t samples, interp, native, stat, gpu, exc;
};
struct DbgHotEntry {
  uint32_t addr;
  uint64_t samples;
};
struct DbgHotTable {
  DbgHotEntry slot[DBG_HOT_SLOTS];
  uint64_t phase_samples;
  uint64_t drops;
};
struct DbgPhaseState {
  DbgPhaseSlot window[DBG_PHASE_SLOTS];
  uint64_t samples_total, interp_total;
  DbgHotTable native_table, static_table;
};
extern DbgPhaseState g_dbg_phase;
void dbg_hot_table_add(DbgHotTable* table, uint32_t address);
// One sample of the phase given (the sampler thread takes one each 1 ms into
// g_dbg_phase).
void dbg_phase_sample(DbgPhaseState* state, uint64_t now_ms, int phase, uint32_t static_addr, uint32_t native_addr,
                      int in_handler);
// Starts the 1 ms sampler thread once.
void dbg_phase_sampler_start();
