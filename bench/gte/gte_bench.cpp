// GTE throughput: perspective transforms of three vertices (RTPT) and
// lit, depth-cued colours of three vertices (NCDT), with register files
// typical of a game's 3D scene.
#include <benchmark/benchmark.h>

#include <cstring>

#include "gte/gte.h"

// Times three GTE command runs, each on its own CpuContext that scene() clears and fills through
// the register write calls before the timed loop starts. pack() builds the paired 16-bit registers
// with its first argument in the low half; the uint16_t casts keep a negative low value from
// spreading sign bits into the high half, so pack(-120, 80) gives 0x0050FF88. One item in the
// report is one command, which covers three vertices.
static uint32_t pack(int lo, int hi) { return (uint32_t)(uint16_t)lo | ((uint32_t)(uint16_t)hi << 16); }

static void scene(CpuContext* cpu) {
  // The callers pass uninitialised stack objects, and L31_32 is not written below, so the third
  // light row relies on this zero.
  memset(cpu, 0, sizeof *cpu);
  // A slightly rotated camera, a translation that puts the model in front,
  // and a screen centred at 160,120.
  gte_write_control(cpu, GTE_RT11_12, pack(0xFB0, 0x120));
  gte_write_control(cpu, GTE_RT13_21, pack(-0x80, -0x110));
  gte_write_control(cpu, GTE_RT22_23, pack(0xFA0, 0x200));
  gte_write_control(cpu, GTE_RT31_32, pack(0x90, -0x1F0));
  gte_write_control(cpu, GTE_RT33, 0xFC0);
  gte_write_control(cpu, GTE_TRX, 40);
  gte_write_control(cpu, GTE_TRY, -25);
  // This offset outweighs the vertices' own z of -40 to 60, keeping the divide far from its
  // overflow at H >= 2 * SZ. Vertex 0 ends up near x -74, z 1845, so its screen x is about 160 -
  // 300 * 74 / 1845 = 148.
  gte_write_control(cpu, GTE_TRZ, 1800);
  gte_write_control(cpu, GTE_OFX, 160 << 16);
  gte_write_control(cpu, GTE_OFY, 120 << 16);
  gte_write_control(cpu, GTE_H, 300);
  gte_write_control(cpu, GTE_DQA, (uint32_t)-0x2F0);
  gte_write_control(cpu, GTE_DQB, 0x1400000);
  gte_write_control(cpu, GTE_L11_12, pack(0x800, -0x400));
  gte_write_control(cpu, GTE_L13_21, pack(0xB00, 0));
  gte_write_control(cpu, GTE_L22_23, pack(0, 0));
  gte_write_control(cpu, GTE_L33, 0);
  gte_write_control(cpu, GTE_LR1_2, pack(0x1000, 0x800));
  gte_write_control(cpu, GTE_LR3_G1, pack(0, 0x1000));
  gte_write_control(cpu, GTE_LG2_3, pack(0x800, 0));
  gte_write_control(cpu, GTE_LB1_2, pack(0x1000, 0x800));
  gte_write_control(cpu, GTE_LB3, 0);
  gte_write_control(cpu, GTE_RBK, 0x200);
  gte_write_control(cpu, GTE_GBK, 0x200);
  gte_write_control(cpu, GTE_BBK, 0x280);
  gte_write_control(cpu, GTE_RFC, 0x40);
  gte_write_control(cpu, GTE_GFC, 0x40);
  gte_write_control(cpu, GTE_BFC, 0x60);
  gte_write_data(cpu, GTE_VXY0, pack(-120, 80));
  gte_write_data(cpu, GTE_VZ0, 60);
  gte_write_data(cpu, GTE_VXY1, pack(130, 75));
  gte_write_data(cpu, GTE_VZ1, -40);
  gte_write_data(cpu, GTE_VXY2, pack(10, -140));
  gte_write_data(cpu, GTE_VZ2, 20);
  gte_write_data(cpu, GTE_RGBC, 0x30808080);
  gte_write_data(cpu, GTE_IR0, 0x400);
}

static void BM_Rtpt(benchmark::State& state) {
  CpuContext cpu;
  scene(&cpu);
  for (auto _ : state) {
    gte_execute(&cpu, GTE_CMD_RTPT | GTE_CMD_SF);
    benchmark::DoNotOptimize(cpu.cop2_data[GTE_SXY2]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rtpt);

static void BM_Ncdt(benchmark::State& state) {
  CpuContext cpu;
  // Must run before the normals are written, because it fills the same vector registers with model
  // positions.
  scene(&cpu);
  // Light vectors are normals here: unit length in 1.3.12.
  gte_write_data(&cpu, GTE_VXY0, pack(0, 0x1000));
  gte_write_data(&cpu, GTE_VZ0, 0);
  gte_write_data(&cpu, GTE_VXY1, pack(0xB50, 0xB50));
  gte_write_data(&cpu, GTE_VZ1, 0);
  gte_write_data(&cpu, GTE_VXY2, pack(0x93C, -0x93C));
  gte_write_data(&cpu, GTE_VZ2, 0x93C);
  for (auto _ : state) {
    // LM clamps negative light results to 0. The first normal gives 0x1000 * -0x400, so it gets
    // background light only; the other two face the light.
    gte_execute(&cpu, GTE_CMD_NCDT | GTE_CMD_SF | GTE_CMD_LM);
    benchmark::DoNotOptimize(cpu.cop2_data[GTE_RGB2]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ncdt);

// gte_command adds the timing interlock to the executor.
static void BM_RtptCommand(benchmark::State& state) {
  CpuContext cpu;
  scene(&cpu);
  for (auto _ : state) {
    gte_command(&cpu, GTE_CMD_RTPT | GTE_CMD_SF);
    benchmark::DoNotOptimize(cpu.gte_ready);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtptCommand);
