// Draws a fixed picture with the GPU on a 320x240 15-bit display, then waits
// for vertical blanks forever, counting them at VBLANK_COUNT_ADDR. A host test
// reads the picture back through the program's debug port. Writing
// FATAL_MAGIC to FATAL_REQUEST_ADDR makes the program send the GPU a command
// it does not know, which stops the emulation.
typedef unsigned int u32;

#define GP0 (*(volatile u32*)0x1F801810)
#define GP1 (*(volatile u32*)0x1F801814)
#define I_STAT (*(volatile u32*)0x1F801070)
#define I_MASK (*(volatile u32*)0x1F801074)
#define VBLANK_COUNT_ADDR 0x800F0000u
#define FATAL_REQUEST_ADDR 0x800F0004u
#define FATAL_MAGIC 0xDEADBEEFu

static void gp0(u32 word) {
  while (!(GP1 & (1u << 26))) {
  }
  GP0 = word;
}

static void rect(u32 bgr, int x, int y, int w, int h) {
  gp0(0x60000000u | bgr);
  gp0((u32)x | ((u32)y << 16));
  gp0((u32)w | ((u32)h << 16));
}

int main(void) {
  I_MASK = 0;  // polled below; no handler of the BIOS runs for it
  GP1 = 0x00000000u;                          // reset
  GP1 = 0x08000001u;                          // 320x240, NTSC, 15-bit
  GP1 = 0x05000000u;                          // display starts at VRAM (0,0)
  GP1 = 0x06000000u | 0x260u | (0xC60u << 12);  // horizontal range: 320 pixels
  GP1 = 0x07000000u | 16u | (256u << 10);     // vertical range: 240 lines
  gp0(0xE1000400u);                           // drawing to the display allowed
  gp0(0xE3000000u);                           // drawing area (0,0)..(319,239)
  gp0(0xE4000000u | 319u | (239u << 10));
  gp0(0xE5000000u);                           // no drawing offset
  gp0(0x02402010u);                           // background fill
  gp0(0x00000000u);
  gp0(320u | (240u << 16));
  rect(0x0000F8u, 16, 16, 96, 64);    // red
  rect(0x00F800u, 112, 48, 96, 64);   // green
  rect(0xF80000u, 208, 80, 96, 64);   // blue
  rect(0xF8F8F8u, 0, 200, 320, 8);    // white band
  // A shaded triangle: colours that differ from pixel to pixel.
  gp0(0x300000F8u);
  gp0(40u | (150u << 16));
  gp0(0x0000F800u);
  gp0(300u | (160u << 16));
  gp0(0x00F80000u);
  gp0(160u | (236u << 16));
  GP1 = 0x03000000u;  // display on

  volatile u32* count = (volatile u32*)VBLANK_COUNT_ADDR;
  volatile u32* fatal = (volatile u32*)FATAL_REQUEST_ADDR;
  *count = 0;
  *fatal = 0;
  for (;;) {
    while (!(I_STAT & 1u)) {
    }
    I_STAT = ~1u;
    *count = *count + 1;
    if (*fatal == FATAL_MAGIC) GP1 = 0x3E000000u;
  }
  return 0;
}
