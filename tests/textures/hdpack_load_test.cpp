// HD asset packs: file-name grammar, Hashes.ini names, layouts and failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/textures/texture_test_support.h"
#include "textures/hdpack.h"

namespace fs = std::filesystem;

namespace {

// Loading goes by file name and does not read the pixels, so plain text can stand in for a PNG.
void touch(const std::string& path) { tex_write_text(path, "not decoded here"); }

// Loads a pack for the length of a scope and frees it at the end, also when an ASSERT leaves the
// test early. After a failed load the context is null and is still passed to hdpack_free.
struct Loaded {
  ReplacementContext* ctx = nullptr;
  bool ok = false;
  // Starts as a non-empty text so that a test can tell whether a successful load cleared it.
  char err[160] = "unchanged";
  explicit Loaded(const std::string& root) { ok = HdPackLoad(root.c_str(), &ctx, err, sizeof err); }
  ~Loaded() { hdpack_free(ctx); }
};

// A valid name is two hex fields of one to eight digits around a single dash, with a .png ending
// in either case. Leading folders are ignored, but a space before the digits is not.
TEST(HdPackNames, NumericPngGrammar) {
  struct Case {
    const char* name;
    bool ok;
    uint32_t u, p;
  } cases[] = {
      {"0000ABCD-00000000.png", true, 0xABCD, 0},
      {"0-0.png", true, 0, 0},
      {"dir/ffffffff-FFFFFFFF.PnG", true, 0xFFFFFFFF, 0xFFFFFFFF},
      {"1-2-3.png", false, 0, 0},
      {"123456789-0.png", false, 0, 0},
      {"x-1.png", false, 0, 0},
      {"1-2.jpg", false, 0, 0},
      {"-2.png", false, 0, 0},
      {"1-.png", false, 0, 0},
      {"12.png", false, 0, 0},
      {" 1-2.png", false, 0, 0},
      {"1-2.png.bak", false, 0, 0},
  };
  for (const Case& c : cases) {
    // Seeded with 7, which no accepted case expects, so an output left unwritten would show up
    // even where the right value is 0.
    uint32_t u = 7, p = 7;
    EXPECT_EQ(hdpack_is_numeric_png(c.name, &u, &p), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(u, c.u) << c.name;
      EXPECT_EQ(p, c.p) << c.name;
    }
  }
  EXPECT_EQ(hdpack_trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(hdpack_trim("   "), "");
}

TEST(HdPackLoad, FlatPackTakesNamesFromTheParentAndHashesTheKeySet) {
  std::string parent = tex_temp_dir("hdpack_flat");
  std::string root = parent + "/pack";
  fs::create_directories(root);
  touch(root + "/0000ABCD-00000000.png");
  touch(root + "/readme.txt");
  tex_write_text(parent + "/Hashes.ini", "abcd-0=Cat\n");

  // A trailing separator must not make the pack its own parent.
  Loaded l(root + "/");
  ASSERT_TRUE(l.ok) << l.err;
  EXPECT_STREQ(l.err, "");
  EXPECT_EQ(l.ctx->root, fs::path(root).lexically_normal().string());
  EXPECT_EQ(l.ctx->replacement_dir, l.ctx->root);
  HdPackEntryInfo info;
  ASSERT_EQ(hdpack_find(l.ctx, 0xABCD, 0, &info), 1);
  EXPECT_EQ(info.upload_crc, 0xABCDu);
  EXPECT_EQ(info.palette_crc, 0u);
  EXPECT_STREQ(info.name, "Cat");
  EXPECT_EQ(std::string(info.path), root + "/0000ABCD-00000000.png");
  // A known upload CRC with another palette CRC is a miss, and the miss must also clear the path
  // that the hit above left in info.
  EXPECT_EQ(hdpack_find(l.ctx, 0xABCD, 1, &info), 0);
  EXPECT_EQ(info.path, nullptr);
  EXPECT_TRUE(hdpack_has_upload_hash(l.ctx, 0xABCD));
  EXPECT_FALSE(hdpack_has_upload_hash(l.ctx, 0));
  // FNV-1a over 00 00 00 00 CD AB 00 00.
  EXPECT_EQ(hdpack_context_id(l.ctx), 0xC34409C1u);

  // A Hashes.ini in the pack itself wins over the parent's.
  tex_write_text(root + "/Hashes.ini", "ABCD-0 = Dog\n");
  Loaded own(root);
  ASSERT_TRUE(own.ok) << own.err;
  ASSERT_EQ(hdpack_find(own.ctx, 0xABCD, 0, &info), 1);
  EXPECT_STREQ(info.name, "Dog");

  // The same key set under other names and another folder has the same id.
  std::string other = tex_temp_dir("hdpack_flat_other");
  touch(other + "/abcd-0.PNG");
  // The file name differs in case and zero padding, yet parses to the same key, and this folder
  // has no Hashes.ini.
  Loaded same(other);
  ASSERT_TRUE(same.ok) << same.err;
  EXPECT_EQ(hdpack_context_id(same.ctx), hdpack_context_id(l.ctx));
  EXPECT_EQ(hdpack_context_id(nullptr), 0u);
}

TEST(HdPackLoad, HashesIniLinesAndLastNameWins) {
  std::string root = tex_temp_dir("hdpack_ini");
  touch(root + "/1-2.png");
  touch(root + "/3-4.png");
  touch(root + "/5-6.png");
  tex_write_text(root + "/Hashes.ini",
                 "  1-2 = Title Screen  \r\n"
                 "# 3-4 = x\n"
                 "[Pack]\n"
                 "5-6 =\n"
                 "no equals sign\n"
                 "zz-1 = Bad key\n"
                 "1-2=Logo\r\n");
  Loaded l(root);
  ASSERT_TRUE(l.ok) << l.err;
  // One name survives from seven lines: the two for 1-2 share a key and the later one wins, the
  // empty value for 5-6 adds nothing, and the rest have no usable key or no equals sign.
  EXPECT_EQ(l.ctx->name_count, 1u);
  HdPackEntryInfo info;
  ASSERT_EQ(hdpack_find(l.ctx, 1, 2, &info), 1);
  EXPECT_STREQ(info.name, "Logo");
  ASSERT_EQ(hdpack_find(l.ctx, 3, 4, &info), 1);
  EXPECT_STREQ(info.name, "");
  ASSERT_EQ(hdpack_find(l.ctx, 5, 6, &info), 1);
  EXPECT_STREQ(info.name, "");
}

// Names never decide keys: a truncated or bit-flipped Hashes.ini loads the
// same key set with the same context id, and names only keys the pack has.
TEST(HdPackLoad, DamagedHashesIniNeverChangesTheKeySet) {
  std::string root = tex_temp_dir("hdpack_ini_fuzz");
  touch(root + "/1-2.png");
  touch(root + "/ABCD-0.png");
  const std::string good = "1-2 = Logo\r\n# note\n[Pack]\nABCD-0=Cat\n";
  uint32_t id = 0;
  {
    // The undamaged file sets the reference id that each damaged load has to reproduce.
    tex_write_text(root + "/Hashes.ini", good);
    Loaded l(root);
    ASSERT_TRUE(l.ok) << l.err;
    id = l.ctx->context_id;
  }
  std::vector<std::string> damaged;
  // Cuts the text at each length from 0 to one byte short of the whole, so the empty file is
  // covered as well.
  for (size_t n = 0; n < good.size(); n++) damaged.push_back(good.substr(0, n));
  for (size_t bit = 0; bit < good.size() * 8; bit++) {
    std::string b = good;
    // Flips one bit per copy. Bit 13, for example, is bit 5 of byte 1, which turns the dash of
    // "1-2" into a carriage return.
    b[bit / 8] = (char)(b[bit / 8] ^ (1 << (bit % 8)));
    damaged.push_back(b);
  }
  for (const std::string& text : damaged) {
    tex_write_text(root + "/Hashes.ini", text);
    Loaded l(root);
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_EQ(l.ctx->replacements.size(), 2u);
    EXPECT_EQ(l.ctx->context_id, id);
    // An upper bound, since damage may lose a name or move it to a key outside the pack, but there
    // are just two keys to be named.
    EXPECT_LE(l.ctx->name_count, 2u);
  }
}

TEST(HdPackLoad, SubfolderLayoutNeedsExactlyOneReplacementFolder) {
  std::string root = tex_temp_dir("hdpack_sub");
  tex_write_text(root + "/Hashes.ini", "10-20=Sky\n");
  fs::create_directories(root + "/a-texture-replacements");
  fs::create_directories(root + "/B-Texture-Replacements");
  touch(root + "/B-Texture-Replacements/10-20.png");
  touch(root + "/texture-replacements.png");  // a file, and not numeric: ignored
  {
    Loaded l(root);
    // Both folders match because the suffix is compared without regard to case, and the loader
    // refuses to choose even though just one of them holds a PNG.
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.ctx, nullptr);
    EXPECT_STREQ(l.err, "pack root must contain exactly one *-texture-replacements directory");
  }
  fs::remove_all(root + "/a-texture-replacements");
  Loaded l(root);
  ASSERT_TRUE(l.ok) << l.err;
  EXPECT_EQ(l.ctx->replacement_dir, root + "/B-Texture-Replacements");
  HdPackEntryInfo info;
  ASSERT_EQ(hdpack_find(l.ctx, 0x10, 0x20, &info), 1);
  // The name comes from the Hashes.ini in the pack root, although the PNG lies one folder down.
  EXPECT_STREQ(info.name, "Sky");
  HdPackStats st;
  hdpack_get_stats(l.ctx, &st);
  EXPECT_EQ(st.png_files, 1u);
  EXPECT_EQ(st.replacements, 1u);
  EXPECT_EQ(st.names, 1u);
  // Compares addresses, not text: the stats borrow the context's own string, so st.root is good
  // only while the context lives.
  EXPECT_EQ(st.root, l.ctx->root.c_str());
}

TEST(HdPackLoad, DuplicateKeysAreAmbiguousAndTheFirstPathIsKept) {
  std::string root = tex_temp_dir("hdpack_dup");
  // The three spellings 1-2, 00000001-00000002 and 01-2 parse to one key; 3-4 is the control that
  // stays usable.
  touch(root + "/1-2.PNG");
  touch(root + "/00000001-00000002.png");
  touch(root + "/01-2.png");
  touch(root + "/3-4.png");
  Loaded l(root);
  ASSERT_TRUE(l.ok) << l.err;
  HdPackStats st;
  hdpack_get_stats(l.ctx, &st);
  EXPECT_EQ(st.png_files, 4u);
  // Three files of one key count as one ambiguous key, not two.
  EXPECT_EQ(st.ambiguous, 1u);
  // Counts usable keys, so the ambiguous one is left out here although its entry stays in the map,
  // as the lookup of its path below shows.
  EXPECT_EQ(st.replacements, 1u);
  // The result tells the cases apart: 1 for found, 2 for ambiguous, 0 for absent and -1 without a
  // context. The info pointer may be null.
  EXPECT_EQ(hdpack_find(l.ctx, 1, 2, nullptr), 2);
  HdPackEntryInfo info;
  EXPECT_EQ(hdpack_find(l.ctx, 1, 2, &info), 2);
  // The key is 1 << 32 | 2. The kept path is the first in name order, not the first created, which
  // was 1-2.PNG.
  EXPECT_EQ(l.ctx->replacements.at(0x100000002ull).path, root + "/00000001-00000002.png");
  EXPECT_EQ(hdpack_find(l.ctx, 3, 4, nullptr), 1);
  EXPECT_EQ(hdpack_find(nullptr, 3, 4, &info), -1);
  hdpack_get_stats(nullptr, &st);
  EXPECT_EQ(st.root, nullptr);
  EXPECT_EQ(st.png_files, 0u);
}

TEST(HdPackLoad, FailuresLeaveNoContextAndSayWhy) {
  std::string base = tex_temp_dir("hdpack_fail");
  std::string no_ini = base + "/no_ini";
  fs::create_directories(no_ini + "/x-texture-replacements");
  touch(no_ini + "/x-texture-replacements/1-2.png");
  std::string bad_names = base + "/bad_names";
  fs::create_directories(bad_names + "/p-texture-replacements");
  // An empty Hashes.ini is enough to get past the error of the no_ini case, so this pack fails on
  // its PNG names instead.
  tex_write_text(bad_names + "/Hashes.ini", "");
  for (const char* n : {"1-2-3.png", "123456789-0.png", "x-1.png", "1-2.jpg"})
    touch(bad_names + "/p-texture-replacements/" + n);
  fs::create_directories(bad_names + "/p-texture-replacements/4-5.png");  // a folder: ignored
  std::string file = base + "/plain.txt";
  touch(file);

  struct Case {
    std::string root;
    const char* error;
  } cases[] = {
      {no_ini, "no numeric PNGs or Hashes.ini + replacement directory found"},
      {bad_names, "replacement directory has no numeric PNGs"},
      {file, "HD asset root is not a directory"},
      {base + "/missing", "HD asset root is not a directory"},
  };
  for (const Case& c : cases) {
    // A non-null address that is not a context, so the check below proves that a failed load
    // overwrites the caller's pointer with null.
    ReplacementContext* ctx = reinterpret_cast<ReplacementContext*>(&base);
    char err[160] = "";
    EXPECT_FALSE(HdPackLoad(c.root.c_str(), &ctx, err, sizeof err)) << c.root;
    EXPECT_EQ(ctx, nullptr) << c.root;
    EXPECT_STREQ(err, c.error) << c.root;
  }

  char err[160] = "";
  EXPECT_FALSE(HdPackLoad(no_ini.c_str(), nullptr, err, sizeof err));
  EXPECT_STREQ(err, "out_pack is null");
  // A short buffer gets the start of the reason.
  char tiny[6] = "";
  ReplacementContext* ctx = nullptr;
  EXPECT_FALSE(HdPackLoad(file.c_str(), &ctx, tiny, sizeof tiny));
  // Six bytes hold five characters of "HD asset root..." and the terminator.
  EXPECT_STREQ(tiny, "HD as");
  EXPECT_FALSE(HdPackLoad(file.c_str(), &ctx, nullptr, 0));
}

TEST(HdPackLoad, EnvironmentRootAndRelativeRoots) {
  std::string root = tex_temp_dir("hdpack_env");
  fs::create_directories(root + "/inner");
  touch(root + "/7-0.png");
  const char* old = getenv("VELDRUN_HD_TEXTURE_ROOT");
  // Copied at once, because the string getenv returns may change or vanish when the variable is
  // set or unset below.
  std::string saved = old ? old : "";

  unsetenv("VELDRUN_HD_TEXTURE_ROOT");
  ReplacementContext* ctx = nullptr;
  char err[160] = "";
  // An empty root falls back to the environment variable just as the null one further down does,
  // so with the variable unset it is an error.
  EXPECT_FALSE(HdPackLoad("", &ctx, err, sizeof err));
  EXPECT_STREQ(err, "HD asset root is unset (VELDRUN_HD_TEXTURE_ROOT)");

  setenv("VELDRUN_HD_TEXTURE_ROOT", root.c_str(), 1);
  ASSERT_TRUE(HdPackLoad(nullptr, &ctx, err, sizeof err)) << err;
  EXPECT_EQ(ctx->root, root);
  hdpack_free(ctx);
  if (old) setenv("VELDRUN_HD_TEXTURE_ROOT", saved.c_str(), 1);
  else unsetenv("VELDRUN_HD_TEXTURE_ROOT");

  std::error_code ec;
  fs::path cwd = fs::current_path();
  fs::current_path(root + "/inner");
  ctx = nullptr;
  // From root/inner this path climbs to root, enters inner and climbs out again, so the stored
  // root has to come out absolute and without the dots.
  bool ok = HdPackLoad("../inner/..", &ctx, err, sizeof err);
  // Goes back before the ASSERT, which would otherwise leave the function on failure with later
  // tests still running inside the temporary folder.
  fs::current_path(cwd, ec);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(ctx->root, root);
  hdpack_free(ctx);
}

}  // namespace
