/* The A0, B0 and C0 call tables with the console's function numbers. They
   live in RAM (kernel data) because programs read and patch them through
   GetB0Table/GetC0Table. The A0 table programs call through is the copy at
   0x200, where the console keeps it and programs patch it (for example the
   unresolved-exception entry 0x40). Numbers without a function report
   themselves. */
#include "guest/bios/kernel/kernel.h"

static u32 zero(void) { return 0; }
static u32 one(void) { return 1; }
static void FlushCache(void) {}
static void** GetC0Table(void);
static void** GetB0Table(void);
static void SetConf(u32 events, u32 tcbs, u32 stack);
static void GetConf(u32* events, u32* tcbs, u32* stack);

static s32 k_exit(s32 code) {
  kprintf("exit(%d)\n", code);
  halt_forever("The program exited.");
  return 0;
}

/* A0:40, called by the exception handler for an exception it has no use
   for; programs may put their own handler in its table slot. */
static void unresolved_exception(void) {
  Tcb* t = kernel_pcb.current;
  kprintf("Unresolved exception: code %u at %08x (cause %08x)\n", (t->cause >> 2) & 31, t->epc, t->cause);
  halt_forever("System error: unresolved exception.");
}

static int getchar_none(void) { return -1; }
static u32 GetGPUStatus(void) { return GPUSTAT; }
static void GPU_cw(u32 w) { GP0 = w; }
static void SendGP1Command(u32 w) { GP1 = w; }

/* A0:44's neighbours that games call during start-up and need no work here. */
#define NOOP ((void*)zero)

void* a0_table[0xC0] = {
    [0x00] = FileOpen, [0x01] = FileSeek, [0x02] = FileRead, [0x03] = FileWrite,
    [0x04] = FileClose, [0x05] = FileIoctl, [0x06] = k_exit, [0x09] = putchar,
    [0x0C] = strtoul, [0x0D] = strtol, [0x0E] = abs, [0x0F] = labs, [0x10] = atoi, [0x11] = atol,
    [0x13] = k_setjmp, [0x14] = k_longjmp, [0x15] = strcat, [0x16] = strncat,
    [0x17] = strcmp, [0x18] = strncmp, [0x19] = strcpy, [0x1A] = strncpy, [0x1B] = strlen,
    [0x1C] = strchr, [0x1D] = strrchr, [0x1E] = strchr, [0x1F] = strrchr, [0x24] = strstr,
    [0x25] = toupper, [0x26] = tolower, [0x27] = bcopy, [0x28] = bzero, [0x29] = bcmp,
    [0x2A] = memcpy, [0x2B] = memset, [0x2C] = memmove, [0x2D] = memcmp, [0x2E] = memchr,
    [0x2F] = rand, [0x30] = srand, [0x33] = malloc, [0x34] = free, [0x37] = calloc,
    [0x38] = realloc, [0x39] = InitHeap, [0x3A] = k_exit, [0x3B] = getchar_none,
    [0x3C] = putchar, [0x3E] = puts, [0x3F] = printf,
    [0x40] = unresolved_exception, [0x42] = Load, [0x43] = Exec, [0x44] = FlushCache, [0x48] = SendGP1Command,
    [0x49] = GPU_cw, [0x4D] = GetGPUStatus, [0x51] = LoadExec,
    [0x54] = NOOP, [0x55] = NOOP, [0x56] = NOOP, /* _96_init, _bu_init, _96_remove */
    [0x70] = NOOP, [0x71] = NOOP, [0x72] = NOOP, /* _bu_init, _96_init, _96_remove */
    [0x9C] = SetConf, [0x9D] = GetConf, [0x9F] = NOOP, /* SetMemSize */
    [0xAB] = card_info, [0xAC] = card_info, /* _card_info, _card_load: the events tell */
};

void* b0_table[0x60] = {
    [0x02] = SetRCnt, [0x03] = GetRCnt, [0x04] = StartRCnt, [0x05] = StopRCnt, [0x06] = ResetRCnt,
    [0x07] = DeliverEvent, [0x08] = OpenEvent, [0x09] = CloseEvent, [0x0A] = WaitEvent,
    [0x0B] = TestEvent, [0x0C] = EnableEvent, [0x0D] = DisableEvent,
    [0x0E] = OpenThread, [0x0F] = CloseThread, [0x10] = ChangeThread,
    [0x12] = InitPAD, [0x13] = StartPAD, [0x14] = StopPAD,
    [0x17] = exc_return, [0x18] = SetDefaultExitFromException, [0x19] = SetCustomExitFromException,
    [0x20] = UnDeliverEvent,
    [0x32] = FileOpen, [0x33] = FileSeek, [0x34] = FileRead, [0x35] = FileWrite, [0x36] = FileClose,
    [0x37] = FileIoctl,
    [0x38] = k_exit, [0x3C] = getchar_none, [0x41] = format, [0x42] = firstfile, [0x43] = nextfile,
    [0x45] = erase, [0x3D] = putchar, [0x3F] = puts,
    [0x4A] = InitCARD, [0x4B] = StartCARD, [0x4C] = StopCARD, [0x4E] = card_write, [0x4F] = card_read,
    [0x50] = one, /* _new_card */
    [0x54] = GetLastError, [0x55] = GetLastError, [0x56] = GetC0Table, [0x57] = GetB0Table,
    [0x5B] = one, /* ChangeClearPad */
};

void* c0_table[0x20] = {
    [0x02] = SysEnqIntRP, [0x03] = SysDeqIntRP, [0x0A] = ChangeClearRCnt,
    [0x00] = NOOP, [0x01] = NOOP, [0x07] = NOOP, [0x08] = NOOP, [0x0C] = NOOP, [0x12] = NOOP, [0x1C] = NOOP,
};

static u32 conf_stack = 0x801FFF00u;

/* A0:9C: new event and thread table sizes (their contents start afresh) and
   the stack top a program wants. */
static void SetConf(u32 events, u32 tcbs, u32 stack) {
  kernel_tables_init(tcbs, events);
  conf_stack = stack;
}

/* A0:9D */
static void GetConf(u32* events, u32* tcbs, u32* stack) {
  if (events) *events = KT_EVCB_SIZE / sizeof(EvCb);
  if (tcbs) *tcbs = KT_TCB_SIZE / sizeof(Tcb);
  if (stack) *stack = conf_stack;
}

static void** GetC0Table(void) { return c0_table; }
static void** GetB0Table(void) { return b0_table; }

/* Reached for numbers without a function: reports the call and returns 0. */
void call_unknown(void) {
  kprintf("%02X:%02X not implemented\n", last_call_vec, last_call_fn);
}

void calls_init(void) {
  for (u32 i = 0; i < 0xC0; i++) {
    if (!a0_table[i]) a0_table[i] = call_unknown;
    a0_live_table[i] = a0_table[i];
  }
  for (u32 i = 0; i < 0x60; i++)
    if (!b0_table[i]) b0_table[i] = call_unknown;
  for (u32 i = 0; i < 0x20; i++)
    if (!c0_table[i]) c0_table[i] = call_unknown;
}
