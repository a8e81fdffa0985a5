// A looping tone on one SPU voice, then an endless wait: the host records
// what the program plays and checks its frequency, level and continuity.
//
// The sample is one ADPCM block of 28 samples holding one period of a sine
// (filter 0, shift 1: each nibble n plays as n * 2048), flagged loop start,
// end and repeat so the voice plays it over and over. At pitch 0x0800 the
// voice takes half a sample per 44.1 kHz output frame, so the tone is
// 44100 / 2 / 28 = 787.5 Hz.
typedef unsigned short u16;
typedef unsigned int u32;

#define SPU_REG(off) (*(volatile u16*)(0x1F801C00 + (off)))
#define SPU_VOICE(v, off) SPU_REG((v) * 16 + (off))

#define SPU_MAIN_VOL_L 0x180
#define SPU_MAIN_VOL_R 0x182
#define SPU_REVERB_VOL_L 0x184
#define SPU_REVERB_VOL_R 0x186
#define SPU_KEY_ON_LO 0x188
#define SPU_KEY_ON_HI 0x18A
#define SPU_KEY_OFF_LO 0x18C
#define SPU_KEY_OFF_HI 0x18E
#define SPU_NOISE_LO 0x194
#define SPU_NOISE_HI 0x196
#define SPU_REVERB_ON_LO 0x198
#define SPU_REVERB_ON_HI 0x19A
#define SPU_TRANSFER_ADDR 0x1A6
#define SPU_DATA 0x1A8
#define SPU_CONTROL 0x1AA
#define SPU_CD_VOL_L 0x1B0
#define SPU_CD_VOL_R 0x1B2

#define SAMPLE_ADDR 0x1000  // byte address in sound RAM, past the capture buffers

// Nibbles of one sine period, -7..7.
static const signed char sine_nibbles[28] = {0,  2,  3,  4,  5,  6,  7,  7,  7,  6,  5,  4,  3,  2,
                                             0, -2, -3, -4, -5, -6, -7, -7, -7, -6, -5, -4, -3, -2};

volatile u32 tone_keyed_on;  // 1 once the voice is playing (for a debugger)

int main(void) {
  SPU_REG(SPU_CONTROL) = 0;
  SPU_REG(SPU_MAIN_VOL_L) = 0;
  SPU_REG(SPU_MAIN_VOL_R) = 0;
  SPU_REG(SPU_KEY_OFF_LO) = 0xFFFF;
  SPU_REG(SPU_KEY_OFF_HI) = 0x00FF;
  SPU_REG(SPU_NOISE_LO) = 0;
  SPU_REG(SPU_NOISE_HI) = 0;
  SPU_REG(SPU_REVERB_ON_LO) = 0;
  SPU_REG(SPU_REVERB_ON_HI) = 0;
  SPU_REG(SPU_REVERB_VOL_L) = 0;
  SPU_REG(SPU_REVERB_VOL_R) = 0;
  SPU_REG(SPU_CD_VOL_L) = 0;
  SPU_REG(SPU_CD_VOL_R) = 0;

  // The block through the data port, one halfword at a time.
  unsigned char block[16];
  block[0] = 0x01;  // filter 0, shift 1
  block[1] = 0x07;  // loop start, repeat, end
  for (int i = 0; i < 14; i++)
    block[2 + i] = (unsigned char)((sine_nibbles[2 * i] & 0x0F) | (sine_nibbles[2 * i + 1] & 0x0F) << 4);
  SPU_REG(SPU_TRANSFER_ADDR) = SAMPLE_ADDR / 8;
  for (int i = 0; i < 16; i += 2) SPU_REG(SPU_DATA) = (u16)(block[i] | block[i + 1] << 8);

  SPU_VOICE(0, 0x0) = 0x3FFF;            // volume left
  SPU_VOICE(0, 0x2) = 0x3FFF;            // volume right
  SPU_VOICE(0, 0x4) = 0x0800;            // pitch: half a sample per output frame
  SPU_VOICE(0, 0x6) = SAMPLE_ADDR / 8;   // start address
  SPU_VOICE(0, 0x8) = 0x00FF;            // fastest attack, slowest decay, sustain level at the
                                         // top: one small decay step ends at 0x7FF7
  SPU_VOICE(0, 0xA) = 0x1FC0;            // sustain holds (largest rate, increasing)
  SPU_VOICE(0, 0xE) = SAMPLE_ADDR / 8;   // repeat address

  SPU_REG(SPU_MAIN_VOL_L) = 0x3FFF;
  SPU_REG(SPU_MAIN_VOL_R) = 0x3FFF;
  SPU_REG(SPU_CONTROL) = 0xC000;         // SPU on, unmuted
  SPU_REG(SPU_KEY_ON_LO) = 0x0001;
  SPU_REG(SPU_KEY_ON_HI) = 0x0000;
  tone_keyed_on = 1;

  // The wait: each pass waits out a division (37 cycles on the divider), so
  // the program spends its guest time in few instructions and a host keeps
  // up with real time; a bare branch-to-self takes an interpreter more than
  // a host core.
  u32 divisor = 3;
  for (;;) {
    u32 q;
    __asm__ volatile("div $zero, %1, %2\n\tmflo %0" : "=r"(q) : "r"(0x12345u), "r"(divisor) : "hi", "lo");
    (void)q;
  }
  return 0;
}
