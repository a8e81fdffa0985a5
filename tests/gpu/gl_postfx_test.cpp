// The post-effect entry points of the GL back end without a context: stored
// bloom strength, PSX_BLOOM, and the post-effect mask joining PGXP rendering.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/gl/gl.h"

namespace {

TEST(GlPostFx, BloomDrivesMaskAndPgxpRendering) {
  unsetenv("PSX_BLOOM");
  ASSERT_EQ(set_pgxp_depth(0), 0);
  // Turning bloom on needs the mask; the answer carries PGXP rendering.
  EXPECT_EQ(set_bloom(1.0f), 1);
  EXPECT_EQ(gl_postfx_mask_on(), 1);
  EXPECT_EQ(gl_pgxp_rendering_on(), 1);
  EXPECT_EQ(set_bloom(5.0f), 1);
  EXPECT_FLOAT_EQ(get_bloom(), 2.0f);
  // Off again: mask and PGXP rendering drop, unless a PGXP switch keeps it.
  EXPECT_EQ(set_bloom(-1.0f), 0);
  EXPECT_FLOAT_EQ(get_bloom(), 0.0f);
  EXPECT_EQ(gl_pgxp_rendering_on(), 0);
  EXPECT_EQ(set_pgxp_depth(1), 1);
  EXPECT_EQ(set_bloom(0.5f), 1);
  EXPECT_EQ(set_bloom(0.0f), 1);  // the mask changed: PGXP rendering joins the answer
  EXPECT_EQ(gl_postfx_mask_on(), 0);
  EXPECT_EQ(set_bloom(0.0f), 0);  // unchanged: the mask flag alone
  EXPECT_EQ(gl_pgxp_rendering_on(), 1);
  EXPECT_EQ(set_pgxp_depth(0), 0);

  // PSX_BLOOM replaces the argument; text that is not a number is ignored.
  const struct {
    const char* env;
    float arg, stored;
  } cases[] = {{"1.5", 0.0f, 1.5f}, {"9", 0.0f, 2.0f}, {"", 0.25f, 0.25f}, {"bright", 0.75f, 0.75f}};
  for (const auto& c : cases) {
    setenv("PSX_BLOOM", c.env, 1);
    set_bloom(c.arg);
    EXPECT_FLOAT_EQ(get_bloom(), c.stored) << c.env;
  }
  unsetenv("PSX_BLOOM");
  EXPECT_EQ(set_bloom(0.0f), 0);

  // The debug entry stores strength (0..2 only) and a positive threshold.
  BloomDebugRecord r{};
  bloom_debug(1.25f, 0.8f, 0, &r);
  EXPECT_FLOAT_EQ(r.strength, 1.25f);
  EXPECT_FLOAT_EQ(r.threshold, 0.8f);
  EXPECT_EQ(gl_pgxp_rendering_on(), 1);
  bloom_debug(2.5f, -1.0f, 0, &r);
  EXPECT_FLOAT_EQ(r.strength, 1.25f);
  EXPECT_FLOAT_EQ(r.threshold, 0.8f);
  bloom_debug(0.0f, 0.55f, 0, &r);
  EXPECT_EQ(gl_pgxp_rendering_on(), 0);
}

TEST(GlPostFx, NoConfiguredPreset) {
  unsetenv("PSX_POST_SHADER");
  EXPECT_EQ(post_shader(nullptr), 0);
  EXPECT_EQ(post_shader(""), 0);
  EXPECT_EQ(post_shader_active(), 0);
  // The built-in slots load without GL; a slot number out of range does not.
  EXPECT_EQ(postfx_load_preset(0), 1);
  EXPECT_EQ(postfx_load_preset(7), 0);
  gl_postfx_release();
}

}  // namespace
