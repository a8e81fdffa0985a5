// Cost of the plan's disc side on every sector read, and of activation with
// a derived disc: the first build through the xdelta3 decoder against a
// cache hit.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "mods/mod_derived.h"
#include "mods/mod_runtime.h"
#include "mods/mods.h"
#include "platform/process.h"
#include "runtime/config/hash.h"

using namespace VeldrunV4;
namespace fs = std::filesystem;

// Times two costs of an active mod plan: passing sectors through the disc patcher, and applying a
// plan that names a derived disc. Each benchmark makes its own temporary folder, starts the global
// runtime on the mods directory inside it, and removes the folder at the end. The runtime is
// started and its disc hooks enabled before a plan is applied. The sector benchmarks share one
// plan of guarded writes, while the disc benchmark first has an external xdelta3 encode its patch
// and is skipped if that fails.
static void start_runtime(const fs::path& root) {
  std::string error;
  if (!mod_runtime_init(root, "VLDR-00001", 0x80010000, {}, &error)) fprintf(stderr, "init: %s\n", error.c_str());
  mod_disc_hooks_enable();
}

// A plan with a few hundred patched sectors; the reads below miss them all.
static void install_disc_plan() {
  ResolvedModPlan plan;
  plan.ok = true;
  plan.fingerprint = "bench";
  for (int i = 0; i < 256; ++i) {
    ModGuardedWrite w;
    w.target = kModTargetDiscUser;
    // Byte address in user data, 2048 per sector: i = 0 gives 204800016, which is sector 100000,
    // offset 16; the last write falls in sector 101785.
    w.address = int64_t(100000 + i * 7) * 2048 + 16;
    w.expected = {0};
    w.replace = {1};
    plan.writes.push_back(w);
  }
  std::string error;
  if (!mod_apply_plan(std::move(plan), false, false, &error)) fprintf(stderr, "apply: %s\n", error.c_str());
}

static void BM_UnpatchedRawSector(benchmark::State& state) {
  char tmpl[] = "/tmp/veldrun-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  start_runtime(dir / "mods");
  install_disc_plan();
  std::vector<uint8_t> sector(2352, 0);
  sector[15] = 2;  // mode 2 form 1: the user pass runs too
  uint32_t lba = 0;
  for (auto _ : state) {
    // The mask wraps the sector number at 65535, below the first patched sector 100000, so no read
    // ever meets a write.
    mod_disc_patch_sector(lba++ & 0xFFFF, 1, sector.data(), 2352);
    benchmark::DoNotOptimize(sector.data());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_UnpatchedRawSector);

static void BM_PatchedUserSector(benchmark::State& state) {
  char tmpl[] = "/tmp/veldrun-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  start_runtime(dir / "mods");
  install_disc_plan();
  std::vector<uint8_t> sector(2048, 0);
  for (auto _ : state) {
    // Puts back the byte the write expects; otherwise later rounds would start from the
    // replacement value 1.
    sector[16] = 0;
    mod_disc_patch_sector(100000, 0, sector.data(), 2048);
    benchmark::DoNotOptimize(sector.data());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PatchedUserSector);

static std::string sha_file(const fs::path& p) {
  uint8_t d[32];
  return file_sha256(p.c_str(), d) == 0 ? mod_digest_hex(d) : "";
}

// Activation of a plan with a derived disc of a 64 MiB image (about a
// quarter of a CD): arg 0 builds it every time, arg 1 hits the cache.
static void BM_DerivedDiscActivation(benchmark::State& state) {
  char tmpl[] = "/tmp/veldrun-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const size_t size = 64u << 20;
  {
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 2654435761u) >> 24);
    std::ofstream(dir / "disc.bin", std::ios::binary).write(bytes.data(), bytes.size());
    // Changes one byte, at offset 33554432, so both images keep the same length and the patch
    // stays small.
    bytes[size / 2] ^= 0x5A;
    std::ofstream(dir / "mod.bin", std::ios::binary).write(bytes.data(), bytes.size());
  }
  // These strings must outlive the process call, since argv holds only pointers into them.
  const std::string s = (dir / "disc.bin").string(), m = (dir / "mod.bin").string(),
                    p = (dir / "d.vcdiff").string();
  const char* argv[] = {"xdelta3", "-e", "-f", "-s", s.c_str(), m.c_str(), p.c_str(), nullptr};
  ProcessOptions opt{};
  opt.argv = argv;
  ProcessResult r{};
  char err[256];
  if (!platform_run_process(&opt, &r, err, sizeof err) || r.exit_code != 0) {
    state.SkipWithError("xdelta3 encoder unavailable");
    fs::remove_all(dir);
    return;
  }
  start_runtime(dir / "mods");
  mod_runtime().disc_path = dir / "disc.bin";
  ResolvedModPlan plan;
  plan.ok = true;
  plan.fingerprint = "derived";
  plan.derived_discs.push_back({"vcdiff", dir / "d.vcdiff", sha_file(dir / "d.vcdiff"), int64_t(size),
                                sha_file(dir / "mod.bin"), "bench"});
  const bool cached = state.range(0) == 1;
  std::string error;
  // Fills the cache before timing starts, so that the loop measures hits only.
  if (cached) mod_apply_plan(plan, false, false, &error);
  for (auto _ : state) {
    if (!cached) {
      state.PauseTiming();
      // Deletes the last build outside the timed part, forcing the next activation to decode
      // again.
      fs::remove_all(dir / "mods" / "cache");
      state.ResumeTiming();
    }
    if (!mod_apply_plan(plan, false, false, &error)) state.SkipWithError(error.c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_DerivedDiscActivation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
