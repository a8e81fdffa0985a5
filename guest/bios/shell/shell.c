/* The shell: a boot screen of about one second, then back to the kernel,
   which boots the disc. */
#include "guest/bios/kernel/kernel.h"

/* The logo: a "V" of stepped blocks over a bar. */
static void draw_logo(void) {
  static const u8 steps[][2] = {{0, 0}, {8, 16}, {16, 32}, {24, 48}, {32, 64}};
  for (u32 i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
    u32 dx = steps[i][0], dy = steps[i][1];
    gpu_rect(104 + dx, 60 + dy, 16, 16, 0xF0C040);
    gpu_rect(200 - dx, 60 + dy, 16, 16, 0xF0C040);
  }
  gpu_rect(96, 160, 128, 8, 0xFFFFFF);
}

int shell_main(void) {
  kprintf("Boot screen\n");
  gpu_fill_screen(0x401000); /* dark blue */
  draw_logo();
  for (int i = 0; i < 60; i++) vblank_wait();
  return 0;
}
