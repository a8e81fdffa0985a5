// State and helpers shared by the SPU's source files. Not for other modules.
#pragma once
#include <cstdint>
#include "spu/spu.h"

// Register image indices (halfword offset from 0x1F801C00).
enum : int {
  R_MAIN_VOL_L = 0x180 / 2,
  R_MAIN_VOL_R = 0x182 / 2,
  R_REV_OUT_L = 0x184 / 2,
  R_REV_OUT_R = 0x186 / 2,
  R_KON_LO = 0x188 / 2,
  R_KON_HI = 0x18A / 2,
  R_KOFF_LO = 0x18C / 2,
  R_KOFF_HI = 0x18E / 2,
  R_PMON_LO = 0x190 / 2,
  R_PMON_HI = 0x192 / 2,
  R_NON_LO = 0x194 / 2,
  R_NON_HI = 0x196 / 2,
  R_EON_LO = 0x198 / 2,
  R_EON_HI = 0x19A / 2,
  R_ENDX_LO = 0x19C / 2,
  R_ENDX_HI = 0x19E / 2,
  R_MBASE = 0x1A2 / 2,
  R_IRQ_ADDR = 0x1A4 / 2,
  R_XFER_ADDR = 0x1A6 / 2,
  R_XFER_DATA = 0x1A8 / 2,
  R_SPUCNT = 0x1AA / 2,
  R_SPUSTAT = 0x1AE / 2,
  R_CD_VOL_L = 0x1B0 / 2,
  R_CD_VOL_R = 0x1B2 / 2,
  R_CUR_MAIN_L = 0x1B8 / 2,
  R_CUR_MAIN_R = 0x1BA / 2,
  R_REVERB = 0x1C0 / 2,  // 32 reverb registers follow
};

// Voice register slots inside a voice's 8-halfword block.
enum : int { VR_VOL_L, VR_VOL_R, VR_PITCH, VR_START, VR_ADSR_LO, VR_ADSR_HI, VR_ENV, VR_REPEAT };

struct SpuBank {
  uint8_t* bytes;
  uint32_t length;
};

struct SpuCore {
  uint8_t ram[SPU_RAM_SIZE];
  uint16_t regs[256];
  SpuVoice voices[SPU_MAX_VOICES];
  SpuVolState vol[SPU_MAX_VOICES];
  SpuVolState main_vol;
  uint16_t repl_regs[SPU_VOICES][8];  // replacement voices' register blocks
  uint8_t repl_mode[SPU_VOICES];      // bit 0 noise, bit 1 reverb
  int repl_layout;                    // 1: 48 voices are mixed
  SpuBank banks[32];                  // 1..31 used

  uint32_t endx;
  uint32_t kon_latch;
  uint32_t koff_latch;
  uint8_t irq_flag;
  uint16_t noise_level;
  int32_t noise_timer;
  uint32_t xfer_addr;
  uint32_t capture_pos;
  uint32_t key_on_count;

  // reverb
  uint32_t rev_cur;
  uint8_t rev_toggle;
  int32_t rev_pending_l, rev_pending_r;
  int32_t rev_out_l, rev_out_r;

  // catch-up clock
  int clock_init;
  uint64_t last_frame_cycle;
  int busy;
  SpuCatchupHook hook;

  // output queue
  int16_t out_q[SPU_OUT_CAPACITY][2];
  uint32_t out_read;
  uint32_t out_count;
  uint64_t out_drops;

  // counters
  uint64_t frames_rendered;
  uint64_t nonzero_frames;
  int32_t last_peak;
  int32_t peak;

  // CD audio ring
  int16_t cd_ring[SPU_CD_RING_FRAMES][2];
  int32_t cd_read;
  int32_t cd_write;
  int32_t cd_queued;
  uint64_t cd_pushed;
  uint64_t cd_overflow;
  uint64_t cd_underflow;
};

extern SpuCore g_spu;

// The CD ring's frames [0, end) may have been written since its last clear.
void spu_cd_ring_note_written(int32_t end);
extern const int16_t spu_gauss_table[512];

// Register block of voice v (0..23 in the register image, 24..47 replacement).
inline uint16_t* spu_voice_regs(int v) {
  return v < SPU_VOICES ? &g_spu.regs[v * 8] : g_spu.repl_regs[v - SPU_VOICES];
}

inline int32_t spu_clamp16(int32_t x) { return x < -32768 ? -32768 : (x > 32767 ? 32767 : x); }

// Sound RAM halfword access (little-endian, address rounded down to even).
inline int16_t spu_ram_get16(uint32_t addr) {
  addr &= 0x7FFFE;
  return (int16_t)(g_spu.ram[addr] | (g_spu.ram[addr + 1] << 8));
}
inline void spu_ram_put16(uint32_t addr, int16_t v) {
  addr &= 0x7FFFE;
  g_spu.ram[addr] = (uint8_t)v;
  g_spu.ram[addr + 1] = (uint8_t)((uint16_t)v >> 8);
}

// The IRQ check over [addr, addr + len) of sound RAM (Part of every access).
void spu_irq_check(uint32_t addr, uint32_t len);
inline void spu_irq_check_fast(uint32_t addr, uint32_t len) {
  if ((g_spu.regs[R_SPUCNT] & 0x40) && !g_spu.irq_flag) spu_irq_check(addr, len);
}

void spu_event_record(uint8_t kind, uint8_t voice, uint32_t address);

// Voice work (spu_voice.cpp)
void spu_key_on(int v);
void spu_key_off(int v);
int32_t spu_voice_step(int v, uint32_t noise_mask);
// The shadow mixer's view of an active voice's next sample (fetching its
// block first when the step would); call right before spu_voice_step.
struct SpuShadowVoice;
void spu_voice_shadow_capture(int v, SpuShadowVoice* out);
void spu_sweep_step(uint16_t reg, int16_t* cur, int32_t* counter);
void spu_noise_step(uint16_t spucnt);
int16_t spu_voice_volume(int v, int side);  // register x2, or the swept value
void spu_adpcm_decode_block(const uint8_t* block, int16_t out[28], int16_t* hist_new, int16_t* hist_old);
int16_t spu_main_volume(int side);
