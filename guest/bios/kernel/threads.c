/* Threads: 192-byte thread control blocks; thread 0 is the boot thread. */
#include "guest/bios/kernel/kernel.h"

static u32 thread_count;

void threads_init(u32 count) {
  if (count < 1) count = 1;
  if (count > MAX_TCBS) {
    kprintf("TCB %u is more than %u; using %u\n", count, MAX_TCBS, MAX_TCBS);
    count = MAX_TCBS;
  }
  thread_count = count;
  memset(kernel_tcbs, 0, sizeof(kernel_tcbs));
  for (u32 i = 0; i < count; i++) kernel_tcbs[i].status = TCB_FREE;
  kernel_tcbs[0].status = TCB_USED;
  kernel_pcb.current = &kernel_tcbs[0];
  KT_TCB_TABLE = (u32)kernel_tcbs;
  KT_TCB_SIZE = count * sizeof(Tcb);
}

static Tcb* thread_of(u32 th) {
  u32 i = th & 0xFFFF;
  return i < thread_count ? &kernel_tcbs[i] : NULL;
}

/* B0:0E: a new thread starts at pc with its own stack and gp, interrupts
   enabled once it runs (the saved SR holds the pushed mode stack). */
u32 OpenThread(u32 pc, u32 sp, u32 gp) {
  for (u32 i = 0; i < thread_count; i++) {
    Tcb* t = &kernel_tcbs[i];
    if (t->status != TCB_FREE) continue;
    memset(t, 0, sizeof(*t));
    t->status = TCB_USED;
    t->epc = pc;
    t->reg[29] = sp;
    t->reg[30] = sp;
    t->reg[28] = gp;
    t->sr = 0x404;
    return THREAD_HANDLE(i);
  }
  return 0xFFFFFFFFu;
}

/* B0:0F */
u32 CloseThread(u32 th) {
  Tcb* t = thread_of(th);
  if (t) t->status = TCB_FREE;
  return 1;
}

/* B0:10: the switch itself is system call 3. */
u32 ChangeThread(u32 th) {
  Tcb* t = thread_of(th);
  if (!t || t->status != TCB_USED) return 0xFFFFFFFFu;
  change_thread_syscall(t);
  return 1;
}
