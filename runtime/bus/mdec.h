// The MDEC movie decoder (0x1F801820 data/command, 0x1F801824 status/control):
// run-length DCT decoding with its integer IDCT, YCbCr to 15/24-bit colour
// conversion, the DMA-side buffers, the movie-playing test and chunk 15.
// The register ports are declared in devices.h.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint64_t { MDEC_NO_DECODE = (uint64_t)-1000 };

struct MdecState {
  uint32_t command;
  uint32_t expected_halfwords;
  uint32_t input_count;
  int16_t* input;
  uint32_t input_capacity;
  uint8_t* output;
  uint32_t output_capacity;
  uint32_t output_size;
  uint32_t output_pos;
  uint8_t lum_table[64];
  uint8_t chrom_table[64];
  int16_t scale_table[64];  // transposed and shifted right by 3
  uint8_t output_bit15, output_signed, output_depth, current_block;
  uint8_t busy, input_full, enable_dma_in, enable_dma_out;
  uint32_t last_status;
  uint32_t decode_macroblocks, decode_blocks, decode_stop_reason, decode_input_pos, decode_input_end;
  uint32_t dma_in_words, dma_out_words, dma_read_underflows;
  uint64_t last_decode_cycle = MDEC_NO_DECODE;  // of the last colour decode
  uint32_t decode_count;                        // every decode since start-up; a reset keeps it
};
extern MdecState g_mdec;

enum : uint32_t { MDEC_STATE_HEADER = 340, MDEC_CYCLES_10MS = 338688, MDEC_CYCLES_5MS = 169344 };

void mdec_reset();
void mdec_write_data(uint32_t word);
int mdec_in_ready();
int mdec_out_ready();
void mdec_in_push_word(uint32_t word);
uint32_t mdec_in_push_words(const uint8_t* ram, uint32_t n);
uint32_t mdec_out_pop_word();
uint32_t mdec_out_pop_words(uint32_t* out, uint32_t n);
void mdec_dma_in_words_add(uint32_t n);
int mdec_active_recently(uint32_t n);
uint32_t mdec_decode_count();
uint64_t mdec_cycles_since_decode();

// Save-state chunk 15, little-endian: a 340-byte header, the queued input
// halfwords, then the output bytes not yet read.
uint32_t mdec_state_size();
void mdec_state_save(uint8_t* buf);
int mdec_state_check(const uint8_t* buf, size_t len);
int mdec_state_load(const uint8_t* buf, size_t len);

// The decoder's building blocks, public so the self-tests and benchmarks can reach them.
extern const uint8_t kMdecZigzag[64];
int mdec_decode_block(int16_t block[64], const uint8_t table[64], uint32_t* pos, uint32_t count);
void mdec_idct(int16_t block[64], const int16_t scale[64]);
void mdec_idct_reference(int16_t block[64], const int16_t scale[64]);
void mdec_set_scale_table(const int16_t guest_table[64]);

// The register port the IO router calls.
uint32_t mdec_read_reg(uint32_t addr);
void mdec_write_reg(uint32_t addr, uint32_t value);
