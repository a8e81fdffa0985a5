// The compiled-in BIOS dispatcher on a synthetic module with the built-in
// image's windows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/translated_runtime.h"
#include "tests/support/fake_hooks.h"
#include "tests/support/game_table_fixture.h"
#include "tests/support/synthetic_bios.h"
#include "tests/support/test_machine.h"

namespace {

std::vector<uint32_t> g_ran;  // dispatch keys of bodies that ran

// A body that records itself and returns to ra (JR ra).
template <uint32_t Key>
void body_return(CpuContext* cpu) {
  cpu_body_enter();
  cur_body_pc = Key;
  cpu->pc = 0;
  g_ran.push_back(Key);
  cpu_add_cycles(1);
  cpu_flush_cycles();
  uint32_t ra = cpu->gpr[REG_RA];
  exc_irq_check(cpu, ra);
  cpu->pc = ra;
  cpu_body_exit();
}

// Returns with pc 0 after moving the stack (a longjmp-style return).
void body_moves_stack(CpuContext* cpu) {
  cpu->pc = 0;
  g_ran.push_back(0x1FC00400u);
  cpu->gpr[REG_SP] -= 0x20;
}

// The caller's code after a bail: restores the stack and returns to 0xBFC00300.
void body_caller_resumes(CpuContext* cpu) {
  cpu->pc = 0;
  g_ran.push_back(0x1FC00500u);
  cpu->gpr[REG_SP] += 0x20;
  cpu->pc = 0xBFC00300u;
}

void write_words(uint32_t addr, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) {
    bus_write32(addr, w);
    addr += 4;
  }
}

class Dispatch : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override {
    test_machine_reset(&cpu);
    g_ran.clear();
    synthetic_bios_begin();
    synthetic_bios_add(0x00548, body_return<0x548>);
    synthetic_bios_add(0x11234, body_return<0x11234>);
    synthetic_bios_add(0x000B0, body_return<0xB0>);
    synthetic_bios_add(0x1FC00300u, body_return<0x1FC00300u>);
    synthetic_bios_add(0x1FC00400u, body_moves_stack);
    synthetic_bios_add(0x1FC00500u, body_caller_resumes);
    synthetic_bios_add(0x1FC0A510u, body_return<0x1FC0A510u>);
    synthetic_bios_activate();
    cpu.gpr[REG_SP] = 0x801FFF00u;
  }
};

TEST_F(Dispatch, KeysFollowTheImageWindows) {
  EXPECT_EQ(bios_dispatch_key(0x80000548u), 0x548u);
  EXPECT_EQ(bios_dispatch_key(0xA0200548u), 0x548u) << "RAM mirror";
  EXPECT_EQ(bios_dispatch_key(0xBFC1E51Cu), 0x548u) << "kernel ROM copy maps to its RAM address";
  EXPECT_EQ(bios_dispatch_key(0x80030010u), 0x1FC0A510u) << "shell RAM maps to its ROM copy";
  EXPECT_EQ(bios_dispatch_key(0x80043D44u), 0x43D44u) << "just past the shell";
  EXPECT_EQ(bios_dispatch_key(0xBFC00300u), 0x1FC00300u);
  // Another image layout moves the windows with it.
  synthetic_bios_image()->kbless_rom_off = 0x20000;
  synthetic_bios_activate();
  EXPECT_EQ(bios_dispatch_key(0xBFC20048u), 0x548u);
  EXPECT_EQ(bios_dispatch_key(0xBFC1E51Cu), 0x1FC1E51Cu);
}

TEST_F(Dispatch, TrampolineFormA) {
  write_words(0x800000B0u, {0x3C088001u, 0x25081234u, 0x01000008u, 0});
  cpu.gpr[REG_RA] = 0;
  uint64_t t0 = sched_now();
  dispatch_bios(&cpu, 0xB0);
  EXPECT_EQ(g_ran, (std::vector<uint32_t>{0x11234}));
  EXPECT_EQ(cpu.gpr[REG_T0], 0x80011234u);
  EXPECT_EQ(fake_fetch_log(), (std::vector<uint32_t>{0xB0, 0xB4, 0xB8, 0xBC}));
  EXPECT_EQ(sched_now() - t0, 4u + 1) << "four trampoline steps and the body's cycle";
}

TEST_F(Dispatch, TrampolineStepsUnderLoadAcceleration) {
  write_words(0x800000B0u, {0x3C088001u, 0x25081234u, 0x01000008u, 0});
  sched_set_cycle_scale(0x8000);  // each instruction charges half a cycle
  uint64_t t0 = sched_now();
  dispatch_bios(&cpu, 0xB0);
  sched_set_cycle_scale(SCHED_SCALE_ONE);
  EXPECT_EQ(sched_now() - t0, 2u) << "four half cycles, the body's half stays in the fraction";
}

TEST_F(Dispatch, TrampolineFormBAndOtherContents) {
  write_words(0x800000C0u, {0x24081234u, 0x01000008u, 0, 0});
  synthetic_bios_add(0x1234, body_return<0x1234>);
  synthetic_bios_activate();
  dispatch_bios(&cpu, 0xA00000C0u);
  EXPECT_EQ(cpu.gpr[REG_T0], 0x1234u);
  EXPECT_EQ(fake_fetch_log().size(), 3u);
  EXPECT_EQ(g_ran, (std::vector<uint32_t>{0x1234}));
  // A B0 vector with other contents is looked up like any PC.
  g_ran.clear();
  write_words(0x800000B0u, {0x3C088001u, 0x25081234u, 0x01000008u, 0x12345678u});
  dispatch_bios(&cpu, 0xB0);
  EXPECT_EQ(g_ran, (std::vector<uint32_t>{0xB0}));
}

// Lookups are remembered; a table rebuilt under the same address (a module
// activated again with other bodies) must not answer with a remembered entry.
TEST_F(Dispatch, RebuiltTableIsLookedUpAfresh) {
  dispatch_bios(&cpu, 0xBFC00300u);
  dispatch_bios(&cpu, 0xBFC00300u);
  // Same storage and size; one entry dropped, one added in front of the key.
  synthetic_bios_begin();
  synthetic_bios_add(0x00548, body_return<0x548>);
  synthetic_bios_add(0x11234, body_return<0x11234>);
  synthetic_bios_add(0x000B0, body_return<0xB0>);
  synthetic_bios_add(0x1FC00100u, body_return<0x1FC00100u>);
  synthetic_bios_add(0x1FC00300u, body_return<0x1FC00301u>);
  synthetic_bios_add(0x1FC00400u, body_moves_stack);
  synthetic_bios_add(0x1FC0A510u, body_return<0x1FC0A510u>);
  synthetic_bios_activate();
  dispatch_bios(&cpu, 0xBFC00300u);
  dispatch_bios(&cpu, 0xBFC00100u);
  EXPECT_EQ(g_ran, (std::vector<uint32_t>{0x1FC00300u, 0x1FC00300u, 0x1FC00301u, 0x1FC00100u}));
}

// RAM keys above the table's highest one are answered as misses without a
// look-up; a rebuilt table with a higher RAM key must find it.
TEST_F(Dispatch, RebuiltTableFindsAHigherRamKey) {
  dispatch_bios(&cpu, 0x80011234u);
  synthetic_bios_begin();
  synthetic_bios_add(0x00548, body_return<0x548>);
  synthetic_bios_add(0x11234, body_return<0x11234>);
  synthetic_bios_add(0x12000, body_return<0x12000>);
  synthetic_bios_add(0x1FC00300u, body_return<0x1FC00300u>);
  synthetic_bios_activate();
  dispatch_bios(&cpu, 0x80012000u);
  dispatch_bios(&cpu, 0x80011234u);
  EXPECT_EQ(g_ran, (std::vector<uint32_t>{0x11234, 0x12000, 0x11234}));
}

// Compiled game text is handed to the host dispatcher; the loop remembers
// that answer per PC (a wait loop comes back to the same few). Whatever the
// answer was taken from changing makes the loop ask again: the game table set
// again (here at the same address, with another body), a BIOS table that now
// holds the PC's key, and a store that changes the code.
int g_game_a, g_game_b;
void game_a(CpuContext* cpu) {
  cpu->pc = 0;
  g_game_a++;
}
void game_b(CpuContext* cpu) {
  cpu->pc = 0;
  g_game_b++;
}

TEST_F(Dispatch, RememberedGameEntriesFollowTheirSources) {
  static uint8_t image[16];
  write_words(0x80010000u, {0, 0, 0x24080009u, 0x03E00008u});  // nop; nop; addiu t0, zero, 9; jr ra
  memcpy(image, g_mem.ram + 0x10000, 16);
  bus_text_image_lo_set(0x10000);
  bus_overlay_region_floor_set(0x98000);
  bus_text_guard_arm(0x10000, image, 16);
  dispatch_game_set_table(game_table_fixture(game_a));
  dispatch_game_set_text_extent(0x10000, 0x10010);
  cpu.gpr[REG_RA] = 0;
  g_game_a = g_game_b = 0;
  for (int i = 0; i < 3; i++) dispatch_bios(&cpu, 0x80010000u);
  EXPECT_EQ(g_game_a, 3);

  dispatch_game_set_table(game_table_fixture(game_b));
  dispatch_bios(&cpu, 0x80010000u);
  EXPECT_EQ(g_game_a, 3);
  EXPECT_EQ(g_game_b, 1);

  synthetic_bios_add(0x10000, body_return<0x10000>);
  synthetic_bios_activate();
  dispatch_bios(&cpu, 0x80010000u);
  EXPECT_EQ(g_ran, (std::vector<uint32_t>{0x10000}));
  EXPECT_EQ(g_game_b, 1);

  synthetic_bios_begin();
  synthetic_bios_add(0x1FC00300u, body_return<0x1FC00300u>);
  synthetic_bios_activate();
  dispatch_bios(&cpu, 0x80010000u);
  dispatch_bios(&cpu, 0x80010000u);
  EXPECT_EQ(g_game_b, 3);

  // No guard image, with nothing else changed: the entry the loop keeps with
  // its answer is not taken, and the code is interpreted.
  const uint8_t* guard_image = g_pages.text_image;
  g_pages.text_image = nullptr;
  cpu.gpr[8] = 0;
  dispatch_bios(&cpu, 0x80010000u);
  EXPECT_EQ(g_game_b, 3) << "no image: not compiled code";
  EXPECT_EQ(cpu.gpr[8], 9u);
  g_pages.text_image = guard_image;
  dispatch_bios(&cpu, 0x80010000u);
  EXPECT_EQ(g_game_b, 4);

  cpu.write32(0x80010004u, 0x24090004u);  // addiu t1, zero, 4
  dispatch_bios(&cpu, 0x80010000u);
  EXPECT_EQ(g_game_b, 4) << "changed code is interpreted";
  EXPECT_EQ(cpu.gpr[9], 4u);
  EXPECT_EQ(cpu.gpr[8], 9u);

  dispatch_game_set_table(nullptr);
  g_pages.text_image = nullptr;
}

TEST_F(Dispatch, KernelKeyFromAnySegment) {
  dispatch_bios(&cpu, 0x80000548u);
  dispatch_bios(&cpu, 0xA0000548u);
  dispatch_bios(&cpu, 0x00000548u);
  EXPECT_EQ(g_ran, (std::vector<uint32_t>{0x548, 0x548, 0x548}));
  ASSERT_EQ(fake_segment_misses().size(), 2u);
  EXPECT_EQ(fake_segment_misses()[0].pc, 0x80000548u);
  EXPECT_EQ(fake_segment_misses()[0].canonical, 0x548u);
  EXPECT_EQ(fake_segment_misses()[1].pc, 0xA0000548u);
  EXPECT_EQ(current_func, 0x548u);
}

TEST_F(Dispatch, ShellAndRomCanonicalForms) {
  dispatch_bios(&cpu, 0x80030010u);
  EXPECT_EQ(g_ran, (std::vector<uint32_t>{0x1FC0A510u}));
  EXPECT_TRUE(fake_segment_misses().empty()) << "0x80030010 is the shell's canonical form";
  dispatch_bios(&cpu, 0x9FC00300u);
  ASSERT_EQ(fake_segment_misses().size(), 1u);
  EXPECT_EQ(fake_segment_misses()[0].canonical, 0xBFC00300u);
}

TEST_F(Dispatch, UntilReturnsWhenCalleeReturnsOnItsStack) {
  cpu.gpr[REG_RA] = 0xBFC00300u;
  uint64_t hits = static_hits;
  dispatch_bios_until(&cpu, 0x80000548u, 0xBFC00300u);
  EXPECT_EQ(cpu.pc, 0u);
  EXPECT_EQ(g_ran, (std::vector<uint32_t>{0x548}));
  EXPECT_EQ(static_hits, hits + 1);
  EXPECT_EQ(dispatch_depth, 0u);
}

TEST_F(Dispatch, UntilOnAnotherStackBails) {
  cpu.gpr[REG_RA] = 0xBFC00500u;
  uint64_t first = bail_first, flat = bail_flattened;
  dispatch_bios_until(&cpu, 0xBFC00400u, 0xBFC00300u);
  EXPECT_EQ(bail_first, first + 1);
  EXPECT_EQ(bail_flattened, flat + 1) << "the outermost level absorbs the bail";
  // It then continues at ra, whose code restores the stack and returns to ret.
  EXPECT_EQ(g_ran, (std::vector<uint32_t>{0x1FC00400u, 0x1FC00500u}));
  EXPECT_EQ(cpu.pc, 0u);
  EXPECT_EQ(dispatch_bail, 0);
}

TEST_F(Dispatch, NestedBailUnwindsToTheOuterLevel) {
  // Inner dispatch_until whose callee leaves on another stack: the inner
  // level returns at once and leaves the flag for the outer one.
  cpu.gpr[REG_RA] = 0xBFC00500u;
  dispatch_depth = 1;
  dispatch_bios_until(&cpu, 0xBFC00400u, 0xBFC00300u);
  EXPECT_EQ(dispatch_bail, 1);
  EXPECT_EQ(dispatch_depth, 1u);
  EXPECT_EQ(cpu.pc, 0xBFC00500u);
  dispatch_bail = 0;
  dispatch_depth = 0;
}

TEST_F(Dispatch, OutermostEndHandsOverToTheInterruptCheck) {
  cpu.gpr[REG_RA] = 0;
  uint64_t idle = g_exc_stats.idle_checks;
  dispatch_bios(&cpu, 0x80000548u);
  EXPECT_EQ(g_exc_stats.idle_checks, idle + 2) << "the body's own check and the hand-over";
  dispatch_depth = 1;
  dispatch_bios(&cpu, 0x80000548u);
  EXPECT_EQ(g_exc_stats.idle_checks, idle + 3) << "a nested dispatcher does not hand over";
  dispatch_depth = 0;
}

TEST_F(Dispatch, UnplacedPcIsFatal) {
  char tmpl[] = "/tmp/veldrun_disp_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) exit(3);
        dispatch_bios(&cpu, 0xBFC07000u);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
