// The OpenGL present ring command: the last n records oldest first, with the
// path named and every field in its place.
#include <gtest/gtest.h>

#include <string>

#include "gpu/gl/gl_diag_entry.h"
#include "tests/debug/dbg_test_support.h"

// Pushes three records into the present ring, asks for the last two and matches the reply as text.
// The ring's total is read before the pushes, so the expected total and sequence numbers are
// relative to what it had already counted.
TEST(GlRingCommands, PresentRingShowsTheLastRecordsOldestFirst) {
  const uint64_t base = pres_total();
  for (int i = 0; i < 3; i++) {
    GlPresentRecord r{};
    r.frame = 10u + (uint32_t)i;
    r.tick_ms = 500u + (uint32_t)i;
    // The three paths are 0, 3 and 9. With n at 2 the first record is left out, so the rows
    // checked below read "blank" and "?".
    r.path = i == 2 ? 9 : (uint8_t)(i * 3);  // vram, blank, unknown
    r.src[0] = 0, r.src[1] = 256, r.src[2] = 320, r.src[3] = 240;
    r.image[0] = -4, r.image[1] = 0, r.image[2] = 648, r.image[3] = 480;
    r.rgb[0] = 1, r.rgb[1] = 2, r.rgb[2] = 3;
    r.gl_error = 1282;
    r.src_rgb[0] = 7, r.src_rgb[1] = 8, r.src_rgb[2] = 9;
    r.src_probed = 1;
    gl_present_ring_push(&r);
  }
  const std::string reply = dbg_test_run(R"({"cmd":"gl_present_ring","n":2})");
  const std::string total = "\"total\":" + std::to_string(base + 3) + ",";
  EXPECT_NE(reply.find(total), std::string::npos) << reply;
  // Sequence numbers start at zero: from a base of 5 the pushes get 5, 6 and 7, and the total
  // becomes 8.
  const std::string s1 = std::to_string(base + 1), s2 = std::to_string(base + 2);
  const std::string events = "\"events\":[[" + s1 +
                             ",11,\"blank\",501,[0,256,320,240],[-4,0,648,480],[1,2,3],1282,[7,8,9,1]],[" + s2 +
                             ",12,\"?\",502,[0,256,320,240],[-4,0,648,480],[1,2,3],1282,[7,8,9,1]]]}";
  EXPECT_NE(reply.find(events), std::string::npos) << reply;
}
