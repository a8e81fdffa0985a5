// SPU reset, DMA channel 4, the save-state chunks (SPU state, sound RAM, CD
// audio ring) and the read-only diagnostic views.
#include <cstdlib>
#include <cstring>
#include "platform/byte_stream.h"
#include "platform/zero_pages.h"
#include "runtime/bus/sched.h"
#include "spu/spu_internal.h"
#include "spu/spu_shadow.h"

// ---------------------------------------------------------------- reset

void spu_init() {
  // The banks must be freed before the wipe below erases their pointers. The wipe also keeps a
  // repeated init from freeing them twice.
  for (int b = 1; b < 32; b++) free(g_spu.banks[b].bytes);
  // Everything, including the catch-up clock (not initialised), the queue
  // and the CD ring, starts from zero.
  platform_zero(&g_spu, sizeof(g_spu));
  spu_events_reset();
  spu_shadow_reset();
}

uint8_t* spu_ram() { return g_spu.ram; }
uint32_t spu_ram_size() { return SPU_RAM_SIZE; }

// ---------------------------------------------------------------- DMA

uint32_t spu_dma_write_word(uint32_t word) {
  // Catching up first lets samples due before this transfer be made from the sound RAM as it was.
  spu_catch_up();
  uint32_t a = g_spu.xfer_addr;
  spu_irq_check(a, 4);
  // The word is stored low byte first. One that would run past the end of sound RAM is dropped
  // whole, yet the address still moves on: from 0x7FFFE it wraps to 2.
  if (a + 3 <= 0x7FFFF) {
    g_spu.ram[a] = (uint8_t)word;
    g_spu.ram[a + 1] = (uint8_t)(word >> 8);
    g_spu.ram[a + 2] = (uint8_t)(word >> 16);
    g_spu.ram[a + 3] = (uint8_t)(word >> 24);
  }
  g_spu.xfer_addr = (a + 4) & 0x7FFFF;
  return g_spu.xfer_addr;
}

// Shares xfer_addr with the write path, so reads and writes advance the same pointer. A word that
// would cross the end of sound RAM reads as 0.
uint32_t spu_dma_read_word() {
  spu_catch_up();
  uint32_t a = g_spu.xfer_addr;
  spu_irq_check(a, 4);
  uint32_t w = 0;
  if (a + 3 <= 0x7FFFF)
    w = g_spu.ram[a] | (g_spu.ram[a + 1] << 8) | (g_spu.ram[a + 2] << 16) | ((uint32_t)g_spu.ram[a + 3] << 24);
  g_spu.xfer_addr = (a + 4) & 0x7FFFF;
  return w;
}

// ---------------------------------------------------------------- chunk 9

namespace {
// Bytes written by write_voice(): 20 for state and addresses, 62 for samples, 20 for position,
// history and envelope, 12 for volumes. Any change to the record must change this too.
constexpr uint32_t k_voice_rec = 114;
// 512 bytes of registers, 24 voice records of 114 (2736) and 64 bytes of global state, without the
// trailing phase word.
constexpr uint32_t k_base_size = 3312;
// Eight 16-bit registers, one mode byte and one voice record, 131 bytes per voice.
constexpr uint32_t k_repl_entry = 16 + 1 + k_voice_rec;
constexpr uint32_t k_repl_size = k_base_size + SPU_VOICES * k_repl_entry;  // 6456

using Writer = ByteWriter;
using Reader = ByteReader;
}  // namespace

// The order and width of these writes are the format. read_voice() must mirror them exactly, or
// every later field shifts.
static void write_voice(Writer& w, const SpuVoice& v, const SpuVolState& s) {
  w.u32((uint32_t)v.active);
  w.u32(v.cur_addr);
  w.u32(v.loop_addr);
  w.u32(v.bank);
  w.u32(v.pending_bank);
  for (int i = 0; i < 28; i++) w.u16((uint16_t)v.decoded[i]);
  for (int i = 0; i < 3; i++) w.u16((uint16_t)v.tail[i]);
  w.u32((uint32_t)v.sample_index);
  w.u32(v.pitch_counter);
  w.u16((uint16_t)v.hist_new);
  w.u16((uint16_t)v.hist_old);
  w.u8(v.flags);
  w.u16((uint16_t)v.env_level);
  w.u32((uint32_t)v.env_counter);
  w.u8(v.env_phase);
  w.u16((uint16_t)s.cur_l);
  w.u32((uint32_t)s.ctr_l);
  w.u16((uint16_t)s.cur_r);
  w.u32((uint32_t)s.ctr_r);
}

// Reads one voice record and checks every field that later indexes memory or
// selects a code path; a record that fails leaves r.ok false.
static void read_voice(Reader& r, SpuVoice& v, SpuVolState& s) {
  v.active = (int32_t)r.u32();
  v.cur_addr = r.u32();
  v.loop_addr = r.u32();
  v.bank = r.u32();
  v.pending_bank = r.u32();
  for (int i = 0; i < 28; i++) v.decoded[i] = (int16_t)r.u16();
  for (int i = 0; i < 3; i++) v.tail[i] = (int16_t)r.u16();
  v.sample_index = (int32_t)r.u32();
  v.pitch_counter = r.u32();
  v.hist_new = (int16_t)r.u16();
  v.hist_old = (int16_t)r.u16();
  v.flags = r.u8();
  v.env_level = (int16_t)r.u16();
  v.env_counter = (int32_t)r.u32();
  v.env_phase = r.u8();
  s.cur_l = (int16_t)r.u16();
  s.ctr_l = (int32_t)r.u32();
  s.cur_r = (int16_t)r.u16();
  s.ctr_r = (int32_t)r.u32();
  if (v.active != 0 && v.active != 1) r.ok = false;
  // Both values select one of the 32 banks.
  if (v.bank > 31 || v.pending_bank > 31) r.ok = false;
  if (v.cur_addr > 0x7FFFF || v.loop_addr > 0x7FFFF) r.ok = false;
  // 28 is accepted as well: it is the position just past the last decoded sample.
  if (v.sample_index < 0 || v.sample_index > 28) r.ok = false;
  // The level is stored in 16 bits and read back signed, so a stored 0x8000 or more turns negative
  // and is refused.
  if (v.env_phase > 3 || v.env_level < 0) r.ok = false;
  if (v.env_counter < 0 || v.env_counter >= 0x8000) r.ok = false;
  if (s.ctr_l < 0 || s.ctr_l >= 0x8000 || s.ctr_r < 0 || s.ctr_r >= 0x8000) r.ok = false;
}

// Must match what spu_savestate_save() writes for the current layout; the extra 4 bytes are the
// phase word.
uint32_t spu_savestate_size() { return (g_spu.repl_layout ? k_repl_size : k_base_size) + 4; }

// The chunk has no version field, so its size alone tells the layout: 3312 or 6456 bytes, each
// with or without the 4-byte phase.
int spu_savestate_size_ok(uint32_t size) {
  return size == k_base_size || size == k_base_size + 4 || size == k_repl_size || size == k_repl_size + 4;
}

uint32_t spu_savestate_save(uint8_t* dst) {
  // Brings the state up to the present before any field is written, so that the phase stored last
  // belongs to the same moment.
  spu_catch_up();
  Writer w{dst, 0};
  for (int i = 0; i < 256; i++) w.u16(g_spu.regs[i]);
  for (int v = 0; v < SPU_VOICES; v++) write_voice(w, g_spu.voices[v], g_spu.vol[v]);
  w.u32(g_spu.xfer_addr);
  w.u32(g_spu.key_on_count);
  w.u32(g_spu.endx);
  w.u32(g_spu.kon_latch);
  w.u32(g_spu.koff_latch);
  w.u8(g_spu.irq_flag);
  w.u16(g_spu.noise_level);
  w.u32((uint32_t)g_spu.noise_timer);
  w.u32(g_spu.rev_cur);
  w.u8(g_spu.rev_toggle);
  w.u32((uint32_t)g_spu.rev_pending_l);
  w.u32((uint32_t)g_spu.rev_pending_r);
  w.u32((uint32_t)g_spu.rev_out_l);
  w.u32((uint32_t)g_spu.rev_out_r);
  w.u32(g_spu.capture_pos);
  w.u16((uint16_t)g_spu.main_vol.cur_l);
  w.u32((uint32_t)g_spu.main_vol.ctr_l);
  w.u16((uint16_t)g_spu.main_vol.cur_r);
  w.u32((uint32_t)g_spu.main_vol.ctr_r);
  // The second set of voices lives at index SPU_VOICES and up, and is written only in this layout,
  // which is what makes the chunk longer.
  if (g_spu.repl_layout) {
    for (int v = 0; v < SPU_VOICES; v++) {
      for (int k = 0; k < 8; k++) w.u16(g_spu.repl_regs[v][k]);
      w.u8(g_spu.repl_mode[v]);
      write_voice(w, g_spu.voices[SPU_VOICES + v], g_spu.vol[SPU_VOICES + v]);
    }
  }
  uint64_t now = sched_now();
  // Stores the distance from the last frame instead of the absolute cycle, so a load can place it
  // against whatever the clock then shows.
  w.u32((uint32_t)(now >= g_spu.last_frame_cycle ? now - g_spu.last_frame_cycle : 0));
  return w.n;
}

int spu_savestate_load(const uint8_t* src, uint32_t size) {
  if (!src || !spu_savestate_size_ok(size)) return 0;
  // Everything is parsed into a scratch copy and checked before any of it
  // reaches the live SPU, so a bad chunk changes nothing.
  static SpuCore tmp_regs_holder;  // large; kept out of the stack
  SpuCore& t = tmp_regs_holder;
  Reader r{src, size, 0, true};
  bool repl = size >= k_repl_size;
  for (int i = 0; i < 256; i++) t.regs[i] = r.u16();
  // The scratch copy is static and keeps values from an earlier load. Without clearing, a short
  // chunk would bring back that load's second voice set and its registers.
  memset(t.voices, 0, sizeof(t.voices));
  memset(t.vol, 0, sizeof(t.vol));
  memset(t.repl_regs, 0, sizeof(t.repl_regs));
  memset(t.repl_mode, 0, sizeof(t.repl_mode));
  for (int v = 0; v < SPU_VOICES; v++) read_voice(r, t.voices[v], t.vol[v]);
  t.xfer_addr = r.u32();
  t.key_on_count = r.u32();
  t.endx = r.u32();
  t.kon_latch = r.u32();
  t.koff_latch = r.u32();
  t.irq_flag = r.u8();
  t.noise_level = r.u16();
  t.noise_timer = (int32_t)r.u32();
  t.rev_cur = r.u32();
  t.rev_toggle = r.u8();
  t.rev_pending_l = (int32_t)r.u32();
  t.rev_pending_r = (int32_t)r.u32();
  t.rev_out_l = (int32_t)r.u32();
  t.rev_out_r = (int32_t)r.u32();
  t.capture_pos = r.u32();
  t.main_vol.cur_l = (int16_t)r.u16();
  t.main_vol.ctr_l = (int32_t)r.u32();
  t.main_vol.cur_r = (int16_t)r.u16();
  t.main_vol.ctr_r = (int32_t)r.u32();
  if (repl) {
    for (int v = 0; v < SPU_VOICES; v++) {
      for (int k = 0; k < 8; k++) t.repl_regs[v][k] = r.u16();
      t.repl_mode[v] = r.u8();
      if (t.repl_mode[v] > 3) r.ok = false;
      read_voice(r, t.voices[SPU_VOICES + v], t.vol[SPU_VOICES + v]);
    }
  }
  bool has_phase = size == k_base_size + 4 || size == k_repl_size + 4;
  // A chunk without the phase word counts as phase 0.
  uint32_t phase = has_phase ? r.u32() : 0;
  if (t.xfer_addr > 0x7FFFF || t.rev_cur > 0x7FFFF || t.rev_toggle > 1) r.ok = false;
  // The capture position is an even offset from 0 to 0x3FE, so odd values are refused too.
  if (t.capture_pos > 0x3FE || (t.capture_pos & 1)) r.ok = false;
  // endx has one bit per voice, so bits 24 and up must be clear.
  if (t.irq_flag > 1 || (t.endx >> SPU_VOICES) != 0) r.ok = false;
  if (t.noise_timer < -0x20000 || t.noise_timer > 0x40000) r.ok = false;
  if (t.main_vol.ctr_l < 0 || t.main_vol.ctr_l >= 0x8000 || t.main_vol.ctr_r < 0 || t.main_vol.ctr_r >= 0x8000)
    r.ok = false;
  // The parse must also use up the chunk exactly, which catches a size constant that no longer
  // fits the fields.
  if (!r.ok || r.n != size) return 0;

  // From here on nothing can fail. Only fields that were parsed or cleared above are copied; the
  // rest of the scratch copy is never used.
  memcpy(g_spu.regs, t.regs, sizeof(t.regs));
  memcpy(g_spu.voices, t.voices, sizeof(t.voices));
  memcpy(g_spu.vol, t.vol, sizeof(t.vol));
  memcpy(g_spu.repl_regs, t.repl_regs, sizeof(t.repl_regs));
  memcpy(g_spu.repl_mode, t.repl_mode, sizeof(t.repl_mode));
  g_spu.repl_layout = repl ? 1 : 0;
  g_spu.xfer_addr = t.xfer_addr;
  g_spu.key_on_count = t.key_on_count;
  g_spu.endx = t.endx;
  g_spu.kon_latch = t.kon_latch;
  g_spu.koff_latch = t.koff_latch;
  g_spu.irq_flag = t.irq_flag;
  g_spu.noise_level = t.noise_level;
  g_spu.noise_timer = t.noise_timer;
  g_spu.rev_cur = t.rev_cur;
  g_spu.rev_toggle = t.rev_toggle;
  g_spu.rev_pending_l = t.rev_pending_l;
  g_spu.rev_pending_r = t.rev_pending_r;
  g_spu.rev_out_l = t.rev_out_l;
  g_spu.rev_out_r = t.rev_out_r;
  g_spu.capture_pos = t.capture_pos;
  g_spu.main_vol = t.main_vol;

  uint64_t now = sched_now();
  if (has_phase) {
    // The remainder keeps the phase below one frame, so a large stored value cannot leave a long
    // stretch to catch up: one frame plus 10 cycles becomes 10.
    uint32_t f = phase % SPU_CYCLES_PER_FRAME;
    g_spu.last_frame_cycle = now >= f ? now - f : 0;
  } else {
    g_spu.last_frame_cycle = now;
  }
  // last_frame_cycle now holds a real value, so the clock counts as initialised.
  g_spu.clock_init = 1;
  spu_out_clear();
  return 1;
}

// ---------------------------------------------------------------- chunk 21

uint32_t spu_cd_ring_savestate_size() { return 4 + 4 * (uint32_t)g_spu.cd_queued; }

uint32_t spu_cd_ring_savestate_save(uint8_t* dst) {
  uint32_t n = (uint32_t)g_spu.cd_queued;
  // With a null dst nothing is written and the call only reports the size.
  if (dst) {
    Writer w{dst, 0};
    w.u32(n);
    // Walks from the read position and wraps, so frames are stored oldest first and the ring
    // position itself need not be saved.
    int32_t pos = g_spu.cd_read;
    for (uint32_t i = 0; i < n; i++) {
      w.u16((uint16_t)g_spu.cd_ring[pos][0]);
      w.u16((uint16_t)g_spu.cd_ring[pos][1]);
      pos = (pos + 1) % SPU_CD_RING_FRAMES;
    }
  }
  return 4 + 4 * n;
}

int spu_cd_ring_savestate_load(const uint8_t* src, uint32_t size) {
  if (!src || size < 4) return 0;
  Reader r{src, size};
  uint32_t n = r.u32();
  // The bound on n also keeps the size formula from wrapping: n = 0x40000000 would make 4 * n zero
  // in 32 bits and match a 4-byte chunk.
  if (n > (uint32_t)SPU_CD_RING_FRAMES || size != 4 + 4 * n) return 0;
  spu_cd_ring_note_written((int32_t)n);
  for (uint32_t i = 0; i < n; i++) {
    g_spu.cd_ring[i][0] = (int16_t)r.u16();
    g_spu.cd_ring[i][1] = (int16_t)r.u16();
  }
  g_spu.cd_read = 0;
  // A full ring wraps the write position back to 0, equal to the read position. cd_queued is what
  // tells full from empty.
  g_spu.cd_write = n == (uint32_t)SPU_CD_RING_FRAMES ? 0 : (int32_t)n;
  g_spu.cd_queued = (int32_t)n;
  return 1;
}

// ---------------------------------------------------------------- diagnostics

static uint32_t active_mask() {
  // Covers the first SPU_VOICES voices only; the second set does not show up in this mask.
  uint32_t m = 0;
  for (int v = 0; v < SPU_VOICES; v++)
    if (g_spu.voices[v].active) m |= 1u << v;
  return m;
}

void spu_status_snapshot(SpuStatusSnapshot* out) {
  if (!out) return;
  // There is no catch-up in this view, so it shows the SPU as the last one left it.
  memset(out, 0, sizeof(*out));
  out->ctrl = g_spu.regs[R_SPUCNT];
  out->active_mask = active_mask();
  out->main_l = spu_main_volume(0) / 2;
  out->main_r = spu_main_volume(1) / 2;
  out->cd_l = (int16_t)g_spu.regs[R_CD_VOL_L];
  out->cd_r = (int16_t)g_spu.regs[R_CD_VOL_R];
  out->key_on_count = g_spu.key_on_count;
  out->render_frames = g_spu.frames_rendered;
  out->nonzero_frames = g_spu.nonzero_frames;
  out->last_peak = g_spu.last_peak;
  out->peak = g_spu.peak;
  out->cd_frames = g_spu.cd_queued;
  out->cd_push_frames = g_spu.cd_pushed;
  out->cd_overflow_frames = g_spu.cd_overflow;
  out->cd_underflow_frames = g_spu.cd_underflow;
}

static uint32_t mask24(int lo_idx) {
  // Joins a register pair, low half first, and drops the top 8 bits: 0x8001 and 0x00FF give
  // 0xFF8001.
  return (g_spu.regs[lo_idx] | ((uint32_t)g_spu.regs[lo_idx + 1] << 16)) & 0xFFFFFF;
}

void spu_registers_snapshot(SpuRegistersSnapshot* out) {
  if (!out) return;
  memset(out, 0, sizeof(*out));
  out->ctrl = g_spu.regs[R_SPUCNT];
  out->main_vol_l = g_spu.regs[R_MAIN_VOL_L];
  out->main_vol_r = g_spu.regs[R_MAIN_VOL_R];
  out->kon = g_spu.kon_latch & 0xFFFFFF;
  out->koff = g_spu.koff_latch & 0xFFFFFF;
  out->pmon = mask24(R_PMON_LO);
  out->non = mask24(R_NON_LO);
  out->eon = mask24(R_EON_LO);
  out->endx = g_spu.endx & 0xFFFFFF;
  out->active_mask = active_mask();
  out->irq_flag = g_spu.irq_flag;
  out->reverb_on = (g_spu.regs[R_SPUCNT] >> 7) & 1;
  // These registers count in units of 8 bytes, so 0x1000 means byte address 0x8000.
  out->irq_addr = (uint32_t)g_spu.regs[R_IRQ_ADDR] * 8;
  out->reverb_mbase = (uint32_t)g_spu.regs[R_MBASE] * 8;
  out->reverb_cur = g_spu.rev_cur;
  out->capture_pos = g_spu.capture_pos;
  out->noise_lfsr = g_spu.noise_level;
  for (int v = 0; v < SPU_VOICES; v++) {
    // Bit 15 of a volume register selects sweep mode instead of a fixed volume.
    if (g_spu.regs[v * 8 + VR_VOL_L] & 0x8000) out->sweep_l_mask |= 1u << v;
    if (g_spu.regs[v * 8 + VR_VOL_R] & 0x8000) out->sweep_r_mask |= 1u << v;
  }
  // Bit 0 stands for the left main volume and bit 1 for the right.
  out->sweep_main = ((g_spu.regs[R_MAIN_VOL_L] >> 15) & 1) | (((g_spu.regs[R_MAIN_VOL_R] >> 15) & 1) << 1);
}

void spu_voice_snapshot(int voice, SpuVoiceSnapshot* out) {
  if (!out) return;
  memset(out, 0, sizeof(*out));
  // A voice out of range leaves the snapshot all zero, which also reads as an inactive voice 0.
  if (voice < 0 || voice >= SPU_VOICES) return;
  // Each voice owns eight registers in a row, so voice 3 starts at regs[24].
  const uint16_t* r = &g_spu.regs[voice * 8];
  const SpuVoice& v = g_spu.voices[voice];
  out->v = voice;
  out->active = v.active;
  out->vol_l = r[VR_VOL_L];
  out->vol_r = r[VR_VOL_R];
  out->pitch = r[VR_PITCH];
  // The start and repeat addresses are raw register values, while cur_addr and loop below are byte
  // addresses.
  out->start = r[VR_START];
  out->adsr_lo = r[VR_ADSR_LO];
  out->adsr_hi = r[VR_ADSR_HI];
  out->repeat_addr = r[VR_REPEAT];
  out->cur_addr = v.cur_addr;
  out->loop = v.loop_addr;
  out->flags = v.flags;
  out->sample_idx = v.sample_index;
  out->phase = (uint16_t)v.pitch_counter;
  out->env = v.env_level;
  out->env_phase = v.env_phase;
  out->vol_cur_l = (uint16_t)spu_voice_volume(voice, 0);
  out->vol_cur_r = (uint16_t)spu_voice_volume(voice, 1);
}

uint32_t spu_ram_read(uint32_t address, uint8_t* dst, uint32_t length) {
  if (!dst || address > 0x7FFFF) return 0;
  uint32_t n = length;
  // Comparing with the space left avoids overflow in address + length. A request for 0x100 bytes
  // at 0x7FFF0 returns the last 16.
  if (n > SPU_RAM_SIZE - address) n = SPU_RAM_SIZE - address;
  memcpy(dst, g_spu.ram + address, n);
  return n;
}
