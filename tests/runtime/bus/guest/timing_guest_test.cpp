// The machine's timing as a guest program sees it (guest/tests/timing), run
// by the interpreter on a fresh machine with the real instruction cache:
// VBlank periods, root counter rates and interrupts, DMA completions, GPU
// linked-list holds, MULT/DIV and GTE interlocks, fetch costs, an MDEC frame
// through DMA channels 0 and 1, and the idle skip of a wait loop.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "guest/tests/timing/timing.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/vblank.h"
#include "runtime/core/icache.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/translated_runtime.h"
#include "tests/runtime/bus/mdec_reference.h"
#include "tests/support/fake_devices.h"
#include "tests/support/guest_code.h"
#include "tests/support/synthetic_bios.h"
#include "tools/mdec_encode/mdec_encode.h"

namespace {

#ifdef VELDRUN_TIMING_EXE
constexpr bool kBuilt = true;
constexpr const char* kExe = VELDRUN_TIMING_EXE;
#else
constexpr bool kBuilt = false;
constexpr const char* kExe = "";
#endif

// Loads a PS-X EXE's text at its address; returns the entry PC (0 on failure).
uint32_t load_exe(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  std::vector<uint8_t> buf;
  uint8_t tmp[4096];
  size_t n;
  while ((n = fread(tmp, 1, sizeof tmp, f)) > 0) buf.insert(buf.end(), tmp, tmp + n);
  fclose(f);
  if (buf.size() < 0x800) return 0;
  auto rd = [&](size_t o) { return buf[o] | buf[o + 1] << 8 | buf[o + 2] << 16 | (uint32_t)buf[o + 3] << 24; };
  uint32_t pc = rd(0x10), addr = rd(0x18), size = rd(0x1C);
  if (buf.size() < 0x800 + size) return 0;
  memcpy(g_mem.ram + (addr & 0x1FFFFF), buf.data() + 0x800, size);
  return pc;
}

class GuestTiming : public ::testing::Test {
 protected:
  CpuContext cpu;

  void SetUp() override {
    if (!kBuilt) GTEST_SKIP() << "guest programs are not built";
    guest_machine_reset(&cpu);
    icache_init();
    sched_idle_skip_set_enabled(0);
  }
  void TearDown() override { sched_idle_skip_set_enabled(0); }

  // Runs one case of the program to its end; false when it did not return 0.
  bool run(uint32_t which, std::initializer_list<uint32_t> case_args = {}) {
    uint32_t entry = load_exe(kExe);
    if (entry == 0) return false;
    guest_poke32(TIMING_ARGS_ADDR, which);
    uint32_t i = 1;
    for (uint32_t a : case_args) guest_poke32(TIMING_ARGS_ADDR + 4 * i++, a);
    cpu.gpr[REG_RA] = 0;
    cpu.gpr[REG_V0] = 0xDEAD;
    int runs = guest_run(&cpu, entry, 200000000);
    return runs > 0 && cpu.pc == 0 && cpu.gpr[REG_V0] == 0;
  }
  static uint32_t res(int i) { return guest_peek32(TIMING_RESULT_ADDR + 4u * (uint32_t)i); }
  static int32_t diff(int a, int b) { return (int32_t)(res(a) - res(b)); }
};

// ---------------------------------------------------------------- video timing

TEST_F(GuestTiming, VBlankPeriodAndCountAtEachStandard) {
  for (int pal : {0, 1}) {
    SCOPED_TRACE(pal ? "PAL" : "NTSC");
    guest_machine_reset(&cpu);
    icache_init();
    vblank_set_standard(pal);
    const uint32_t period = pal ? VBLANK_PERIOD_PAL : VBLANK_PERIOD_NTSC;
    uint64_t before = vblank_count();
    ASSERT_TRUE(run(TCASE_VBLANK, {5 * period + period / 2}));
    // The guest notices a VBlank within one pass of its polling loop, so a
    // single interval may be off by that much, and the sum only at its ends.
    int64_t sum = 0;
    for (int k = 0; k < VB_FRAMES; k++) {
      EXPECT_NEAR((double)res(VB_INTERVAL0 + k), (double)period, 64.0) << "frame " << k;
      sum += res(VB_INTERVAL0 + k);
    }
    EXPECT_NEAR((double)sum, (double)period * (double)VB_FRAMES, 64.0);
    EXPECT_EQ(res(VB_WINDOW_COUNT), 5u) << "VBlanks in 5.5 periods starting right after one";
    EXPECT_GE(res(VB_WINDOW_CYCLES), 5 * period + period / 2);
    EXPECT_EQ(vblank_count() - before, 1u + VB_FRAMES + 5u);
  }
}

// ---------------------------------------------------------------- root counters

TEST_F(GuestTiming, RootCounterClockSources) {
  for (int pal : {0, 1}) {
    SCOPED_TRACE(pal ? "PAL" : "NTSC");
    guest_machine_reset(&cpu);
    icache_init();
    vblank_set_standard(pal);
    ASSERT_TRUE(run(TCASE_TIMER_RATES));
    const uint32_t line = pal ? LINE_CYCLES_PAL : LINE_CYCLES_NTSC;
    // Cycles per tick of each configuration, in the program's table order.
    const uint32_t divisor[TIMING_RATE_COUNT] = {1, 5, 1, 1, line, 1, 1, 8};
    for (int i = 0; i < TIMING_RATE_COUNT; i++) {
      uint32_t ticks = res(RATE_WORDS * i + RATE_TICKS), elapsed = res(RATE_WORDS * i + RATE_ELAPSED);
      SCOPED_TRACE(testing::Message() << "counter " << res(RATE_WORDS * i + RATE_COUNTER) << " mode 0x" << std::hex
                                      << res(RATE_WORDS * i + RATE_MODE) << std::dec << ": " << ticks
                                      << " ticks in " << elapsed << " cycles");
      ASSERT_GT(ticks, 0u);
      // The counter starts a few cycles before the reference is first read and
      // is read a few cycles before it is read the last time.
      EXPECT_NEAR((double)ticks * divisor[i], (double)elapsed, divisor[i] + 40.0);
    }
  }
}

struct IrqCase {
  const char* name;
  uint32_t mode, target, preset, window;
  bool toggle, repeat, on_target;
};

TEST_F(GuestTiming, RootCounterInterrupts) {
  // Counter 2 at one tick per 8 cycles, except for the wrap case.
  const IrqCase cases[] = {
      {"pulse, repeat, target", 0x258, 100, 0, 8000, false, true, true},
      {"pulse, one-shot, target", 0x218, 100, 0, 8000, false, false, true},
      {"toggle, repeat, target", 0x2D8, 100, 0, 8000, true, true, true},
      {"pulse, one-shot, wrap", 0x020, 0x8000, 0xFF00, 1000, false, false, false},
  };
  for (const IrqCase& c : cases) {
    SCOPED_TRACE(c.name);
    guest_machine_reset(&cpu);
    icache_init();
    ASSERT_TRUE(run(TCASE_TIMER_IRQ, {c.mode, c.target, c.preset, c.window}));
    uint32_t events = res(TI_EVENTS), irqs = res(TI_IRQS), elapsed = res(TI_ELAPSED);
    uint32_t mode_end = res(TI_MODE_END), mode_again = res(TI_MODE_AGAIN);
    if (c.on_target) {
      // The target is reached every 100 ticks whatever the interrupt bits say;
      // the counter starts a little after the clock, so the last one may fall
      // just past the window.
      EXPECT_LE(events, elapsed / 800);
      EXPECT_GE(events + 1, elapsed / 800);
      EXPECT_LT(res(TI_MAX_VALUE), 100u) << "the value restarts at 0 on the target";
      EXPECT_EQ(res(TI_WRAPS), 0u);
      if (!c.repeat) {
        EXPECT_EQ(irqs, 1u);
        EXPECT_EQ(mode_end & 0x70u, 0u) << "the one interrupt clears bits 4-6";
      } else if (c.toggle) {
        EXPECT_EQ(irqs, (events + 1) / 2) << "toggle mode raises on every second event";
        for (uint32_t k = 0; k < events && k < TI_LINE_TRACE_LEN; k++)
          EXPECT_EQ(res(TI_LINE_TRACE + (int)k), k & 1) << "interrupt line after event " << k;
      } else {
        EXPECT_EQ(irqs, events);
        for (uint32_t k = 0; k < events && k < TI_LINE_TRACE_LEN; k++)
          EXPECT_EQ(res(TI_LINE_TRACE + (int)k), 1u) << "a pulse leaves the line released";
      }
      if (c.repeat) {
        EXPECT_TRUE(mode_end & (1u << 11)) << "target reached while the mode went unread";
        EXPECT_EQ(mode_end & 0x70u, c.mode & 0x70u);
      }
    } else {
      // The wrap 256 cycles in; reading the mode clears bit 12, so it is seen once.
      EXPECT_EQ(res(TI_WRAPS), 1u);
      EXPECT_EQ(irqs, 1u);
      EXPECT_EQ(events, 0u);
      EXPECT_EQ(mode_end & (1u << 5), 0u) << "one-shot wrap interrupt clears its enable";
    }
    EXPECT_EQ(mode_again & 0x1800u, 0u) << "the first read cleared bits 11 and 12";
  }
}

// ---------------------------------------------------------------- DMA

TEST_F(GuestTiming, OrderingTableClearAndCompletionInterrupts) {
  for (uint32_t i = 0; i < 16; i++) guest_poke32(OTC_BUF + 4 * i, 0xCCCCCCCCu);
  ASSERT_TRUE(run(TCASE_DMA_OTC));
  for (uint32_t i = 1; i < 16; i++)
    EXPECT_EQ(guest_peek32(OTC_BUF + 4 * i), (OTC_BUF + 4 * (i - 1)) & 0xFFFFFFu) << "entry " << i;
  EXPECT_EQ(guest_peek32(OTC_BUF), 0x00FFFFFFu) << "the lowest entry ends the table";
  EXPECT_EQ(guest_peek32(OTC_BUF1 - 4), 0x11111111u);
  EXPECT_EQ(guest_peek32(OTC_BUF1), 0x00FFFFFFu) << "BCR 1 writes only the end marker";
  EXPECT_EQ(guest_peek32(OTC_BUF1 + 4), 0x33333333u);

  EXPECT_EQ(res(OTC_ISTAT), 8u) << "completion raised IRQ 3";
  EXPECT_EQ(res(OTC_DICR_DONE), 0xC0C00000u) << "flag 6 and the composed bit 31";
  EXPECT_EQ(res(OTC_CHCR_DONE), 0x00000002u) << "start and trigger bits cleared";
  EXPECT_EQ(res(OTC_MADR_AFTER), OTC_BUF + 15 * 4) << "MADR is left where it was";
  EXPECT_EQ(res(OTC_DICR_ACKED), 0x00C00000u) << "a flag written as 1 is cleared";
  EXPECT_EQ(res(OTC_ISTAT_QUIET), 0u) << "no interrupt with the master enable off";
  EXPECT_EQ(res(OTC_DICR_QUIET), 0x00400000u) << "and no flag either";
  EXPECT_EQ(res(OTC_DICR_LATE), 0x00C00000u) << "enabling the master later finds nothing";
}

TEST_F(GuestTiming, GpuLinkedListHoldsTheCpuForItsWalk) {
  uint64_t gp0_before = gpu_gp0_write_count();
  ASSERT_TRUE(run(TCASE_GPU_LIST));
  // One end node costs 1 cycle, a node with k words k + 1, an empty node 1:
  // 4 nodes of 3 words cost 16 and 8 empty nodes 8. The store that starts a
  // list returns only once it has been walked.
  EXPECT_EQ(diff(GL_CYCLES + 1, GL_CYCLES + 0), 16 - 1);
  EXPECT_EQ(diff(GL_CYCLES + 2, GL_CYCLES + 0), 8 - 1);
  for (int l = 0; l < (int)GL_LISTS; l++) {
    EXPECT_EQ(res(GL_CHCR + l) & (1u << 24), 0u) << "list " << l << " done within its CHCR store";
    EXPECT_EQ(res(GL_MADR + l), 0x00FFFFFFu) << "list " << l;
  }
  EXPECT_EQ(gpu_gp0_write_count() - gp0_before, 2 * 12u) << "packet words reach GP0 (two passes)";
  EXPECT_EQ(res(GL_DICR) & 0x84000000u, 0x84000000u) << "channel 2 flag and bit 31";
  EXPECT_EQ(res(GL_ISTAT), 8u);
}

TEST_F(GuestTiming, BlockTransfersCompleteAfterTheirDeviceTime) {
  ASSERT_TRUE(run(TCASE_DMA_TIMING));
  // The words move at the start; the completion interrupt follows 48 cycles
  // a word later for the SPU and one cycle a word for the GPU. The guest sees
  // it within one pass of its polling loop.
  EXPECT_GE(res(DT_SPU_CYCLES), DT_SPU_WORDS * 48u);
  EXPECT_LE(res(DT_SPU_CYCLES), DT_SPU_WORDS * 48u + 40);
  EXPECT_GE(res(DT_GPU_CYCLES), (uint32_t)DT_GPU_WORDS);
  EXPECT_LE(res(DT_GPU_CYCLES), DT_GPU_WORDS + 40u);
  EXPECT_TRUE(res(DT_SPU_BUSY) & (1u << 24)) << "busy until completion";
  EXPECT_TRUE(res(DT_GPU_BUSY) & (1u << 24));
  EXPECT_EQ(res(DT_SPU_DICR) & 0x90000000u, 0x90000000u) << "channel 4 flag";
  EXPECT_EQ(res(DT_GPU_DICR) & 0x94000000u, 0x84000000u) << "channel 2 flag, channel 4's acknowledged";
  EXPECT_EQ(fake_spu_dma_written().size(), 2u * DT_SPU_WORDS) << "two passes";
}

// ---------------------------------------------------------------- interlocks

TEST_F(GuestTiming, MultiplyAndDivideStalls) {
  ASSERT_TRUE(run(TCASE_MULDIV));
  // Slot pairs of the program's table: the stall is the difference to the
  // same sequence with a no-op in place of the multiply or divide. A result
  // read right after the operation waits latency - 1 cycles (its own cycle
  // has passed); one cycle early costs nothing.
  struct Want {
    int slot, base;
    int32_t stall;
    const char* what;
  } want[] = {
      {1, 0, 7 - 1, "MULT 0x3FF"},
      {2, 0, 7 - 1, "MULT -0x400"},
      {3, 0, 10 - 1, "MULT 0x800"},
      {4, 0, 14 - 1, "MULT 0x100000"},
      {5, 0, 14 - 1, "MULT -0x100001"},
      {6, 0, 14 - 1, "MULTU 0xFFFFFFFF"},
      {7, 0, 7 - 1, "MULT -1"},
      {8, 0, 37 - 1, "DIV"},
      {9, 0, 37 - 1, "DIVU"},
      {11, 10, 3, "MFHI three cycles early"},
      {13, 12, 0, "MFHI one cycle early"},
      {15, 14, 3, "MFHI three cycles early after MULT 0x100000"},
      {16, 14, 0, "MFHI after the result is ready"},
  };
  for (const Want& w : want) EXPECT_EQ(diff(w.slot, w.base), w.stall) << w.what;
}

TEST_F(GuestTiming, GteInterlocks) {
  ASSERT_TRUE(run(TCASE_GTE));
  // RTPS occupies the GTE for 14 cycles, NCLIP for 7; the instruction right
  // after has already used one of them.
  EXPECT_EQ(diff(1, 0), 13) << "a second command waits for the first";
  EXPECT_EQ(diff(3, 2), 13) << "MTC2 waits while the GTE is busy";
  EXPECT_EQ(diff(5, 4), 13) << "CTC2 waits while the GTE is busy";
  EXPECT_EQ(diff(9, 0), 6) << "a command after NCLIP";
  // A read waits too; the instruction right after uses the value, so
  // nothing overlaps the wait.
  EXPECT_EQ(diff(7, 6), 13) << "MFC2 right after RTPS";
  EXPECT_EQ(diff(8, 6), 6) << "MFC2 right after NCLIP";
}

// ---------------------------------------------------------------- instruction cache

// The BIOS ROM routine "jr $ra; nop" as translated BIOS code runs it: the
// fetch hook before each uncached instruction, one cycle each.
void rom_return_body(CpuContext* cpu) {
  cpu_body_enter();
  cpu_fetch_hook(cpu, TIMING_ROM_ROUTINE);
  cpu_charge_cycles(1);
  cpu_fetch_hook(cpu, TIMING_ROM_ROUTINE + 4);
  cpu_charge_cycles(1);
  cpu->pc = 0;
}

TEST_F(GuestTiming, InstructionCacheFetchCosts) {
  synthetic_bios_begin();
  synthetic_bios_add(TIMING_ROM_ROUTINE & 0x1FFFFFFFu, rom_return_body);
  synthetic_bios_activate();
  ASSERT_TRUE(run(TCASE_ICACHE));
  const int32_t warm = (int32_t)res(IC_WARM);
  // Four lines entered at word 0 miss once each for 7 cycles; entered at word
  // 2 the first line costs 5 and fills only words 2 and 3.
  EXPECT_EQ((int32_t)res(IC_COLD) - warm, 4 * 7);
  EXPECT_EQ(diff(IC_MID_COLD, IC_MID_WARM), 5 + 3 * 7);
  // Uncached fetches pay 4 cycles for each of the 16 instructions every time.
  EXPECT_EQ((int32_t)res(IC_UNCACHED1) - warm, 16 * 4);
  EXPECT_EQ((int32_t)res(IC_UNCACHED2) - warm, 16 * 4);
  // An isolated store of 0 invalidated the first line; of 0xF, made it valid.
  EXPECT_EQ((int32_t)res(IC_AFTER_FLUSH) - warm, 7);
  EXPECT_EQ((int32_t)res(IC_AFTER_FILL), warm);
  EXPECT_EQ(res(IC_CACHE_CONTROL), 0x1E988u);
  // ROM fetches are uncached: 4 cycles an instruction, every time.
  EXPECT_EQ(diff(IC_ROM1, IC_SHORT_WARM), 2 * 4);
  EXPECT_EQ(diff(IC_ROM2, IC_SHORT_WARM), 2 * 4);
}

// ---------------------------------------------------------------- MDEC

TEST_F(GuestTiming, MdecFrameThroughDmaMatchesTheReference) {
  constexpr uint32_t kTables = 0x8013F000u, kIn = 0x80140000u, kOut = 0x80160000u;
  const int w = 32, h = 32;
  std::vector<uint16_t> stream = mdec_encode::encode_frame(mdec_ref::test_image(w, h), w, h, 2);
  std::vector<int16_t> scale = mdec_encode::scale_table();
  std::vector<uint8_t> lum = mdec_encode::quant_table(), chrom(lum);
  chrom[0] = 3;

  struct Case {
    int depth, is_signed, bit15;
  } cases[] = {{3, 0, 0}, {3, 1, 1}, {2, 0, 0}, {2, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " signed " << c.is_signed << " bit15 " << c.bit15);
    guest_machine_reset(&cpu);
    icache_init();
    mdec_reset();  // start-up self-tests; a mismatch would abort here

    std::vector<uint32_t> tables;
    tables.push_back(0x40000001u);
    for (int i = 0; i < 128; i += 4) {
      const uint8_t* s = i < 64 ? &lum[i] : &chrom[i - 64];
      tables.push_back((uint32_t)s[0] | s[1] << 8 | s[2] << 16 | (uint32_t)s[3] << 24);
    }
    tables.push_back(0x60000000u);
    for (int i = 0; i < 64; i += 2) tables.push_back((uint16_t)scale[i] | (uint32_t)(uint16_t)scale[i + 1] << 16);
    ASSERT_EQ(tables.size(), 66u);
    guest_place(kTables, tables);

    uint32_t words = (uint32_t)stream.size() / 2;
    std::vector<uint32_t> in(words + 1);
    in[0] = 0x20000000u | (uint32_t)c.depth << 27 | (uint32_t)c.is_signed << 26 | (uint32_t)c.bit15 << 25 | words;
    memcpy(&in[1], stream.data(), words * 4);
    guest_place(kIn, in);

    mdec_ref::RefDecoder ref{lum, chrom, scale, c.is_signed != 0, c.bit15 != 0, c.depth};
    std::vector<uint8_t> want = ref.frame(stream);
    ASSERT_EQ(want.size(), (size_t)(w * h * (c.depth == 2 ? 3 : 2)));
    uint32_t out_words = (uint32_t)want.size() / 4;

    ASSERT_TRUE(run(TCASE_MDEC, {kTables, kIn, (uint32_t)in.size(), kOut, out_words}));
    EXPECT_EQ(res(MD_TIMEOUT), 0u);
    EXPECT_EQ(memcmp(g_mem.ram + (kOut & 0x1FFFFF), want.data(), want.size()), 0) << "pixels as the reference";
    // Channel 1 moves a word per 14 cycles once the decode has its input.
    EXPECT_GE(res(MD_OUT_CYCLES), out_words * 14);
    EXPECT_LE(res(MD_OUT_CYCLES), out_words * 14 + (uint32_t)in.size() + 2000);
    EXPECT_EQ(res(MD_DICR) & 0x83000000u, 0x83000000u) << "both channels flagged";
    EXPECT_EQ(res(MD_ISTAT), 8u);
    EXPECT_TRUE(res(MD_STATUS_END) & (1u << 31)) << "no output left";
    EXPECT_EQ(g_mdec.decode_macroblocks, 4u);
    EXPECT_TRUE(mdec_active_recently(0)) << "a colour decode counts as a movie";
  }
}

// ---------------------------------------------------------------- idle skip

TEST_F(GuestTiming, IdleSkipJumpsAWaitLoopToTheNextEventButNeverOneThatStores) {
  constexpr uint32_t kIterations = 150000;
  struct Run {
    uint32_t lines;
    uint64_t insns, skips, skipped;
  };
  auto run_loop = [&](uint32_t storing, int skip) {
    guest_machine_reset(&cpu);
    icache_init();
    sched_idle_skip_set_enabled(skip);
    IdleSkipStats before = sched_idle_skip_stats();
    uint64_t insns = insns_run;
    EXPECT_TRUE(run(TCASE_IDLE_LOOP, {storing, kIterations}));
    IdleSkipStats after = sched_idle_skip_stats();
    EXPECT_EQ(res(IDLE_LEFT), 0u);
    EXPECT_TRUE(res(IDLE_ISTAT) & 1u) << "the loop outlasted a VBlank";
    return Run{res(IDLE_LINES), insns_run - insns, after.skips - before.skips,
               after.cycles_skipped - before.cycles_skipped};
  };
  Run plain = run_loop(0, 0);
  Run skipped = run_loop(0, 1);
  EXPECT_EQ(plain.skips, 0u);
  EXPECT_GE(skipped.skips, 1u);
  // The skip lands on the VBlank, the first event the guest can be woken by;
  // after it the VBlank is pending and nothing more is skipped.
  EXPECT_GT(skipped.skipped, VBLANK_PERIOD_NTSC / 2);
  EXPECT_LE(skipped.skipped, (uint64_t)VBLANK_PERIOD_NTSC);
  // The share of iterations not run is the share of the loop's time skipped.
  double total = (double)plain.lines * (double)LINE_CYCLES_NTSC;
  EXPECT_NEAR(1.0 - (double)skipped.insns / (double)plain.insns, (double)skipped.skipped / total, 0.02);
  // The guest cannot tell: the loop took as long by its line clock.
  EXPECT_NEAR((double)skipped.lines, (double)plain.lines, 1.0);

  Run storing = run_loop(1, 1);
  EXPECT_EQ(storing.skips, 0u) << "a loop that stores is never skipped";
}

}  // namespace
