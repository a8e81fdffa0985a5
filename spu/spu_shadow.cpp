// Float shadow mixer and its trust monitor.
#include "spu/spu_shadow.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
int s_enabled = -1;  // -1: not read yet
int s_default = 0;
ShadowMonitor s_monitor;
// Only the first s_frame_count records are valid. The mixer fills them before spu_shadow_mix()
// reads them.
SpuShadowFrame s_frames[SPU_SHADOW_MAX_FRAMES];
uint32_t s_frame_count;
// Holds the shadow result of a whole block, because the monitor must see every frame before the
// block may be replaced.
float s_shadow[SPU_SHADOW_MAX_FRAMES][2];

// Share of the gap the envelopes close per frame, a time constant of about 133 frames.
constexpr float k_env_rate = 0.0075f;
// Counted in history entries of 64 frames each, so 56 covers 3584 frames of delay.
constexpr int k_max_lag = 56;

int read_enable() {
  const char* v = getenv("PSX_AUDIO_SHADOW");
  if (!v) return s_default;
  // Only the first character counts. strchr also finds the terminator, so an empty value needs the
  // second test to read as off.
  return strchr("OTYoty1", v[0]) != nullptr && v[0] != 0;
}

// Passes through s0 at t = 0 and s1 at t = 1, but can overshoot between them: 0, 1, 1, 0 at t =
// 0.5 gives 1.125.
float catmull_rom(float sm1, float s0, float s1, float s2, float t) {
  return s0 + t * (0.5f * s1 - 0.5f * sm1) + t * t * (sm1 - 2.5f * s0 + 2.0f * s1 - 0.5f * s2) +
         t * t * t * (1.5f * s0 - 0.5f * sm1 - 1.5f * s1 + 0.5f * s2);
}

void shadow_frame(const SpuShadowFrame& f, float gain, float out[2]) {
  out[0] = out[1] = 0;
  if (!f.spu_on) return;
  float l = 0, r = 0;
  for (const SpuShadowVoice& v : f.voices) {
    if (!v.present) continue;
    float y = catmull_rom(v.s_prev / 32768.0f, v.s0 / 32768.0f, v.s_next / 32768.0f, v.s_next2 / 32768.0f, v.t);
    float s = y * v.envelope * (1.0f / 32768.0f);
    // The recorded volumes are halved, so 16384 stands for full volume.
    l += s * v.vol_l * (1.0f / 16384.0f);
    r += s * v.vol_r * (1.0f / 16384.0f);
  }
  out[0] = l * f.main_l * (1.0f / 16384.0f) * gain;
  // The calibration gain is applied here, so the monitor measures the level after correction.
  out[1] = r * f.main_r * (1.0f / 16384.0f) * gain;
}

// Mean over the channels of the Pearson correlation of canon[i] and
// shadow[i - lag]; -2 when no channel varies enough to tell.
double lag_correlation(const ShadowMonitor* m, int lag) {
  double sum = 0;
  int used = 0;
  for (int ch = 0; ch < 2; ch++) {
    double ma = 0, mb = 0;
    // The pair count is the same for every lag (1024 - 56 = 968), which keeps the scores
    // comparable and i - lag from going negative.
    int n = SPU_SHADOW_HISTORY - k_max_lag;
    for (int i = k_max_lag; i < SPU_SHADOW_HISTORY; i++) {
      ma += m->canon_hist[i][ch];
      mb += m->shadow_hist[i - lag][ch];
    }
    ma /= n;
    mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (int i = k_max_lag; i < SPU_SHADOW_HISTORY; i++) {
      double a = m->canon_hist[i][ch] - ma, b = m->shadow_hist[i - lag][ch] - mb;
      sab += a * b;
      saa += a * a;
      sbb += b * b;
    }
    // Skips a flat channel, which would divide by zero. The negated form also skips NaN.
    if (!(saa > 1e-12 && sbb > 1e-12)) continue;
    sum += sab / std::sqrt(saa * sbb);
    used++;
  }
  return used ? sum / used : -2;
}
}  // namespace

int spu_shadow_mix_enabled() {
  if (s_enabled < 0) s_enabled = read_enable();
  return s_enabled;
}

void spu_set_shadow_mix_default(int on) {
  s_default = on ? 1 : 0;
  // Forces a new read of the environment, whose setting still wins over the default.
  s_enabled = -1;
}

// Starts untrusted with neutral gain; a single good window is then enough to earn trust.
void spu_shadow_monitor_reset(ShadowMonitor* m) {
  memset(m, 0, sizeof *m);
  m->gain = 1.0f;
  m->required_windows = 1;
}

void spu_shadow_reset() {
  spu_shadow_monitor_reset(&s_monitor);
  s_frame_count = 0;
  spu_shadow_mix_enabled();
}

const ShadowMonitor* spu_shadow_monitor() { return &s_monitor; }

void spu_shadow_frames_begin(uint32_t count) {
  if (count > SPU_SHADOW_MAX_FRAMES) count = SPU_SHADOW_MAX_FRAMES;
  // Clears stale records, so a voice the mixer does not fill counts as absent.
  memset(s_frames, 0, sizeof(SpuShadowFrame) * count);
  s_frame_count = count;
}

SpuShadowFrame* spu_shadow_frame(uint32_t index) { return index < s_frame_count ? &s_frames[index] : nullptr; }

void spu_shadow_window_evaluate(ShadowMonitor* m) {
  double canon_level = 0, shadow_level = 0, mean_l = 0, mean_r = 0;
  for (int i = 0; i < SPU_SHADOW_HISTORY; i++) {
    canon_level += (m->canon_hist[i][0] + m->canon_hist[i][1]) * 0.5;
    shadow_level += (m->shadow_hist[i][0] + m->shadow_hist[i][1]) * 0.5;
    mean_l += m->canon_hist[i][0];
    mean_r += m->canon_hist[i][1];
  }
  canon_level /= SPU_SHADOW_HISTORY;
  shadow_level /= SPU_SHADOW_HISTORY;
  // Leaves trust and counters untouched, and keeps the division below from meeting zero.
  if (canon_level < 0.002) return;  // too quiet to judge
  double ratio = shadow_level / canon_level;
  mean_l /= SPU_SHADOW_HISTORY;
  mean_r /= SPU_SHADOW_HISTORY;
  double spread = 0;
  for (int i = 0; i < SPU_SHADOW_HISTORY; i++) {
    double dl = m->canon_hist[i][0] - mean_l, dr = m->canon_hist[i][1] - mean_r;
    spread += dl * dl + dr * dr;
  }
  spread /= SPU_SHADOW_HISTORY;
  double w = 0;
  if (spread <= 1e-10) {
    w = 1;  // a steady level: nothing to correlate, nothing contradicts
  } else {
    bool any = false;
    for (int lag = 0; lag <= k_max_lag; lag += 2) {
      double c = lag_correlation(m, lag);
      // Correlations never go below -1, so this catches only the -2 for "no answer".
      if (c < -1.5) continue;
      if (!any || c > w) w = c;
      any = true;
    }
    if (!any) w = 0;
  }

  // A steady level difference (a driver that mixes quieter) is calibrated
  // away once, from three agreeing measurements.
  if (!m->calibrated && w >= 0.7 && ratio >= 0.2 && ratio <= 5.0 && (ratio < 0.85 || ratio > 1.15) &&
      m->measurements < 6) {
    // Measurements four to six overwrite the oldest slot. If no three agree after six, calibration
    // is given up and windows are judged as they are.
    m->ratios[m->measurements % 3] = (float)ratio;
    m->measurements++;
    if (m->measurements >= 3) {
      double d = (m->ratios[0] + m->ratios[1] + m->ratios[2]) / 3.0;
      bool agree = true;
      for (float r : m->ratios) agree &= std::fabs(r - d) <= 0.1 * d;
      if (agree) {
        // Ratios 0.50, 0.52 and 0.48 average 0.5 and agree within 0.05, so a gain of 1 becomes 2.
        double g = m->gain / d;
        m->gain = (float)(g < 0.25 ? 0.25 : g > 4.0 ? 4.0 : g);
        m->calibrated = 1;
        m->bad_windows = 0;
      }
    }
    return;
  }

  bool good = w >= 0.5 && ratio >= 0.55 && ratio <= 1.6;
  if (m->trusted) {
    if (good) {
      // A good window cancels one bad one, so trust falls only when bad windows outnumber good
      // ones by three.
      if (m->bad_windows) m->bad_windows--;
      return;
    }
    if (++m->bad_windows > 2) {
      snprintf(m->reason, sizeof m->reason,
               "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)", w, ratio);
      m->trusted = 0;
      m->good_windows = m->bad_windows = 0;
      // Each loss doubles the good windows needed in a row: 2, 4, 8, then 16 at most.
      m->required_windows = m->required_windows * 2 < 16 ? m->required_windows * 2 : 16;
    }
    return;
  }
  if (!good) {
    m->good_windows = 0;
    return;
  }
  if (++m->good_windows >= m->required_windows) {
    m->trusted = 1;
    m->bad_windows = 0;
  }
}

void spu_shadow_monitor_step(ShadowMonitor* m, const float canon[2], const float shadow[2]) {
  for (int ch = 0; ch < 2; ch++) {
    m->canon_env[ch] += (std::fabs(canon[ch]) - m->canon_env[ch]) * k_env_rate;
    m->shadow_env[ch] += (std::fabs(shadow[ch]) - m->shadow_env[ch]) * k_env_rate;
  }
  // One entry per 64 frames makes a window 65536 frames, about 1.5 seconds at 44.1 kHz.
  if (++m->decimation < 64) return;
  m->decimation = 0;
  m->canon_hist[m->fill][0] = m->canon_env[0];
  m->canon_hist[m->fill][1] = m->canon_env[1];
  m->shadow_hist[m->fill][0] = m->shadow_env[0];
  m->shadow_hist[m->fill][1] = m->shadow_env[1];
  if (++m->fill == SPU_SHADOW_HISTORY) {
    spu_shadow_window_evaluate(m);
    // Windows do not overlap, and index order stays time order, as the lag search requires.
    m->fill = 0;
  }
}

void spu_shadow_mix(int16_t* frames, uint32_t count) {
  if (!spu_shadow_mix_enabled() || count < 1 || !s_frame_count || !frames) return;
  // Frames beyond the recorded ones keep the exact mix.
  if (count > s_frame_count) count = s_frame_count;
  for (uint32_t i = 0; i < count; i++) shadow_frame(s_frames[i], s_monitor.gain, s_shadow[i]);
  int was_trusted = s_monitor.trusted;
  for (uint32_t i = 0; i < count; i++) {
    float canon[2] = {frames[i * 2] / 32768.0f, frames[i * 2 + 1] / 32768.0f};
    spu_shadow_monitor_step(&s_monitor, canon, s_shadow[i]);
  }
  if (was_trusted && !s_monitor.trusted && s_monitor.reason[0]) {
    fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 %s\n", s_monitor.reason);
    s_monitor.reason[0] = 0;
  }
  // Trust is read after the whole block was monitored, so the output switches only at block edges,
  // and a block that loses trust already stays exact.
  if (!s_monitor.trusted) return;
  for (uint32_t i = 0; i < count * 2; i++) {
    float v = s_shadow[i / 2][i % 2] * 32768.0f;
    // Clamped before the cast, since converting an out-of-range float to int16_t is undefined.
    frames[i] = (int16_t)(v < -32768.0f ? -32768.0f : v > 32767.0f ? 32767.0f : v);
  }
}
