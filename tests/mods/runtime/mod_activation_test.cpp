// Activation beyond the RAM writes: derived discs built by the trusted
// xdelta3 decoder and cached, the netplay fingerprint check, media
// preparation and plan texts that cannot be forged through option values.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/missing_tool.h"
#include "mods/mod_derived.h"
#include "mods/mod_prepare.h"
#include "mods/mod_runtime.h"
#include "mods/mod_version.h"
#include "mods/mods.h"
#include "platform/process.h"
#include "runtime/config/hash.h"
#include "../mod_test_util.h"

using namespace VeldrunV4;
namespace fs = std::filesystem;

namespace {

// Exercises mod activation on packages built in memory. The fixture starts the mod runtime in a
// temporary folder, and the tests put packages straight into the catalog, activate them and look
// at the error text, the active plan and the files left in the cache. Selections, the netplay
// fingerprint, registered preparers and the decoder variable are separate inputs to the same
// activation, so a test sets them before the call. The derived-disc test needs a working xdelta3
// encoder to make its patch.
std::string sha_of(const std::string& bytes) {
  uint8_t d[32];
  sha256(bytes.data(), bytes.size(), d);
  return mod_digest_hex(d);
}

ModPackage simple_package(const std::string& id) {
  ModPackage p;
  p.format_version = 5;
  p.id = id;
  p.name = "Package " + id;
  p.version = "1.0.0";
  // The wildcard target lets the package apply to the fixture's game without naming it.
  p.targets.push_back({"*", "", ""});
  ModFeature f;
  f.id = "f";
  // Enabled by default, so a test can activate the package without writing a selection first.
  f.default_enabled = true;
  p.features.push_back(f);
  return p;
}

struct ActivationTest : ::testing::Test {
  modtest::TempDir dir;
  void SetUp() override {
    // A decoder set in the caller's environment would otherwise be used where the tests expect the
    // default one.
    unsetenv("VELDRUN_XDELTA3");
    std::string error;
    ASSERT_TRUE(mod_runtime_init(dir.path / "mods", "VLDR-00001", 0x80010000, {}, &error)) << error;
  }
  void TearDown() override {
    unsetenv("VELDRUN_XDELTA3");
    mod_set_netplay_plan_fingerprint("");
    mod_clear_media_preparers();
  }
  // Replaces the whole catalog with the given packages but leaves the selections alone, so choices
  // made before the call still apply and carry over to later calls.
  bool activate(std::vector<ModPackage> packages, std::string* error, const fs::path& disc) {
    mod_manager().catalog.clear();
    for (ModPackage& p : packages) mod_manager().catalog[p.id][p.version] = p;
    return mod_activate(disc, error, false);
  }
  bool leftover_work_files() {
    std::error_code ec;
    // A missing cache folder sets the error code and gives an end iterator, so it counts as having
    // no leftovers.
    for (fs::directory_iterator it(dir.path / "mods" / "cache", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().string().find(".tmp.") != std::string::npos) return true;
    return false;
  }
};

// Runs the real encoder to make a patch from stock to modified.
bool make_patch(const fs::path& stock, const fs::path& modified, const fs::path& patch) {
  // These must be named strings: argv keeps pointers into them until the encoder has finished.
  const std::string s = stock.string(), m = modified.string(), p = patch.string();
  const char* argv[] = {"xdelta3", "-e", "-f", "-s", s.c_str(), m.c_str(), p.c_str(), nullptr};
  ProcessOptions opt{};
  opt.argv = argv;
  opt.timeout_ms = 60000;
  ProcessResult r{};
  char err[256];
  // Success needs a started process, a normal exit and exit code 0; a process ended by a signal
  // does not count.
  return platform_run_process(&opt, &r, err, sizeof err) && r.exited && r.exit_code == 0;
}

}  // namespace

TEST_F(ActivationTest, DerivedDiscIsBuiltOnceAndFailuresLeaveNothingBehind) {
  std::string stock(2352 * 20, '\0'), modified;
  // Adding the sector number makes all 20 sectors differ. With i * 31 alone, sector 16 would
  // repeat sector 0, because 16 * 2352 is a multiple of 256.
  for (size_t i = 0; i < stock.size(); ++i) stock[i] = char(i * 31 + i / 2352);
  modified = stock;
  // Overwrites six bytes at the start of sector 5, so both images keep the same size of 47040
  // bytes.
  modified.replace(2352 * 5, 6, "PATCH!");
  modtest::write_file(dir.path / "disc.bin", stock);
  modtest::write_file(dir.path / "modified.bin", modified);
  // The lower-case keyword and the double space are deliberate: activation has to find the data
  // file in a sheet written this way.
  modtest::write_file(dir.path / "disc.cue", "file  \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  const fs::path patch = dir.path / "mods" / "d.vcdiff";
  fs::create_directories(patch.parent_path());
  if (!make_patch(dir.path / "disc.bin", dir.path / "modified.bin", patch))
    VELDRUN_SKIP_MISSING() << "xdelta3 encoder unavailable";

  ModPackage p = simple_package("legacy");
  p.features[0].id = "legacy";
  p.features[0].implicit = true;
  mod_manager().selections["legacy"].enabled = true;
  // The checksum is that of the patch as it is on disk now; rewriting the file later makes this
  // entry refuse it.
  p.derived_discs.push_back({"vcdiff", patch, sha_of(modtest::read_text(patch)), (int64_t)modified.size(),
                             sha_of(modified), "", "", {}});
  std::string error;

  // Failures first: each names its cause, leaves no work file, keeps the empty plan.
  struct Case {
    const char* decoder;  // VELDRUN_XDELTA3
    std::string output_sha;
    std::string message;
  } cases[] = {
      {"/nonexistent/xdelta3", sha_of(modified), "this mod needs the trusted xdelta3 decoder, but it is missing: /nonexistent/xdelta3"},
      {"/bin/false", sha_of(modified), "trusted xdelta3 decoder failed with exit code 1"},
      {"", sha_of("other"), "legacy: derived disc checksum failed"},
  };
  for (const Case& c : cases) {
    // An empty entry selects the default decoder, so that case gets through decoding and fails
    // only when the output is compared with the wrong checksum.
    if (*c.decoder) setenv("VELDRUN_XDELTA3", c.decoder, 1);
    else unsetenv("VELDRUN_XDELTA3");
    // Works on a copy, so that p keeps the right output checksum for the successful build further
    // down.
    ModPackage q = p;
    q.derived_discs[0].output_sha256 = c.output_sha;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(activate({q}, &error, dir.path / "disc.cue")) << c.decoder;
    // Each capture has to be ended before the next begins, since gtest allows only one stdout
    // capture at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, c.message);
    EXPECT_FALSE(leftover_work_files()) << c.decoder;
    EXPECT_TRUE(mod_private_disc_path().empty());
  }
  // A decoder killed by a signal has failed too.
  const fs::path killer = dir.path / "killer.sh";
  modtest::write_file(killer, "#!/bin/sh\nkill -9 $$\n");
  // write_file creates the script without execute permission, so it could not be started as a
  // decoder without this.
  chmod(killer.c_str(), 0755);
  setenv("VELDRUN_XDELTA3", killer.c_str(), 1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(activate({p}, &error, dir.path / "disc.cue"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "trusted xdelta3 decoder failed with signal 9");
  unsetenv("VELDRUN_XDELTA3");

  testing::internal::CaptureStdout();
  ASSERT_TRUE(activate({p}, &error, dir.path / "disc.cue")) << error;
  // The image is named after the active plan, so this path can be worked out only after a
  // successful activation.
  const fs::path image = dir.path / "mods" / "cache" / (mod_active_plan_name() + ".bin");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "veldrun: building derived disc for legacy...\nveldrun: cached derived disc " + image.string() + "\n");
  EXPECT_EQ(mod_private_disc_path(), image.string());
  EXPECT_EQ(modtest::read_text(image), modified);

  testing::internal::CaptureStdout();
  ASSERT_TRUE(activate({p}, &error, dir.path / "disc.cue")) << error;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // a cache hit is silent

  // A cached image whose bytes changed is rebuilt, never mounted.
  std::string tampered = modified;
  // Flips a single bit and keeps the size, so only a check of the content can notice the change.
  tampered[0] ^= 1;
  modtest::write_file(image, tampered);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(activate({p}, &error, dir.path / "disc.cue")) << error;
  EXPECT_NE(testing::internal::GetCapturedStdout().find("building derived disc"), std::string::npos);
  EXPECT_EQ(modtest::read_text(image), modified);

  // A patch that changed after installation is refused before the decoder runs.
  modtest::write_file(patch, "garbage");
  EXPECT_FALSE(activate({p}, &error, dir.path / "disc.cue"));
  EXPECT_EQ(error, "legacy: derived-disc patch checksum failed");
  EXPECT_EQ(mod_private_disc_path(), image.string());  // the previous plan's disc stays
}

TEST_F(ActivationTest, StockDataFileComesFromTheFirstCueFileLine) {
  struct Case {
    const char* cue;
    const char* data;  // relative to the folder; "" for an error
  } cases[] = {
      {"  file \"my disc.bin\" BINARY\n", "my disc.bin"},
      {"FILE plain.bin BINARY\n", "plain.bin"},
      {"FILE \"unclosed.bin BINARY\nFILE \"second.bin\" BINARY\n", "second.bin"},
      {"REM nothing\n", ""},
  };
  for (const Case& c : cases) {
    modtest::write_file(dir.path / "d.cue", c.cue);
    mod_runtime().disc_path = dir.path / "d.cue";
    // Failure is reported through the runtime's error text. In the third row the first FILE line
    // has no closing quote, so it is passed over and the second one supplies the name.
    const fs::path got = mod_stock_source_path();
    if (*c.data)
      EXPECT_EQ(got, dir.path / c.data) << c.cue;
    else
      EXPECT_EQ(mod_runtime().error, "disc CUE has no source file: " + (dir.path / "d.cue").string());
  }
  // A path that is not a cue sheet is returned as it stands; this file does not even exist.
  mod_runtime().disc_path = dir.path / "d.CHD";
  EXPECT_EQ(mod_stock_source_path(), dir.path / "d.CHD");
}

TEST_F(ActivationTest, NetplayFingerprintMustMatchTheHost) {
  std::string error;
  // An empty fingerprint means there is no host to agree with, so the check passes.
  mod_set_netplay_plan_fingerprint("");
  EXPECT_TRUE(mod_netplay_check_plan_fingerprint(&error));
  // With no mods active and no disc set, the fingerprint covers just this one line with an empty
  // path.
  const std::string here = mod_sha256_hex(std::string("source_disc=\n"));
  EXPECT_EQ(mod_netplay_verified_content_fingerprint(), here);
  mod_set_netplay_plan_fingerprint(here);
  EXPECT_TRUE(mod_netplay_check_plan_fingerprint(&error));
  // Has the length of a real SHA-256 text but a different value; the message shows the first 16
  // characters of each side.
  const std::string host(64, 'a');
  mod_set_netplay_plan_fingerprint(host);
  EXPECT_FALSE(mod_netplay_check_plan_fingerprint(&error));
  EXPECT_EQ(error, "this machine resolves the session's mods differently from the host (host aaaaaaaaaaaaaaaa, here " +
                       here.substr(0, 16) + ")");
  // A netplay activation makes the same check and keeps the previous plan.
  EXPECT_FALSE(activate({}, &error, {}));
  EXPECT_NE(error.find("differently from the host"), std::string::npos);
}

TEST_F(ActivationTest, MediaPreparersMustBeInstalledAndDeclareTheirOutputs) {
  ModPackage p = simple_package("prep");
  p.prepare = "test.preparer";
  ModResource out;
  out.feature = "f";
  out.id = "made";
  out.label = "Made file";
  out.sha256 = std::string(64, '0');
  out.required = true;
  p.resources.push_back(out);
  std::string error;
  // Nothing has been registered under the package's preparer name yet, so activation stops there.
  EXPECT_FALSE(activate({p}, &error, {}));
  EXPECT_EQ(error, "Package prep: media preparer is not installed");

  std::string reported = "other";
  ASSERT_TRUE(mod_register_media_preparer(
      "test.preparer",
      [&](const MediaPreparationRequest&, std::map<std::string, fs::path>& outputs, std::string&) {
        // The lambda holds a reference to the local string, so the test changes the outcome
        // without registering again: "other" returns an id the package does not declare, and an
        // empty string returns no output at all.
        if (!reported.empty()) outputs[reported] = "/tmp/made.bin";
        return true;
      },
      nullptr));
  const ModSelections before = mod_manager().selections;
  EXPECT_FALSE(activate({p}, &error, {}));
  EXPECT_EQ(error, "preparer returned an undeclared or unverified output");
  reported.clear();
  EXPECT_FALSE(activate({p}, &error, {}));
  EXPECT_EQ(error, "Package prep: preparer omitted Made file");
  EXPECT_EQ(mod_manager().selections.size(), before.size());  // failures change no selection

  // A package for another game is never asked.
  p.targets = {{"OTHER", "", ""}};
  p.prepare = "test.unknown";
  // Same id and version, so this overwrites the entry left by the last activation. The preparer
  // name is unregistered and would fail as in the first case if the package were considered.
  mod_manager().catalog[p.id][p.version] = p;
  EXPECT_TRUE(mod_prepare_media(mod_manager(), "VLDR-00001", {}, {}, &error, false)) << error;
}

TEST_F(ActivationTest, OptionValuesWithControlCharactersAreRefused) {
  ModPackage p = simple_package("opt");
  ModOption o;
  o.feature = "f";
  o.id = "name";
  o.type = kModOptionChoice;
  o.default_value = "x";
  // The forged text is listed as a proper choice, so it cannot be refused as an unknown value; the
  // newline itself has to be the reason. Written out unchecked, it would add a line of its own to
  // the plan text.
  o.choices = {{"x", "X"}, {"x\nfeature:f=enabled", "Forged"}};
  p.options.push_back(o);
  mod_manager().catalog.clear();
  mod_manager().catalog[p.id][p.version] = p;
  mod_manager().selections["opt"].features["f"].values["name"] = "x\nfeature:f=enabled";
  std::string error;
  EXPECT_FALSE(mod_activate({}, &error, false));
  EXPECT_EQ(error, "opt/f: option name value contains a control character");
}
