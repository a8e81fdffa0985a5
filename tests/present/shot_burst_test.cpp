// Screenshot bursts: the length switch, the file names, a resize that ends a
// burst early and a burst of one written at the present that took it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "present/present_shot_burst.h"

namespace {

// Makes a w by h picture of three bytes per pixel, every byte v. The tests pass the pointer
// straight into shot_burst_add and never free it themselves.
uint8_t* frame(int w, int h, uint8_t v) {
  uint8_t* p = (uint8_t*)malloc((size_t)w * h * 3);
  memset(p, v, (size_t)w * h * 3);
  return p;
}

// A file counts only when it is longer than 8 bytes, the length of the PNG signature, so an empty
// file or a bare signature does not pass.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 8;
}

class ShotBurstTest : public ::testing::Test {
 protected:
  std::string dir;
  ShotBurst b;
  void SetUp() override {
    char tmpl[] = "/tmp/shot_burst_XXXXXX";
    // mkdtemp fills in the X characters in place, so tmpl has to be a writable array and dir is
    // copied from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // Only files this test made live here.
    for (int i = 0; i < 4; i++)
      for (int f = 0; f < 20; f++) unlink((dir + "/shot_0" + std::to_string(i) + "_r_f" + std::to_string(f) + ".png").c_str());
    // rmdir removes only an empty folder. A test that writes an index above 3, a frame above 19 or
    // a kind other than r must widen the loops above, or the folder stays behind.
    rmdir(dir.c_str());
  }
};

// Unset, empty, non-numeric, zero and negative text all give 0; 500 comes down to 240.
TEST(ShotBurstLength, ClampedToTwoHundredForty) {
  struct {
    const char* text;
    int length;
  } cases[] = {{nullptr, 0}, {"", 0}, {"abc", 0}, {"0", 0}, {"-3", 0}, {"1", 1}, {"3", 3}, {"240", 240}, {"500", 240}};
  for (const auto& c : cases) EXPECT_EQ(shot_burst_length(c.text), c.length) << (c.text ? c.text : "(unset)");
}

TEST_F(ShotBurstTest, ThreeFramesWrittenTogetherWithIndexKindAndFrame) {
  shot_burst_init(&b, 3);
  std::string base = dir + "/shot";
  shot_burst_begin(&b, base.c_str(), 4, 2);
  // The add call returns -1 while the burst still needs frames, 1 once all are written and 0 when
  // it ends without full success.
  EXPECT_EQ(shot_burst_add(&b, frame(4, 2, 10), 4, 2, 'r', 7), -1);
  EXPECT_TRUE(shot_burst_running(&b));
  EXPECT_FALSE(exists(base + "_00_r_f7.png")) << "nothing is written before the last frame";
  EXPECT_EQ(shot_burst_add(&b, frame(4, 2, 20), 4, 2, 'r', 8), -1);
  EXPECT_EQ(shot_burst_add(&b, frame(4, 2, 30), 4, 2, 'r', 9), 1);
  EXPECT_FALSE(shot_burst_running(&b));
  EXPECT_TRUE(exists(base + "_00_r_f7.png"));
  EXPECT_TRUE(exists(base + "_01_r_f8.png"));
  EXPECT_TRUE(exists(base + "_02_r_f9.png"));
}

TEST_F(ShotBurstTest, ResizeWritesWhatWasTakenAndReportsNotWritten) {
  shot_burst_init(&b, 3);
  std::string base = dir + "/shot";
  shot_burst_begin(&b, base.c_str(), 4, 2);
  EXPECT_EQ(shot_burst_add(&b, frame(4, 2, 10), 4, 2, 'r', 1), -1);
  // The 6 x 2 frame does not match the 4 x 2 given at the start, so the burst ends with only frame
  // 1 on disk.
  EXPECT_EQ(shot_burst_add(&b, frame(6, 2, 10), 6, 2, 'r', 2), 0);
  EXPECT_TRUE(exists(base + "_00_r_f1.png"));
  EXPECT_FALSE(exists(base + "_01_r_f2.png"));
  EXPECT_FALSE(shot_burst_running(&b));
}

TEST_F(ShotBurstTest, BurstOfOneIsWrittenAtOnceAndUnreadFramesFail) {
  shot_burst_init(&b, shot_burst_length("1"));
  std::string base = dir + "/shot";
  shot_burst_begin(&b, base.c_str(), 4, 2);
  // With a length of one the first frame is also the last, so no -1 comes before the 1.
  EXPECT_EQ(shot_burst_add(&b, frame(4, 2, 10), 4, 2, 'r', 5), 1);
  EXPECT_TRUE(exists(base + "_00_r_f5.png"));
  // A frame that could not be read ends the burst as not written.
  shot_burst_begin(&b, base.c_str(), 4, 2);
  EXPECT_EQ(shot_burst_add(&b, nullptr, 4, 2, 'r', 6), 0);
  // An unwritable folder fails too.
  std::string nowhere = dir + "/missing/shot";
  shot_burst_begin(&b, nowhere.c_str(), 4, 2);
  EXPECT_EQ(shot_burst_add(&b, frame(4, 2, 10), 4, 2, 'r', 7), 0);
}

}  // namespace
