// Host audio output: moves the SPU's 44.1 kHz frames to the audio device,
// either through the latency-controlled resampler that the device callback
// pulls from ("bridge-pull") or straight into the device queue
// ("legacy-push", VELDRUN_AUDIO_LEGACY). Also the audio diagnostics: four
// taps and an event ring. Everything but the device callback runs on the main
// thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "spu/audio_resampler.h"

enum AudioEventKind : uint16_t {
  AUDIO_EV_REG = 1,
  AUDIO_EV_RENDER = 2,
  AUDIO_EV_SKIP = 3,
  AUDIO_EV_UNDERRUN = 4,
  AUDIO_EV_MUTE = 5,
  AUDIO_EV_UNMUTE = 6,
  AUDIO_EV_CD_PUSH = 7,
  AUDIO_EV_DMA = 8,
  AUDIO_EV_XA_ZERO = 9,
  AUDIO_EV_SINK_DROP = 10,
};

enum AudioTapId { AUDIO_TAP_SPU_OUT = 0, AUDIO_TAP_CD_IN = 1, AUDIO_TAP_HOST = 2, AUDIO_TAP_VOICES = 3 };

struct AudioTap {
  uint64_t frames;
  uint64_t nonzero_frames;
  uint64_t audible_frames;  // largest channel magnitude above 256
  int32_t peak;
  uint32_t rate;
};

struct AudioEvent {
  uint64_t seq;
  uint64_t tap0_frames;
  uint32_t host_frame;
  uint16_t kind;
  uint16_t zero;
  int32_t a;
  uint32_t b;
};

struct AudioStats {
  AudioTap taps[4];
  uint64_t pump_calls;
  uint64_t pump_skips;
  uint64_t underruns;
  uint32_t queue_high_water;
  uint32_t queue_low_water;  // 0 when no pump has run
  uint64_t mutes;
  uint64_t unmutes;
  uint64_t event_total;
  uint64_t lost_frames;      // frames that could not be handed to the device
};

// ---- modes
enum AudioMode { AUDIO_MODE_NORMAL = 0, AUDIO_MODE_MUTED = 1, AUDIO_MODE_SINK = 2 };
void audio_set_mode(int mode);
int audio_mode();
int audio_legacy_push();  // the "legacy-push" mode flag, read once

// ---- start-up, pump, teardown
// Opens the device at out_rate, sets up the resampler with target_latency_ms,
// registers the clock hook and the SPU discard test, and pumps once.
// Returns 1 when a device is open; 0 leaves the game running silent.
int audio_start(int out_rate, double target_latency_ms);
// The pull bridge's figures and its latency target; 0 (nothing filled) while
// the legacy path runs or no resampler was built.
int audio_bridge_stats(AudioResamplerStats* out, double* target_ms);
// 1 while the pull bridge's queue is short of what the device needs against
// real time: a quarter below its target (a starvation included). The
// frame loop then runs frames unpaced until the reserve is back. 0 while
// muted, sinking, on the legacy path or without a device.
int audio_needs_refill();
void audio_pump(int discard);
void audio_clock_hook(uint64_t a, uint64_t b);
int spu_output_discard_test(uint64_t elapsed_cycles, uint32_t frames);
void audio_request_flush();  // after a save-state or snapshot load
void audio_teardown();
// The per-host-frame duties of the frame hook: pause fade-out and mute, the
// unmute delay and fade-in, sink mode, or a normal pump.
void audio_frontend_frame(int paused, int sink);
uint32_t audio_fade_remaining();
uint64_t audio_sink_discarded();

// ---- device layer (SDL2)
struct AudioSpec {
  int32_t frequency;
  uint16_t format;
  uint8_t channels;
  int16_t buffer_hint;
  void (*callback)(void* user, uint8_t* buffer, int bytes);
  void* user;
};
uint32_t audio_open_stream(const AudioSpec* request, AudioSpec* obtained);
int audio_resume_stream();
void audio_close_stream();
void audio_clear_stream();
uint32_t audio_stream_queued();
int audio_stream_put(const void* samples, uint32_t bytes);
void audio_lock_stream();
void audio_unlock_stream();
int audio_stream_open();
// The "bridge-pull" device callback (SDL's audio thread).
void audio_stream_pull_callback(void* user, uint8_t* buffer, int bytes);

// ---- diagnostics
void audio_set_tap_rate(int tap, uint32_t rate);
uint32_t audio_tap_rate(int tap);
void audio_tap_feed(int tap, const int16_t* frames, int32_t count);
uint64_t audio_tap_frames(int tap);
void audio_event_record(uint16_t kind, int32_t a, uint32_t b);
void audio_set_event_frame(uint32_t n);
uint64_t audio_event_total();
uint32_t audio_events_copy(AudioEvent* out, uint32_t n);
void audio_stats_snapshot(AudioStats* out);
void audio_stats_reset();
// Each tap keeps its newest AUDIO_TAP_HISTORY_FRAMES frames. The dump writes
// frames start.. of the tap (numbered from its first frame; a negative start
// counts back from the newest; older than the history starts at its oldest
// frame) as a 16-bit stereo WAV at the tap's rate, count 0 meaning up to the
// newest. Returns the frames written, or -1 for a bad tap or path, nothing to
// write, or a failed write (the file is then left as it was; the reason of a
// failed write in err, else err empty).
constexpr uint32_t AUDIO_TAP_HISTORY_FRAMES = 1u << 19;
int64_t audio_tap_dump_wav(int tap, const char* path, int64_t start, uint64_t count, char* err, size_t errlen);
