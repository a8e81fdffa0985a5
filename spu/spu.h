// Sound processing unit: 512 KiB of sound RAM, 24 ADPCM voices with envelopes,
// noise, reverb, CD-audio input and capture buffers, rendered lazily at
// 44,100 Hz (one frame per 768 guest cycles) into an output queue that the
// host audio path drains. Everything here runs on the main thread.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t SPU_RAM_SIZE = 0x80000;
constexpr int SPU_VOICES = 24;
constexpr int SPU_MAX_VOICES = 48;        // with the replacement layout on
constexpr uint32_t SPU_CYCLES_PER_FRAME = 768;
constexpr uint32_t SPU_OUT_CAPACITY = 0x4000;
constexpr int32_t SPU_CD_RING_FRAMES = 352800;
constexpr uint32_t SPU_REG_BASE = 0x1F801C00;

struct SpuVoice {
  int32_t active;
  uint32_t cur_addr;      // byte address of the next 16-byte block
  uint32_t loop_addr;
  uint32_t bank;          // 0 = sound RAM, 1..31 = a replacement bank
  uint32_t pending_bank;  // bound for the next key-on
  int16_t decoded[28];
  int16_t tail[3];        // decoded samples 25..27 of the previous block
  int32_t sample_index;   // 0..28; 28 means fetch before the next sample
  uint32_t pitch_counter; // fraction in 1/4096 sample units
  int16_t hist_new;
  int16_t hist_old;
  uint8_t flags;          // flags byte of the block last fetched
  int16_t env_level;
  int32_t env_counter;
  uint8_t env_phase;      // 0 attack, 1 decay, 2 sustain, 3 release
};

struct SpuVolState {
  int16_t cur_l;
  int32_t ctr_l;
  int16_t cur_r;
  int32_t ctr_r;
};

// ---- registers (IO range 0x1F801C00..0x1F801DFF, read-only 0x1F801E00..E5F)
uint16_t spu_read_register(uint32_t address);
void spu_write_register(uint32_t address, uint16_t value);
uint16_t spu_control();

// ---- rendering and the output queue
void spu_catch_up();
typedef int (*SpuCatchupHook)(uint64_t elapsed_cycles, uint32_t frames);
void spu_set_catchup_hook(SpuCatchupHook hook);
uint32_t spu_out_queued();
uint32_t spu_out_pull(int16_t* dst, uint32_t frames);
void spu_out_skip(uint32_t frames);
void spu_out_clear();
uint64_t spu_out_drops();

// ---- CD audio ring (filled by the CD-ROM with 44.1 kHz stereo frames)
void spu_cd_ring_push(const int16_t* frames, int32_t count);
void spu_cd_ring_clear();
int32_t spu_cd_ring_queued();

// ---- DMA channel 4, one 32-bit word per call
uint32_t spu_dma_write_word(uint32_t word);  // returns the new transfer address
uint32_t spu_dma_read_word();

// ---- reset and save states
void spu_init();
uint8_t* spu_ram();
uint32_t spu_ram_size();
uint32_t spu_savestate_size();
// Writes the SPU state chunk; with dst == nullptr only counts. Returns bytes.
uint32_t spu_savestate_save(uint8_t* dst);
int spu_savestate_size_ok(uint32_t size);
// Validates the whole chunk before applying any of it; 1 on success, 0 with
// the SPU unchanged on failure.
int spu_savestate_load(const uint8_t* src, uint32_t size);
uint32_t spu_cd_ring_savestate_size();
uint32_t spu_cd_ring_savestate_save(uint8_t* dst);
int spu_cd_ring_savestate_load(const uint8_t* src, uint32_t size);

// ---- sample-bank replacement
int spu_sample_bank_register(int bank, const uint8_t* bytes, uint32_t length);
int spu_sample_bank_bind_voice(int voice, int bank);
int spu_replacement_voice_setup(int voice, int bank, const uint16_t* params, int mode);
void spu_replacement_key_on(uint32_t mask);
void spu_replacement_key_off(uint32_t mask);
int spu_replacement_voice_volume(int voice, uint16_t left, uint16_t right);
uint32_t spu_replacement_active_mask();

// ---- diagnostics (read-only views)
struct SpuStatusSnapshot {
  uint16_t ctrl;
  uint32_t active_mask;
  int32_t main_l, main_r;   // current main volumes halved
  int16_t cd_l, cd_r;
  uint32_t key_on_count;
  uint64_t render_frames;
  uint64_t nonzero_frames;
  int32_t last_peak;
  int32_t peak;
  int32_t cd_frames;
  uint64_t cd_push_frames;
  uint64_t cd_overflow_frames;
  uint64_t cd_underflow_frames;
};
void spu_status_snapshot(SpuStatusSnapshot* out);

struct SpuRegistersSnapshot {
  uint16_t ctrl;
  uint16_t main_vol_l, main_vol_r;
  uint32_t kon, koff, pmon, non, eon, endx;
  uint32_t active_mask;
  uint8_t irq_flag;
  uint8_t reverb_on;
  uint32_t irq_addr;
  uint32_t reverb_mbase;
  uint32_t reverb_cur;
  uint32_t capture_pos;
  uint16_t noise_lfsr;
  uint32_t sweep_l_mask, sweep_r_mask;
  uint32_t sweep_main;
};
void spu_registers_snapshot(SpuRegistersSnapshot* out);

struct SpuVoiceSnapshot {
  int32_t v;
  int32_t active;
  uint16_t vol_l, vol_r, pitch, start, adsr_lo, adsr_hi, repeat_addr;
  uint32_t cur_addr, loop;
  uint8_t flags;
  int32_t sample_idx;
  uint16_t phase;          // pitch counter, low 16 bits
  int16_t env;
  uint8_t env_phase;
  uint16_t vol_cur_l, vol_cur_r;
};
void spu_voice_snapshot(int voice, SpuVoiceSnapshot* out);

uint32_t spu_ram_read(uint32_t address, uint8_t* dst, uint32_t length);

enum SpuEventKind : uint8_t {
  SPU_EV_KEYON = 1,
  SPU_EV_KEYOFF = 2,
  SPU_EV_END_STOP = 3,
  SPU_EV_END_LOOP = 4,
  SPU_EV_IRQ = 5,
};
struct SpuEvent {
  uint64_t seq;
  uint32_t host_frame;
  uint8_t kind;
  uint8_t voice;
  uint16_t pitch;
  uint32_t address;
  uint16_t adsr_lo, adsr_hi;
  uint16_t vol_l, vol_r;
};
uint64_t spu_event_total();
uint32_t spu_events_copy(SpuEvent* out, uint32_t n);
void spu_events_reset();
