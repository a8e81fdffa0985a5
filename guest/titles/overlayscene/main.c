/* Overlay Scene: a resident program that loads two overlays from the disc
   to one address by CD-ROM DMA and calls them in the order OVL1, OVL2, OVL1,
   again and again, a fixed number of frames each, printing what each phase
   computed. A phase is long enough for the runtime to sample and capture the
   overlay in it (it holds off while a load is recent). The run is always
   scripted: it ends by returning to the BIOS. */
#include "guest/titles/overlayscene/ovl.h"

#define PHASES 6
#define PHASE_FRAMES 300
#define ROUNDS_PER_FRAME 400

static u32 vblank_event;

static void next_frame(void) {
  for (u32 i = 0; i < 0x2000000 && !TestEvent(vblank_event); i++) {}
}

static int load_overlay(u32 lba) {
  if (!cd_dma_load(lba, 2048, (void*)OVL_BASE)) return 0;
  FlushCache(); /* the instruction cache may still hold the other overlay */
  return 1;
}

int main(void) {
  printf("overlayscene: start\n");
  EnterCriticalSection();
  vblank_event = OpenEvent(EVCLASS_VBLANK, EVSPEC_INTERRUPT, EV_MODE_READY, NULL);
  EnableEvent(vblank_event);
  StartRCnt(EVCLASS_VBLANK);
  ExitCriticalSection();
  u32 lba[2] = {cd_find_file("OVL1.BIN;1"), cd_find_file("OVL2.BIN;1")};
  if (!lba[0] || !lba[1]) {
    printf("overlayscene: overlays not found on the disc\n");
    return 1;
  }
  u32 seed = 0x1234567u;
  for (u32 phase = 0; phase < PHASES; phase++) {
    u32 which = phase % 3 == 1 ? 2 : 1;
    if (!load_overlay(lba[which - 1])) {
      printf("overlayscene: cannot load OVL%u\n", which);
      return 1;
    }
    OvlEntry entry = (OvlEntry)OVL_BASE;
    for (u32 f = 0; f < PHASE_FRAMES; f++) {
      seed = entry(seed, ROUNDS_PER_FRAME);
      next_frame();
    }
    printf("overlayscene: phase %u OVL%u result %08x\n", phase, which, seed);
  }
  printf("overlayscene: done\n");
  return 0;
}
