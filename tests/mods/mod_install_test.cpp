// Installing packages from ZIP archives and removing installed versions.
#include <gtest/gtest.h>

#include "mods/mod_catalog.h"
#include "mods/mod_install.h"
#include "mods/mod_selection.h"
#include "mods/mod_version.h"
#include "tests/mods/mod_test_util.h"
#include "tests/mods/zip_builder.h"

using namespace VeldrunV4;
namespace fs = std::filesystem;
using modtest::ZipItem;

namespace {

// A feature-style package whose overlay payload ships in the archive.
std::string zp_manifest(const std::string& version = "1.0.0") {
  // The overlay's file name and hash must stay in step with the payload entry in good_items, which
  // holds the same 3000 bytes. The target carries a disc hash because feature overlays need one on
  // every target.
  return "format_version = 4\nid = \"zp\"\nversion = \"" + version + "\"\nname = \"Zipped\"\n"
         "[[target]]\ngame_id = \"VLDR-00001\"\ndisc_sha256 = \"" + std::string(64, 'a') + "\"\n"
         "[[feature]]\nid = \"f\"\nname = \"F\"\n"
         "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4096\nfile = \"data/payload.bin\"\n"
         "sha256 = \"" + mod_sha256_hex(std::string(3000, 'p')) + "\"\n";
}

std::vector<ZipItem> good_items(const std::string& version = "1.0.0") {
  // The entries cover the accepted forms: deflated and stored files, an explicit folder, a name
  // with a backslash that must land as data/readme.txt, and a deflated file of zero length.
  return {{"manifest.toml", zp_manifest(version), true},
          {"data/", ""},
          {"data/payload.bin", std::string(3000, 'p'), true},
          {"data\\readme.txt", "stored as it is"},
          {"empty.bin", "", true}};
}

// The manager's root is the mods folder inside the temporary directory, while archives are written
// beside it, so a check of that root sees what the installer did and not the test's own input. dir
// is declared before m, so it exists when the constructor uses its path and is destroyed after m.
struct Fixture {
  modtest::TempDir dir;
  ModPackageManager m;
  Fixture() { mod_manager_init(m, dir.path / "mods"); }
  fs::path archive(const std::string& bytes, const std::string& name = "pkg.zip") {
    modtest::write_file(dir.path / name, bytes);
    return dir.path / name;
  }
  // Nothing under installed/ and no staging folder.
  bool untouched() {
    std::error_code ec;
    bool installed_empty = !fs::exists(mod_installed_root(m)) || fs::is_empty(mod_installed_root(m), ec);
    bool staging_empty = !fs::exists(m.root / ".staging") || fs::is_empty(m.root / ".staging", ec);
    return installed_empty && staging_empty && m.catalog.empty();
  }
};

}  // namespace

TEST(ModInstall, GoodArchivePublishesOneFolder) {
  Fixture f;
  std::string id, version, error;
  // The id and version come back from the manifest, not from the archive's name, which is pkg.zip.
  // They also name the two folder levels of the destination.
  ASSERT_TRUE(mod_install_zip(f.m, f.archive(modtest::build_zip(good_items())), &id, &version, &error)) << error;
  EXPECT_EQ(id, "zp");
  EXPECT_EQ(version, "1.0.0");
  const fs::path dest = mod_installed_root(f.m) / "zp" / "1.0.0";
  EXPECT_EQ(modtest::read_text(dest / "data/payload.bin"), std::string(3000, 'p'));
  EXPECT_EQ(modtest::read_text(dest / "data/readme.txt"), "stored as it is");
  EXPECT_TRUE(fs::exists(dest / "empty.bin"));
  // The staging folder itself stays after an install, since is_empty without an error code throws
  // on a missing path.
  EXPECT_TRUE(fs::is_empty(f.m.root / ".staging"));
  const ModPackage* pkg = mod_catalog_find(f.m.catalog, "zp", {});
  ASSERT_NE(pkg, nullptr);
  EXPECT_EQ(pkg->source, kModSourceInstalled);
  EXPECT_EQ(pkg->package_root, dest);
  ASSERT_EQ(pkg->overlays.size(), 1u);
  EXPECT_EQ(pkg->overlays[0].file, dest / "data/payload.bin");  // re-read at its destination

  // The same archive again.
  EXPECT_FALSE(mod_install_zip(f.m, f.archive(modtest::build_zip(good_items())), nullptr, nullptr, &error));
  EXPECT_EQ(error, "package version is already installed");
  EXPECT_TRUE(fs::is_empty(f.m.root / ".staging"));

  // A trailing comment of the largest size still finds the end record.
  ASSERT_TRUE(mod_install_zip(f.m, f.archive(modtest::build_zip(good_items("1.1.0"), std::string(65535, 'c'))),
                              nullptr, nullptr, &error))
      << error;
  EXPECT_EQ(f.m.catalog.at("zp").size(), 2u);
}

TEST(ModInstall, RefusalsWriteNothing) {
  auto with = [](std::vector<ZipItem> items) { return modtest::build_zip(items); };
  const std::string manifest = zp_manifest();
  std::vector<ZipItem> many;
  std::string far_end = modtest::build_zip(good_items());
  // One byte more than a comment can hold puts the record 65558 bytes from the end, just outside
  // the window that the largest comment still fits in.
  far_end.resize(far_end.size() + 65536, 'c');  // the end record lies beyond the search window
  // The end record declares 4097 entries while the archive holds five, so the refusal is on the
  // declared count.
  std::string bad_count = modtest::build_zip(good_items(), "", 4097);
  std::string no_entries = modtest::build_zip({});
  // After name, data and the deflate flag, a ZipItem can override its checksum, expanded size,
  // packed size, flags and stream length, and -1 keeps the real value for the first three. So
  // "expanded size" declares 268435456 - manifest + 1 bytes, which together with the manifest is
  // one byte over 256 MiB, without any such data in the archive.
  struct Row {
    const char* name;
    // An end record alone takes 22 bytes, so 21 bytes cannot be an archive. The NUL name passes
    // its length explicitly, as a plain literal would stop at "a".
    std::string bytes;
    // Messages show the path after backslashes became slashes, so "..\x" is reported as ../x, and
    // control bytes appear as question marks. An empty string stands for text that is not fixed
    // here; the row then just needs some error.
    std::string message;
  } rows[] = {
      {"21 bytes", std::string(21, 'P'), "not a ZIP archive"},
      {"no end record", std::string(500, '\0'), "ZIP end record is missing"},
      {"end record too far", far_end, "ZIP end record is missing"},
      {"more than 4096 entries", bad_count, "ZIP central directory is invalid"},
      {"no entries", no_entries, "archive root does not contain manifest.toml"},
      {"parent with backslash", with({{"manifest.toml", manifest}, {"..\\x", "evil"}}), "unsafe ZIP path: ../x"},
      {"absolute", with({{"manifest.toml", manifest}, {"/etc/x", "evil"}}), "unsafe ZIP path: /etc/x"},
      {"control byte", with({{"manifest.toml", manifest}, {std::string("a\nb"), "x"}}), "unsafe ZIP path: a?b"},
      {"nul byte", with({{"manifest.toml", manifest}, {std::string("a\0b", 3), "x"}}), "unsafe ZIP path: a?b"},
      {"expanded size", with({{"manifest.toml", manifest}, {"big", "", false, -1, 268435456 - (int64_t)manifest.size() + 1}}),
       "expanded archive exceeds the size limit"},
      {"crc", with({{"manifest.toml", manifest, true, 1234}}), "ZIP entry checksum failed: manifest.toml"},
      {"truncated payload", with({{"manifest.toml", manifest}, {"x", "abc", false, -1, -1, 100000}}),
       "ZIP entry payload is invalid"},
      {"stored size differs", with({{"manifest.toml", manifest}, {"x", "abc", false, -1, 4}}),
       "stored ZIP entry has inconsistent size"},
      {"deflate one byte short", with({{"manifest.toml", manifest, true, -1, (int64_t)manifest.size() + 1}}),
       "cannot inflate ZIP entry: manifest.toml"},
      {"deflate one byte long", with({{"manifest.toml", manifest, true, -1, (int64_t)manifest.size() - 1}}),
       "cannot inflate ZIP entry: manifest.toml"},
      {"deflate stream cut", with({{"manifest.toml", manifest, true, -1, -1, -1, 0, -3}}),
       "cannot inflate ZIP entry: manifest.toml"},
      {"encrypted", with({{"manifest.toml", manifest, false, -1, -1, -1, 1}}), "encrypted ZIP entries are not supported"},
      {"manifest in a sub-folder", with({{"pkg/manifest.toml", manifest}}), "archive root does not contain manifest.toml"},
      {"manifest as a folder", with({{"manifest.toml/", ""}}), "archive root does not contain manifest.toml"},
      {"bad manifest", with({{"manifest.toml", "format_version = 99\n"}}), ""},
      {"unsafe version", with({{"manifest.toml", modtest::manifest("zp", "1.0.0-/../../../x", 1)}}),
       "package version is not a safe folder name"},
  };
  for (const Row& r : rows) {
    // A fresh fixture per row ties the untouched check to this one archive.
    Fixture f;
    std::string error;
    EXPECT_FALSE(mod_install_zip(f.m, f.archive(r.bytes), nullptr, nullptr, &error)) << r.name;
    if (!r.message.empty()) {
      EXPECT_EQ(error, r.message) << r.name;
    } else {
      EXPECT_FALSE(error.empty()) << r.name;
    }
    EXPECT_TRUE(f.untouched()) << r.name;
  }
}

TEST(ModInstall, LeftoverStagingFolderIsLeftAlone) {
  Fixture f;
  const std::string bytes = modtest::build_zip(good_items());
  // The staging folder is named after the CRC-32 of the archive bytes in decimal, so the test can
  // plant the exact folder this archive would use. A change to that naming has to be made here as
  // well.
  const fs::path staging = f.m.root / ".staging" / ("install-" + std::to_string(crc32(bytes.data(), bytes.size())));
  modtest::write_file(staging / "half-written", "x");
  std::string error;
  EXPECT_FALSE(mod_install_zip(f.m, f.archive(bytes), nullptr, nullptr, &error));
  EXPECT_EQ(error, "install staging path already exists; remove " + staging.string());
  // The leftover is neither reused nor deleted; the message tells the user which folder to remove.
  // The refusal comes before installed/ is even created.
  EXPECT_TRUE(fs::exists(staging / "half-written"));
  EXPECT_FALSE(fs::exists(mod_installed_root(f.m)));
}

TEST(ModInstall, DamagedArchivesGiveOneMessage) {
  // Cut and bit-flipped copies of a good archive: each installs whole or
  // fails with one message and leaves nothing behind.
  const std::string good = modtest::build_zip(good_items());
  std::vector<std::string> damaged;
  // The cuts start with an empty file and never include the whole archive, because n stays below
  // its size.
  for (size_t n = 0; n < good.size(); n += 31) damaged.push_back(good.substr(0, n));
  for (size_t i = 0; i < good.size(); i += 11) {
    std::string s = good;
    // One bit is flipped per copy. The step of 11 moves the bit along with the byte: byte 0 loses
    // or gains bit 0, byte 11 bit 3, byte 22 bit 6.
    s[i] ^= static_cast<char>(1 << (i % 8));
    damaged.push_back(s);
  }
  // All copies share one fixture, so a copy that does install has to be cleared from disk and from
  // the catalog. Otherwise the next good one would be refused as already installed and the
  // untouched check would fail.
  Fixture f;
  for (const std::string& bytes : damaged) {
    std::string error;
    if (mod_install_zip(f.m, f.archive(bytes), nullptr, nullptr, &error)) {
      std::error_code ec;
      fs::remove_all(mod_installed_root(f.m), ec);
      f.m.catalog.clear();
      continue;
    }
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(f.untouched()) << error;
  }
}

TEST(ModRemove, RefusalsAndRemoval) {
  Fixture f;
  const fs::path bundled = mod_bundled_root(f.m), installed = mod_installed_root(f.m);
  modtest::write_file(bundled / "shipped/1.0.0/manifest.toml", modtest::manifest("shipped", "1.0.0", 1));
  // Two versions of base let the test tell the version in use from a spare one. They and user
  // declare format 7, the first to allow requirements.
  for (const char* v : {"1.0.0", "2.0.0"})
    modtest::write_file(installed / "base" / v / "manifest.toml",
                        modtest::manifest("base", v, 7, "[[feature]]\nid = \"core\"\nname = \"Core\"\n"));
  // default_enabled switches the feature on without any selection, so its requirement on base
  // counts as soon as the catalog is scanned.
  modtest::write_file(installed / "user/1.0.0/manifest.toml",
                      modtest::manifest("user", "1.0.0", 7,
                                        "[[feature]]\nid = \"needs\"\nname = \"Needs\"\ndefault_enabled = true\n"
                                        "[[requirement]]\nfeature = \"needs\"\npackage = \"base\"\nrequires_feature = \"core\"\n"));
  // dep declares no features, which makes it a legacy package. Its dependency protects lib just
  // while dep is enabled.
  modtest::write_file(installed / "dep/1.0.0/manifest.toml",
                      modtest::manifest("dep", "1.0.0", 1, "[[dependency]]\nid = \"lib\"\nversion = \"^1.0.0\"\n"));
  modtest::write_file(installed / "lib/1.0.0/manifest.toml", modtest::manifest("lib", "1.0.0", 1));
  std::string error;
  // Removal works on the scanned catalog, so the scan must succeed first, and a refused manifest
  // would make the later checks meaningless.
  ASSERT_TRUE(mod_catalog_scan(f.m, &error)) << error;
  ASSERT_TRUE(f.m.scan_messages.empty()) << f.m.scan_messages[0];

  // The bundled package is refused by where it comes from; nothing depends on it.
  EXPECT_FALSE(mod_remove_package_version(f.m, "shipped", "1.0.0", &error));
  EXPECT_EQ(error, "cannot remove a bundled package; it ships with the game");
  EXPECT_FALSE(mod_remove_package_version(f.m, "base", "3.0.0", &error));
  EXPECT_EQ(error, "package version is not installed");
  // base 2.0.0 is switched on by user's requirement.
  EXPECT_FALSE(mod_remove_package_version(f.m, "base", "2.0.0", &error));
  EXPECT_EQ(error, "cannot remove a version required by user/needs");
  // lib is a dependency of the enabled legacy package dep.
  ASSERT_TRUE(mod_select_package(f.m, "dep", true, &error)) << error;
  EXPECT_FALSE(mod_remove_package_version(f.m, "lib", "1.0.0", &error));
  EXPECT_EQ(error, "cannot remove a version required by dep");
  // An enabled package's own selected version.
  EXPECT_FALSE(mod_remove_package_version(f.m, "dep", "1.0.0", &error));
  EXPECT_EQ(error, "cannot remove an active package version");
  EXPECT_TRUE(fs::exists(installed / "dep/1.0.0"));

  // Another version of the required package goes.
  ASSERT_TRUE(mod_remove_package_version(f.m, "base", "1.0.0", &error)) << error;
  EXPECT_FALSE(fs::exists(installed / "base/1.0.0"));
  EXPECT_EQ(f.m.catalog.at("base").size(), 1u);
  // Disabling dep releases lib, so the call that failed above now succeeds. With its last version
  // gone the id itself leaves the catalog.
  ASSERT_TRUE(mod_select_package(f.m, "dep", false, &error));
  ASSERT_TRUE(mod_remove_package_version(f.m, "lib", "1.0.0", &error)) << error;
  EXPECT_FALSE(f.m.catalog.count("lib"));
}
