// The catalog scan over the title's mods folder and the player's installed
// packages, the legacy folder migration, the developer filter and the lookup.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mods/mod_catalog.h"
#include "mods/mod_version.h"
#include "tests/mods/mod_test_util.h"

using namespace VeldrunV4;
namespace fs = std::filesystem;

namespace {

// Without the environment variable the path is relative, so the test then has to run from the
// source root.
fs::path title_mods() {
  const char* src = getenv("VELDRUN_SOURCE_DIR");
  return fs::path(src ? src : ".") / "guest/titles/firstlight/mods";
}

// Takes the folder's version and the manifest's version separately, so a test can make the two
// disagree.
void put(const fs::path& root, const std::string& id, const std::string& folder_version,
         const std::string& version, const std::string& body = "") {
  modtest::write_file(root / id / folder_version / "manifest.toml", modtest::manifest(id, version, 6, body));
}

}  // namespace

TEST(ModCatalog, TitleFolderWithInstalledPackages) {
  modtest::TempDir dir;
  // Works on a copy, because the test adds installed packages next to the bundled ones.
  fs::copy(title_mods(), dir.path, fs::copy_options::recursive);
  ModPackageManager m;
  mod_manager_init(m, dir.path);
  const fs::path installed = mod_installed_root(m);
  // An installed copy of a bundled version replaces it.
  fs::create_directories(installed);
  fs::copy(mod_bundled_root(m) / "firstlight-tint", installed / "firstlight-tint", fs::copy_options::recursive);
  // This and the next line give the two messages expected below. They need a file system that
  // tells Foo from foo; otherwise both manifests would land in one file.
  put(installed, "foo", "1.0.0", "1.0.1");  // folder and manifest disagree
  modtest::write_file(installed / "Foo/1.0.0/manifest.toml", modtest::manifest("foo", "1.0.0", 1));  // case matters
  // A valid version beside the rejected one: a mismatch drops that version, not the whole package
  // id.
  put(installed, "foo", "2.0.0", "2.0.0");
  // Picked to separate version order from text order: as text 1.9.0 would come last, but 1.10.0 is
  // the newest. The release also ranks above its own rc1.
  for (const char* v : {"1.9.0", "1.10.0", "1.10.0-rc1"}) put(installed, "multi", v, v);
  fs::create_directories(installed / "multi" / "0.1.0");  // no manifest: skipped silently
  modtest::write_file(installed / "loose.txt", "not a package");

  std::string error;
  ASSERT_TRUE(mod_catalog_scan(m, &error)) << error;
  ASSERT_EQ(m.scan_messages.size(), 2u);
  std::vector<std::string> expected = {
      (installed / "Foo/1.0.0/manifest.toml").string() + ": package path does not match manifest id/version",
      (installed / "foo/1.0.0/manifest.toml").string() + ": package path does not match manifest id/version"};
  // Directory listing order is unspecified, so the messages are sorted. The expected list is
  // already in order, as F sorts before f.
  std::sort(m.scan_messages.begin(), m.scan_messages.end());
  EXPECT_EQ(m.scan_messages, expected);

  const ModPackage* tint = mod_catalog_find(m.catalog, "firstlight-tint", {});
  ASSERT_NE(tint, nullptr);
  EXPECT_EQ(tint->source, kModSourceInstalled);
  EXPECT_EQ(tint->package_root, installed / "firstlight-tint" / "1.0.0");
  // One entry, not two: the installed copy took the place of the bundled one with the same
  // version.
  EXPECT_EQ(m.catalog["firstlight-tint"].size(), 1u);
  ASSERT_EQ(tint->features.size(), 1u);
  EXPECT_TRUE(tint->features[0].implicit);

  const ModPackage* extras = mod_catalog_find(m.catalog, "firstlight-extras", {});
  ASSERT_NE(extras, nullptr);
  EXPECT_EQ(extras->source, kModSourceBundled);
  EXPECT_EQ(extras->features.size(), 2u);
  EXPECT_EQ(extras->constraints.size(), 1u);

  ASSERT_EQ(m.catalog["foo"].size(), 1u);
  // An empty selection picks the highest version.
  const ModPackage* multi = mod_catalog_find(m.catalog, "multi", {});
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->version, "1.10.0");
  ModSelection pinned;
  pinned.version = "1.10.0-rc1";
  EXPECT_EQ(mod_catalog_find(m.catalog, "multi", pinned)->version, "1.10.0-rc1");
  // A pinned version that is absent gives null; the lookup does not fall back to another version.
  pinned.version = "2.0.0";
  EXPECT_EQ(mod_catalog_find(m.catalog, "multi", pinned), nullptr);
  EXPECT_EQ(mod_catalog_find(m.catalog, "absent", {}), nullptr);
}

TEST(ModCatalog, BundledRootThatCannotBeListedFailsTheScan) {
  modtest::TempDir dir;
  ModPackageManager m;
  mod_manager_init(m, dir.path);
  put(mod_installed_root(m), "a", "1.0.0", "1.0.0");
  std::string error;
  EXPECT_TRUE(mod_catalog_scan(m, &error));  // no bundled root: fine
  EXPECT_EQ(m.catalog.size(), 1u);
  // A plain file at the root's path makes the listing fail, which is different from the missing
  // root accepted above.
  modtest::write_file(mod_bundled_root(m), "a file where the folder should be");
  EXPECT_FALSE(mod_catalog_scan(m, &error));
  // Finding the text at position 0 is a starts-with check; the rest of the message depends on the
  // system.
  EXPECT_EQ(error.rfind("cannot scan packages: ", 0), 0u) << error;
  // The scan before this one had found one package, so an empty catalog also shows that old
  // results are dropped.
  EXPECT_TRUE(m.catalog.empty());  // installed is not read after the failure
}

TEST(ModCatalog, LegacyFolderMigration) {
  modtest::TempDir dir;
  ModPackageManager m;
  mod_manager_init(m, dir.path);
  const fs::path legacy = dir.path / "packages";
  put(legacy, "moved", "1.0.0", "1.0.0");
  put(legacy, "dup", "1.0.0", "1.0.0");
  put(mod_bundled_root(m), "dup", "1.0.0", "1.0.0");  // same bytes: the legacy copy goes
  modtest::write_file(legacy / "loose.txt", "x");

  std::string error;
  ASSERT_TRUE(mod_catalog_scan(m, &error)) << error;
  EXPECT_TRUE(m.scan_messages.empty());
  EXPECT_FALSE(fs::exists(legacy));  // everything migrated: the folder and its loose files go
  EXPECT_TRUE(fs::exists(mod_installed_root(m) / "moved/1.0.0/manifest.toml"));
  EXPECT_EQ(mod_catalog_find(m.catalog, "moved", {})->source, kModSourceInstalled);
  // Had the legacy copy been moved as well, the installed package would have replaced the bundled
  // one and the source would be installed.
  EXPECT_EQ(mod_catalog_find(m.catalog, "dup", {})->source, kModSourceBundled);

  // A legacy copy that differs from the installed one is the player's own:
  // kept and reported, also when only a byte of a same-sized file differs.
  put(legacy, "moved", "1.0.0", "1.0.0", "description = \"edited\"\n");
  // Has no counterpart to clash with, so it must migrate even though its neighbours are held back.
  put(legacy, "fresh", "1.0.0", "1.0.0");
  put(legacy, "dup", "1.0.0", "1.0.0");
  // Both data files are four bytes long and differ in the last one, so comparing sizes would miss
  // the difference.
  modtest::write_file(legacy / "dup/1.0.0/data.bin", "aaab");
  modtest::write_file(mod_bundled_root(m) / "dup/1.0.0/data.bin", "aaaa");
  ASSERT_TRUE(mod_catalog_scan(m, &error)) << error;
  ASSERT_EQ(m.scan_messages.size(), 3u);
  // Sorts only the first two messages, whose order follows the directory listing. The summary has
  // to stay last.
  std::sort(m.scan_messages.begin(), m.scan_messages.begin() + 2);
  EXPECT_EQ(m.scan_messages[0], (legacy / "dup/1.0.0").string() + ": kept; it differs from " +
                                    (mod_bundled_root(m) / "dup/1.0.0").string());
  EXPECT_EQ(m.scan_messages[1], (legacy / "moved/1.0.0").string() + ": kept; it differs from " +
                                    (mod_installed_root(m) / "moved/1.0.0").string());
  // The count of 2 covers dup and moved; fresh was migrated and is not part of it.
  EXPECT_EQ(m.scan_messages[2], legacy.string() + ": could not migrate 2 package version(s) to " +
                                    mod_installed_root(m).string() + "; the old catalog was left in place");
  EXPECT_TRUE(fs::exists(legacy / "moved/1.0.0/manifest.toml"));
  EXPECT_TRUE(fs::exists(mod_installed_root(m) / "fresh/1.0.0/manifest.toml"));
  EXPECT_FALSE(fs::exists(legacy / "fresh/1.0.0"));
}

TEST(ModCatalog, DeveloperFilter) {
  modtest::TempDir dir;
  ModPackageManager m;
  mod_manager_init(m, dir.path);
  // One public and one developer feature, each with its own option, so the test can see whether an
  // option leaves together with its feature.
  const std::string features =
      "[[feature]]\nid = \"pub\"\nname = \"Public\"\n"
      "[[feature]]\nid = \"dev\"\nname = \"Dev\"\nchannel = \"developer\"\n"
      "[[option]]\nfeature = \"dev\"\nid = \"x\"\nlabel = \"X\"\ntype = \"boolean\"\n"
      "[[option]]\nfeature = \"pub\"\nid = \"y\"\nlabel = \"Y\"\ntype = \"boolean\"\n";
  put(mod_installed_root(m), "mixed", "1.0.0", "1.0.0", features);
  put(mod_installed_root(m), "devonly", "1.0.0", "1.0.0", "channel = \"developer\"\n");
  std::string error;
  ASSERT_TRUE(mod_catalog_scan(m, &error));
  EXPECT_EQ(m.catalog.size(), 2u);  // developer features stay while the flag is on

  // The catalog is scanned again after the flag changes, since the check is on what a scan leaves
  // in it.
  m.developer_features_enabled = false;
  ASSERT_TRUE(mod_catalog_scan(m, &error));
  // The devonly package has nothing left to offer and disappears entirely, while mixed stays with
  // its public part.
  ASSERT_EQ(m.catalog.size(), 1u);
  const ModPackage* p = mod_catalog_find(m.catalog, "mixed", {});
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->features.size(), 1u);
  EXPECT_EQ(p->features[0].id, "pub");
  // Option x belonged to the dev feature and went with it; keeping it would leave an option that
  // points to a missing feature.
  ASSERT_EQ(p->options.size(), 1u);
  EXPECT_EQ(p->options[0].id, "y");
  // Hiding developer content is not an error, so the scan reports nothing about it.
  EXPECT_TRUE(m.scan_messages.empty());
}
