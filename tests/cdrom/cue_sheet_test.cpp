/*
 * Checks how cue sheet text becomes a list of files and tracks, and which sheets are refused. Most
 * tests write a sheet into a temporary folder, parse it and look at separate results: whether it
 * could be read (ok), a refusal naming the line (error), and whether its files can be used. Files
 * that a test expects to exist must be written before the parse, which is when names are resolved.
 * Positions are frames within the file, 75 to the second.
 */
#include "cdrom/cue_sheet.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/cdrom/fixtures/disc_fixture.h"

using fixture::TempDir;
using fixture::write_text;

namespace {

// Writes to one fixed name, so cases in a loop can share a folder, and relative file names resolve
// against it.
CueSheet parse_text(const TempDir& dir, const std::string& text) {
  write_text(dir / "disc.cue", text);
  return disc_parse_cue(dir / "disc.cue");
}

TEST(CueSheet, FileNamesKeepCaseAndResolve) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Sub Dir");
  write_text(dir / "My Game (Track 1).bin", "x");
  write_text(dir / "Sub Dir/track2.bin", "x");
  write_text(dir / "TRACK3.BIN", "x");
  CueSheet s = parse_text(dir,
                          "FILE \"My Game (Track 1).bin\" BINARY\r\n"
                          "  TRACK 01 MODE2/2352\r\n"
                          "    INDEX 01 00:00:00\r\n"
                          "FILE Sub\\ Dir\\track2.bin BINARY\n"  // unquoted: first word only
                          "file \"Sub Dir\\track2.bin\" binary\n"
                          "FILE track3.bin BINARY\n"
                          "FILE missing.bin BINARY\n");
  // ok says only that the sheet was read: it stays 1 although one entry is not BINARY and another
  // is missing, while cue_files_usable is false below.
  ASSERT_EQ(s.ok, 1);
  ASSERT_EQ(s.files.size(), 5u);
  EXPECT_EQ(s.files[0].name, "My Game (Track 1).bin");
  EXPECT_EQ(s.files[0].resolved_path, dir / "My Game (Track 1).bin");
  EXPECT_EQ(s.files[0].is_binary, 1);
  EXPECT_EQ(s.files[0].exists, 1);
  EXPECT_EQ(s.files[1].name, "Sub\\");
  EXPECT_EQ(s.files[1].is_binary, 0);  // the type word is "Dir\track2.bin"
  EXPECT_EQ(s.files[2].name, "Sub Dir\\track2.bin");
  EXPECT_EQ(s.files[2].resolved_path, dir / "Sub Dir/track2.bin");
  EXPECT_EQ(s.files[2].is_binary, 1);
  EXPECT_EQ(s.files[2].exists, 1);
  EXPECT_EQ(s.files[3].resolved_path, dir / "TRACK3.BIN");  // found without regard to case
  EXPECT_EQ(s.files[3].exists, 1);
  EXPECT_EQ(s.files[4].resolved_path, dir / "missing.bin");
  EXPECT_EQ(s.files[4].exists, 0);
  EXPECT_FALSE(cue_files_usable(s));
  EXPECT_TRUE(cue_has_non_binary_file(s));
  ASSERT_EQ(s.tracks.size(), 1u);
  EXPECT_EQ(s.tracks[0].file_index, 0u);
}

TEST(CueSheet, OnlyLinesStartingWithFileNameFiles) {
  TempDir dir;
  write_text(dir / "a.bin", "x");
  CueSheet s = parse_text(dir,
                          "REM this FILE was ripped by something\n"
                          "CDTEXTFILE \"disc.cdt\"\n"
                          "TITLE \"PROFILE\"\n"
                          "FILE \"a.bin\" BINARY\n"
                          "  TRACK 01 MODE2/2352\n"
                          "    TITLE \"FILE SELECT\"\n"
                          "    INDEX 01 00:00:00\n"
                          "  TRACK 02 AUDIO\n"
                          "    REM FILE comment inside a track\n"
                          "    INDEX 00 01:00:00\n"
                          "    INDEX 01 01:02:00\n");
  // FILE also appears in a remark, inside CDTEXTFILE and PROFILE, in a quoted title and in a
  // remark under a track; none of these adds a file.
  ASSERT_EQ(s.files.size(), 1u);
  ASSERT_EQ(s.tracks.size(), 2u);
  EXPECT_TRUE(cue_files_usable(s));
  EXPECT_EQ(s.tracks[1].is_audio, 1);
  EXPECT_EQ(s.tracks[1].has_index0, 1);
  // 01:00:00 is 60 x 75 = 4500 and 01:02:00 is 62 x 75 = 4650, so the two-second gap is the 150
  // frames between them, and no lead-in is added to either.
  EXPECT_EQ(s.tracks[1].index0, 4500u);
  EXPECT_EQ(s.tracks[1].index1, 4650u);
  EXPECT_EQ(s.tracks[1].sector_size, 2352u);
}

TEST(CueSheet, ModeWordsGiveSectorSizes) {
  // A size of 0 marks a mode word with no size or an unknown one; the track is still kept. AUDIO
  // carries no size in its word and gets 2352.
  struct Case {
    const char* mode;
    uint32_t size;
    uint8_t audio;
  } cases[] = {{"MODE2/2352", 2352, 0}, {"mode1/2048", 2048, 0}, {"MODE1", 0, 0},
               {"MODE2/2336", 2336, 0}, {"MODE1/1234", 0, 0},    {"AUDIO", 2352, 1}};
  TempDir dir;
  write_text(dir / "a.bin", "x");
  for (const Case& c : cases) {
    CueSheet s = parse_text(dir, std::string("FILE a.bin BINARY\nTRACK 01 ") + c.mode + "\nINDEX 01 00:00:00\n");
    ASSERT_EQ(s.tracks.size(), 1u) << c.mode;
    EXPECT_EQ(s.tracks[0].sector_size, c.size) << c.mode;
    EXPECT_EQ(s.tracks[0].is_audio, c.audio) << c.mode;
  }
}

TEST(CueSheet, GapsAndIndexesCountOnlyInTheirPlace) {
  TempDir dir;
  write_text(dir / "a.bin", "x");
  write_text(dir / "b.bin", "x");
  CueSheet s = parse_text(dir,
                          "FILE a.bin BINARY\n"
                          "PREGAP 00:09:00\n"  // before any TRACK: ignored
                          "TRACK 01 MODE2/2352\n"
                          "INDEX 01 00:00:00\n"
                          "PREGAP 00:05:00\n"  // after INDEX 01: ignored
                          "INDEX 01 00:01:00\n"  // second INDEX 01: nothing
                          "POSTGAP 00:01:00\n"
                          "TRACK 02 AUDIO\n"
                          "PREGAP 00:02:00\n"
                          "INDEX 01 00:10:00\n"
                          "TRACK 03 AUDIO\n"
                          "INDEX 00 00:20:00\n"
                          "FILE b.bin BINARY\n"  // track 3 straddles the FILE line: dropped
                          "INDEX 01 00:00:00\n"
                          "TRACK 04 AUDIO\n"
                          "INDEX 01 00:00:00\n");
  // Four TRACK lines give three tracks. Track 3 has its INDEX 00 in a.bin and its INDEX 01 in
  // b.bin, so it belongs to no single file, and track 4 keeps its own number instead of moving up
  // to 3.
  ASSERT_EQ(s.tracks.size(), 3u);
  EXPECT_EQ(s.tracks[0].number, 1);
  // Neither stray PREGAP leaks in: they would have given 675 or 375 frames.
  EXPECT_EQ(s.tracks[0].pregap, 0);
  EXPECT_EQ(s.tracks[0].index1, 0u);
  EXPECT_EQ(s.tracks[0].postgap, 75u);
  EXPECT_EQ(s.tracks[1].number, 2);
  EXPECT_EQ(s.tracks[1].pregap, 150);
  EXPECT_EQ(s.tracks[1].index1, 750u);
  EXPECT_EQ(s.tracks[2].number, 4);
  EXPECT_EQ(s.tracks[2].file_index, 1u);
}

// Times out of range (negative, seconds past 59, frames past 74, minutes past
// 99, or digits enough to overflow) refuse the whole sheet, naming the line.
TEST(CueSheet, OutOfRangeTimesRefuseTheSheet) {
  TempDir dir;
  write_text(dir / "a.bin", "x");
  const std::string head = "FILE a.bin BINARY\nTRACK 01 MODE2/2352\n";
  // 99:59:74 is the largest time accepted. 777740 minutes would be 3,499,830,000 frames, beyond a
  // signed 32-bit number. INDEX 999 has a valid time but an index number out of range, and is
  // refused with the same message.
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"INDEX 01 00:00:00", true},
      {"INDEX 01 99:59:74", true},
      {"PREGAP 00:02:00", true},
      {"PREGAP 777740:0:0", false},
      {"PREGAP -1:00:00", false},
      {"POSTGAP 00:60:00", false},
      {"INDEX 01 00:00:75", false},
      {"INDEX 01 100:00:00", false},
      {"INDEX 01 00:-2:00", false},
      {"INDEX 01 2147483647:00:00", false},
      {"INDEX 01 00:00", false},
      {"INDEX 01 00:00:00x", false},
      {"INDEX 999 00:00:00", false},
  };
  for (const Case& c : cases) {
    // Two head lines and the REM put the tested line at 4, the number the message must carry. The
    // closing INDEX 01 completes the track for the PREGAP rows.
    CueSheet s = parse_text(dir, head + "REM x\n" + c.line + "\nINDEX 01 00:00:00\n");
    EXPECT_EQ(s.error.empty(), c.ok) << c.line << ": " << s.error;
    EXPECT_EQ(cue_files_usable(s), c.ok) << c.line;
    if (!c.ok) {
      EXPECT_EQ(s.error.rfind("line 4: \"" + std::string(c.line) + "\": the time must be mm:ss:ff", 0), 0u) << s.error;
    }
  }
  // The sheet from the report: a sixth track with an absurd pregap.
  std::string sheet = "FILE a.bin BINARY\n";
  for (int t = 1; t <= 6; t++)
    sheet += "TRACK 0" + std::to_string(t) + " AUDIO\n" + (t == 6 ? "PREGAP 777740:0:0\n" : "") + "INDEX 01 00:00:00\n";
  CueSheet s = parse_text(dir, sheet);
  EXPECT_EQ(s.error, "line 13: \"PREGAP 777740:0:0\": the time must be mm:ss:ff with minutes 0-99, seconds 0-59 and "
                     "frames 0-74");
}

// At most 99 tracks numbered 1 to 99, or the whole sheet is refused; a file
// outside the sheet's folder is named for the start-up check, which refuses
// a chosen sheet for it.
TEST(CueSheet, FilesOutsideTheFolderAndTooManyTracks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  write_text(dir / "a.bin", "x");
  write_text(dir / "sub/b.bin", "x");
  // Compared by address further down, so rows must name this variable and not repeat its text.
  const char* kOutside = "the file lies outside the cue sheet's folder";
  struct Case {
    std::string sheet;
    const char* error;  // null: usable
  } cases[] = {
      {"FILE a.bin BINARY\n", nullptr},
      {"FILE \"sub/b.bin\" BINARY\n", nullptr},
      {"FILE \"sub\\..\\a.bin\" BINARY\n", nullptr},  // leaves sub, not the folder
      {"FILE \"../a.bin\" BINARY\n", kOutside},
      {"FILE \"..\\a.bin\" BINARY\n", kOutside},
      {"FILE \"sub/../../a.bin\" BINARY\n", kOutside},
      {"FILE \"/etc/passwd\" BINARY\n", kOutside},
      {"FILE \"\\\\server\\share\\a.bin\" BINARY\n", kOutside},
      {"FILE \"C:\\games\\a.bin\" BINARY\n", kOutside},
      {"FILE \"C:a.bin\" BINARY\n", kOutside},
      {"FILE a.bin BINARY\nTRACK 00 MODE2/2352\n", "track numbers run from 1 to 99"},
      {"FILE a.bin BINARY\nTRACK 100 AUDIO\n", "track numbers run from 1 to 99"},
  };
  for (const Case& c : cases) {
    CueSheet s = parse_text(dir, c.sheet + "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\n");
    if (!c.error) {
      EXPECT_EQ(s.error, "") << c.sheet;
      EXPECT_EQ(s.outside_folder, "") << c.sheet;
      EXPECT_TRUE(cue_files_usable(s)) << c.sheet;
      continue;
    }
    // An outside file is reported in outside_folder and a bad track number in error. Usability is
    // asserted only for the second kind, as the first is left to the start-up check.
    const std::string& named = c.error == kOutside ? s.outside_folder : s.error;
    EXPECT_NE(named.find(c.error), std::string::npos) << c.sheet << ": " << named;
    EXPECT_EQ(named.rfind("line 1: \"FILE", 0) == 0 || named.rfind("line 2: \"TRACK", 0) == 0, true) << named;
    if (c.error != kOutside) EXPECT_FALSE(cue_files_usable(s)) << c.sheet;
  }
  // 99 tracks are a disc; a 100th refuses the sheet at its line.
  auto tracks = [](int n) {
    std::string sheet = "FILE a.bin BINARY\n";
    // Numbers wrap within 1 to 99 (99 gives 1, 100 gives 2), so the hundredth track breaks only
    // the count limit. Its TRACK line is 1 + 2 x 99 + 1 = 200.
    for (int t = 1; t <= n; t++) sheet += "TRACK " + std::to_string(t % 99 + 1) + " AUDIO\nINDEX 01 00:00:00\n";
    return sheet;
  };
  CueSheet full = parse_text(dir, tracks(99));
  EXPECT_EQ(full.error, "");
  EXPECT_EQ(full.tracks.size(), 99u);
  CueSheet over = parse_text(dir, tracks(100));
  EXPECT_EQ(over.error, "line 200: \"TRACK 2 AUDIO\": a disc holds at most 99 tracks");
}

TEST(CueSheet, UnreadableAndTracklessSheets) {
  TempDir dir;
  CueSheet missing = disc_parse_cue(dir / "none.cue");
  EXPECT_EQ(missing.ok, 0);
  EXPECT_TRUE(missing.files.empty());
  EXPECT_FALSE(cue_files_usable(missing));

  // The only track has no INDEX 01, so it is not recorded, yet the sheet still counts as read.
  CueSheet s = parse_text(dir, "FILE a.wav WAVE\nFILE b.bin\nTRACK 01 MODE1/2048\n");
  EXPECT_EQ(s.ok, 1);
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files[0].is_binary, 0);
  EXPECT_EQ(s.files[1].is_binary, 0);  // no type at all
  EXPECT_TRUE(s.tracks.empty());
  EXPECT_TRUE(cue_has_non_binary_file(s));
  // With no data track the answer falls back to 0, so a 0 alone does not prove that file 0 holds
  // data.
  EXPECT_EQ(cue_first_data_file_index(s), 0u);
}

TEST(CueSheet, FirstDataFileSkipsAudioTracks) {
  TempDir dir;
  CueSheet s = parse_text(dir,
                          "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                          "FILE b.bin BINARY\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\n");
  // Neither bin was written: the choice rests on the types of the tracks, not on files being
  // present.
  EXPECT_EQ(cue_first_data_file_index(s), 1u);
}

TEST(CueSheet, ExtensionTestIgnoresCase) {
  EXPECT_TRUE(path_has_extension("/x/Game.CUE", ".cue"));
  EXPECT_TRUE(path_has_extension("game.Bin", ".BIN"));
  EXPECT_FALSE(path_has_extension("game.bin.bak", ".bin"));
  // A bare name without the dot is not an extension, and in the next check a dot in a folder name
  // does not count for the file.
  EXPECT_FALSE(path_has_extension("cue", ".cue"));
  EXPECT_FALSE(path_has_extension("/dir.cue/game", ".cue"));
}

}  // namespace
