// Plugin start, hook dispatch, the host API and the built-in plugins, on the
// machine's real guest memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/mod_policies.h"
#include "gte/pgxp.h"
#include "mods/mod_runtime.h"
#include "mods/mod_selection.h"
#include "mods/mods.h"
#include "mods/plugin_dispatch.h"
#include "mods/plugin_frame_interp.h"
#include "mods/plugin_start.h"
#include "mods/plugin_host_api.h"
#include "textures/texpack.h"
#include "enhance/enhance.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu.h"
#include "app/host_hooks.h"
#include "mods/plugin_registry.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/core/cpu_context.h"
#include "../mod_test_util.h"

using namespace VeldrunV4;

namespace {

// Drives the plugin layer from registration to dispatch: tests register hooks under ids, put those
// ids in a plan, call plugin_start_all to build the tables, then dispatch addresses against a CPU
// context and guest RAM. The hooks below append to this shared log, and its contents show which
// hooks ran and in what order. PluginTest writes the plan directly, while PluginPackageTest
// resolves it from packages so that options reach the built-in plugins. The plan, policies,
// environment and RAM are process-wide, so tests reset what they change.
std::vector<std::string> g_calls;
// Address of the context that observe_write was given, compared later with the fixture's own to
// tell a copy from the original.
CpuContext* g_seen_cpu = nullptr;

// The counter is a function static that no fixture resets, so the decline happens once in the
// process, not once per test.
int replace_first(CpuContext*, uint32_t) {
  static int runs = 0;
  g_calls.push_back("first");
  return ++runs > 1;  // declines the first time, takes over afterwards
}
int replace_second(CpuContext* cpu, uint32_t) {
  g_calls.push_back("second");
  cpu->gpr[2] = 0x1234;
  return 1;
}
// An observer returns nothing, so marking the entry handled is how it stops the rows after it.
void observe_and_handle(CpuContext* cpu, uint32_t) {
  g_calls.push_back("handle");
  plugin_mark_entry_handled(cpu);
}
// Writes by two routes, the context's function pointer and the host API, to neighbouring words, so
// a test can check either route by its own address.
void observe_write(CpuContext* cpu, uint32_t) {
  g_calls.push_back("observe");
  g_seen_cpu = cpu;
  cpu->write32(0x80030000, 0xDEADBEEF);
  plugin_write32(0x80030004, 0xDEADBEEF);
  g_calls.push_back(plugin_read8(0x1F801070) == 0 ? "io=0" : "io!=0");
}
int pc_hook(CpuContext* cpu, uint32_t) {
  g_calls.push_back("pc");
  return 0;
}
void code_hook(CpuContext* cpu, uint32_t pc) {
  g_calls.push_back("code");
  cpu->gpr[0] = 7;  // put back to 0 after the hook
}
// Registers an entry hook while activation is still running, which lets a test see whether the
// tables built by the same start include it.
void activate_registers_more() {
  g_calls.push_back("activate:" + mod_runtime().current_plugin->plugin);
  plugin_register_entry_replace("t.late", 0x80050000, replace_second);
}

// Installs a plan without any package and drops the old tables. Nothing fires until
// plugin_start_all builds new ones from this plan.
void use_plan(std::vector<ActivePlugin> plugins) {
  ModRuntimeState& s = mod_runtime();
  s.initialized = true;
  s.own_view = false;
  s.plan = ResolvedModPlan{};
  s.plan.ok = true;
  s.plan.plugins = std::move(plugins);
  plugin_hook_tables_clear();
}

// host_output marks a plugin whose observers may still run in own view; it is off unless a test
// asks for it.
ActivePlugin plugin(const char* id, bool host_output = false) {
  ActivePlugin p;
  p.plugin = id;
  p.package = "pkg";
  p.feature = "feat";
  p.host_output = host_output;
  return p;
}

// Gives a test 2 MB of zeroed guest RAM, an empty call log and a context wired to the bus.
// Afterwards it removes the plan and tables, though hooks registered by id are not withdrawn here,
// which is why tests use distinct ids and addresses.
struct PluginTest : ::testing::Test {
  CpuContext cpu{};
  void SetUp() override {
    memset(g_mem.ram, 0, 0x200000);
    g_calls.clear();
    cpu.read32 = bus_read32;
    cpu.write32 = bus_host_write32;
    cpu.read16 = bus_read16;
    cpu.write16 = bus_host_write16;
    cpu.read8 = bus_read8;
    cpu.write8 = bus_host_write8;
    // Register 31 is the MIPS return address. A dispatch that takes over an entry is expected to
    // leave pc at this value.
    cpu.gpr[31] = 0x80011110;
  }
  void TearDown() override {
    mod_runtime().initialized = false;
    mod_runtime().plan = ResolvedModPlan{};
    mod_runtime().own_view = false;
    plugin_hook_tables_clear();
  }
};

}  // namespace

TEST_F(PluginTest, EntryHooksRunInPlanOrderAndTheFirstTakeOverStopsTheRest) {
  ASSERT_EQ(plugin_register_entry_replace("t.first", 0x80040000, replace_first), 1);
  // 0x80040000 and 0xA0040000 are the cached and uncached views of physical 0x00040000, so one
  // dispatch address reaches both rows.
  ASSERT_EQ(plugin_register_entry_replace("t.second", 0xA0040000, replace_second), 1);  // same physical pc
  // The plan is set but not started, so the dispatch below must find nothing although both hooks
  // are registered.
  use_plan({plugin("t.second"), plugin("t.first")});
  EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, 0x80040000), 0);  // before start: no tables
  use_plan({plugin("t.first"), plugin("t.second")});
  plugin_start_all();
  EXPECT_EQ(plugin_entry_hook_count, 2u);
  // Cleared so that the later check proves the dispatcher wrote pc.
  cpu.pc = 0;
  // The first hook returns 0 and passes the entry on; the second returns 1 and fills register 2.
  EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, 0x80040000), 1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(cpu.pc, 0x80011110u);  // the return address
  EXPECT_EQ(cpu.gpr[2], 0x1234u);
  g_calls.clear();
  // The static count in replace_first now reaches 2, so it returns 1 and ends the walk.
  EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, 0x80040000), 1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"first"}));  // the first took over: the second never ran
  // One word past the hooked entry must not match.
  EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, 0x80040004), 0);
  // Dispatch has to leave no trace of a running hook: neither an active host call nor a current
  // plugin.
  EXPECT_FALSE(plugin_host_call_active());
  EXPECT_EQ(mod_runtime().current_plugin, nullptr);
}

// The dispatcher answers an entry without hooks before it searches: among
// many hooked entries (whose quick answers share bits) each still fires, in
// any segment, and the words beside them do not.
TEST_F(PluginTest, EveryHookedEntryFiresAmongManyAndTheWordsBesideThemDoNot) {
  std::vector<uint32_t> pcs;
  // The step is 0x2468, giving 0x10000, 0x12468 and so on up to 0xE8298. Neighbours lie far more
  // than one word apart, so a word beside one entry is never another entry.
  for (uint32_t k = 0; k < 96; k++) pcs.push_back((0x00010000u + k * 0x2468u) & ~3u);
  for (uint32_t pc : pcs) ASSERT_EQ(plugin_register_entry_observer("t.many", 0x80000000u | pc, observe_and_handle), 1);
  use_plan({plugin("t.many")});
  plugin_start_all();
  ASSERT_EQ(plugin_entry_hook_count, (uint32_t)pcs.size());
  for (uint32_t pc : pcs) {
    // The same physical address is tried through the three MIPS segments, KUSEG, KSEG0 and KSEG1.
    for (uint32_t seg : {0x00000000u, 0x80000000u, 0xA0000000u}) {
      g_calls.clear();
      EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, seg | pc), 1) << std::hex << (seg | pc);
      EXPECT_EQ(g_calls.size(), 1u) << std::hex << (seg | pc);
    }
    g_calls.clear();
    // Start and step are multiples of 8, so bit 2 is clear in all of these addresses and the OR
    // equals adding 4: 0x12468 becomes 0x1246C.
    EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, 0x80000004u | pc), 0) << std::hex << pc;
    EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, 0x80000000u | (pc - 4)), 0) << std::hex << pc;
    EXPECT_TRUE(g_calls.empty()) << std::hex << pc;
  }
  // The registrations remain, but dispatch works from the built tables, so clearing them is enough
  // to silence the hooks.
  plugin_hook_tables_clear();
  g_calls.clear();
  EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, 0x80000000u | pcs[0]), 0);
  EXPECT_TRUE(g_calls.empty()) << "the tables cleared, nothing fires";
}

TEST_F(PluginTest, ActivateRunsWithItsPluginCurrentAndLateHooksJoinTheTables) {
  ASSERT_EQ(plugin_register_activate("t.late", activate_registers_more), 1);
  ASSERT_EQ(plugin_register_entry_observer("t.handler", 0x80060000, observe_and_handle), 1);
  ASSERT_EQ(plugin_register_entry_replace("t.handler2", 0x80060000, replace_second), 1);
  // Plan order puts the handling observer before the replace on the same entry; the other way
  // round the replace would take over first.
  use_plan({plugin("t.late"), plugin("t.handler"), plugin("t.handler2")});
  plugin_start_all();
  // The log shows that current_plugin was set to the plugin being activated, since the hook reads
  // the name from there.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"activate:t.late"}));
  g_calls.clear();
  // This address was registered during activation, so an answer of 1 shows that the tables were
  // built to include it.
  EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, 0x80050000), 1);
  // An observer that marks its entry handled skips every later row.
  g_calls.clear();
  // The observer's mark alone yields 1; replace_second would have added its own entry to the log.
  EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, 0x80060000), 1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"handle"}));
  EXPECT_EQ(plugin_mark_entry_handled(&cpu), 0);  // outside a hook
}

TEST_F(PluginTest, PcHooksReturnToTheCallerAndCodeHooksNeedBothWords) {
  ASSERT_EQ(plugin_register_pc_hook("t.pc", 0x8F000100, pc_hook), 1);
  ASSERT_EQ(plugin_register_code_hook("t.code", 0x80070000, 0x24020001, code_hook), 1);
  use_plan({plugin("t.pc"), plugin("t.code")});
  plugin_start_all();
  // pc_hook itself returns 0, yet the dispatch answers 1 and sends pc to the return address.
  // 0xAF000100 and the registered 0x8F000100 share physical 0x0F000100.
  EXPECT_EQ(plugin_dispatch_pc_hooks(&cpu, 0xAF000100), 1);
  EXPECT_EQ(cpu.pc, 0x80011110u);
  EXPECT_EQ(plugin_dispatch_pc_hooks(&cpu, 0x8F000104), 0);
  EXPECT_EQ(plugin_dispatch_pc_hooks(&cpu, 0xCF000100), 0);  // above the mapped segments

  // A code hook compares its registered word with both the fetched word and the word in RAM. One
  // row matches both, and the other two break one side each.
  struct Case {
    uint32_t fetched, memory;
    bool fires;
  } cases[] = {{0x24020001, 0x24020001, true}, {0x24020001, 0x00000000, false}, {0x00000000, 0x24020001, false}};
  for (const Case& c : cases) {
    g_calls.clear();
    // Guest address 0x80070000 is offset 0x70000 in the RAM array.
    memcpy(g_mem.ram + 0x70000, &c.memory, 4);
    plugin_dispatch_code_hooks(&cpu, 0x80070000, c.fetched);
    EXPECT_EQ(!g_calls.empty(), c.fires) << std::hex << c.fetched << " " << c.memory;
  }
  // The hook stored 7 here, but register 0 is hard-wired to zero on MIPS, so guest code running
  // after the hook must still read 0.
  EXPECT_EQ(cpu.gpr[0], 0u);
  g_calls.clear();
  // Both words match again, so own view is the one thing left that can hold the hook back.
  memcpy(g_mem.ram + 0x70000, &cases[0].memory, 4);
  mod_runtime().own_view = true;  // own view outside a render pass: code and PC hooks wait
  plugin_dispatch_code_hooks(&cpu, 0x80070000, 0x24020001);
  EXPECT_EQ(plugin_dispatch_pc_hooks(&cpu, 0x8F000100), 0);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(PluginTest, OwnViewRunsHostOutputObserversOnAReadOnlyCopy) {
  ASSERT_EQ(plugin_register_entry_observer("t.output", 0x80080000, observe_write), 1);
  ASSERT_EQ(plugin_register_entry_replace("t.other", 0x80080000, replace_second), 1);
  // The first plugin carries the host_output flag and the second does not, which decides who may
  // run in own view.
  use_plan({plugin("t.output", true), plugin("t.other")});
  plugin_start_all();
  mod_runtime().own_view = true;
  // The observer runs without taking over and the replace is held back, so the entry counts as not
  // handled.
  EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, 0x80080000), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"observe", "io=0"}));  // the other plugin's replace waits
  EXPECT_NE(g_seen_cpu, &cpu);
  // Starts at 1 so that a 0 afterwards must have come from RAM. The two reads cover the two write
  // routes of observe_write.
  uint32_t word = 1;
  memcpy(&word, g_mem.ram + 0x30000, 4);
  EXPECT_EQ(word, 0u);
  memcpy(&word, g_mem.ram + 0x30004, 4);
  EXPECT_EQ(word, 0u);
  EXPECT_FALSE(plugin_in_local_view());  // only while the hook runs
  // Outside own view the same observer writes.
  mod_runtime().own_view = false;
  g_calls.clear();
  // The answer is now 1, since the second plugin's replace runs after the observer.
  EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, 0x80080000), 1);
  memcpy(&word, g_mem.ram + 0x30004, 4);
  EXPECT_EQ(word, 0xDEADBEEFu);
}

TEST_F(PluginTest, NoPlanStillResetsButBuildsNothing) {
  // The request is raised first so that the final check can see plugin_start_all drop it even
  // though there is no plan.
  bus_ram_8mb_request(1);
  mod_runtime().initialized = false;
  plugin_start_all();
  EXPECT_EQ(plugin_entry_hook_count, 0u);
  EXPECT_EQ(plugin_pc_hooks_active, 0);
  EXPECT_EQ(plugin_code_hook_count, 0u);
  EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, 0x80040000), 0);
  EXPECT_EQ(g_mem.ram_8mb_request, 0);
}

TEST(PluginHostApi, CountersAndInternalLines) {
  mod_counters_reset_for_tests();
  // Static storage keeps the name pointers valid after the test body ends. The longest text, c128,
  // needs five of the eight bytes.
  static char names[129][8];
  for (int i = 0; i < 129; i++) {
    snprintf(names[i], sizeof names[i], "c%d", i);
    mod_counter_add(names[i], 2);
  }
  const char* got[200];
  uint64_t totals[200], overflow = 0;
  // 129 names are added with 2 each; the table holds 128 of them, and the last one's 2 lands in
  // the overflow total.
  EXPECT_EQ(mod_counters_snapshot(got, totals, nullptr, 200, &overflow), 128);
  EXPECT_EQ(overflow, 2u);  // the 129th name
  std::string copy = "c5";  // another pointer, same text
  // Names are matched by text, not pointer: c5 had 2 and gets 3 more, so slot 5 reads 5 and the
  // overflow stays as it was.
  mod_counter_add(copy.c_str(), 3);
  mod_counters_snapshot(got, totals, nullptr, 200, &overflow);
  EXPECT_EQ(totals[5], 5u);
  EXPECT_EQ(overflow, 2u);
  mod_counters_reset_for_tests();

  // Accepted line counts run from 120 to 8192 with both ends included, and 0 is allowed as well.
  // The rows sit on either side of each bound.
  struct Case {
    uint32_t lines;
    int accepted;
  } cases[] = {{119, 0}, {120, 1}, {8192, 1}, {8193, 0}, {0, 1}};
  // Gives the first refused row a known value to fall back on: 119 must leave 480 in place, as
  // 8193 later leaves 8192.
  mod_set_internal_lines(480);
  for (const Case& c : cases) {
    const int before = mod_internal_lines();
    EXPECT_EQ(mod_set_internal_lines(c.lines), c.accepted) << c.lines;
    EXPECT_EQ(mod_internal_lines(), c.accepted ? (int)c.lines : before);
  }
}

// Options and resources through a resolved plan of real packages.
struct PluginPackageTest : PluginTest {
  modtest::TempDir dir;
  // The base set-up runs first, then the runtime starts on a mods folder in the temporary
  // directory. Policies and the PGXP request outlive a test, so they are cleared before any plugin
  // writes them.
  void SetUp() override {
    PluginTest::SetUp();
    std::string error;
    ASSERT_TRUE(mod_runtime_init(dir.path / "mods", "VLDR-00001", 0x80010000, {}, &error)) << error;
    host_mod_policies_reset();
    pgxp_clear_mod_request();
  }
  // Builds a package with one feature and one plugin. The feature is enabled by default and the
  // target is the wildcard, so activation picks the package up without any stored selection.
  static ModPackage enhancement(const std::string& id, const std::string& feature, const std::string& plugin_id,
                                std::vector<std::pair<ModOption, std::string>> options = {}) {
    ModPackage p;
    p.format_version = 5;
    p.id = id;
    p.version = "1.0.0";
    p.targets.push_back({"*", "", ""});
    ModFeature f;
    f.id = feature;
    f.default_enabled = true;
    p.features.push_back(f);
    for (auto& [o, value] : options) p.options.push_back(o);
    ModPlugin pl;
    pl.feature = feature;
    pl.id = plugin_id;
    p.plugins.push_back(pl);
    return p;
  }
  // The default text doubles as the value under test. Integer options need a max that admits it,
  // because max is 0 unless given.
  static ModOption option(const std::string& feature, const std::string& id, int32_t type, const std::string& def,
                          int64_t max = 0) {
    ModOption o;
    o.feature = feature;
    o.id = id;
    o.type = type;
    o.default_value = def;
    o.max = max;
    return o;
  }
  // Replaces the catalog, resolves it into a plan and starts the plugins, in that order, because
  // plugin_start_all works from the activated plan. Returns what was printed, stdout first and
  // stderr after it.
  std::string start(std::vector<ModPackage> packages) {
    mod_manager().catalog.clear();
    for (ModPackage& p : packages) mod_manager().catalog[p.id][p.version] = p;
    std::string error;
    EXPECT_TRUE(mod_activate(dir.path / "disc.bin", &error, false)) << error;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    plugin_start_all();
    // Called inside the capture because tests look for the load acceleration line in the returned
    // text.
    host_print_mod_load_acceleration();
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
  }
};

TEST_F(PluginPackageTest, OptionsFitWholeOrNotAtAll) {
  ModPackage p = enhancement("psx.enhancement.fast-loading", "fast-loading", "psx.fast-loading",
                             {{option("fast-loading", "uncapped", kModOptionBoolean, "false"), ""}});
  start({p});
  char buf[16];
  // The fill makes a cleared first byte visible after the refused call.
  memset(buf, 'x', sizeof buf);
  // The text false needs six bytes with its terminator. Five are refused with an empty string and
  // no partial copy; six succeed.
  EXPECT_EQ(plugin_get_option("psx.enhancement.fast-loading", "fast-loading", "uncapped", buf, 5), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(plugin_get_option("psx.enhancement.fast-loading", "fast-loading", "uncapped", buf, 6), 1);
  EXPECT_STREQ(buf, "false");
  EXPECT_EQ(plugin_get_own_option("uncapped", buf, sizeof buf), 0);  // outside plugin code
  EXPECT_EQ(plugin_get_resource_path("artwork", buf, sizeof buf), 0);
}

TEST_F(PluginPackageTest, BuiltinsPassTheirOptionsToTheHostPolicies) {
  // Starts the six built-ins in one plan, so a policy or message set by one must survive the start
  // of the others.
  const std::string out = start(
      {enhancement("psx.enhancement.fast-loading", "fast-loading", "psx.fast-loading",
                   {{option("fast-loading", "multiplier", kModOptionInteger, "8", 4096), ""}}),
       enhancement("psx.enhancement.cd-speed", "cd-speed", "psx.cd-speed",
                   {{option("cd-speed", "instant", kModOptionBoolean, "true"), ""}}),
       enhancement("psx.enhancement.pgxp", "pgxp", "psx.pgxp",
                   {{option("pgxp", "culling", kModOptionBoolean, "true"), ""}}),
       enhancement("art", "frame", "psx.bezel"), enhancement("ram", "big", "psx.8mb-ram"),
       enhancement("tex", "hd", "psx.hd-textures")});
  EXPECT_NE(out.find("veldrun: mod selected 8x load acceleration (0 release frames)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("veldrun: bezel artwork enabled with no image selected\n"), std::string::npos) << out;
  EXPECT_NE(out.find("veldrun: HD textures require a selected pack folder\n"), std::string::npos) << out;
  // These two values come from the cd-speed package, whose instant option is true.
  EXPECT_EQ(g_mod_policies.disc_divisor, 0);
  EXPECT_EQ(g_mod_policies.disc_instant_budget, 32);
  EXPECT_EQ(g_mem.ram_8mb_request, 1);
  // Both start at -1, which neither expected value equals, so the checks show that the call filled
  // them.
  int cpu_mode = -1, culling = -1;
  EXPECT_EQ(pgxp_take_mod_request(&cpu_mode, &culling), 1);
  // The package declares culling but no CPU option, so the CPU mode stays 0 while culling arrives
  // as 1.
  EXPECT_EQ(cpu_mode, 0);
  EXPECT_EQ(culling, 1);
  // The fixture's tear-down does not touch the 8 MB request, so it is withdrawn here.
  bus_ram_8mb_reset();
}

TEST_F(PluginPackageTest, FastLoadingMultiplierTextsAndUncapped) {
  // A multiplier of 0 falls back to 4x. 1025 lies within the option's declared max of 4096, so it
  // gets as far as the host policy and is refused there.
  struct Case {
    const char* value;
    const char* line;
  } cases[] = {{"0", "veldrun: mod selected 4x load acceleration (0 release frames)\n"},
               {"1025", "veldrun: mod rejected load acceleration (multiplier 1025, release frames 0)\n"},
               {"16", "veldrun: mod selected 16x load acceleration (0 release frames)\n"}};
  for (const Case& c : cases) {
    // Cleared for each row, or a rejected multiplier could not be told from the one accepted
    // before it.
    host_mod_policies_reset();
    ModPackage p = enhancement("psx.enhancement.fast-loading", "fast-loading", "psx.fast-loading",
                               {{option("fast-loading", "multiplier", kModOptionInteger, c.value, 4096), ""}});
    const std::string out = start({p});
    EXPECT_NE(out.find(c.line), std::string::npos) << c.value << ": " << out;
  }
  host_mod_policies_reset();
  // Both options are present, and uncapped wins over the multiplier of 8.
  ModPackage p = enhancement("psx.enhancement.fast-loading", "fast-loading", "psx.fast-loading",
                             {{option("fast-loading", "uncapped", kModOptionBoolean, "true"), ""},
                              {option("fast-loading", "multiplier", kModOptionInteger, "8", 4096), ""}});
  EXPECT_NE(start({p}).find("veldrun: mod selected uncapped load acceleration (0 release frames)\n"),
            std::string::npos);
}

TEST_F(PluginPackageTest, BuiltinsAreRegisteredAndListed) {
  // Membership is tested instead of the whole list, so other registered ids do not disturb the
  // result.
  const std::vector<std::string> ids = plugin_registered_ids();
  for (const char* id : {"psx.fast-loading", "psx.cd-speed", "psx.pgxp", "psx.bezel", "psx.8mb-ram", "psx.hd-textures"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
}

namespace {
// Takes over whenever it runs, so the dispatch answer shows purely whether the probe let it
// through.
int filter_replace(CpuContext*, uint32_t) { return 1; }
}  // namespace

TEST_F(PluginTest, GameFiltersRunOfflineOnlyWhenTheProbeIsExactlyOne) {
  // The variable is compared as a whole text: 10 begins with 1 and still counts as off, as do the
  // empty text and yes.
  struct Case {
    const char* value;  // null: unset
    int takes_over;
  } cases[] = {{nullptr, 0}, {"1", 1}, {"10", 0}, {"0", 0}, {"", 0}, {"yes", 0}};
  for (const Case& c : cases) {
    // Empties the filter table for each row; without this the count of 1 checked below would not
    // show that the row's own add was the one kept.
    plugin_dispatch_reset_for_tests();
    if (c.value)
      setenv("PSX_GAME_FILTER_OFFLINE_PROBE", c.value, 1);
    else
      unsetenv("PSX_GAME_FILTER_OFFLINE_PROBE");
    ASSERT_EQ(plugin_add_game_filter_replace(0x80090000, filter_replace), 1);
    // The uncached alias folds to the same physical address. The call still answers 1, but the
    // count stays at 1.
    EXPECT_EQ(plugin_add_game_filter_replace(0xA0090000, filter_replace), 1);  // the same row: not added again
    EXPECT_EQ(plugin_entry_hook_count, 1u);
    EXPECT_EQ(plugin_dispatch_entry_hooks(&cpu, 0x80090000), c.takes_over) << (c.value ? c.value : "unset");
  }
  // The environment outlives the test, so the probe is removed before later tests dispatch.
  unsetenv("PSX_GAME_FILTER_OFFLINE_PROBE");
  plugin_dispatch_reset_for_tests();
  EXPECT_EQ(plugin_entry_hook_count, 0u);
}

TEST(ModRuntimeTexturePacks, HdTexturePackagesGetAPackFolderUnlessChosen) {
  modtest::TempDir dir;
  // Both packages share this body, which declares a folder resource without choosing one. They
  // differ in the target row added to the second.
  const std::string body =
      "[[feature]]\nid = \"hd\"\nname = \"HD\"\n"
      "[[resource]]\nfeature = \"hd\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n"
      "[[plugin]]\nfeature = \"hd\"\nid = \"psx.hd-textures\"\n";
  modtest::write_file(dir.path / "mods/bundled/tex/1.0.0/manifest.toml", modtest::manifest("tex", "1.0.0", 5, body));
  modtest::write_file(dir.path / "mods/bundled/other/1.0.0/manifest.toml",
                      modtest::manifest("other", "1.0.0", 5, body + "[[target]]\ngame_id = \"ELSE-1\"\n"));
  std::string error;
  ASSERT_TRUE(mod_runtime_init(dir.path / "mods", "VLDR-00001", 0x80010000, {}, &error)) << error;
  const std::filesystem::path pack = dir.path / "mods/texture-packs/VLDR-00001";
  // The pack folder is created by mod_runtime_init itself, with its two subfolders, under the id
  // of the running game.
  EXPECT_TRUE(std::filesystem::is_directory(pack / "replacements"));
  EXPECT_TRUE(std::filesystem::is_directory(pack / "dumps"));
  EXPECT_EQ(mod_selected_resource_path(mod_manager(), "tex", "hd", "pack"), pack);
  EXPECT_TRUE(mod_selected_resource_path(mod_manager(), "other", "hd", "pack").empty());  // another game's package
  // This test has no fixture to do it, so it marks the runtime as uninitialised for the tests that
  // follow.
  mod_runtime().initialized = false;
}

TEST(PluginHdTextures, DumpSwitchAndReloadNeedAnOpenPack) {
  // Closes any session an earlier test left open; otherwise the two refusals below could fail.
  texpack_session_close();
  EXPECT_EQ(plugin_hd_textures_set_dump(1), 0);
  EXPECT_EQ(plugin_hd_textures_reload(), 0);
  modtest::TempDir dir;
  std::filesystem::create_directories(dir.path / "pack");
  char err[512] = "";
  ASSERT_TRUE(texpack_session_open((dir.path / "pack").c_str(), 1, 0, err, sizeof err)) << err;
  EXPECT_EQ(plugin_hd_textures_set_dump(1), 1);
  EXPECT_EQ(plugin_hd_textures_reload(), 1);
  texpack_session_close();
}

// The frame-interpolation support: the rate option's texts, the order of the
// policies and the first refusal, on a plan holding the option.
TEST_F(PluginPackageTest, FrameInterpolationRateOptionAndPolicyOrder) {
  // The text display and the malformed 120x both give rate 0, while 30 is refused. The last row
  // pairs a valid rate with flip 2, which shows that the flip is judged before the rate.
  struct Case {
    const char* value;
    uint32_t flip;
    int answer;
    int rate;  // -1: the rate policy was never reached
  } cases[] = {{"display", 1, 1, 0}, {"120", 0, 1, 120}, {"120x", 1, 1, 0},
               {"30", 1, 0, -1},      {"120", 2, 0, -1}};
  plugin_register_activate("t.frame-interp", [] {});  // calls the support itself below
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    host_mod_policies_reset();
    ModOption o = option("smooth", "rate", kModOptionChoice, c.value);
    // A choice option must list its value, so the list holds just the row's own text.
    o.choices = {{c.value, c.value}};
    start({enhancement("fi", "smooth", "t.frame-interp", {{o, ""}})});
    frame_interp_plugin_reset_for_tests();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(frame_interp_plugin_activate("fi", "smooth", "rate", c.flip), c.answer);
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    // Set in the refused rows too, so the source is claimed before anything can be refused.
    EXPECT_EQ(g_mod_policies.interpolation_source, 1);
    if (c.rate < 0) {
      EXPECT_EQ(g_mod_policies.interpolation_set, 0) << out;
      // Tells the two refusals apart. Flip 2 stops before blending is chosen and leaves 0; the
      // rate 30 is refused afterwards, when blending is already 2.
      EXPECT_EQ(g_mod_policies.interpolation_blend, c.flip > 1 ? 0 : 2) << out;
    } else {
      EXPECT_EQ(g_mod_policies.interpolation_set, 1) << out;
      EXPECT_EQ(g_mod_policies.interpolation_rate, c.rate) << out;
      EXPECT_EQ(g_mod_policies.interpolation_blend, 2) << out;
    }
  }
  host_mod_policies_reset();
  EXPECT_EQ(frame_interp_plugin_activate(nullptr, "smooth", "rate", 0), 1);  // no option: display refresh
  EXPECT_EQ(g_mod_policies.interpolation_rate, 0);
}

namespace {
int g_body_calls = 0;
// Counts its calls, so a pass that ran by mistake would show in g_body_calls.
int count_body(CpuContext*, void*, uint32_t) { return ++g_body_calls; }
}  // namespace

// Without render passes in this build nothing is planned or run, whatever the
// request; hold blending stays selected since passes are not merely paused.
TEST_F(PluginTest, FrameInterpolationFrameRunsNoPassWithoutRenderPasses) {
  host_mod_policies_reset();
  frame_interp_plugin_reset_for_tests();
  // Selected beforehand so the last blend check can prove that the frame calls did not switch it
  // off.
  host_set_interpolation_blend(2);
  // The baseline request. The two copies below change one field each, a zero height and a struct
  // size of 16 in place of 20.
  const RenderPassRequest good = {20, 1, 0, 0, 0, 320, 240};
  RenderPassRequest no_height = good;
  no_height.h = 0;
  RenderPassRequest short_record = good;
  short_record.struct_size = 16;
  EXPECT_EQ(frame_interp_plugin_frame(&cpu, &good, count_body, nullptr), 0);
  EXPECT_EQ(frame_interp_plugin_frame(&cpu, &no_height, count_body, nullptr), 0);
  EXPECT_EQ(frame_interp_plugin_frame(&cpu, &short_record, count_body, nullptr), 0);
  EXPECT_EQ(frame_interp_plugin_frame(nullptr, &good, count_body, nullptr), 0);
  EXPECT_EQ(g_body_calls, 0);
  EXPECT_EQ(g_mod_policies.interpolation_blend, 2);
  EXPECT_EQ(pass_set_flip_shown_checked(1), 1);
  EXPECT_EQ(pass_set_flip_shown_checked(2), 0);
}

// The widescreen forwarders of the host API.
TEST(PluginHostApi, WidescreenForwarders) {
  // The call answers with the margin it has stored: -2 when switched on and 0 when switched off,
  // as the reads after it confirm.
  EXPECT_EQ(plugin_set_widescreen_backdrop_adaptive(1), -2);
  EXPECT_EQ(widescreen_backdrop_margin(), -2);
  EXPECT_EQ(plugin_set_widescreen_backdrop_adaptive(0), 0);
  EXPECT_EQ(widescreen_backdrop_margin(), 0);
  EXPECT_EQ(plugin_widescreen_tag_packet_keep(0x80100000, 1), 1);
  EXPECT_EQ(plugin_widescreen_tag_packet_keep(0x80000000, 1), 0);  // folds to 0: never tagged

  // The signature taggers read a flat quad linked at 0xA000 in RAM.
  if (!g_mem.ram_size) g_mem.ram_size = 2u << 20;
  // The mask wraps addresses into RAM: a size of 2 MB, 0x200000, gives 0x1FFFFF. The size is set
  // above when no earlier test has done so, as there is no fixture here.
  g_mem.ram_mask = g_mem.ram_size - 1;
  // The first word is the list link: 05 counts the words that follow and FFFFFF ends the list.
  // Then come the command with its colour and four corners with y in the high half: (0,0),
  // (320,0), (0,240) and (320,240).
  const uint32_t packet[6] = {0x05FFFFFFu, 0x28102030u, 0x00000000u, 0x00000140u, 0x00F00000u, 0x00F00140u};
  memcpy(&g_mem.ram[0xA000], packet, sizeof packet);
  // Hashes the five command words and skips the link word, which is not part of the drawn packet.
  const uint64_t hash = gpu_packet_hash(packet + 1, 5);
  // Tagging and lookup happen in the same host frame, so the lookups are given this number.
  const uint32_t now = (uint32_t)host_frame_count;
  // At 4:3 there is nothing to widen and the tagger refuses with a nonzero answer; at 16:9 the
  // same call answers 0.
  widescreen_set_aspect(4, 3, 0, 0, 0);
  EXPECT_NE(plugin_widescreen_tag_sprite(0x8000A000u, 3), 0) << "widescreen off";
  widescreen_set_aspect(16, 9, 0, 0, 2);
  EXPECT_EQ(plugin_widescreen_tag_sprite(0x8000A000u, 3), 0);
  plugin_widescreen_tag_flat_quad(0x8000A000u);
  plugin_widescreen_tag_quad_scale(0x8000A000u, 2.0f);
  // Puts the same five words into the GPU command buffer, as they stand once the packet has been
  // received.
  for (int i = 0; i < 5; i++) g_gpu.regs.gp0_cmd_buf[i] = packet[1 + i];
  // 0xA004 is the address of the first command word, one word past the link at 0xA000 that the
  // taggers were given.
  EXPECT_EQ(gpu_sprite_tag_lookup(gpu_packet_tag_table(kGpuFlatQuadTagTable), 0xA004, 5, now, nullptr), 1);
  float scale = 0;
  EXPECT_EQ(widescreen_quad_scale_lookup(0xA004, 5, hash, now, &scale), 1);
  EXPECT_EQ(scale, 2.0f);
  // The aspect is global, so widescreen is switched off again for later tests.
  widescreen_set_aspect(4, 3, 0, 0, 0);
}
