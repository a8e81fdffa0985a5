// state.toml: the writer's exact text, round trips, the loader's refusals,
// damaged files, and a save killed midway.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "mods/mod_catalog.h"
#include "mods/mod_state.h"
#include "tests/mods/mod_test_util.h"

using namespace VeldrunV4;
namespace fs = std::filesystem;

namespace {

fs::path title_mods() {
  // When the variable isn't set, the path is relative to the working directory, so the test must
  // then be started from the source root.
  const char* src = getenv("VELDRUN_SOURCE_DIR");
  return fs::path(src ? src : ".") / "guest/titles/firstlight/mods";
}

// A manager over a copy of the title's mods folder, scanned.
void open_title(ModPackageManager& m, const fs::path& root) {
  fs::create_directories(root);
  // skip_existing lets a test open the same folder again for a second manager. Without it the copy
  // would throw at the first file already there.
  fs::copy(title_mods(), root, fs::copy_options::recursive | fs::copy_options::skip_existing);
  mod_manager_init(m, root);
  std::string error;
  // ASSERT returns from this helper and not from the calling test, which goes on after a failure
  // here.
  ASSERT_TRUE(mod_catalog_scan(m, &error)) << error;
}

// Holds the characters that need escaping in a quoted TOML string (quote, backslash, carriage
// return, newline) and a dot, which must come through as plain text.
const char* const kTricky = "a\"b\\c\rd\ne.f";

// Written in a fixed order: the sources, then the packages, then the features, with names sorted
// within each group. Package entries leave out what doesn't apply: firstlight-extras has no
// enabled line because its state is kept per feature. Values and resources are tables inside their
// entry, so each must follow directly after it.
const char* const kGolden =
    "format_version = 2\n"
    "\n[sources]\n"
    "\"disc\" = \"/media/a\\\"b\\\\c\\r\\n\"\n"
    "\n[[package]]\nid = \"firstlight-extras\"\nversion = \"1.2.0\"\n"
    "\n[[package]]\nid = \"firstlight-tint\"\nenabled = true\n"
    "[package.values]\n\"strength\" = \"high\"\n\"warm\" = \"a\\\"b\\\\c\\rd\\ne.f\"\n"
    "\n[[package]]\nid = \"gone\"\nversion = \"3.0.0\"\n"
    "\n[[feature]]\npackage_id = \"firstlight-extras\"\nid = \"frame-counter\"\nenabled = true\n"
    "[feature.values]\n\"corner\" = \"bottom-right\"\n"
    "\n[[feature]]\npackage_id = \"firstlight-extras\"\nid = \"hud\"\nenabled = true\n"
    "[feature.values]\n\"scale\" = \"2\"\n"
    "[feature.resources]\n\"art\" = \"/home/p/art \\\"x\\\"\"\n"
    "\n[[feature]]\npackage_id = \"gone\"\nid = \"old\"\nenabled = false\n";

// Fills the selection that the golden text describes. The entries differ on purpose: a package
// with features, one switched on as a whole, and one that isn't in the catalog.
void fill(ModPackageManager& m) {
  m.sources["disc"] = "/media/a\"b\\c\r\n";
  ModSelection& extras = m.selections["firstlight-extras"];
  extras.version = "1.2.0";
  extras.features["frame-counter"] = {true, true, {{"corner", "bottom-right"}}, {}};
  // Not stated: the manifest's default (on) is written.
  extras.features["hud"] = {false, false, {{"scale", "2"}}, {{"art", "/home/p/art \"x\""}}};
  ModSelection& tint = m.selections["firstlight-tint"];
  tint.enabled = true;
  tint.values = {{"strength", "high"}, {"warm", kTricky}};
  ModSelection& gone = m.selections["gone"];  // not in the catalog: no package-level state written
  gone.version = "3.0.0";
  gone.enabled = true;
  gone.values = {{"x", "y"}};
  // The feature entry of a missing package is still written, so the choice is kept in case the
  // package comes back.
  gone.features["old"] = {false, true, {}, {}};
}

// Returns an empty string when the load succeeds, otherwise the message without the path in front.
// The prefix is checked here, so the callers can compare the rest exactly. No catalog scan is
// needed, because the loader doesn't require the packages to be installed.
std::string load_error(const fs::path& root, const std::string& text) {
  modtest::write_file(root / "state.toml", text);
  ModPackageManager m;
  mod_manager_init(m, root);
  std::string error;
  if (mod_state_load(m, &error)) return "";
  const std::string prefix = (root / "state.toml").string() + ": ";
  EXPECT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
  return error.substr(prefix.size());
}

}  // namespace

TEST(ModState, GoldenTextAndRoundTrip) {
  modtest::TempDir dir;
  ModPackageManager m;
  open_title(m, dir.path);
  fill(m);
  std::string error;
  ASSERT_TRUE(mod_state_save(m, &error)) << error;
  const std::string first = modtest::read_text(dir.path / "state.toml");
  EXPECT_EQ(first, kGolden);
  // The save must not leave its temporary file behind.
  EXPECT_FALSE(fs::exists(dir.path / "state.toml.tmp"));

  ModPackageManager again;
  // Opening the same root again leaves the state.toml just saved in place, so the load below reads
  // it.
  open_title(again, dir.path);
  ASSERT_TRUE(mod_state_load(again, &error)) << error;
  EXPECT_EQ(again.selections.at("firstlight-tint").values.at("warm"), kTricky);
  EXPECT_EQ(again.sources.at("disc"), fs::path("/media/a\"b\\c\r\n"));
  // The file has an enabled line for each feature, so after a load all of them count as stated.
  // That includes hud, which was unstated when it was saved.
  for (const auto& [id, sel] : again.selections)
    for (const auto& [fid, f] : sel.features) EXPECT_TRUE(f.enabled_set) << id << "/" << fid;
  EXPECT_TRUE(again.selections.at("firstlight-extras").features.at("hud").enabled);
  // fill() set this to true, but package-level state isn't written for a package outside the
  // catalog, so it comes back as false.
  EXPECT_FALSE(again.selections.at("gone").enabled);
  // Saving what was loaded must give the same bytes, or the file would change without any choice
  // by the user.
  ASSERT_TRUE(mod_state_save(again, &error)) << error;
  EXPECT_EQ(modtest::read_text(dir.path / "state.toml"), first);
}

// An installed program keeps state.toml in its settings folder: a file still
// in the mods root is read until the first save, which goes to the new place
// and leaves the mods root alone.
TEST(ModState, StateFolderApartFromTheModsRoot) {
  modtest::TempDir dir;
  ModPackageManager m;
  open_title(m, dir.path / "mods");
  fill(m);
  std::string error;
  ASSERT_TRUE(mod_state_save(m, &error)) << error;
  const std::string old_text = modtest::read_text(dir.path / "mods/state.toml");

  // The folder is set for the process and not for one manager, so it applies to managers created
  // before and after this call.
  mod_set_state_dir(dir.path / "config" / "mods");
  EXPECT_EQ(mod_state_path(m), dir.path / "config/mods/state.toml");
  ModPackageManager again;
  open_title(again, dir.path / "mods");
  // The settings folder has no state.toml yet, so the load falls back to the one in the mods root.
  ASSERT_TRUE(mod_state_load(again, &error)) << error;
  EXPECT_EQ(again.selections.at("firstlight-tint").values.at("warm"), kTricky);
  // The change makes the two files differ, so the third manager's load can show which one was
  // read.
  again.selections.at("firstlight-tint").values["strength"] = "low";
  ASSERT_TRUE(mod_state_save(again, &error)) << error;
  EXPECT_EQ(modtest::read_text(dir.path / "mods/state.toml"), old_text);
  const std::string moved = modtest::read_text(dir.path / "config/mods/state.toml");
  EXPECT_NE(moved, old_text);

  ModPackageManager third;
  open_title(third, dir.path / "mods");
  ASSERT_TRUE(mod_state_load(third, &error)) << error;
  EXPECT_EQ(third.selections.at("firstlight-tint").values.at("strength"), "low") << "the settings folder's file wins";
  // An empty path puts state.toml back in the mods root. The reset is needed because the setting
  // would otherwise carry over into later tests in this process.
  mod_set_state_dir({});
  EXPECT_EQ(mod_state_path(third), dir.path / "mods/state.toml");
}

TEST(ModState, NothingSelectedAndQuoting) {
  modtest::TempDir dir;
  ModPackageManager m;
  mod_manager_init(m, dir.path / "new" / "mods");
  std::string error;
  ASSERT_TRUE(mod_state_save(m, &error)) << error;  // creates the folder
  EXPECT_EQ(modtest::read_text(dir.path / "new/mods/state.toml"), "format_version = 2\n");
  EXPECT_EQ(mod_toml_quote("tab\there \x01\x7f"), "\"tab\\there \\u0001\\u007F\"");
  // Bytes of a UTF-8 sequence are copied unchanged, not escaped.
  EXPECT_EQ(mod_toml_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");

  // Every control byte survives a save and a load.
  std::string all;
  // Starts at 1, so the zero byte isn't covered. 0x7F lies outside the loop's range and is added
  // by hand.
  for (int c = 1; c < 0x20; ++c) all += static_cast<char>(c);
  all += '\x7f';
  m.selections["p"].features["f"].values["v"] = all;
  ASSERT_TRUE(mod_state_save(m, &error)) << error;
  ModPackageManager back;
  mod_manager_init(back, m.root);
  ASSERT_TRUE(mod_state_load(back, &error)) << error;
  EXPECT_EQ(back.selections.at("p").features.at("f").values.at("v"), all);
}

TEST(ModState, LoaderReadsLeniently) {
  modtest::TempDir dir;
  modtest::write_file(dir.path / "state.toml",
                      "format_version = 1\n"
                      "[[package]]\nid = \"a\"\nenabled = \"yes\"\nversion = 3\nvalues = { n = -7, b = true, s = \"x\" }\n"
                      "[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n");
  ModPackageManager m;
  mod_manager_init(m, dir.path);
  std::string error;
  ASSERT_TRUE(mod_state_load(m, &error)) << error;
  const ModSelection& a = m.selections.at("a");
  // The string "yes" isn't a boolean, so the entry is read as if enabled were absent. The numeric
  // version is dropped in the same way.
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.version, "");
  // Values are kept as text whatever their TOML type, so the integer -7 becomes "-7" and the
  // boolean becomes "true".
  EXPECT_EQ(a.values, (std::map<std::string, std::string>{{"b", "true"}, {"n", "-7"}, {"s", "x"}}));
  EXPECT_TRUE(a.features.empty());  // a version 1 file has no feature entries

  modtest::write_file(dir.path / "state.toml",
                      "format_version = 2\n[[feature]]\npackage_id = \"b\"\nid = \"f\"\nenabled = true\n");
  ASSERT_TRUE(mod_state_load(m, &error)) << error;
  EXPECT_EQ(m.selections.size(), 1u);  // the load replaces what was selected
  // The feature entry alone creates the selection for b. It states nothing about the package,
  // which stays off at package level.
  EXPECT_FALSE(m.selections.at("b").enabled);
  EXPECT_TRUE(m.selections.at("b").features.at("f").enabled_set);
}

TEST(ModState, LoaderRefusals) {
  modtest::TempDir dir;
  // A refusal inside an entry ends with the entry's place: kind, number, feature, line.
  struct Row {
    const char* text;
    const char* message;
    const char* place;
  } rows[] = {
      {"format_version = 3\n", "unsupported state format_version", ""},
      {"format_version = 4294967298\n", "unsupported state format_version", ""},
      {"format_version = 2\n[[package]]\nid = \"a\"\nvalues = { n = 1.5 }\n", "state option values must be scalar",
       " (package 1, line 2)"},
      {"format_version = 2\n[[package]]\nid = \"a\"\n[[package]]\nid = \"b\"\nvalues = { n = [1] }\n",
       "state option values must be scalar", " (package 2, line 4)"},
      {"format_version = 2\n[sources]\nBad = \"/x\"\n", "invalid shared source binding", ""},
      {"format_version = 2\n[sources]\nok = 1\n", "invalid shared source binding", ""},
      {"format_version = 2\n[[package]]\nid = \"A\"\n", "invalid state package id", " (package 1, line 2)"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \".f\"\nenabled = true\n", "invalid state feature identity",
       " (feature 1, feature \".f\", line 2)"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\nvalues = { v = 2.5 }\n",
       "state feature option values must be scalar", " (feature 1, feature \"f\", line 2)"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\nresources = { R = \"x\" }\n",
       "invalid state feature resource id", " (feature 1, feature \"f\", line 2)"},
      {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\nresources = { r = 1 }\n",
       "state feature resource paths must be strings", " (feature 1, feature \"f\", line 2)"},
  };
  for (const Row& r : rows) EXPECT_EQ(load_error(dir.path, r.text), std::string(r.message) + r.place) << r.text;
  // The library's own texts: a missing enabled, a missing format_version, a syntax error.
  for (const char* text : {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\n", "x = 1\n", "[[["}) {
    // The wording belongs to the TOML library, so just the presence of a message is checked.
    // load_error still checks that it starts with the file's path.
    std::string message = load_error(dir.path, text);
    EXPECT_FALSE(message.empty()) << text;
  }
}

TEST(ModState, DamagedFilesGiveOneMessage) {
  modtest::TempDir dir;
  // Cut and bit-flipped copies of the golden text: each loads or fails with
  // one message naming the file, and nothing is written.
  const std::string golden = kGolden;
  std::vector<std::string> damaged;
  // Cuts at every 23rd byte, beginning with an empty file.
  for (size_t n = 0; n < golden.size(); n += 23) damaged.push_back(golden.substr(0, n));
  for (size_t i = 0; i < golden.size(); i += 17) {
    std::string s = golden;
    // Flips one bit, and which bit depends on the position. At i = 17 it is bit 1, which turns the
    // 2 of format_version into 0.
    s[i] ^= static_cast<char>(1 << (i % 8));
    damaged.push_back(s);
  }
  for (const std::string& text : damaged) {
    modtest::write_file(dir.path / "state.toml", text);
    ModPackageManager m;
    mod_manager_init(m, dir.path);
    std::string error;
    // Either result is accepted, since some damage still leaves valid TOML. What must hold is the
    // path at the start of an error.
    if (!mod_state_load(m, &error)) {
      EXPECT_EQ(error.rfind((dir.path / "state.toml").string() + ": ", 0), 0u);
    }
    // Loading must not repair or rewrite a damaged file; the user's text stays as it was.
    EXPECT_EQ(modtest::read_text(dir.path / "state.toml"), text);
    EXPECT_FALSE(fs::exists(dir.path / "state.toml.tmp"));
  }
}

TEST(ModState, KilledSaveLeavesALoadableFile) {
  modtest::TempDir dir;
  ModPackageManager a, b;
  mod_manager_init(a, dir.path);
  mod_manager_init(b, dir.path);
  // The two selections differ in size, 600 and 200 packages, so the number loaded tells which save
  // finished. The many entries also make each save long enough for a kill to land inside it.
  for (int i = 0; i < 600; ++i) a.selections["pkg-" + std::to_string(i)].values["v"] = std::string(40, 'a');
  for (int i = 0; i < 200; ++i) b.selections["pkg-" + std::to_string(i)].values["v"] = std::string(40, 'b');
  std::string error;
  // A complete file must exist before the first kill, so that a load can be expected to succeed
  // even if the child finishes no save.
  ASSERT_TRUE(mod_state_save(a, &error)) << error;

  for (int round = 0; round < 3; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves in turn until it is killed. The loop has no exit, so the child can't run
      // on into the checks below or into other tests.
      for (;;) {
        mod_state_save(b, nullptr);
        mod_state_save(a, nullptr);
      }
    }
    // The delay grows from 30 to 47 to 64 milliseconds, so the kills land at different points of a
    // save.
    usleep(30000 + round * 17000);
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so nothing is still writing when the file is read.
    waitpid(child, &status, 0);
    ModPackageManager back;
    mod_manager_init(back, dir.path);
    ASSERT_TRUE(mod_state_load(back, &error)) << error;
    // One whole save or the other must be found. Any other count would mean that a partly written
    // file had taken the place of the finished one.
    EXPECT_TRUE(back.selections.size() == 600 || back.selections.size() == 200) << back.selections.size();
  }
}
