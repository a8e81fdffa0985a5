// Pack index: the folder scan, duplicates, limits and config.yaml.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/textures/texture_test_support.h"
#include "textures/texpack_index.h"

namespace fs = std::filesystem;

namespace {

// Builds small pack folders on disk, scans them and checks the entries, the folder paths and the
// exact warning text. Problems inside a pack only add to its warnings, joined with "; " in the
// order they were met, while a bad root makes the scan fail with an error. The config tests write
// a config.yaml beside the replacements and read the result from the same scan; the last one
// passes damaged text straight to the config reader. The two names here are valid keys with
// different formats and hashes, so they never collide.
const char* kP4 = "texupload-P4-00000000000000AA-00000000000000BB-16x16-0-0-64x16-P0-15";
const char* kC16 = "texupload-C16-00000000000000CC-16x16-0-0-16x16";

// Runs a scan and checks that its result agrees with the pointer: a session on success, null on
// failure. The error text is copied out either way and starts as an empty string.
std::unique_ptr<TexturePackSession> scan(const std::string& root, std::string* error = nullptr) {
  std::unique_ptr<TexturePackSession> p;
  char err[256] = "";
  bool ok = TexturePackScan(root.c_str(), &p, err, sizeof err);
  if (error) *error = err;
  EXPECT_EQ(ok, p != nullptr);
  return p;
}

TEST(PackIndex, MissingRootIsAnEmptyPackAndFileRootFails) {
  std::string dir = tex_temp_dir("idx");
  auto p = scan(dir + "/absent");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->entries.size(), 0u);
  EXPECT_EQ(p->warning_count, 0u);
  // The dump folder is worked out from the root even when the root does not exist.
  EXPECT_EQ(p->dump_dir, dir + "/absent/dumps");
  tex_write_text(dir + "/file", "x");
  std::string err;
  EXPECT_FALSE(scan(dir + "/file", &err));
  EXPECT_EQ(err, "texture pack root is not a directory");
  EXPECT_FALSE(scan("", &err));
  EXPECT_EQ(err, "texture pack root is unset");
}

TEST(PackIndex, DuplicatesKeepFirstInPathOrderAndCountOnce) {
  std::string dir = tex_temp_dir("idx");
  std::string rep = dir + "/replacements";
  // The image files are empty, and the scan still accepts them: it goes by names and does not
  // decode.
  tex_write_text(rep + "/b/" + kP4 + ".png", "");
  tex_write_text(rep + "/a/" + kP4 + ".png", "");
  tex_write_text(rep + "/" + kP4 + ".webp", "");
  tex_write_text(rep + "/" + kC16 + ".jpg", "");
  tex_write_text(rep + "/vram-write-0-0.png", "");            // counted, never a key
  tex_write_text(rep + "/notes.txt", "");                     // not looked at
  tex_write_text(rep + "/texupload-readme.txt", "");          // a candidate with the wrong format
  testing::internal::CaptureStderr();
  auto p = scan(dir);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "veldrun: texture pack: " + rep +
                     "/texupload-readme.txt: unsupported replacement image format (PNG, JPEG or WebP only)\n");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->entries.size(), 2u);
  EXPECT_EQ(p->entries[0].path, rep + "/a/" + kP4 + ".png");  // "a/..." sorts before "b/" and the file
  EXPECT_EQ(p->entries[0].ambiguous, 1);
  // Three files share the P4 key but it counts as one ambiguous key, not as two extra files.
  EXPECT_EQ(p->ambiguous_count, 1u);
  EXPECT_EQ(p->entries[1].ambiguous, 0);
  EXPECT_EQ(p->warning_count, 2u);
  // Path order again: "texupload-readme.txt" sorts before "vram-write-0-0.png". Only the first of
  // the two was printed to stderr above.
  EXPECT_EQ(p->warnings, "unsupported replacement image format; invalid or unsupported replacement filename");
  // The upload index goes by format, then by texture hash, here the 0xAA from the name. Duplicates
  // are not added, so the list holds one element.
  ASSERT_EQ(p->upload_index[TEXKEY_P4].count(0xAA), 1u);
  EXPECT_EQ(p->upload_index[TEXKEY_P4][0xAA].size(), 1u);
}

TEST(PackIndex, ReplacementsFolderAsRootAndDepthLimit) {
  std::string dir = tex_temp_dir("idx");
  // The root handed to the scan is the replacements folder itself, in odd letter case. It is still
  // recognised, and the pack's root becomes the folder above it.
  std::string deep = dir + "/RePlacements";
  for (int i = 0; i < 16; i++) deep += "/d";
  tex_write_text(deep + "/" + kC16 + ".png", "");          // depth 16: indexed with a warning
  tex_write_text(deep + "/e/" + kP4 + ".png", "");         // inside a depth-16 folder: never seen
  auto p = scan(dir + "/RePlacements");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->root, dir);
  EXPECT_EQ(p->dump_dir, dir + "/dumps");
  ASSERT_EQ(p->entries.size(), 1u);
  EXPECT_EQ(p->entries[0].key.format, TEXKEY_C16);
  // One warning belongs to the indexed file and one to the folder "e". Equal texts are kept, not
  // merged.
  EXPECT_EQ(p->warnings, "replacement nesting exceeds 16 levels; replacement nesting exceeds 16 levels");
}

TEST(PackConfig, OptionsAndTheirErrors) {
  std::string dir = tex_temp_dir("cfg");
  // Values that are too large are treated in two ways. 100000 entries and 500 MB are lowered to
  // 4096 and 64 MB without a warning, but a width threshold of 65536 is refused with one and the
  // field stays at 16.
  tex_write_text(dir + "/config.yaml",
                 "# comment\n"
                 "  Indented: 1\n"
                 "DumpTexturePages: YES\n"
                 "DumpC16Textures: maybe\n"
                 "MaxHashCacheEntries: 100000\n"
                 "MaxHashCacheVRAMUsageMB: 0\n"
                 "MaxReplacementCacheVRAMUsage: 500\n"
                 "MaxVRAMWriteSplits: 3 # three cuts\n"
                 "DumpTextureWidthThreshold: 65536\n"
                 "DumpTextureHeightThreshold: \"8\"\n"
                 "ReducePaletteRange: 'off'\n"
                 "Unknown: 1\n"
                 "no colon here\n"
                 "MaxVRAMWriteSplits: 4\n");
  auto p = scan(dir);
  ASSERT_TRUE(p);
  const TexpackConfig& c = p->config;
  EXPECT_EQ(c.dump_texture_pages, 1);
  EXPECT_EQ(c.dump_c16_textures, 0);
  EXPECT_EQ(c.max_hash_cache_entries, 4096u);
  EXPECT_EQ(c.source_budget, 0u);
  EXPECT_EQ(c.image_budget, 64u << 20);
  // The option appears twice and the later line wins. The first one, with its trailing comment,
  // gives no warning, so the comment was cut off before the number was read.
  EXPECT_EQ(c.max_vram_write_splits, 4);
  EXPECT_EQ(c.dump_texture_width_threshold, 16);
  EXPECT_EQ(c.dump_texture_height_threshold, 8);
  EXPECT_EQ(c.reduce_palette_range, 0);
  EXPECT_EQ(p->warnings,
            "unsupported nested config.yaml option: Indented; invalid config.yaml boolean: DumpC16Textures; "
            "invalid config.yaml integer: DumpTextureWidthThreshold; unsupported config.yaml option: Unknown; "
            "unsupported config.yaml syntax");
}

TEST(PackConfig, AliasesAndTheirRefusals) {
  std::string dir = tex_temp_dir("alias");
  tex_write_text(dir + "/replacements/art/red.png", "");
  tex_write_text(dir + "/replacements/" + kC16 + ".png", "");
  const std::string k2 = "texupload-C16-00000000000000DD-16x16-0-0-16x16";
  const std::string k3 = "texupload-C16-00000000000000EE-16x16-0-0-16x16";
  // Every refused alias uses k3, which therefore never becomes an entry. The unindented
  // DumpTexturePages line ends the alias section, so the last k3 line, though its target exists,
  // is reported as a nested option.
  tex_write_text(dir + "/config.yaml",
                 "Aliases:\n"
                 "  " + k2 + ": art/red.png\n"
                 "  " + std::string(kC16) + ": art/red.png\n"   // a file of that name wins silently
                 "  " + k3 + ": ../outside.png\n"
                 "  " + k3 + ": /abs/red.png\n"
                 "  " + k3 + ": art/missing.png\n"
                 "  not-a-key: art/red.png\n"
                 "  " + k3 + ": |-\n"
                 "  art/red.png\n"
                 "  " + k3 + ": >\n"
                 "      'art/red.png'\n"                          // quotes stay part of the value
                 "DumpTexturePages: true\n"
                 "  " + k3 + ": art/red.png\n");
  auto p = scan(dir);
  ASSERT_TRUE(p);
  // The file named by kC16 comes first, then the k2 alias. The kC16 alias adds neither an entry
  // nor a warning.
  ASSERT_EQ(p->entries.size(), 2u);
  EXPECT_EQ(p->entries[1].path, dir + "/replacements/art/red.png");
  EXPECT_EQ(p->warnings,
            "unsupported alias path; unsupported alias path; alias target missing; invalid alias key; "
            "unsupported alias block; unsupported config.yaml syntax; unsupported alias path; unsupported nested config.yaml option: " + k3);
  EXPECT_EQ(p->config.dump_texture_pages, 1);
}

TEST(PackConfig, OversizedFileAndLine) {
  std::string dir = tex_temp_dir("big");
  // One byte over 1 MiB. The content is all comment, so the size is the only thing to warn about.
  tex_write_text(dir + "/config.yaml", std::string(1048577, '#'));
  auto p = scan(dir);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->warnings, "config.yaml exceeds 1 MiB");
  // Only the long line is dropped; reading goes on with the next one, which is why the C16 option
  // still takes effect.
  tex_write_text(dir + "/config.yaml", "DumpTexturePages: " + std::string(5000, ' ') + "true\nDumpC16Textures: on\n");
  p = scan(dir);
  EXPECT_EQ(p->warnings, "oversized config.yaml line");
  EXPECT_EQ(p->config.dump_texture_pages, 0);
  EXPECT_EQ(p->config.dump_c16_textures, 1);
}

// Truncated and bit-flipped config text never crashes and never fails the scan.
TEST(PackConfig, DamagedTextIsOnlyWarnings) {
  const std::string base =
      "Aliases:\n  texupload-C16-00000000000000DD-16x16-0-0-16x16: |\n    a.png\nMaxHashCacheEntries: 12\n"
      "DumpTexturePages: 'yes'\n";
  for (size_t cut = 0; cut <= base.size(); cut++) {
    // Bit -1 stands for the text that is cut but not flipped. Otherwise one bit of the middle byte
    // changes, and as the cut moves on this reaches each byte in the first half of the text.
    for (int bit = -1; bit < 8; bit++) {
      std::string t = base.substr(0, cut);
      if (bit >= 0 && cut) t[cut / 2] = (char)(t[cut / 2] ^ (1 << bit));
      TexturePackSession p;
      texpack_session_defaults(&p);
      // No alias target can exist under this folder, so the result does not depend on the disk.
      p.replacement_dir = "/nonexistent";
      texpack_read_config_text(&p, t);
      // The cap must hold whatever number the damage produces.
      EXPECT_LE(p.config.max_hash_cache_entries, 4096u);
    }
  }
}

}  // namespace
