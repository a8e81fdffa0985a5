// The program's choice of the HLE tier at start-up, run as a child process:
// settings.toml over the title's [runtime] values, the environment over
// both, and the shell skip only for a title with an entry address. The
// chosen tier shows in the program's "bios_backend" line; a skipped shell
// still boots the disc.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/biosmod/guest_runtime.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Case {
  const char* what;
  const char* settings_toml;  // beside the program; null: none
  const char* title_runtime;  // the title's [runtime] lines; null: no title
  std::vector<std::pair<const char*, const char*>> env;
};

const char* kHle = "HLE (LLE fallback)";
const char* kLle = "LLE (recompiled BIOS)";

std::string line(const char* tier, bool skipped) {
  return std::string("veldrun: bios_backend=") + tier + "  bios_boot=" +
         (skipped ? "HLE (shell skipped)" : "LLE (real intro)") + "  image=OPENBIOS\n";
}

class HleTierStartup : public testing::Test {
 protected:
  static fs::path dir, disc;
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/veldrun_tier_XXXXXX";
    dir = mkdtemp(tmpl);
    std::string why;
    disc = guest_make_disc(dir.string(), CHECKSUM_EXE, {}, &why);
    ASSERT_FALSE(disc.empty()) << why;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs the program from a fresh executable folder until its output holds
  // `until` (or 20 s pass), then ends it with SIGTERM. Returns stdout.
  std::string run(const Case& c, const char* until) {
    fs::path bin = dir / "bin";
    std::error_code ec;
    fs::remove_all(bin, ec);
    fs::create_directories(bin / "bios");
    fs::copy_file(VELDRUN_EXE, bin / "veldrun");
    std::ofstream(bin / "portable.txt").close();  // its files stay beside the copy
    fs::copy_file(OPENBIOS_IMAGE, bin / "bios" / "openbios.bin");
    if (c.settings_toml) std::ofstream(bin / "settings.toml") << c.settings_toml;
    std::vector<std::string> args = {(bin / "veldrun").string(), "--headless"};
    if (c.title_runtime) {
      std::ofstream(bin / "game.toml")
          << "[game]\nname = \"T\"\nexe = \"MAIN.EXE\"\nload_address = \"0x80010000\"\n"
             "entry_pc = \"0x80010000\"\ntext_size = \"0x1000\"\nstack_base = \"0x801FFFF0\"\n\n"
             "[recompiler]\nseeds = \"seeds.txt\"\n\n[runtime]\n"
          << c.title_runtime;
      args.insert(args.end(), {"--game", (bin / "game.toml").string(), "--bios",
                               (bin / "bios" / "openbios.bin").string(), "--disc", disc.string()});
    }
    fs::path out = dir / "out.txt";
    fs::remove(out, ec);  // the wait below must not find the previous run's text
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      unsetenv("PSX_BIOS_HLE");
      unsetenv("PSX_BIOS_HLE_KEEP_INTRO");
      for (auto& [k, v] : c.env) setenv(k, v, 1);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(o, 2);
      std::vector<char*> argv;
      for (auto& s : args) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int st = 0;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (std::chrono::steady_clock::now() < limit) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        ended = true;
        break;
      }
      if (slurp(out).find(until) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) != pid; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
      }
    }
    return slurp(out);
  }
};
fs::path HleTierStartup::dir, HleTierStartup::disc;

TEST_F(HleTierStartup, SettingsEnvironmentAndTitleChooseTheTier) {
  const char* kNoHle = "[video]\nbios_hle = false\n";
  const Case cases[] = {
      {"defaults: event calls served natively", nullptr, nullptr, {}},
      {"PSX_BIOS_HLE=0", nullptr, nullptr, {{"PSX_BIOS_HLE", "0"}}},
      {"PSX_BIOS_HLE empty", nullptr, nullptr, {{"PSX_BIOS_HLE", ""}}},
      {"settings turn it off", kNoHle, nullptr, {}},
      {"environment over settings", kNoHle, nullptr, {{"PSX_BIOS_HLE", "1"}}},
      {"fast_boot without a title entry", "[video]\nfast_boot = true\n", nullptr, {}},
      {"title asks for the skip", kNoHle, "fast_boot = true\n", {}},
      {"settings over the title", "[video]\nfast_boot = false\nbios_hle = false\n", "fast_boot = true\n", {}},
      {"kernel tier alone skips the shell", nullptr, "", {}},
      {"title keeps the intro", nullptr, "bios_hle_keep_intro = true\n", {}},
      {"environment keeps the intro", nullptr, "", {{"PSX_BIOS_HLE_KEEP_INTRO", "1"}}},
      {"keep_intro does not stop fast_boot", nullptr, "bios_hle_keep_intro = true\nfast_boot = true\n", {}},
  };
  const std::string expect[] = {
      line(kHle, false), line(kLle, false), line(kLle, false), line(kLle, false),
      line(kHle, false), line(kHle, false), line(kLle, true),  line(kLle, false),
      line(kHle, true),  line(kHle, false), line(kHle, false), line(kHle, true),
  };
  static_assert(sizeof cases / sizeof cases[0] == sizeof expect / sizeof expect[0]);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    std::string out = run(cases[i], "veldrun runtime: executing from PC");
    EXPECT_NE(out.find(expect[i]), std::string::npos) << cases[i].what << "\n" << out;
  }
}

// The skipped shell returns at once and the kernel boots the disc.
TEST_F(HleTierStartup, SkippedShellStillBootsTheDisc) {
  Case c{"skip", "[video]\nbios_hle = false\n", "fast_boot = true\n", {}};
  std::string out = run(c, "tty: The boot program returned.");
  EXPECT_NE(out.find(line(kLle, true)), std::string::npos) << out;
  EXPECT_NE(out.find("tty: BOOT cdrom:\\MAIN.EXE;1"), std::string::npos) << out;
  EXPECT_NE(out.find("tty: The boot program returned."), std::string::npos) << out;
}

}  // namespace
