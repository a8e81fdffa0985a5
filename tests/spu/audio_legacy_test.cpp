// The "legacy-push" path end to end through SDL's disk audio driver: what
// reaches the device file after a pause, the unmute delay and the fade-in.
#include <gtest/gtest.h>
#include <SDL.h>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include "spu/audio_host.h"
#include "spu/spu.h"
#include "tests/spu/test_services.h"

namespace {

const bool s_env = [] {
  setenv("VELDRUN_AUDIO_LEGACY", "1", 1);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  return true;
}();

int32_t spu_level(int32_t cd) { return (((cd * 0x7FFF) >> 15) * 0x7FFE) >> 15; }

TEST(LegacyAudio, FadeInAfterUnmuteReachesTheDeviceAndOnlyTheNewestFrames) {
  ASSERT_TRUE(s_env);
  std::string path = testing::TempDir() + "veldrun_spu_disk_audio.raw";
  setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  test_spu_reset();
  ASSERT_EQ(audio_legacy_push(), 1);
  ASSERT_EQ(audio_start(44100, 180), 1);

  spu_write_register(0x1F801DAA, 0x8001);
  spu_write_register(0x1F801D80, 0x3FFF);
  spu_write_register(0x1F801D82, 0x3FFF);
  spu_write_register(0x1F801DB0, 0x7FFF);
  spu_write_register(0x1F801DB2, 0x7FFF);
  audio_frontend_frame(1, 0);  // pause: mute
  for (int i = 0; i < 8; i++) audio_frontend_frame(0, 0);
  // Left carries a constant, right the frame number.
  std::vector<int16_t> cd(2 * 3000);
  for (int i = 0; i < 3000; i++) cd[2 * i] = 10000, cd[2 * i + 1] = (int16_t)i;
  spu_cd_ring_push(cd.data(), 3000);
  g_test_now += 3000ull * 768;  // rendered by the next pump, after the unmute
  audio_frontend_frame(0, 0);
  AudioStats st;
  audio_stats_snapshot(&st);
  EXPECT_EQ(st.taps[AUDIO_TAP_HOST].frames, 2048u);
  // SDL's disk thread writes the device file in real time: wait until the
  // frames have reached it (bounded), not for a guessed time.
  auto frames_written = [&] {
    FILE* w = fopen(path.c_str(), "rb");
    if (!w) return false;
    std::vector<int16_t> seen(1 << 20);
    size_t n = fread(seen.data(), 4, seen.size() / 2, w);
    fclose(w);
    size_t i = 0;
    while (i < n && seen[2 * i] == 0) i++;
    return i < n && n - i >= 2048;
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !frames_written() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  audio_teardown();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);

  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<int16_t> pcm(1 << 20);
  pcm.resize(fread(pcm.data(), 4, pcm.size() / 2, f) * 2);
  fclose(f);
  remove(path.c_str());
  size_t first = 0;
  while (first < pcm.size() / 2 && pcm[2 * first] == 0) first++;
  ASSERT_LT(first + 2047, pcm.size() / 2) << "the frames never reached the device";
  size_t k0 = first - 1;  // frame 0 of the fade has gain 0
  const int32_t B = spu_level(10000);
  for (int k = 0; k < 2048; k++) {
    double g = k < 1764 ? k / 1764.0 : 1.0;
    ASSERT_NEAR(pcm[2 * (k0 + k)], (int)(B * g), 1) << k;
    ASSERT_NEAR(pcm[2 * (k0 + k) + 1], (int)(spu_level(952 + k) * g), 1) << k;
  }
  // Nothing after them but silence.
  for (size_t i = 2 * (k0 + 2048); i < pcm.size(); i++) ASSERT_EQ(pcm[i], 0);
}

TEST(LegacyAudio, FlushClearsTheDeviceQueue) {
  setenv("SDL_DISKAUDIOFILE", (testing::TempDir() + "veldrun_spu_disk_audio2.raw").c_str(), 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  test_spu_reset();
  ASSERT_EQ(audio_start(44100, 180), 1);
  spu_write_register(0x1F801DAA, 0x8000);
  audio_lock_stream();  // hold the device so nothing drains meanwhile
  std::vector<int16_t> junk(2 * 4000, 5);
  ASSERT_EQ(audio_stream_put(junk.data(), (uint32_t)junk.size() * 2), 0);
  EXPECT_EQ(audio_stream_queued(), 16000u);
  audio_request_flush();
  audio_pump(0);
  EXPECT_EQ(audio_stream_queued(), 0u);
  audio_unlock_stream();
  audio_teardown();
  remove((testing::TempDir() + "veldrun_spu_disk_audio2.raw").c_str());
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace
