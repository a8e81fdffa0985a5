// Sample-bank replacement: ADPCM blocks held in host memory (banks 1..31), a
// one-note binding of a normal voice to a bank, and 24 extra replacement
// voices with their own registers, mixed after the normal voices.
#include <cstdlib>
#include <cstring>
#include "spu/spu_internal.h"

int spu_sample_bank_register(int bank, const uint8_t* bytes, uint32_t length) {
  if (bank < 1 || bank > 31 || !bytes) return 0;
  if (length < 16 || length > SPU_RAM_SIZE || (length % 16) != 0) return 0;
  SpuBank& b = g_spu.banks[bank];
  if (b.bytes) return b.length == length && memcmp(b.bytes, bytes, length) == 0;
  uint8_t* copy = (uint8_t*)malloc(length);
  if (!copy) return 0;
  memcpy(copy, bytes, length);
  b.bytes = copy;
  b.length = length;
  return 1;
}

int spu_sample_bank_bind_voice(int voice, int bank) {
  if (voice < 0 || voice >= SPU_VOICES || bank < 0 || bank > 31) return 0;
  if (bank != 0 && !g_spu.banks[bank].bytes) return 0;
  g_spu.voices[voice].pending_bank = (uint32_t)bank;
  return 1;
}

static void set_repl_volume(int v, uint16_t left, uint16_t right) {
  SpuVolState& vs = g_spu.vol[SPU_VOICES + v];
  if (!(left & 0x8000)) vs.cur_l = (int16_t)(left << 1);
  if (!(right & 0x8000)) vs.cur_r = (int16_t)(right << 1);
  vs.ctr_l = 0;
  vs.ctr_r = 0;
}

// Starts replacement voice `voice` from its register block, playing `bank`.
static void start_replacement_note(int voice, int bank) {
  const uint16_t* regs = g_spu.repl_regs[voice];
  int v = SPU_VOICES + voice;
  SpuVoice& vc = g_spu.voices[v];
  memset(&vc, 0, sizeof(vc));
  vc.bank = (uint32_t)bank;
  vc.active = 1;
  vc.cur_addr = (uint32_t)(regs[VR_START] & 0xFFFE) * 8;
  vc.loop_addr = (uint32_t)(regs[VR_REPEAT] & 0xFFFE) * 8;
  vc.sample_index = 28;
  set_repl_volume(voice, regs[VR_VOL_L], regs[VR_VOL_R]);
  g_spu.key_on_count++;
  spu_event_record(SPU_EV_KEYON, (uint8_t)v, vc.cur_addr);
}

int spu_replacement_voice_setup(int voice, int bank, const uint16_t* params, int mode) {
  if (voice < 0 || voice >= SPU_VOICES || bank < 1 || bank > 31 || !g_spu.banks[bank].bytes) return 0;
  if (!params || mode < 0 || mode > 3) return 0;
  g_spu.repl_layout = 1;
  g_spu.repl_mode[voice] = (uint8_t)mode;
  memcpy(g_spu.repl_regs[voice], params, sizeof(g_spu.repl_regs[voice]));
  start_replacement_note(voice, bank);
  return 1;
}

// Plays the note again from the start for each set-up replacement voice in
// the mask; a voice never set up (no bank) is left alone.
void spu_replacement_key_on(uint32_t mask) {
  for (int b = 0; b < SPU_VOICES; b++) {
    if (!((mask >> b) & 1)) continue;
    uint32_t bank = g_spu.voices[SPU_VOICES + b].bank;
    if (bank < 1 || bank > 31 || !g_spu.banks[bank].bytes) continue;
    start_replacement_note(b, (int)bank);
  }
}

void spu_replacement_key_off(uint32_t mask) {
  for (int b = 0; b < SPU_VOICES; b++) {
    if (!((mask >> b) & 1)) continue;
    SpuVoice& vc = g_spu.voices[SPU_VOICES + b];
    if (!vc.active) continue;
    spu_event_record(SPU_EV_KEYOFF, (uint8_t)(SPU_VOICES + b), vc.cur_addr);
    vc.env_phase = 3;
    vc.env_counter = 0;
  }
}

int spu_replacement_voice_volume(int voice, uint16_t left, uint16_t right) {
  if (voice < 0 || voice >= SPU_VOICES) return 0;
  g_spu.repl_regs[voice][VR_VOL_L] = left;
  g_spu.repl_regs[voice][VR_VOL_R] = right;
  set_repl_volume(voice, left, right);
  return 1;
}

uint32_t spu_replacement_active_mask() {
  uint32_t m = 0;
  for (int v = 0; v < SPU_VOICES; v++)
    if (g_spu.voices[SPU_VOICES + v].active) m |= 1u << v;
  return m;
}
