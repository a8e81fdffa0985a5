// Guest program for the kernel's root counter calls on a real machine:
// counters 0 to 2 set to interrupt at a target (SetRCnt), their interrupts
// delivered as events in both modes (mark ready, call a handler), and
// silence once stopped. Prints one line per failed check and a closing
// "rcnt: done, N failures" line.
#include "../common/bios_calls.h"

STUB(bios_printf, 0xA0, 0x3F)
STUB(bios_SetRCnt, 0xB0, 0x02)
STUB(bios_GetRCnt, 0xB0, 0x03)
STUB(bios_StartRCnt, 0xB0, 0x04)
STUB(bios_StopRCnt, 0xB0, 0x05)
STUB(bios_OpenEvent, 0xB0, 0x08)
STUB(bios_CloseEvent, 0xB0, 0x09)
STUB(bios_WaitEvent, 0xB0, 0x0A)
STUB(bios_TestEvent, 0xB0, 0x0B)
STUB(bios_EnableEvent, 0xB0, 0x0C)

int bios_printf(const char* fmt, ...);
u32 bios_SetRCnt(u32 spec, u32 target, u32 flag);
u32 bios_GetRCnt(u32 spec);
u32 bios_StartRCnt(u32 spec);
u32 bios_StopRCnt(u32 spec);
u32 bios_OpenEvent(u32 cls, u32 spec, u32 mode, void (*handler)(void));
u32 bios_CloseEvent(u32 ev);
u32 bios_WaitEvent(u32 ev);
u32 bios_TestEvent(u32 ev);
u32 bios_EnableEvent(u32 ev);

#define RCNT(n) (0xF2000000u + (n))
#define EV_INTERRUPT 0x0002u
#define RCNT_IRQ_AT_TARGET 0x1000u

static int failures;

static void check(int ok, const char* what, u32 got) {
  if (!ok) {
    failures++;
    bios_printf("rcnt: FAIL %s (got %x)\n", what, got);
  }
}

static volatile u32 handler_calls;
static void on_counter(void) { handler_calls++; }

int main(void) {
  bios_printf("rcnt: start\n");

  // Mark-ready events, one counter at a time.
  static const u32 targets[3] = {0x4000, 0x2000, 0x0800};
  for (u32 n = 0; n < 3; n++) {
    u32 ev = bios_OpenEvent(RCNT(n), EV_INTERRUPT, 0x2000, 0);
    bios_EnableEvent(ev);
    check(bios_SetRCnt(RCNT(n), targets[n], RCNT_IRQ_AT_TARGET) == 1, "SetRCnt", n);
    bios_StartRCnt(RCNT(n));
    for (u32 i = 0; i < 3; i++) check(bios_WaitEvent(ev) == 1, "WaitEvent on a root counter", n);
    check(bios_GetRCnt(RCNT(n)) < targets[n], "the counter restarts at its target", bios_GetRCnt(RCNT(n)));
    bios_StopRCnt(RCNT(n));
    // Stopped: no more deliveries.
    bios_TestEvent(ev);
    for (volatile u32 spin = 0; spin < 20000; spin++) {}
    check(bios_TestEvent(ev) == 0, "no event after StopRCnt", n);
    bios_CloseEvent(ev);
  }

  // A handler called from the interrupt.
  u32 hev = bios_OpenEvent(RCNT(2), EV_INTERRUPT, 0x1000, on_counter);
  bios_EnableEvent(hev);
  bios_SetRCnt(RCNT(2), 0x0400, RCNT_IRQ_AT_TARGET);
  bios_StartRCnt(RCNT(2));
  for (volatile u32 spin = 0; spin < 2000000 && handler_calls < 4; spin++) {}
  bios_StopRCnt(RCNT(2));
  check(handler_calls >= 4, "handler called at each target", handler_calls);
  bios_CloseEvent(hev);

  bios_printf("rcnt: done, %d failures\n", failures);
  return failures;
}
