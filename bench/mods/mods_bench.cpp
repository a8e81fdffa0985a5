// Catalog scan of 200 packages (goal: under 50 ms per scan) and ZIP install
// throughput (bytes/s in the report).
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mods/mod_catalog.h"
#include "mods/mod_install.h"
#include "tests/mods/zip_builder.h"

using namespace VeldrunV4;
namespace fs = std::filesystem;

namespace {

// Measures the package manager on generated input: repeated catalog scans of a folder tree, and
// repeated installs of one ZIP. Both benchmarks build their files in a temporary folder before
// timing, then point a manager at it. The folder is deleted when its owner leaves scope, so it has
// to outlive the manager's work.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/veldrun-mods-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Only the id and version vary; the patch takes its four replacement bytes from option n, matching
// the four expected bytes.
std::string manifest(const std::string& id, const std::string& version) {
  return "format_version = 4\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"Bench\"\n"
         "[[target]]\ngame_id = \"VLDR-00001\"\n"
         "[[feature]]\nid = \"a\"\nname = \"A\"\n[[feature]]\nid = \"b\"\nname = \"B\"\ndefault_enabled = true\n"
         "[[option]]\nfeature = \"a\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 255\ndefault = 3\n"
         "[[option]]\nfeature = \"b\"\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"x\"\n"
         "choice = [{ value = \"x\", label = \"X\" }, { value = \"y\", label = \"Y\" }]\n"
         "[[patch]]\nfeature = \"a\"\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"00000000\"\n"
         "replace_from = { option = \"n\", encoding = \"u32le\" }\n";
}

}  // namespace

static void BM_CatalogScan200(benchmark::State& state) {
  TempDir dir;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "pkg-" + std::to_string(i);
    // Even numbers go to bundled and odd ones to installed, 100 each: pkg-3 lands in
    // installed/pkg-3/1.0.0.
    const fs::path folder = dir.path / (i % 2 ? "installed" : "bundled") / id / "1.0.0";
    fs::create_directories(folder);
    std::ofstream(folder / "manifest.toml") << manifest(id, "1.0.0");
  }
  ModPackageManager m;
  mod_manager_init(m, dir.path);
  for (auto _ : state) {
    std::string error;
    if (!mod_catalog_scan(m, &error) || m.catalog.size() != 200) state.SkipWithError("scan failed");
  }
}
BENCHMARK(BM_CatalogScan200)->Unit(benchmark::kMillisecond);

static void BM_InstallZip(benchmark::State& state) {
  TempDir dir;
  std::string payload(8 << 20, '\0');
  // Repeatable noise that compresses poorly, in contrast to the run of one letter below.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string half(4 << 20, 'z');
  const std::string zip = modtest::build_zip({{"manifest.toml", manifest("zp", "1.0.0"), true},
                                              {"data/noise.bin", payload},
                                              {"data/plain.bin", half, true}});
  const fs::path archive = dir.path / "pkg.zip";
  std::ofstream(archive, std::ios::binary) << zip;
  ModPackageManager m;
  // The manager's root is a subfolder, which keeps the archive outside the tree it manages.
  mod_manager_init(m, dir.path / "mods");
  for (auto _ : state) {
    std::string error;
    if (!mod_install_zip(m, archive, nullptr, nullptr, &error)) state.SkipWithError(error.c_str());
    state.PauseTiming();
    std::error_code ec;
    // Undoes the install on disk and in memory, untimed, so each round installs the same id and
    // version afresh.
    fs::remove_all(mod_installed_root(m), ec);
    m.catalog.clear();
    state.ResumeTiming();
  }
  // Counts unpacked payload, 8 MiB + 4 MiB = 12582912 bytes per round, not the archive's size; the
  // manifest is left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size() + half.size()));
}
BENCHMARK(BM_InstallZip)->Unit(benchmark::kMillisecond);
