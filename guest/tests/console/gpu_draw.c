/* Guest program for GPU drawing as the console does it, checked by reading
 * VRAM back through GPUREAD: a fan of 64 lines sent one primitive at a time
 * by block-mode GPU DMA from one buffer that is refilled once the GPU is idle
 * (GPUSTAT bits 26 and 28) and the transfer has completed; and textured
 * rectangles mirrored by GP0(E1h) bits 12 and 13. Prints one line per failed
 * check and "gpu: done, N failures". */
#include "../common/bios_calls.h"
#include "../common/dma_regs.h"

STUB(bios_printf, 0xA0, 0x3F)
int bios_printf(const char* fmt, ...);

#define GP0 IO(0x1F801810u)
#define GPUREAD IO(0x1F801810u)
#define GP1 IO(0x1F801814u)
#define GPUSTAT IO(0x1F801814u)

static int failures;
static void check(int ok, const char* what, u32 got) {
  if (!ok) {
    failures++;
    bios_printf("gpu: FAIL %s (got %x)\n", what, got);
  }
}

static u32 xy(u32 x, u32 y) { return (y << 16) | x; }

static void wait_idle(void) {
  while ((GPUSTAT & 0x14000000u) != 0x14000000u) {
  }
}

static u32 read_pixel(u32 x, u32 y) {
  wait_idle();
  GP0 = 0xC0000000u;
  GP0 = xy(x, y);
  GP0 = xy(1, 1);
  while (!(GPUSTAT & 0x08000000u)) {
  }
  return GPUREAD & 0xFFFFu;
}

static volatile u32 prim[4];

static void send_by_block_dma(u32 words) {
  wait_idle();
  MADR(2) = (u32)prim;
  BCR(2) = (1u << 16) | words;
  CHCR(2) = 0x01000201u; /* block mode, from RAM */
  while (CHCR(2) & 0x01000000u) {
  }
}

#define RED 0x001Fu
static u32 texel(u32 u) { return 0x8000u | ((u + 1) << 5) | 3u; }

int main(void) {
  bios_printf("gpu: start\n");
  DPCR |= 0x00000800u;
  GP1 = 0x04000002u; /* DMA towards GP0 */
  GP0 = 0xE3000000u;
  GP0 = 0xE4000000u | (511u << 10) | 1023u;
  GP0 = 0xE5000000u;
  GP0 = 0x02000000u; /* black 256 x 256 at (0, 256) */
  GP0 = xy(0, 256);
  GP0 = xy(256, 256);

  /* The fan: from (128, 384) to 64 points along the top of the square. */
  for (u32 i = 0; i < 64; i++) {
    prim[0] = 0x400000FFu;
    prim[1] = xy(128, 384);
    prim[2] = xy(64 + 2 * i, 300);
    send_by_block_dma(3);
  }
  u32 missing = 0;
  for (u32 i = 0; i < 64; i++) missing += read_pixel(64 + 2 * i, 300) != RED;
  check(missing == 0, "fan lines sent by block DMA all reach VRAM", missing);

  /* Two rows of 8 texels at (512, 0), 15-bit (the second row's texels are
     those of the first plus 8), drawn plain and mirrored. Mirrored in x,
     column j reads U + 1 - j; mirrored in y, row i reads V - i. */
  wait_idle();
  GP0 = 0xA0000000u;
  GP0 = xy(512, 0);
  GP0 = xy(8, 2);
  for (u32 u = 0; u < 16; u += 2) GP0 = texel(u) | (texel(u + 1) << 16);
  const struct {
    u32 flips, uv;
    int u0, v0, du, dv; /* texel of the corner pixel and the steps */
    const char* what;
  } rects[] = {
      {0, 0x000, 0, 0, 1, 1, "a plain textured rectangle"},
      {1, 0x006, 7, 0, -1, 1, "a rectangle mirrored in x starts one texel past U"},
      {2, 0x100, 0, 1, 1, -1, "a rectangle mirrored in y reads V - i"},
      {3, 0x106, 7, 1, -1, -1, "a rectangle mirrored in x and y"},
  };
  for (u32 k = 0; k < sizeof rects / sizeof rects[0]; k++) {
    wait_idle();
    GP0 = 0xE1000000u | 8u | 0x100u | (rects[k].flips << 12);
    GP0 = 0x65000000u;
    GP0 = xy(300, 400 + 2 * k);
    GP0 = rects[k].uv;
    GP0 = xy(7, 2);
    u32 wrong = 0;
    for (u32 y = 0; y < 2; y++)
      for (u32 x = 0; x < 7; x++)
        wrong += read_pixel(300 + x, 400 + 2 * k + y) !=
                 texel((u32)(rects[k].u0 + rects[k].du * (int)x + 8 * (rects[k].v0 + rects[k].dv * (int)y)));
    check(wrong == 0, rects[k].what, wrong);
  }
  GP0 = 0xE1000000u;

  bios_printf("gpu: done, %d failures\n", failures);
  for (;;) {
  }
}
