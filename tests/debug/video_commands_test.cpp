// The video, texture-pack and dynamic-resolution commands through the
// command table, on the software back end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "debug/dbg.h"
#include "gpu/gpu_backend.h"
#include "tests/debug/dbg_test_support.h"
#include "textures/texpack.h"

namespace {

// These tests check the replies of the video_info, hd_textures and dynres commands with back end 0
// selected, which reports itself as software. The texture tests open a pack session on a temporary
// directory with texpack_session_open, change it by command, and check the result in the reply
// and, in places, through the texpack getters. The session and the selected video source are
// global, so the fixture closes and clears them after each test.
struct VideoCommands : ::testing::Test {
  CpuContext cpu;
  std::string root;
  void SetUp() override {
    dbg_test_machine(&cpu);
    gpu_select_backend(0);
    // The process id keeps test programs running at the same time out of each other's directory.
    // Tests within one process share the name, so leftovers are removed before each test as well
    // as after it.
    root = (std::filesystem::temp_directory_path() / ("veldrun_dbg_pack_" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(root);
  }
  void TearDown() override {
    // The session is closed before the directory it was opened on is deleted.
    texpack_session_close();
    dbg_set_video_source(nullptr);
    std::filesystem::remove_all(root);
  }
  static bool has(const std::string& reply, const std::string& part) { return reply.find(part) != std::string::npos; }
};

TEST_F(VideoCommands, VideoInfoOnTheSoftwareBackEnd) {
  std::string r = dbg_test_run(R"({"cmd":"video_info","id":1})");
  EXPECT_TRUE(has(r, "{\"id\":1,\"ok\":true,\"dynamic\":0,")) << r;
  EXPECT_TRUE(has(r, "\"backend\":\"software\",")) << r;
  EXPECT_TRUE(has(r, "\"gl\":0,")) << r;
  // The closing brace and newline are part of the match, so aspect_den must stay the last field of
  // the reply.
  EXPECT_TRUE(has(r, "\"hires_window_mib\":0,\"aspect_num\":4,\"aspect_den\":3}\n")) << r;
}

TEST_F(VideoCommands, HdTexturesReportsRefusesAndSwitches) {
  // Without a pack: a report, and switches are refused.
  std::string r = dbg_test_run(R"({"cmd":"hd_textures","id":1})");
  EXPECT_TRUE(has(r, "{\"id\":1,\"ok\":true,\"root\":\"\",\"active\":false,\"replacements\":false,\"dump\":false,"))
      << r;
  EXPECT_TRUE(has(r, "\"backend\":\"software\",\"replacement_backend_supported\":false,")) << r;
  // A switch needs a configured pack, whereas the plain report above works without one. This check
  // therefore has to run before the session is opened.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"hd_textures","id":2,"dump":1})"),
            "{\"id\":2,\"ok\":false,\"error\":\"no texture pack is configured; enable the mod and click Play\"}\n");

  char err[256] = "";
  // The session starts with replacements on and dumping off, which the two getters confirm further
  // down. The directory has not been created at this point, and opening must still succeed.
  ASSERT_TRUE(texpack_session_open(root.c_str(), 1, 0, err, sizeof err)) << err;
  // Bad values are refused before the session is touched.
  struct Bad {
    const char* request;
  } bad[] = {{R"({"cmd":"hd_textures","id":3,"replacements":2})"},
             {R"({"cmd":"hd_textures","id":3,"dump":-2})"},
             {R"({"cmd":"hd_textures","id":3,"dump":7,"reload":1})"}};
  // The last case pairs a bad dump value with a valid reload, and the whole request is refused.
  for (const Bad& b : bad)
    EXPECT_EQ(dbg_test_run(b.request), "{\"id\":3,\"ok\":false,\"error\":\"replacements and dump must be 0 or 1\"}\n")
        << b.request;
  // These read the session itself: the refused requests must leave both switches as they were
  // opened.
  EXPECT_EQ(texpack_dump_enabled(), 0);
  EXPECT_EQ(texpack_replacements_enabled(), 1);

  // Only dump is named in the request, so replacements must keep its value.
  r = dbg_test_run(R"({"cmd":"hd_textures","id":4,"dump":1})");
  EXPECT_TRUE(has(r, "\"root\":\"" + root + "\",\"active\":true,\"replacements\":true,\"dump\":true,")) << r;
  EXPECT_EQ(texpack_dump_enabled(), 1);
  // Replacements off reopens the session and keeps dumping.
  r = dbg_test_run(R"({"cmd":"hd_textures","id":5,"replacements":0})");
  EXPECT_TRUE(has(r, "\"replacements\":false,\"dump\":true,")) << r;
  // A reload on its own names no switch and is still accepted.
  r = dbg_test_run(R"({"cmd":"hd_textures","id":6,"reload":1})");
  EXPECT_TRUE(has(r, "{\"id\":6,\"ok\":true,")) << r;
  EXPECT_TRUE(has(r, "\"diagnostic\":\"")) << r;
}

TEST_F(VideoCommands, HdTexturesOnAnHdAssetPack) {
  std::filesystem::create_directories(root);
  // The second and third names give the same key, 1 and 2, once leading zeros and the case of the
  // extension are ignored. That leaves the first file as the single usable replacement. The
  // contents are not real images, so the count cannot depend on decoding them.
  for (const char* name : {"/0000ABCD-00000000.png", "/00000001-00000002.png", "/1-2.PNG"})
    std::ofstream(root + name) << "image";
  char err[256] = "";
  ::testing::internal::CaptureStdout();
  // Standard output is captured around the opening and then dropped, which keeps anything printed
  // there out of the test log.
  ASSERT_TRUE(texpack_session_open(root.c_str(), 1, 0, err, sizeof err)) << err;
  ::testing::internal::GetCapturedStdout();
  std::string r = dbg_test_run(R"({"cmd":"hd_textures","id":1})");
  EXPECT_TRUE(has(r, "\"active\":true,\"replacements\":true,\"dump\":false,\"format\":1,")) << r;
  EXPECT_TRUE(has(r, "\"replacement_count\":1,")) << r;  // the ambiguous key is not usable
  // Turning dumping on must not change the detected format, which stays 1.
  r = dbg_test_run(R"({"cmd":"hd_textures","id":2,"dump":1})");
  EXPECT_TRUE(has(r, "\"dump\":true,\"format\":1,")) << r;
}

TEST_F(VideoCommands, DynamicResolutionAnswersWithoutAGovernor) {
  // The cases fix which check answers first. A missing or negative scale is refused as bad input,
  // a valid scale of 2 is refused because the feature is off, and scale 0 succeeds even then
  // because it only releases a forced level. In the same way, dynres_check asks for seq before it
  // reports that scale steps are not available.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"dynres_force","id":1})", "{\"id\":1,\"ok\":false,\"error\":\"need scale (0 releases)\"}\n"},
      {R"({"cmd":"dynres_force","id":1,"scale":-1})", "{\"id\":1,\"ok\":false,\"error\":\"need scale (0 releases)\"}\n"},
      {R"({"cmd":"dynres_force","id":2,"scale":2})", "{\"id\":2,\"ok\":false,\"error\":\"dynamic resolution is not on\"}\n"},
      {R"({"cmd":"dynres_force","id":3,"scale":0})", "{\"id\":3,\"ok\":true,\"level\":1,\"forced\":0}\n"},
      {R"({"cmd":"dynres_check","id":4})", "{\"id\":4,\"ok\":false,\"error\":\"need seq\"}\n"},
      {R"({"cmd":"dynres_check","id":5,"seq":"2,1"})",
       "{\"id\":5,\"ok\":false,\"error\":\"runtime scale steps are not available\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.request), c.reply) << c.request;
  std::string r = dbg_test_run(R"({"cmd":"dynres","id":6})");
  // While the feature is off the reply ends after enabled, with no further fields.
  EXPECT_EQ(r, "{\"id\":6,\"ok\":true,\"enabled\":0}\n");
}

}  // namespace
