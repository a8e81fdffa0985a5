/* Guest program for the kernel's TTY calls: A0:3F printf with the
 * conversions, flags, widths, precisions and size letters the console's
 * kernel supports, each line bracketed so that padding shows; and A0:05
 * ioctl on the TTY, as a program polling its TTY for input calls it. The
 * host compares the lines with the console's output. */
#include "../common/bios_calls.h"

STUB(bios_ioctl, 0xA0, 0x05)
STUB(bios_printf, 0xA0, 0x3F)
int bios_ioctl(int fd, u32 cmd, u32 arg);
int bios_printf(const char* fmt, ...);

#define FIOCSCAN (('f' << 8) | 1)

int main(void) {
  bios_printf("fmt: [%#10x] [%#x] [%#X] [%#o] [%#x]\n", 0x1234, 0xBEEF, 0xBEEF, 8, 0);
  bios_printf("fmt: [%2-d] [%-5d] [%05d] [%5d] [%-5x|]\n", 7, -42, -42, 42, 0xAB);
  bios_printf("fmt: [%+d] [% d] [%+d] [%i] [%u]\n", 5, 5, -5, -2147483647 - 1, 0xFFFFFFFFu);
  bios_printf("fmt: [%.3d] [%8.3d] [%-8.3x|] [%.0d] [%08.3d]\n", 7, -7, 0xA, 0, 42);
  bios_printf("fmt: [%s] [%.2s] [%6s] [%-6s|] [%c] [%3c]\n", "text", "text", "ab", "ab", 'Q', 'Z');
  bios_printf("fmt: [%hd] [%hx] [%hu] [%ld] [%lx]\n", 0x18000, 0x12345, 0xFFFFFu, -3, 0xCAFEu);
  bios_printf("fmt: [%o] [%X] [%p] [%*d] [%-*d|] [%%]\n", 8, 0xABCDEF, (void*)0x80010000, 4, 9, 4, 9);
  bios_printf("fmt: [%y] [%5]\n");
  int scan = bios_ioctl(0, FIOCSCAN, 0);
  int other = bios_ioctl(1, ('f' << 8) | 2, 0);
  int bad = bios_ioctl(5, FIOCSCAN, 0);
  bios_printf("ioctl: scan %d, other %d, bad fd %d\n", scan, other, bad);
  bios_printf("printf: done\n");
  for (;;) {
  }
}
