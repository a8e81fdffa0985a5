/* Guest program that hangs the way a broken game does: it waits in the
 * kernel for an event nothing ever delivers, reading neither its pads nor
 * the CD-ROM, while the console keeps running VBlanks. The freeze watchdog
 * must call this a spin.
 * Built with POLL_PADS it first starts the kernel's pad reading, so the only
 * difference is that the pads are read every VBlank: a guest waiting for a
 * button, which the watchdog must not call a spin. */
#include "../common/bios_calls.h"

STUB(bios_printf, 0xA0, 0x3F)
STUB(bios_open_event, 0xB0, 0x08)
STUB(bios_wait_event, 0xB0, 0x0A)
STUB(bios_enable_event, 0xB0, 0x0C)
STUB(bios_init_pad, 0xB0, 0x12)
STUB(bios_start_pad, 0xB0, 0x13)
int bios_printf(const char* fmt, ...);
u32 bios_open_event(u32 cls, u32 spec, u32 mode, void* func);
u32 bios_wait_event(u32 ev);
u32 bios_enable_event(u32 ev);
u32 bios_init_pad(unsigned char* buf1, u32 size1, unsigned char* buf2, u32 size2);
u32 bios_start_pad(void);

static unsigned char pad1[34], pad2[34];

int main(void) {
#ifdef POLL_PADS
  bios_init_pad(pad1, sizeof pad1, pad2, sizeof pad2);
  bios_start_pad();
  bios_printf("spin: pads started\n");
#else
  (void)pad1;
  (void)pad2;
#endif
  /* A user event class of its own: the kernel never delivers it. */
  u32 ev = bios_open_event(0xF0000077u, 0x0001, 0x2000, 0);
  bios_enable_event(ev);
  bios_printf("spin: waiting for event %x\n", ev);
  u32 got = bios_wait_event(ev);
  bios_printf("spin: event came (%u)\n", got);
  for (;;) {
  }
}
