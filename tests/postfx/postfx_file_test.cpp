// Preset files: shaders read next to the preset, size and path limits, the
// players' folder beside the executable, and the embedded built-ins matching
// their source files byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "postfx/postfx_preset.h"

namespace fs = std::filesystem;

namespace {

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before the caller loads it. Binary mode keeps line ends as given. A failed write is not reported
// here; it shows up later as a load error.
void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Returns an empty string when the file cannot be opened, so a wrong path shows up as a mismatch
// in the comparison, not as an error of its own.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class PostFxFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/postfx_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  PostFxPreset p{};
  char err[512] = "";
};

TEST_F(PostFxFiles, ShadersAreReadNextToThePresetOrFromAnAbsolutePath) {
  fs::create_directories(dir / "sub");
  write(dir / "sub/tint.glsl", "void main() { o = vec4(1.0); }\n");
  write(dir / "abs.glsl", "// absolute\n");
  // One pass for each way to name a shader: relative to the preset's folder (dir/sub, not dir),
  // absolute, and built-in.
  write(dir / "sub/chain.pfx", "pfx 1\npass a\nshader tint.glsl\nscale 0.5\npass b\nshader " +
                                   (dir / "abs.glsl").string() + "\ninput u_a previous\npass c\nshader builtin:blur\n");
  std::string path = (dir / "sub/chain.pfx").string();
  ASSERT_EQ(postfx_load_file(path.c_str(), &p, err, sizeof err), 1) << err;
  ASSERT_EQ(p.pass_count, 3);
  EXPECT_STREQ(p.passes[0].shader, "void main() { o = vec4(1.0); }\n");
  EXPECT_STREQ(p.passes[1].shader, "// absolute\n");
  EXPECT_STREQ(p.passes[2].shader, postfx_builtin_body("blur"));
  // The preset owns its shader texts, so it is freed before p is used for the next load.
  postfx_preset_free(&p);

  // A shader missing beside the preset names the path that was tried.
  write(dir / "sub/missing.pfx", "pfx 1\npass a\nshader gone.glsl\n");
  path = (dir / "sub/missing.pfx").string();
  EXPECT_EQ(postfx_load_file(path.c_str(), &p, err, sizeof err), 0);
  EXPECT_EQ(std::string(err), "line 3: cannot open '" + (dir / "sub/gone.glsl").string() + "'");
  EXPECT_EQ(p.pass_count, 0);

  path = (dir / "none.pfx").string();
  EXPECT_EQ(postfx_load_file(path.c_str(), &p, err, sizeof err), 0);
  EXPECT_EQ(std::string(err), "cannot open '" + path + "'");
  // On Linux a plain fopen for reading can succeed on a folder and only the read fails, so this
  // case differs from a missing file yet must give the same message.
  EXPECT_EQ(postfx_load_file(dir.c_str(), &p, err, sizeof err), 0);  // a folder
  EXPECT_EQ(std::string(err), "cannot open '" + dir.string() + "'");
}

TEST_F(PostFxFiles, FilesOverOneMebibyteAreRefused) {
  const fs::path exact = dir / "exact.glsl", over = dir / "over.glsl";
  // The limit is inclusive: exactly kPostFxFileMax bytes load, one more is refused.
  write(exact, std::string(kPostFxFileMax, 'a'));
  write(over, std::string(kPostFxFileMax + 1, 'a'));
  char* text = postfx_read_file(exact.c_str(), err, sizeof err);
  ASSERT_NE(text, nullptr) << err;
  // The file holds no zero byte, so strlen gives the full size only if the terminator was added
  // after the last allowed byte.
  EXPECT_EQ(strlen(text), kPostFxFileMax);
  free(text);
  EXPECT_EQ(postfx_read_file(over.c_str(), err, sizeof err), nullptr);
  EXPECT_EQ(std::string(err), "'" + over.string() + "' too large");
}

// Pads dir/name with "./" components to exactly len characters.
std::string padded(const fs::path& dir, const std::string& name, size_t len) {
  // "./" and a doubled "/" leave the meaning of a path unchanged, so the result names the same
  // file at any length. A 23-character folder with "p.pfx" makes 29 characters with the slash;
  // 1023 then needs 994 more, which is 497 pairs. If len is below the unpadded length, the path
  // comes back longer than len.
  std::string head = dir.string() + "/";
  std::string pad;
  while (head.size() + pad.size() + name.size() + 2 <= len) pad += "./";
  // The loop leaves a gap of at most one character, and an odd gap is closed with a second slash.
  if (head.size() + pad.size() + name.size() < len) pad += "/";
  return head + pad + name;
}

TEST_F(PostFxFiles, OverlongPathsAreRefusedNotCut) {
  write(dir / "p.pfx", "pfx 1\npass a\nshader builtin:blur\n");
  write(dir / "s.glsl", "// s\n");
  // The 1023-character path loads; one more character must not fall back to
  // the file its first 1023 characters name.
  std::string fits = padded(dir, "p.pfx", 1023);
  ASSERT_EQ(fits.size(), 1023u);
  ASSERT_EQ(postfx_load_file(fits.c_str(), &p, err, sizeof err), 1) << err;
  postfx_preset_free(&p);
  std::string over = fits + "x";
  EXPECT_EQ(postfx_load_file(over.c_str(), &p, err, sizeof err), 0);
  EXPECT_STREQ(err, "preset path longer than 1023 characters");
  EXPECT_EQ(p.pass_count, 0);

  // The same for a shader path joined from the preset's folder.
  std::string base = padded(dir, "", 1023 - strlen("/s.glsl"));
  char* text = postfx_file_shader("s.glsl", base.c_str(), err, sizeof err);
  ASSERT_NE(text, nullptr) << err;
  free(text);
  EXPECT_EQ(postfx_file_shader("s.glslx", base.c_str(), err, sizeof err), nullptr);
  EXPECT_STREQ(err, "shader path longer than 1023 characters");
  // With the short test folder, 600 characters stay well below the 1023 path limit, so this
  // refusal can only come from the argument's own limit.
  std::string arg(600, 'a');
  write(dir / "l.pfx", "pfx 1\npass a\nshader " + arg + "\n");
  EXPECT_EQ(postfx_load_file((dir / "l.pfx").c_str(), &p, err, sizeof err), 0);
  EXPECT_STREQ(err, "line 3: shader argument longer than 511 characters");
}

TEST(PostFxPlayerFolder, PresetsAreFoundBesideTheExecutable) {
  char folder[1100];
  ASSERT_EQ(postfx_player_dir(folder, sizeof folder), 1);
  char exe[1100];
  // readlink writes no terminator, so one byte is held back for the zero added below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  EXPECT_EQ(fs::path(folder), fs::path(exe).parent_path() / "corvale-postfx");
  // small starts uninitialised, so the empty string checked below must be written by the refusing
  // call; a cut path would be wrong.
  char small[8];
  EXPECT_EQ(postfx_player_dir(small, sizeof small), 0);
  EXPECT_STREQ(small, "");

  // This is the real folder beside the test binary, not a temporary one. Only the two files are
  // deleted afterwards; the folder stays.
  fs::create_directories(folder);
  const fs::path preset = fs::path(folder) / "postfx_test_warm.pfx", shader = fs::path(folder) / "postfx_test_warm.glsl";
  write(shader, "void main() { o = texture(u_tex, v_uv) * vec4(1.1, 1.0, 0.9, 1.0); }\n");
  write(preset, "pfx 1\npass warm\nshader postfx_test_warm.glsl\ninput u_tex source\ninput u_mask mask\n");
  PostFxPreset p{};
  char err[256] = "";
  // The result is kept and checked only after both files are removed, because a failing ASSERT
  // returns at once and would leave them behind. The shader text checked below must therefore
  // already be in memory.
  int ok = postfx_load_file(preset.c_str(), &p, err, sizeof err);
  fs::remove(preset);
  fs::remove(shader);
  ASSERT_EQ(ok, 1) << err;
  EXPECT_EQ(p.uses_mask, 1);
  EXPECT_STREQ(p.passes[0].shader, "void main() { o = texture(u_tex, v_uv) * vec4(1.1, 1.0, 0.9, 1.0); }\n");
  postfx_preset_free(&p);
}

TEST(PostFxBuiltins, EmbeddedTextsMatchTheirFilesByteForByte) {
  // The test needs this variable to point at the source tree. The check must come before the path
  // is built, since a path cannot be made from a null pointer.
  const char* src = getenv("VELDRUN_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const fs::path root = src;
  for (const char* name : {"bloom", "fxaa", "fxaa_hq"}) {
    SCOPED_TRACE(name);
    // Comparing a null pointer with a std::string is undefined, so a missing name has to end the
    // test here.
    ASSERT_NE(postfx_builtin_preset_text(name), nullptr);
    EXPECT_EQ(postfx_builtin_preset_text(name), read(root / "postfx/presets" / (std::string(name) + ".pfx")));
  }
  // The list differs from the presets above: "fxaa" and "fxaa_hq" share one shader body, while
  // "bloom" uses three.
  for (const char* name : {"fxaa", "bloom_bright", "blur", "bloom_composite"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(postfx_builtin_body(name), nullptr);
    EXPECT_EQ(postfx_builtin_body(name), read(root / "shaders/postfx" / (std::string(name) + ".glsl")));
  }
}

}  // namespace
