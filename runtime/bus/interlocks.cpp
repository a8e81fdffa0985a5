/*
 * Times the multiply/divide unit and the GTE by storing in the CPU context the absolute cycle at
 * which each is ready. A start call sets that cycle, and a later stall call charges the clock for
 * what is left of the wait. Pending cycles are flushed first, because the comparisons use
 * g_sched.counter alone.
 */
#include "runtime/bus/interlocks.h"

#include "runtime/bus/sched.h"

// Setting bit 10 keeps __builtin_clz defined for 0. Magnitudes below 0x800 take 7 cycles, those
// below 0x100000 take 10 and the rest 14.
static uint32_t latency_of(uint32_t magnitude) {
  uint32_t lz = (uint32_t)__builtin_clz(magnitude | 0x400u);
  if (lz <= 11) return 14;
  if (lz <= 20) return 10;
  return 7;
}

// The XOR maps a negative operand to its complement without overflow: -2048 becomes 2047 and takes
// 7, while 2048 takes 10.
uint32_t cpu_mult_latency(int32_t operand) { return latency_of((uint32_t)(operand ^ (operand >> 31))); }
uint32_t cpu_multu_latency(uint32_t operand) { return latency_of(operand); }

// Under load acceleration an operation's latency shrinks like charged cycles,
// sharing the scheduler's carried fraction.
static uint32_t scaled(uint32_t latency) {
  uint32_t scale = g_sched.scale ? g_sched.scale : SCHED_SCALE_ONE;
  if (scale == SCHED_SCALE_ONE) return latency;
  // With a scale of 0x8000 and no carried fraction, a latency of 7 gives 3 and carries 0x8000, so
  // the next 7 gives 4.
  uint64_t c = (uint64_t)latency * scale + g_sched.fraction;
  g_sched.fraction = (uint32_t)(c & 0xFFFF);
  return (uint32_t)(c >> 16);
}

uint64_t cpu_muldiv_start(CpuContext* cpu, uint32_t latency) {
  sched_flush_pending();
  cpu->hilo_ready = g_sched.counter + scaled(latency);
  return cpu->hilo_ready;
}

void cpu_hilo_stall(CpuContext* cpu) {
  sched_flush_pending();
  uint64_t now = g_sched.counter;
  if (now >= cpu->hilo_ready) return;
  // A wait of a single cycle is dropped without a charge.
  if (cpu->hilo_ready == now + 1) {
    cpu->hilo_ready = now;
    return;
  }
  uint64_t d = cpu->hilo_ready - now;
  // The load delay runs down during the wait: 5 with a wait of 3 leaves 2. Register numbers above
  // 32 use slot 32.
  uint8_t& ld = cpu->load_delay[cpu->stall_reg < 33 ? cpu->stall_reg : 32];
  ld = ld > d ? (uint8_t)(ld - d) : 0;
  sched_charge_now((uint32_t)d);
}

static const uint8_t kGteLatency[64] = {
    14, 14, 0,  0, 0, 0, 7,  0, 0, 0, 0,  0,  5,  0, 0, 0,   // 0x00
    7,  7,  7,  18, 12, 0, 43, 0, 0, 0, 7, 16, 10, 0, 13, 0,  // 0x10
    29, 0,  0,  0, 0, 0, 0,  0, 4, 7, 16, 0,  0,  4, 4, 0,   // 0x20
    22, 0,  0,  0, 0, 0, 0,  0, 0, 0, 0,  0,  0,  4, 4, 38,  // 0x30
};

uint32_t cpu_gte_command_latency(uint32_t command_word) { return kGteLatency[command_word & 0x3F]; }

uint64_t cpu_gte_start(CpuContext* cpu, uint32_t latency) {
  sched_flush_pending();
  // A command still running is waited out first, so the new latency counts from its end.
  if (g_sched.counter < cpu->gte_ready) sched_charge_now((uint32_t)(cpu->gte_ready - g_sched.counter));
  cpu->gte_ready = g_sched.counter + scaled(latency);
  return cpu->gte_ready;
}

void cpu_gte_read_stall(CpuContext* cpu, uint32_t dest_reg) {
  sched_flush_pending();
  if (g_sched.counter < cpu->gte_ready) {
    uint32_t c = (uint32_t)(cpu->gte_ready - g_sched.counter);
    cpu->pending_load_latency = c;
    sched_charge_now(c);
  } else {
    cpu->pending_load_latency = 0;
  }
  cpu->pending_load_reg = (uint8_t)dest_reg;
}

void cpu_gte_busy_stall(CpuContext* cpu) {
  sched_flush_pending();
  if (g_sched.counter < cpu->gte_ready) sched_charge_now((uint32_t)(cpu->gte_ready - g_sched.counter));
}
