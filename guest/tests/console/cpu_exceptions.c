/* Guest program for CPU exceptions on a real machine with our BIOS: an
 * undefined COP0 operation is ignored; a COP1 instruction while COP1 is not
 * usable and a reserved instruction go to the kernel's exception handler,
 * which calls the unresolved-exception entry of the A0 table (slot 0x40 at
 * 0x200 + 0x40 * 4), where this program hooks its own handler. Prints one
 * line per failed check and "cpu: done, N failures"; then, with the kernel's
 * own entry back in the slot, raises one more exception, which the kernel
 * reports before it halts. */
#include "../common/bios_calls.h"

STUB(bios_printf, 0xA0, 0x3F)
int bios_printf(const char* fmt, ...);

#define A0_SLOT_UNRESOLVED ((void* volatile*)0x80000300u)

static int failures;
static void check(int ok, const char* what, u32 got) {
  if (!ok) {
    failures++;
    bios_printf("cpu: FAIL %s (got %x)\n", what, got);
  }
}

static volatile u32 seen_calls, seen_cause, seen_epc;

/* Called by the kernel's exception handler: note what the CPU reported and
   resume the thread past the instruction (its EPC is in the current TCB). */
static void on_unresolved(void) {
  u32 cause;
  __asm__ volatile("mfc0 %0, $13\n\tnop" : "=r"(cause));
  u32* tcb = *(u32**)(*(u32*)0x80000108u);
  seen_calls++;
  seen_cause = cause;
  seen_epc = tcb[0x88 / 4];
  tcb[0x88 / 4] += 4;
}

#define RUN_WORD(word)                                                                                \
  ({                                                                                                  \
    u32 at_;                                                                                          \
    __asm__ volatile(".set push\n.set noreorder\nla %0, 1f\nnop\n1: .word " #word "\nnop\n.set pop" \
                     : "=&r"(at_)                                                                     \
                     :                                                                                \
                     : "memory");                                                                     \
    at_;                                                                                              \
  })

int main(void) {
  bios_printf("cpu: start\n");
  void* kernel_entry = *A0_SLOT_UNRESOLVED;
  *A0_SLOT_UNRESOLVED = (void*)on_unresolved;

  RUN_WORD(0x43E00000); /* cop0 0x1f */
  check(seen_calls == 0, "an undefined COP0 operation goes on without an exception", seen_calls);

  u32 at = RUN_WORD(0x44000000); /* mfc1 zero, $0 with COP1 not usable */
  check(seen_calls == 1, "COP1 reaches the unresolved-exception entry", seen_calls);
  check(((seen_cause >> 2) & 31) == 11, "cause code 11", seen_cause);
  check(((seen_cause >> 28) & 3) == 1, "CE names coprocessor 1", seen_cause);
  check(seen_epc == at, "EPC names the instruction", seen_epc);

  at = RUN_WORD(0xFC000000); /* reserved opcode */
  check(seen_calls == 2, "a reserved instruction reaches the entry", seen_calls);
  check(((seen_cause >> 2) & 31) == 10, "cause code 10", seen_cause);
  check(seen_epc == at, "EPC names the reserved instruction", seen_epc);

  *A0_SLOT_UNRESOLVED = kernel_entry;
  bios_printf("cpu: done, %d failures\n", failures);
  RUN_WORD(0x44000000); /* the kernel's own entry: reported, then halted */
  bios_printf("cpu: FAIL the kernel went on after an unresolved exception\n");
  for (;;) {
  }
}
