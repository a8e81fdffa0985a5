// Small platform services: executable location, clock, shared libraries,
// message boxes and the XXH3 wrapper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/exe_dir.h"
#include "platform/hash_xxh3.h"
#include "platform/message_box.h"

namespace {

TEST(ExeDir, IsTheDirectoryOfThisTestProgram) {
  char path[PATH_MAX], dir[PATH_MAX];
  ASSERT_EQ(platform_exe_path(path, sizeof path), 1);
  ASSERT_EQ(platform_exe_dir(dir, sizeof dir), 1);
  EXPECT_EQ(dir[0], '/');
  // The program name is spelled out, so this check holds only while the test is built as
  // platform_misc_test.
  EXPECT_EQ(std::string(path), std::string(dir) + "/platform_misc_test");
  EXPECT_EQ(access(path, X_OK), 0);
  // A buffer too small fails cleanly instead of returning a cut path.
  char small[8] = "xxxxxxx";
  // The buffer was filled with x characters first, so the zero byte checked next must have been
  // put there by the failing call.
  EXPECT_EQ(platform_exe_dir(small, sizeof small), 0);
  EXPECT_EQ(small[0], '\0');
}

TEST(Clock, MonotonicAndSleepsAtLeastTheRequest) {
  uint64_t a = platform_clock_ns();
  platform_sleep_ms(20);
  uint64_t b = platform_clock_ns();
  // 20 ms are 20,000,000 ns. Only a lower bound is checked, because the system may wake a sleeper
  // later than it asked for.
  EXPECT_GE(b - a, 20000000u);
  platform_sleep_us(1500);
  EXPECT_GE(platform_clock_ns() - b, 1500000u);
  uint64_t ms = platform_clock_ms();
  // The millisecond reading is taken first, so time that passes between the two calls can only
  // make the right side larger. Swapping them could fail at a millisecond boundary.
  EXPECT_LE(ms, platform_clock_ns() / 1000000u);
  platform_sleep_ns(0);
  platform_sleep_until_ns(0);  // a past deadline returns at once
}

TEST(DynLib, LoadsResolvesAndReportsLoaderErrors) {
  char err[512] = "";
  void* h = platform_dl_open("libm.so.6", err, sizeof err);
  ASSERT_NE(h, nullptr) << err;
  auto cos_fn = (double (*)(double))platform_dl_sym(h, "cos", err, sizeof err);
  ASSERT_NE(cos_fn, nullptr) << err;
  EXPECT_DOUBLE_EQ(cos_fn(0.0), 1.0);
  EXPECT_EQ(platform_dl_sym(h, "veldrun_no_such_symbol", err, sizeof err), nullptr);
  EXPECT_NE(strstr(err, "veldrun_no_such_symbol"), nullptr) << err;
  // The library is closed after the last call through cos_fn, whose address need not stay valid
  // once the library is unloaded.
  EXPECT_EQ(platform_dl_close(h, err, sizeof err), 1) << err;

  EXPECT_EQ(platform_dl_open("/nonexistent/libveldrun_module.so", err, sizeof err), nullptr);
  EXPECT_NE(strstr(err, "libveldrun_module.so"), nullptr) << err;
}

// The hook receives only the title and the text and has no pointer for caller data, so what it saw
// is kept in globals.
std::string g_hook_title, g_hook_text;
void record_box(const char* title, const char* text) {
  g_hook_title = title;
  g_hook_text = text;
}

TEST(MessageBox, PrintsToStderrAndCallsTheHook) {
  testing::internal::CaptureStderr();
  platform_message_box("Disc Image Warning", "no hook yet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Disc Image Warning: no hook yet\n");

  platform_set_message_box_hook(record_box);
  testing::internal::CaptureStderr();
  platform_message_box("Settings file ignored", "broken");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Settings file ignored: broken\n");
  EXPECT_EQ(g_hook_title, "Settings file ignored");
  EXPECT_EQ(g_hook_text, "broken");
  // Hooks outlast a test, so it is taken out again to keep record_box from being called by later
  // message boxes.
  platform_set_message_box_hook(nullptr);
  EXPECT_EQ(platform_message_box_hook(), nullptr);
}

TEST(Xxh3, KnownValueAndStreamingEqualsOneShot) {
  EXPECT_EQ(xxh3_64("", 0), 0x2D06800538D394C2ull);  // published empty-input value
  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 31 + 1);
  uint64_t whole = xxh3_64(data.data(), data.size());
  Xxh3Stream* s = xxh3_stream_create();
  ASSERT_NE(s, nullptr);
  for (size_t step : {1u, 7u, 240u, 1024u}) {
    // The reset starts a new hash on the same object, so bytes from the previous step size do not
    // count.
    xxh3_stream_reset(s);
    for (size_t i = 0; i < data.size(); i += step)
      xxh3_stream_update(s, data.data() + i, std::min(step, data.size() - i));
    // How the data is cut up must not matter. With step 1024 the 3000 bytes go in as 1024, 1024
    // and 952, the last piece being trimmed by std::min.
    EXPECT_EQ(xxh3_stream_digest(s), whole) << "step " << step;
  }
  xxh3_stream_free(s);
}

}  // namespace
