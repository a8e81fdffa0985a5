// Selection queries, operations and validation over a small catalog.
#include <gtest/gtest.h>

#include "mods/mod_catalog.h"
#include "mods/mod_selection.h"
#include "mods/mod_validate.h"
#include "tests/mods/mod_test_util.h"

using namespace VeldrunV4;
namespace fs = std::filesystem;

namespace {

// The features cover the constraint kinds. Feature a needs b with mode x, while b is on by default
// with mode y, so enabling a must change b. The integers lo, mid and hi of a must not decrease in
// that order. Features p and q require each other. Of b's resources, art has a default inside the
// package, escape has one that is a link to a folder outside it, and rom has neither a default nor
// a format.
const char* const kFeat =
    "[[feature]]\nid = \"a\"\nname = \"Alpha\"\n"
    "[[feature]]\nid = \"b\"\nname = \"Beta\"\ndefault_enabled = true\n"
    "[[feature]]\nid = \"c\"\nname = \"Gamma\"\n"
    "[[feature]]\nid = \"p\"\nname = \"P\"\n"
    "[[feature]]\nid = \"q\"\nname = \"Q\"\n"
    "[[option]]\nfeature = \"b\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\ndefault = \"y\"\n"
    "choice = [{ value = \"x\", label = \"X\" }, { value = \"y\", label = \"Y\" }]\n"
    "[[option]]\nfeature = \"a\"\nid = \"lo\"\nlabel = \"Low\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 0\n"
    "[[option]]\nfeature = \"a\"\nid = \"mid\"\nlabel = \"Middle\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 0\n"
    "[[option]]\nfeature = \"a\"\nid = \"hi\"\nlabel = \"High\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 0\n"
    "[[resource]]\nfeature = \"b\"\nid = \"art\"\nlabel = \"Art\"\nformat = \"folder\"\ndefault = \"art\"\n"
    "[[resource]]\nfeature = \"b\"\nid = \"escape\"\nlabel = \"Escape\"\nformat = \"folder\"\ndefault = \"outside\"\n"
    "[[resource]]\nfeature = \"b\"\nid = \"rom\"\nlabel = \"ROM\"\n"
    "[[constraint]]\nfeature = \"a\"\nkind = \"requires_feature\"\nrequires_feature = \"b\"\n"
    "requires_option = \"mode\"\nrequires_value = \"x\"\n"
    "[[constraint]]\nfeature = \"a\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
    "options = [\"lo\", \"mid\", \"hi\"]\n"
    "[[constraint]]\nfeature = \"p\"\nkind = \"requires_feature\"\nrequires_feature = \"q\"\n"
    "[[constraint]]\nfeature = \"q\"\nkind = \"requires_feature\"\nrequires_feature = \"p\"\n";

// needs can be met by another installed package and needs-missing can't. Both are on by default,
// so validation meets them without any selection. needs-legacy is off until a test enables it,
// which keeps its message out of the first validation.
const char* const kReq =
    "[[feature]]\nid = \"needs\"\nname = \"Needs\"\ndefault_enabled = true\n"
    "[[feature]]\nid = \"needs-missing\"\nname = \"Missing\"\ndefault_enabled = true\n"
    "[[feature]]\nid = \"needs-legacy\"\nname = \"Legacy\"\n"
    "[[requirement]]\nfeature = \"needs\"\npackage = \"feat\"\nrequires_feature = \"c\"\nversion = \">=1.0.0\"\n"
    "[[requirement]]\nfeature = \"needs-missing\"\npackage = \"nopkg\"\nrequires_feature = \"x\"\n"
    "[[requirement]]\nfeature = \"needs-legacy\"\npackage = \"old\"\nrequires_feature = \"legacy\"\n";

// There is no feature table and the option names no feature. Such a package gets one implicit
// feature, which the tests address as "legacy".
const char* const kLegacy =
    "[[option]]\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\n";

// Packages built with different feature names still share one binding, since each resource names
// the shared source "disc". The leading std::string is needed because two C string pointers can't
// be added.
std::string shared(const char* feature) {
  return std::string("prepare = \"builder\"\n[[feature]]\nid = \"") + feature + "\"\nname = \"S\"\n" +
         "[[resource]]\nfeature = \"" + feature + "\"\nid = \"src\"\nlabel = \"Source\"\ninput_only = true\n" +
         "format = \"folder\"\nshared_source = \"disc\"\n";
}

struct Fixture {
  modtest::TempDir dir;
  ModPackageManager m;
  // The whole tree, with its folders and the link, is built before the scan, so all tests start
  // from the same catalog and an empty selection.
  Fixture() {
    mod_manager_init(m, dir.path / "mods");
    const fs::path inst = mod_installed_root(m);
    modtest::write_file(inst / "feat/1.0.0/manifest.toml", modtest::manifest("feat", "1.0.0", 5, kFeat));
    fs::create_directories(inst / "feat/1.0.0/art");
    fs::create_directories(dir.path / "elsewhere");
    // The link's name lies inside the package but its target doesn't. A check of the path text
    // alone would accept it.
    fs::create_directory_symlink(dir.path / "elsewhere", inst / "feat/1.0.0/outside");
    modtest::write_file(inst / "req/1.0.0/manifest.toml", modtest::manifest("req", "1.0.0", 7, kReq));
    modtest::write_file(inst / "old/1.0.0/manifest.toml", modtest::manifest("old", "1.0.0", 1, kLegacy));
    // Two installed versions of one package, to test the default choice and an explicit one.
    modtest::write_file(inst / "old/2.0.0/manifest.toml", modtest::manifest("old", "2.0.0", 1, kLegacy));
    modtest::write_file(inst / "s1/1.0.0/manifest.toml", modtest::manifest("s1", "1.0.0", 9, shared("f1")));
    modtest::write_file(inst / "s2/1.0.0/manifest.toml", modtest::manifest("s2", "1.0.0", 9, shared("f2")));
    std::string error;
    EXPECT_TRUE(mod_catalog_scan(m, &error)) << error;
    // Indexing the vector is fine here: gtest evaluates the streamed text just when the check
    // fails, and then the vector isn't empty.
    EXPECT_TRUE(m.scan_messages.empty()) << m.scan_messages[0];
  }
};

}  // namespace

TEST(ModSelect, PackageAndVersionOperations) {
  Fixture f;
  std::string error;
  EXPECT_FALSE(mod_select_package(f.m, "feat", true, &error));
  EXPECT_EQ(error, "feature-style packages must be enabled per feature");
  EXPECT_FALSE(mod_select_package(f.m, "nothing", true, &error));
  EXPECT_EQ(error, "package is not installed");
  EXPECT_FALSE(mod_feature_enabled(f.m, "old", "legacy"));
  EXPECT_TRUE(mod_select_package(f.m, "old", true, &error));
  EXPECT_TRUE(mod_feature_enabled(f.m, "old", "legacy"));
  // No version has been stored, so the newest installed one is used.
  EXPECT_EQ(mod_manager_selected_package(f.m, "old")->version, "2.0.0");

  // The requested version must be installed as named; 2.0.0 doesn't stand in for 2.0.0-RC.
  EXPECT_FALSE(mod_select_version(f.m, "old", "2.0.0-RC", &error));
  EXPECT_EQ(error, "package version is not installed");
  EXPECT_TRUE(mod_select_version(f.m, "old", "1.0.0", &error));
  EXPECT_EQ(mod_manager_selected_package(f.m, "old")->version, "1.0.0");

  // Boolean values must be spelled in lower case; there is no case folding.
  EXPECT_FALSE(mod_select_package_option(f.m, "old", "b", "TRUE", &error));
  EXPECT_EQ(error, "invalid option value");
  // x is a valid value of mode, so the refusal comes from the package's style and not from the
  // value.
  EXPECT_FALSE(mod_select_package_option(f.m, "feat", "mode", "x", &error));
  EXPECT_EQ(error, "feature-style package options must name a feature");
  EXPECT_TRUE(mod_select_package_option(f.m, "old", "b", "true", &error));
  // The value was stored through the package call, and it is read back under the implicit feature.
  EXPECT_EQ(mod_manager_option_value(f.m, "old", "legacy", "b"), "true");
  // The implicit feature takes no feature-level operation.
  EXPECT_FALSE(mod_select_feature(f.m, "old", "legacy", true, &error));
  EXPECT_EQ(error, "unknown package feature");

  // A stored version that is no longer installed leaves the package without a selection.
  f.m.selections["old"].version = "9.9.9";
  EXPECT_FALSE(mod_select_package(f.m, "old", true, &error));
  EXPECT_EQ(error, "package/version is not installed");
  // With no selected package there is no manifest to consult, so the result is an empty string,
  // even though "true" is still stored for b.
  EXPECT_EQ(mod_manager_option_value(f.m, "old", "legacy", "b"), "");
}

TEST(ModSelect, FeatureClosureAndCascade) {
  Fixture f;
  std::string error;
  EXPECT_TRUE(mod_feature_enabled(f.m, "feat", "b"));  // default on
  ASSERT_TRUE(mod_select_feature(f.m, "feat", "a", true, &error)) << error;
  const ModSelection& sel = f.m.selections.at("feat");
  // b was already on through its default. Enabling a turns that into a stored state, so a requires
  // something the selection states itself.
  EXPECT_TRUE(sel.features.at("b").enabled_set);
  EXPECT_EQ(sel.features.at("b").values.at("mode"), "x");  // the required value is stored

  // A changed value that breaks a's requirement switches a off rather than being refused.
  ASSERT_TRUE(mod_select_feature_option(f.m, "feat", "b", "mode", "y", &error)) << error;
  EXPECT_FALSE(mod_feature_enabled(f.m, "feat", "a"));
  ASSERT_TRUE(mod_select_feature(f.m, "feat", "a", true, &error)) << error;
  // Enabling a again puts back x over the y that was chosen a moment ago: the requirement wins
  // over the earlier value.
  EXPECT_EQ(mod_manager_option_value(f.m, "feat", "b", "mode"), "x");

  // Switching b off takes a with it, in one commit.
  ASSERT_TRUE(mod_select_feature(f.m, "feat", "b", false, &error)) << error;
  EXPECT_FALSE(mod_feature_enabled(f.m, "feat", "a"));
  EXPECT_FALSE(mod_feature_enabled(f.m, "feat", "b"));

  // Two features that require each other.
  ASSERT_TRUE(mod_select_feature(f.m, "feat", "p", true, &error)) << error;
  // The walk through the requirements has to stop at features it has already handled, or p and q
  // would lead to each other without end.
  EXPECT_TRUE(mod_feature_enabled(f.m, "feat", "p"));
  EXPECT_TRUE(mod_feature_enabled(f.m, "feat", "q"));
}

TEST(ModSelect, OrderingRefusalKeepsTheOldValue) {
  Fixture f;
  std::string error;
  ASSERT_TRUE(mod_select_feature(f.m, "feat", "a", true, &error)) << error;
  // hi must be raised before mid. All three start at 0, so setting mid to 2 first would break mid
  // <= hi.
  ASSERT_TRUE(mod_select_feature_option(f.m, "feat", "a", "hi", "2", &error)) << error;
  ASSERT_TRUE(mod_select_feature_option(f.m, "feat", "a", "mid", "2", &error)) << error;
  // 3 is within the range 0 to 9 but above hi, which is 2. A broken order is refused, while a
  // broken feature requirement switches the dependent feature off.
  EXPECT_FALSE(mod_select_feature_option(f.m, "feat", "a", "mid", "3", &error));
  EXPECT_EQ(error, "feat/a: Middle must be less than or equal to High");
  EXPECT_EQ(mod_manager_option_value(f.m, "feat", "a", "mid"), "2");
  // 10 breaks both the range and the order. The message shows that the range is checked first.
  EXPECT_FALSE(mod_select_feature_option(f.m, "feat", "a", "mid", "10", &error));
  EXPECT_EQ(error, "invalid feature option value");
  EXPECT_FALSE(mod_select_feature_option(f.m, "feat", "a", "nope", "1", &error));
  EXPECT_EQ(error, "unknown feature option");
}

TEST(ModSelect, ResourcesAndSharedSources) {
  Fixture f;
  std::string error;
  const fs::path root = f.m.catalog.at("feat").at("1.0.0").package_root;
  // With no path selected, the manifest default is used, taken relative to the package root.
  EXPECT_EQ(mod_selected_resource_path(f.m, "feat", "b", "art"), root / "art");
  EXPECT_EQ(mod_selected_resource_path(f.m, "feat", "b", "escape"), fs::path());  // leaves through a link
  // rom has no default, so the result is an empty path until the user selects a file.
  EXPECT_EQ(mod_selected_resource_path(f.m, "feat", "b", "rom"), fs::path());

  modtest::write_file(f.dir.path / "game.rom", "rom");
  // The path exists but is a file, and the format "folder" asks for a directory.
  EXPECT_FALSE(mod_select_feature_resource(f.m, "feat", "b", "art", f.dir.path / "game.rom", &error));
  EXPECT_EQ(error, "selected resource path is not a directory");
  // A resource without a format takes a file, so an existing directory is refused. The next call
  // shows that a missing path gets the same message.
  EXPECT_FALSE(mod_select_feature_resource(f.m, "feat", "b", "rom", f.dir.path, &error));
  EXPECT_EQ(error, "selected resource path is not a file");
  EXPECT_FALSE(mod_select_feature_resource(f.m, "feat", "b", "rom", f.dir.path / "missing", &error));
  EXPECT_EQ(error, "selected resource path is not a file");
  EXPECT_FALSE(mod_select_feature_resource(f.m, "feat", "b", "rom", fs::path(), &error));
  EXPECT_EQ(error, "resource path is empty");
  EXPECT_FALSE(mod_select_feature_resource(f.m, "feat", "b", "nope", f.dir.path, &error));
  EXPECT_EQ(error, "unknown feature resource");
  ASSERT_TRUE(mod_select_feature_resource(f.m, "feat", "b", "rom", f.dir.path / "game.rom", &error)) << error;
  EXPECT_EQ(mod_selected_resource_path(f.m, "feat", "b", "rom"), f.dir.path / "game.rom");
  // A resource entry does not state the feature: its default stays in force.
  EXPECT_FALSE(f.m.selections.at("feat").features.at("b").enabled_set);
  EXPECT_TRUE(mod_feature_enabled(f.m, "feat", "b"));

  // A shared binding chosen for one package serves the other.
  ASSERT_TRUE(mod_select_feature_resource(f.m, "s1", "f1", "src", f.dir.path, &error)) << error;
  // The path goes into the manager's sources under the shared name, not into the selection of s1.
  // That is why s2 finds it without a selection of its own.
  EXPECT_EQ(f.m.sources.at("disc"), f.dir.path);
  EXPECT_EQ(mod_selected_resource_path(f.m, "s2", "f2", "src"), f.dir.path);
}

TEST(ModValidate, RequirementsAcrossPackages) {
  Fixture f;
  const ModSelections before = f.m.selections;
  std::vector<ModImplicitActivation> activations;
  std::vector<ModPlanIssue> issues;
  std::vector<std::string> messages;
  // No selection has been made, so the result comes from manifest defaults alone. Feature needs of
  // req is on and requires feat/c, which is off, so c is switched on in the returned copy and
  // reported as one implicit activation.
  ModSelections effective = mod_validate_selection(f.m, &activations, &issues, &messages);
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].package, "feat");
  EXPECT_EQ(activations[0].feature, "c");
  EXPECT_EQ(activations[0].by_package, "req");
  EXPECT_EQ(activations[0].by_feature, "needs");
  EXPECT_TRUE(effective.at("feat").features.at("c").enabled);
  // The selection was empty before, so comparing sizes is enough to notice an entry for feat that
  // was added by mistake.
  EXPECT_EQ(f.m.selections.size(), before.size());  // the manager's selection is untouched
  ASSERT_EQ(messages.size(), 1u);
  // A missing package can't be fixed by activation, so it becomes a message and an issue. The
  // issue's location holds the required package and feature.
  EXPECT_EQ(messages[0], "req/needs-missing requires nopkg/x, but package nopkg is not in this build's mod catalog");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].location, "requirement:nopkg/x");
  // c has no stored state of its own; the answer follows from the enabled requirement in req.
  EXPECT_TRUE(mod_feature_enabled_by_requirement(f.m, "feat", "c"));
  EXPECT_FALSE(mod_feature_enabled_by_requirement(f.m, "feat", "a"));

  // Requiring a legacy package's implicit feature is "has no feature"; reported once.
  std::string error;
  // Selecting the feature succeeds even though its requirement can't be met. Requirements on other
  // packages are reported by validation, not refused at this point.
  ASSERT_TRUE(mod_select_feature(f.m, "req", "needs-legacy", true, &error)) << error;
  messages.clear();
  // The activation and issue lists may be null when the caller wants just the messages.
  mod_validate_selection(f.m, nullptr, nullptr, &messages);
  ASSERT_EQ(messages.size(), 2u);
  // Index 0 is still the message for needs-missing. This one names 2.0.0, the version of old that
  // is selected by default.
  EXPECT_EQ(messages[1], "req/needs-legacy requires old/legacy, but old 2.0.0 has no feature legacy");

  // A selection whose package is gone is inactive and stays.
  f.m.selections["removed"].enabled = true;
  EXPECT_EQ(mod_inactive_selections(f.m), std::vector<std::string>{"removed"});
  EXPECT_TRUE(f.m.selections.count("removed"));
}

TEST(ModValidate, ConstraintMessages) {
  Fixture f;
  // The check works on one package and one selection, so the selection is built by hand and the
  // manager's own stays empty.
  const ModPackage& feat = f.m.catalog.at("feat").at("1.0.0");
  ModSelection sel;
  std::string feature, message;
  EXPECT_TRUE(mod_check_constraints(feat, sel, &feature, &message));  // a is off: nothing binds
  // The first two values are enabled and enabled_set. This selection breaks two constraints at
  // once: b has the wrong mode, and mid = 3 is above hi = 2. The requirement is reported first,
  // and the order shows up once b is right.
  sel.features["a"] = {true, true, {{"lo", "1"}, {"mid", "3"}, {"hi", "2"}}, {}};
  EXPECT_FALSE(mod_check_constraints(feat, sel, &feature, &message));
  EXPECT_EQ(feature, "a");
  EXPECT_EQ(message, "requires Beta Mode = x");  // b is on by default, with the wrong mode
  // b is now off by a stored choice, which overrides its default. The missing feature is reported
  // rather than its mode.
  sel.features["b"] = {false, true, {}, {}};
  EXPECT_FALSE(mod_check_constraints(feat, sel, &feature, &message));
  EXPECT_EQ(message, "requires Beta to be enabled");
  sel.features["b"] = {true, true, {{"mode", "x"}}, {}};
  EXPECT_FALSE(mod_check_constraints(feat, sel, &feature, &message));
  EXPECT_EQ(message, "Middle must be less than or equal to High");
  // Equal neighbours pass, so 2, 2, 2 counts as nondecreasing.
  sel.features["a"].values = {{"lo", "2"}, {"mid", "2"}, {"hi", "2"}};
  EXPECT_TRUE(mod_check_constraints(feat, sel, &feature, &message));
  // 02 has the right numeric value, but a leading zero isn't accepted as an integer.
  sel.features["a"].values["mid"] = "02";
  EXPECT_FALSE(mod_check_constraints(feat, sel, &feature, &message));
  EXPECT_EQ(message, "constraint references a non-integer value");
}
