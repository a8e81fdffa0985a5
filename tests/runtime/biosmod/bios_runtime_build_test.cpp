// A BIOS module built at run time: our open BIOS with another identity
// stands in for a player's image (through a test-only build profile). The
// registry finds a stale cached module with a wrong codegen hash, refuses and
// deletes it, runs bios_module_build.py with tcc, loads the fresh module
// through its checks, and the module boots the image to the same TTY text as
// the compiled-in module.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/missing_tool.h"
#include "platform/process.h"
#include "runtime/bus/memory.h"
#include "runtime/core/bios_registry.h"
#include "runtime/core/hle.h"
#include "tests/support/fake_devices.h"
#include "tests/support/test_machine.h"

namespace fs = std::filesystem;

namespace {

std::string tty_text() {
  static char buf[65536];
  size_t n = bus_tty_dump(buf, sizeof buf, nullptr);
  return std::string(buf, n);
}

// Boots an image through a module for a quarter of a second of guest time.
std::string boot(const BiosModuleDescriptor* d, const char* rom) {
  static CpuContext cpu;
  test_machine_reset(&cpu);
  bus_tty_reset();
  bus_bios_load(rom);
  EXPECT_TRUE(bios_module_activate(d));
  fake_device_schedule_call(FAKE_SIO, 33868800 / 4, [] { hle_scheduler_stop(); });
  hle_scheduler_run(&cpu);
  hle_scheduler_stop_clear();
  return tty_text();
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_bytes(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// The first program of this name on PATH that is not a script (a wrapper
// script would need a shell on the test's reduced PATH).
std::string which(const char* name) {
  const char* path = getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    fs::path p = fs::path(dir) / name;
    if (dir.empty() || access(p.c_str(), X_OK) != 0) continue;
    if (read_text(p).compare(0, 2, "#!") == 0) continue;
    return fs::canonical(p).string();
  }
  return "";
}

// A module file whose codegen hash is not this program's.
void build_stale_module(const std::string& tcc, const fs::path& dir, const std::string& out) {
  fs::path src = dir / "stale.c";
  write_bytes(src,
              "unsigned psx_bios_module_abi(void) { return 0x20002; }\n"
              "unsigned psx_bios_module_codegen_hash(void) { return 0x12345678; }\n"
              "int psx_bios_module_init(void* s, void* h) { return 1; }\n"
              "void* psx_bios_module_backend(void) { return 0; }\n");
  const char* argv[] = {tcc.c_str(), "-shared", "-o", out.c_str(), src.c_str(), nullptr};
  ProcessOptions opt{};
  opt.argv = argv;
  opt.timeout_ms = 60000;
  ProcessResult res{};
  char why[256];
  ASSERT_TRUE(platform_run_process(&opt, &res, why, sizeof why)) << why;
  ASSERT_EQ(res.exit_code, 0);
}

std::vector<float> g_fractions;

TEST(BiosRuntimeBuild, ImageBuiltWithTccIsLoadedAndBootsLikeTheCompiledInModule) {
  std::string tcc = which("tcc"), python = which("python3");
  if (tcc.empty() || python.empty()) VELDRUN_SKIP_MISSING() << "tcc or python3 missing";
  const BiosModuleDescriptor* builtin = bios_module_bundled();
  ASSERT_NE(builtin, nullptr);
  std::string reference = boot(builtin, OPENBIOS_PATH);
  ASSERT_NE(reference.find("Veldrun open BIOS"), std::string::npos) << reference;

  // An executable folder of its own: the toolchain, a PATH with python3 but
  // no C compiler (so tcc beside the toolchain is chosen), the image.
  char tmpl[] = "/tmp/veldrun_biosrt_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path exe_dir = tmpl;
  fs::path root = exe_dir / "overlay_toolchain";
  fs::copy(TOOLCHAIN_DIR, root, fs::copy_options::recursive);
  fs::create_directories(root / "tcc");
  fs::create_symlink(tcc, root / "tcc" / "tcc");
  fs::create_directories(exe_dir / "bin");
  fs::create_symlink(python, exe_dir / "bin" / "python3");

  std::string image = read_text(OPENBIOS_PATH);
  ASSERT_EQ(image.size(), 0x80000u);
  ASSERT_EQ(image[0x7FFF0], 0) << "the byte changed below lies outside the BIOS's code";
  image[0x7FFF0] = 0x5A;
  fs::path rom = exe_dir / "openbios2.bin";
  write_bytes(rom, image);
  uint32_t crc = 0;
  uint64_t size = 0;
  ASSERT_TRUE(bios_file_crc(rom.c_str(), &crc, &size));
  bios_module_set_test_profile("TESTBIOS", "Test BIOS", crc);

  std::string layout = read_text(OPENBIOS_LAYOUT);
  size_t at = layout.find("\"OPENBIOS\"");
  ASSERT_NE(at, std::string::npos);
  layout.replace(at, 10, "\"OPENBIOS2\"");
  write_bytes(root / "layouts" / "TESTBIOS.json", layout);

  char cache[1400];
  ASSERT_TRUE(bios_module_cache_path(exe_dir.c_str(), "TESTBIOS", crc, cache, sizeof cache));
  fs::create_directories(fs::path(cache).parent_path());
  build_stale_module(tcc, exe_dir, cache);

  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (exe_dir / "bin").c_str(), 1);
  bios_module_set_progress_callback([](void*, float f, const char*) { if (f >= 0) g_fractions.push_back(f); },
                                    nullptr);
  testing::internal::CaptureStdout();
  char err[256] = "";
  const BiosModuleDescriptor* d = bios_module_obtain(rom.c_str(), exe_dir.c_str(), 1, err, sizeof err);
  std::string out = testing::internal::GetCapturedStdout();
  setenv("PATH", old_path.c_str(), 1);
  bios_module_set_progress_callback(nullptr, nullptr);

  ASSERT_NE(d, nullptr) << err << "\n" << out;
  EXPECT_NE(out.find("rejected: codegen hash 12345678 != host 0bea7895 (rebuilding)"), std::string::npos) << out;
  EXPECT_NE(out.find("--compiler tcc --tcc " + (root / "tcc" / "tcc").string()), std::string::npos) << out;
  for (const char* step : {"dump:", "emit:", "compile:", "self-check:", "PSX_BIOS_MODULE_PUBLISHED"})
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  EXPECT_EQ(g_fractions, (std::vector<float>{0.02f, 0.05f, 0.15f, 0.15f, 0.30f, 0.90f, 1.0f}));
  EXPECT_TRUE(fs::is_regular_file(cache));
  EXPECT_STREQ(d->image->image_id, "OPENBIOS2");
  EXPECT_EQ(d->image->bundled, 0u);
  EXPECT_EQ(d->image->crc32, crc);
  EXPECT_EQ(d->image->deliver_event_ret, builtin->image->deliver_event_ret);
  EXPECT_NE((void*)d->dispatch, (void*)builtin->dispatch) << "the module brings its own dispatcher";
  EXPECT_TRUE(bios_module_has_loaded());

  EXPECT_EQ(boot(d, rom.c_str()), reference);
  EXPECT_EQ(bios_active_module(), d);

  // Next start: the cached module is used without building.
  bios_module_registry_reset();
  EXPECT_EQ(bios_module_obtain(rom.c_str(), exe_dir.c_str(), 0, err, sizeof err), d) << err;

  // A cached module that other users could have replaced is not run: it is
  // deleted and would be built again.
  bios_module_registry_reset();
  fs::permissions(cache, fs::perms::others_write, fs::perm_options::add);
  testing::internal::CaptureStdout();
  EXPECT_EQ(bios_module_obtain(rom.c_str(), exe_dir.c_str(), 0, err, sizeof err), nullptr);
  out = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(err, "not built yet");
  EXPECT_NE(out.find("rejected: writable by other users (rebuilding)"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(cache));

  bios_module_set_test_profile(nullptr, nullptr, 0);
  bios_module_registry_reset();
  fs::remove_all(exe_dir);
}

}  // namespace
