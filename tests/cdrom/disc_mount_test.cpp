/*
 * Checks how a path picked by the user turns into the path that is mounted. Each test lays out a
 * temporary folder of cue sheets and one-byte payload stubs, calls disc_choose_mount_path, and
 * examines the chosen paths, the flags and the message. The choice can go from a bin up to a cue
 * sheet, from a cue sheet down to a bin, or leave the path alone. An empty message means that
 * there is nothing to tell the user.
 */
#include "cdrom/disc_mount.h"

#include <gtest/gtest.h>

#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace fixture;

namespace {

// Names two payload files, so whether this sheet is usable depends on which of them a test
// creates.
const char* kTwoTracks =
    "FILE \"game.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
    "FILE \"game (Track 2).bin\" BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n";

// Both payloads exist, so the sheet wins over the bin. The data path still names the bin, and
// moving up to a sheet does not count as falling back.
TEST(DiscMount, BareBinSwitchesToTheCueThatDescribesIt) {
  TempDir dir;
  write_text(dir / "game.bin", "x");
  write_text(dir / "game (Track 2).bin", "x");
  write_text(dir / "game.cue", kTwoTracks);
  DiscMountChoice c = disc_choose_mount_path(dir / "game.bin");
  EXPECT_EQ(c.mount_path, dir / "game.cue");
  EXPECT_EQ(c.data_path, dir / "game.bin");
  EXPECT_TRUE(c.uses_cue);
  EXPECT_TRUE(c.cue_found_for_data_file);
  EXPECT_FALSE(c.fell_back);
  EXPECT_EQ(c.message,
            "Mounting \"game.cue\" instead of \"game.bin\" so the disc's 2 tracks (including CD audio) are "
            "available.");
}

TEST(DiscMount, UnusableSameStemCueIsPassedOver) {
  TempDir dir;
  write_text(dir / "game.bin", "x");
  // The same-stem sheet lists an audio file that is missing.
  write_text(dir / "game.cue", kTwoTracks);
  // With the second payload missing, the sheet is ignored and the bin is mounted alone, without a
  // message.
  DiscMountChoice alone = disc_choose_mount_path(dir / "game.bin");
  EXPECT_EQ(alone.mount_path, dir / "game.bin");
  EXPECT_FALSE(alone.uses_cue);
  EXPECT_EQ(alone.message, "");
  // Another sheet in the folder describes it with one track: silent switch.
  write_text(dir / "Other Name.CUE", "FILE game.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
  // The new sheet shares neither the stem nor the usual extension case with the bin, so it can be
  // found only by looking at what the sheets in the folder refer to.
  DiscMountChoice other = disc_choose_mount_path(dir / "game.bin");
  EXPECT_EQ(other.mount_path, dir / "Other Name.CUE");
  EXPECT_TRUE(other.cue_found_for_data_file);
  EXPECT_EQ(other.message, "");
}

// Here the user picked the sheet, so losing its tracks has to be reported: fell_back is set and
// the message names both files.
TEST(DiscMount, CueWithWavePayloadFallsBackToItsBin) {
  TempDir dir;
  write_text(dir / "game.Bin", "x");
  write_text(dir / "game.cue", "FILE \"game.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
  // Only the exact-case extensions are tried by name; the folder walk finds "game.Bin".
  DiscMountChoice c = disc_choose_mount_path(dir / "game.cue");
  EXPECT_EQ(c.mount_path, dir / "game.Bin");
  EXPECT_EQ(c.data_path, dir / "game.Bin");
  EXPECT_TRUE(c.fell_back);
  EXPECT_FALSE(c.uses_cue);
  EXPECT_EQ(c.message,
            "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to \"game.Bin\". CD "
            "audio tracks described by the cue will not be available.");
}

TEST(DiscMount, UnmountableCueExplainsWhy) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* text;  // nullptr: the sheet does not exist
    const char* message;
  } cases[] = {
      {"gone.cue", nullptr, "The cue sheet \"gone.cue\" could not be read."},
      {"wave.cue", "FILE \"a.wav\" WAVE\n",
       "The cue sheet \"wave.cue\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector "
       "geometry and cannot be mounted."},
      {"empty.cue", "REM nothing\n", "The cue sheet \"empty.cue\" names no FILE."},
      {"missing.cue", "FILE \"Track 1.bin\" BINARY\nFILE \"Track 2.bin\" BINARY\n",
       "The cue sheet \"missing.cue\" references files that are not next to it: \"Track 1.bin\", \"Track 2.bin\"."},
      // A bad time is named, and no bin beside the sheet is mounted in its place.
      {"badtime.cue", "FILE \"badtime.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:99\n",
       "The cue sheet \"badtime.cue\" cannot be used: line 3: \"INDEX 01 00:00:99\": the time must be mm:ss:ff "
       "with minutes 0-99, seconds 0-59 and frames 0-74."},
  };
  // Written before the loop, so this bin lies in the folder for all five cases. The other sheets
  // must not pick it up, having a different stem, and badtime.cue must not either, although the
  // stem matches.
  write_text(dir / "badtime.bin", "x");
  for (const Case& k : cases) {
    if (k.text) write_text(dir / k.name, k.text);
    DiscMountChoice c = disc_choose_mount_path(dir / k.name);
    // The path stays that of the sheet even though it cannot be mounted; the message carries the
    // reason.
    EXPECT_EQ(c.mount_path, dir / k.name) << k.name;
    EXPECT_FALSE(c.fell_back) << k.name;
    EXPECT_EQ(c.message, k.message) << k.name;
  }
}

TEST(DiscMount, UsableCueAndOtherExtensions) {
  TempDir dir;
  write_text(dir / "a.bin", "x");
  write_text(dir / "t2.bin", "x");
  write_text(dir / "A.CUE",
             "FILE t2.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
             "FILE a.bin BINARY\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\n");
  // The audio track comes first in the sheet, so the data path must come from the track type and
  // not from the first FILE line.
  DiscMountChoice c = disc_choose_mount_path(dir / "A.CUE");
  EXPECT_TRUE(c.uses_cue);
  EXPECT_EQ(c.mount_path, dir / "A.CUE");
  EXPECT_EQ(c.data_path, dir / "a.bin");  // the first data track's file
  EXPECT_EQ(c.message, "");
  // None of these files exists. Paths with other extensions pass through unchanged, whatever the
  // case of the extension.
  for (const char* n : {"game.chd", "game.zip", "game.CHD"}) {
    DiscMountChoice u = disc_choose_mount_path(dir / n);
    EXPECT_EQ(u.mount_path, dir / n);
    EXPECT_FALSE(u.uses_cue || u.fell_back || u.cue_found_for_data_file);
  }
  EXPECT_EQ(disc_choose_mount_path("").mount_path, "");
}

TEST(DiscMount, PathHelpers) {
  TempDir dir;
  write_text(dir / "a.bin", "x");
  // The folder "sub" does not exist, so the two paths match only if ".." is resolved on the text
  // of the path. The next check does the same for a file that is missing altogether.
  EXPECT_TRUE(disc_same_file(dir / "a.bin", dir.path + "/./sub/../a.bin"));
  EXPECT_TRUE(disc_same_file(dir / "nope/../b.bin", dir / "b.bin"));
  EXPECT_FALSE(disc_same_file(dir / "a.bin", dir / "b.bin"));
  EXPECT_EQ(disc_path_file_name("/x/y/My Game.cue"), "My Game.cue");
  EXPECT_TRUE(std::filesystem::path(disc_make_absolute("rel/x.bin")).is_absolute());
  EXPECT_EQ(disc_make_absolute("/abs/x.bin"), "/abs/x.bin");
}

}  // namespace
