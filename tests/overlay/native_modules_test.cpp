// Native overlay modules: the cache scan, loading with its refusals, and the
// dispatch that runs a module only while its guest bytes are in RAM.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "overlay/native_diag.h"
#include "overlay/native_internal.h"
#include "overlay/native_shadow.h"
#include "overlay/native_modules.h"
#include "overlay/overlay.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/config/hash.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/services_table.h"
#include "runtime/core/translated_runtime.h"
#include "tests/overlay/overlay_test_support.h"

namespace {

constexpr uint32_t kEntry = 0x80100000u;
constexpr uint32_t kJrRa = 0x03E00008u;
constexpr uint32_t kReturn = 0x80001000u;

std::string copy_file(const std::string& from, const std::string& to) {
  std::string bytes = overlay_test_read(from);
  overlay_test_write(to, bytes);
  return to;
}

void mkdirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty()) mkdir(cur.c_str(), 0755);
    }
    if (i < path.size()) cur += path[i];
  }
}

struct NativeFixture : ::testing::Test {
  std::string root;
  CpuContext cpu{};

  void SetUp() override {
    overlay_native_reset_for_test();
    bus_ram_size_apply();
    bus_page_tracking_reset();
    memset(g_mem.ram, 0, g_mem.ram_size);
    put_body();
    root = overlay_test_temp_dir("native");
    unsetenv("PSX_OVERLAY_NATIVE_OFF");
    cpu.write8 = bus_write8;
  }
  void TearDown() override { overlay_native_reset_for_test(); }

  static void put_body() {
    uint32_t words[2] = {kJrRa, 0};
    memcpy(g_mem.ram + 0x100000, words, 8);
  }
  static uint32_t body_crc() { return crc32(g_mem.ram + 0x100000, 8); }

  std::string dir(const char* compiler, const char* seg = nullptr) {
    overlay_native_init(root.c_str(), "GAME", 0x1234);  // fixes root and token for overlay_cache_dir
    char d[1024];
    overlay_cache_dir(compiler, d, sizeof d);
    std::string s = d;
    if (seg) s += std::string("/") + seg;
    mkdirs(s);
    overlay_native_reset_for_test();
    return s;
  }

  // A module under `dir` with its manifest; returns the library path.
  std::string module(const std::string& d, const char* fixture, const std::string& extra_manifest = "",
                     uint32_t crc = 0, const char* name = "80100000_00000001.so") {
    std::string lib = copy_file(fixture, d + "/" + name);
    char m[200];
    snprintf(m, sizeof m, "F %08X %08X\nR %08X 8\n", kEntry, crc ? crc : body_crc(), kEntry);
    std::string stem = lib.substr(0, lib.size() - 3);
    overlay_test_write(stem + ".ranges", extra_manifest + m);
    return lib;
  }

  void start() { overlay_native_init(root.c_str(), "GAME", 0x1234); }

  int call(uint32_t pc = kEntry) {
    cpu.gpr[31] = kReturn;
    cpu.gpr[2] = 0;
    cpu.pc = 0;
    return overlay_dispatch_native(&cpu, pc);
  }
};

TEST_F(NativeFixture, ScanIndexesWritesMarkerAndInstallsOnDemand) {
  std::string d = dir("gcc");
  module(d, NATIVE_FIXTURE_good);
  start();
  EXPECT_EQ(overlay_cache_count(), 1);
  struct stat st;
  EXPECT_EQ(stat((d + "/.abi_0002001e.ok").c_str(), &st), 0);
  EXPECT_EQ(overlay_candidate_count(), 0);  // nothing loaded before it is needed
  EXPECT_TRUE(overlay_word_covered(kEntry & 0x1FFFFFFF));

  ASSERT_EQ(call(), 1) << overlay_last_message();
  EXPECT_EQ(cpu.gpr[2], 0x1234u);
  EXPECT_EQ(cpu.pc, kReturn);
  EXPECT_EQ(overlay_candidate_count(), 1);
  OverlayLoaderStatus st_{};
  overlay_get_loader_status(&st_);
  EXPECT_EQ(st_.loads, 1u);
  EXPECT_EQ(st_.dispatch_native, 1u);
  EXPECT_EQ(overlay_valid_count(), 1);
  char json[512];
  overlay_candidates_json(kEntry, json, sizeof json);
  EXPECT_NE(strstr(json, "\"match\":1"), nullptr) << json;
}

TEST_F(NativeFixture, StaleWhileBytesDifferAndValidAgainWhenRestored) {
  module(dir("gcc"), NATIVE_FIXTURE_good);
  start();
  ASSERT_EQ(call(), 1);
  // A one-byte store into the idle source: stale, interpreted, not blacklisted.
  bus_write8(kEntry + 5, 0x12);
  EXPECT_EQ(call(), 0);
  OverlayCandidateInfo info;
  ASSERT_TRUE(overlay_candidate_info(0, &info));
  EXPECT_EQ(info.state, 1);
  EXPECT_EQ(overlay_valid_count(), 0);
  EXPECT_EQ(call(), 0);  // the miss is remembered until something changes
  bus_write8(kEntry + 5, 0x00);
  EXPECT_EQ(call(), 1);
  ASSERT_TRUE(overlay_candidate_info(0, &info));
  EXPECT_EQ(info.state, 0);
  OverlayLoaderStatus st{};
  overlay_get_loader_status(&st);
  EXPECT_EQ(st.invalidations, 1u);
  EXPECT_EQ(st.revalidations, 1u);
}

TEST_F(NativeFixture, StoreIntoRunningSourceBlacklistsForGood) {
  module(dir("gcc"), NATIVE_FIXTURE_self_mod);
  start();
  last_store_pc = 0x80100010u;  // the store's PC as the bus last saw it
  ASSERT_EQ(call(), 1);
  OverlayCandidateInfo info;
  ASSERT_TRUE(overlay_candidate_info(0, &info));
  EXPECT_EQ(info.state, 2);
  EXPECT_NE(strstr(overlay_last_message(), "blacklist self-mod entry 0x00100000"), nullptr);
  OverlayLoaderStatus st{};
  overlay_get_loader_status(&st);
  EXPECT_EQ(st.last_write_pc, last_store_pc);
  EXPECT_EQ(st.last_write_addr, 0x100004u);
  g_mem.ram[0x100004] = 0;
  bus_write8(kEntry + 4, 0);
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(overlay_native_call_depth(), 0);
}

TEST_F(NativeFixture, BailOutPopsTheCallAndLeavesThePcAtTheFault) {
  module(dir("gcc"), NATIVE_FIXTURE_bail);
  start();
  EXPECT_EQ(call(), 1);
  EXPECT_EQ(cpu.pc, kEntry + 4);
  EXPECT_EQ(overlay_native_call_depth(), 0);
  OverlayLoaderStatus st{};
  overlay_get_loader_status(&st);
  EXPECT_EQ(st.dispatch_native, 0u);
}

TEST_F(NativeFixture, Refusals) {
  struct Case {
    const char* what;
    const char* fixture;
    std::string manifest_head;
    const char* notice;
  };
  const Case cases[] = {
      {"wrong ABI", NATIVE_FIXTURE_bad_abi, "",
       "dll=0x20000 runtime=0x2001E \xE2\x80\x94 rejecting without pathname deletion"},
      {"missing export", NATIVE_FIXTURE_no_func, "", "missing func_80100000 -- rejecting whole DLL"},
      {"P without pair export", NATIVE_FIXTURE_good, "P abcd\n", "DLL/manifest pair mismatch"},
      {"pair export without P", NATIVE_FIXTURE_pair, "", "DLL/manifest pair mismatch"},
  };
  for (const Case& c : cases) {
    overlay_native_reset_for_test();
    root = overlay_test_temp_dir("refuse");
    std::string d = dir("tcc");
    std::string lib = module(d, c.fixture, c.manifest_head);
    // The marker would skip the preflight: the loader's own check is tested.
    overlay_test_write(d + "/.abi_0002001e.ok", "");
    start();
    EXPECT_EQ(overlay_load_dll(lib.c_str(), nullptr), 0) << c.what;
    EXPECT_NE(strstr(overlay_last_message(), c.notice), nullptr) << c.what << ": " << overlay_last_message();
    EXPECT_EQ(overlay_candidate_count(), 0) << c.what;
    EXPECT_EQ(call(), 0) << c.what;
  }
}

TEST_F(NativeFixture, PreflightDropsOtherAbiAndWritesNoMarker) {
  std::string d = dir("gcc");
  module(d, NATIVE_FIXTURE_bad_abi);
  start();
  EXPECT_EQ(overlay_cache_count(), 0);
  EXPECT_NE(strstr(overlay_last_message(), "abi preflight: rejected 1 stale DLL(s), kept 0"), nullptr)
      << overlay_last_message();
  struct stat st;
  EXPECT_NE(stat((d + "/.abi_0002001e.ok").c_str(), &st), 0);
}

TEST_F(NativeFixture, TruncatedLibraryAndLinkOutOfTheRootAreNeverOpened) {
  std::string d = dir("gcc");
  overlay_test_write(d + "/.abi_0002001e.ok", "");
  std::string lib = module(d, NATIVE_FIXTURE_good);
  std::string bytes = overlay_test_read(lib);
  overlay_test_write(lib, bytes.substr(0, 100));
  start();
  EXPECT_EQ(call(), 0);
  EXPECT_NE(strstr(overlay_last_message(), "dlopen("), nullptr) << overlay_last_message();
  EXPECT_EQ(overlay_candidate_count(), 0);

  // A module-named link to a library outside the cache root.
  overlay_native_reset_for_test();
  root = overlay_test_temp_dir("link");
  d = dir("gcc");
  overlay_test_write(d + "/.abi_0002001e.ok", "");
  std::string outside = overlay_test_temp_dir("outside") + "/80100000_00000001.so";
  copy_file(NATIVE_FIXTURE_good, outside);
  lib = module(d, NATIVE_FIXTURE_good);
  unlink(lib.c_str());
  ASSERT_EQ(symlink(outside.c_str(), lib.c_str()), 0);
  start();
  EXPECT_EQ(overlay_load_dll(lib.c_str(), nullptr), 0);
  EXPECT_EQ(overlay_publication_open(lib.c_str()), nullptr);
  EXPECT_NE(strstr(overlay_last_message(), "not a module file under the cache root"), nullptr);
  EXPECT_EQ(overlay_candidate_count(), 0);
}

TEST_F(NativeFixture, ManifestInTheWrongSegmentDirectory) {
  std::string d = dir("gcc", "seg-kuseg");
  module(d, NATIVE_FIXTURE_good);  // the manifest says kseg0
  start();
  EXPECT_EQ(overlay_cache_count(), 1);
  EXPECT_NE(strstr(overlay_last_message(), "its directory 0x00000000 -- left to the interpreter"), nullptr)
      << overlay_last_message();
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(overlay_candidate_count(), 0);
}

TEST_F(NativeFixture, GccAfterTccHeadsTheChain) {
  std::string t = module(dir("tcc"), NATIVE_FIXTURE_good);
  std::string g = module(dir("gcc"), NATIVE_FIXTURE_wrong_body);
  start();
  ASSERT_GT(overlay_load_dll(t.c_str(), nullptr), 0);
  ASSERT_GT(overlay_load_dll(g.c_str(), nullptr), 0);
  OverlayCandidateInfo head;
  ASSERT_TRUE(overlay_candidate_info(overlay_entry_chain_head(kEntry & 0x1FFFFFFF), &head));
  EXPECT_EQ(head.prio, 2);
  EXPECT_EQ(call(), 1);
  EXPECT_EQ(cpu.gpr[2], 0x1235u);  // the gcc body ran
}

TEST_F(NativeFixture, PublicationInstallsAModule) {
  std::string lib = module(dir("gcc"), NATIVE_FIXTURE_good);
  start();
  OverlayPublication* p = overlay_publication_open(lib.c_str());
  ASSERT_NE(p, nullptr) << overlay_last_message();
  EXPECT_EQ(overlay_publication_install(p), 1);
  overlay_publication_free(p);
  EXPECT_EQ(call(), 1);
}

TEST_F(NativeFixture, DispatchRules) {
  module(dir("gcc"), NATIVE_FIXTURE_good);
  start();
  // kseg2 is never handled.
  OverlayLoaderStatus before{}, after{};
  overlay_get_loader_status(&before);
  EXPECT_EQ(call(0xC0100000u), 0);
  overlay_get_loader_status(&after);
  EXPECT_EQ(after.dispatch_interp_fallback, before.dispatch_interp_fallback + 1);

  // Native execution off: refused and counted.
  ASSERT_EQ(call(), 1);
  overlay_set_native_exec(0);
  uint64_t would = overlay_would_run();
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(overlay_would_run(), would + 1);
  overlay_set_native_exec(1);

  // The native-block list.
  EXPECT_EQ(overlay_native_block_add(kEntry), 1);
  EXPECT_EQ(overlay_native_block_add(kEntry), 1);
  EXPECT_EQ(call(), 0);
  overlay_native_block_clear();
  for (uint32_t i = 0; i < 64; i++) EXPECT_EQ(overlay_native_block_add(0x200000 + 4 * i), (int)i + 1);
  EXPECT_EQ(overlay_native_block_add(0x300000), -1);
  overlay_native_block_clear();
  EXPECT_EQ(call(), 1);

  // A miss is remembered; a wrap of the validation epoch forgets it.
  EXPECT_EQ(call(0x80200000u), 0);
  EXPECT_TRUE(overlay_miss_cached(0x80200000u));
  overlay_validation_epoch_set(0xFFFFFFFFu);
  overlay_validation_epoch_bump();
  EXPECT_EQ(overlay_validation_epoch(), 1u);
  EXPECT_FALSE(overlay_miss_cached(0x80200000u));

  // Code written anywhere in RAM (a page newly dirty) forgets it too: the
  // new code may be what a module was compiled from.
  EXPECT_EQ(call(0x80200000u), 0);
  EXPECT_TRUE(overlay_miss_cached(0x80200000u));
  bus_note_ram_write(0x180000, 2048);
  EXPECT_FALSE(overlay_miss_cached(0x80200000u));

  // Clean static text (below the overlay region, never written) with no
  // candidate is remembered too, until the region floor moves under it: then
  // it is module space, where a module may be installed on demand.
  const uint32_t floor = bus_overlay_region_floor();
  ASSERT_LT(0x20000u, floor);
  EXPECT_EQ(call(0x80020000u), 0);
  EXPECT_TRUE(overlay_miss_cached(0x80020000u));
  bus_overlay_region_floor_set(0x10000u);
  EXPECT_FALSE(overlay_miss_cached(0x80020000u));
  EXPECT_EQ(call(0x80020000u), 0);  // asked again under the new floor
  EXPECT_TRUE(overlay_miss_cached(0x80020000u));
  bus_overlay_region_floor_set(floor);
  EXPECT_FALSE(overlay_miss_cached(0x80020000u));
}

TEST_F(NativeFixture, NativeOffFromEnvironment) {
  module(dir("gcc"), NATIVE_FIXTURE_good);
  setenv("PSX_OVERLAY_NATIVE_OFF", "1", 1);
  start();
  unsetenv("PSX_OVERLAY_NATIVE_OFF");
  EXPECT_STREQ(overlay_last_message(), "PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(overlay_dispatch_from_interpreter(&cpu, kEntry), 0);
}

TEST_F(NativeFixture, HashMismatchNotice) {
  std::string d = dir("gcc");
  std::string other = d.substr(0, d.rfind('/')) + "/cg17_00000000_gc00000000_f2";
  mkdirs(other);
  module(other, NATIVE_FIXTURE_good);
  start();
  EXPECT_EQ(overlay_cache_count(), 0);
  EXPECT_NE(strstr(overlay_last_message(), "*** OVERLAY CACHE HASH MISMATCH"), nullptr) << overlay_last_message();
}

}  // namespace

// The call ring lists native calls newest first, with a call given up at a
// guest exception marked as not returned; the FP log holds the registers
// around each call and dumps oldest first.
TEST_F(NativeFixture, CallRingAndRegisterLog) {
  setenv("PSX_OVERLAY_FP_LOG", "1", 1);
  overlay_native_diag_reset();  // the switch is read once
  std::string out = root + "/fp.json";
  ASSERT_EQ(overlay_fp_dump(out.c_str(), nullptr, 0), 0);
  EXPECT_EQ(overlay_test_read(out), "[]\n");

  module(dir("gcc"), NATIVE_FIXTURE_good);
  start();
  cpu.gpr[4] = 0xABCD;
  ASSERT_EQ(call(), 1);
  ASSERT_EQ(call(), 1);
  static char json[1 << 16];
  overlay_native_ring_json(json, sizeof json);
  std::string ring = json;
  EXPECT_NE(ring.find("\"calls_total\":2"), std::string::npos) << ring;
  EXPECT_NE(ring.find("\"recent\":[{\"addr\":\"0x00100000\""), std::string::npos) << ring;
  EXPECT_NE(ring.find("\"seq\":2,\"returned\":1},{"), std::string::npos) << ring;

  ASSERT_EQ(overlay_fp_dump(out.c_str(), nullptr, 0), 2);
  std::string log = overlay_test_read(out);
  EXPECT_EQ(log.rfind("[{\"seq\":0,", 0), 0u) << log.substr(0, 80);
  EXPECT_NE(log.find("\"native\":1,\"in_regs\":[\"0x00000000\""), std::string::npos);
  // v0 after the call holds the body's result; a0 went in unchanged.
  EXPECT_NE(log.find("\"out_regs\":[\"0x00000000\",\"0x00000000\",\"0x00001234\""), std::string::npos);
  EXPECT_NE(log.find("\"0x0000ABCD\""), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 4), "]}]\n");

  // A path that cannot be written: -1, and the earlier dump stays whole.
  EXPECT_EQ(overlay_fp_dump((root + "/no/such/dir/fp.json").c_str(), nullptr, 0), -1);
  EXPECT_EQ(overlay_test_read(out), log);
  unsetenv("PSX_OVERLAY_FP_LOG");
}

TEST_F(NativeFixture, CallGivenUpIsNotReturnedInTheRing) {
  module(dir("gcc"), NATIVE_FIXTURE_bail);
  start();
  EXPECT_EQ(call(), 1);
  char json[4096];
  overlay_native_ring_json(json, sizeof json);
  EXPECT_NE(strstr(json, "\"returned\":0}"), nullptr) << json;
  // Too small for one element: the opening text and the closing brackets.
  char small[150];
  overlay_native_ring_json(small, sizeof small);
  EXPECT_NE(strstr(small, "\"recent\":[]}"), nullptr) << small;
}

// IRQ-check switches read at start-up: suppression wins over a rate limit,
// and a rate limit of 0 counts as every call.
TEST_F(NativeFixture, IrqSwitchesFromEnvironment) {
  struct Case {
    const char *suppress, *ratelimit;
    int flag;
    uint32_t every;
    const char* message;
  } cases[] = {
      {"1", "5", 1, 0, "PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot"},
      {"0", "5", 1, 5, "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 5 call(s)"},
      {nullptr, "0", 1, 1, "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 1 call(s)"},
      {nullptr, nullptr, 0, 0, ""},
  };
  for (const Case& c : cases) {
    overlay_set_irq_suppress(0, 0);
    overlay_native_reset_for_test();
    if (c.suppress) setenv("PSX_OVERLAY_IRQ_SUPPRESS", c.suppress, 1);
    if (c.ratelimit) setenv("PSX_OVERLAY_IRQ_RATELIMIT", c.ratelimit, 1);
    start();
    unsetenv("PSX_OVERLAY_IRQ_SUPPRESS");
    unsetenv("PSX_OVERLAY_IRQ_RATELIMIT");
    int flag = -1;
    uint32_t every = 99;
    overlay_get_irq_suppress(&flag, &every, nullptr);
    EXPECT_EQ(flag, c.flag) << c.message;
    EXPECT_EQ(every, c.every) << c.message;
    EXPECT_STREQ(overlay_last_message(), c.message);
  }
  overlay_set_irq_suppress(0, 0);
}

namespace {

constexpr uint32_t kOriV0 = 0x34021234u;  // ori v0, zero, 0x1234: the delay slot gives the native result

// "jr ra; ori v0, zero, 0x1234": the interpreter reaches what the fixture
// body computes, so the two halves of a comparison can agree.
// The context starts as the interpreter keeps it between instructions (no
// load in flight), as a caller's context would.
void put_agreeing_body(CpuContext* cpu) {
  uint32_t words[2] = {kJrRa, kOriV0};
  memcpy(g_mem.ram + 0x100000, words, 8);
  cpu->last_load_reg = 32;
  cpu->pending_load_reg = 32;
}

std::string shadow_dump() {
  static char json[1 << 16];
  overlay_shadow_dump_json(json, sizeof json);
  return json;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace

// With diff mode on, a candidate that agrees with the interpreter is compared
// 32 times and then trusted; the interpreter's result is the one kept.
TEST_F(NativeFixture, ShadowComparisonTrustsAfterThirtyTwoAgreements) {
  put_agreeing_body(&cpu);
  module(dir("gcc"), NATIVE_FIXTURE_good);
  setenv("PSX_OVERLAY_DIFF", "1", 1);
  start();
  unsetenv("PSX_OVERLAY_DIFF");
  EXPECT_EQ(overlay_diff_mode(), 1);
  for (int i = 0; i < 32; i++) {
    ASSERT_EQ(call(), 1) << i;
    EXPECT_EQ(cpu.gpr[2], 0x1234u);
    EXPECT_EQ(cpu.pc, kReturn) << i;
  }
  std::string dump = shadow_dump();
  EXPECT_TRUE(has(dump, "\"shadow_calls\":32,\"divergences\":0")) << dump;
  OverlayLoaderStatus st{};
  overlay_get_loader_status(&st);
  EXPECT_EQ(st.dispatch_native, 0u);  // only comparisons so far: the interpreter did the work
  ASSERT_EQ(call(), 1);
  overlay_get_loader_status(&st);
  EXPECT_EQ(st.dispatch_native, 1u);
  EXPECT_TRUE(has(shadow_dump(), "\"shadow_calls\":32,")) << shadow_dump();
  char json[1024];
  overlay_regions_json(json, sizeof json);
  EXPECT_TRUE(has(json, "\"match\":1,")) << json;
  EXPECT_TRUE(has(json, "\"diff_passes\":32}")) << json;
}

// The body with one constant changed is caught: a register divergence with
// both values, the detail names the register, and the candidate never runs
// natively again.
TEST_F(NativeFixture, ShadowComparisonCatchesTheWrongBody) {
  put_agreeing_body(&cpu);
  module(dir("gcc"), NATIVE_FIXTURE_wrong_body);
  start();
  overlay_set_diff_mode(1);
  ASSERT_EQ(call(), 1);
  EXPECT_EQ(cpu.gpr[2], 0x1234u);  // the interpreter's outcome stays
  std::string dump = shadow_dump();
  EXPECT_TRUE(has(dump, "\"divergences\":1,")) << dump;
  EXPECT_TRUE(has(dump, "\"kind\":2,\"index\":2,\"reg\":2,\"reg_native\":\"0x00001235\",\"reg_interp\":\"0x00001234\""))
      << dump;
  char detail[2048];
  overlay_shadow_detail_json(detail, sizeof detail);
  EXPECT_TRUE(has(detail, "{\"captured\":1,\"addr\":\"0x00100000\",\"regs\":[{\"r\":2,\"name\":\"v0\","
                          "\"native\":\"0x00001235\",\"interp\":\"0x00001234\"}]"))
      << detail;
  char cands[1024];
  overlay_candidates_json(kEntry, cands, sizeof cands);
  EXPECT_TRUE(has(cands, "\"diff_passes\":0,\"device_touch\":1}")) << cands;
  overlay_set_diff_mode(0);
  EXPECT_EQ(call(), 0);  // untrusted for good, even with the comparison off
}

// A request to abort during the native half (what interrupt delivery and a
// thread switch make) blacklists the candidate even when every register
// matched.
namespace {
uint32_t abort_on_read(uint32_t) {
  overlay_shadow_request_abort();
  return 0;
}
}  // namespace

TEST_F(NativeFixture, ShadowAbortDuringTheNativeHalfBlacklists) {
  put_agreeing_body(&cpu);
  module(dir("gcc"), NATIVE_FIXTURE_read);
  start();
  overlay_set_diff_mode(1);
  cpu.read32 = abort_on_read;
  EXPECT_EQ(overlay_shadow_request_abort(), 0);  // nothing to abort outside a native half
  ASSERT_EQ(call(), 1);
  EXPECT_STREQ(overlay_last_message(), "blacklist shadow scheduler divergence 0x00100000");
  EXPECT_TRUE(has(shadow_dump(), "\"kind\":18,")) << shadow_dump();
  OverlayCandidateInfo info;
  ASSERT_TRUE(overlay_candidate_info(0, &info));
  EXPECT_EQ(info.state, 2);
  EXPECT_EQ(overlay_dispatch_stop_request, 0u);  // the unwind request does not outlive the run
}

// A routine that calls on and ends in a kernel call: the interpreter hands
// back at 0xB0, the native body leaves at its call, and the rest of the
// native half is interpreted up to the same hand-back, not on to `ra` (which
// a routine entered like this need not return to). The halves agree.
TEST_F(NativeFixture, ShadowNativeHalfStopsWhereTheInterpreterHandedBack) {
  const uint32_t words[7] = {0x0C040004u /* jal 0x80100010 */, kOriV0, 0, 0, 0x240A00B0u /* addiu t2, zero, 0xB0 */,
                             0x01400008u /* jr t2 */, 0x2409000Bu /* addiu t1, zero, 0x0B */};
  memcpy(g_mem.ram + 0x100000, words, sizeof words);
  cpu.last_load_reg = 32;
  cpu.pending_load_reg = 32;
  module(dir("gcc"), NATIVE_FIXTURE_call);
  start();
  overlay_set_diff_mode(1);
  ASSERT_EQ(call(), 1);
  EXPECT_EQ(cpu.pc, 0xB0u);
  EXPECT_EQ(cpu.gpr[9], 0x0Bu);
  EXPECT_EQ(cpu.gpr[31], 0x80100008u);
  std::string dump = shadow_dump();
  EXPECT_TRUE(has(dump, "\"shadow_calls\":1,\"divergences\":0,")) << dump;
}

// What a render pass checkpoints: the call depth and the entry in progress
// while a native function runs, put back as they were; a depth the stack
// cannot have is ignored.
namespace {
int s_seen_depth;
uint32_t s_seen_pc;
uint32_t note_region_state(uint32_t) {
  overlay_get_region_state(&s_seen_depth, &s_seen_pc);
  return 0;
}
void count_flush() { s_seen_depth += 100; }
}  // namespace

TEST_F(NativeFixture, RegionStateReadAndPutBack) {
  module(dir("gcc"), NATIVE_FIXTURE_read);
  start();
  cpu.read32 = note_region_state;
  ASSERT_EQ(call(), 1);
  EXPECT_EQ(s_seen_depth, 1);
  EXPECT_EQ(s_seen_pc, 0x00100000u);
  int depth = -1;
  uint32_t pc = 1;
  overlay_get_region_state(&depth, &pc);
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(pc, 0u);

  overlay_set_native_call(3, 0x00100000u);  // a pass abandoned inside nested calls
  overlay_get_region_state(&depth, &pc);
  EXPECT_EQ(depth, 3);
  EXPECT_EQ(pc, 0x00100000u);
  overlay_set_native_call(65, 0x00200000u);
  overlay_set_native_call(-1, 0x00200000u);
  overlay_get_region_state(&depth, &pc);
  EXPECT_EQ(depth, 3);
  EXPECT_EQ(pc, 0x00100000u);
  overlay_set_native_call(0, 0);

  EXPECT_EQ(overlay_pending_flush(), nullptr);
  overlay_set_pending_flush(count_flush);
  EXPECT_EQ(overlay_pending_flush(), &count_flush);
  s_seen_depth = 0;
  overlay_native_flush_pending();  // called once and cleared
  overlay_native_flush_pending();
  EXPECT_EQ(s_seen_depth, 100);
  EXPECT_EQ(overlay_pending_flush(), nullptr);
}

// Divergences are counted always, but at most 16 are recorded per address.
TEST_F(NativeFixture, SeventeenthDivergenceIsCountedNotRecorded) {
  put_agreeing_body(&cpu);
  std::string d = dir("gcc");
  start();
  overlay_set_diff_mode(1);
  for (int i = 1; i <= 17; i++) {
    char name[40];
    snprintf(name, sizeof name, "80100000_%08X.so", i);
    std::string lib = module(d, NATIVE_FIXTURE_wrong_body, "", 0, name);
    ASSERT_GT(overlay_load_dll(lib.c_str(), nullptr), 0) << overlay_last_message();
    ASSERT_EQ(call(), 1);
  }
  std::string dump = shadow_dump();
  EXPECT_TRUE(has(dump, "\"divergences\":17,")) << dump.substr(0, 300);
  size_t records = 0;
  for (size_t at = dump.find("\"kind\":"); at != std::string::npos; at = dump.find("\"kind\":", at + 1)) records++;
  EXPECT_EQ(records, 16u);
}

// A second library of a pair already installed is recognised and not
// loaded; an export the manifest does not list is counted, not registered.
TEST_F(NativeFixture, DuplicatePairAndUnlistedExport) {
  std::string d = dir("gcc");
  const char* head = "# veldrun overlay provenance hosted-v1\nP abcd\n";
  std::string a = module(d, NATIVE_FIXTURE_pair, head, 0, "80100000_00000001.so");
  std::string b = module(d, NATIVE_FIXTURE_pair, head, 0, "80100000_00000002.so");
  start();
  ASSERT_EQ(overlay_load_dll(a.c_str(), nullptr), 1) << overlay_last_message();
  EXPECT_EQ(overlay_load_dll(b.c_str(), nullptr), -1);
  EXPECT_NE(strstr(overlay_last_message(), "validated duplicate overlay pair in"), nullptr) << overlay_last_message();
  EXPECT_EQ(overlay_pair_alias_count(), 1u);
  EXPECT_EQ(overlay_candidate_count(), 1);

  std::string e = module(d, NATIVE_FIXTURE_extra, "", 0, "80100000_00000003.so");
  ASSERT_EQ(overlay_load_dll(e.c_str(), nullptr), 1);
  EXPECT_NE(strstr(overlay_last_message(), "-> 1 candidates (1 no-manifest)"), nullptr) << overlay_last_message();
}

// A PC inside a candidate's code (not its entry) is served by containment:
// the probe shows the choice; a candidate whose entry is not its lowest
// range start is never chosen that way.
TEST_F(NativeFixture, ContainmentChoiceAndProbe) {
  uint32_t words[4] = {kJrRa, 0, 0, 0};
  memcpy(g_mem.ram + 0x100000, words, sizeof words);
  std::string d = dir("gcc");
  std::string lib = copy_file(NATIVE_FIXTURE_good, d + "/80100000_00000001.so");
  char m[200];
  snprintf(m, sizeof m, "F %08X %08X\nR %08X 10\n", kEntry, crc32(g_mem.ram + 0x100000, 16), kEntry);
  overlay_test_write(d + "/80100000_00000001.ranges", m);
  start();
  ASSERT_GT(overlay_load_dll(lib.c_str(), nullptr), 0);
  EXPECT_EQ(call(kEntry + 8), 0);  // off by default: nothing runs for an interior PC
  overlay_set_cps_mode(1);
  overlay_cps_probe_arm(kEntry + 8);
  ASSERT_EQ(call(kEntry + 8), 1) << overlay_last_message();
  OverlayCpsProbe p;
  overlay_cps_probe_result(&p);
  EXPECT_EQ(p.pc, 0x100008u);
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(p.chosen_addr, 0x100000u);
  EXPECT_EQ(p.chosen, 0);
  EXPECT_EQ(p.chosen_nranges, 1);
  EXPECT_EQ(p.cands_in_range, 1);
  EXPECT_EQ(p.crc_matched, 1);
  EXPECT_EQ(p.outcome, 2);

  // Native off: the chosen candidate is refused with outcome 4.
  overlay_set_native_exec(0);
  EXPECT_EQ(call(kEntry + 8), 0);
  overlay_cps_probe_result(&p);
  EXPECT_EQ(p.outcome, 4);
  overlay_set_native_exec(1);

  // Entry in the middle of its code: exact calls only.
  overlay_native_reset_for_test();
  root = overlay_test_temp_dir("middle");
  d = dir("gcc");
  lib = copy_file(NATIVE_FIXTURE_extra, d + "/80100000_00000001.so");
  snprintf(m, sizeof m, "F %08X %08X\nR %08X 200\n", 0x80100100u, crc32(g_mem.ram + 0x100000, 0x200), kEntry);
  overlay_test_write(d + "/80100000_00000001.ranges", m);
  start();
  overlay_set_cps_mode(1);
  ASSERT_GT(overlay_load_dll(lib.c_str(), nullptr), 0) << overlay_last_message();
  EXPECT_EQ(call(kEntry + 8), 0);
  EXPECT_EQ(call(0x80100100u), 1);
}

// On demand, the complete gcc module wins over the tcc one; a module refused
// at installation is marked failed and never tried again; while installation
// is frozen nothing is installed.
TEST_F(NativeFixture, OnDemandChoiceFailureAndFreeze) {
  module(dir("tcc"), NATIVE_FIXTURE_good);
  module(dir("gcc"), NATIVE_FIXTURE_wrong_body);
  start();
  overlay_set_load_freeze(1);
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(overlay_candidate_count(), 0);
  overlay_set_load_freeze(0);
  overlay_cache_rescan();  // the miss was remembered with the old module epoch
  ASSERT_EQ(call(), 1);
  EXPECT_EQ(cpu.gpr[2], 0x1235u);
  OverlayLoaderStatus st{};
  overlay_get_loader_status(&st);
  EXPECT_EQ(st.file_found, 1);
  EXPECT_EQ(st.regions_checked, 1);
  // The request names the start of the run of written pages up to the PC.
  EXPECT_EQ(st.checked[0] & 0xFFFu, 0u);
  EXPECT_LE(st.checked[0], 0x100000u);

  overlay_native_reset_for_test();
  root = overlay_test_temp_dir("failed");
  std::string d = dir("gcc");
  overlay_test_write(d + "/.abi_0002001e.ok", "");  // the refusal comes from installation, not the preflight
  module(d, NATIVE_FIXTURE_no_func);
  start();
  EXPECT_EQ(call(), 0);
  OverlayCacheInfo info;
  ASSERT_TRUE(overlay_cache_info(0, &info));
  EXPECT_EQ(info.failed, 1);
  overlay_notice("%s", "marker");
  bus_write8(kEntry + 4, 1);  // forget the remembered miss
  EXPECT_EQ(call(), 0);
  EXPECT_STREQ(overlay_last_message(), "marker");  // not tried again
}

// Call profiling counts calls per entry; each query restarts the counts.
TEST_F(NativeFixture, HotEntryWithProfiling) {
  module(dir("gcc"), NATIVE_FIXTURE_good);
  setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
  start();
  unsetenv("PSX_RUNTIME_PERF_DIAG");
  ASSERT_EQ(call(), 1);
  ASSERT_EQ(call(), 1);
  uint32_t addr = 0;
  uint64_t count = 0;
  EXPECT_EQ(overlay_hot_entry(&addr, &count), 1);
  EXPECT_EQ(addr, 0x100000u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(overlay_hot_entry(&addr, &count), 0);
  EXPECT_EQ(count, 0u);
}

// Small modules at the usual overlay address are queued for background
// mapping at start-up, unless the switch says no.
TEST_F(NativeFixture, PremappingQueuesSmallOverlayModules) {
  std::string d = dir("gcc");
  std::string lib = copy_file(NATIVE_FIXTURE_good, d + "/00010000_00000001.so");
  uint32_t words[2] = {kJrRa, 0};
  memcpy(g_mem.ram + 0x10000, words, 8);
  char m[200];
  snprintf(m, sizeof m, "F 80010000 %08X\nR 80010000 8\n", crc32(g_mem.ram + 0x10000, 8));
  overlay_test_write(d + "/00010000_00000001.ranges", m);
  setenv("PSX_OVERLAY_IMAGE_WARM", "n", 1);
  start();
  EXPECT_EQ(overlay_warm_state(0), 0);
  overlay_native_reset_for_test();
  unsetenv("PSX_OVERLAY_IMAGE_WARM");
  start();
  EXPECT_EQ(overlay_warm_state(0), 1);
  OverlayLoaderStatus st{};
  overlay_get_loader_status(&st);
  EXPECT_EQ(st.image_warm_pending, 1);
}

// Start-up switches of the IRQ checks each leave their notice.
TEST_F(NativeFixture, IrqBudgetAndCdromSwitchesFromEnvironment) {
  struct Case {
    const char *name, *value, *message;
  } cases[] = {
      {"PSX_OVERLAY_IRQ_BUDGET", "500", "PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every 500 guest cycle(s)"},
      {"PSX_OVERLAY_IRQ_NO_CDROM", "1", "PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed"},
      {"PSX_OVERLAY_IRQ_DEFER_CDROM", "1", "PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred"},
      {"PSX_OVERLAY_IRQ_POST_PUMP", "1", "PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled"},
      {"PSX_OVERLAY_DIFF_ADDR", "0x80100000", "PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x00100000"},
  };
  for (const Case& c : cases) {
    overlay_native_reset_for_test();
    setenv(c.name, c.value, 1);
    start();
    unsetenv(c.name);
    EXPECT_STREQ(overlay_last_message(), c.message);
  }
  EXPECT_EQ(overlay_irq_budget(), 500u);
  overlay_set_irq_budget(0);
  overlay_set_irq_cdrom_rules(0, 0);
}

// What a compiler killed mid-publication leaves (its work folder with a
// half-written library) is not indexed, and the directory still passes its
// ABI check.
TEST_F(NativeFixture, InterruptedPublicationLeavesNothingToIndex) {
  std::string d = dir("gcc");
  module(d, NATIVE_FIXTURE_good);
  std::string work = d + "/.partial-80100000_00000002-4242";
  mkdirs(work);
  overlay_test_write(work + "/80100000_00000002.so", overlay_test_read(NATIVE_FIXTURE_good).substr(0, 64));
  start();
  EXPECT_EQ(overlay_cache_count(), 1);
  struct stat st;
  EXPECT_EQ(stat((d + "/.abi_0002001e.ok").c_str(), &st), 0);
  EXPECT_EQ(call(), 1);
}

namespace {

int s_entry_hooks_fired;
int s_entry_replace;

int count_entry_hooks(CpuContext* cpu, uint32_t) {
  s_entry_hooks_fired++;
  if (!s_entry_replace) return 0;
  cpu->pc = cpu->gpr[31];
  return 1;
}

}  // namespace

// A compiled body's call asks to run the callee in place: it runs only when
// the callee is registered and intact, and the caller goes on only when it
// came back to the return address; otherwise the PC says where the caller's
// body leaves to.
TEST_F(NativeFixture, CallInPlaceRunsIntactCalleesOnly) {
  module(dir("gcc"), NATIVE_FIXTURE_good);
  start();
  ASSERT_EQ(call(), 1) << overlay_last_message();  // installed on demand by the dispatcher
  struct Case {
    const char* what;
    uint32_t target, ret;
    void (*before)();
    uint32_t answer, pc, v0;
  };
  const Case cases[] = {
      {"intact callee", kEntry, kReturn, [] {}, 1, 0, 0x1234u},
      {"came back elsewhere", kEntry, kReturn + 8, [] {}, 0, kReturn, 0x1234u},
      {"no native function there", 0x80200000u, kReturn, [] {}, 0, 0x80200000u, 0},
      {"source changed", kEntry, kReturn, [] { bus_write8(kEntry + 5, 0x12); }, 0, kEntry, 0},
      {"native execution off", kEntry, kReturn, [] { overlay_set_native_exec(0); }, 0, kEntry, 0},
      {"on the native-block list", kEntry, kReturn, [] { overlay_native_block_add(kEntry); }, 0, kEntry, 0},
  };
  for (const Case& c : cases) {
    c.before();
    OverlayLoaderStatus before{}, after{};
    overlay_get_loader_status(&before);
    cpu.gpr[31] = kReturn;
    cpu.gpr[2] = 0;
    cpu.pc = 0;
    EXPECT_EQ(overlay_svc_call_native(&cpu, c.target, c.ret), c.answer) << c.what;
    EXPECT_EQ(cpu.pc, c.pc) << c.what;
    EXPECT_EQ(cpu.gpr[2], c.v0) << c.what;
    overlay_get_loader_status(&after);
    EXPECT_EQ(after.dispatch_native - before.dispatch_native, c.v0 ? 1u : 0u) << c.what;
    bus_write8(kEntry + 5, 0x00);
    overlay_set_native_exec(1);
    overlay_native_block_clear();
  }
  EXPECT_EQ(overlay_native_call_depth(), 0);
}

// A check that found the source intact is answered again without reading the
// page generations only while none of them moved: after a store into the
// source (even one put back), a state restore or a page-table reset the next
// call reads them and checks the bytes again.
TEST_F(NativeFixture, RepeatedCheckReadsTheGenerationsAgainAfterAnythingMovedThem) {
  module(dir("gcc"), NATIVE_FIXTURE_good);
  start();
  ASSERT_EQ(call(), 1) << overlay_last_message();
  struct Case {
    const char* what;
    void (*between)();
    uint64_t fast;
    uint32_t rechecks;
  };
  const Case cases[] = {
      {"nothing moved", [] {}, 1, 0},
      {"store into the source, put back", [] { bus_write8(kEntry + 5, 0x12); bus_write8(kEntry + 5, 0x00); }, 0, 1},
      {"state restored", [] { bus_invalidate_after_restore(); }, 0, 1},
      {"page tables reset", [] { bus_page_tracking_reset(); }, 0, 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(overlay_svc_call_native(&cpu, kEntry, kReturn), 1u) << c.what;  // the check to repeat
    c.between();
    OverlayLoaderStatus before{}, after{};
    overlay_get_loader_status(&before);
    cpu.gpr[31] = kReturn;
    EXPECT_EQ(overlay_svc_call_native(&cpu, kEntry, kReturn), 1u) << c.what;
    overlay_get_loader_status(&after);
    EXPECT_EQ(after.gen_fastpath - before.gen_fastpath, c.fast) << c.what;
    EXPECT_EQ(after.reval_attempts - before.reval_attempts, c.rechecks) << c.what;
    cpu.gpr[31] = kReturn;
  }
}

// A page-table reset (a new boot loads the BIOS over the same native layer)
// forgets which pages hold native source; the native layer watches them
// again, so a later store into the source is still seen, whether the
// function was loaded or only indexed, and a store put back is intact again.
TEST_F(NativeFixture, StoreAfterPageTableResetIsStillSeen) {
  struct Case {
    const char* what;
    int load_first;
  };
  const Case cases[] = {{"loaded", 1}, {"only indexed", 0}};
  for (const Case& c : cases) {
    SetUp();
    module(dir("gcc"), NATIVE_FIXTURE_good);
    start();
    if (c.load_first) {
      ASSERT_EQ(call(), 1) << c.what << ": " << overlay_last_message();
    }
    bus_page_tracking_reset();
    if (c.load_first) {
      EXPECT_EQ(call(), 1) << c.what << ": intact after the reset";
    }
    bus_write8(kEntry + 5, 0x12);
    EXPECT_EQ(call(), 0) << c.what << ": the store after the reset";
    bus_write8(kEntry + 5, 0x00);
    EXPECT_EQ(call(), 1) << c.what << ": put back";
    TearDown();
  }
}

// A callee run in place that gives up at a guest exception is its own
// failed call: the caller, which leaves to the dispatcher where the callee
// stopped, stays a native call that returned; the ring lists the caller
// before its callee, as they began.
TEST_F(NativeFixture, CallInPlaceThatFaultsCountsOnlyTheCallee) {
  constexpr uint32_t kInner = 0x80100100u;
  char inner[80];
  snprintf(inner, sizeof inner, "F %08X %08X\nR %08X 8\n", kInner, crc32(g_mem.ram + 0x100100, 8), kInner);
  module(dir("gcc"), NATIVE_FIXTURE_nested, inner);
  start();
  const uint64_t bails_before = overlay_native_bail_count;
  ASSERT_EQ(call(), 1) << overlay_last_message();
  EXPECT_EQ(overlay_native_bail_count - bails_before, 1u);
  EXPECT_EQ(cpu.pc, kInner + 4) << "the interpreter goes on at the callee's fault";
  EXPECT_EQ(overlay_native_call_depth(), 0);
  OverlayLoaderStatus st{};
  overlay_get_loader_status(&st);
  EXPECT_EQ(st.dispatch_native, 1u);
  char json[4096];
  overlay_native_ring_json(json, sizeof json);
  const std::string ring = json;
  const size_t callee = ring.find("{\"addr\":\"0x00100100\""), caller = ring.find("{\"addr\":\"0x00100000\"");
  ASSERT_NE(callee, std::string::npos) << ring;
  ASSERT_NE(caller, std::string::npos) << ring;
  EXPECT_LT(callee, caller) << "newest first: the callee began after its caller";
  EXPECT_NE(ring.find("\"seq\":2,\"returned\":0}", callee), std::string::npos) << ring;
  EXPECT_NE(ring.find("\"seq\":1,\"returned\":1}", caller), std::string::npos) << ring;
}

// An interrupt handler's calls and dispatches leave the interrupted
// program's entry alone: the entry an interrupt was delivered at fires once
// however the handler reached its own functions, and each delivery's
// handler entries fire anew.
TEST_F(NativeFixture, EntryHooksOnceAroundAnInterruptHandler) {
  auto saved_hook = machine_hooks.plugin_dispatch_entry_hooks;
  machine_hooks.plugin_dispatch_entry_hooks = count_entry_hooks;
  plugin_entry_hook_count = 1;
  s_entry_hooks_fired = 0;
  const ExcDeliveryState saved_exc = g_exc;
  constexpr uint32_t kFunc = 0x80200000u, kVector = 0x80000080u, kIsr = 0x80300000u;
  constexpr uint32_t kSp = 0x801FFF00u, kIsrSp = 0x801FE000u, kIsrRa = 0x80000090u;
  enum { CALL, DISPATCH, DELIVER, RETURN };
  const struct {
    const char* what;
    int step;
    uint32_t pc, ra, sp;
    int fires;
  } steps[] = {
      {"the program calls the function", CALL, kFunc, kReturn, kSp, 1},
      {"an interrupt is delivered at its entry", DELIVER, 0, 0, 0, 0},
      {"the handler's first dispatch", DISPATCH, kVector, kReturn, kSp, 1},
      {"the handler calls its routine", CALL, kIsr, kIsrRa, kIsrSp, 1},
      {"which the dispatcher meets unchanged", DISPATCH, kIsr, kIsrRa, kIsrSp, 0},
      {"the handler returns", RETURN, 0, 0, 0, 0},
      {"the interrupted entry is met again", DISPATCH, kFunc, kReturn, kSp, 0},
      {"a second interrupt there", DELIVER, 0, 0, 0, 0},
      {"its handler meets the routine as the last one left it", DISPATCH, kIsr, kIsrRa, kIsrSp, 1},
      {"the second handler returns", RETURN, 0, 0, 0, 0},
      {"the interrupted entry once more", DISPATCH, kFunc, kReturn, kSp, 0},
  };
  g_exc.in_handler = 0;
  for (const auto& st : steps) {
    if (st.step == DELIVER) {
      g_exc.in_handler = 1;
      g_exc.delivery_seq++;
      continue;
    }
    if (st.step == RETURN) {
      g_exc.in_handler = 0;
      continue;
    }
    const int before = s_entry_hooks_fired;
    cpu.gpr[31] = st.ra;
    cpu.gpr[29] = st.sp;
    if (st.step == CALL) cpu_entry_hooks_at_call(&cpu, st.pc);
    else cpu_entry_hooks_at_dispatch(&cpu, st.pc);
    EXPECT_EQ(s_entry_hooks_fired - before, st.fires) << st.what;
  }
  g_exc = saved_exc;
  plugin_entry_hook_count = 0;
  machine_hooks.plugin_dispatch_entry_hooks = saved_hook;
}

// Entry hooks run once per call made in place, and a hook that takes the
// function over returns to the caller without running the callee; a call
// the caller leaves to the dispatcher for has had its hooks already.
TEST_F(NativeFixture, CallInPlaceRunsTheEntryHooksOnce) {
  module(dir("gcc"), NATIVE_FIXTURE_good);
  start();
  ASSERT_EQ(call(), 1) << overlay_last_message();
  auto saved_hook = machine_hooks.plugin_dispatch_entry_hooks;
  machine_hooks.plugin_dispatch_entry_hooks = count_entry_hooks;
  plugin_entry_hook_count = 1;
  const struct {
    const char* what;
    int replace;
    uint32_t target, answer, v0;
  } cases[] = {
      {"observed", 0, kEntry, 1, 0x1234u},
      {"taken over", 1, kEntry, 1, 0},
      {"left to the dispatcher", 0, 0x80200000u, 0, 0},
  };
  for (const auto& c : cases) {
    s_entry_hooks_fired = 0;
    s_entry_replace = c.replace;
    cpu.gpr[31] = kReturn;
    cpu.gpr[2] = 0;
    EXPECT_EQ(overlay_svc_call_native(&cpu, c.target, kReturn), c.answer) << c.what;
    EXPECT_EQ(cpu.gpr[2], c.v0) << c.what;
    EXPECT_EQ(s_entry_hooks_fired, 1) << c.what;
    // The dispatcher meets the same entry unchanged: nothing more fires.
    EXPECT_EQ(cpu_entry_hooks_at_dispatch(&cpu, c.target), 0) << c.what;
    EXPECT_EQ(s_entry_hooks_fired, 1) << c.what;
  }
  // Another entry of the same function (another return address) fires.
  cpu.gpr[31] = kReturn + 0x40;
  cpu_entry_hooks_at_dispatch(&cpu, 0x80200000u);
  EXPECT_EQ(s_entry_hooks_fired, 2);
  plugin_entry_hook_count = 0;
  machine_hooks.plugin_dispatch_entry_hooks = saved_hook;
  s_entry_replace = 0;
}
