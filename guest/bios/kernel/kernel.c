/* Kernel start-up: low-RAM tables, vectors, the shell, then the disc. */
#include "guest/bios/kernel/kernel.h"
#include "guest/bios/kernel/vectors.h"
#include "guest/bios/version.h"

Pcb kernel_pcb;
Tcb kernel_tcbs[MAX_TCBS];
EvCb kernel_evcbs[MAX_EVCBS];
ExcChain kernel_chains[4];
u32 last_call_fn;
u32 last_call_vec;

extern u32 __shell_start[];
extern u32 __shbss_end[];
int shell_main(void);

static void install_vector(u32 address, u32 reg, void (*target)(void)) {
  u32 words[4];
  vector_stub_words(words, reg, (u32)target);
  volatile u32* p = (volatile u32*)address;
  for (int i = 0; i < 4; i++) p[i] = words[i];
}

/* Sets up the thread and event tables for the given counts (SYSTEM.CNF may
   ask for other counts than the defaults). The calling code becomes thread 0. */
void kernel_tables_init(u32 tcbs, u32 evcbs) {
  threads_init(tcbs);
  events_init(evcbs);
  KT_PCB_PTR = (u32)&kernel_pcb;
  KT_EXCB_TABLE = (u32)kernel_chains;
  KT_EXCB_SIZE = sizeof(kernel_chains);
}

static void clear_words(u32* p, u32* end) {
  while (p < end) *p++ = 0;
}

void kernel_main(void) {
  kprintf("Veldrun open BIOS %s\n", VELDRUN_BIOS_VERSION_STR);

  /* User RAM starts clean; the shell was already copied by the ROM code. */
  clear_words((u32*)0x80010000, __shell_start);
  clear_words(__shbss_end, (u32*)0x80200000);

  for (int i = 0; i < 4; i++) kernel_chains[i].head = NULL;
  kernel_tables_init(4, 16);
  calls_init();
  install_vector(0x80000080, VEC_REG_K0, exc_handler);
  install_vector(0x800000A0, VEC_REG_T0, a0_entry);
  install_vector(0x800000B0, VEC_REG_T0, b0_entry);
  install_vector(0x800000C0, VEC_REG_T0, c0_entry);
  irq_install_defaults();
  I_MASK = 0;
  I_STAT = 0;
  exit_critical();

  shell_main();
  boot_disc();
}
