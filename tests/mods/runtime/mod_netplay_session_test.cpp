// Entering a netplay session with mods, with the host offer and the title
// profile filled in directly (this build has no netplay transport): the
// host's plan, LAN mods, the title profile and its settings identity, and
// the way back to the player's own selection.
#include <gtest/gtest.h>

#include <cstring>

#include "app/netplay.h"
#include "mods/mod_netplay_plans.h"
#include "mods/mod_netplay_profile.h"
#include "mods/mod_runtime.h"
#include "mods/mod_selection.h"
#include "mods/mod_version.h"
#include "mods/plugin_registry.h"
#include "../mod_test_util.h"

using namespace VeldrunV4;

namespace {

// The range is 0 to 9 and the default is passed as text, the form in which option values are also
// stored in selections.
ModOption integer_option(const std::string& feature, const std::string& id, const std::string& def) {
  ModOption o;
  o.feature = feature;
  o.id = id;
  o.type = kModOptionInteger;
  o.default_value = def;
  o.min = 0;
  o.max = 9;
  return o;
}

// Features f and g; f has options n and m.
ModPackage package(const std::string& id) {
  ModPackage p;
  p.format_version = 5;
  p.id = id;
  p.name = id;
  p.version = "1.0.0";
  p.targets.push_back({"*", "", ""});
  for (const char* fid : {"f", "g"}) {
    ModFeature f;
    f.id = fid;
    // Both features are on by default. A feature the host leaves out therefore has to be switched
    // off explicitly when its offer is applied.
    f.default_enabled = true;
    p.features.push_back(f);
  }
  p.options = {integer_option("f", "n", "1"), integer_option("f", "m", "2")};
  return p;
}

// The options text names the enabled features separated by commas, each with its values, as in
// f=n~3 for feature f with option n set to 3. Longer strings are cut to the field and still
// terminated.
void put(NetplayOfferPackage& e, const char* id, const char* version, const char* options) {
  snprintf(e.package_id, sizeof e.package_id, "%s", id);
  snprintf(e.version, sizeof e.version, "%s", version);
  snprintf(e.options, sizeof e.options, "%s", options);
}

struct NetplaySession : ::testing::Test {
  modtest::TempDir dir;
  NetplayHostOffer offer{};
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(mod_runtime_init(dir.path / "mods", "VLDR-00001", 0x80010000, {}, &error)) << error;
    // Packages go straight into the in-memory catalog, so no mod files are needed on disk.
    for (const char* id : {"a", "b"}) mod_manager().catalog[id]["1.0.0"] = package(id);
    mod_manager().selections.clear();
    offer.valid = 1;
  }
  // The saved manager, the profile hooks, the plan fingerprint and the runtime all outlive the
  // fixture, so each is reset here.
  void TearDown() override {
    mod_netplay_restore_plan();
    mod_set_title_profile_ops(nullptr);
    mod_set_netplay_plan_fingerprint("");
    mod_runtime().initialized = false;
  }
  // The fingerprint this machine resolves for a selection, computed on the side.
  std::string fingerprint_of(const ModSelections& selections) {
    // The resolver reads the live manager, so the selections are swapped in for the call and the
    // player's are put back before returning.
    ModSelections player = mod_manager().selections;
    mod_manager().selections = selections;
    const std::string f = mod_netplay_verified_content_fingerprint();
    mod_manager().selections = player;
    return f;
  }
};

}  // namespace

TEST_F(NetplaySession, HostPlanWithoutPackagesIsVanillaAndMissingFingerprintChangesNothing) {
  // Zero and a negative count both mean that the host plays without mods. The call succeeds, drops
  // the old fingerprint and leaves no active plan.
  for (int32_t count : {0, -1}) {
    mod_set_netplay_plan_fingerprint("old");
    offer.package_count = count;
    std::string error = "x";
    EXPECT_TRUE(mod_netplay_apply_host_plan_offer(offer, dir.path / "disc.bin", &error)) << count;
    EXPECT_TRUE(mod_netplay_plan_fingerprint().empty());
    EXPECT_FALSE(mod_runtime().plan.ok);
  }
  offer.package_count = 1;
  put(offer.packages[0], "a", "1.0.0", "");
  mod_set_netplay_plan_fingerprint("old");
  std::string error;
  // Refused before the session state is touched: the old fingerprint stays and no player selection
  // has been saved.
  EXPECT_FALSE(mod_netplay_apply_host_plan_offer(offer, dir.path / "disc.bin", &error));
  EXPECT_EQ(error, "Netplay mod plan is missing its fingerprint.");
  EXPECT_EQ(mod_netplay_plan_fingerprint(), "old");
  EXPECT_EQ(mod_netplay_saved_manager(), nullptr);
}

TEST_F(NetplaySession, HostPlanTakesTheHostsFeaturesAndValuesAndRestoreGivesThePlayersBack) {
  mod_manager().selections["a"].features["f"] = {true, true, {{"n", "7"}}, {}};
  const ModSelections player = mod_manager().selections;
  // The host: a's f with n=3 (m unnamed keeps the player's... default), g off; b not offered.
  ModSelections host;
  // Spells out in full what the offer implies: features the host does not name are off, and m
  // keeps its default of 2. The offer is accepted if resolving it on this machine gives the same
  // fingerprint.
  host["a"].features["f"] = {true, true, {{"n", "3"}}, {}};
  host["a"].features["g"] = {false, true, {}, {}};
  host["b"].features["f"] = {false, true, {}, {}};
  host["b"].features["g"] = {false, true, {}, {}};
  offer.package_count = 1;
  snprintf(offer.fingerprint, sizeof offer.fingerprint, "%s", fingerprint_of(host).c_str());
  // Names f and n alone, and leaves out g, m and the whole of package b.
  put(offer.packages[0], "a", "1.0.0", "f=n~3");
  std::string error;
  ASSERT_TRUE(mod_netplay_apply_host_plan_offer(offer, dir.path / "disc.bin", &error)) << error;
  EXPECT_TRUE(mod_runtime().plan.ok);
  EXPECT_EQ(mod_netplay_plan_fingerprint(), std::string(offer.fingerprint));
  EXPECT_EQ(mod_manager_option_value(mod_manager(), "a", "f", "n"), "3");
  EXPECT_FALSE(mod_feature_enabled(mod_manager(), "a", "g"));
  EXPECT_FALSE(mod_feature_enabled(mod_manager(), "b", "f"));  // not offered: off
  // During the session the player's own manager is kept aside, with n still at 7 while the live
  // one says 3.
  ASSERT_NE(mod_netplay_saved_manager(), nullptr);
  EXPECT_EQ(mod_netplay_saved_manager()->selections.at("a").features.at("f").values.at("n"), "7");

  // Puts the saved manager back and drops it, along with the session's plan and fingerprint. b/f
  // is on again through its default, as the player never selected it.
  mod_netplay_restore_plan();
  EXPECT_EQ(mod_netplay_saved_manager(), nullptr);
  EXPECT_EQ(mod_manager_option_value(mod_manager(), "a", "f", "n"), "7");
  EXPECT_TRUE(mod_feature_enabled(mod_manager(), "b", "f"));
  EXPECT_TRUE(mod_netplay_plan_fingerprint().empty());
  EXPECT_FALSE(mod_runtime().plan.ok);
}

TEST_F(NetplaySession, HostPlanRefusalsRestoreTheSelectionAndFingerprint) {
  mod_manager().selections["a"].features["f"] = {true, true, {{"n", "7"}}, {}};
  mod_set_netplay_plan_fingerprint("before");
  // A well-formed fingerprint that the resolved plan does not have. It gets the offers past the
  // missing-fingerprint check, and the last case, which is otherwise valid, fails on it.
  snprintf(offer.fingerprint, sizeof offer.fingerprint, "%s", std::string(64, 'e').c_str());
  struct Case {
    const char* id;
    const char* version;
    const char* options;
    const char* error;
  } cases[] = {
      {"a", "1.0.0", "f=n~3,zz", "a: unknown netplay feature zz"},
      {"a", "1.0.0", "f=n~3++m~1", "a/f: malformed option in netplay mod plan"},
      {"a", "2.0.0", "", nullptr},  // a version this machine lacks: the selection layer's own text
      {"c", "", "", "c is not installed"},
      {"a", "1.0.0", "f=n~4", "this machine resolves the session's mods differently from the host"},
  };
  // The cases share one manager, so each also relies on the rollback of the one before it.
  for (const Case& c : cases) {
    offer.package_count = 1;
    put(offer.packages[0], c.id, c.version, c.options);
    std::string error;
    EXPECT_FALSE(mod_netplay_apply_host_plan_offer(offer, dir.path / "disc.bin", &error)) << c.options;
    if (c.error) {
      // Compares just the start of the message, so a case may give a prefix of the full text.
      EXPECT_EQ(error.substr(0, strlen(c.error)), c.error) << c.options;
    }
    EXPECT_FALSE(error.empty());
    // A refusal must leave nothing of the offer behind: n is 7 and not the offered value, b is
    // still on, and the earlier fingerprint is back rather than cleared.
    EXPECT_EQ(mod_manager_option_value(mod_manager(), "a", "f", "n"), "7") << c.options;
    EXPECT_TRUE(mod_feature_enabled(mod_manager(), "b", "f")) << c.options;
    EXPECT_EQ(mod_netplay_plan_fingerprint(), "before") << c.options;
    EXPECT_EQ(mod_netplay_saved_manager(), nullptr);
  }
}

TEST(NetplayOffer, CountIsClampedAndTextsEndAtTheirField) {
  static NetplayHostOffer offer;
  memset(&offer, 'x', sizeof offer);  // no terminator anywhere
  offer.valid = 1;
  offer.package_count = 40;
  const NetplayOfferView v = mod_netplay_offer_view(offer);
  // A count of 40 is cut to the 12 packages the view accepts.
  EXPECT_EQ(v.packages.size(), 12u);
  // With no terminator in the field, the text has to stop at the field's size instead of running
  // on into the next one.
  EXPECT_EQ(v.fingerprint, std::string(sizeof offer.fingerprint, 'x'));
  EXPECT_EQ(v.packages[11].options.size(), sizeof offer.packages[11].options);
  EXPECT_EQ(v.packages[0].package_id.size(), sizeof offer.packages[0].package_id);
  // A negative count gives an empty list and must not turn into a huge unsigned size.
  offer.package_count = -3;
  EXPECT_TRUE(mod_netplay_offer_view(offer).packages.empty());
}

TEST(NetplaySettingsIdentity, TextIsTagPackageVersionFeatureAndSortedOptions) {
  // The options are given with b first and come out with a first, so the order in which a player
  // set them cannot change the identity. The ~ inside a value is kept as it is.
  const std::string text = mod_netplay_settings_identity_text("pkg", "1.2.0", "net", {{"b", "2"}, {"a", "x~y"}});
  // Takes the text up to and including its first line break: 23 printable characters and the break
  // make 24.
  const std::string tag = text.substr(0, text.find('\n') + 1);
  EXPECT_EQ(tag.size(), 24u);
  for (char c : tag.substr(0, 23)) EXPECT_TRUE(c >= 0x20 && c < 0x7F);
  EXPECT_EQ(text.substr(24), "pkg\n1.2.0\nnet\na=x~y\nb=2\n");
  const std::string id = mod_netplay_settings_identity("pkg", "1.2.0", "net", {{"b", "2"}, {"a", "x~y"}});
  // The identity is the SHA-256 of that text in hex, which is why changing a single option value
  // gives a different identity.
  EXPECT_EQ(id, mod_sha256_hex(text));
  EXPECT_EQ(id.size(), 64u);
}

namespace {

ModTitleProfile g_profile;
const ModTitleProfile* g_installed = nullptr;
std::string g_identity;
bool g_active = false;
const ModTitleProfileOps kOps = {
    [] { return g_installed; },
    [](const char* text) {
      g_identity = text;
      return true;
    },
    [](bool on) { g_active = on; },
    [] { return g_active; },
    [](const char*, char out[65]) {
      // Writes 64 characters and the terminator, which fills the 65-byte buffer exactly. The fixed
      // value can be recognised later in the plan's fingerprint.
      snprintf(out, 65, "%s", std::string(64, 'd').c_str());
      return true;
    },
};
// Empty because the profile looks for a registered plugin by its id and these tests never start
// it.
void sim_activate() {}

}  // namespace

TEST_F(NetplaySession, TitleProfileWithoutSettings) {
  std::string error;
  EXPECT_TRUE(mod_netplay_apply_title_profile_offer(offer, dir.path / "disc.bin", &error));  // none installed
  plugin_register_activate("t.sim", sim_activate);
  g_profile = ModTitleProfile{};
  g_profile.id = "duel";
  g_profile.simulation_plugin = "t.sim";
  g_installed = &g_profile;
  mod_set_title_profile_ops(&kOps);
  // Without a host offer, the call below still goes through the installed profile instead of
  // ending up with no plan.
  offer.valid = 0;
  ASSERT_TRUE(mod_netplay_apply_host_plan_offer(offer, dir.path / "disc.bin", &error)) << error;
  const ResolvedModPlan& plan = mod_runtime().plan;
  // The profile's plan consists of its simulation plugin alone. As it declares no settings, the
  // plan takes the profile id as its fingerprint and no identity text is handed to the hooks.
  ASSERT_EQ(plan.plugins.size(), 1u);
  EXPECT_EQ(plan.plugins[0].plugin, "t.sim");
  EXPECT_EQ(plan.fingerprint, "duel");
  EXPECT_TRUE(g_identity.empty());
  EXPECT_TRUE(g_active);

  // A count of -1 is refused here, although it means no mods when no profile is installed. A
  // profile without settings has nothing that a package could set.
  for (int32_t count : {1, -1}) {
    offer.valid = 1;
    offer.package_count = count;
    EXPECT_FALSE(mod_netplay_apply_title_profile_offer(offer, dir.path / "disc.bin", &error));
    EXPECT_EQ(error, "Title netplay profile does not accept package mod plans") << count;
  }
  // The offer is withdrawn again, so the one thing left to fail is the lookup of the plugin id.
  g_profile.simulation_plugin = "t.absent";
  offer.valid = 0;
  EXPECT_FALSE(mod_netplay_apply_title_profile_offer(offer, dir.path / "disc.bin", &error));
  EXPECT_EQ(error, "Title netplay simulation plugin is not registered");
  g_installed = nullptr;
}

TEST_F(NetplaySession, TitleProfileSettingsFromTheHostTakeDefaultsForUnnamedOptions) {
  plugin_register_activate("t.sim", sim_activate);
  g_profile = ModTitleProfile{};
  g_profile.id = "duel";
  g_profile.simulation_plugin = "t.sim";
  g_profile.settings_package = "a";
  g_profile.settings_feature = "f";
  g_installed = &g_profile;
  mod_set_title_profile_ops(&kOps);
  mod_manager().selections["a"].features["f"] = {true, true, {{"n", "7"}, {"m", "8"}}, {}};

  // Without a host offer the player's own values make the identity.
  ModSelection before = mod_manager().selections["a"];
  offer.valid = 0;
  std::string error;
  ASSERT_TRUE(mod_netplay_apply_title_profile_offer(offer, dir.path / "disc.bin", &error)) << error;
  // Both player values, 7 and 8, go into the identity handed to the hooks. The plan's fingerprint
  // then comes from the hooks and is no longer the profile id.
  EXPECT_EQ(g_identity, mod_netplay_settings_identity("a", "1.0.0", "f", {{"n", "7"}, {"m", "8"}}));
  EXPECT_EQ(mod_runtime().plan.fingerprint, std::string(64, 'd'));

  // The host names n only: m takes its default, not the player's 8.
  const std::string host_identity = mod_netplay_settings_identity("a", "1.0.0", "f", {{"n", "5"}, {"m", "2"}});
  offer.valid = 1;
  offer.package_count = 1;
  // With a settings profile the offer's fingerprint field carries the settings identity, not the
  // fingerprint of a resolved plan.
  snprintf(offer.fingerprint, sizeof offer.fingerprint, "%s", host_identity.c_str());
  put(offer.packages[0], "a", "1.0.0", "f=n~5");
  ASSERT_TRUE(mod_netplay_apply_title_profile_offer(offer, dir.path / "disc.bin", &error)) << error;
  EXPECT_EQ(g_identity, host_identity);
  // The host's values live in the plan's own selections. The manager still holds n=7 and m=8, so
  // there is nothing to restore afterwards.
  EXPECT_EQ(mod_runtime().plan.selections.at("a").features.at("f").values.at("m"), "2");
  EXPECT_EQ(mod_manager().selections["a"].features["f"].values, before.features["f"].values);  // player's untouched

  struct Case {
    const char* id;
    const char* version;
    const char* options;
    int32_t count;
    const char* error;
  } cases[] = {
      {"a", "1.0.0", "f=n~5,f", 1, "Title netplay profile accepts only its declared settings feature"},
      {"a", "1.0.0", "g", 1, "Title netplay profile accepts only its declared settings feature"},
      {"a", "9.9.9", "f=n~5", 1, "Title netplay profile accepts only its declared settings package"},
      {"a", "1.0.0", "f=n~5", 2, "Title netplay profile accepts only its declared settings package"},
      {"a", "1.0.0", "f=n~6", 1, "Title netplay settings fingerprint does not match the host offer"},
  };
  // Starts from the offer accepted above and breaks one thing per case. The first two fail on the
  // feature list, the next two on the package version or count, and the last on its value, since
  // n=6 does not hash to the offered identity.
  for (const Case& c : cases) {
    offer.package_count = c.count;
    put(offer.packages[0], c.id, c.version, c.options);
    EXPECT_FALSE(mod_netplay_apply_title_profile_offer(offer, dir.path / "disc.bin", &error)) << c.options;
    EXPECT_EQ(error, c.error) << c.options;
  }
  // The same digest in capital letters is refused, because the fingerprints are compared as text
  // and not as hex numbers.
  std::string upper = host_identity;
  for (char& ch : upper) ch = (char)toupper(ch);
  snprintf(offer.fingerprint, sizeof offer.fingerprint, "%s", upper.c_str());
  // Puts back the offer that was accepted earlier, so the letter case is the only difference left.
  offer.package_count = 1;
  put(offer.packages[0], "a", "1.0.0", "f=n~5");
  EXPECT_FALSE(mod_netplay_apply_title_profile_offer(offer, dir.path / "disc.bin", &error));  // byte-wise
  g_installed = nullptr;
}
