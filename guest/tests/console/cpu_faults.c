/* Guest program for the faults a program can take and go on from, on a real
 * machine with our BIOS: misaligned loads and stores (address error, cause 4
 * and 5, BadVaddr), a jump to a misaligned target, the coprocessor rules
 * (LWC0/SWC0 while COP0 is usable do nothing; GTE instructions while SR.CU2
 * is clear raise coprocessor unusable with CE = 2) and an instruction fetch
 * from the scratchpad (instruction bus error, cause 6). The program's handler
 * sits in the A0 table's unresolved-exception slot and resumes past the
 * faulting instruction. Prints one line per failed check and
 * "faults: done, N failures". */
#include "../common/bios_calls.h"

STUB(bios_printf, 0xA0, 0x3F)
int bios_printf(const char* fmt, ...);

#define A0_SLOT_UNRESOLVED ((void* volatile*)0x80000300u)

static int failures;
static void check(int ok, const char* what, u32 got) {
  if (!ok) {
    failures++;
    bios_printf("faults: FAIL %s (got %x)\n", what, got);
  }
}

static volatile u32 seen_calls, seen_cause, seen_epc, seen_badvaddr;

/* Resumes past the instruction (past the branch and its slot when the fault
   was in a delay slot); a fault at the fetch of the scratchpad returns to ra. */
static void on_unresolved(void) {
  u32 cause, bad;
  __asm__ volatile("mfc0 %0, $13\n\tnop" : "=r"(cause));
  __asm__ volatile("mfc0 %0, $8\n\tnop" : "=r"(bad));
  u32* tcb = *(u32**)(*(u32*)0x80000108u);
  seen_calls++;
  seen_cause = cause;
  seen_badvaddr = bad;
  seen_epc = tcb[0x88 / 4];
  if (((cause >> 2) & 31) == 6)
    tcb[0x88 / 4] = tcb[(8 + 4 * 31) / 4];
  else
    tcb[0x88 / 4] += (cause & 0x80000000u) ? 8 : 4;
}

static void expect_fault(u32 calls_before, u32 code, u32 ce, u32 at, const char* what) {
  check(seen_calls == calls_before + 1, what, seen_calls - calls_before);
  check(((seen_cause >> 2) & 31) == code, "cause code", seen_cause);
  if (code == 11) check(((seen_cause >> 28) & 3) == ce, "CE names the coprocessor", seen_cause);
  check(seen_epc == at, "EPC names the instruction", seen_epc);
}

static u32 sr_get(void) {
  u32 v;
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(v));
  return v;
}
static void sr_set(u32 v) { __asm__ volatile("mtc0 %0, $12\n\tnop\n\tnop" : : "r"(v)); }

/* One instruction word at a known address, with a0 = base and v0 the
   destination of loads (set to a marker first); returns that address. */
#define RUN_AT(word, base, out)                                                                               \
  ({                                                                                                          \
    u32 at_;                                                                                                  \
    __asm__ volatile(".set push\n.set noreorder\nmove $a0, %2\nli $v0, 0x5EED\nla %0, 1f\nnop\n1: .word " #word \
                     "\nnop\nmove %1, $v0\n.set pop"                                                          \
                     : "=&r"(at_), "=&r"(out)                                                                 \
                     : "r"(base)                                                                              \
                     : "$a0", "$v0", "memory");                                                               \
    at_;                                                                                                      \
  })

static volatile u32 words[4] = {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u};

int main(void) {
  bios_printf("faults: start\n");
  *A0_SLOT_UNRESOLVED = (void*)on_unresolved;
  u32 n, at, out;
  u32 base = (u32)words;

  /* Address errors. */
  n = seen_calls;
  at = RUN_AT(0x8C820002, base, out); /* lw v0, 2(a0) */
  expect_fault(n, 4, 0, at, "lw v0, 2(a0)");
  check(seen_badvaddr == base + 2, "BadVaddr of the load", seen_badvaddr);
  check(out == 0x5EED, "a faulting load leaves its register alone", out);
  n = seen_calls;
  at = RUN_AT(0x84820001, base, out); /* lh v0, 1(a0) */
  expect_fault(n, 4, 0, at, "lh v0, 1(a0)");
  check(seen_badvaddr == base + 1, "BadVaddr of the halfword load", seen_badvaddr);
  n = seen_calls;
  at = RUN_AT(0x94820003, base, out); /* lhu v0, 3(a0) */
  expect_fault(n, 4, 0, at, "lhu v0, 3(a0)");
  n = seen_calls;
  at = RUN_AT(0xAC820001, base, out); /* sw v0, 1(a0) */
  expect_fault(n, 5, 0, at, "sw v0, 1(a0)");
  check(seen_badvaddr == base + 1, "BadVaddr of the store", seen_badvaddr);
  n = seen_calls;
  at = RUN_AT(0xA4820003, base, out); /* sh v0, 3(a0) */
  expect_fault(n, 5, 0, at, "sh v0, 3(a0)");
  check(words[0] == 0x11111111u && words[1] == 0x22222222u, "a faulting store writes nothing", words[0]);

  /* A 32-bit read of a halfword I/O register at an address that is not
     word-aligned (SPU voice register). */
  n = seen_calls;
  at = RUN_AT(0x8C82104A, 0x1F800000u, out); /* lw v0, 0x104A(a0) */
  expect_fault(n, 4, 0, at, "lw of 0x1F80104A");
  check(seen_badvaddr == 0x1F80104Au, "BadVaddr 0x1F80104A", seen_badvaddr);

  /* In a branch delay slot: EPC names the branch, Cause.BD is set. */
  n = seen_calls;
  u32 branch_at;
  __asm__ volatile(
      ".set push\n.set noreorder\nmove $a0, %1\nla %0, 1f\nnop\n1: bne $zero, $zero, 2f\nlw $v0, 2($a0)\n2: nop\n"
      ".set pop"
      : "=&r"(branch_at)
      : "r"(base)
      : "$a0", "$v0", "memory");
  expect_fault(n, 4, 0, branch_at, "a misaligned load in a delay slot");
  check((seen_cause & 0x80000000u) != 0, "Cause.BD for a fault in a delay slot", seen_cause);

  /* A jump to a misaligned target raises the error at the jump. */
  n = seen_calls;
  u32 jr_at;
  __asm__ volatile(".set push\n.set noreorder\nla $a0, 2f\naddiu $a0, $a0, 2\nla %0, 1f\nnop\n1: jr $a0\nnop\n"
                   "2: nop\n.set pop"
                   : "=&r"(jr_at)
                   :
                   : "$a0", "memory");
  expect_fault(n, 4, 0, jr_at, "jr to a misaligned target");
  check((seen_badvaddr & 3) == 2, "BadVaddr names the target", seen_badvaddr);

  /* LWC0 and SWC0 in kernel mode: COP0 is usable, nothing happens. */
  n = seen_calls;
  RUN_AT(0xC0820000, base, out); /* lwc0 $2, 0(a0) */
  RUN_AT(0xE0820004, base, out); /* swc0 $2, 4(a0) */
  check(seen_calls == n, "LWC0 and SWC0 with COP0 usable raise nothing", seen_calls - n);
  check(words[1] == 0x22222222u, "SWC0 stores nothing", words[1]);

  /* The GTE with SR.CU2 clear. */
  const u32 sr = sr_get();
  sr_set(sr & ~0x40000000u);
  const struct {
    u32 word;
    const char* what;
  } gte[] = {
      {0x48020000, "mfc2"}, {0x48420000, "cfc2"}, {0x48820000, "mtc2"}, {0x48C20000, "ctc2"},
      {0x4A180001, "rtps"}, {0x4A000000, "an unknown GTE function"},
  };
  for (u32 k = 0; k < sizeof gte / sizeof gte[0]; k++) {
    n = seen_calls;
    /* The word is patched into a RAM slot, then run there. */
    extern u32 gte_slot[];
    gte_slot[0] = gte[k].word;
    __asm__ volatile("" ::: "memory");
    u32 slot_at;
    __asm__ volatile(".set push\n.set noreorder\nla %0, gte_slot\njalr %0\nnop\n.set pop"
                     : "=&r"(slot_at)
                     :
                     : "$ra", "$v0", "memory");
    expect_fault(n, 11, 2, slot_at, gte[k].what);
  }
  n = seen_calls;
  at = RUN_AT(0xC8820000, base, out); /* lwc2 $2, 0(a0) */
  expect_fault(n, 11, 2, at, "lwc2");
  at = RUN_AT(0xE8820004, base, out); /* swc2 $2, 4(a0) */
  expect_fault(n + 1, 11, 2, at, "swc2");
  check(words[1] == 0x22222222u, "a refused SWC2 stores nothing", words[1]);
  sr_set(sr | 0x40000000u);
  n = seen_calls;
  u32 back;
  __asm__ volatile("li $t0, 0x1234\nmtc2 $t0, $9\nnop\nnop\nmfc2 %0, $9\nnop" : "=r"(back) : : "$t0");
  check(seen_calls == n, "with SR.CU2 set the GTE answers", seen_calls - n);
  check(back == 0x1234, "an IR1 written and read back", back);
  sr_set(sr);

  /* Code fetched from the scratchpad: an instruction bus error at its first
     word, whatever the words are (here jr ra; nop). */
  volatile u32* scratch = (volatile u32*)0x1F800000u;
  scratch[0] = 0x03E00008u;
  scratch[1] = 0;
  n = seen_calls;
  __asm__ volatile(".set push\n.set noreorder\nlui $t0, 0x1F80\njalr $t0\nnop\n.set pop" : : : "$t0", "$ra", "memory");
  expect_fault(n, 6, 0, 0x1F800000u, "a fetch from the scratchpad");

  bios_printf("faults: done, %d failures\n", failures);
  for (;;) {
  }
}

/* A RAM slot for GTE words: the word, then a return. */
__asm__(".data\n.align 2\n.globl gte_slot\ngte_slot:\n.word 0\njr $ra\nnop\n.text\n");
