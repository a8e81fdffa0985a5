// Overlay capture store: turns the execution evidence (executed words and
// dispatch targets, marked by the interpreter and the dispatcher) into
// capture snapshots for the external compiler. Code about to be overwritten
// by DMA is preserved first; a periodic automatic capture snapshots RAM when
// enough new code ran and asks the compile pipeline for a run; teardown and
// the debug server take synchronous snapshots.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  OVERLAY_BLOCK_TABLE_MAX = 4096,
  OVERLAY_PRESERVE_QUEUE_MAX = 8,  // more jobs fall back to a synchronous write
};

// Why the last automatic-capture tick did not sample.
enum OverlayAutocaptureGate : int {
  OVERLAY_GATE_NONE = 0,
  OVERLAY_GATE_WRITE_JOIN = 1,
  OVERLAY_GATE_WRITE_RETRY = 2,
  OVERLAY_GATE_PROVIDER_PENDING = 3,
  OVERLAY_GATE_DISABLED = 4,
  OVERLAY_GATE_WRITE_BUSY = 5,
  OVERLAY_GATE_INTERVAL = 6,
};

// Start-up switches.
void overlay_capture_set_enabled(int flag);
void overlay_autocapture_set_enabled(int flag);

// DMA hooks (main thread): a block the CD-ROM loaded into RAM, and RAM about
// to be overwritten.
void overlay_capture_note_block(uint32_t ram_offset, uint32_t length, const uint8_t* host);
void overlay_capture_preserve_outgoing(uint32_t ram_offset, uint32_t length);
int overlay_capture_entry_count();

// Synchronous snapshot of the live state; the content hash, or 0.
uint64_t overlay_capture_snapshot(const char* reason, uint32_t start, uint32_t end, int widen);
uint64_t overlay_capture_snapshot_manual();

// Main thread, once per host frame, before the compile pipeline's service:
// the host frame number, the millisecond clock, and whether the CD-ROM is
// loading (no sampling then).
void overlay_autocapture_tick(uint64_t frame, uint64_t now_ms, int cd_load_active);

// Teardown, in this order, after the compile pipeline's shutdown.
void overlay_capture_stop_periodic();
void overlay_capture_flush_on_shutdown();
// Starts the long-lived preserve writer when it does not run.
void overlay_capture_ensure_preserve_writer();

// Status for the debug server and the cadence report.
void overlay_autocapture_get_status(int* enabled, uint32_t* triggers, uint64_t* last_pressure);
uint64_t overlay_autocapture_insns_pressure();
void overlay_autocapture_backoff(uint32_t* backoff_mult, uint32_t* futile_skips);
const char* overlay_autocapture_gate_name(int gate);
int overlay_autocapture_gate();
uint64_t overlay_autocapture_ms_since_sample(uint64_t now_ms);
void overlay_autocapture_writer_state(int* capture_active, int* write_state, int* write_job_pending,
                                      uint32_t* write_job_attempts, int* provider_pending,
                                      uint32_t* provider_attempts);
// Jobs waiting in the preserve queue (tests, status).
int overlay_capture_preserve_pending();

// Native execution state kept with the store.
void overlay_set_native_exec(int flag);
int overlay_native_exec();
extern uint32_t overlay_native_call_pc;  // the native overlay function running, 0 for none
uint32_t overlay_sample_native_call();

// Page list over [start, end) of the executed bitmap, widened by one page
// each side when asked. words: the size of out in 32-bit words.
void overlay_capture_page_list(uint32_t* out, uint32_t words, const uint32_t* executed, uint32_t ram_size,
                               uint32_t start, uint32_t end, int widen);

// Stops the writers and forgets all state (tests).
void overlay_capture_store_reset();
