/* Exceptions after the registers are saved: system calls, interrupt chains
   by priority, the default root counter and VBlank handlers, custom exits. */
#include "guest/bios/kernel/kernel.h"

u32 rcnt_autoack[4] = {1, 1, 1, 1};
u32* custom_exit;

/* System calls taken through the exception path. The runtime serves 1-3
   itself; these give the same results when the kernel sees them. */
static void syscall_handle(Tcb* t) {
  t->epc += 4;
  switch (t->reg[4]) {
    case 1:  /* enter critical section: old IEc in v0, interrupts stay off */
      t->reg[2] = (t->sr >> 2) & 1;
      t->sr &= ~0x404u;
      break;
    case 2:  /* exit critical section */
      t->sr |= 0x404u;
      break;
    case 3: { /* change thread: a1 = target TCB */
      Tcb* target = (Tcb*)t->reg[5];
      u32 i = (u32)(target - kernel_tcbs);
      t->reg[2] = 1;
      if ((u32)target >= (u32)kernel_tcbs && i < MAX_TCBS && target == &kernel_tcbs[i] &&
          target->status == TCB_USED)
        kernel_pcb.current = target;
      break;
    }
    default:
      break;
  }
}

static void run_chains(void) {
  for (int prio = 0; prio < 4; prio++) {
    for (IntRP* rp = kernel_chains[prio].head; rp; rp = rp->next) {
      if (!rp->func1) continue;
      u32 v = rp->func1();
      if (v && rp->func2) rp->func2(v);
    }
  }
}

void exc_dispatch(void) {
  Tcb* t = kernel_pcb.current;
  u32 code = (t->cause >> 2) & 31;
  if (code == 8) {
    syscall_handle(t);
    return;
  }
  if (code != 0) {
    /* Through the table slot, so that a program's own handler is called; a
       handler that returns resumes the thread at its (possibly moved) EPC. */
    ((void (*)(void))a0_live_table[A0_UNRESOLVED_EXCEPTION])();
    return;
  }
  run_chains();
  if (custom_exit) k_longjmp(custom_exit, 1);
}

/* C0:02. New elements go first in their chain. */
u32 SysEnqIntRP(u32 prio, IntRP* rp) {
  if (prio > 3 || !rp) return 0;
  rp->next = kernel_chains[prio].head;
  kernel_chains[prio].head = rp;
  return 1;
}

/* C0:03 */
u32 SysDeqIntRP(u32 prio, IntRP* rp) {
  if (prio > 3) return 0;
  for (IntRP** p = &kernel_chains[prio].head; *p; p = &(*p)->next) {
    if (*p == rp) {
      *p = rp->next;
      return 1;
    }
  }
  return 0;
}

/* Root counters 0-2 and VBlank (counter 3): deliver the interrupt event and,
   unless the program took acknowledging over (ChangeClearRCnt), acknowledge. */
static u32 irq_bit(u32 n) { return n == 3 ? IRQ_VBLANK : (IRQ_RCNT0 << n); }

#define RCNT_HANDLER(n)                                                  \
  static u32 rcnt_check_##n(void) { return I_STAT & I_MASK & irq_bit(n); } \
  static u32 rcnt_handle_##n(u32 v) {                                    \
    (void)v;                                                             \
    DeliverEvent(EVCLASS_RCNT(n), EVSPEC_INTERRUPT);                     \
    if (rcnt_autoack[n]) I_STAT = ~irq_bit(n);                           \
    return 0;                                                            \
  }
RCNT_HANDLER(0)
RCNT_HANDLER(1)
RCNT_HANDLER(2)
RCNT_HANDLER(3)

static IntRP rcnt_rp[4] = {
    {NULL, rcnt_handle_0, rcnt_check_0, 0},
    {NULL, rcnt_handle_1, rcnt_check_1, 0},
    {NULL, rcnt_handle_2, rcnt_check_2, 0},
    {NULL, rcnt_handle_3, rcnt_check_3, 0},
};

void irq_install_defaults(void) {
  for (int n = 3; n >= 0; n--) SysEnqIntRP(2, &rcnt_rp[n]);
}

/* C0:0A: returns the previous setting. */
u32 ChangeClearRCnt(u32 t, u32 flag) {
  if (t > 3) return 0;
  u32 old = rcnt_autoack[t];
  rcnt_autoack[t] = flag;
  return old;
}

/* B0:02. Flags: 0x1000 interrupt at the target, 0x0010 gate, 0x0001 the
   prescaled clock. The counter restarts at the target and repeats. */
u32 SetRCnt(u32 spec, u32 target, u32 flag) {
  u32 n = spec & 3;
  if (n == 3) return 1;
  u32 mode = 0x0048;
  if (flag & 0x0010) mode |= 0x0001;
  if (flag & 0x0001) mode |= (n == 2) ? 0x0200 : 0x0100;
  if (flag & 0x1000) mode |= 0x0010;
  RCNT_MODE(n) = 0;
  RCNT_TARGET(n) = target & 0xFFFF;
  RCNT_MODE(n) = mode;
  return 1;
}

/* B0:03 */
u32 GetRCnt(u32 spec) {
  u32 n = spec & 3;
  return n == 3 ? 0 : RCNT_VALUE(n) & 0xFFFF;
}

/* B0:04 */
u32 StartRCnt(u32 spec) {
  I_MASK |= irq_bit(spec & 3);
  return 1;
}

/* B0:05 */
u32 StopRCnt(u32 spec) {
  I_MASK &= ~irq_bit(spec & 3);
  return 1;
}

/* B0:06 */
u32 ResetRCnt(u32 spec) {
  u32 n = spec & 3;
  if (n != 3) RCNT_VALUE(n) = 0;
  return 1;
}

/* B0:19: after the interrupt chains, continue at this setjmp-style buffer
   instead of returning to the interrupted code. */
u32 SetCustomExitFromException(u32* buf) {
  custom_exit = buf;
  return 1;
}

/* B0:18 */
u32 SetDefaultExitFromException(void) {
  custom_exit = NULL;
  return 1;
}
