// The GL worker: one single-producer, single-consumer byte ring of command
// records, the render thread that executes them, the bound on frames in
// flight and the hand-over of the GL context between the render thread and
// the producer (emulation) thread. It knows nothing about GL: the work, the
// context switch and the timed work are callbacks given at start.
#pragma once
#include <cstdint>

// 16 bytes at a 16-byte aligned ring offset; the payload follows directly.
struct GlCmdHeader {
  uint32_t length;         // whole record: 16 + payload rounded up to 16
  uint16_t kind;           // 0 = padding or frame marker
  uint16_t flags;          // 0x8000 on a frame marker
  uint32_t payload_bytes;  // before rounding
  uint32_t sequence;       // running record number; 0 in padding
};
static_assert(sizeof(GlCmdHeader) == 16, "ring header is 16 bytes");

enum : uint16_t { GL_CMD_FLAG_FRAME_MARKER = 0x8000 };

struct GlWorkerConfig {
  uint64_t ring_bytes;  // power of two, at least 1 MiB
  int32_t frames_in_flight;  // below 2 becomes 1
  void (*execute)(void* user, const GlCmdHeader* header, const uint8_t* payload);
  void (*context)(void* user, int current);
  void* user;
  uint64_t (*timer)(void* user, uint64_t now_ns);  // optional; returns the next deadline or 0
};

struct GlWorkerStats {
  uint64_t records, bytes, frames_produced, frames_consumed, acquires, releases, oversize;
  uint64_t backpressure_waits, ring_full_waits, backpressure_ns, ring_full_ns, acquire_ns;
  uint64_t busy_ns, idle_ns, ring_high_water;
  uint64_t presents_stale;
  int32_t max_frames, active, held;
};

struct GlAcquireLogEntry {
  uint64_t frame;
  uint64_t wait_ns;
  const char* reason;
};

enum : int { GL_ACQUIRE_LOG_SIZE = 64 };

// 1 on success; 0 for a null or invalid config, an active worker, or when
// the ring or the thread cannot be had.
int gl_worker_start(const GlWorkerConfig* config);
// Drains, ends and joins the render thread and frees the ring; the context
// ends current on the caller.
void gl_worker_stop();

// Producer side (one thread). alloc, fill the payload, commit; null when
// kind is 0, the worker is off, a reservation is pending or the record would
// be longer than half the ring (counted as oversize).
void* gl_ring_alloc(uint16_t kind, uint16_t flags, uint32_t payload_bytes);
void gl_ring_commit();
// Frame marker plus the frames-in-flight bound; while the context is held it
// only counts the frame as produced and consumed.
void gl_ring_end_frame();
// Returns when everything committed has been consumed.
void gl_ring_drain();

// Takes the GL context from the render thread (drains first, logs reason;
// null is logged as "?"); release gives it back.
void gl_acquire_context(const char* reason);
void gl_release_context();
int gl_on_render_thread();
int gl_context_held();

void gl_worker_get_stats(GlWorkerStats* out);
// Up to min(n, 64, logged) entries, newest first.
int gl_worker_recent_acquires(GlAcquireLogEntry* out, int n);
uint64_t gl_worker_idle_ns();
uint64_t gl_worker_stall_count();
// Render thread, for each present record: 1 when it is skipped as stale
// (more than one frame queued behind it and the previous present not
// skipped, so never two in a row), counted as presents_stale.
int gl_worker_present_stale();
// frames produced - consumed - 1, or 0 when not positive.
int64_t gl_frames_queued_ahead();
// Render thread only: the timer runs no later than deadline_ns.
void gl_worker_request_timer(uint64_t deadline_ns);
uint64_t gl_now_ns();
