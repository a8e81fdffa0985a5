/* Guest program with its own interrupt dispatcher in the kernel's interrupt
 * chain (VBlank, GPU and DMA interrupts enabled), as homebrew SDKs install
 * one: it resets the SPU, uploads a few KiB of samples by SPU DMA (channel 4)
 * and then waits for the GPU to be idle over a second of frames. Every DMA
 * completion must reach the handler and the program must run to its end.
 * Prints one line per failed check and "spuirq: done, N failures". */
#include "../common/bios_calls.h"

STUB(bios_printf, 0xA0, 0x3F)
STUB(bios_SysEnqIntRP, 0xC0, 0x02)
int bios_printf(const char* fmt, ...);

typedef struct IntRP {
  struct IntRP* next;
  u32 (*handle)(u32);
  u32 (*verify)(void);
  u32 pad;
} IntRP;
u32 bios_SysEnqIntRP(u32 prio, IntRP* rp);

#define IO32(a) (*(volatile u32*)(a))
#define IO16(a) (*(volatile unsigned short*)(a))
#define I_STAT IO32(0x1F801070u)
#define I_MASK IO32(0x1F801074u)
#define MADR(c) IO32(0x1F801080u + 16u * (c))
#define BCR(c) IO32(0x1F801084u + 16u * (c))
#define CHCR(c) IO32(0x1F801088u + 16u * (c))
#define DPCR IO32(0x1F8010F0u)
#define DICR IO32(0x1F8010F4u)
#define GPUSTAT IO32(0x1F801814u)
#define SPUCNT IO16(0x1F801DAAu)
#define SPUSTAT IO16(0x1F801DAEu)
#define SPU_ADDR IO16(0x1F801DA6u)
#define SPU_XFER IO16(0x1F801DACu)
#define SPU_MAIN_L IO16(0x1F801D80u)
#define SPU_MAIN_R IO16(0x1F801D82u)

#define IRQ_VBLANK 1u
#define IRQ_GPU 2u
#define IRQ_DMA 8u

static int failures;
static void check(int ok, const char* what, u32 got) {
  if (!ok) {
    failures++;
    bios_printf("spuirq: FAIL %s (got %x)\n", what, got);
  }
}

static volatile u32 vblanks, dma_irqs, gpu_irqs, dma4_done;

static u32 verify(void) { return I_STAT & I_MASK & (IRQ_VBLANK | IRQ_GPU | IRQ_DMA); }

static u32 handle(u32 pending) {
  if (pending & IRQ_DMA) {
    u32 d = DICR;
    if (d & (1u << 28)) dma4_done++;
    dma_irqs++;
    DICR = (d & 0x00FFFFFFu) | 0x7F000000u; /* acknowledge the flags, keep the enables */
    I_STAT = ~IRQ_DMA;
  }
  if (pending & IRQ_GPU) {
    gpu_irqs++;
    I_STAT = ~IRQ_GPU;
  }
  if (pending & IRQ_VBLANK) {
    vblanks++;
    I_STAT = ~IRQ_VBLANK;
  }
  return 0;
}

static IntRP rp = {0, handle, verify, 0};
static u32 samples[1024];

static void enter_critical(void) {
  register u32 a0 __asm__("$a0") = 1;
  __asm__ volatile("syscall" : "+r"(a0) : : "v0", "memory");
}
static void exit_critical(void) {
  register u32 a0 __asm__("$a0") = 2;
  __asm__ volatile("syscall" : "+r"(a0) : : "v0", "memory");
}

int main(void) {
  bios_printf("spuirq: start\n");
  enter_critical();
  bios_SysEnqIntRP(1, &rp);
  I_STAT = 0;
  I_MASK = IRQ_VBLANK | IRQ_GPU | IRQ_DMA;
  DPCR |= 0x000B0800u; /* SPU and GPU */
  DICR = 0x00940000u | 0x7F000000u; /* master, channels 2 and 4 */
  exit_critical();

  /* SPU reset and sample upload by DMA. */
  SPUCNT = 0;
  for (u32 i = 0; i < 1000 && (SPUSTAT & 0x3Fu); i++) {
  }
  SPU_MAIN_L = 0x3FFF;
  SPU_MAIN_R = 0x3FFF;
  SPU_XFER = 0x0004;
  SPU_ADDR = 0x1000 >> 3;
  SPUCNT = 0xC000u | 0x0020u; /* on, unmuted, DMA write */
  for (u32 i = 0; i < 1024; i++) samples[i] = i * 0x01010101u;
  MADR(4) = (u32)samples;
  BCR(4) = (64u << 16) | 16u; /* 64 blocks of 16 words: 4 KiB */
  CHCR(4) = 0x01000201u;
  for (u32 i = 0; i < 200000 && (CHCR(4) & 0x01000000u); i++) {
  }
  check(!(CHCR(4) & 0x01000000u), "SPU DMA completes", CHCR(4));
  SPUCNT = 0xC000u;

  /* Wait for the GPU to be idle for a second of frames. */
  u32 start = vblanks;
  while (vblanks - start < 60) {
    while ((GPUSTAT & 0x14000000u) != 0x14000000u) {
    }
  }
  check(dma4_done >= 1, "the SPU DMA interrupt reached the handler", dma4_done);
  check(dma_irqs >= 1, "DMA interrupts reached the handler", dma_irqs);
  bios_printf("spuirq: done, %d failures (vblanks %d, dma %d)\n", failures, vblanks, dma_irqs);
  for (;;) {
  }
}
