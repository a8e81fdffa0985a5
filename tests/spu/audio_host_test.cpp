// The host audio pump, modes and diagnostics in "bridge-pull" mode.
#include <gtest/gtest.h>
#include <SDL.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>
#include "spu/audio_host.h"
#include "spu/spu.h"
#include "tests/spu/test_services.h"

namespace {

// SPU on, CD audio at full volume, n frames of constant CD input rendered
// into the output queue.
void queue_cd_frames(int n, int16_t value) {
  // These are the SPU's control register, the left and right main volume and the left and right CD
  // volume. The main volume register holds half the level, so 0x3FFF works as 0x7FFE. With both
  // volumes rounding down, an input of 1000 comes out as 998.
  spu_write_register(0x1F801DAA, 0x8001);
  spu_write_register(0x1F801D80, 0x3FFF);
  spu_write_register(0x1F801D82, 0x3FFF);
  spu_write_register(0x1F801DB0, 0x7FFF);
  spu_write_register(0x1F801DB2, 0x7FFF);
  // Frames are interleaved left and right, so n frames take 2 * n samples.
  std::vector<int16_t> f(2 * (size_t)n, value);
  spu_cd_ring_push(f.data(), n);
  // The CD frames must be in the ring before time advances, because this step renders them into
  // the output queue.
  test_advance_frames((uint32_t)n);
}

// Returns the recorded events, oldest first and at most 64 of them. Copying does not consume them,
// so a later call in the same test returns the earlier events again, followed by the new ones.
std::vector<AudioEvent> events() {
  std::vector<AudioEvent> ev(64);
  ev.resize(audio_events_copy(ev.data(), 64));
  return ev;
}

struct HostAudio : testing::Test {
  void SetUp() override {
    test_spu_reset();
    audio_set_mode(AUDIO_MODE_NORMAL);
    // Comes last so that events and counts left by the two calls above do not show up in a test.
    audio_stats_reset();
  }
};

TEST_F(HostAudio, ModeFlagDefaultsToBridgePull) { EXPECT_EQ(audio_legacy_push(), 0); }

TEST_F(HostAudio, PumpTakesTheNewest2048Frames) {
  queue_cd_frames(5000, 1000);
  ASSERT_EQ(spu_out_queued(), 5000u);
  // Clears the events that the register writes and the CD push recorded, but leaves the 5000
  // queued frames alone. That is why the single event expected below can be the pump's own.
  audio_stats_reset();
  audio_pump(0);
  EXPECT_EQ(spu_out_queued(), 0u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, AUDIO_EV_RENDER);
  EXPECT_EQ(ev[0].a, 2048);
  AudioStats st;
  audio_stats_snapshot(&st);
  EXPECT_EQ(st.lost_frames, 5000u);  // 2952 too old, 2048 with no device open
  EXPECT_EQ(st.queue_high_water, 5000u);
  EXPECT_EQ(st.pump_calls, 1u);
}

// The pump that serves a flush request throws the queue away without a render event. The request
// is used up by that pump, so the next one renders its 100 frames as usual.
TEST_F(HostAudio, FlushRequestOnlyEmptiesTheQueue) {
  queue_cd_frames(300, 1000);
  audio_request_flush();
  audio_stats_reset();
  audio_pump(0);
  EXPECT_EQ(spu_out_queued(), 0u);
  EXPECT_TRUE(events().empty());
  test_advance_frames(100);
  audio_pump(0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].a, 100);
}

// The second argument of audio_frontend_frame selects the sink mode here. Leaving it unmutes on
// the very next frame, without the eight-frame wait that follows a pause.
TEST_F(HostAudio, SinkModeDiscardsEverythingAndUnmutesWithAFade) {
  queue_cd_frames(700, 1000);
  audio_stats_reset();
  // The test compares a difference, so it does not depend on what earlier tests discarded.
  uint64_t before = audio_sink_discarded();
  audio_frontend_frame(0, 1);
  EXPECT_EQ(audio_mode(), AUDIO_MODE_SINK);
  EXPECT_EQ(spu_out_queued(), 0u);
  EXPECT_EQ(audio_sink_discarded() - before, 700u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].kind, AUDIO_EV_MUTE);
  EXPECT_EQ(ev[0].b, 2u);
  EXPECT_EQ(ev[2].kind, AUDIO_EV_SINK_DROP);
  EXPECT_EQ(ev[2].a, 700);
  AudioStats st;
  audio_stats_snapshot(&st);
  EXPECT_EQ(st.taps[AUDIO_TAP_HOST].frames, 0u);
  audio_frontend_frame(0, 0);
  EXPECT_EQ(audio_mode(), AUDIO_MODE_NORMAL);
  // 1764 frames are 40 ms at 44100 Hz.
  EXPECT_EQ(audio_fade_remaining(), 1764u);
  ev = events();
  // The new event sits at index 3 because the three events from entering the sink mode are still
  // in the list.
  EXPECT_EQ(ev[3].kind, AUDIO_EV_UNMUTE);
  EXPECT_EQ(ev[3].a, 1764);
  EXPECT_EQ(ev[3].b, 2u);
}

TEST_F(HostAudio, PauseMutesThenEightSilentFramesBeforeTheUnmute) {
  queue_cd_frames(100, 1000);
  audio_stats_reset();
  audio_frontend_frame(1, 0);
  EXPECT_EQ(audio_mode(), AUDIO_MODE_MUTED);
  EXPECT_EQ(spu_out_queued(), 0u);
  EXPECT_NE(spu_output_discard_test(0, 0), 0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, AUDIO_EV_MUTE);
  // The mute event carries the number of frames that were queued when the pause began, here the
  // 100 from above.
  EXPECT_EQ(ev[0].a, 100);
  audio_clock_hook(0, 0);  // no pumping while muted
  AudioStats st;
  audio_stats_snapshot(&st);
  EXPECT_EQ(st.pump_calls, 0u);
  EXPECT_EQ(st.mutes, 1u);
  // These eight unpaused frames only count down the delay. The ninth, below, is the first to pump
  // and unmute.
  for (int i = 0; i < 8; i++) audio_frontend_frame(0, 0);
  audio_stats_snapshot(&st);
  EXPECT_EQ(st.pump_calls, 0u);
  EXPECT_EQ(audio_mode(), AUDIO_MODE_MUTED);
  audio_frontend_frame(0, 0);
  audio_stats_snapshot(&st);
  EXPECT_EQ(st.pump_calls, 1u);
  EXPECT_EQ(st.unmutes, 1u);
  EXPECT_EQ(audio_mode(), AUDIO_MODE_NORMAL);
  EXPECT_EQ(spu_output_discard_test(0, 0), 0);
}

// Checks how taps and events treat odd input. An unknown tap or a rate of 0 reports 44100, and a
// null buffer or a count of 0 adds no frames.
TEST_F(HostAudio, TapsAndEventRing) {
  EXPECT_EQ(audio_tap_rate(9), 44100u);
  audio_set_tap_rate(1, 0);
  EXPECT_EQ(audio_tap_rate(1), 44100u);
  // Three stereo frames: silence, (300, -10) and (-257, 40). Two are nonzero, and both count as
  // audible, the last through its negative left sample, so loudness goes by magnitude. The peak is
  // 300.
  const int16_t f[6] = {0, 0, 300, -10, -257, 40};
  audio_tap_feed(1, f, 3);
  audio_tap_feed(1, nullptr, 3);
  audio_tap_feed(5, f, 3);
  audio_tap_feed(1, f, 0);
  AudioStats st;
  audio_stats_snapshot(&st);
  EXPECT_EQ(st.taps[1].frames, 3u);
  EXPECT_EQ(st.taps[1].nonzero_frames, 2u);
  EXPECT_EQ(st.taps[1].audible_frames, 2u);
  EXPECT_EQ(st.taps[1].peak, 300);
  EXPECT_EQ(st.queue_low_water, 0u);
  EXPECT_EQ(audio_tap_frames(7), 0u);
  EXPECT_EQ(audio_tap_dump_wav(0, "/tmp/x.wav", 0, 10, nullptr, 0), -1);
  audio_set_event_frame(77);
  // Numbering starts at 0 after the reset, so the five events are 0 to 4. A copy with room for
  // three returns the newest three, 2 to 4, oldest first.
  for (int i = 0; i < 5; i++) audio_event_record(AUDIO_EV_REG, i, 0);
  AudioEvent ev[3];
  ASSERT_EQ(audio_events_copy(ev, 3), 3u);
  EXPECT_EQ(ev[0].a, 2);
  EXPECT_EQ(ev[2].a, 4);
  EXPECT_EQ(ev[2].seq, 4u);
  EXPECT_EQ(ev[2].host_frame, 77u);
  // Register writes and CD pushes are recorded by the SPU.
  audio_stats_reset();
  spu_write_register(0x1F801D80, 0x1234);
  int16_t cd[2] = {1, 2};
  spu_cd_ring_push(cd, 1);
  auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].kind, AUDIO_EV_REG);
  EXPECT_EQ((uint32_t)all[0].a, 0x1F801D80u);
  EXPECT_EQ(all[0].b, 0x1234u);
  EXPECT_EQ(all[1].kind, AUDIO_EV_CD_PUSH);
  EXPECT_EQ(all[1].b, 1u);
}

// The tap history keeps the newest frames across a wrap, fed in pieces larger
// than the history and in pieces that straddle its end.
TEST_F(HostAudio, TapHistoryKeepsTheNewestFramesAcrossItsEnd) {
  const uint32_t size = AUDIO_TAP_HISTORY_FRAMES;
  std::vector<int16_t> f;
  // Writes each frame's own number into its samples, the low 15 bits on the left and the rest on
  // the right, so both stay non-negative. Frame 40000 becomes (7232, 1), and 1 * 32768 + 7232
  // gives 40000 again.
  auto feed = [&](uint32_t first, uint32_t n) {
    f.resize(2 * (size_t)n);
    for (uint32_t i = 0; i < n; i++) {
      f[2 * i] = (int16_t)((first + i) & 0x7FFF);
      f[2 * i + 1] = (int16_t)((first + i) >> 15);
    }
    audio_tap_feed(AUDIO_TAP_VOICES, f.data(), (int32_t)n);
  };
  feed(0, size + 1000);  // larger than the history: only its tail is kept
  feed(size + 1000, 333);
  feed(size + 1333, size - 700);  // straddles the end of the history again
  // The three pieces add up to (size + 1000) + 333 + (size - 700). The tap counts every frame fed,
  // including those the history no longer holds.
  uint64_t total = 2 * (uint64_t)size + 633;
  ASSERT_EQ(audio_tap_frames(AUDIO_TAP_VOICES), total);
  char path[] = "/tmp/veldrun_tap_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // A negative start counts back from the newest frame, and a count of 0 means up to the end. The
  // oldest frame held is total - size = size + 633, so the second case lies inside the history and
  // crosses the seam between the first two pieces at size + 1000.
  struct Case {
    int64_t start;
    uint64_t count, want_first, want_n;
  } cases[] = {
      {0, 3, total - size, 3},                // before the history: its oldest frame
      {(int64_t)(size + 995), 10, size + 995, 10},
      {-2, 0, total - 2, 2},
      {(int64_t)(total - size), 0, total - size, size},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(audio_tap_dump_wav(AUDIO_TAP_VOICES, path, c.start, c.count, nullptr, 0), (int64_t)c.want_n) << c.start;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is a 44-byte header followed by four bytes per stereo frame.
    ASSERT_EQ(wav.size(), 44 + 4 * (size_t)c.want_n);
    // Short dumps are checked frame by frame, long ones at every 4099th frame.
    for (uint64_t k = 0; k < c.want_n; k += c.want_n > 100 ? 4099 : 1) {
      const uint8_t* p = &wav[44 + 4 * k];
      // Undoes the encoding in `feed`: both samples are read as little-endian, and the right one
      // is shifted up by 15 bits.
      uint64_t v = (uint64_t)(uint16_t)(p[0] | p[1] << 8) | (uint64_t)(uint16_t)(p[2] | p[3] << 8) << 15;
      ASSERT_EQ(v, c.want_first + k) << c.start << " frame " << k;
    }
  }
  EXPECT_EQ(audio_tap_dump_wav(AUDIO_TAP_VOICES, path, (int64_t)total, 0, nullptr, 0), -1)
      << "nothing after the newest";
  EXPECT_EQ(audio_tap_dump_wav(AUDIO_TAP_VOICES, "", 0, 0, nullptr, 0), -1);
  unlink(path);
}

TEST_F(HostAudio, BridgePullDeviceDrainsThroughTheResampler) {
  // SDL picks its driver when the audio subsystem starts, so this has to be set first. The dummy
  // driver needs no sound hardware but still asks for buffers.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  ASSERT_EQ(audio_start(48000, 60), 1);
  EXPECT_EQ(audio_tap_rate(AUDIO_TAP_HOST), 48000u);
  // Host frames at 60 Hz: 735 SPU frames each, pumped as the frame hook does.
  for (int i = 0; i < 40; i++) {
    // 735 frames are one sixtieth of a second at 44100 Hz.
    queue_cd_frames(735, 4000);
    audio_frontend_frame(0, 0);
    // The device pulls in real time, so the loop has to give it time to drain what was pushed.
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  AudioStats st;
  audio_stats_snapshot(&st);
  EXPECT_GT(st.taps[AUDIO_TAP_HOST].frames, 0u);
  EXPECT_GT(st.taps[AUDIO_TAP_HOST].audible_frames, 0u);
  // With a device open the pumped frames have somewhere to go, unlike in the 2048-frame test
  // above, where they count as lost.
  EXPECT_EQ(st.lost_frames, 0u);
  // The stream has to be closed before SDL's audio subsystem is shut down beneath it.
  audio_teardown();
  EXPECT_EQ(audio_stream_open(), 0);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace
