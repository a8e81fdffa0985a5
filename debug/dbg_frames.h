// Per-frame debug records (frame history, display ring, fingerprints, the
// frame read recorder), the capture mark and the report writers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "gpu/gpu.h"

enum : uint32_t {
  DBG_FRAME_HISTORY = 36000,
  DBG_DISPLAY_RING = 64,
  DBG_FINGERPRINTS = 32768,
  DBG_FRAME_READS_MAX = 400000,
};

struct FrameRecord {
  uint32_t frame;
  int32_t verify;      // -1 not verified
  int32_t diff_count;
  uint32_t gpr[32], hi, lo, sr, cause, epc;
  uint32_t i_stat, i_mask;
  uint16_t disp_x, disp_y, disp_w, disp_h;
  uint8_t display_disabled;
  uint16_t pad, sio_stat, sio_ctrl;
  uint32_t dispatch_count;
  uint64_t total_dispatches;
  char last_func[32];
  uint32_t snap_addr[4];
  uint8_t snap_bytes[4][128];
};
// RAM windows sampled into every frame record (set by set_snapshot).
struct DbgSnapSlot {
  uint32_t addr;
  int active;
};
DbgSnapSlot* dbg_snapshot_slots();  // 4 slots

struct FingerprintRecord {
  uint32_t frame;
  uint64_t wr, pc, wc, ws, mmio, mc, sp, sc, qc, cyc;
};

struct FrameReadRecord {
  uint32_t kind, addr, val, pc, ra;
  uint64_t cyc;
};

// Once per host frame: records the frame and advances host_frame_count (the
// one place it advances). Returns the new frame count.
uint64_t dbg_frame_end();
// Where the frame records read the port-0 buttons and the serial port's
// status and control (the shell installs it; without it they read 0).
typedef void (*DbgSerialSource)(uint16_t* pad, uint16_t* stat, uint16_t* ctrl);
void dbg_set_serial_source(DbgSerialSource fn);
// Allocates the frame history (the server start does it); 1 when it exists.
int dbg_frame_buffers_alloc();
const FrameRecord* dbg_frame_history();  // DBG_FRAME_HISTORY records, or nullptr
int dbg_set_fmv_quiet(int on);

// Display ring.
int dbg_display_ring_started();
int dbg_display_ring_entry(uint32_t frame, DisplayGeometry* geo, const uint16_t** vram);
void dbg_display_ring_range(int* valid, uint32_t* oldest, uint32_t* newest);
void dbg_display_ring_forget_env();  // tests change PSX_DISPLAY_RING

// Fingerprints: DBG_FINGERPRINTS records, the next write index wraps.
uint64_t dbg_fingerprint_total();
uint32_t dbg_fingerprint_next();
const FingerprintRecord* dbg_fingerprints();
void dbg_fingerprint_arm_reset_on_load();
void dbg_fingerprint_reset_if_armed();

// Frame read recorder: reads of guest RAM during one host frame, inside the
// watched range of physical RAM offsets [lo, hi).
void dbg_record_frame_arm(int64_t frame);  // negative: disarmed; clears the records
void dbg_read_watch_set(uint32_t lo, uint32_t hi);
int64_t dbg_record_frame_armed();
uint32_t dbg_frame_reads(const FrameReadRecord** records, uint32_t* overflow);
const char* dbg_frame_read_kind_name(uint32_t kind);

// Capture mark: saves the wide picture once and freezes the GPU timeline.
void dbg_capture_mark();
int dbg_capture_marked();
void dbg_capture_mark_clear();
// The last mark: its frame, the marks taken, its wide picture's file name
// and whether that was written.
void dbg_capture_mark_state(uint64_t* frame, uint64_t* count, const char** wide_path, int* wide_ok);
// Renders the native-wide band of the displayed frame into a PNG at path (a
// resolved path). nullptr on success, else the reason.
const char* dbg_write_wide_png(const char* path, int* out_w, int* out_h);

// Report writers: a JSON value at the file's position; nothing for a null file.
void dbg_frame_history_json(FILE* f, uint32_t limit);
int dbg_stack_profile_json(char* buffer, size_t size);
