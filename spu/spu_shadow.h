// Float shadow mixer: an optional second mix of the voices in floating point
// with cubic interpolation beside the exact integer mix. A monitor compares
// the loudness envelopes of both; only while the shadow tracks the exact mix
// does it replace the output, and a mismatch falls back for good until it has
// earned trust again. No reverb, no CD audio. Main thread only.
#pragma once
#include <cstdint>

struct SpuShadowVoice {
  int16_t s_prev, s0, s_next, s_next2;
  float t;            // pitch counter fraction
  uint16_t envelope;  // before this sample's envelope step
  int16_t vol_l, vol_r;  // voice volumes / 2
  uint8_t present;
};

struct SpuShadowFrame {
  SpuShadowVoice voices[48];
  int16_t main_l, main_r;  // main volumes / 2
  uint32_t spu_on;
};

enum : int { SPU_SHADOW_HISTORY = 1024, SPU_SHADOW_MAX_FRAMES = 2048 };

struct ShadowMonitor {
  float canon_env[2], shadow_env[2];
  uint32_t decimation;
  float canon_hist[SPU_SHADOW_HISTORY][2], shadow_hist[SPU_SHADOW_HISTORY][2];
  uint32_t fill;
  float gain;
  float ratios[3];
  uint32_t measurements;
  int calibrated;
  int trusted;
  uint32_t good_windows, bad_windows, required_windows;
  char reason[160];
};

int spu_shadow_mix_enabled();
void spu_set_shadow_mix_default(int on);
// Replaces the exact frames (interleaved stereo) in place while trusted.
void spu_shadow_mix(int16_t* frames, uint32_t count);
void spu_shadow_reset();

// The per-frame records the mixer fills while the shadow mix is on.
void spu_shadow_frames_begin(uint32_t count);
SpuShadowFrame* spu_shadow_frame(uint32_t index);

// The monitor, open for tests: one step per frame (canon and shadow in -1..1)
// and the evaluation of a full history window.
void spu_shadow_monitor_reset(ShadowMonitor* m);
void spu_shadow_monitor_step(ShadowMonitor* m, const float canon[2], const float shadow[2]);
void spu_shadow_window_evaluate(ShadowMonitor* m);
const ShadowMonitor* spu_shadow_monitor();
