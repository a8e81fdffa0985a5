// Host audio path: start-up, the per-frame pump from the SPU output queue to
// the device, fade-in, master volume, mute and sink modes, and the audio
// diagnostics (taps, event ring, counters).
#include "spu/audio_host.h"
#include <cstring>
#include <vector>
#include "app/host_hooks.h"
#include "app/netplay.h"
#include "platform/env.h"
#include "platform/file_io.h"
#include "platform/ring.h"
#include "runtime/bus/sched.h"
#include "savestate/savestate.h"
#include "spu/audio_resampler.h"
#include "spu/spu.h"

namespace {
// Most frames one pump moves, about 46 ms at 44.1 kHz. It also sizes s_work, so a pull into that
// buffer must not ask for more.
constexpr uint32_t k_pump_max = 2048;
// 40 ms at 44.1 kHz. The pause path pulls this many frames into s_work, so it has to stay at or
// below k_pump_max.
constexpr uint32_t k_fade_frames = 1764;
// 200 ms of 16-bit stereo at 44.1 kHz is 44100 * 4 / 5 = 35280 bytes. The pump compares with >=,
// so exactly 200 ms still plays and one byte more skips.
constexpr uint32_t k_legacy_skip_bytes = 35281;  // more than 200 ms queued
constexpr int k_unmute_delay = 8;

int s_legacy_cache = -1;
int s_mode = AUDIO_MODE_NORMAL;

AudioResampler s_rs;
// Gates every use of s_rs: until it is set the device callback plays silence and the pump counts
// its frames as lost.
int s_rs_ready = 0;

int16_t s_work[k_pump_max * 2];
uint32_t s_fade_remaining = 0;
int s_flush_request = 0;
uint64_t s_underrun_baseline = 0;
// Asks the next bridge pump to adopt the resampler's underrun count as the new baseline without
// reporting it, so a gap caused by a flush or a mute is not logged as an underrun.
int s_baseline_reset = 0;
uint64_t s_host_underruns = 0;
// Set by the first successful put in legacy mode. Before that an empty device queue is normal and
// must not count as an underrun.
int s_put_something = 0;
uint64_t s_sink_discarded = 0;
int s_unmute_delay = 0;

AudioTap s_taps[4];
uint64_t s_pump_calls, s_pump_skips, s_underruns, s_mutes, s_unmutes, s_lost_frames;
// All ones means no sample yet, so the first pump's queue length always replaces it. The snapshot
// reports it as 0.
uint32_t s_high_water, s_low_water = 0xFFFFFFFFu;
uint32_t s_event_frame = 0;
DiagRing<AudioEvent, 0x80000> s_events;
// The newest frames of each tap, frame k of the tap at slot k % size.
int16_t s_tap_history[4][AUDIO_TAP_HISTORY_FRAMES * 2];

void init_tap_rates() {
  for (auto& t : s_taps)
    if (t.rate == 0) t.rate = 44100;
}
}  // namespace

// ---------------------------------------------------------------- diagnostics

void audio_set_tap_rate(int tap, uint32_t rate) {
  if (tap < 0 || tap > 3 || rate == 0) return;
  s_taps[tap].rate = rate;
}

uint32_t audio_tap_rate(int tap) {
  if (tap < 0 || tap > 3) return 44100;
  init_tap_rates();
  return s_taps[tap].rate;
}

// Updates the level counters from every frame, then copies the newest frames into the tap's ring.
// The host tap is fed from the device callback in bridge mode, so main-thread readers of that tap
// take the device lock.
void audio_tap_feed(int tap, const int16_t* frames, int32_t count) {
  if (tap < 0 || tap > 3 || !frames || count <= 0) return;
  AudioTap& t = s_taps[tap];
  for (int32_t i = 0; i < count; i++) {
    int32_t l = frames[2 * i], r = frames[2 * i + 1];
    // Magnitudes are taken in 32 bits because -32768 has no positive counterpart in 16.
    int32_t m = l < 0 ? -l : l;
    int32_t mr = r < 0 ? -r : r;
    if (mr > m) m = mr;
    if (m) t.nonzero_frames++;
    if (m > 256) t.audible_frames++;
    if (m > t.peak) t.peak = m;
  }
  int16_t* ring = s_tap_history[tap];
  const int16_t* src = frames;
  uint32_t left = (uint32_t)count;
  if (left > AUDIO_TAP_HISTORY_FRAMES) {
    src += 2 * (size_t)(left - AUDIO_TAP_HISTORY_FRAMES);
    left = AUDIO_TAP_HISTORY_FRAMES;
  }
  // Stream number of the first frame actually copied. With 100 frames so far and a batch of
  // 600000, only the last 524288 are kept and pos is 75812, so each frame still lands in the slot
  // given by its own number.
  uint64_t pos = t.frames + (uint64_t)count - left;
  while (left) {
    uint32_t slot = (uint32_t)(pos % AUDIO_TAP_HISTORY_FRAMES);
    // A run stops at the end of the ring; what is left goes round to slot 0 on the next pass.
    uint32_t n = AUDIO_TAP_HISTORY_FRAMES - slot;
    if (n > left) n = left;
    memcpy(ring + 2 * (size_t)slot, src, (size_t)n * 4);
    src += 2 * (size_t)n;
    pos += n;
    left -= n;
  }
  t.frames += (uint64_t)count;
}

uint64_t audio_tap_frames(int tap) {
  if (tap < 0 || tap > 3) return 0;
  if (tap != AUDIO_TAP_HOST) return s_taps[tap].frames;
  audio_lock_stream();  // fed on the device thread in "bridge-pull" mode
  uint64_t n = s_taps[tap].frames;
  audio_unlock_stream();
  return n;
}

void audio_event_record(uint16_t kind, int32_t a, uint32_t b) {
  AudioEvent& e = s_events.next();
  // next() has already advanced the sequence, so the entry's own number is one less.
  e.seq = s_events.seq - 1;
  e.tap0_frames = s_taps[0].frames;
  e.host_frame = s_event_frame;
  e.kind = kind;
  e.zero = 0;
  e.a = a;
  e.b = b;
}

void audio_set_event_frame(uint32_t n) { s_event_frame = n; }
uint64_t audio_event_total() { return s_events.total(); }
uint32_t audio_events_copy(AudioEvent* out, uint32_t n) {
  if (!out) return 0;
  return (uint32_t)s_events.copy_out(out, n);
}

void audio_stats_snapshot(AudioStats* out) {
  if (!out) return;
  init_tap_rates();
  memset(out, 0, sizeof(*out));
  // Tap 2 is fed on the device thread in "bridge-pull" mode; the device lock
  // keeps the copy consistent with it.
  audio_lock_stream();
  memcpy(out->taps, s_taps, sizeof(s_taps));
  audio_unlock_stream();
  out->pump_calls = s_pump_calls;
  out->pump_skips = s_pump_skips;
  out->underruns = s_underruns;
  out->queue_high_water = s_high_water;
  out->queue_low_water = s_low_water == 0xFFFFFFFFu ? 0 : s_low_water;
  out->mutes = s_mutes;
  out->unmutes = s_unmutes;
  out->event_total = s_events.total();
  out->lost_frames = s_lost_frames;
}

// Clears the counters but keeps each tap's rate, which is configuration. The sample history needs
// no clearing: with frames back at 0, the dump treats frames from before the reset as out of
// range.
void audio_stats_reset() {
  audio_lock_stream();
  for (auto& t : s_taps) {
    uint32_t rate = t.rate;
    memset(&t, 0, sizeof(t));
    t.rate = rate;
  }
  audio_unlock_stream();
  s_pump_calls = s_pump_skips = s_underruns = s_mutes = s_unmutes = s_lost_frames = 0;
  s_high_water = 0;
  s_low_water = 0xFFFFFFFFu;
  s_events.clear();
}

namespace {
void put_le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back((uint8_t)(v >> (8 * i)));
}
}  // namespace

// Resolves the requested range against what the ring still holds, builds the whole WAV in memory
// and then replaces the file in one call. The result can be shorter than asked, and the return
// value tells how many frames were written.
int64_t audio_tap_dump_wav(int tap, const char* path, int64_t start, uint64_t count, char* err, size_t errlen) {
  if (err && errlen) err[0] = 0;
  if (tap < 0 || tap > 3 || !path || !*path) return -1;
  uint32_t rate = audio_tap_rate(tap);
  std::vector<uint8_t> file;
  // The host tap is fed on the device thread: copy under the device lock.
  if (tap == AUDIO_TAP_HOST) audio_lock_stream();
  uint64_t total = s_taps[tap].frames;
  uint64_t oldest = total > AUDIO_TAP_HISTORY_FRAMES ? total - AUDIO_TAP_HISTORY_FRAMES : 0;
  uint64_t from;
  if (start < 0) {
    // Negating in unsigned arithmetic is defined even for the most negative start. With 1000
    // frames in the tap, a start of -100 gives back = 100 and from = 900.
    uint64_t back = (uint64_t)0 - (uint64_t)start;
    from = back >= total ? 0 : total - back;
  } else {
    from = (uint64_t)start;
  }
  if (from < oldest) from = oldest;
  // A start at or past the newest frame gives 0 rather than wrapping around, and the call then
  // returns -1 without touching the file.
  uint64_t n = from < total ? total - from : 0;
  if (count && count < n) n = count;
  if (n) {
    // n is at most the history length, so this stays within 2 MiB and fits the 32-bit WAV size
    // fields.
    uint32_t data_bytes = (uint32_t)(n * 4);
    file.reserve(44 + (size_t)data_bytes);
    file.insert(file.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: the 44-byte header less 8 is 36, plus the
    // samples.
    put_le(file, 36 + data_bytes, 4);
    file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(file, 16, 4);
    put_le(file, 1, 2);  // PCM
    put_le(file, 2, 2);  // stereo
    put_le(file, rate, 4);
    put_le(file, rate * 4, 4);
    put_le(file, 4, 2);
    put_le(file, 16, 2);
    file.insert(file.end(), {'d', 'a', 't', 'a'});
    put_le(file, data_bytes, 4);
    // Samples are stored little-endian already, as WAV wants them.
    size_t at = file.size();
    file.resize(at + data_bytes);
    for (uint64_t k = from, left = n; left;) {
      uint32_t slot = (uint32_t)(k % AUDIO_TAP_HISTORY_FRAMES);
      uint64_t run = AUDIO_TAP_HISTORY_FRAMES - slot;
      if (run > left) run = left;
      memcpy(file.data() + at, &s_tap_history[tap][2 * (size_t)slot], (size_t)run * 4);
      at += (size_t)run * 4;
      k += run;
      left -= run;
    }
  }
  // Released before the file is written, so disk access never holds up the device callback.
  if (tap == AUDIO_TAP_HOST) audio_unlock_stream();
  if (!n) return -1;
  if (!platform_replace_file(path, file.data(), file.size(), err, errlen)) return -1;
  return (int64_t)n;
}

// ---------------------------------------------------------------- modes

int audio_legacy_push() { return env_nonempty_not0("VELDRUN_AUDIO_LEGACY", &s_legacy_cache); }
void audio_set_mode(int mode) { s_mode = mode; }
int audio_mode() { return s_mode; }
void audio_request_flush() { s_flush_request = 1; }
uint32_t audio_fade_remaining() { return s_fade_remaining; }
uint64_t audio_sink_discarded() { return s_sink_discarded; }

// Ignores both arguments: any one of a netplay resimulation, the rollback self-check window or the
// muted mode is enough to discard.
int spu_output_discard_test(uint64_t elapsed_cycles, uint32_t frames) {
  return netplay_is_resimulating() || machine_hooks.rollback_selfcheck_in_window() || s_mode == AUDIO_MODE_MUTED;
}

// ---------------------------------------------------------------- device path

void audio_stream_pull_callback(void* user, uint8_t* buffer, int bytes) {
  if (!buffer || bytes <= 0) return;
  uint32_t frames = (uint32_t)bytes / 4;
  if (!s_rs_ready) {
    memset(buffer, 0, (size_t)bytes);
    return;
  }
  int16_t* out = (int16_t*)buffer;
  audio_resampler_pull(&s_rs, out, frames);
  // A trailing partial frame is zeroed so the device never plays leftover memory.
  if ((uint32_t)bytes > frames * 4) memset(buffer + frames * 4, 0, (size_t)bytes - frames * 4);
  audio_tap_feed(AUDIO_TAP_HOST, out, (int32_t)frames);
}

// Hands n frames to the device: the resampler under the device lock, or the
// device queue. Frames that cannot be delivered are counted as lost.
static void deliver(const int16_t* frames, uint32_t n) {
  if (!audio_legacy_push()) {
    audio_lock_stream();
    audio_resampler_push(&s_rs, frames, n);
    audio_unlock_stream();
    return;
  }
  // In legacy mode no callback sees the samples, so the host tap is fed here, before the put and
  // whether or not it succeeds.
  audio_tap_feed(AUDIO_TAP_HOST, frames, (int32_t)n);
  if (audio_stream_put(frames, n * 4) == 0) s_put_something = 1;
  else s_lost_frames += n;
}

// Checks the device side for underruns or a backlog, brings the SPU up to date, then moves one
// batch from its queue through fade and volume to deliver. With discard set, the device checks are
// left out and the batch is only counted. Every exit after the pull has already taken the frames
// off the SPU queue.
void audio_pump(int discard) {
  s_pump_calls++;
  int legacy = audio_legacy_push();
  uint32_t fill = 0;
  bool skip = false;
  if (!discard) {
    if (legacy) {
      uint32_t q = audio_stream_queued();
      if (q == 0 && s_put_something) {
        s_host_underruns++;
        s_underruns++;
        audio_event_record(AUDIO_EV_UNDERRUN, (int32_t)s_host_underruns, 0);
      }
      if (q >= k_legacy_skip_bytes) {
        audio_event_record(AUDIO_EV_SKIP, (int32_t)q, 0);
        s_pump_skips++;
        // Only marks the batch: the SPU queue is still drained below, and those frames count as
        // lost. That lets the device backlog shrink without growing one in the SPU.
        skip = true;
      }
      // The render event's second value depends on the path: queued bytes in legacy mode, latency
      // in milliseconds on the bridge.
      fill = q;
    } else if (s_rs_ready) {
      AudioResamplerStats st;
      audio_lock_stream();
      audio_resampler_stats(&s_rs, &st);
      audio_unlock_stream();
      if (s_baseline_reset) {
        s_underrun_baseline = st.underruns;
        s_baseline_reset = 0;
      } else if (st.underruns > s_underrun_baseline) {
        uint64_t inc = st.underruns - s_underrun_baseline;
        s_underruns += inc;
        audio_event_record(AUDIO_EV_UNDERRUN, (int32_t)inc, 1);
        s_underrun_baseline = st.underruns;
      }
      fill = (uint32_t)st.latency_ms;
    }
  }

  spu_catch_up();

  // Comes after the catch-up so that the frames it has just produced are thrown away too. The pump
  // ends here, and the next one starts on an empty queue.
  if (s_flush_request) {
    spu_out_clear();
    s_flush_request = 0;
    if (legacy && audio_stream_open()) audio_clear_stream();
    else s_baseline_reset = 1;
    return;
  }

  uint32_t n = spu_out_queued();
  if (n > s_high_water) s_high_water = n;
  if (n < s_low_water) s_low_water = n;
  if (n == 0) return;
  if (n > k_pump_max) {
    // Skipped first so that the rest fits s_work: with 3000 frames queued, 952 are dropped and
    // 2048 pulled.
    uint32_t drop = n - k_pump_max;
    spu_out_skip(drop);
    if (discard) s_sink_discarded += drop;
    else s_lost_frames += drop;
    n = k_pump_max;
  }
  audio_event_record(AUDIO_EV_RENDER, (int32_t)n, fill);
  n = spu_out_pull(s_work, n);

  if (discard) {
    s_sink_discarded += n;
    audio_event_record(AUDIO_EV_SINK_DROP, (int32_t)n, 0);
    return;
  }
  if (!audio_stream_open() || (!legacy && !s_rs_ready) || skip) {
    s_lost_frames += n;
    return;
  }

  double vol = machine_hooks.host_master_volume() / 100.0;
  // Clamping to 0..1 keeps the scaled samples within 16 bits.
  if (vol < 0) vol = 0;
  if (vol > 1) vol = 1;
  uint32_t m = 0;
  double g0 = 0, dg = 0;
  if (s_fade_remaining) {
    uint32_t f = s_fade_remaining;
    m = f < n ? f : n;
    // The ramp resumes where the last batch left it. With 1764 frames remaining and a batch of
    // 735, the gain climbs from 0 to about 0.417; 1029 then remain, and the next batch starts at
    // that same 0.417.
    g0 = 1.0 - (double)f / k_fade_frames;
    dg = ((1.0 - (double)(f - m) / k_fade_frames) - g0) / m;
    s_fade_remaining -= m;
  }
  // At full volume with no fade the loop is left out and the samples pass through unchanged.
  if (m || vol < 1) {
    for (uint32_t i = 0; i < n; i++) {
      double g = (i < m ? g0 + dg * i : 1.0) * vol;
      s_work[2 * i] = (int16_t)(s_work[2 * i] * g);
      s_work[2 * i + 1] = (int16_t)(s_work[2 * i + 1] * g);
    }
  }
  deliver(s_work, n);
}

void audio_clock_hook(uint64_t a, uint64_t b) {
  if (s_mode == AUDIO_MODE_MUTED) return;
  audio_pump(s_mode == AUDIO_MODE_SINK);
}

// Opens the device first because the resampler needs the rate actually obtained, and resumes it
// only once that is set up. The hooks are registered even when no device opens, so the SPU queue
// keeps being drained and the game runs on without sound.
int audio_start(int out_rate, double target_latency_ms) {
  audio_stats_reset();
  init_tap_rates();
  int legacy = audio_legacy_push();
  AudioSpec want = {};
  want.frequency = out_rate > 0 ? out_rate : 44100;
  want.channels = 2;
  want.buffer_hint = 1024;
  want.callback = legacy ? nullptr : audio_stream_pull_callback;
  AudioSpec have = {};
  uint32_t dev = audio_open_stream(&want, &have);
  if (dev) {
    if (!legacy) {
      AudioResamplerConfig cfg;
      audio_resampler_defaults(&cfg);
      cfg.input_rate = 44100;
      cfg.output_rate = have.frequency;
      cfg.target_latency_ms = target_latency_ms > 0 ? target_latency_ms : 180;
      cfg.max_latency_ms = 280;
      audio_lock_stream();
      // Set under the device lock, so the callback sees either no resampler or a finished one.
      s_rs_ready = audio_resampler_init(&s_rs, &cfg) == 0;
      audio_unlock_stream();
    }
    audio_set_tap_rate(AUDIO_TAP_HOST, (uint32_t)have.frequency);
    audio_resume_stream();
  }
  irq_set_audio_hook(audio_clock_hook);
  spu_set_catchup_hook(spu_output_discard_test);
  if (s_mode != AUDIO_MODE_MUTED) audio_pump(s_mode == AUDIO_MODE_SINK);
  return dev != 0;
}

// Either pointer may be null to skip that figure. Both are read under one lock, so they belong to
// the same moment.
int audio_bridge_stats(AudioResamplerStats* out, double* target_ms) {
  if (audio_legacy_push() || !s_rs_ready || !audio_stream_open()) return 0;
  audio_lock_stream();
  if (out) audio_resampler_stats(&s_rs, out);
  if (target_ms) *target_ms = s_rs.cfg.target_latency_ms;
  audio_unlock_stream();
  return 1;
}

// The static flag gives hysteresis. With a 180 ms target, refilling starts below 135 ms and, once
// on, continues at 150 ms until 180 is reached; 150 ms alone would not start it. Leaving the
// normal mode clears the flag.
int audio_needs_refill() {
  static int s_refill = 0;
  if (s_mode != AUDIO_MODE_NORMAL || audio_legacy_push() || !s_rs_ready || !audio_stream_open()) {
    s_refill = 0;
    return 0;
  }
  audio_lock_stream();
  const double latency = audio_resampler_latency_ms(&s_rs), target = s_rs.cfg.target_latency_ms;
  // Starts on a starvation or a quarter below the target (more than a device
  // buffer and a frame of jitter), ends at the target: a
  // frame pushes about 17 ms, so the queue never overshoots by more.
  s_refill = s_rs.primed && latency < target && (s_refill || latency < target * 0.75);
  audio_unlock_stream();
  return s_refill;
}

// The stream must be closed before the resampler is freed, because the callback pulls from it
// until then. Clearing s_rs_ready makes later bridge calls turn away instead of using freed state.
void audio_teardown() {
  audio_clear_stream();
  audio_close_stream();
  // The device thread is gone; the resampler can go too.
  s_rs_ready = 0;
  audio_resampler_free(&s_rs);
}

// ---------------------------------------------------------------- frame hook

void audio_frontend_frame(int paused, int sink) {
  int vol_pct = machine_hooks.host_master_volume();
  if (paused) {
    if (s_mode == AUDIO_MODE_MUTED) return;
    spu_catch_up();
    uint32_t n = spu_out_pull(s_work, k_fade_frames);
    // Starts from the gain the listener hears now. With a fade-in half done (882 frames left) the
    // fade-out begins at half the set volume, which avoids a jump.
    double start = (1.0 - (double)s_fade_remaining / k_fade_frames) * vol_pct / 100.0;
    for (uint32_t i = 0; i < n; i++) {
      double g = start * (1.0 - (double)i / n);
      s_work[2 * i] = (int16_t)(s_work[2 * i] * g);
      s_work[2 * i + 1] = (int16_t)(s_work[2 * i + 1] * g);
    }
    audio_event_record(AUDIO_EV_MUTE, (int32_t)n, 0);
    s_mutes++;
    if (n && audio_stream_open() && (audio_legacy_push() || s_rs_ready)) deliver(s_work, n);
    s_fade_remaining = 0;
    s_mode = AUDIO_MODE_MUTED;
    s_unmute_delay = k_unmute_delay;
    return;
  }
  if (s_mode == AUDIO_MODE_MUTED) {
    // Counts unpaused frames: after a pause, 8 calls return here and the ninth unmutes.
    if (s_unmute_delay > 0) {
      s_unmute_delay--;
      return;
    }
    s_fade_remaining = k_fade_frames;
    audio_event_record(AUDIO_EV_UNMUTE, (int32_t)k_fade_frames, AUDIO_MODE_MUTED);
    s_unmutes++;
    // The device went unfed during the mute, so the underruns gathered meanwhile are absorbed into
    // the baseline.
    s_baseline_reset = 1;
    s_mode = AUDIO_MODE_NORMAL;
  }
  if (sink) {
    if (s_mode != AUDIO_MODE_SINK) {
      audio_event_record(AUDIO_EV_MUTE, 0, AUDIO_MODE_SINK);
      s_mutes++;
      s_mode = AUDIO_MODE_SINK;
    }
    audio_pump(1);
    return;
  }
  if (s_mode == AUDIO_MODE_SINK) {
    // Arms the fade before the pump below, so the first audible batch already rises from silence.
    s_fade_remaining = k_fade_frames;
    audio_event_record(AUDIO_EV_UNMUTE, (int32_t)k_fade_frames, AUDIO_MODE_SINK);
    s_unmutes++;
  }
  s_mode = AUDIO_MODE_NORMAL;
  audio_pump(0);
}
