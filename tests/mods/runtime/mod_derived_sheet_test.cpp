// The cue sheet beside a derived disc image: it keeps the stock sheet's tracks
// (the CD audio among them), so mounting the derived image keeps them too.
#include <gtest/gtest.h>

#include <filesystem>

#include "cdrom/cue_sheet.h"
#include "cdrom/disc_mount.h"
#include "mods/mod_derived.h"
#include "mods/mod_runtime.h"
#include "../mod_test_util.h"

using namespace VeldrunV4;
namespace fs = std::filesystem;

namespace {

// Checks the cue sheet that mod_derived_sheet_write puts beside a derived image. The fixture
// starts the mod runtime in a temporary folder and places a four-sector image in its cache,
// standing for a finished build. The tests point the runtime's disc_path at a stock disc, which is
// where the writer finds the sheet to copy, then read the result or the runtime's error text.
struct DerivedSheetTest : ::testing::Test {
  modtest::TempDir dir;
  fs::path cache, image;
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(mod_runtime_init(dir.path / "mods", "VLDR-00001", 0x80010000, {}, &error)) << error;
    cache = dir.path / "mods" / "cache";
    fs::create_directories(cache);
    image = cache / "abc.bin";
    modtest::write_file(image, std::string(2352 * 4, '\0'));
  }
};

}  // namespace

TEST_F(DerivedSheetTest, StockSheetTracksFollowTheDerivedImage) {
  fs::create_directories(dir.path / "disc");
  modtest::write_file(dir.path / "disc" / "game.bin", std::string(2352 * 4, '\1'));
  modtest::write_file(dir.path / "disc" / "my track.bin", std::string(2352 * 2, '\2'));
  // The sheet mixes CRLF line ends, a lower-case keyword, a quoted name with a space and a comment
  // containing FILE, all of which the rewrite has to handle.
  modtest::write_file(dir.path / "disc" / "game.cue",
                      "REM a FILE word in a comment stays\r\n"
                      "  file \"game.bin\" BINARY\r\n"
                      "  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n"
                      "FILE \"my track.bin\" BINARY\r\n"
                      "  TRACK 02 AUDIO\r\n    PREGAP 00:02:00\r\n    INDEX 01 00:00:00\r\n");
  mod_runtime().disc_path = dir.path / "disc" / "game.cue";
  ASSERT_TRUE(mod_derived_sheet_write(image, 2352 * 4)) << mod_runtime().error;

  const std::string track = (dir.path / "disc" / "my track.bin").string();
  // The first FILE line now names the image beside the sheet. The audio track stays in the stock
  // folder, so its relative name becomes a full path; otherwise it would be looked up in the
  // cache.
  EXPECT_EQ(modtest::read_text(cache / "abc.cue"),
            "REM a FILE word in a comment stays\n"
            "  FILE \"abc.bin\" BINARY\n"
            "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
            "FILE \"" + track + "\" BINARY\n"
            "  TRACK 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 01 00:00:00\n");
  // Mounting the derived image takes the sheet, with both tracks.
  DiscMountChoice choice = disc_choose_mount_path(image.string());
  EXPECT_TRUE(choice.uses_cue);
  EXPECT_EQ(choice.mount_path, (cache / "abc.cue").string());
  EXPECT_EQ(disc_parse_cue(choice.mount_path).tracks.size(), 2u);

  // The stock disc moved: the sheet follows it.
  fs::rename(dir.path / "disc", dir.path / "moved");
  mod_runtime().disc_path = dir.path / "moved" / "game.cue";
  ASSERT_TRUE(mod_derived_sheet_write(image, 2352 * 4));
  EXPECT_NE(modtest::read_text(cache / "abc.cue").find((dir.path / "moved" / "my track.bin").string()),
            std::string::npos);

  // A stock image without tracks to keep leaves no sheet behind.
  mod_runtime().disc_path = dir.path / "moved" / "game.iso";
  // Succeeds although game.iso does not exist, and must remove the sheet written by the step
  // before, which would otherwise still be mounted.
  ASSERT_TRUE(mod_derived_sheet_write(image, 2352 * 4));
  EXPECT_FALSE(fs::exists(cache / "abc.cue"));
  EXPECT_FALSE(disc_choose_mount_path(image.string()).uses_cue);
}

TEST_F(DerivedSheetTest, UnreadableStockSheetFailsTheStep) {
  mod_runtime().disc_path = dir.path / "missing.cue";
  // Unlike the .iso case, a stock cue sheet has to be read, so a missing one is an error.
  EXPECT_FALSE(mod_derived_sheet_write(image, 2352 * 4));
  EXPECT_EQ(mod_runtime().error, "cannot open disc CUE: " + (dir.path / "missing.cue").string());
}
