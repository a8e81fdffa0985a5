// The present thread's slot scheduler: the renderer draws each frame into one
// of 2..4 offscreen slots and hands it over; the present thread shows the
// slots in order. Knows nothing of OpenGL: three callbacks do the work.
#pragma once
#include <cstdint>

struct PresentThreadConfig {
  int32_t slots;  // 2..4
  // Called on the present thread: on = 1 when it starts, 0 when it ends.
  int (*make_current)(void* user, int on);
  // Shows one slot; the result (0 = none) goes back to the renderer with the slot.
  uint64_t (*present_slot)(void* user, int slot, uint64_t payload);
  // Disposes of a result nobody collects (may be null).
  void (*release)(void* user, uint64_t result);
  void* user;
};

struct PresentThreadStats {
  uint64_t submits, presents, waits, wait_ns, swap_ns, swap_ns_max;
  int32_t slots, queued_high;
};

// 1 when the thread runs. Refused (0, nothing started) without a config,
// when it already runs, without make_current or present_slot, or with a slot
// count outside 2..4; 0 too when the thread's make_current fails.
int present_thread_start(const PresentThreadConfig* config);
// Presents what is still queued, then ends the thread; nothing when not running.
void present_thread_stop();
// Queues the current slot with its payload; returns the next slot for the
// renderer (-1 when not running: both outputs 0). The result left in that
// slot goes to *result (released through the config when result is null);
// *wait_ns is the time spent waiting for a free slot.
int present_thread_submit(uint64_t payload, uint64_t* result, uint64_t* wait_ns);
// The slot the renderer draws into, -1 when not running.
int present_thread_current_slot();
void present_thread_get_stats(PresentThreadStats* out);
int present_thread_running();
