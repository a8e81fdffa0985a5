// SPU output: the lazy catch-up that renders every frame owed up to the
// current guest cycle, the per-frame mix of voices, CD audio and reverb, the
// capture buffers, the output queue and the CD audio ring.
#include <cstring>
#include "runtime/bus/sched.h"
#include "spu/audio_host.h"
#include "spu/spu_internal.h"
#include "spu/spu_shadow.h"

// Renders sound on demand: spu_catch_up turns the guest cycles since its last run into whole
// frames, and render_batch mixes them into s_out, at most k_batch at a time. Within a frame the
// voices come first, then CD input and the capture buffers, reverb and main volume; finished
// frames go to the taps and the output queue. Control bits, CD volumes and reverb settings are
// read once per batch, so a change lands on the right frame only if the owed frames are rendered
// before it.
static constexpr uint32_t k_batch = 2048;
static int16_t s_out[k_batch][2];
static int16_t s_voice_out[k_batch][2];

void spu_set_catchup_hook(SpuCatchupHook hook) { g_spu.hook = hook; }

// ---------------------------------------------------------------- reverb

namespace {
struct ReverbRegs {
  uint32_t base, size;
  uint16_t spucnt;
  uint16_t r[32];  // 0x1F801DC0..0x1F801DFE
  int32_t vol(int i) const { return (int16_t)r[i]; }
};
// Indices into ReverbRegs::r, so the order must match the register image from R_REVERB on.
enum {
  dAPF1, dAPF2, vIIR, vCOMB1, vCOMB2, vCOMB3, vCOMB4, vWALL, vAPF1, vAPF2,
  mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2, dLSAME, dRSAME,
  mLDIFF, mRDIFF, mLCOMB3, mRCOMB3, mLCOMB4, mRCOMB4, dLDIFF, dRDIFF,
  mLAPF1, mRAPF1, mLAPF2, mRAPF2, vLIN, vRIN
};
}  // namespace

// Byte address of work-area offset (units of 8 bytes) plus extra bytes,
// relative to the current address, wrapped inside the work area.
static inline uint32_t rev_addr(const ReverbRegs& rr, int64_t units, int32_t extra) {
  int64_t rel = units * 8 + extra + (int64_t)g_spu.rev_cur - rr.base;
  int64_t m = rel % (int64_t)rr.size;
  // The % operator keeps the sign of rel, so an offset below base wraps to the end: rel = -2 gives
  // size - 2.
  if (m < 0) m += rr.size;
  return (uint32_t)(rr.base + m) & ~1u;
}

static inline int32_t rev_read(const ReverbRegs& rr, int64_t units, int32_t extra = 0) {
  uint32_t a = rev_addr(rr, units, extra);
  spu_irq_check_fast(a, 2);
  return spu_ram_get16(a);
}

static inline void rev_write(const ReverbRegs& rr, int64_t units, int32_t v) {
  uint32_t a = rev_addr(rr, units, 0);
  spu_irq_check_fast(a, 2);
  // With control bit 0x80 clear the work area keeps its contents, though the IRQ check above still
  // runs.
  if (rr.spucnt & 0x80) spu_ram_put16(a, (int16_t)spu_clamp16(v));
}

// Multiplies by a 1.15 fixed-point factor: 0x4000 is one half, so 1000 becomes 500.
static inline int32_t mul15(int32_t a, int32_t b) { return (a * b) >> 15; }

static void reverb_run(const ReverbRegs& rr, int32_t in_l, int32_t in_r, int32_t* out_l, int32_t* out_r) {
  const uint16_t* r = rr.r;
  int32_t iir = rr.vol(vIIR), wall = rr.vol(vWALL);
  int32_t in[2] = {mul15(rr.vol(vLIN), in_l), mul15(rr.vol(vRIN), in_r)};

  // Same-side reflections, then the cross reflections, left first.
  for (int side = 0; side < 2; side++) {
    int m = side ? mRSAME : mLSAME, d = side ? dRSAME : dLSAME;
    // rev_cur moves 2 bytes per run, so -2 finds the value stored here last time. The new value
    // moves from it toward input plus reflection by vIIR: s = 100 and a sum of 300 at 0x4000 give
    // 200.
    int32_t s = rev_read(rr, r[m], -2);
    int32_t w = mul15(wall, rev_read(rr, r[d]));
    rev_write(rr, r[m], s + mul15(iir, in[side] + w - s));
  }
  for (int side = 0; side < 2; side++) {
    int m = side ? mRDIFF : mLDIFF, d = side ? dLDIFF : dRDIFF;
    int32_t s = rev_read(rr, r[m], -2);
    int32_t w = mul15(wall, rev_read(rr, r[d]));
    rev_write(rr, r[m], s + mul15(iir, in[side] + w - s));
  }
  for (int side = 0; side < 2; side++) {
    int32_t acc = mul15(rr.vol(vCOMB1), rev_read(rr, r[side ? mRCOMB1 : mLCOMB1])) +
                  mul15(rr.vol(vCOMB2), rev_read(rr, r[side ? mRCOMB2 : mLCOMB2])) +
                  mul15(rr.vol(vCOMB3), rev_read(rr, r[side ? mRCOMB3 : mLCOMB3])) +
                  mul15(rr.vol(vCOMB4), rev_read(rr, r[side ? mRCOMB4 : mLCOMB4]));
    int apf1 = side ? mRAPF1 : mLAPF1, apf2 = side ? mRAPF2 : mLAPF2;
    // Two all-pass stages in series: t is the delayed sample, and the clamped acc is stored to be
    // read back on a later run. The offset difference can be negative, which rev_addr wraps.
    int32_t t = rev_read(rr, (int64_t)r[apf1] - r[dAPF1]);
    acc = spu_clamp16(acc - mul15(rr.vol(vAPF1), t));
    rev_write(rr, r[apf1], acc);
    acc = mul15(rr.vol(vAPF1), acc) + t;
    t = rev_read(rr, (int64_t)r[apf2] - r[dAPF2]);
    acc = spu_clamp16(acc - mul15(rr.vol(vAPF2), t));
    rev_write(rr, r[apf2], acc);
    acc = spu_clamp16(mul15(rr.vol(vAPF2), acc) + t);
    int32_t ov = (int16_t)g_spu.regs[side ? R_REV_OUT_R : R_REV_OUT_L];
    (side ? *out_r : *out_l) = mul15(acc, ov);
  }
  // The mask wraps at the end of sound RAM and the comparison brings the result back to the work
  // area: 0x7FFFE goes to 0, then to base.
  uint32_t next = (g_spu.rev_cur + 2) & 0x7FFFE;
  g_spu.rev_cur = next < rr.base ? rr.base : next;
}

// ---------------------------------------------------------------- frames

static inline void capture_write(uint32_t offset, int32_t v) {
  uint32_t a = offset + g_spu.capture_pos;
  spu_irq_check_fast(a, 2);
  spu_ram_put16(a, (int16_t)v);
}

static inline int16_t out_scale(int32_t mix, int32_t main) {
  int32_t o = (spu_clamp16(mix) * main) >> 15;
  return (int16_t)(o > 32767 ? 32767 : o);  // only -32768 x -32768 overflows
}

// Renders n frames (n <= k_batch) into s_out.
static void render_batch(uint32_t n) {
  uint16_t spucnt = g_spu.regs[R_SPUCNT];
  int nvoices = g_spu.repl_layout ? SPU_MAX_VOICES : SPU_VOICES;
  int32_t cd_vol_l = (int16_t)g_spu.regs[R_CD_VOL_L], cd_vol_r = (int16_t)g_spu.regs[R_CD_VOL_R];
  uint32_t eon = g_spu.regs[R_EON_LO] | ((uint32_t)g_spu.regs[R_EON_HI] << 16);
  uint32_t non = g_spu.regs[R_NON_LO] | ((uint32_t)g_spu.regs[R_NON_HI] << 16);
  ReverbRegs rr;
  rr.base = (uint32_t)g_spu.regs[R_MBASE] * 8;
  // base is at most 0xFFFF * 8 = 0x7FFF8, so size is at least 8 and rev_addr never divides by
  // zero.
  rr.size = SPU_RAM_SIZE - rr.base;
  rr.spucnt = spucnt;
  memcpy(rr.r, &g_spu.regs[R_REVERB], sizeof(rr.r));
  int32_t batch_peak = 0;
  int shadow = spu_shadow_mix_enabled();
  if (shadow) spu_shadow_frames_begin(n);

  // With control bit 15 clear the batch is silent and nothing below runs: voices, sweeps, noise,
  // capture, CD ring and reverb hold their state.
  if (!(spucnt & 0x8000)) {
    memset(s_out, 0, n * sizeof(s_out[0]));
    memset(s_voice_out, 0, n * sizeof(s_voice_out[0]));
    g_spu.last_peak = 0;
    return;
  }

  for (uint32_t f = 0; f < n; f++) {
    int32_t main_l = spu_main_volume(0), main_r = spu_main_volume(1);
    spu_sweep_step(g_spu.regs[R_MAIN_VOL_L], &g_spu.main_vol.cur_l, &g_spu.main_vol.ctr_l);
    spu_sweep_step(g_spu.regs[R_MAIN_VOL_R], &g_spu.main_vol.cur_r, &g_spu.main_vol.ctr_r);

    int any_active = 0;
    for (int v = 0; v < nvoices; v++) any_active |= g_spu.voices[v].active;
    SpuShadowFrame* sf = shadow ? spu_shadow_frame(f) : nullptr;
    if (sf) {
      sf->main_l = (int16_t)(main_l / 2);
      sf->main_r = (int16_t)(main_r / 2);
      sf->spu_on = 1;
    }

    int32_t dry_l = 0, dry_r = 0, rev_l = 0, rev_r = 0, cap1 = 0, cap3 = 0;
    // With no voice active, the voices' volume sweeps stand still too.
    if (any_active) {
      for (int v = 0; v < nvoices; v++) {
        const uint16_t* r = spu_voice_regs(v);
        spu_sweep_step(r[VR_VOL_L], &g_spu.vol[v].cur_l, &g_spu.vol[v].ctr_l);
        spu_sweep_step(r[VR_VOL_R], &g_spu.vol[v].cur_r, &g_spu.vol[v].ctr_r);
      }
      for (int v = 0; v < nvoices; v++) {
        if (sf && g_spu.voices[v].active) spu_voice_shadow_capture(v, &sf->voices[v]);
        int32_t e = spu_voice_step(v, non);
        // Voices 1 and 3 are captured before their volume is applied, and before the zero test, so
        // silence is captured as well.
        if (v == 1) cap1 = e;
        if (v == 3) cap3 = e;
        if (e == 0) continue;
        int32_t l = (spu_voice_volume(v, 0) * e) >> 15;
        int32_t r = (spu_voice_volume(v, 1) * e) >> 15;
        dry_l += l;
        dry_r += r;
        // Replacement voices have no EON bit and take their reverb switch from bit 1 of their
        // mode.
        bool to_rev = v < SPU_VOICES ? (eon >> v) & 1 : (g_spu.repl_mode[v - SPU_VOICES] & 2);
        if (to_rev) {
          rev_l += l;
          rev_r += r;
        }
      }
    }
    s_voice_out[f][0] = (int16_t)spu_clamp16(dry_l);
    s_voice_out[f][1] = (int16_t)spu_clamp16(dry_r);

    // CD input: the ring is drained whether or not CD audio is enabled.
    int32_t cd_l = 0, cd_r = 0;
    if (g_spu.cd_queued > 0) {
      cd_l = g_spu.cd_ring[g_spu.cd_read][0];
      cd_r = g_spu.cd_ring[g_spu.cd_read][1];
      g_spu.cd_read = (g_spu.cd_read + 1) % SPU_CD_RING_FRAMES;
      g_spu.cd_queued--;
    } else if ((spucnt & 1) && g_spu.cd_pushed > 0) {
      // Counted only after a push since the last clear, so enabled CD audio that was never fed is
      // not an underflow.
      g_spu.cd_underflow++;
    }

    // The four 1 KiB capture buffers fill the first 4 KiB of sound RAM and share one position. CD
    // samples go in before the CD volume.
    capture_write(0x000, cd_l);
    capture_write(0x400, cd_r);
    capture_write(0x800, cap1);
    capture_write(0xC00, cap3);
    g_spu.capture_pos = (g_spu.capture_pos + 2) & 0x3FF;

    spu_noise_step(spucnt);

    if (spucnt & 1) {
      int32_t ml = (cd_l * cd_vol_l) >> 15, mr = (cd_r * cd_vol_r) >> 15;
      dry_l += ml;
      dry_r += mr;
      if (spucnt & 4) {
        rev_l += ml;
        rev_r += mr;
      }
    }

    // The reverb runs at half rate: every other frame it consumes the
    // average of two frames' input and the two frames share its output.
    int32_t rv_l, rv_r;
    if (!g_spu.rev_toggle) {
      g_spu.rev_pending_l = rev_l;
      g_spu.rev_pending_r = rev_r;
      g_spu.rev_toggle = 1;
      rv_l = g_spu.rev_out_l;
      rv_r = g_spu.rev_out_r;
    } else {
      int32_t in_l = spu_clamp16((rev_l + g_spu.rev_pending_l) >> 1);
      int32_t in_r = spu_clamp16((rev_r + g_spu.rev_pending_r) >> 1);
      int32_t nl, nr;
      reverb_run(rr, in_l, in_r, &nl, &nr);
      // Halfway between the old and new output, to smooth the step: 100 then 200 gives 150 here
      // and 200 on the next frame.
      rv_l = (g_spu.rev_out_l + nl) >> 1;
      rv_r = (g_spu.rev_out_r + nr) >> 1;
      g_spu.rev_out_l = nl;
      g_spu.rev_out_r = nr;
      g_spu.rev_toggle = 0;
    }

    int16_t ol = out_scale(rv_l + dry_l, main_l);
    int16_t orr = out_scale(rv_r + dry_r, main_r);
    s_out[f][0] = ol;
    s_out[f][1] = orr;
    if (ol || orr) g_spu.nonzero_frames++;
    int32_t pl = (uint16_t)ol == 0x8000 ? 32768 : (ol < 0 ? -ol : ol);
    int32_t pr = (uint16_t)orr == 0x8000 ? 32768 : (orr < 0 ? -orr : orr);
    if (pl > batch_peak) batch_peak = pl;
    if (pr > batch_peak) batch_peak = pr;
  }
  g_spu.last_peak = batch_peak;
  if (batch_peak > g_spu.peak) g_spu.peak = batch_peak;
}

static void out_append(const int16_t (*frames)[2], uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    // When full, the oldest frame makes way, so a slow reader loses old sound rather than new.
    if (g_spu.out_count == SPU_OUT_CAPACITY) {
      g_spu.out_read = (g_spu.out_read + 1) % SPU_OUT_CAPACITY;
      g_spu.out_count--;
      g_spu.out_drops++;
    }
    uint32_t w = (g_spu.out_read + g_spu.out_count) % SPU_OUT_CAPACITY;
    g_spu.out_q[w][0] = frames[i][0];
    g_spu.out_q[w][1] = frames[i][1];
    g_spu.out_count++;
  }
}

void spu_catch_up() {
  uint64_t now = sched_now();
  // The first call only starts the clock; earlier cycles are not rendered.
  if (!g_spu.clock_init) {
    g_spu.last_frame_cycle = now;
    g_spu.clock_init = 1;
    return;
  }
  // If the clock has gone back, start again from it; the unsigned difference would otherwise be
  // huge.
  if (now < g_spu.last_frame_cycle) {
    g_spu.last_frame_cycle = now;
    return;
  }
  uint64_t elapsed = now - g_spu.last_frame_cycle;
  // busy stops a nested call made while the hook or a render is running. Returning here leaves the
  // clock alone, so those cycles are still owed.
  if (elapsed < SPU_CYCLES_PER_FRAME || g_spu.busy) return;
  g_spu.busy = 1;
  uint64_t n = elapsed / SPU_CYCLES_PER_FRAME;
  // Whole frames only: 2000 elapsed cycles give 2 frames and leave 464 for the next call.
  g_spu.last_frame_cycle += n * SPU_CYCLES_PER_FRAME;
  // A non-zero result keeps the frames out of the queue, but they are still rendered and tapped so
  // the SPU state keeps up with guest time.
  int discard = g_spu.hook ? g_spu.hook(elapsed, (uint32_t)(n > 0xFFFFFFFFu ? 0xFFFFFFFFu : n)) : 0;
  while (n > 0) {
    uint32_t b = n < k_batch ? (uint32_t)n : k_batch;
    render_batch(b);
    spu_shadow_mix(&s_out[0][0], b);  // replaces the frames only while trusted
    g_spu.frames_rendered += b;
    audio_tap_feed(AUDIO_TAP_SPU_OUT, &s_out[0][0], (int32_t)b);
    audio_tap_feed(AUDIO_TAP_VOICES, &s_voice_out[0][0], (int32_t)b);
    if (!discard) out_append(s_out, b);
    n -= b;
  }
  g_spu.busy = 0;
}

// ---------------------------------------------------------------- queue

uint32_t spu_out_queued() { return g_spu.out_count; }

uint32_t spu_out_pull(int16_t* dst, uint32_t frames) {
  if (!dst) return 0;
  // A short queue gives fewer frames and leaves the rest of dst untouched.
  uint32_t n = frames < g_spu.out_count ? frames : g_spu.out_count;
  for (uint32_t i = 0; i < n; i++) {
    dst[2 * i] = g_spu.out_q[g_spu.out_read][0];
    dst[2 * i + 1] = g_spu.out_q[g_spu.out_read][1];
    g_spu.out_read = (g_spu.out_read + 1) % SPU_OUT_CAPACITY;
  }
  g_spu.out_count -= n;
  return n;
}

void spu_out_skip(uint32_t frames) {
  uint32_t n = frames < g_spu.out_count ? frames : g_spu.out_count;
  g_spu.out_read = (g_spu.out_read + n) % SPU_OUT_CAPACITY;
  g_spu.out_count -= n;
}

void spu_out_clear() {
  g_spu.out_read = 0;
  g_spu.out_count = 0;
}

uint64_t spu_out_drops() { return g_spu.out_drops; }

// ---------------------------------------------------------------- CD ring

void spu_cd_ring_push(const int16_t* frames, int32_t count) {
  // Frames already owed must render first, or they would consume CD samples that arrive only now.
  spu_catch_up();
  if (count <= 0 || !frames) return;
  const int32_t cap = SPU_CD_RING_FRAMES;
  if (count > cap) {
    g_spu.cd_overflow += (uint64_t)(count - cap);
    frames += 2 * (size_t)(count - cap);
    count = cap;
  }
  // Makes room by dropping the oldest: 352000 queued plus 1000 new drops 200.
  if (g_spu.cd_queued + count > cap) {
    int32_t excess = g_spu.cd_queued + count - cap;
    g_spu.cd_read = (g_spu.cd_read + excess) % cap;
    g_spu.cd_queued -= excess;
    g_spu.cd_overflow += (uint64_t)excess;
  }
  // Passed before wrapping: an end past the ring makes spu_cd_ring_note_written mark the whole
  // ring.
  spu_cd_ring_note_written(g_spu.cd_write + count);
  for (int32_t i = 0; i < count; i++) {
    g_spu.cd_ring[g_spu.cd_write][0] = frames[2 * i];
    g_spu.cd_ring[g_spu.cd_write][1] = frames[2 * i + 1];
    g_spu.cd_write = (g_spu.cd_write + 1) % cap;
  }
  g_spu.cd_queued += count;
  g_spu.cd_pushed += (uint64_t)count;
  audio_tap_feed(AUDIO_TAP_CD_IN, frames, count);
  audio_event_record(AUDIO_EV_CD_PUSH, (int32_t)sched_now(), (uint32_t)g_spu.cd_queued);
}

// Frames from the ring's start that may hold a non-zero sample: the ring is
// written from index 0 after every clear, so a clear writes only those (a
// seek clears it, and the whole ring is 1.4 MB).
static int32_t s_cd_ring_extent = 0;

void spu_cd_ring_note_written(int32_t end) {
  if (end > SPU_CD_RING_FRAMES) end = SPU_CD_RING_FRAMES;
  // Grows until the next clear, so code that writes cd_ring without reporting it could leave old
  // samples behind after a clear.
  if (end > s_cd_ring_extent) s_cd_ring_extent = end;
}

void spu_cd_ring_clear() {
  memset(g_spu.cd_ring, 0, sizeof(g_spu.cd_ring[0]) * (size_t)s_cd_ring_extent);
  s_cd_ring_extent = 0;
  g_spu.cd_read = g_spu.cd_write = g_spu.cd_queued = 0;
  // Zeroing cd_pushed also stops underflow counting until the next push.
  g_spu.cd_pushed = g_spu.cd_overflow = g_spu.cd_underflow = 0;
}

int32_t spu_cd_ring_queued() { return g_spu.cd_queued; }
