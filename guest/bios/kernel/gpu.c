/* Minimal GPU use for the boot screens: a 320x240 display and filled
   rectangles. Waits for the GPU are bounded. */
#include "guest/bios/kernel/kernel.h"

static void gpu_wait_ready(void) {
  for (u32 i = 0; i < 0x10000 && !(GPUSTAT & 0x04000000u); i++) {}
}

static void gp0(u32 w) {
  gpu_wait_ready();
  GP0 = w;
}

void gpu_display_init(void) {
  GP1 = 0x00000000;              /* reset */
  GP1 = 0x08000001;              /* 320x240, NTSC, 15-bit */
  GP1 = 0x05000000;              /* display starts at VRAM 0,0 */
  GP1 = 0x06C60260;              /* horizontal range */
  GP1 = 0x07040010;              /* vertical range */
  gp0(0xE1000400);               /* drawing to the display area allowed */
  gp0(0xE3000000);               /* drawing area top-left 0,0 */
  gp0(0xE4000000 | (239 << 10) | 319);
  gp0(0xE5000000);               /* no drawing offset */
  GP1 = 0x03000000;              /* display on */
}

/* color is 0xBBGGRR. */
void gpu_rect(u32 x, u32 y, u32 w, u32 h, u32 color) {
  gp0(0x60000000 | (color & 0xFFFFFF));
  gp0((y << 16) | x);
  gp0((h << 16) | w);
}

void gpu_fill_screen(u32 color) {
  gpu_display_init();
  gp0(0x02000000 | (color & 0xFFFFFF));
  gp0(0);
  gp0((240 << 16) | 320);
}

/* Waits for the next VBlank by polling the interrupt controller (the VBlank
   line is left masked, so no handler takes the flag away). */
void vblank_wait(void) {
  I_STAT = ~IRQ_VBLANK;
  for (u32 i = 0; i < 0x400000 && !(I_STAT & IRQ_VBLANK); i++) {}
  I_STAT = ~IRQ_VBLANK;
}

void halt_forever(const char* why) {
  kprintf("%s\n", why);
  gpu_fill_screen(0x0000A0); /* red */
  kprintf("System halted.\n");
  for (;;) vblank_wait();
}
