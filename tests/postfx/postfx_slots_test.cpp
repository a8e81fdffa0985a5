// Preset slots: loading on first use with the status and refusal lines, the
// configured path and its PSX_POST_SHADER latch, bloom strength and the
// post-effect mask decision.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "postfx/postfx_slots.h"

namespace fs = std::filesystem;

namespace {

// Captures what one call prints.
struct Log {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  std::string take() {
    fflush(f);
    std::string s(buf, len);
    fclose(f);
    free(buf);
    buf = nullptr;
    len = 0;
    f = open_memstream(&buf, &len);
    return s;
  }
  ~Log() {
    fclose(f);
    free(buf);
  }
};

struct Slots {
  PostFxSlots s;
  Slots() { postfx_slots_init(&s); }
  ~Slots() { postfx_slots_free(&s); }
};

class PostFxSlotsTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("postfx_slots_" + std::to_string(getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

const char kMaskPreset[] =
    "pfx 1\n"
    "pass glow\nshader builtin:bloom_bright\ninput u_tex source_down\ninput u_mask mask\nscale 0.5\n"
    "pass out\nshader builtin:bloom_composite\ninput u_bloom previous\ninput u_mask mask\nblend screen\n";
const char kPlainPreset[] = "pfx 1\npass only\nshader builtin:fxaa\ninput u_tex source\n";

TEST_F(PostFxSlotsTest, BuiltinSlotsLoadOnceAndQuietly) {
  Slots t;
  Log log;
  const struct {
    int slot, passes, mask;
  } cases[] = {{kPostFxSlotBloom, 8, 1}, {kPostFxSlotFxaa, 1, 0}, {kPostFxSlotFxaaHq, 1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(postfx_slot_load(&t.s, c.slot, log.f), 1) << c.slot;
    EXPECT_EQ(t.s.presets[c.slot].pass_count, c.passes) << c.slot;
    EXPECT_EQ(t.s.presets[c.slot].uses_mask, c.mask) << c.slot;
    EXPECT_EQ(postfx_slot_load(&t.s, c.slot, log.f), 1) << c.slot;
  }
  EXPECT_EQ(log.take(), "");
  EXPECT_EQ(postfx_slot_load(&t.s, 4, log.f), 0);
  EXPECT_EQ(postfx_slot_load(&t.s, -1, log.f), 0);
  // No configured path: the player's slot is not tried by choosing.
  postfx_choose_preset(&t.s, nullptr, nullptr, log.f);
  EXPECT_EQ(log.take(), "");
  EXPECT_EQ(postfx_player_active(&t.s), 0);
}

TEST_F(PostFxSlotsTest, PlayerPresetStatusLines) {
  Slots t;
  Log log;
  std::string masked = write("glow.pfx", kMaskPreset);
  std::string plain = write("plain.pfx", kPlainPreset);
  postfx_choose_preset(&t.s, masked.c_str(), nullptr, log.f);
  EXPECT_EQ(log.take(), "veldrun: post shader '" + masked + "' (2 passes, mask)\n");
  EXPECT_EQ(postfx_player_active(&t.s), 1);
  EXPECT_EQ(postfx_mask_wanted(&t.s, 0), 1);

  // Choosing again starts the slot afresh.
  postfx_choose_preset(&t.s, plain.c_str(), nullptr, log.f);
  EXPECT_EQ(log.take(), "veldrun: post shader '" + plain + "' (1 passes)\n");
  EXPECT_EQ(postfx_mask_wanted(&t.s, 0), 0);

  // A missing file fails once; the failure sticks until the path is chosen again.
  std::string missing = (dir / "none.pfx").string();
  postfx_choose_preset(&t.s, missing.c_str(), nullptr, log.f);
  EXPECT_EQ(log.take(), "veldrun: post effect '" + missing + "' not loaded: cannot open '" + missing + "'\n");
  EXPECT_EQ(postfx_player_active(&t.s), 0);
  EXPECT_EQ(t.s.presets[kPostFxSlotPlayer].pass_count, 0);
  EXPECT_EQ(postfx_slot_load(&t.s, kPostFxSlotPlayer, log.f), 0);
  EXPECT_EQ(log.take(), "");
  write("none.pfx", kPlainPreset);
  EXPECT_EQ(postfx_slot_load(&t.s, kPostFxSlotPlayer, log.f), 0);
  postfx_choose_preset(&t.s, missing.c_str(), nullptr, log.f);
  EXPECT_EQ(log.take(), "veldrun: post shader '" + missing + "' (1 passes)\n");
  EXPECT_EQ(postfx_player_active(&t.s), 1);

  // A bad preset names the parser's message; nothing stays loaded.
  std::string bad = write("bad.pfx", "pfx 2\n");
  postfx_choose_preset(&t.s, bad.c_str(), nullptr, log.f);
  EXPECT_EQ(log.take(), "veldrun: post effect '" + bad + "' not loaded: line 1: expected 'pfx 1' first\n");
  EXPECT_EQ(postfx_player_active(&t.s), 0);

  // An empty setting turns the configured preset off.
  postfx_choose_preset(&t.s, "", nullptr, log.f);
  EXPECT_EQ(log.take(), "");
  EXPECT_EQ(t.s.path[0], 0);
}

TEST_F(PostFxSlotsTest, EnvironmentPresetIsLatched) {
  Slots t;
  Log log;
  std::string from_env = write("env.pfx", kMaskPreset);
  std::string other = write("other.pfx", kPlainPreset);
  postfx_choose_preset(&t.s, other.c_str(), from_env.c_str(), log.f);
  EXPECT_EQ(log.take(), "veldrun: post shader '" + from_env + "' (2 passes, mask)\n");
  // Later calls, with or without the variable, keep the environment's preset loaded.
  postfx_choose_preset(&t.s, other.c_str(), nullptr, log.f);
  postfx_choose_preset(&t.s, "", other.c_str(), log.f);
  EXPECT_EQ(log.take(), "");
  EXPECT_EQ(std::string(t.s.path), from_env);
  EXPECT_EQ(postfx_player_active(&t.s), 1);

  // A preset loaded from the setting does not outlive the environment taking over.
  Slots u;
  postfx_choose_preset(&u.s, other.c_str(), nullptr, log.f);
  postfx_choose_preset(&u.s, other.c_str(), from_env.c_str(), log.f);
  EXPECT_EQ(u.s.presets[kPostFxSlotPlayer].pass_count, 2);
  EXPECT_EQ(u.s.presets[kPostFxSlotPlayer].uses_mask, 1);
}

TEST_F(PostFxSlotsTest, OverlongPathIsRefusedNotCut) {
  Slots t;
  Log log;
  // The first 1023 characters name a real file: cutting would load it.
  std::string sub = dir.string();
  while (1023 - sub.size() - 1 > 250) sub += "/" + std::string(200, 'd');
  std::string real = sub + "/" + std::string(1023 - sub.size() - 1, 'p');
  ASSERT_EQ(real.size(), 1023u);
  fs::create_directories(sub);
  std::ofstream(real) << kPlainPreset;
  std::string longer = real + ".pfx";
  postfx_choose_preset(&t.s, longer.c_str(), nullptr, log.f);
  EXPECT_NE(log.take().find("not loaded: preset path longer than 1023 characters"), std::string::npos);
  EXPECT_EQ(postfx_player_active(&t.s), 0);
  postfx_choose_preset(&t.s, nullptr, longer.c_str(), log.f);
  EXPECT_NE(log.take().find("preset path longer than 1023 characters"), std::string::npos);
  EXPECT_EQ(postfx_player_active(&t.s), 0);
}

TEST(PostFxBloom, StrengthClampAndEnvironmentText) {
  Slots t;
  EXPECT_FLOAT_EQ(t.s.bloom_threshold, 0.55f);
  const struct {
    float in, out;
  } store[] = {{-1.0f, 0.0f}, {0.5f, 0.5f}, {2.0f, 2.0f}, {3.0f, 2.0f}, {NAN, 0.0f}, {INFINITY, 2.0f}};
  for (const auto& c : store) {
    postfx_store_bloom(&t.s, c.in);
    EXPECT_FLOAT_EQ(t.s.bloom_strength, c.out) << c.in;
  }
  const struct {
    const char* text;
    int ok;
    float value;
  } parse[] = {{"1", 1, 1.0f}, {"0.25 ", 1, 0.25f}, {"-3", 1, -3.0f}, {"", 0, 0}, {"abc", 0, 0}, {"1x", 0, 0}};
  for (const auto& c : parse) {
    float v = -9.0f;
    EXPECT_EQ(postfx_parse_bloom(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_FLOAT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(PostFxBloom, MaskFollowsBloomAndLoadedPresets) {
  Slots t;
  Log log;
  EXPECT_EQ(postfx_mask_wanted(&t.s, 0), 0);
  postfx_store_bloom(&t.s, 0.1f);
  EXPECT_EQ(postfx_mask_wanted(&t.s, 0), 1);
  postfx_store_bloom(&t.s, 0.0f);
  // The built-in anti-aliasing presets read no mask, loaded or not.
  for (int slot : {kPostFxSlotFxaa, kPostFxSlotFxaaHq}) ASSERT_EQ(postfx_slot_load(&t.s, slot, log.f), 1);
  for (int mode : {0, 1, 2}) EXPECT_EQ(postfx_mask_wanted(&t.s, mode), 0) << mode;
  // A loaded anti-aliasing slot that reads the mask counts only in its own mode.
  t.s.presets[kPostFxSlotFxaaHq].uses_mask = 1;
  EXPECT_EQ(postfx_mask_wanted(&t.s, 1), 0);
  EXPECT_EQ(postfx_mask_wanted(&t.s, 2), 1);
}

}  // namespace
