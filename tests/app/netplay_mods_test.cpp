// Mods on a netplay start: which path the start-up takes, with the offer
// empty as it always is in this build (no transport).
#include <gtest/gtest.h>

#include "app/netplay.h"
#include "app/netplay_mods.h"
#include "mods/mod_netplay_plans.h"
#include "mods/mod_runtime.h"
#include "../mods/mod_test_util.h"

using namespace VeldrunV4;

TEST(NetplayMods, OfferAspectClass) {
  struct Case {
    int32_t has, w, h;
    uint32_t want;
  } cases[] = {{1, 16, 9, 1}, {1, 32, 18, 1}, {1, 21, 9, 2}, {1, 4, 3, 0},
               {0, 16, 9, 0}, {1, -16, -9, 0}, {1, 16, 0, 0}};
  for (const Case& c : cases) {
    NetplayHostOffer o{};
    o.has_aspect = c.has;
    o.aspect_w = c.w;
    o.aspect_h = c.h;
    EXPECT_EQ(app_netplay_offer_aspect_class(&o), c.want) << c.w << ":" << c.h;
  }
  EXPECT_EQ(app_netplay_offer_aspect_class(nullptr), 0u);
}

namespace {

ModPackage plain_package(const std::string& id) {
  ModPackage p;
  p.format_version = 5;
  p.id = id;
  p.name = id;
  p.version = "1.0.0";
  p.targets.push_back({"*", "", ""});
  ModFeature f;
  f.id = "f";
  f.default_enabled = true;
  p.features.push_back(f);
  return p;
}

struct NetplayModsStart : ::testing::Test {
  modtest::TempDir dir;
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(mod_runtime_init(dir.path / "mods", "VLDR-00001", 0x80010000, {}, &error)) << error;
    mod_manager().catalog["a"]["1.0.0"] = plain_package("a");
    mod_manager().selections.clear();
  }
  void TearDown() override {
    mod_netplay_restore_plan();
    mod_set_netplay_plan_fingerprint("");
    mod_set_netplay_package_mods(0);
    mod_runtime().initialized = false;
  }
};

}  // namespace

// Sessions without package mods keep only own-view features: a package
// without plugins has none, so the session runs without mods.
TEST_F(NetplayModsStart, OwnViewWithoutRolesIsVanilla) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(app_netplay_activate_mods(false, (dir.path / "disc.bin").string()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(mod_netplay_package_mods(), 0);
  EXPECT_FALSE(mod_runtime().own_view);
  EXPECT_FALSE(mod_runtime().plan.ok);
  EXPECT_FALSE(mod_own_view_plugins_active());
}

// With package mods and no host offer the player's own selection runs and
// its verified fingerprint is what peers compare.
TEST_F(NetplayModsStart, PackageModsWithoutAnOfferTakeTheLanPath) {
  EXPECT_TRUE(app_netplay_activate_mods(true, (dir.path / "disc.bin").string()));
  EXPECT_EQ(mod_netplay_package_mods(), 1);
  EXPECT_TRUE(mod_runtime().plan.ok);
  EXPECT_EQ(mod_netplay_plan_fingerprint().size(), 64u);
  EXPECT_EQ(mod_netplay_plan_fingerprint(), mod_runtime().plan.fingerprint);
  EXPECT_NE(mod_netplay_saved_manager(), nullptr);
}

// Without a mods folder both paths start a session without mods.
TEST(NetplayModsNoRuntime, BothPathsSucceedWithoutMods) {
  mod_runtime().initialized = false;
  mod_set_netplay_plan_fingerprint("stale");
  EXPECT_TRUE(app_netplay_activate_mods(true, "disc.bin"));
  EXPECT_TRUE(mod_netplay_plan_fingerprint().empty());
  EXPECT_TRUE(app_netplay_activate_mods(false, "disc.bin"));
  EXPECT_FALSE(mod_runtime().own_view);
  mod_set_netplay_package_mods(0);
}
