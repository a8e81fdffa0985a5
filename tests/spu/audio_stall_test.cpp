// Host stalls against the stereo resampler on a simulated clock: the main
// thread pushes one host frame of SPU output (735 frames) per 1/59.94 s and
// stops for a while; the device pulls 1024-frame buffers at its own rate.
// The queued audio (180 ms) must ride out a stall of about 100 ms without a
// gap, as long as the frame pacer makes up the lost frames afterwards.
#include <gtest/gtest.h>
#include <cmath>
#include <vector>
#include "spu/audio_resampler.h"

namespace {

struct Stall {
  double at_s;   // when the main thread stops
  double for_s;  // for how long
};

struct Scenario {
  const char* name;
  double device_drift;     // device clock error (0.003 = 0.3 % fast)
  double pacer_catch_up;   // periods late up to which the pacer makes frames up
  std::vector<Stall> stalls;
  double seconds;
  // The frame loop's audio rule: after a starvation or a quarter below the
  // target, frames run unpaced until the queue holds its target again.
  bool audio_rule = true;
};

struct Outcome {
  uint64_t underruns;
  uint64_t overflow_drops;
  double min_latency_ms;   // after the device started playing
  double final_latency_ms;
};

// Event-driven run: the earlier of the next host frame and the next device
// buffer happens first. Host frames follow the pacer's rule: late by less
// than `pacer_catch_up` periods they run back to back until the cadence is
// met again; later than that the cadence restarts and the time is lost,
// unless the audio rule runs them back to back until the queue is refilled.
Outcome run(const Scenario& s) {
  AudioResamplerConfig c;
  audio_resampler_defaults(&c);
  c.input_rate = 44100;
  c.output_rate = 44100;
  c.target_latency_ms = 180;
  AudioResampler rs;
  EXPECT_EQ(audio_resampler_init(&rs, &c), 0);

  const double period = 1.0 / 59.94;
  const double buffer = 1024.0 / 44100.0 / (1.0 + s.device_drift);
  const double busy = 0.002;  // host time of one guest frame when running behind
  std::vector<int16_t> in(2 * 735), out(2 * 1024);
  for (int i = 0; i < 735; i++) in[2 * i] = in[2 * i + 1] = (int16_t)(8000 * std::sin(i * 0.0627));

  double deadline = period, host_t = 0, dev_t = buffer;
  bool refill = false;
  Outcome o = {0, 0, 1e9, 0};
  while (host_t < s.seconds || dev_t < s.seconds) {
    if (host_t <= dev_t) {
      for (const Stall& st : s.stalls)
        if (host_t >= st.at_s && host_t < st.at_s + st.for_s) host_t = st.at_s + st.for_s;
      audio_resampler_push(&rs, in.data(), 735);
      const double latency = audio_resampler_latency_ms(&rs);
      refill = s.audio_rule && rs.primed && latency < c.target_latency_ms &&
               (refill || latency < c.target_latency_ms * 0.75);
      if (refill) {
        host_t += busy;  // the cadence restarts once the reserve is back
        deadline = host_t + period;
      } else if (host_t < deadline) {
        host_t = deadline;  // sleeps to the deadline
        deadline += period;
      } else if (host_t < deadline + s.pacer_catch_up * period) {
        host_t += busy;  // late: the next frame runs at once
        deadline += period;
      } else {
        host_t += busy;
        deadline = host_t + period;
      }
    } else {
      audio_resampler_pull(&rs, out.data(), 1024);
      if (rs.primed && audio_resampler_latency_ms(&rs) < o.min_latency_ms) o.min_latency_ms = audio_resampler_latency_ms(&rs);
      dev_t += buffer;
    }
  }
  AudioResamplerStats st;
  audio_resampler_stats(&rs, &st);
  o.underruns = st.underruns;
  o.overflow_drops = st.overflow_drops;
  o.final_latency_ms = audio_resampler_latency_ms(&rs);
  audio_resampler_free(&rs);
  return o;
}

TEST(AudioStall, QueuedAudioRidesOutHostStalls) {
  const Scenario cases[] = {
      {"no stall", 0, 12, {}, 20},
      {"100 ms stall", 0, 12, {{5, 0.1}}, 20},
      {"150 ms stall", 0, 12, {{5, 0.15}}, 20},
      {"two 100 ms stalls 1 s apart", 0, 12, {{5, 0.1}, {6, 0.1}}, 20},
      {"ten 60 ms stalls", 0, 12, {{3, .06}, {4, .06}, {5, .06}, {6, .06}, {7, .06}, {8, .06}, {9, .06},
                                   {10, .06}, {11, .06}, {12, .06}}, 20},
      {"device 0.3 % fast, stall", 0.003, 12, {{10, 0.1}}, 40},
      {"device 0.3 % slow, stall", -0.003, 12, {{10, 0.1}}, 40},
  };
  for (const Scenario& s : cases) {
    Outcome o = run(s);
    EXPECT_EQ(o.underruns, 0u) << s.name;
    EXPECT_EQ(o.overflow_drops, 0u) << s.name;
    // The pacer's catch-up refills the queue: the reserve is back (a
    // drifting device holds it below or above the target by the error the
    // proportional trim needs).
    EXPECT_GT(o.final_latency_ms, 120) << s.name;
    EXPECT_LT(o.final_latency_ms, 240) << s.name;
  }
}

// A pacer that gives up the lost time after a few periods leaves the queue
// short by the whole stall, and the resampler's trim (at most 0.5 %) takes
// many seconds to win it back: a second stall then starves the device. The
// audio rule wins the time back at once.
TEST(AudioStall, LostFramesAreNotWonBackByTheTrimAlone) {
  Scenario restart = {"pacer restarts after 4 periods", 0, 4, {{5, 0.1}, {7, 0.1}}, 10};
  restart.audio_rule = false;
  Scenario catch_up = restart;
  catch_up.pacer_catch_up = 12;
  Scenario rule = restart;
  rule.audio_rule = true;
  Outcome lost = run(restart), kept = run(catch_up), refilled = run(rule);
  EXPECT_EQ(kept.underruns, 0u);
  EXPECT_LT(lost.min_latency_ms, 20.0);
  EXPECT_GT(kept.min_latency_ms, 60.0);
  EXPECT_EQ(refilled.underruns, 0u);
  EXPECT_GT(refilled.min_latency_ms, 60.0);
}

// A stall longer than the queued audio starves the device (a gap that no
// buffer of this size avoids); the audio rule then refills the reserve at
// once, so later hiccups find a full queue. Nothing is dropped.
TEST(AudioStall, StallBeyondTheReserveIsOneGapThenPlaybackResumes) {
  for (double catch_up : {12.0, 4.0}) {
    Scenario s = {"300 ms stall, then 100 ms stalls", 0, catch_up, {{5, 0.3}, {6, 0.1}, {7, 0.1}}, 20};
    Outcome o = run(s);
    EXPECT_GT(o.underruns, 0u) << catch_up;
    EXPECT_LT(o.underruns, 44100u * 200 / 1000) << catch_up;  // about the part of the stall beyond the reserve
    EXPECT_EQ(o.overflow_drops, 0u) << catch_up;
    EXPECT_GT(o.final_latency_ms, 120) << catch_up;
  }
}

// Without the rule a starved resampler plays each push as it comes: the
// queue stays near empty and every later hiccup is another gap.
TEST(AudioStall, WithoutTheRuleAStarvedQueueStaysShort) {
  Scenario s = {"300 ms stall, then 100 ms stalls", 0, 12, {{5, 0.3}, {6, 0.1}, {7, 0.1}}, 20};
  s.audio_rule = false;
  Scenario with_rule = s;
  with_rule.audio_rule = true;
  Outcome without = run(s), with = run(with_rule);
  EXPECT_GT(without.underruns, with.underruns);
}

}  // namespace
