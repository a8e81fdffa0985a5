// Native overlay modules: one validated dispatch on a hit (generation sums
// unchanged) and on a miss (remembered PC), the installation of a module, and
// a guest loop run by the interpreter against the same loop in a module, in
// guest instructions per second. With BENCH_OVERLAY_SCENE_MODULES (a module
// folder of the Overlay Scene title) and BENCH_OVERLAY_SCENE_OVL1 (OVL1.BIN)
// set, also the scene's overlay entry as the toolchain compiled it, both ways
// (bench/overlay/overlay_scene_bench.py sets them).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>

#include "overlay/native_modules.h"
#include "overlay/overlay.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/config/hash.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"

namespace {

constexpr uint32_t kEntry = 0x80100000u;
constexpr uint32_t kReturn = 0x80001000u;
// The guest form of the module's loop (see native_loop_module.c).
constexpr uint32_t kLoop[] = {0x10800005u, 0, 0x2484FFFFu, 0x24420001u, 0x1480FFFDu, 0, 0x03E00008u, 0};

std::string s_root, s_lib;

void mkdirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); i++) {
    if ((i == path.size() || path[i] == '/') && !cur.empty()) mkdir(cur.c_str(), 0755);
    if (i < path.size()) cur += path[i];
  }
}

// A cache holding the loop module; the native layer started on it.
void start_native() {
  overlay_native_reset_for_test();
  bus_ram_size_apply();
  bus_page_tracking_reset();
  memset(g_mem.ram, 0, g_mem.ram_size);
  memcpy(g_mem.ram + 0x100000, kLoop, sizeof kLoop);
  if (s_root.empty()) {
    std::string templ = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/veldrun_bench_native_XXXXXX";
    s_root = mkdtemp(templ.data());
  }
  overlay_native_init(s_root.c_str(), "BENCH", 1);
  char dir[1024];
  overlay_cache_dir("gcc", dir, sizeof dir);
  mkdirs(dir);
  s_lib = std::string(dir) + "/80100000_00000001.so";
  std::ifstream in(BENCH_NATIVE_MODULE, std::ios::binary);
  std::ofstream(s_lib, std::ios::binary) << in.rdbuf();
  char m[128];
  snprintf(m, sizeof m, "F %08X %08X\nR %08X %zX\n", kEntry, crc32(g_mem.ram + 0x100000, sizeof kLoop), kEntry,
           sizeof kLoop);
  std::ofstream(std::string(dir) + "/80100000_00000001.ranges") << m;
  overlay_native_reset_for_test();
  overlay_native_init(s_root.c_str(), "BENCH", 1);
}

void BM_DispatchHit(benchmark::State& state) {
  start_native();
  CpuContext cpu{};
  cpu.write8 = bus_write8;
  for (auto _ : state) {
    cpu.gpr[4] = 0;
    cpu.gpr[31] = kReturn;
    benchmark::DoNotOptimize(overlay_dispatch_native(&cpu, kEntry));
  }
  if (cpu.pc != kReturn) state.SkipWithError("the module did not run");
}

void BM_DispatchMiss(benchmark::State& state) {
  start_native();
  CpuContext cpu{};
  overlay_dispatch_native(&cpu, 0x80200000u);
  for (auto _ : state) benchmark::DoNotOptimize(overlay_dispatch_native(&cpu, 0x80200000u));
}

void BM_InstallModule(benchmark::State& state) {
  start_native();
  std::string lib = s_lib;
  for (auto _ : state) {
    state.PauseTiming();
    overlay_native_reset_for_test();
    overlay_native_init(s_root.c_str(), "BENCH", 1);
    state.ResumeTiming();
    if (overlay_load_dll(lib.c_str(), nullptr) != 1) state.SkipWithError(overlay_last_message());
  }
}

// The loop of `rounds` rounds: 2 + 4 * rounds + 2 guest instructions.
void run_loop(benchmark::State& state, int native) {
  start_native();
  overlay_set_native_exec(native);
  const uint32_t rounds = (uint32_t)state.range(0);
  CpuContext cpu{};
  cpu.read32 = bus_read32;
  cpu.write32 = bus_write32;
  cpu.read16 = bus_read16;
  cpu.write16 = bus_write16;
  cpu.read8 = bus_read8;
  cpu.write8 = bus_write8;
  for (auto _ : state) {
    cpu.gpr[4] = rounds;
    cpu.gpr[2] = 0;
    cpu.gpr[31] = kReturn;
    dispatch_host(&cpu, kEntry, kReturn);
  }
  if (cpu.gpr[2] != rounds) state.SkipWithError("the loop did not run to its end");
  state.counters["guest_ips"] =
      benchmark::Counter((double)(4 + 4ull * rounds) * (double)state.iterations(), benchmark::Counter::kIsRate);
  overlay_set_native_exec(1);
}

void BM_LoopInterpreted(benchmark::State& state) { run_loop(state, 0); }
void BM_LoopNative(benchmark::State& state) { run_loop(state, 1); }

// ---- the Overlay Scene's OVL1, as compiled by the toolchain ----

constexpr uint32_t kSceneSeed = 0x1234567u, kSceneRounds = 400u, kSceneStack = 0x801FFF00u;
std::string s_scene_root;

// OVL1 at its address and every 0x80100000 module of the scene's folder in
// a cache of our own (the index keeps the one whose bytes match). 0 when the
// inputs are missing.
int start_scene() {
  const char* mods = getenv("BENCH_OVERLAY_SCENE_MODULES");
  const char* ovl = getenv("BENCH_OVERLAY_SCENE_OVL1");
  if (!mods || !ovl) return 0;
  overlay_native_reset_for_test();
  bus_ram_size_apply();
  bus_page_tracking_reset();
  memset(g_mem.ram, 0, g_mem.ram_size);
  std::ifstream in(ovl, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty() || bytes.size() > 0x10000) return 0;
  memcpy(g_mem.ram + 0x100000, bytes.data(), bytes.size());
  if (s_scene_root.empty()) {
    std::string templ = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/veldrun_bench_scene_XXXXXX";
    s_scene_root = mkdtemp(templ.data());
  }
  overlay_native_init(s_scene_root.c_str(), "BENCH", 1);
  char dir[1024];
  overlay_cache_dir("tcc", dir, sizeof dir);
  mkdirs(dir);
  DIR* d = opendir(mods);
  if (!d) return 0;
  int copied = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("80100000_", 0) != 0) continue;
    std::ifstream from(std::string(mods) + "/" + name, std::ios::binary);
    std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << from.rdbuf();
    copied++;
  }
  closedir(d);
  overlay_native_reset_for_test();
  overlay_native_init(s_scene_root.c_str(), "BENCH", 1);
  return copied > 0;
}

void scene_call(CpuContext* cpu) {
  cpu->gpr[4] = kSceneSeed;
  cpu->gpr[5] = kSceneRounds;
  cpu->gpr[29] = kSceneStack;
  cpu->gpr[31] = kReturn;
  // A compiled body leaves at each call: the dispatch loop goes on from there
  // as the BIOS dispatcher does.
  uint32_t pc = kEntry;
  for (int n = 0; n < 100000 && pc && pc != kReturn; n++) {
    cpu->pc = 0;
    dispatch_host(cpu, pc, kReturn);
    pc = cpu->pc;
  }
}

// One call of OVL1's entry (400 rounds, as the scene makes once a frame),
// interpreted or native; guest instructions counted by the interpreted run.
// A native call must give the interpreter's result in as many cycles.
void run_scene(benchmark::State& state, int native) {
  if (!start_scene()) {
    state.SkipWithError("BENCH_OVERLAY_SCENE_MODULES / BENCH_OVERLAY_SCENE_OVL1 not set or unreadable");
    return;
  }
  CpuContext cpu{};
  cpu.read32 = bus_read32;
  cpu.write32 = bus_write32;
  cpu.read16 = bus_read16;
  cpu.write16 = bus_write16;
  cpu.read8 = bus_read8;
  cpu.write8 = bus_write8;
  overlay_set_native_exec(0);
  scene_call(&cpu);  // the instruction cache warmed as for every later call
  uint64_t i0 = insns_run;
  const uint64_t c0 = sched_now();
  scene_call(&cpu);
  const uint64_t guest_insns = insns_run - i0, want_cycles = sched_now() - c0;
  const uint32_t want = cpu.gpr[2];
  OverlayLoaderStatus st0{}, st1{};
  overlay_get_loader_status(&st0);
  overlay_set_native_exec(native);
  uint64_t cycles = 0;
  for (auto _ : state) {
    const uint64_t c = sched_now();
    scene_call(&cpu);
    cycles = sched_now() - c;
  }
  overlay_get_loader_status(&st1);
  overlay_set_native_exec(1);
  if (cpu.gpr[2] != want) state.SkipWithError("the native result differs from the interpreter's");
  if (cycles != want_cycles) {
    fprintf(stderr, "cycles %llu, the interpreter's %llu\n", (unsigned long long)cycles, (unsigned long long)want_cycles);
    state.SkipWithError("the call took other cycles than the interpreter's");
  }
  if (native && st1.dispatch_native == st0.dispatch_native) state.SkipWithError("nothing ran natively");
  state.counters["guest_ips"] =
      benchmark::Counter((double)guest_insns * (double)state.iterations(), benchmark::Counter::kIsRate);
  state.counters["guest_insns"] = (double)guest_insns;
}

void BM_SceneOvl1Interpreted(benchmark::State& state) { run_scene(state, 0); }
void BM_SceneOvl1Native(benchmark::State& state) { run_scene(state, 1); }

}  // namespace

BENCHMARK(BM_DispatchHit);
BENCHMARK(BM_DispatchMiss);
BENCHMARK(BM_InstallModule)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopInterpreted)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopNative)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SceneOvl1Interpreted)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SceneOvl1Native)->Unit(benchmark::kMicrosecond);
