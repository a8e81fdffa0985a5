// Renderer option switches without a GL context: each stores through the
// renderer's setter and reports the value in force.
#include <gtest/gtest.h>

#include <string>

#include "debug/dbg.h"
#include "tests/debug/dbg_test_support.h"

// Sends renderer option requests in a fixed sequence and compares each reply with the value that
// should then be in force. The options keep their state between requests, so a row can depend on
// the rows before it, and reordering them would change the expected replies. No renderer context
// is created, which is why the pass, frame and timing figures stay at zero.
TEST(RenderOptions, SettersClampAndReadBack) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"post_aa","mode":2})", "{\"id\":0,\"ok\":true,\"mode\":2,\"passes\":0,\"gpu_us\":0.0}"},
      {R"({"cmd":"post_aa","mode":-1})", "{\"id\":0,\"ok\":true,\"mode\":2,\"passes\":0,\"gpu_us\":0.0}"},
      {R"({"cmd":"post_aa","mode":7})", "{\"id\":0,\"ok\":true,\"mode\":0,\"passes\":0,\"gpu_us\":0.0}"},
      {R"({"cmd":"dithering","mode":2})", "{\"id\":0,\"ok\":true,\"mode\":2}"},
      {R"({"cmd":"dithering","mode":3})", "{\"id\":0,\"ok\":true,\"mode\":0}"},
      {R"({"cmd":"texture_lod","mode":1,"aniso":4})", "{\"id\":0,\"ok\":true,\"mode\":1,\"aniso\":4}"},
      // Only aniso: the LOD switch stays, the anisotropy is clamped.
      {R"({"cmd":"texture_lod","aniso":64})", "{\"id\":0,\"ok\":true,\"mode\":1,\"aniso\":16}"},
      {"texture_lod", "{\"id\":0,\"ok\":true,\"mode\":1,\"aniso\":16}"},
      {R"({"cmd":"texture_lod","mode":0})", "{\"id\":0,\"ok\":true,\"mode\":0,\"aniso\":16}"},
      {R"({"cmd":"gl_ws_ablate","mode":3})", "{\"id\":0,\"ok\":true,\"mode\":3}"},
      {R"({"cmd":"gl_ws_ablate","mode":4})", "{\"id\":0,\"ok\":true,\"mode\":0}"},
      {R"({"cmd":"fmv_chroma","on":5})", "{\"id\":0,\"ok\":true,\"on\":1,\"frames\":0,\"fmv_filter\":0}"},
      {R"({"cmd":"fmv_chroma","on":0})", "{\"id\":0,\"ok\":true,\"on\":0,\"frames\":0,\"fmv_filter\":0}"},
      {R"({"cmd":"gl_texwin_batch","on":1})", "{\"id\":0,\"ok\":true,\"on\":1}"},
      {R"({"cmd":"gl_texwin_batch","on":0})", "{\"id\":0,\"ok\":true,\"on\":0}"},
      {R"({"cmd":"gl_wide_fast","on":0})", "{\"id\":0,\"ok\":true,\"on\":0}"},
      {R"({"cmd":"gl_wide_fast","on":1})", "{\"id\":0,\"ok\":true,\"on\":1}"},
      {R"({"cmd":"accurate_blending","on":0})", "{\"id\":0,\"ok\":true,\"on\":0}"},
      {"synth_recurse", "{\"id\":0,\"ok\":false,\"error\":\"synth_recurse does nothing in this build\"}"},
  };
  // Examples of rows that build on each other: post_aa is set to 2, -1 leaves it at 2, and 7 is
  // out of range and gives 0. For texture_lod, aniso 64 is clamped to 16, and that 16 is still
  // reported when later requests give no aniso. The table leaves out the newline that ends each
  // reply, so it is added here.
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.request), std::string(c.reply) + "\n") << c.request;
  // The software back end answers its own filter modes.
  std::string f = dbg_test_run("texture_filter");
  // Only the start of the reply is compared, which leaves the filter mode itself open.
  EXPECT_EQ(f.rfind("{\"id\":0,\"ok\":true,\"mode\":", 0), 0u) << f;
}
