// Measures the machine's timing from the guest's side: VBlank periods, root
// counter rates and interrupts, DMA completions, GPU linked-list holds, CPU
// interlocks, instruction-cache fetch costs, MDEC decodes through DMA and a
// wait loop. The host picks the case and checks what is left in the results.
#include "guest/tests/timing/timing.h"

typedef unsigned int u32;
typedef int s32;

#define IO(a) (*(volatile u32*)(a))
#define I_STAT IO(0x1F801070u)
#define I_MASK IO(0x1F801074u)
#define TMR_VAL(n) IO(0x1F801100u + 16u * (n))
#define TMR_MODE(n) IO(0x1F801104u + 16u * (n))
#define TMR_TGT(n) IO(0x1F801108u + 16u * (n))
#define MADR(c) IO(0x1F801080u + 16u * (c))
#define BCR(c) IO(0x1F801084u + 16u * (c))
#define CHCR(c) IO(0x1F801088u + 16u * (c))
#define DPCR IO(0x1F8010F0u)
#define DICR IO(0x1F8010F4u)
#define MDEC_DATA IO(0x1F801820u)
#define MDEC_CTRL IO(0x1F801824u)

static volatile u32* const args = (volatile u32*)TIMING_ARGS_ADDR;
static volatile u32* const res = (volatile u32*)TIMING_RESULT_ADDR;

// A 32-bit cycle clock from a 16-bit counter on the system clock. It must be
// read at least once every 65536 cycles so that no wrap goes unseen.
struct Clock {
  u32 n, hi, last;
};
static void clk_start(struct Clock* c, u32 n) {
  TMR_MODE(n) = 0;  // system clock, free running; the write zeroes the value
  c->n = n;
  c->hi = 0;
  c->last = 0;
}
static u32 clk_now(struct Clock* c) {
  u32 v = TMR_VAL(c->n) & 0xFFFFu;
  if (v < c->last) c->hi += 0x10000u;
  c->last = v;
  return c->hi | v;
}

// ---------------------------------------------------------------- VBlank

static void case_vblank(void) {
  struct Clock c;
  clk_start(&c, 2);
  I_STAT = ~1u;
  while (!(I_STAT & 1u)) clk_now(&c);
  u32 prev = clk_now(&c);
  I_STAT = ~1u;
  for (u32 k = 0; k < VB_FRAMES; k++) {
    while (!(I_STAT & 1u)) clk_now(&c);
    u32 t = clk_now(&c);
    I_STAT = ~1u;
    res[VB_INTERVAL0 + k] = t - prev;
    prev = t;
  }
  u32 window = args[1], start = clk_now(&c), count = 0, now;
  while ((now = clk_now(&c)) - start < window) {
    if (I_STAT & 1u) {
      count++;
      I_STAT = ~1u;
    }
  }
  res[VB_WINDOW_COUNT] = count;
  res[VB_WINDOW_CYCLES] = now - start;
}

// ---------------------------------------------------------------- root counters

static const struct {
  u32 n, mode;
} rate_cfg[TIMING_RATE_COUNT] = {
#define X(n, m) {n, m},
    TIMING_RATE_CONFIGS
#undef X
};

static void case_timer_rates(void) {
  for (u32 i = 0; i < TIMING_RATE_COUNT; i++) {
    u32 n = rate_cfg[i].n, mode = rate_cfg[i].mode;
    struct Clock c;
    clk_start(&c, n == 2 ? 0 : 2);
    // The line clock is slow: give it enough lines to tell NTSC from PAL.
    u32 window = (n == 1 && (mode & 0x100u)) ? 400000u : 20000u;
    TMR_MODE(n) = mode;
    u32 t0 = clk_now(&c);
    while (clk_now(&c) - t0 < window) {
    }
    u32 v = TMR_VAL(n) & 0xFFFFu;
    u32 t1 = clk_now(&c);
    res[RATE_WORDS * i + RATE_TICKS] = v;
    res[RATE_WORDS * i + RATE_ELAPSED] = t1 - t0;
    res[RATE_WORDS * i + RATE_COUNTER] = n;
    res[RATE_WORDS * i + RATE_MODE] = mode;
  }
}

static void case_timer_irq(void) {
  u32 mode = args[1], target = args[2], preset = args[3], window = args[4];
  struct Clock c;
  clk_start(&c, 0);
  TMR_TGT(2) = target;
  I_STAT = ~(1u << 6);
  u32 t0 = clk_now(&c);
  TMR_MODE(2) = mode;
  if (preset) TMR_VAL(2) = preset;
  u32 events = 0, wraps = 0, irqs = 0, maxv = 0, now;
  while ((now = clk_now(&c)) - t0 < window) {
    u32 m = TMR_MODE(2);
    u32 v = TMR_VAL(2) & 0xFFFFu;
    if (v > maxv) maxv = v;
    if (m & (1u << 11)) {
      if (events < TI_LINE_TRACE_LEN) res[TI_LINE_TRACE + events] = (m >> 10) & 1u;
      events++;
    }
    if (m & (1u << 12)) wraps++;
    if (I_STAT & (1u << 6)) {
      irqs++;
      I_STAT = ~(1u << 6);
    }
  }
  res[TI_EVENTS] = events;
  res[TI_WRAPS] = wraps;
  res[TI_IRQS] = irqs;
  res[TI_ELAPSED] = now - t0;
  res[TI_MAX_VALUE] = maxv;
  // Let a little time pass unread, then read the mode twice.
  u32 t1 = clk_now(&c);
  while (clk_now(&c) - t1 < window / 4) {
  }
  res[TI_MODE_END] = TMR_MODE(2);
  res[TI_MODE_AGAIN] = TMR_MODE(2);
}

// ---------------------------------------------------------------- DMA

static void case_dma_otc(void) {
  DPCR |= 1u << 27;
  DICR = (1u << 23) | (1u << 22);
  I_STAT = ~8u;
  MADR(6) = OTC_BUF + 15u * 4u;
  BCR(6) = 16;
  CHCR(6) = 0x11000002u;
  res[OTC_ISTAT] = I_STAT & 8u;
  res[OTC_DICR_DONE] = DICR;
  res[OTC_CHCR_DONE] = CHCR(6);
  res[OTC_MADR_AFTER] = MADR(6);
  DICR = (1u << 23) | (1u << 22) | (1u << 30);  // a flag written as 1 is acknowledged
  res[OTC_DICR_ACKED] = DICR;
  I_STAT = ~8u;

  IO(OTC_BUF1 - 4u) = 0x11111111u;
  IO(OTC_BUF1) = 0x22222222u;
  IO(OTC_BUF1 + 4u) = 0x33333333u;
  DICR = 1u << 22;  // channel enabled, master enable off
  MADR(6) = OTC_BUF1 + 2u;
  BCR(6) = 1;
  CHCR(6) = 0x11000002u;
  res[OTC_ISTAT_QUIET] = I_STAT & 8u;
  res[OTC_DICR_QUIET] = DICR;
  DICR = (1u << 23) | (1u << 22);
  res[OTC_DICR_LATE] = DICR;
}

static void case_gpu_list(void) {
  DPCR |= 1u << 11;
  DICR = (1u << 23) | (1u << 18);
  I_STAT = ~8u;
  const u32 heads[GL_LISTS] = {GL_BASE, GL_BASE + 0x100u, GL_BASE + 0x200u};
  IO(heads[0]) = 0x00FFFFFFu;
  for (u32 i = 0; i < 4; i++) {
    u32 node = heads[1] + 16u * i, next = i == 3 ? 0xFFFFFFu : (node + 16u) & 0xFFFFFFu;
    IO(node) = (3u << 24) | next;
    IO(node + 4u) = 0;  // GP0 no-operation words
    IO(node + 8u) = 0;
    IO(node + 12u) = 0;
  }
  for (u32 i = 0; i < 8; i++) {
    u32 node = heads[2] + 4u * i, next = i == 7 ? 0xFFFFFFu : (node + 4u) & 0xFFFFFFu;
    IO(node) = next;
  }
  struct Clock c;
  clk_start(&c, 0);
  // The first pass fills the instruction cache; the second is kept.
  for (u32 pass = 0; pass < 2; pass++) {
    for (u32 l = 0; l < GL_LISTS; l++) {
      MADR(2) = heads[l];
      BCR(2) = 0;
      u32 t0 = clk_now(&c);
      CHCR(2) = 0x01000401u;  // linked list from RAM; the CPU is held until it ends
      u32 t1 = clk_now(&c);
      res[GL_CYCLES + l] = t1 - t0;
      res[GL_CHCR + l] = CHCR(2);
      res[GL_MADR + l] = MADR(2);
    }
  }
  res[GL_DICR] = DICR;
  res[GL_ISTAT] = I_STAT & 8u;
}

// Starts a channel and polls for its completion interrupt; returns the cycles.
static u32 timed_completion(u32 ch, u32 chcr, struct Clock* c, u32* busy) {
  u32 t0 = clk_now(c), t1;
  CHCR(ch) = chcr;
  *busy = CHCR(ch);
  for (u32 i = 0; i < 100000u; i++) {
    t1 = clk_now(c);
    if (I_STAT & 8u) break;
  }
  return t1 - t0;
}

static void case_dma_timing(void) {
  DPCR |= (1u << 19) | (1u << 11);
  DICR = (1u << 23) | (1u << 20) | (1u << 18);
  I_STAT = ~8u;
  struct Clock c;
  clk_start(&c, 2);
  for (u32 i = 0; i < DT_GPU_WORDS; i++) IO(DT_BUF + 4u * i) = 0;  // GP0 no-operations
  // The first pass fills the instruction cache; the second is kept.
  for (u32 pass = 0; pass < 2; pass++) {
    u32 busy;
    MADR(4) = DT_BUF;
    BCR(4) = (1u << 16) | DT_SPU_WORDS;
    res[DT_SPU_CYCLES] = timed_completion(4, 0x01000201u, &c, &busy);
    res[DT_SPU_BUSY] = busy;
    res[DT_SPU_DICR] = DICR;
    DICR = (1u << 23) | (1u << 20) | (1u << 18) | (1u << 28);
    I_STAT = ~8u;
    MADR(2) = DT_BUF;
    BCR(2) = (1u << 16) | DT_GPU_WORDS;
    res[DT_GPU_CYCLES] = timed_completion(2, 0x01000201u, &c, &busy);
    res[DT_GPU_BUSY] = busy;
    res[DT_GPU_DICR] = DICR;
    DICR = (1u << 23) | (1u << 20) | (1u << 18) | (1u << 26);
    I_STAT = ~8u;
  }
}

// ---------------------------------------------------------------- interlocks

// Cycles of: timer read, 8 settling no-ops, OP, GAP no-ops, READ, timer read.
// Counter 2 runs on the system clock; only differences between sequences with
// the same shape mean anything.
#define SEQ(name, op, gap, read)                                                          \
  __attribute__((noinline)) static u32 name(u32 a, u32 b) {                               \
    u32 t0, t1, r;                                                                        \
    __asm__ volatile(".set push\n.set noreorder\n"                                        \
                     "lw %0, 0(%3)\n"                                                     \
                     ".rept 8\nnop\n.endr\n" op "\n"                                      \
                     ".rept " #gap "\nnop\n.endr\n" read " %2\n"                          \
                     "lw %1, 0(%3)\n"                                                     \
                     "nop\n.set pop\n"                                                    \
                     : "=&r"(t0), "=&r"(t1), "=&r"(r)                                     \
                     : "r"(0x1F801120u), "r"(a), "r"(b)                                   \
                     : "hi", "lo", "memory");                                             \
    (void)r;                                                                              \
    return (t1 - t0) & 0xFFFFu;                                                           \
  }

SEQ(base_0, "nop", 0, "mflo")
SEQ(mult_0, "mult %4, %5", 0, "mflo")
SEQ(multu_0, "multu %4, %5", 0, "mflo")
SEQ(div_0, "div $zero, %4, %5", 0, "mflo")
SEQ(divu_0, "divu $zero, %4, %5", 0, "mflo")
SEQ(base_3, "nop", 3, "mfhi")
SEQ(mult_3, "mult %4, %5", 3, "mfhi")
SEQ(base_5, "nop", 5, "mfhi")
SEQ(mult_5, "mult %4, %5", 5, "mfhi")
SEQ(base_10, "nop", 10, "mfhi")
SEQ(mult_10, "mult %4, %5", 10, "mfhi")

typedef u32 (*SeqFn)(u32, u32);
static const struct {
  SeqFn fn;
  u32 a, b;
} muldiv_cases[] = {
    {base_0, 0, 0},           {mult_0, 0x3FF, 3},        {mult_0, (u32)-0x400, 3}, {mult_0, 0x800, 3},
    {mult_0, 0x100000, 3},    {mult_0, (u32)-0x100001, 3}, {multu_0, 0xFFFFFFFFu, 3}, {mult_0, 0xFFFFFFFFu, 3},
    {div_0, 1000, 7},         {divu_0, 1000, 7},         {base_3, 0, 0},           {mult_3, 0x3FF, 3},
    {base_5, 0, 0},           {mult_5, 0x3FF, 3},        {base_10, 0, 0},          {mult_10, 0x100000, 3},
    {mult_10, 0x3FF, 3},
};

static void run_table_twice(void) {
  // The first pass fills the instruction cache; the second is kept.
  for (u32 pass = 0; pass < 2; pass++)
    for (u32 i = 0; i < sizeof muldiv_cases / sizeof muldiv_cases[0]; i++)
      res[i] = muldiv_cases[i].fn(muldiv_cases[i].a, muldiv_cases[i].b);
}

static void case_muldiv(void) {
  TMR_MODE(2) = 0;
  run_table_twice();
}

// GTE: the command words and moves as raw instruction words.
#define GTE_RTPS ".word 0x4A180001"   // 14 cycles
#define GTE_NCLIP ".word 0x4B400006"  // 7 cycles
#define MFC2_T2_R7 ".word 0x480A3800" // mfc2 $10, $7
#define MTC2_Z_R0 ".word 0x48800000"  // mtc2 $0, $0
#define CTC2_Z_R0 ".word 0x48C00000"  // ctc2 $0, $0

#define GSEQ(name, first, second)                                                         \
  __attribute__((noinline)) static u32 name(void) {                                       \
    u32 t0, t1;                                                                           \
    __asm__ volatile(".set push\n.set noreorder\n"                                        \
                     "lw %0, 0(%2)\n"                                                     \
                     ".rept 8\nnop\n.endr\n" first "\n" second "\n"                       \
                     "addu $11, $10, $zero\n"                                             \
                     "lw %1, 0(%2)\n"                                                     \
                     "nop\n.set pop\n"                                                    \
                     : "=&r"(t0), "=&r"(t1)                                               \
                     : "r"(0x1F801120u)                                                   \
                     : "$10", "$11", "memory");                                           \
    return (t1 - t0) & 0xFFFFu;                                                           \
  }

GSEQ(g_base_cmd, "nop", GTE_RTPS)
GSEQ(g_cmd_cmd, GTE_RTPS, GTE_RTPS)
GSEQ(g_base_mtc2, "nop", MTC2_Z_R0)
GSEQ(g_cmd_mtc2, GTE_RTPS, MTC2_Z_R0)
GSEQ(g_base_ctc2, "nop", CTC2_Z_R0)
GSEQ(g_cmd_ctc2, GTE_RTPS, CTC2_Z_R0)
GSEQ(g_base_mfc2, "nop", MFC2_T2_R7)
GSEQ(g_cmd_mfc2, GTE_RTPS, MFC2_T2_R7)
GSEQ(g_nclip_mfc2, GTE_NCLIP, MFC2_T2_R7)
GSEQ(g_nclip_cmd, GTE_NCLIP, GTE_RTPS)

static u32 (*const gte_cases[])(void) = {g_base_cmd, g_cmd_cmd,  g_base_mtc2, g_cmd_mtc2,   g_base_ctc2,
                                         g_cmd_ctc2, g_base_mfc2, g_cmd_mfc2, g_nclip_mfc2, g_nclip_cmd};

static void case_gte(void) {
  // The GTE answers only with SR.CU2 set, as a program's start-up sets it.
  u32 sr;
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(sr));
  __asm__ volatile("mtc0 %0, $12\n\tnop\n\tnop" : : "r"(sr | 0x40000000u));
  TMR_MODE(2) = 0;
  for (u32 pass = 0; pass < 2; pass++)
    for (u32 i = 0; i < sizeof gte_cases / sizeof gte_cases[0]; i++) res[i] = gte_cases[i]();
}

// ---------------------------------------------------------------- instruction cache

// Two 16-word routines on their own lines of a 4 KiB-aligned page, and the
// timed caller beside them, so nothing else competes for their cache lines.
void probe_a(void);
void probe_b(void);
void probe_warm(void);
u32 call_timed(void (*fn)(void));
__asm__(".section .text.icache_probe,\"ax\",@progbits\n"
        ".set push\n.set noreorder\n"
        ".balign 4096\n"
        ".globl probe_a\nprobe_a:\n"
        ".rept 14\nnop\n.endr\n"
        "jr $ra\nnop\n"
        "nop\nnop\n"  // probe_b starts at word 2 of its first line
        ".globl probe_b\nprobe_b:\n"
        ".rept 12\nnop\n.endr\n"
        "jr $ra\nnop\n"
        ".globl probe_warm\nprobe_warm:\n"
        "jr $ra\nnop\n"
        ".balign 16\n"
        ".globl call_timed\ncall_timed:\n"
        "addiu $sp, $sp, -8\n"
        "sw $ra, 4($sp)\n"
        "lui $t9, 0x1F80\n"
        "lw $t0, 0x1120($t9)\n"
        ".rept 8\nnop\n.endr\n"
        "jalr $a0\nnop\n"
        "lw $t1, 0x1120($t9)\n"
        "nop\n"
        "subu $v0, $t1, $t0\n"
        "andi $v0, $v0, 0xFFFF\n"
        "lw $ra, 4($sp)\n"
        "jr $ra\n"
        "addiu $sp, $sp, 8\n"
        ".set pop\n"
        ".text\n");

// A store made with the Isolate Cache bit set, with cache control 0x804: it
// writes the tags of addr's line instead of memory.
__attribute__((noinline)) static void tag_store(u32 addr, u32 value) {
  __asm__ volatile(".set push\n.set noreorder\n"
                   "lui $t9, 0xFFFE\n"
                   "lw $t2, 0x130($t9)\n"
                   "li $t3, 0x804\n"
                   "sw $t3, 0x130($t9)\n"
                   "mfc0 $t4, $12\n"
                   "lui $t5, 1\n"
                   "or $t5, $t4, $t5\n"
                   "mtc0 $t5, $12\n"
                   "nop\nnop\n"
                   "sw %1, 0(%0)\n"
                   "mtc0 $t4, $12\n"
                   "nop\nnop\n"
                   "sw $t2, 0x130($t9)\n"
                   ".set pop\n"
                   :
                   : "r"(addr), "r"(value)
                   : "$10", "$11", "$12", "$13", "$25", "memory");
}

static void case_icache(void) {
  TMR_MODE(2) = 0;
  IO(0xFFFE0130u) = 0x1E988u;
  call_timed(probe_warm);
  call_timed(probe_warm);  // the caller's own lines are now cached
  res[IC_COLD] = call_timed(probe_a);
  res[IC_WARM] = call_timed(probe_a);
  res[IC_MID_COLD] = call_timed(probe_b);
  res[IC_MID_WARM] = call_timed(probe_b);
  void (*uncached)(void) = (void (*)(void))(((u32)probe_a & 0x1FFFFFFFu) | 0xA0000000u);
  res[IC_UNCACHED1] = call_timed(uncached);
  res[IC_UNCACHED2] = call_timed(uncached);
  tag_store((u32)probe_a, 0);
  res[IC_AFTER_FLUSH] = call_timed(probe_a);
  tag_store((u32)probe_a, 0);
  tag_store((u32)probe_a, 0xF);
  res[IC_AFTER_FILL] = call_timed(probe_a);
  res[IC_CACHE_CONTROL] = IO(0xFFFE0130u);
  res[IC_SHORT_WARM] = call_timed(probe_warm);
  void (*rom)(void) = (void (*)(void))TIMING_ROM_ROUTINE;
  res[IC_ROM1] = call_timed(rom);
  res[IC_ROM2] = call_timed(rom);
}

// ---------------------------------------------------------------- MDEC

static int wait_idle(u32 c, struct Clock* clk, u32* at) {
  for (u32 i = 0; i < 4000000u; i++) {
    u32 t = clk_now(clk);
    if (!(CHCR(c) & (1u << 24))) {
      if (at) *at = t;
      return 1;
    }
  }
  return 0;
}

static void case_mdec(void) {
  u32 tables = args[TIMING_MDEC_TABLES], in = args[TIMING_MDEC_IN], in_words = args[TIMING_MDEC_IN_WORDS];
  u32 out = args[TIMING_MDEC_OUT], out_words = args[TIMING_MDEC_OUT_WORDS];
  struct Clock c;
  clk_start(&c, 2);
  MDEC_CTRL = 0x80000000u;  // reset
  MDEC_CTRL = 0x60000000u;  // both DMA requests on
  DPCR |= (1u << 3) | (1u << 7);
  DICR = (1u << 23) | (1u << 16) | (1u << 17);
  I_STAT = ~8u;
  u32 timeout = 0;
  // Quantisation and scale tables through channel 0.
  MADR(0) = tables;
  BCR(0) = (1u << 16) | 66u;
  CHCR(0) = 0x01000201u;
  if (!wait_idle(0, &c, 0)) timeout = 1;
  DICR = (1u << 23) | (1u << 16) | (1u << 17) | (1u << 24);
  I_STAT = ~8u;
  // Output channel first, then the decode command and its data.
  MADR(1) = out;
  BCR(1) = ((out_words / 32u) << 16) | 32u;
  u32 t0 = clk_now(&c), t1 = t0;
  CHCR(1) = 0x01000200u;
  MADR(0) = in;
  BCR(0) = (1u << 16) | in_words;
  CHCR(0) = 0x01000201u;
  if (!wait_idle(1, &c, &t1)) timeout = 1;
  if (!wait_idle(0, &c, 0)) timeout = 1;
  res[MD_TIMEOUT] = timeout;
  res[MD_OUT_CYCLES] = t1 - t0;
  res[MD_STATUS_END] = MDEC_CTRL;
  res[MD_DICR] = DICR;
  res[MD_ISTAT] = I_STAT & 8u;
}

// ---------------------------------------------------------------- idle loop

static volatile u32 idle_word;

static void case_idle_loop(void) {
  u32 storing = args[1], n = args[2];
  I_STAT = 0;
  I_MASK = 1;            // only the VBlank may end a wait
  TMR_MODE(1) = 0x100u;  // line clock: survives a skip of a whole frame
  u32 l0 = TMR_VAL(1) & 0xFFFFu;
  if (storing) {
    __asm__ volatile(".set push\n.set noreorder\n"
                     "1: sw $zero, 0(%1)\n"
                     "addiu %0, %0, -1\n"
                     "bnez %0, 1b\n"
                     "nop\n.set pop\n"
                     : "+r"(n)
                     : "r"(&idle_word)
                     : "memory");
  } else {
    u32 scratch;
    __asm__ volatile(".set push\n.set noreorder\n"
                     "1: lw %1, 0(%2)\n"
                     "addiu %0, %0, -1\n"
                     "bnez %0, 1b\n"
                     "nop\n.set pop\n"
                     : "+r"(n), "=&r"(scratch)
                     : "r"(&idle_word)
                     : "memory");
  }
  u32 l1 = TMR_VAL(1) & 0xFFFFu;
  res[IDLE_LINES] = (l1 - l0) & 0xFFFFu;
  res[IDLE_ISTAT] = I_STAT;
  res[IDLE_LEFT] = n;
}

int main(void) {
  switch (args[0]) {
    case TCASE_VBLANK: case_vblank(); break;
    case TCASE_TIMER_RATES: case_timer_rates(); break;
    case TCASE_TIMER_IRQ: case_timer_irq(); break;
    case TCASE_DMA_OTC: case_dma_otc(); break;
    case TCASE_GPU_LIST: case_gpu_list(); break;
    case TCASE_MULDIV: case_muldiv(); break;
    case TCASE_GTE: case_gte(); break;
    case TCASE_ICACHE: case_icache(); break;
    case TCASE_MDEC: case_mdec(); break;
    case TCASE_IDLE_LOOP: case_idle_loop(); break;
    case TCASE_DMA_TIMING: case_dma_timing(); break;
    default: return 1;
  }
  return 0;
}
