// The netplay plan option text: which features it lists and which option
// values it applies, with the exact refusal texts.
#include <gtest/gtest.h>

#include "mods/mod_catalog.h"
#include "mods/mod_netplay_text.h"
#include "mods/mod_selection.h"
#include "tests/mods/mod_test_util.h"

using namespace VeldrunV4;

namespace {

// Both features declare an option b, so a case that writes b for one of them can't be satisfied by
// the other's value. All defaults are 0, so an option that was not applied reads back as "0".
const char* const kBody =
    "[[feature]]\nid = \"fx\"\nname = \"X\"\n"
    "[[feature]]\nid = \"fy\"\nname = \"Y\"\n"
    "[[option]]\nfeature = \"fx\"\nid = \"a\"\nlabel = \"A\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 0\n"
    "[[option]]\nfeature = \"fx\"\nid = \"b\"\nlabel = \"B\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 0\n"
    "[[option]]\nfeature = \"fy\"\nid = \"b\"\nlabel = \"B\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 0\n";

struct Fixture {
  modtest::TempDir dir;
  ModPackageManager m;
  // The manifest has to be on disk before the scan, which fills the catalog from the installed
  // root. EXPECT is used because a fatal gtest assertion can't be used in a constructor.
  Fixture() {
    mod_manager_init(m, dir.path / "mods");
    modtest::write_file(mod_installed_root(m) / "p/1.0.0/manifest.toml", modtest::manifest("p", "1.0.0", 5, kBody));
    std::string error;
    EXPECT_TRUE(mod_catalog_scan(m, &error)) << error;
  }
  std::string value(const char* feature, const char* option) {
    return mod_manager_option_value(m, "p", feature, option);
  }
};

}  // namespace

TEST(NetplayPlanText, ListsFeatures) {
  struct Case {
    const char* text;
    const char* feature;
    bool listed;
  } cases[] = {{"", "fx", true},      {"fx", "fx", true},  {"fx=", "fx", true},        {"a=1,b", "b", true},
               {"fy=b~2", "fx", false}, {"fx,", "fx", true}, {"fx=a~1,fy", "fy", true}, {"fxx", "fx", false}};
  // Empty text counts as listing the feature. Otherwise whole keys are compared, so "fxx" doesn't
  // list fx, and a trailing comma does no harm.
  for (const Case& c : cases) EXPECT_EQ(mod_netplay_plan_lists_feature(c.text, c.feature), c.listed) << c.text;
  std::string key, val;
  // The split is at the first '=' and later ones stay in the value: "fx=a~k=v" gives "fx" and
  // "a~k=v".
  mod_netplay_split_item("fx=a~k=v", key, val);
  EXPECT_EQ(key, "fx");
  EXPECT_EQ(val, "a~k=v");
}

// An item without '=' doesn't count as the first one, so "fx,fx=a~3" still sets a to 3. A
// malformed item for another feature is passed over. Entries are applied from left to right and a
// refusal doesn't undo earlier ones: "fx=a~1++b~2" fails at the empty entry with a already at 1
// and b still 0.
TEST(NetplayPlanText, AppliesTheFirstItemNamingTheFeature) {
  struct Case {
    const char* text;
    const char* feature;
    const char* a;  // fx's option a afterwards
    const char* b;  // the feature's option b afterwards
    const char* error;  // "" when it succeeds
  } cases[] = {
      {"fx=a~1+b~2", "fx", "1", "2", ""},
      {"fx=a~1+", "fx", "1", "0", ""},
      {"fx=a~1,fx=a~2", "fx", "1", "0", ""},
      {"fx,fx=a~3", "fx", "3", "0", ""},
      {"fy=b~2,fx=a~1", "fy", "0", "2", ""},
      {"fy=+broken,fx=a~4", "fx", "4", "0", ""},
      {"fx=a~1++b~2", "fx", "1", "0", "p/fx: malformed option in netplay mod plan"},
      {"fx=+a~1", "fx", "0", "0", "p/fx: malformed option in netplay mod plan"},
      {"fx=a", "fx", "0", "0", "p/fx: malformed option in netplay mod plan"},
      {"fx=~1", "fx", "0", "0", "p/fx: malformed option in netplay mod plan"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, since applied values stay in the manager.
    Fixture f;
    std::string error;
    const bool ok = mod_netplay_apply_plan_options(f.m, "p", c.feature, c.text, &error);
    EXPECT_EQ(ok, c.error[0] == 0) << c.text << ": " << error;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(f.value("fx", "a"), c.a) << c.text;
    EXPECT_EQ(f.value(c.feature, "b"), c.b) << c.text;
  }
  Fixture f;
  std::string error;
  // The entry is well formed, but the manifest has no option z.
  EXPECT_FALSE(mod_netplay_apply_plan_options(f.m, "p", "fx", "fx=z~1", &error));
  EXPECT_FALSE(error.empty());
  // Null text means there is nothing to apply, which is a success.
  EXPECT_TRUE(mod_netplay_apply_plan_options(f.m, "p", "fx", nullptr, &error));
}
