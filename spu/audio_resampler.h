// Stereo resampler: carries 44.1 kHz frames to the device rate through a ring
// of float frames, with a windowed-sinc polyphase filter and a slow latency
// controller that trims the ratio so the buffered audio stays near a target.
// Push and pull may run on different threads; the caller serialises them.
#pragma once
#include <cstdint>

struct AudioResamplerConfig {
  int32_t channels;
  double input_rate;
  double output_rate;
  int32_t taps;
  int32_t phases;
  double target_latency_ms;
  double max_latency_ms;
  double kp;                // proportional gain
  double ki;                // integral gain, per second
  double correction_limit;  // maximum ratio correction
  double smoothing_ms;      // error low-pass
  double slew_pct_per_s;    // percent per second of correction change
  double deadband_ms;
};

struct AudioResamplerStats {
  uint64_t frames_pushed;
  uint64_t frames_pulled;
  uint64_t underruns;
  uint64_t overflow_drops;
  double latency_ms;
  double correction;
};

struct AudioResampler {
  AudioResamplerConfig cfg;
  int32_t half;
  float* bank;     // phases x taps
  float* ring;     // capacity x channels
  uint32_t capacity;
  uint64_t write_pos;
  double read_pos;
  double step;
  double smoothed_error;
  double correction;
  double integral;
  double ramp_gain;
  int primed;
  float last[2];
  AudioResamplerStats stats;
};

void audio_resampler_defaults(AudioResamplerConfig* cfg);
// 0 on success; 1 null argument, 2 channels, 3 taps, 4 phases, 5 rate,
// 6 filter allocation, 7 ring allocation.
int audio_resampler_init(AudioResampler* rs, const AudioResamplerConfig* cfg);
void audio_resampler_free(AudioResampler* rs);
uint32_t audio_resampler_push(AudioResampler* rs, const int16_t* samples, uint32_t frames);
uint32_t audio_resampler_pull(AudioResampler* rs, int16_t* out, uint32_t frames);
double audio_resampler_latency_ms(const AudioResampler* rs);
void audio_resampler_stats(const AudioResampler* rs, AudioResamplerStats* out);
