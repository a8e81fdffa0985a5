#include "runtime/bus/vblank.h"

#include "gpu/gpu.h"
#include "runtime/bus/device_ports.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/io.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/sched.h"
#include "debug/dbg_hooks.h"
#include "spu/audio_host.h"
#include "spu/spu.h"
#include "runtime/core/exceptions.h"

VideoTiming g_video = {0, VBLANK_PERIOD_NTSC, LINE_CYCLES_NTSC, LINES_NTSC, 0, 0, 0, 0, 0};

int vblank_set_standard(int pal) {
  int p = pal != 0;
  if (p == g_video.pal) return 0;
  g_video.pal = p;
  g_video.period = p ? VBLANK_PERIOD_PAL : VBLANK_PERIOD_NTSC;
  g_video.cycles_per_line = p ? LINE_CYCLES_PAL : LINE_CYCLES_NTSC;
  g_video.lines_per_frame = p ? LINES_PAL : LINES_NTSC;
  g_video.standard_changes++;
  return 1;
}

int vblank_is_pal() { return g_video.pal; }
uint32_t vblank_standard_changes() { return g_video.standard_changes; }
uint32_t vblank_period() { return g_video.period; }
uint32_t vblank_cycles_per_line() { return g_video.cycles_per_line; }
uint32_t vblank_lines_per_frame() { return g_video.lines_per_frame; }
uint64_t vblank_count() { return g_video.vblank_count; }

uint32_t vblank_frame_cycles() { return g_video.frame_position; }
void vblank_frame_cycles_set(uint32_t n) { g_video.frame_position = n; }

void vblank_frame_cycles_add(uint32_t n) {
  g_video.frame_position += n;
  vblank_tick();
}

namespace {
// Guest cycles a memory-card transaction still holds a due VBlank back (0: not held).
uint64_t card_hold_left() {
  if (!device_ports.sio_card_active()) return 0;
  const uint64_t now = sched_now();
  const uint64_t quiet = now >= g_video.last_sio_activity ? now - g_video.last_sio_activity : 0;
  const uint64_t limit = 10ull * g_video.period;
  return quiet < limit ? limit - quiet : 0;
}
}  // namespace

uint32_t vblank_cycles_left() {
  if (g_video.frame_position < g_video.period) return g_video.period - g_video.frame_position;
  // A VBlank a card transaction holds back is looked at again every 64
  // cycles (or when the hold runs out), not at every cycle of the hold.
  const uint64_t held = card_hold_left();
  return held == 0 ? 0 : held < 64 ? (uint32_t)held : 64;
}

void vblank_tick() {
  // The serial port's byte count marks its last activity: a card transaction
  // holds the VBlank while bytes still flow.
  const int32_t seq = (int32_t)device_ports.sio_byte_seq();
  if (seq != g_video.last_sio_seq) {
    g_video.last_sio_seq = seq;
    g_video.last_sio_activity = sched_now();
  }
  if (g_exc.in_handler) return;
  while (g_video.frame_position >= g_video.period) {
    // A memory-card transaction keeps the VBlank back until the port has been
    // quiet for ten fields, as the BIOS card driver expects.
    if (card_hold_left()) return;
    g_video.frame_position -= g_video.period;
    bus_gate_note.moved = 1;
    g_exc.service_checks_since_vblank = 0;
    uint64_t now = sched_now();
    machine_hooks.dbg_event_ring_push(DBG_EV_DEQUEUE, DBG_SUB_VBLANK, (uint32_t)now);
    machine_hooks.dbg_event_ring_push(DBG_EV_ENQUEUE, DBG_SUB_VBLANK, (uint32_t)(now + g_video.period));
    irq_raise(IRQ_VBLANK, 0);
    g_video.vblank_count++;
    machine_hooks.dbg_event_ring_push(DBG_EV_ISTAT_RAISE, DBG_SUB_NONE, 0);
    gpu_vblank_field_tick();
    sched_loadaccel_poll_releases();
    if (AudioClockHook hook = irq_audio_hook()) hook(0, 0);
  }
}

void vblank_reset() {
  g_video.frame_position = 0;
  g_video.last_sio_seq = 0;
  g_video.last_sio_activity = 0;
}

// A restored clock may lie before the remembered serial activity; start the
// quiet interval afresh.
void vblank_resync_after_restore() { g_video.last_sio_activity = sched_now(); }
