// Start-up of the overlay layer: env files, the store path and its fallbacks,
// the default command and the switches that turn autocompile off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "overlay/autocompile.h"
#include "overlay/cache_thread.h"
#include "overlay/capture_files.h"
#include "overlay/capture_store.h"
#include "tests/overlay/overlay_test_support.h"

namespace fs = std::filesystem;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Each test gets its own folder tree: the executable sits three levels down in root/a/b/bin, so an
// env file can be placed in one of its parents, and the title has a separate folder beside it.
// Environment variables and overlay state are process-wide, which is why both ends of a test clean
// up.
class CacheThread : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values exported by the shell that runs the tests would otherwise steer the start-up being
    // checked.
    for (const char* v : kVars) unsetenv(v);
    root_ = overlay_test_temp_dir("start");
    exe_ = root_ + "/a/b/bin";
    title_ = root_ + "/title";
    fs::create_directories(exe_);
    fs::create_directories(title_);
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    // The overlay state can still hold paths under root_, so it is put back before the folder is
    // deleted.
    overlay_autocompile_reset();
    overlay_test_quiet_store();
    overlay_capture_files_reset();
    fs::remove_all(root_);
  }
  OverlayCacheThreadArgs args() const {
    OverlayCacheThreadArgs a;
    a.exe_dir = exe_;
    a.title_base_dir = title_;
    a.game_token = "GAME-1";
    a.backend = "tcc";
    return a;
  }
  // Runs the start-up step and returns what it printed.
  std::string start(const OverlayCacheThreadArgs& a, std::string* error = nullptr) {
    testing::internal::CaptureStdout();
    std::string err;
    int ok = overlay_cache_thread_run(a, &err);
    std::string out = testing::internal::GetCapturedStdout();
    // With an error pointer the outcome goes to the caller, and an empty string means success.
    // Without one, a failed start-up fails the test here.
    if (error) *error = ok ? "" : err;
    else EXPECT_EQ(ok, 1) << err;
    return out;
  }
  // The script can be empty because its presence is what counts: with it the tcc tier reports a
  // bundled toolchain, without it autocompile stays unconfigured.
  void add_toolchain() {
    fs::create_directories(exe_ + "/overlay_toolchain");
    overlay_test_write(exe_ + "/overlay_toolchain/compile_overlays.py", "");
  }
  // A test that sets another variable must add it to this list, or the value leaks into the tests
  // that run after it.
  static constexpr const char* kVars[] = {"PSX_OVERLAY_CAPTURES",     "PSX_OVERLAY_CAPTURE_ROOT",
                                          "PSX_OVERLAY_AUTOCOMPILE_CMD", "PSX_OVERLAY_AUTOCOMPILE_OFF",
                                          "PSX_OVERLAY_AUTOCOMPILE_CWD", "PSX_OVERLAY_BACKEND"};
  std::string root_, exe_, title_;
};

}  // namespace

TEST_F(CacheThread, EnvFileSearch) {
  // In the second row the spaces around '=' keep the key from being recognised, so nothing is
  // found. In the third, outer spaces and quotes are stripped and the later assignment wins: 'x
  // y.json' gives way to z.json.
  const struct {
    const char* file;  // relative to the test root
    const char* text;
    const char* captures;
    const char* root;
    const char* base;  // "" = not found
  } cases[] = {
      {"a/.veldrun.env", "# c\nPSX_OVERLAY_CAPTURE_ROOT=caps\n", "", "caps", "a"},
      {"a/.veldrun.env", "PSX_OVERLAY_CAPTURE_ROOT = caps\n", "", "", ""},
      {"a/b/.veldrun.env", "  PSX_OVERLAY_CAPTURES='x y.json'  \nPSX_OVERLAY_CAPTURES=\"z.json\"\n", "z.json", "", "a/b"},
      {"title/.env", "PSX_OVERLAY_CAPTURES=t.json\n", "t.json", "", "title"},
  };
  for (const auto& c : cases) {
    std::string path = root_ + "/" + c.file;
    overlay_test_write(path, c.text);
    std::string captures, capture_root, base;
    int found = overlay_read_env_files(title_, exe_, &captures, &capture_root, &base);
    EXPECT_EQ(found, c.base[0] ? 1 : 0) << c.file;
    if (c.base[0]) {
      EXPECT_EQ(captures, c.captures) << c.file;
      EXPECT_EQ(capture_root, c.root) << c.file;
      // The base is the folder that held the file. The values come back as written, so joining
      // them to the base is a separate step.
      EXPECT_EQ(base, root_ + "/" + c.base) << c.file;
    }
    // Each row must see its own file alone; one left behind could answer the next search.
    fs::remove(path);
  }
  // A nearer file without the keys does not stop the search.
  overlay_test_write(exe_ + "/.veldrun.env", "OTHER=1\n");
  // The first file lies beside the executable and lacks the keys, so the search goes on to root/a,
  // two levels up.
  overlay_test_write(root_ + "/a/.veldrun.env", "PSX_OVERLAY_CAPTURE_ROOT=r\n");
  std::string captures, capture_root, base;
  EXPECT_EQ(overlay_read_env_files(title_, exe_, &captures, &capture_root, &base), 1);
  EXPECT_EQ(base, root_ + "/a");
}

// A relative capture root is resolved against the folder of the env file, not the working
// directory, and the game token becomes a subfolder: root/a + caps + GAME-1.
TEST_F(CacheThread, CaptureRootTwoLevelsUpNamesTheStore) {
  overlay_test_write(root_ + "/a/.veldrun.env", "PSX_OVERLAY_CAPTURE_ROOT=caps\n");
  add_toolchain();
  std::string out = start(args());
  std::string store = root_ + "/a/caps/GAME-1/overlay_captures.json";
  EXPECT_EQ(std::string(overlay_capture_store_path()), store);
  // Nothing in the test creates caps or GAME-1, so start-up has to make both.
  EXPECT_TRUE(fs::is_directory(root_ + "/a/caps/GAME-1"));
  EXPECT_TRUE(has(out, "veldrun: additive overlay capture store = " + store + " (+ .d history)\n")) << out;
  EXPECT_TRUE(has(out, "veldrun: tcc tier using bundled toolchain (" + exe_ + "/overlay_toolchain)\n")) << out;
  EXPECT_TRUE(has(out, "veldrun: overlay autocompile enabled (tcc); cache=" + exe_ + "/cache; captures=" + store)) << out;
  EXPECT_EQ(overlay_autocompile_configured(), 1);
}

TEST_F(CacheThread, AutocompileOffSwitch) {
  add_toolchain();
  const struct {
    const char* value;
    int configured;
  } cases[] = {{"0", 1}, {"1", 0}, {"yes", 0}, {"", 1}};
  for (const auto& c : cases) {
    // Start-up runs four times in one test. Without the reset, the command configured for "0"
    // would still be in place when "1" expects none.
    overlay_autocompile_reset();
    setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", c.value, 1);
    setenv("PSX_OVERLAY_AUTOCOMPILE_CMD", "true", 1);
    std::string out = start(args());
    // "0" and an empty value leave autocompile on; "1" and "yes" turn it off.
    EXPECT_EQ(overlay_autocompile_configured(), c.configured) << c.value;
    EXPECT_EQ(has(out, "overlay autocompile disabled by environment"), c.configured == 0) << c.value;
    // The override is reported even when the off switch then wins, so this message says nothing
    // about whether a command is configured.
    EXPECT_TRUE(has(out, "overlay autocompile command overridden by environment")) << c.value;
  }
}

// No toolchain is added here, so the tcc tier has nothing to run and autocompile must stay
// unconfigured. The two list sizes check the singular and plural wording.
TEST_F(CacheThread, NativeBlockSeedingWordsAndMissingToolchain) {
  OverlayCacheThreadArgs a = args();
  a.native_block = {0x80100000u};
  std::string out = start(a);
  EXPECT_TRUE(has(out, "overlay native blocklist seeded with 1 entry\n")) << out;
  EXPECT_TRUE(has(out, "tcc tier active but no bundled toolchain at " + exe_ + "/overlay_toolchain")) << out;
  EXPECT_EQ(overlay_autocompile_configured(), 0);
  a.native_block = {1, 2};
  out = start(a);
  EXPECT_TRUE(has(out, "overlay native blocklist seeded with 2 entries\n")) << out;
}

TEST_F(CacheThread, StorePathFallbacks) {
  // Too long under the title: the executable's folder takes the store.
  std::string deep = root_ + "/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f') +
                     "/" + std::string(200, 'g');
  // Four 200-character names exceed the 767-character store path limit together, while each one
  // stays below the usual 255-byte limit for a single name.
  setenv("PSX_OVERLAY_CAPTURES", (deep + "/s.json").c_str(), 1);
  start(args());
  EXPECT_EQ(std::string(overlay_capture_store_path()), exe_ + "/overlay_captures.json");
  // With the executable's folder too long as well, start-up fails.
  OverlayCacheThreadArgs a = args();
  // PSX_OVERLAY_CAPTURES is still set from the first half, so the wanted path and its fallback are
  // now both too long.
  a.exe_dir = deep;
  std::string error;
  testing::internal::CaptureStderr();
  start(a, &error);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "overlay capture path exceeds runtime limit");
}

TEST_F(CacheThread, DefaultCommandShape) {
  OverlayCompileCommandInputs in;
  in.interpreter = "python3";
  in.toolchain_dir = "/opt/v/overlay_toolchain";
  in.captures = "/s/overlay_captures.json";
  in.recompiler_name = "mipsxlate";
  in.out_base = "/opt/v";
  in.tcc_path = "/opt/v/overlay_toolchain/tcc/tcc";
  // The whole string is compared, so option order and quoting are part of the contract. The
  // script, recompiler, include folder and project root all derive from toolchain_dir, the cache
  // from out_base, and the unset game_toml falls back to "game.toml".
  EXPECT_EQ(BuildOverlayCompileCommand(in, "tcc"),
            "\"python3\" \"/opt/v/overlay_toolchain/compile_overlays.py\" --captures \"/s/overlay_captures.json\" "
            "--game-toml \"game.toml\" --recompiler \"/opt/v/overlay_toolchain/mipsxlate\" --runtime-include "
            "\"/opt/v/overlay_toolchain/include\" --project-root \"/opt/v/overlay_toolchain\" --out-dir "
            "\"/opt/v/cache\" --cps --compiler tcc --tcc \"/opt/v/overlay_toolchain/tcc/tcc\"");
  // Both compiler paths are now filled in, so the second argument alone decides which one appears
  // in the command.
  in.gcc_path = "/usr/bin/gcc-12";
  in.game_toml = "/t/game.toml";
  std::string gcc = BuildOverlayCompileCommand(in, "gcc");
  EXPECT_TRUE(has(gcc, "--game-toml \"/t/game.toml\""));
  EXPECT_TRUE(has(gcc, "--cps --compiler gcc --gcc \"/usr/bin/gcc-12\""));
  EXPECT_EQ(overlay_resolve_against("/base", "/abs/x"), "/abs/x");
  EXPECT_EQ(overlay_resolve_against("/base", "rel/x"), "/base/rel/x");
}
