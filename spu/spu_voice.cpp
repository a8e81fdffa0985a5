// SPU register file and the per-voice work for one output sample: ADPCM block
// fetch and decode, Gaussian interpolation, the ADSR envelope, volume sweeps
// and the noise generator.
#include <cstring>
#include "app/host_hooks.h"
#include "platform/ring.h"
#include "runtime/bus/io.h"
#include "spu/audio_host.h"
#include "spu/spu_internal.h"
#include "spu/spu_shadow.h"

// Holds the SPU state and produces each voice's contribution to one output sample. A key-on write
// clears a voice and points it at its start address; spu_voice_step then loads a 16-byte block
// whenever the previous 28 samples are used up, interpolates at the pitch position, scales by the
// envelope and returns a value without volume applied. Sound RAM fetches and the transfer
// registers go through an address check that can raise the SPU interrupt. Key, block-end and
// interrupt events are kept in a ring beside this state.
SpuCore g_spu;

static DiagRing<SpuEvent, 0x100000> s_events;

// ---------------------------------------------------------------- events

void spu_event_record(uint8_t kind, uint8_t voice, uint32_t address) {
  SpuEvent& e = s_events.next();
  memset(&e, 0, sizeof(e));
  e.seq = s_events.seq - 1;
  e.host_frame = (uint32_t)host_frame_count;
  e.kind = kind;
  e.voice = voice;
  e.address = address;
  // Registers are copied at the moment of the event because they may be rewritten before the ring
  // is read. Interrupt events carry voice 0xFF and keep the zeros from the clear above.
  if (kind != SPU_EV_IRQ && voice < SPU_MAX_VOICES) {
    const uint16_t* r = spu_voice_regs(voice);
    e.pitch = r[VR_PITCH];
    e.adsr_lo = r[VR_ADSR_LO];
    e.adsr_hi = r[VR_ADSR_HI];
    e.vol_l = r[VR_VOL_L];
    e.vol_r = r[VR_VOL_R];
  }
}

uint64_t spu_event_total() { return s_events.total(); }
uint32_t spu_events_copy(SpuEvent* out, uint32_t n) {
  if (!out) return 0;
  return (uint32_t)s_events.copy_out(out, n);
}
void spu_events_reset() { s_events.clear(); }

// ---------------------------------------------------------------- IRQ

void spu_irq_check(uint32_t addr, uint32_t len) {
  // irq_flag is a latch: after one hit nothing more is raised until a control write with bit 6
  // clear resets it.
  if (!(g_spu.regs[R_SPUCNT] & 0x40) || g_spu.irq_flag) return;
  uint32_t target = g_spu.regs[R_IRQ_ADDR];  // in 8-byte units
  uint32_t first = (addr & 0x7FFFF) >> 3;
  // len must be at least 1. A 16-byte access at 0x7FFF8 gives first = 0xFFFF and last = 0, so
  // first > last marks the wrap and both units count as hits.
  uint32_t last = ((addr + len - 1) & 0x7FFFF) >> 3;
  bool hit;
  if (first <= last)
    hit = target >= first && target <= last;
  else  // the access wrapped past the end of sound RAM
    hit = target >= first || target <= last;
  if (!hit) return;
  g_spu.irq_flag = 1;
  irq_raise(IRQ_SPU, target * 8);
  spu_event_record(SPU_EV_IRQ, 0xFF, target * 8);
}

// ---------------------------------------------------------------- ADPCM

static const int32_t k_pos[5] = {0, 60, 115, 98, 122};
static const int32_t k_neg[5] = {0, 0, -52, -55, -60};

// Byte 0 holds filter and shift, byte 1 is left to the caller, and bytes 2 to 15 hold 28 samples
// of 4 bits, low half first. The history pair carries over between calls, so the blocks of a voice
// must be decoded in playing order.
void spu_adpcm_decode_block(const uint8_t* block, int16_t out[28], int16_t* hist_new, int16_t* hist_old) {
  uint8_t h = block[0];
  int f = h <= 0x4F ? h >> 4 : 0;
  int s = h & 0xF;
  if (s > 12) s = 12;
  int32_t newest = *hist_new, older = *hist_old;
  for (int i = 0; i < 28; i++) {
    uint8_t byte = block[2 + i / 2];
    int32_t n = (i & 1) ? (byte >> 4) : (byte & 0xF);
    n = (int32_t)(int8_t)(n << 4) >> 4;  // sign-extend 4 bits
    // With n = -3, s = 4, filter 1 and newest = 1000 this is (-12288 >> 4) + (60032 >> 6) = -768 +
    // 938 = 170.
    int32_t x = ((n * 4096) >> s) + ((k_pos[f] * newest + k_neg[f] * older + 32) >> 6);
    x = spu_clamp16(x);
    older = newest;
    newest = x;
    out[i] = (int16_t)x;
  }
  *hist_new = (int16_t)newest;
  *hist_old = (int16_t)older;
}

// A block of silence with the end flag and no repeat: ends a voice whose bank
// is missing or exhausted.
static const uint8_t k_silent_block[16] = {0x00, 0x01};

// Acts first on the flags stored by the previous fetch, since that block has now been played, and
// then loads and decodes the next one.
static void voice_fetch(int v) {
  SpuVoice& vc = g_spu.voices[v];
  if (vc.flags & 1) {
    vc.cur_addr = vc.loop_addr & 0x7FFFF;
    if (vc.flags & 2) {
      spu_event_record(SPU_EV_END_LOOP, (uint8_t)v, vc.loop_addr);
    } else {
      spu_event_record(SPU_EV_END_STOP, (uint8_t)v, vc.loop_addr);
      // Level 0 in the release phase makes the current spu_voice_step return 0 and clear active,
      // although a block is still decoded below.
      vc.env_phase = 3;
      vc.env_counter = 0;
      vc.env_level = 0;
    }
  }
  uint32_t a = vc.cur_addr;
  // 0x7FFF0 is the last address where 16 bytes fit below 0x80000.
  if (a >= 0x7FFF1) a = 0;
  const uint8_t* src;
  if (vc.bank == 0) {
    spu_irq_check_fast(a, 16);
    src = &g_spu.ram[a];
  } else if (vc.bank <= 31 && g_spu.banks[vc.bank].bytes && g_spu.banks[vc.bank].length >= 16 &&
             a <= g_spu.banks[vc.bank].length - 16) {
    // The length test ahead of the subtraction keeps length - 16 from going below zero, so the
    // whole block lies inside the bank.
    src = g_spu.banks[vc.bank].bytes + a;
  } else {
    src = k_silent_block;
  }
  // These must be saved before decoding overwrites them: interpolation at index 0 reaches back to
  // index -3.
  vc.tail[0] = vc.decoded[25];
  vc.tail[1] = vc.decoded[26];
  vc.tail[2] = vc.decoded[27];
  spu_adpcm_decode_block(src, vc.decoded, &vc.hist_new, &vc.hist_old);
  uint8_t flags = src[1];
  if (flags & 4) {
    vc.loop_addr = a;
    if (v < SPU_VOICES) g_spu.regs[v * 8 + VR_REPEAT] = (uint16_t)(a / 8);
  }
  // Kept for the next fetch, so an end mark takes effect after these 28 samples, while the ENDX
  // bit is set as soon as the block is loaded.
  vc.flags = flags;
  vc.sample_index = 0;
  vc.cur_addr = (a + 16) & 0x7FFFF;
  if ((flags & 1) && v < SPU_VOICES) g_spu.endx |= 1u << v;
}

// ---------------------------------------------------------------- envelope

// Step and counter increment for rate r; largest is the rate at which the
// envelope is frozen (increment 0).
static inline void rate_params(int r, bool decreasing, int largest, int32_t* step, int32_t* inc) {
  // For r = 10 both parts are 2, so a rising step is 5 * 512 = 2560 and a falling one is -6 * 512
  // = -3072.
  int shift = r >> 2, s = r & 3;
  int32_t base = decreasing ? (s - 8) : (7 - s);
  *step = r < 44 ? base * (1 << (11 - shift)) : base;
  // Up to rate 47 the level moves on each tick. Above that the increment halves every four rates:
  // rate 48 gives 0x4000, a move on every second tick. An increment that shifts down to 0 is
  // raised to 1 unless the rate is the frozen one.
  int32_t i = r < 48 ? 0x8000 : (0x8000 >> (shift - 11));
  if (i == 0 && r != largest) i = 1;
  *inc = i;
}

// One step of a rate-driven level (envelope or sweep). Returns 1 with *sum set
// when the counter overflowed and the level moves by *step.
static inline int rate_tick(int r, bool exponential, bool decreasing, int largest, int32_t level,
                            int32_t* counter, int32_t* step_out) {
  int32_t step, inc;
  rate_params(r, decreasing, largest, &step, &inc);
  if (exponential) {
    if (decreasing) {
      // The shift rounds down, so a positive level still drops by at least 1 and can reach 0.
      step = (step * level) >> 15;
    } else if (level >= 0x6000) {
      // From 0x6000 on, an exponential rise runs at a quarter of its speed. Rates 40 to 43 halve
      // both step and increment: at rate 40 the step 14 becomes 7 on every second tick, where
      // quartering it would round to 3.
      if (r < 40) {
        step >>= 2;
      } else if (r < 44) {
        step >>= 1;
        inc = 0x4000;
      } else {
        int32_t i2 = inc >> 2;
        if (i2 == 0 && inc != 0 && r != largest) i2 = 1;
        inc = i2;
      }
    }
  }
  *counter += inc;
  // The counter is below 0x8000 before the addition and the increment is at most 0x8000, so bit 15
  // is set exactly when the threshold is reached.
  if (!(*counter & 0x8000)) return 0;
  *counter = 0;
  *step_out = step;
  return 1;
}

static void envelope_step(SpuVoice& vc, uint16_t lo, uint16_t hi) {
  int32_t level = vc.env_level;
  // Attack hands over on the call after the level reaches 0x7FFF, and that same call already runs
  // a decay tick.
  if (vc.env_phase == 0 && level == 0x7FFF) vc.env_phase = 1;
  int32_t step;
  switch (vc.env_phase) {
    case 0: {  // attack
      int r = (lo >> 8) & 0x7F;
      if (!rate_tick(r, lo & 0x8000, false, 0x7F, level, &vc.env_counter, &step)) return;
      int16_t nl = (int16_t)(level + step);
      // A sum above 0x7FFF turns negative in 16 bits, which is how the overshoot is noticed.
      if (nl < 0 && level >= 0) nl = 0x7FFF;
      vc.env_level = nl;
      return;
    }
    case 1: {  // decay
      int r = ((lo >> 4) & 0xF) * 4;
      if (!rate_tick(r, true, true, -1, level, &vc.env_counter, &step)) return;
      int16_t nl = (int16_t)(level + step);
      if (nl < 0) nl = 0;
      vc.env_level = nl;
      // The sustain level is the low 4 bits plus 1, times 0x800: 3 gives 0x2000, and 15 gives
      // 0x8000, which ends decay at its first move.
      if ((uint32_t)(uint16_t)nl < (uint32_t)((lo & 0xF) + 1) * 0x800) vc.env_phase = 2;
      return;
    }
    case 2: {  // sustain
      int r = (hi >> 6) & 0x7F;
      bool dec = hi & 0x4000;
      if (!rate_tick(r, hi & 0x8000, dec, 0x7F, level, &vc.env_counter, &step)) return;
      int16_t nl = (int16_t)(level + step);
      // A negative result means below zero when falling but past 0x7FFF when rising.
      if (nl < 0) nl = dec ? 0 : 0x7FFF;
      vc.env_level = nl;
      return;
    }
    default: {  // release
      // The 5-bit rate times 4 ends at 0x7C, the frozen value, so release rate 31 holds the level.
      int r = (hi & 0x1F) * 4;
      if (!rate_tick(r, hi & 0x20, true, 0x7C, level, &vc.env_counter, &step)) return;
      int16_t nl = (int16_t)(level + step);
      if (nl < 0) nl = 0;
      vc.env_level = nl;
      return;
    }
  }
}

// With bit 15 clear the register is a fixed volume and *cur stays as it is. Negative sweeps run on
// the mirrored value, because rate_tick works on levels from 0 to 0x7FFF, and the sign goes back
// on at the end.
void spu_sweep_step(uint16_t reg, int16_t* cur, int32_t* counter) {
  if (!(reg & 0x8000)) return;
  int r = reg & 0x7F;
  bool exponential = reg & 0x4000, dec = reg & 0x2000, neg = reg & 0x1000;
  int32_t x = *cur;
  if (neg) x = -x;
  if (x < 0) x = 0;
  if (x > 0x7FFF) x = 0x7FFF;
  int32_t step;
  if (!rate_tick(r, exponential, dec, 0x7F, x, counter, &step)) return;
  x += step;
  if (x < 0) x = 0;
  if (x > 0x7FFF) x = 0x7FFF;
  *cur = (int16_t)(neg ? -x : x);
}

void spu_noise_step(uint16_t spucnt) {
  int step = (spucnt >> 8) & 3, shift = (spucnt >> 10) & 0xF;
  g_spu.noise_timer -= step + 4;
  if (g_spu.noise_timer < 0) {
    uint16_t l = g_spu.noise_level;
    // The inversion feeds a 1 into an all-zero register, so the generator can start from level 0.
    uint16_t bit = (uint16_t)(1 ^ (((l >> 15) ^ (l >> 12) ^ (l >> 11) ^ (l >> 10)) & 1));
    g_spu.noise_level = (uint16_t)((l << 1) | bit);
    g_spu.noise_timer += 0x20000 >> shift;
    // The reload can be smaller than the amount subtracted: at shift 15 it is 4, so a timer of 0
    // less 7 goes from -7 to -3 to 1.
    if (g_spu.noise_timer < 0) g_spu.noise_timer += 0x20000 >> shift;
  }
}

// ---------------------------------------------------------------- voices

int16_t spu_voice_volume(int v, int side) {
  uint16_t reg = spu_voice_regs(v)[side];
  if (reg & 0x8000) return side ? g_spu.vol[v].cur_r : g_spu.vol[v].cur_l;
  // Doubling drops bit 15 and makes bit 14 the sign: 0x3FFF becomes 0x7FFE and 0x4000 becomes
  // -0x8000.
  return (int16_t)(reg << 1);
}

int16_t spu_main_volume(int side) {
  uint16_t reg = g_spu.regs[R_MAIN_VOL_L + side];
  if (reg & 0x8000) return side ? g_spu.main_vol.cur_r : g_spu.main_vol.cur_l;
  return (int16_t)(reg << 1);
}

// k runs from -3 to 27; -1 maps to tail[2], the last sample of the block before.
static inline int32_t voice_sample_at(const SpuVoice& vc, int k) {
  return k >= 0 ? vc.decoded[k] : vc.tail[3 + k];
}

int32_t spu_voice_step(int v, uint32_t noise_mask) {
  SpuVoice& vc = g_spu.voices[v];
  if (!vc.active) return 0;
  const uint16_t* r = spu_voice_regs(v);
  if (vc.sample_index > 27) voice_fetch(v);

  int32_t raw;
  // Voices from SPU_VOICES up take noise mode from repl_mode instead of the mask. A noise voice
  // still fetches blocks and advances, so its end marks keep working.
  bool noise = v < SPU_VOICES ? (noise_mask >> v) & 1 : (g_spu.repl_mode[v - SPU_VOICES] & 1);
  if (noise) {
    raw = (int16_t)g_spu.noise_level;
  } else {
    int i = (vc.pitch_counter >> 4) & 0xFF;
    int k = vc.sample_index;
    const int16_t* g = spu_gauss_table;
    raw = (g[0xFF - i] * voice_sample_at(vc, k - 3) + g[0x1FF - i] * voice_sample_at(vc, k - 2) +
           g[0x100 + i] * voice_sample_at(vc, k - 1) + g[i] * voice_sample_at(vc, k)) >> 15;
  }
  // The level is applied before envelope_step changes it, so the first sample after a key-on is
  // scaled by 0.
  int32_t e = spu_clamp16((raw * vc.env_level) >> 15);

  envelope_step(vc, r[VR_ADSR_LO], r[VR_ADSR_HI]);
  if (vc.env_phase == 3 && vc.env_level == 0) vc.active = 0;

  // The pitch is masked to 14 bits rather than clamped: 0x4000 and above wrap
  // (0x4000 freezes the voice). Pitch modulation is not applied.
  vc.pitch_counter += r[VR_PITCH] & 0x3FFF;
  // 4096 is one input sample: pitch 0x1000 moves one sample per output sample, 0x800 one per two.
  // The bound of 28 leaves the fetch to the next call.
  while (vc.pitch_counter >= 4096 && vc.sample_index < 28) {
    vc.pitch_counter -= 4096;
    vc.sample_index++;
  }
  return e;
}

// Captures the voice as it stands before its step, so it belongs ahead of spu_voice_step for the
// same output sample. An inactive voice leaves *out untouched, including present.
void spu_voice_shadow_capture(int v, SpuShadowVoice* out) {
  SpuVoice& vc = g_spu.voices[v];
  if (!vc.active) return;
  // The step fetches at this point anyway; fetching first changes nothing.
  if (vc.sample_index > 27) voice_fetch(v);
  int k = vc.sample_index < 27 ? vc.sample_index : 27;
  out->s0 = vc.decoded[k];
  out->s_prev = k > 0 ? vc.decoded[k - 1] : vc.decoded[k];
  out->s_next = vc.decoded[k + 1 < 27 ? k + 1 : 27];
  out->s_next2 = vc.decoded[k + 2 < 27 ? k + 2 : 27];
  out->t = (float)(vc.pitch_counter & 0xFFF) * (1.0f / 4096.0f);
  out->envelope = (uint16_t)vc.env_level;
  // Halving brings the doubled scale of spu_voice_volume back to register scale.
  out->vol_l = (int16_t)(spu_voice_volume(v, 0) / 2);
  out->vol_r = (int16_t)(spu_voice_volume(v, 1) / 2);
  out->present = 1;
}

void spu_key_on(int v) {
  SpuVoice& vc = g_spu.voices[v];
  const uint16_t* r = spu_voice_regs(v);
  // Taken out before the clear, which also resets pending_bank, so a bank choice holds for a
  // single key-on.
  uint32_t bank = vc.pending_bank;
  memset(&vc, 0, sizeof(vc));
  vc.bank = bank;
  vc.active = 1;
  // Bit 0 is dropped to align on 16 bytes: 0x1235 gives 0x1234 * 8 = 0x91A0.
  vc.cur_addr = (uint32_t)(r[VR_START] & 0xFFFE) * 8;
  vc.loop_addr = (uint32_t)(r[VR_REPEAT] & 0xFFFE) * 8;
  // 28 counts as a used-up block and makes the first step fetch; the cleared flags keep that fetch
  // from jumping to the loop address.
  vc.sample_index = 28;
  g_spu.key_on_count++;
  if (v < SPU_VOICES) g_spu.endx &= ~(1u << v);
  spu_event_record(SPU_EV_KEYON, (uint8_t)v, vc.cur_addr);
}

// Release starts from the present level, and the voice keeps playing until spu_voice_step sees
// level 0.
void spu_key_off(int v) {
  SpuVoice& vc = g_spu.voices[v];
  if (!vc.active) return;
  spu_event_record(SPU_EV_KEYOFF, (uint8_t)v, vc.cur_addr);
  vc.env_phase = 3;
  vc.env_counter = 0;
}

// ---------------------------------------------------------------- registers

uint16_t spu_control() { return g_spu.regs[R_SPUCNT]; }

uint16_t spu_read_register(uint32_t address) {
  spu_catch_up();
  // Live volumes, 4 bytes per voice: 0x1F801E0A is voice 2, right side. A fixed volume reads
  // doubled here, while the voice's own register reads back as written.
  if (address >= 0x1F801E00 && address < 0x1F801E60) {
    int v = (address - 0x1F801E00) / 4;
    int side = (address >> 1) & 1;
    uint16_t reg = g_spu.regs[v * 8 + side];
    if (reg & 0x8000) return (uint16_t)(side ? g_spu.vol[v].cur_r : g_spu.vol[v].cur_l);
    return (uint16_t)(reg << 1);
  }
  if (address < SPU_REG_BASE || address > 0x1F801DFF) return 0;
  int idx = (address - SPU_REG_BASE) >> 1;
  if (idx < SPU_VOICES * 8) {
    int v = idx >> 3, slot = idx & 7;
    uint16_t reg = g_spu.regs[idx];
    switch (slot) {
      case VR_VOL_L:
        return (reg & 0x8000) ? (uint16_t)g_spu.vol[v].cur_l : reg;
      case VR_VOL_R:
        return (reg & 0x8000) ? (uint16_t)g_spu.vol[v].cur_r : reg;
      case VR_ENV:
        return (uint16_t)g_spu.voices[v].env_level;
      default:
        return reg;
    }
  }
  switch (idx) {
    case R_MAIN_VOL_L:
    case R_CUR_MAIN_L:
      return (g_spu.regs[R_MAIN_VOL_L] & 0x8000) ? (uint16_t)g_spu.main_vol.cur_l : g_spu.regs[R_MAIN_VOL_L];
    case R_MAIN_VOL_R:
    case R_CUR_MAIN_R:
      return (g_spu.regs[R_MAIN_VOL_R] & 0x8000) ? (uint16_t)g_spu.main_vol.cur_r : g_spu.regs[R_MAIN_VOL_R];
    case R_ENDX_LO:
      return (uint16_t)(g_spu.endx & 0xFFFF);
    case R_ENDX_HI:
      return (uint16_t)(g_spu.endx >> 16);
    case R_SPUSTAT: {
      uint16_t c = g_spu.regs[R_SPUCNT];
      // Bits 0 to 5 mirror the control register, bit 6 is the interrupt latch, bit 7 repeats
      // control bit 5, and bit 11 is bit 9 of the capture position.
      return (uint16_t)((c & 0x3F) | (g_spu.irq_flag << 6) | (((c >> 5) & 1) << 7) |
                        ((g_spu.capture_pos & 0x200) << 2));
    }
    default:
      return g_spu.regs[idx];
  }
}

// A fixed value also sets the current level, so a sweep written later starts from it; a sweep
// value leaves the level alone. The counter restarts in both cases.
static void write_voice_volume(int v, int side, uint16_t value) {
  SpuVolState& vs = g_spu.vol[v];
  if (side == 0) {
    if (!(value & 0x8000)) vs.cur_l = (int16_t)(value << 1);
    vs.ctr_l = 0;
  } else {
    if (!(value & 0x8000)) vs.cur_r = (int16_t)(value << 1);
    vs.ctr_r = 0;
  }
}

void spu_write_register(uint32_t address, uint16_t value) {
  spu_catch_up();
  if (address < SPU_REG_BASE || address > 0x1F801DFF) return;
  int idx = (address - SPU_REG_BASE) >> 1;
  // Stored before the dispatch because spu_key_on and spu_irq_check read their settings back from
  // regs.
  g_spu.regs[idx] = value;
  audio_event_record(AUDIO_EV_REG, (int32_t)address, value);
  if (idx < SPU_VOICES * 8) {
    int v = idx >> 3, slot = idx & 7;
    if (slot == VR_VOL_L || slot == VR_VOL_R) write_voice_volume(v, slot, value);
    else if (slot == VR_REPEAT) g_spu.voices[v].loop_addr = (uint32_t)(value & 0xFFFE) * 8;
    return;
  }
  switch (idx) {
    case R_MAIN_VOL_L:
      if (!(value & 0x8000)) g_spu.main_vol.cur_l = (int16_t)(value << 1);
      g_spu.main_vol.ctr_l = 0;
      break;
    case R_MAIN_VOL_R:
      if (!(value & 0x8000)) g_spu.main_vol.cur_r = (int16_t)(value << 1);
      g_spu.main_vol.ctr_r = 0;
      break;
    case R_KON_LO:
    case R_KON_HI: {
      int hi = idx == R_KON_HI;
      // The latch keeps the other half, but only bits set in this write start voices.
      g_spu.kon_latch = hi ? (g_spu.kon_latch & 0xFFFF) | ((uint32_t)value << 16)
                           : (g_spu.kon_latch & 0xFFFF0000u) | value;
      for (int b = 0; b < 16; b++) {
        int v = b + (hi ? 16 : 0);
        if (v < SPU_VOICES && (value >> b) & 1) spu_key_on(v);
      }
      break;
    }
    case R_KOFF_LO:
    case R_KOFF_HI: {
      int hi = idx == R_KOFF_HI;
      g_spu.koff_latch = hi ? (g_spu.koff_latch & 0xFFFF) | ((uint32_t)value << 16)
                            : (g_spu.koff_latch & 0xFFFF0000u) | value;
      for (int b = 0; b < 16; b++) {
        int v = b + (hi ? 16 : 0);
        if (v < SPU_VOICES && (value >> b) & 1) spu_key_off(v);
      }
      break;
    }
    case R_MBASE:
      g_spu.rev_cur = (uint32_t)value * 8;
      break;
    case R_IRQ_ADDR:
      spu_irq_check(g_spu.xfer_addr, 1);
      break;
    case R_XFER_ADDR:
      g_spu.xfer_addr = (uint32_t)value * 8;
      spu_irq_check(g_spu.xfer_addr, 1);
      break;
    case R_XFER_DATA: {
      uint32_t a = g_spu.xfer_addr;
      spu_irq_check(a, 2);
      if (a + 1 < SPU_RAM_SIZE) {
        g_spu.ram[a] = (uint8_t)value;
        g_spu.ram[a + 1] = (uint8_t)(value >> 8);
      }
      g_spu.xfer_addr = (a + 2) & 0x7FFFF;
      break;
    }
    case R_SPUCNT:
      // Clearing bit 6 also acknowledges a latched interrupt; leaving it set tests the current
      // transfer address at once.
      if (!(value & 0x40)) g_spu.irq_flag = 0;
      else spu_irq_check(g_spu.xfer_addr, 1);
      break;
    default:
      break;
  }
}
