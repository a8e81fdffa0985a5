/* SPU: two looping ADPCM tones made at start-up, uploaded by DMA, with an
   ADSR envelope and the reverb unit on; the CD audio track mixed in. */
#include "guest/titles/firstlight/fl.h"

#define SPU_VOICE(n, r) IO16(0x1F801C00 + (n) * 0x10 + (r))
#define SPU_MAIN_L IO16(0x1F801D80)
#define SPU_MAIN_R IO16(0x1F801D82)
#define SPU_REV_L IO16(0x1F801D84)
#define SPU_REV_R IO16(0x1F801D86)
#define SPU_KON_LO IO16(0x1F801D88)
#define SPU_KON_HI IO16(0x1F801D8A)
#define SPU_KOFF_LO IO16(0x1F801D8C)
#define SPU_KOFF_HI IO16(0x1F801D8E)
#define SPU_PMON IO16(0x1F801D90)
#define SPU_NON IO16(0x1F801D94)
#define SPU_EON_LO IO16(0x1F801D98)
#define SPU_EON_HI IO16(0x1F801D9A)
#define SPU_REV_BASE IO16(0x1F801DA2)
#define SPU_ADDR IO16(0x1F801DA6)
#define SPU_CNT IO16(0x1F801DAA)
#define SPU_XFER IO16(0x1F801DAC)
#define SPU_STAT IO16(0x1F801DAE)
#define SPU_CD_L IO16(0x1F801DB0)
#define SPU_CD_R IO16(0x1F801DB2)
#define SPU_REVERB(i) IO16(0x1F801DC0 + (i) * 2)

#define SAMPLE_ADDR 0x1000u /* bytes in SPU RAM */
#define REVERB_BASE 0xFB28u /* in 8-byte units: the last 0x26C0 bytes */

/* Two 16-byte ADPCM blocks, one period of a sine each 28 samples; the second
   block loops back to the first. */
static u32 adpcm[64 / 4 * 2];

/* A room-sized reverb: delays, feedback and mixing volumes. */
static const u16 reverb_room[32] = {
    0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80, 0x5800, 0x5300, 0x04D6,
    0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF, 0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000,
};

static void spu_wait(void) {
  for (u32 i = 0; i < 0x10000 && (SPU_STAT & 0x0400u); i++) {}
}

static void spu_mode(u16 mode) {
  SPU_CNT = (u16)((SPU_CNT & ~0x0030u) | (mode << 4));
  for (u32 i = 0; i < 0x10000 && (SPU_STAT & 0x3Fu) != (SPU_CNT & 0x3Fu); i++) {}
}

static void make_tone(void) {
  u8* p = (u8*)adpcm;
  memset(p, 0, 64);
  for (u32 b = 0; b < 2; b++) {
    u8* blk = p + b * 16;
    blk[0] = 0x01;                /* shift 1, filter 0 */
    blk[1] = b == 0 ? 0x04 : 0x03; /* loop start / loop end and repeat */
    for (u32 i = 0; i < 28; i++) {
      s32 v = isin(i * 4096 / 28) * 7 / 4096; /* -7..7 */
      u8 nib = (u8)(v & 15);
      if (i & 1) blk[2 + i / 2] |= (u8)(nib << 4);
      else blk[2 + i / 2] = nib;
    }
  }
}

void spu_init(void) {
  SPU_CNT = 0x8000u; /* on, muted, no transfers */
  spu_wait();
  SPU_MAIN_L = 0x3FFF;
  SPU_MAIN_R = 0x3FFF;
  SPU_KOFF_LO = 0xFFFF;
  SPU_KOFF_HI = 0x00FF;
  SPU_PMON = 0;
  SPU_NON = 0;
  SPU_EON_LO = 0;
  SPU_EON_HI = 0;
  SPU_XFER = 0x0004u;

  /* The samples by DMA. */
  make_tone();
  SPU_ADDR = SAMPLE_ADDR / 8;
  spu_mode(2);
  DMA_MADR(4) = (u32)adpcm;
  DMA_BCR(4) = (2u << 16) | 8u; /* 2 blocks of 8 words */
  DMA_CHCR(4) = 0x01000201u;
  for (u32 i = 0; i < 0x100000 && (DMA_CHCR(4) & 0x01000000u); i++) {}
  spu_mode(0);

  /* Reverb. */
  SPU_REV_BASE = REVERB_BASE;
  for (u32 i = 0; i < 32; i++) SPU_REVERB(i) = reverb_room[i];
  SPU_REV_L = 0x2800;
  SPU_REV_R = 0x2800;

  /* CD audio at full volume into the mix. */
  SPU_CD_L = 0x6000;
  SPU_CD_R = 0x6000;
  SPU_CNT = 0xC000u | 0x0080u | 0x0001u; /* on, unmuted, reverb, CD audio */
}

static void voice_setup(u32 v, u16 pitch, u16 vol_l, u16 vol_r) {
  SPU_VOICE(v, 0x0) = vol_l;
  SPU_VOICE(v, 0x2) = vol_r;
  SPU_VOICE(v, 0x4) = pitch;
  SPU_VOICE(v, 0x6) = SAMPLE_ADDR / 8;
  SPU_VOICE(v, 0xE) = SAMPLE_ADDR / 8;
  /* Attack linear (shift 10), decay shift 6 to level 10/16, sustain slowly
     falling, release shift 10. */
  SPU_VOICE(v, 0x8) = (u16)((10u << 10) | (6u << 4) | 0xAu);
  SPU_VOICE(v, 0xA) = (u16)((1u << 14) | (20u << 8) | 10u);
}

void spu_play_tone(void) {
  /* A (28 samples per period at 440 Hz) and the fifth above. */
  voice_setup(0, 1144, 0x3000, 0x1800);
  voice_setup(1, 1716, 0x1800, 0x3000);
  SPU_EON_LO = 0x0003;
  SPU_KON_LO = 0x0003;
}

void spu_key_off(u32 mask) { SPU_KOFF_LO = (u16)mask; }
void spu_key_on(u32 mask) { SPU_KON_LO = (u16)mask; }

void spu_stop(void) {
  SPU_KOFF_LO = 0xFFFF;
  SPU_KOFF_HI = 0x00FF;
  SPU_EON_LO = 0;
}

u32 spu_voice_level(u32 voice) { return SPU_VOICE(voice, 0xC); }
