// Guest program that exercises the open BIOS's kernel calls through the
// A0/B0/C0 vectors and checks its own results. It prints one line per failed
// check and a closing "probe: done, N failures" line on the TTY.
#include "../../guest/tests/common/bios_calls.h"

// Walks the kernel services in one fixed pass through main: library calls, events, interrupts,
// threads, controllers, memory card and disc. Each check() feeds a shared failure counter, which
// main prints and returns. Code that the kernel calls back, such as the event handler, the
// interrupt chain element and the thread body, reports through volatile counters that main reads
// afterwards. The order counts, since later steps use handles, files and interrupt settings that
// earlier ones left.
STUB(bios_printf, 0xA0, 0x3F)
STUB(bios_strlen, 0xA0, 0x1B)
STUB(bios_strcmp, 0xA0, 0x17)
STUB(bios_memcpy, 0xA0, 0x2A)
STUB(bios_strtol, 0xA0, 0x0D)
STUB(bios_InitHeap, 0xA0, 0x39)
STUB(bios_malloc, 0xA0, 0x33)
STUB(bios_free, 0xA0, 0x34)
STUB(bios_open, 0xA0, 0x00)
STUB(bios_lseek, 0xA0, 0x01)
STUB(bios_read, 0xA0, 0x02)
STUB(bios_close, 0xA0, 0x04)
STUB(bios_StartRCnt, 0xB0, 0x04)
STUB(bios_StopRCnt, 0xB0, 0x05)
STUB(bios_DeliverEvent, 0xB0, 0x07)
STUB(bios_OpenEvent, 0xB0, 0x08)
STUB(bios_CloseEvent, 0xB0, 0x09)
STUB(bios_WaitEvent, 0xB0, 0x0A)
STUB(bios_TestEvent, 0xB0, 0x0B)
STUB(bios_EnableEvent, 0xB0, 0x0C)
STUB(bios_DisableEvent, 0xB0, 0x0D)
STUB(bios_OpenThread, 0xB0, 0x0E)
STUB(bios_CloseThread, 0xB0, 0x0F)
STUB(bios_ChangeThread, 0xB0, 0x10)
STUB(bios_UnDeliverEvent, 0xB0, 0x20)
STUB(bios_GetC0Table, 0xB0, 0x56)
STUB(bios_InitPAD, 0xB0, 0x12)
STUB(bios_StartPAD, 0xB0, 0x13)
STUB(bios_StopPAD, 0xB0, 0x14)
STUB(bios_ReturnFromException, 0xB0, 0x17)
STUB(bios_InitCARD, 0xB0, 0x4A)
STUB(bios_StartCARD, 0xB0, 0x4B)
STUB(bios_card_write, 0xB0, 0x4E)
STUB(bios_card_read, 0xB0, 0x4F)
STUB(bios_write, 0xA0, 0x03)
STUB(bios_format, 0xB0, 0x41)
STUB(bios_firstfile, 0xB0, 0x42)
STUB(bios_nextfile, 0xB0, 0x43)
STUB(bios_erase, 0xB0, 0x45)
STUB(bios_SetDefaultExitFromException, 0xB0, 0x18)
STUB(bios_SetCustomExitFromException, 0xB0, 0x19)
STUB(bios_ChangeClearRCnt, 0xC0, 0x0A)
STUB(bios_SysEnqIntRP, 0xC0, 0x02)
STUB(bios_SysDeqIntRP, 0xC0, 0x03)

int bios_printf(const char* fmt, ...);
u32 bios_strlen(const char* s);
int bios_strcmp(const char* a, const char* b);
void* bios_memcpy(void* d, const void* s, u32 n);
long bios_strtol(const char* s, char** end, int base);
void bios_InitHeap(void* base, u32 size);
void* bios_malloc(u32 n);
void bios_free(void* p);
int bios_open(const char* name, int mode);
int bios_lseek(int fd, int off, int whence);
int bios_read(int fd, void* buf, int n);
int bios_close(int fd);
u32 bios_StartRCnt(u32 spec);
u32 bios_StopRCnt(u32 spec);
u32 bios_DeliverEvent(u32 cls, u32 spec);
u32 bios_OpenEvent(u32 cls, u32 spec, u32 mode, void (*handler)(void));
u32 bios_CloseEvent(u32 ev);
u32 bios_WaitEvent(u32 ev);
u32 bios_TestEvent(u32 ev);
u32 bios_EnableEvent(u32 ev);
u32 bios_DisableEvent(u32 ev);
u32 bios_OpenThread(void (*pc)(void), u32 sp, u32 gp);
u32 bios_CloseThread(u32 th);
u32 bios_ChangeThread(u32 th);
u32 bios_UnDeliverEvent(u32 cls, u32 spec);
void** bios_GetC0Table(void);
u32 bios_InitPAD(unsigned char* b1, u32 s1, unsigned char* b2, u32 s2);
u32 bios_StartPAD(void);
u32 bios_StopPAD(void);
void bios_ReturnFromException(void);
u32 bios_InitCARD(u32 pad_enable);
u32 bios_StartCARD(void);
u32 bios_card_write(u32 port, u32 sector, const unsigned char* buf);
u32 bios_card_read(u32 port, u32 sector, unsigned char* buf);
int bios_write(int fd, const void* buf, int n);
u32 bios_format(const char* dev);
struct DirEntry { char name[20]; u32 attr, size; struct DirEntry* next; u32 head; char sys[4]; };
struct DirEntry* bios_firstfile(const char* pattern, struct DirEntry* out);
struct DirEntry* bios_nextfile(struct DirEntry* out);
u32 bios_erase(const char* name);
u32 bios_SetDefaultExitFromException(void);
u32 bios_SetCustomExitFromException(u32* buf);
u32 bios_ChangeClearRCnt(u32 t, u32 flag);
u32 bios_SysEnqIntRP(u32 prio, void* rp);
u32 bios_SysDeqIntRP(u32 prio, void* rp);

static int failures;

// The arguments are evaluated even when the check passes. Calls that change state, such as
// TestEvent, therefore appear only in the condition, and got is then a constant.
static void check(int ok, const char* what, u32 got) {
  if (!ok) {
    failures++;
    bios_printf("probe: FAIL %s (got %x)\n", what, got);
  }
}

static volatile u32 handler_calls;
static void event_handler(void) { handler_calls++; }

static volatile u32 thread_ran;
// The first switch runs up to the first ChangeThread; the second resumes behind it, sets 2 and
// yields again from the loop. The loop keeps the body from returning, as no caller stands behind
// it.
static void thread_body(void) {
  thread_ran = 1;
  bios_ChangeThread(0xFF000000u);  // back to the boot thread
  thread_ran = 2;
  for (;;) bios_ChangeThread(0xFF000000u);
}

// Interrupt chain element: func1 looks, func2 counts.
static volatile u32 chain_seen;
// Bit 0 of the interrupt status register is VBlank. It is only read here, so the interrupt stays
// pending for whoever acknowledges it. A nonzero result makes the kernel call chain_handle with
// that value.
static u32 chain_check(void) { return (*(volatile u32*)0x1F801070 & 1) ? 1 : 0; }
static u32 chain_handle(u32 v) {
  chain_seen += v;
  return 0;
}
// func2 comes before func1 in memory, as the kernel expects. The element is static because the
// kernel links it into its chain by address until SysDeqIntRP takes it out.
static struct { void* next; u32 (*func2)(u32); u32 (*func1)(void); u32 pad; } chain_rp = {0, chain_handle, chain_check, 0};

// Custom exit: after the interrupt chains the kernel continues here (as
// game libraries' interrupt handlers do), which acknowledges and returns to
// the interrupted code through ReturnFromException.
static volatile u32 custom_hits;
static u32 custom_stack[128];
// Entered by a register load, not a call, so it must leave through ReturnFromException. Writing
// ~1u clears only the VBlank bit, since ones leave status bits unchanged; without it the same
// interrupt would fire again on return.
static void custom_exit(void) {
  custom_hits++;
  *(volatile u32*)0x1F801070 = ~1u;
  bios_ReturnFromException();
}
static u32 custom_buf[12];

static u32 thread_stack[256];
static char heap[1024];

int main(void) {
  bios_printf("probe: start %d %u %x %X %s %c %5d|%-4d|%04x %%\n", -42, 42u, 0xbeefu, 0xbeefu, "str", 'c', 7,
              3, 0x2a);

  // C library.
  check(bios_strlen("hello") == 5, "strlen", bios_strlen("hello"));
  check(bios_strcmp("abc", "abd") < 0 && bios_strcmp("x", "x") == 0, "strcmp", 0);
  char buf[8];
  bios_memcpy(buf, "copy!", 6);
  check(bios_strcmp(buf, "copy!") == 0, "memcpy", 0);
  // Base 0 takes the base from the prefix, so -0x1F reads as hexadecimal: -(16 + 15) = -31.
  check(bios_strtol("-0x1F", 0, 0) == -31, "strtol", (u32)bios_strtol("-0x1F", 0, 0));
  bios_InitHeap(heap, sizeof(heap));
  char* a = bios_malloc(100);
  char* b = bios_malloc(100);
  check(a && b && a != b && b >= a + 100, "malloc", (u32)b);
  bios_free(a);
  char* c = bios_malloc(50);
  check(c == a, "malloc reuses a freed block", (u32)c);

  // Events: mark-ready mode.
  u32 ev = bios_OpenEvent(0xF0001234u, 0x20, 0x2000, 0);
  check((ev & 0xFFFF0000u) == 0xF1000000u, "OpenEvent handle", ev);
  bios_DeliverEvent(0xF0001234u, 0x20);
  check(bios_TestEvent(ev) == 0, "disabled event is not delivered", 1);
  bios_EnableEvent(ev);
  bios_DeliverEvent(0xF0001234u, 0x21);
  check(bios_TestEvent(ev) == 0, "other spec is not delivered", 1);
  bios_DeliverEvent(0xF0001234u, 0x20);
  check(bios_TestEvent(ev) == 1, "TestEvent on a delivered event", 0);
  // The successful test above consumed the ready mark, so a second one without a new delivery
  // gives 0.
  check(bios_TestEvent(ev) == 0, "TestEvent re-arms", 1);
  bios_DeliverEvent(0xF0001234u, 0x20);
  bios_UnDeliverEvent(0xF0001234u, 0x20);
  check(bios_TestEvent(ev) == 0, "UnDeliverEvent", 1);
  bios_DisableEvent(ev);
  // WaitEvent would keep waiting on an enabled event that nobody delivers; a disabled one must
  // return 0 at once.
  check(bios_WaitEvent(ev) == 0, "WaitEvent on a disabled event returns", 1);
  bios_CloseEvent(ev);

  // Events: handler mode.
  u32 hev = bios_OpenEvent(0xF0005678u, 0x1, 0x1000, event_handler);
  bios_EnableEvent(hev);
  bios_DeliverEvent(0xF0005678u, 0x1);
  bios_DeliverEvent(0xF0005678u, 0x1);
  check(handler_calls == 2, "event handler calls", handler_calls);
  bios_CloseEvent(hev);

  // VBlank interrupt through the kernel's handler, its default chain
  // element and an element of ours.
  bios_SysEnqIntRP(0, &chain_rp);
  u32 vev = bios_OpenEvent(0xF2000003u, 0x0002, 0x2000, 0);
  bios_EnableEvent(vev);
  bios_StartRCnt(0xF2000003u);
  check(bios_WaitEvent(vev) == 1, "WaitEvent on VBlank", 0);
  check(bios_WaitEvent(vev) == 1, "second VBlank", 0);
  bios_StopRCnt(0xF2000003u);
  bios_CloseEvent(vev);
  // At least 2, not exactly 2, because another VBlank may arrive before the counter is stopped.
  check(chain_seen >= 2, "interrupt chain element", chain_seen);
  check(bios_SysDeqIntRP(0, &chain_rp) == 1, "SysDeqIntRP", 0);
  check(bios_GetC0Table()[2] != 0, "GetC0Table", 0);

  // Custom exit from exceptions, with the kernel's own acknowledge off.
  custom_buf[0] = (u32)custom_exit;
  // Word 0 is the address to continue at and word 1 the stack pointer. Starting at 120 of 128
  // leaves 32 bytes above it, more than the 16 that the MIPS calling convention lets a callee use
  // for its arguments.
  custom_buf[1] = (u32)&custom_stack[120];
  bios_SetCustomExitFromException(custom_buf);
  // Counter 3 is VBlank. With the flag at 0 the kernel leaves the interrupt pending, and
  // custom_exit has to acknowledge it. The call returns the previous flag.
  u32 old_ack = bios_ChangeClearRCnt(3, 0);
  check(old_ack == 1, "VBlank acknowledged by the kernel by default", old_ack);
  bios_StartRCnt(0xF2000003u);
  // The bound turns a missing interrupt into a failed check instead of a hang; custom_hits is
  // volatile, so the loop reads it anew each time.
  for (u32 spin = 0; spin < 1000000 && custom_hits < 3; spin++) {}
  bios_StopRCnt(0xF2000003u);
  bios_SetDefaultExitFromException();
  bios_ChangeClearRCnt(3, 1);
  check(custom_hits >= 3, "custom exit from exceptions", custom_hits);

  // Threads.
  u32 th = bios_OpenThread(thread_body, (u32)&thread_stack[250], 0);
  check((th & 0xFFFF0000u) == 0xFF000000u, "OpenThread handle", th);
  bios_ChangeThread(th);
  check(thread_ran == 1, "thread ran and came back", thread_ran);
  bios_ChangeThread(th);
  check(thread_ran == 2, "thread resumed where it left", thread_ran);
  bios_CloseThread(th);

  // Controllers: read at every VBlank once started.
  static unsigned char pad1[34], pad2[34];
  bios_InitPAD(pad1, sizeof(pad1), pad2, sizeof(pad2));
  check(pad1[0] == 0xFF && pad2[0] == 0xFF, "InitPAD clears the buffers", pad1[0]);
  bios_StartPAD();
  // The interrupt handler fills the buffer while this loop runs, so the volatile cast forces a
  // fresh load of the plain array.
  for (u32 spin = 0; spin < 1000000 && *(volatile unsigned char*)&pad1[0] != 0; spin++) {}
  bios_StopPAD();
  check(pad1[0] == 0x00 && pad1[1] == 0x41, "digital pad in port 1", pad1[0] | (pad1[1] << 8));
  // Button bits are active low: 0xFE has only bit 0 clear, which is Select, so the run must hold
  // that button and no other.
  check(pad1[2] == 0xFE && pad1[3] == 0xFF, "pad buttons", pad1[2] | (pad1[3] << 8));
  check(pad2[0] == 0xFF, "no controller in port 2", pad2[0]);
  *(volatile u32*)0x1F801074 = 0;

  // Memory card sectors; the outcome comes as the card events.
  u32 ioe = bios_OpenEvent(0xF4000001u, 0x0004, 0x2000, 0);
  u32 err = bios_OpenEvent(0xF4000001u, 0x8000, 0x2000, 0);
  u32 timeout = bios_OpenEvent(0xF4000001u, 0x0100, 0x2000, 0);
  bios_EnableEvent(ioe);
  bios_EnableEvent(err);
  bios_EnableEvent(timeout);
  bios_InitCARD(1);
  bios_StartCARD();
  static unsigned char sector_out[128], sector_in[128];
  // Multiplying by 3 gives no repeated byte within the 128, so shifted data shows up. The values
  // wrap at i = 85: 85 * 3 + 1 = 256, stored as 0.
  for (int i = 0; i < 128; i++) sector_out[i] = (unsigned char)(i * 3 + 1);
  check(bios_card_write(0x00, 100, sector_out) == 1, "_card_write accepted", 0);
  // The return value 1 only means the request was taken. The event is tested without waiting, so
  // the transfer must be complete when the call returns.
  check(bios_TestEvent(ioe) == 1 && bios_TestEvent(err) == 0, "_card_write done", 0);
  check(bios_card_read(0x00, 100, sector_in) == 1, "_card_read accepted", 0);
  check(bios_TestEvent(ioe) == 1, "_card_read done", 0);
  int same = 1;
  for (int i = 0; i < 128; i++) same &= sector_in[i] == sector_out[i];
  check(same, "card sector read back", sector_in[0]);
  bios_card_read(0x10, 100, sector_in);
  check(bios_TestEvent(timeout) == 1 && bios_TestEvent(ioe) == 0, "empty slot times out", 0);
  bios_CloseEvent(ioe);
  bios_CloseEvent(err);
  bios_CloseEvent(timeout);

  // Memory card files.
  check(bios_format("bu00:") == 1, "format", 0);
  // The upper half of the mode is the size in blocks and 0x200 asks for creation: one block of
  // 8192 bytes, the size that firstfile must report below although only 256 bytes are written.
  int cf = bios_open("bu00:BESLUS-PROBE", (1 << 16) | 0x200);
  check(cf >= 0, "create a card file", (u32)cf);
  if (cf >= 0) {
    static unsigned char save_out[256], save_in[256];
    for (int i = 0; i < 256; i++) save_out[i] = (unsigned char)(255 - i);
    check(bios_write(cf, save_out, 256) == 256, "write a card file", 0);
    check(bios_lseek(cf, 0, 0) == 0, "lseek a card file", 0);
    check(bios_read(cf, save_in, 256) == 256, "read a card file", 0);
    int same_save = 1;
    for (int i = 0; i < 256; i++) same_save &= save_in[i] == save_out[i];
    check(same_save, "card file contents", save_in[0]);
    bios_close(cf);
  }
  check(bios_open("bu00:BESLUS-PROBE", (1 << 16) | 0x200) < 0, "create of an existing file fails", 0);
  struct DirEntry de;
  struct DirEntry* found = bios_firstfile("bu00:BES*", &de);
  check(found && bios_strcmp(de.name, "BESLUS-PROBE") == 0 && de.size == 8192, "firstfile", (u32)found);
  check(bios_nextfile(&de) == 0, "nextfile at the end", 0);
  check(bios_erase("bu00:BESLUS-PROBE") == 1, "erase", 0);
  check(bios_open("bu00:BESLUS-PROBE", 1) < 0, "erased file is gone", 0);
  check(bios_open("bu10:ANY", 1) < 0, "empty slot has no files", 0);

  // Files on the disc.
  int fd = bios_open("cdrom:\\DATA\\PATTERN.BIN;1", 1);
  check(fd >= 0, "open", (u32)fd);
  if (fd >= 0) {
    static unsigned char data[5000];
    // 3000 lies inside a 2048-byte sector (2048 + 952), so the read starts and ends off a sector
    // boundary: 3000 + 5000 = 8000.
    check(bios_lseek(fd, 3000, 0) == 3000, "lseek", 0);
    int n = bios_read(fd, data, 5000);
    check(n == 5000, "read length", (u32)n);
    int bad = -1;
    for (int i = 0; i < 5000 && bad < 0; i++)
      if (data[i] != (unsigned char)((3000 + i) * 7)) bad = i;
    check(bad < 0, "read contents", (u32)bad);
    // Continues at 8000. The file must end at 8192, four full sectors, so 192 bytes remain and the
    // count falls short of 5000.
    n = bios_read(fd, data, 5000);
    check(n == 8192 - 8000, "read stops at the end", (u32)n);
    bios_close(fd);
  }
  check(bios_open("cdrom:\\NOPE.BIN;1", 1) < 0, "open of a missing file", 0);

  bios_printf("probe: done, %d failures\n", failures);
  return failures;
}
