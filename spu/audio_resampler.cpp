// Windowed-sinc polyphase resampler with a latency controller.
#include "spu/audio_resampler.h"
#include <cmath>
#include <cstdlib>
#include <cstring>

// Converts 16-bit mono or stereo frames from one rate to another while steering the buffered delay
// toward a target. Init builds the filter bank and ring, push stores frames as floats, and pull
// convolves them with the bank row chosen by the fraction of read_pos. write_pos and read_pos
// count frames without wrapping and are reduced modulo capacity only to index the ring. Each pull
// first turns the latency into a small correction of step, so a fuller ring is read faster.
void audio_resampler_defaults(AudioResamplerConfig* c) {
  if (!c) return;
  c->channels = 2;
  c->input_rate = 48000;
  c->output_rate = 48000;
  c->taps = 32;
  c->phases = 512;
  c->target_latency_ms = 180;
  c->max_latency_ms = 280;
  c->kp = 0.02;
  c->ki = 0;
  c->correction_limit = 0.005;
  c->smoothing_ms = 75;
  c->slew_pct_per_s = 0.75;
  c->deadband_ms = 1.0;
}

// Bad arguments return before the memset and leave *rs untouched. The memset drops any bank and
// ring pointers, so a resampler in use needs audio_resampler_free first.
int audio_resampler_init(AudioResampler* rs, const AudioResamplerConfig* cfg) {
  if (!rs || !cfg) return 1;
  if (cfg->channels != 1 && cfg->channels != 2) return 2;
  if (cfg->taps < 4 || (cfg->taps & 1)) return 3;
  if (cfg->phases < 16) return 4;
  // The negated tests also reject NaN.
  if (!(cfg->input_rate > 0) || !(cfg->output_rate > 0)) return 5;
  memset(rs, 0, sizeof(*rs));
  rs->cfg = *cfg;
  const int taps = cfg->taps, phases = cfg->phases, half = taps / 2;
  rs->half = half;

  rs->bank = (float*)malloc(sizeof(float) * (size_t)phases * (size_t)taps);
  if (!rs->bank) return 6;
  // Cutoff as a fraction of the input's Nyquist frequency, lowered for a slower output to limit
  // aliasing: 48000 to 44100 gives about 0.845.
  double fc = cfg->output_rate < cfg->input_rate ? 0.92 * cfg->output_rate / cfg->input_rate : 0.92;
  double* row = (double*)malloc(sizeof(double) * (size_t)taps);
  if (!row) {
    free(rs->bank);
    rs->bank = nullptr;
    return 6;
  }
  for (int p = 0; p < phases; p++) {
    double sum = 0;
    for (int j = 0; j < taps; j++) {
      // Distance from the read point in input frames: with 32 taps and phase 0, j = 15 gives x =
      // 0, so pull starts its taps half - 1 frames before floor(read_pos).
      double x = j - half + 1 - (double)p / phases;
      double w = 0;
      if (fabs(x / half) < 1) {
        double a = M_PI * (x / half + 1);
        w = 0.42 - 0.5 * cos(a) + 0.08 * cos(2 * a);
      }
      double s = fabs(fc * x) < 1e-9 ? 1.0 : sin(M_PI * fc * x) / (M_PI * fc * x);
      row[j] = w * s * fc;
      sum += (double)(float)row[j];
    }
    // Each row is scaled to sum to 1, or a steady input would change level with the phase.
    double scale = sum > 1e-12 ? 1.0 / sum : 1.0;
    for (int j = 0; j < taps; j++) {
      float c = (float)row[j];
      rs->bank[(size_t)p * taps + j] = sum > 1e-12 ? (float)(c * scale) : c;
    }
  }
  free(row);

  // Room for at least 40 ms above the target: the defaults give 280 ms, or 13440 + 32 + 2 frames.
  double ring_ms = cfg->target_latency_ms + 40 > cfg->max_latency_ms ? cfg->target_latency_ms + 40 : cfg->max_latency_ms;
  rs->capacity = (uint32_t)floor(ring_ms * cfg->input_rate / 1000.0) + (uint32_t)taps + 2;
  rs->ring = (float*)calloc((size_t)rs->capacity * cfg->channels, sizeof(float));
  if (!rs->ring) {
    free(rs->bank);
    rs->bank = nullptr;
    return 7;
  }
  rs->write_pos = 0;
  // Lets the first filter window start at frame 0 rather than below it.
  rs->read_pos = half - 1;
  rs->step = cfg->input_rate / cfg->output_rate;
  return 0;
}

void audio_resampler_free(AudioResampler* rs) {
  if (!rs) return;
  free(rs->bank);
  free(rs->ring);
  rs->bank = nullptr;
  rs->ring = nullptr;
}

// A full ring loses its oldest frames instead of refusing new ones, so the full count is returned
// even then.
uint32_t audio_resampler_push(AudioResampler* rs, const int16_t* samples, uint32_t frames) {
  if (!rs || !rs->ring || !samples) return 0;
  const int ch = rs->cfg.channels;
  for (uint32_t i = 0; i < frames; i++) {
    if ((double)rs->write_pos - rs->read_pos >= (double)rs->capacity - 1) {
      rs->read_pos += 1;  // drop the oldest frame, keep the fraction
      rs->stats.overflow_drops++;
    }
    float* slot = rs->ring + (size_t)(rs->write_pos % rs->capacity) * ch;
    for (int c = 0; c < ch; c++) slot[c] = (float)(samples[(size_t)i * ch + c] * (1.0 / 32768.0));
    rs->write_pos++;
  }
  rs->stats.frames_pushed += frames;
  return frames;
}

double audio_resampler_latency_ms(const AudioResampler* rs) {
  if (!rs) return 0;
  double d = (double)rs->write_pos - rs->read_pos;
  if (d < 0) d = 0;
  return d * 1000.0 / rs->cfg.input_rate;
}

uint32_t audio_resampler_pull(AudioResampler* rs, int16_t* out, uint32_t frames) {
  if (!rs || !rs->ring || !out) return 0;
  const AudioResamplerConfig& c = rs->cfg;
  const int ch = c.channels;
  double L = audio_resampler_latency_ms(rs);
  rs->stats.latency_ms = L;
  // Output stays silent until the target is first reached; primed then stays set through later
  // shortages.
  if (!rs->primed && L >= c.target_latency_ms) rs->primed = 1;

  double dt = frames * 1000.0 / c.output_rate;
  if (dt < 0.1) dt = 0.1;
  if (dt > 100) dt = 100;
  double e = 0;
  // Relative error, zero inside the deadband: 198 ms against 180 gives 0.1.
  if (!(L > c.target_latency_ms - c.deadband_ms && L < c.target_latency_ms + c.deadband_ms))
    e = (L - c.target_latency_ms) / c.target_latency_ms;
  rs->smoothed_error += (e - rs->smoothed_error) * dt / (c.smoothing_ms + dt);
  double lim = c.correction_limit;
  double raw = c.kp * rs->smoothed_error + rs->integral;
  // The integral freezes while the correction is past its limit and the error still pushes
  // outward.
  bool windup = (raw > lim && rs->smoothed_error >= 0) || (raw < -lim && rs->smoothed_error <= 0);
  if (!windup) {
    rs->integral += rs->smoothed_error * c.ki * dt / 1000.0;
    if (rs->integral > lim) rs->integral = lim;
    if (rs->integral < -lim) rs->integral = -lim;
  }
  double want = raw > lim ? lim : (raw < -lim ? -lim : raw);
  // At 0.75 percent per second, a 20 ms pull may move the correction by 0.00015.
  double max_move = c.slew_pct_per_s / 100.0 * dt / 1000.0;
  double diff = want - rs->correction;
  if (diff > max_move) diff = max_move;
  if (diff < -max_move) diff = -max_move;
  rs->correction += diff;
  rs->step = (1 + rs->correction) * c.input_rate / c.output_rate;
  rs->stats.correction = rs->correction;

  const double ramp_inc = 1.0 / (c.output_rate * 0.003);
  const int taps = c.taps, phases = c.phases, half = rs->half;
  for (uint32_t k = 0; k < frames; k++) {
    double gain = rs->ramp_gain;
    double fv = floor(rs->read_pos);
    uint64_t v = (uint64_t)fv;
    // The newest tap is frame v + half, so it must already be written.
    if (rs->primed && v + (uint64_t)half < rs->write_pos) {
      int phase = (int)floor(phases * (rs->read_pos - fv));
      if (phase > phases - 1) phase = phases - 1;
      const float* row = rs->bank + (size_t)phase * taps;
      // One division per frame, not per tap: this runs on the device thread,
      // and a device that sleeps a fixed time after each buffer (SDL's disk
      // driver) plays slower by however long the callback takes.
      size_t base = (size_t)((v - (uint64_t)half + 1) % rs->capacity);
      if (ch == 2) {
        // Both sides in one pass: two independent sums, each in tap order.
        float yl = 0, yr = 0;
        size_t slot = base;
        for (int j = 0; j < taps; j++) {
          yl += row[j] * rs->ring[slot * 2];
          yr += row[j] * rs->ring[slot * 2 + 1];
          if (++slot == rs->capacity) slot = 0;
        }
        rs->last[0] = yl;
        rs->last[1] = yr;
      } else {
        float y = 0;
        size_t slot = base;
        for (int j = 0; j < taps; j++) {
          y += row[j] * rs->ring[slot];
          if (++slot == rs->capacity) slot = 0;
        }
        rs->last[0] = y;
      }
      rs->read_pos += rs->step;
      rs->ramp_gain = gain + ramp_inc > 1 ? 1 : gain + ramp_inc;
    } else {
      // On a shortage the last sample is held and faded over 3 ms while read_pos waits, so
      // playback resumes at the same frame.
      rs->ramp_gain = gain - ramp_inc < 0 ? 0 : gain - ramp_inc;
      if (rs->primed) rs->stats.underruns++;
    }
    for (int cc = 0; cc < ch; cc++) {
      // A full-scale 1.0 becomes 32768, hence the clamp.
      double s = rs->last[cc] * gain * 32768.0;
      if (s > 32767) s = 32767;
      if (s < -32768) s = -32768;
      out[(size_t)k * ch + cc] = (int16_t)nearbyint(s);
    }
  }
  rs->stats.frames_pulled += frames;
  return frames;
}

void audio_resampler_stats(const AudioResampler* rs, AudioResamplerStats* out) {
  if (!rs || !out) return;
  *out = rs->stats;
}
