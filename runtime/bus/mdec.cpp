/*
 * Turns run-length coded DCT blocks into pixels, with all methods sharing the state in g_mdec. A
 * word that arrives while no command is collecting data is taken as a command; the words after it
 * are stored as halfwords until the expected count is reached, and then the command runs. A decode
 * command passes each block through dequantisation and the IDCT and appends the pixels to an
 * output queue that the port or DMA reads drain. The two table commands must come before a useful
 * decode, because a reset leaves the scale table zero. Saved states carry both queues and the
 * tables.
 */
#include "runtime/bus/mdec.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/byte_stream.h"
#include "runtime/bus/sched.h"

MdecState g_mdec;

// Maps the order of coefficients in the stream to their index in a block: the second one goes to
// entry 8, the third to entry 1. The quantisation tables are indexed by stream order instead and
// don't pass through this map.
const uint8_t kMdecZigzag[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                                 33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
                                 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
                                 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

// Relies on output_pos never passing output_size, or the unsigned difference would wrap to a huge
// count. pop_word and head_valid both keep that rule.
static inline uint32_t output_pending() { return g_mdec.output_size - g_mdec.output_pos; }

// ---- Buffers ----

static int grow_input(uint32_t halfwords) {
  // The pointer is tested as well as the capacity, so a request is never met with a null buffer.
  // Capacity doubles from 256: 300 halfwords give 512.
  if (halfwords <= g_mdec.input_capacity && g_mdec.input) return 1;
  uint32_t cap = g_mdec.input_capacity ? g_mdec.input_capacity : 256;
  while (cap < halfwords) cap *= 2;
  int16_t* p = (int16_t*)realloc(g_mdec.input, (size_t)cap * 2);
  // A failed realloc leaves the old block valid, so pointer and capacity change together only
  // after success.
  if (!p) return 0;
  g_mdec.input = p;
  g_mdec.input_capacity = cap;
  return 1;
}

// Called while a decode is appending, so it depends on realloc keeping the bytes already queued.
// The buffer may move: take pointers into it after this call. Capacity doubles from 4096, so 4608
// bytes give 8192.
static int grow_output(uint32_t bytes) {
  if (bytes <= g_mdec.output_capacity && g_mdec.output) return 1;
  uint32_t cap = g_mdec.output_capacity ? g_mdec.output_capacity : 4096;
  while (cap < bytes) cap *= 2;
  uint8_t* p = (uint8_t*)realloc(g_mdec.output, cap);
  if (!p) return 0;
  g_mdec.output = p;
  g_mdec.output_capacity = cap;
  return 1;
}

// ---- IDCT ----

void mdec_idct_reference(int16_t block[64], const int16_t scale[64]) {
  int16_t t[64];
  for (int i = 0; i < 8; i++)
    for (int k = 0; k < 8; k++) {
      int32_t s = 0;
      for (int j = 0; j < 8; j++) s += (int32_t)scale[k * 8 + j] * block[i * 8 + j];
      // Each result goes to the transposed place, so both passes can multiply a row of input by a
      // row of scale. Adding 0x4000 rounds the shift by 15 to the nearest value.
      t[k * 8 + i] = (int16_t)((s + 0x4000) >> 15);
    }
  for (int i = 0; i < 8; i++)
    for (int k = 0; k < 8; k++) {
      int32_t s = 0;
      for (int j = 0; j < 8; j++) s += (int32_t)scale[k * 8 + j] * t[i * 8 + j];
      // Equals (s + 0x4000) >> 15 kept to nine signed bits, since multiplying by 256 pushes the
      // top eight bits out. The wrap comes before the clamp: s = 8388608 rounds to 256, wraps to
      // -256 and ends as -128, not 127.
      int32_t v = (int32_t)((uint32_t)s * 256u + 0x400000u) >> 23;
      block[i * 8 + k] = (int16_t)(v < -128 ? -128 : v > 127 ? 127 : v);
    }
}

// Gives the same result as the full transform when coefficients 1 to 63 are zero, because each sum
// then has a single product that isn't zero. The first pass must finish before the block is
// cleared.
static void idct_dc(int16_t block[64], const int16_t scale[64]) {
  // Only coefficient 0 is set: pass 1 fills column 0 of T, pass 2 uses only row 0.
  int32_t dc = block[0];
  int16_t t0[8];
  for (int k = 0; k < 8; k++) t0[k] = (int16_t)(((int32_t)scale[k * 8] * dc + 0x4000) >> 15);
  // T[k][0] = t0[k]; row i of T is all zero unless i == 0.
  memset(block, 0, 64 * sizeof(int16_t));
  bool any = false;
  for (int k = 0; k < 8; k++) any |= t0[k] != 0;
  (void)any;
  for (int i = 0; i < 8; i++) {
    int32_t ti = t0[i];  // T row i has its only value in column 0
    // The cleared block already holds the right zeros for this row, as the rounding constant alone
    // shifts down to 0.
    if (ti == 0) continue;
    for (int k = 0; k < 8; k++) {
      int32_t s = (int32_t)scale[k * 8] * ti;
      int32_t v = (int32_t)((uint32_t)s * 256u + 0x400000u) >> 23;
      block[i * 8 + k] = (int16_t)(v < -128 ? -128 : v > 127 ? 127 : v);
    }
  }
}

// Must match mdec_idct_reference bit for bit; self_test aborts if it doesn't. The shortcuts for
// zero input are exact, since 0x4000 >> 15 and 0x400000 >> 23 are both 0.
void mdec_idct(int16_t block[64], const int16_t scale[64]) {
  bool dc_only = true;
  for (int i = 1; i < 64 && dc_only; i++) dc_only = block[i] == 0;
  if (dc_only) {
    idct_dc(block, scale);
    return;
  }
  int16_t t[64];
  for (int i = 0; i < 8; i++) {
    const int16_t* row = &block[i * 8];
    bool zero = true;
    for (int j = 0; j < 8 && zero; j++) zero = row[j] == 0;
    if (zero) {
      // t starts uninitialised, so the column belonging to a zero row has to be written out before
      // the second pass reads it.
      for (int k = 0; k < 8; k++) t[k * 8 + i] = 0;
      continue;
    }
    for (int k = 0; k < 8; k++) {
      const int16_t* s = &scale[k * 8];
      int32_t sum = 0;
      for (int j = 0; j < 8; j++) sum += (int32_t)s[j] * row[j];
      t[k * 8 + i] = (int16_t)((sum + 0x4000) >> 15);
    }
  }
  // The second pass reads t alone, which is why block can be overwritten in place.
  for (int i = 0; i < 8; i++) {
    const int16_t* row = &t[i * 8];
    bool zero = true;
    for (int j = 0; j < 8 && zero; j++) zero = row[j] == 0;
    if (zero) {
      memset(&block[i * 8], 0, 8 * sizeof(int16_t));
      continue;
    }
    for (int k = 0; k < 8; k++) {
      const int16_t* s = &scale[k * 8];
      int32_t sum = 0;
      for (int j = 0; j < 8; j++) sum += (int32_t)s[j] * row[j];
      int32_t v = (int32_t)((uint32_t)sum * 256u + 0x400000u) >> 23;
      block[i * 8 + k] = (int16_t)(v < -128 ? -128 : v > 127 ? 127 : v);
    }
  }
}

// ---- Block decode ----

static inline int32_t signed10(uint32_t h) { return (int32_t)((h & 0x3FF) ^ 0x200) - 0x200; }
// Keeps a dequantised coefficient within 15 signed bits, so the casts to int16_t lose nothing and
// eight products with a scale table made by mdec_set_scale_table fit in 32 bits.
static inline int32_t clamp14(int32_t v) { return v < -16384 ? -16384 : v > 16383 ? 16383 : v; }
// Pulls a value that isn't zero toward zero by 8, which is half of the 16 that one quantiser step
// is worth.
static inline int32_t round_bias(int32_t v) { return v == 0 ? 0 : v < 0 ? 8 : -8; }

// Decodes one block from *pos and runs its IDCT. Returns 0 with *pos unchanged when no input is
// left. Input that runs out inside a block still counts as success, with the coefficients not
// received left at zero.
int mdec_decode_block(int16_t block[64], const uint8_t table[64], uint32_t* pos, uint32_t count) {
  uint32_t p = *pos;
  if (p >= count) return 0;
  const uint16_t* in = (const uint16_t*)g_mdec.input;
  memset(block, 0, 64 * sizeof(int16_t));
  g_mdec.decode_blocks++;
  while (in[p] == 0xFE00 && p + 1 < count) p++;
  // The first halfword holds the block's quantiser scale in its top six bits and the signed DC
  // value in its low ten. At least one halfword is consumed here, so callers that loop on *pos
  // make progress.
  uint32_t h = in[p++];
  int32_t q_scale = (int32_t)(h >> 10);
  int32_t dc = signed10(h);
  int32_t t0 = table[0];
  // The DC value uses the table but not the quantiser scale: dc 10 with table entry 2 gives 320 -
  // 8 = 312. A zero table entry selects a plain factor of 32.
  int32_t c0 = t0 ? dc * t0 * 16 + round_bias(dc) : dc * 32;
  block[0] = (int16_t)clamp14(c0);
  uint32_t k = 0;
  while (p < count) {
    h = in[p++];
    if (h == 0xFE00) break;
    // The top six bits count the zeros to skip: from k = 0, a count of 2 moves to k = 3, which the
    // zigzag map places at entry 2.
    k += (h >> 10) + 1;
    // A run past the last coefficient ends the block; its halfword is consumed but stores nothing.
    if (k > 63) break;
    int32_t ac = signed10(h);
    int32_t m = (int32_t)table[k] * q_scale;
    // The product loses its low three bits before doubling: ac 3 with m 3 gives 9, masked to 8,
    // doubled to 16, less 8 makes 8.
    int32_t v = m == 0 ? ac * 32 : ((ac * m) & ~7) * 2 + round_bias(ac);
    block[kMdecZigzag[k]] = (int16_t)clamp14(v);
    // A full block needs no end code. If one follows anyway, the next block skips it as padding.
    if (k == 63) break;
  }
  *pos = p;
  mdec_idct(block, g_mdec.scale_table);
  return 1;
}

// ---- Colour conversion ----

static inline int32_t clamp_s8(int32_t v) {
  v = (int32_t)((uint32_t)v << 23) >> 23;  // keep the low 9 bits as a signed value
  // A sum of 256 or more has already changed sign here: 300 became -212 and now clamps to -128,
  // not 127.
  return v < -128 ? -128 : v > 127 ? 127 : v;
}

// The colour differences that one Cb/Cr sample adds to the luma of its pixels.
static inline void chroma_terms(int32_t cb, int32_t cr, int32_t* dr, int32_t* dg, int32_t* db) {
  *dr = (cr * 359 + 128) >> 8;
  *dg = (((cb * -88) & ~0x1F) + cr * -183 + 128) >> 8;
  *db = (cb * 454 + 128) >> 8;
}

// The colour formula for one pixel, used by self_test. It shares chroma_terms and clamp_s8 with
// convert_macroblock, so testing it also covers the arithmetic there.
static inline void yuv_to_rgb(int32_t y, int32_t cb, int32_t cr, int32_t* r, int32_t* g, int32_t* b) {
  int32_t dr, dg, db;
  chroma_terms(cb, cr, &dr, &dg, &db);
  *r = clamp_s8(y + dr);
  *g = clamp_s8(y + dg);
  *b = clamp_s8(y + db);
}

// Moves -128..127 to 0..255, then rounds to five bits: 0 becomes 128 and gives 132 >> 3 = 16. From
// 124 up the rounding reaches 32, hence the limit of 31.
static inline uint32_t to5(int32_t v) {
  uint32_t u = (uint32_t)(v ^ 0x80) & 0xFF;
  uint32_t f = ((u & 0xFC) + 4) >> 3;
  return f > 31 ? 31 : f;
}

// Each Cb/Cr sample covers a 2x2 square of luma samples: its colour
// differences are worked out once for the four pixels.
static void convert_macroblock(const int16_t* cr, const int16_t* cb, const int16_t* const y[4], uint8_t* out) {
  const bool depth24 = g_mdec.output_depth == 2;
  // Unsigned output shifts each sample from -128..127 to 0..255 by flipping its top bit.
  const uint8_t flip = g_mdec.output_signed ? 0 : 0x80;
  // Works the other way round from flip: to5 already returns offset values, so signed output must
  // flip the top bit of each five-bit field, bits 4, 9 and 14.
  const uint32_t xor15 = g_mdec.output_signed ? 0x4210u : 0;
  const uint32_t set15 = g_mdec.output_bit15 ? 0x8000u : 0;
  for (int cr_row = 0; cr_row < 8; cr_row++)
    for (int cc = 0; cc < 8; cc++) {
      int32_t dr, dg, db;
      chroma_terms(cb[cr_row * 8 + cc], cr[cr_row * 8 + cc], &dr, &dg, &db);
      for (int dy = 0; dy < 2; dy++)
        for (int dx = 0; dx < 2; dx++) {
          int r = cr_row * 2 + dy, c = cc * 2 + dx;
          // Picks one of the four 8x8 luma blocks, then the sample inside it: row 9, column 3 is
          // y[2], entry 11.
          int32_t Y = y[(r / 8) * 2 + (c / 8)][(r % 8) * 8 + (c % 8)];
          int32_t R = clamp_s8(Y + dr), G = clamp_s8(Y + dg), B = clamp_s8(Y + db);
          if (depth24) {
            uint8_t* px = out + (r * 16 + c) * 3;
            px[0] = (uint8_t)(R ^ flip);
            px[1] = (uint8_t)(G ^ flip);
            px[2] = (uint8_t)(B ^ flip);
          } else {
            uint32_t pix = ((to5(R) | to5(G) << 5 | to5(B) << 10) ^ xor15) | set15;
            out[(r * 16 + c) * 2] = (uint8_t)pix;
            out[(r * 16 + c) * 2 + 1] = (uint8_t)(pix >> 8);
          }
        }
    }
}

// ---- Commands ----

// Input halfwords of the running decode command already decoded while it
// still collects its data through the CPU's data port; 0 when none.
static uint32_t s_port_decoded;

// Runs once per decode command, from the first macroblock decoded early or else from decode. A
// second call would throw away queued output and count the command twice.
static void decode_begin() {
  g_mdec.decode_count++;
  g_mdec.output_size = g_mdec.output_pos = 0;
  g_mdec.decode_macroblocks = g_mdec.decode_blocks = g_mdec.decode_stop_reason = 0;
  g_mdec.decode_input_pos = 0;
  g_mdec.dma_out_words = g_mdec.dma_read_underflows = 0;
}

// One colour macroblock from *pos: 0 with the stop reason when a block fails.
static int decode_colour_macroblock(uint32_t* pos, uint32_t count) {
  int16_t blocks[6][64];
  // A macroblock is 16x16 pixels: 256 at three bytes or 256 at two.
  const uint32_t mb_bytes = g_mdec.output_depth == 2 ? 768 : 512;
  for (int b = 0; b < 6; b++) {
    const uint8_t* table = b < 2 ? g_mdec.chrom_table : g_mdec.lum_table;
    if (!mdec_decode_block(blocks[b], table, pos, count)) {
      // The reason names the block that found no input: 3 means the second block, Cb, was missing.
      // Nothing is appended for such a macroblock, though pos has moved past the blocks that did
      // decode.
      g_mdec.decode_stop_reason = 2 + b;
      return 0;
    }
  }
  if (grow_output(g_mdec.output_size + mb_bytes)) {
    const int16_t* y[4] = {blocks[2], blocks[3], blocks[4], blocks[5]};
    convert_macroblock(blocks[0], blocks[1], y, g_mdec.output + g_mdec.output_size);
    g_mdec.output_size += mb_bytes;
  }
  g_mdec.decode_macroblocks++;
  return 1;
}

static void decode() {
  // Continues after the macroblocks already decoded while data was arriving, and leaves their
  // output in the queue.
  uint32_t pos = s_port_decoded;
  if (pos == 0) decode_begin();
  s_port_decoded = 0;
  uint32_t count = g_mdec.input_count;
  g_mdec.decode_input_end = count;
  // Depths 2 and 3 are colour. Depths 0 and 1 take the other branch, where each block uses the
  // luminance table and yields 64 one-byte samples.
  if (g_mdec.output_depth >= 2) {
    bool failed = false;
    while (pos < count && !failed) failed = !decode_colour_macroblock(&pos, count);
    if (!failed) g_mdec.decode_stop_reason = 1;
    g_mdec.decode_input_pos = pos;
    g_mdec.last_decode_cycle = g_sched.counter;
  } else {
    int16_t block[64];
    while (pos < count) {
      if (!mdec_decode_block(block, g_mdec.lum_table, &pos, count)) break;
      if (grow_output(g_mdec.output_size + 64)) {
        uint8_t x = g_mdec.output_signed ? 0 : 0x80;
        for (int i = 0; i < 64; i++) g_mdec.output[g_mdec.output_size + i] = (uint8_t)(block[i] ^ x);
        g_mdec.output_size += 64;
      }
      g_mdec.decode_macroblocks++;
    }
    g_mdec.decode_stop_reason = pos < count ? 4 : 1;
    g_mdec.decode_input_pos = pos;
  }
}

// Input position just past the colour macroblock that starts at pos, or 0
// while its six blocks (each ended by its end code or its 63rd coefficient)
// have not all arrived.
static uint32_t macroblock_end(uint32_t pos, uint32_t count) {
  const uint16_t* in = (const uint16_t*)g_mdec.input;
  uint32_t p = pos;
  for (int b = 0; b < 6; b++) {
    while (p < count && in[p] == 0xFE00) p++;
    if (p >= count) return 0;
    p++;  // DC
    for (uint32_t k = 0;;) {
      if (p >= count) return 0;
      uint32_t h = in[p++];
      if (h == 0xFE00) break;
      // Must count exactly as mdec_decode_block does, so that both agree where a block ends; a
      // full block and an overrun both stop at the test below.
      k += (h >> 10) + 1;
      if (k >= 63) break;
    }
  }
  return p;
}

// A program feeding a colour decode through the CPU's data port reads each
// macroblock as the console hands it out, before the rest of the data has
// come: decode every macroblock whose data is complete.
static void decode_arrived_macroblocks() {
  if ((g_mdec.command >> 29) != 1 || g_mdec.output_depth < 2) return;
  // Stops short of the last word, whose arrival makes mdec_write_data run the whole command
  // through execute.
  while (g_mdec.input_count < g_mdec.expected_halfwords) {
    uint32_t end = macroblock_end(s_port_decoded, g_mdec.input_count);
    if (end == 0) return;
    if (s_port_decoded == 0) decode_begin();
    // Works on a copy so that s_port_decoded moves only past a macroblock that decoded completely.
    uint32_t pos = s_port_decoded;
    if (!decode_colour_macroblock(&pos, g_mdec.input_count)) return;
    s_port_decoded = pos;
    g_mdec.last_decode_cycle = g_sched.counter;
  }
}

// Stores the table transposed so the IDCT reads eight neighbouring entries per sum: guest entry 10
// lands in entry 17. The shift by 3 keeps entries within -4096..4095, which bounds the 32-bit
// sums.
void mdec_set_scale_table(const int16_t guest_table[64]) {
  for (int k = 0; k < 64; k++) g_mdec.scale_table[(k % 8) * 8 + k / 8] = (int16_t)(guest_table[k] >> 3);
}

// Runs once the expected data has arrived, then drops the input and clears busy, so the next word
// is read as a command.
static void execute() {
  switch (g_mdec.command >> 29) {
    case 1: decode(); break;
    case 2: {
      const uint8_t* bytes = (const uint8_t*)g_mdec.input;
      memcpy(g_mdec.lum_table, bytes, 64);
      // Bit 0 says a second table of 64 bytes follows; start_command used the same bit to expect
      // 64 halfwords instead of 32.
      if (g_mdec.command & 1)
        memcpy(g_mdec.chrom_table, bytes + 64, 64);
      else
        memcpy(g_mdec.chrom_table, g_mdec.lum_table, 64);
      break;
    }
    case 3: mdec_set_scale_table(g_mdec.input); break;
    default: break;
  }
  g_mdec.expected_halfwords = g_mdec.input_count = 0;
  g_mdec.busy = 0;
}

static void end_command() {
  g_mdec.expected_halfwords = g_mdec.input_count = 0;
  g_mdec.busy = 0;
}

// Latches the output format from any command word, not just a decode, and works out how much data
// must follow.
static void start_command(uint32_t w) {
  s_port_decoded = 0;
  g_mdec.command = w;
  g_mdec.output_bit15 = (w >> 25) & 1;
  g_mdec.output_signed = (w >> 26) & 1;
  g_mdec.output_depth = (w >> 27) & 3;
  g_mdec.current_block = 4;
  g_mdec.input_count = 0;
  g_mdec.busy = 1;
  switch (w >> 29) {
    // The low 16 bits count words, so the largest decode expects 0xFFFF * 2 = 131070 halfwords.
    case 1: g_mdec.expected_halfwords = (w & 0xFFFF) * 2; break;
    case 2: g_mdec.expected_halfwords = (w & 1) ? 64 : 32; break;
    case 3: g_mdec.expected_halfwords = 64; break;
    default: g_mdec.expected_halfwords = 0; break;
  }
  // Without data to wait for, or without memory for it, the command ends at once and the next word
  // is read as a new command.
  if (g_mdec.expected_halfwords == 0 || !grow_input(g_mdec.expected_halfwords)) end_command();
}

void mdec_write_data(uint32_t w) {
  if (g_mdec.busy && g_mdec.input_count < g_mdec.expected_halfwords) {
    g_mdec.input[g_mdec.input_count++] = (int16_t)(w & 0xFFFF);
    // The low half goes in first. start_command sets even counts, but a loaded state may hold an
    // odd one, and this test then keeps the high half from going past it.
    if (g_mdec.input_count < g_mdec.expected_halfwords) g_mdec.input[g_mdec.input_count++] = (int16_t)(w >> 16);
    if (g_mdec.input_count >= g_mdec.expected_halfwords) execute();
    return;
  }
  start_command(w);
}

void mdec_in_push_word(uint32_t word) { mdec_write_data(word); }

// Takes words from ram and returns how many were used, which can be fewer than n: the caller keeps
// the rest for later.
uint32_t mdec_in_push_words(const uint8_t* ram, uint32_t n) {
  uint32_t taken = 0;
  while (taken < n) {
    // Checked on each turn, so a decode that produced output stops the transfer before the next
    // command is read and its output overwritten.
    if (output_pending()) break;
    if (!g_mdec.busy) {
      uint32_t w;
      memcpy(&w, ram + 4 * taken, 4);
      mdec_write_data(w);
      taken++;
      continue;
    }
    // Rounds up to whole words: 5 missing halfwords need 3 words. The copy stops at the end of
    // this command, so a following command word goes through mdec_write_data.
    uint32_t want = (g_mdec.expected_halfwords - g_mdec.input_count + 1) / 2;
    uint32_t k = n - taken < want ? n - taken : want;
    for (uint32_t i = 0; i < k; i++) {
      uint32_t w;
      memcpy(&w, ram + 4 * (taken + i), 4);
      g_mdec.input[g_mdec.input_count++] = (int16_t)(w & 0xFFFF);
      if (g_mdec.input_count < g_mdec.expected_halfwords) g_mdec.input[g_mdec.input_count++] = (int16_t)(w >> 16);
    }
    taken += k;
    if (g_mdec.input_count >= g_mdec.expected_halfwords) execute();
  }
  return taken;
}

int mdec_in_ready() {
  return !output_pending() && (!g_mdec.busy || g_mdec.input_count < g_mdec.expected_halfwords);
}
int mdec_out_ready() { return output_pending() != 0; }

static uint32_t pop_word(bool count_underflow) {
  uint32_t left = output_pending(), w = 0;
  g_mdec.dma_out_words++;
  if (left == 0) {
    if (count_underflow) g_mdec.dma_read_underflows++;
    return 0;
  }
  uint32_t k = left < 4 ? left : 4;
  // The first byte goes lowest: 11, 22, 33, 44 in hex become 0x44332211. Fewer than four bytes
  // leave the upper part zero.
  for (uint32_t i = 0; i < k; i++) w |= (uint32_t)g_mdec.output[g_mdec.output_pos + i] << (8 * i);
  g_mdec.output_pos += k;
  // Rewinds an emptied queue, so macroblocks decoded later in the same command start again at the
  // front of the buffer.
  if (g_mdec.output_pos >= g_mdec.output_size) g_mdec.output_pos = g_mdec.output_size = 0;
  return w;
}

uint32_t mdec_out_pop_word() { return pop_word(true); }

// Stops when the queue runs dry, so it never counts an underflow; entries of out past the returned
// count are left unwritten.
uint32_t mdec_out_pop_words(uint32_t* out, uint32_t n) {
  uint32_t i = 0;
  for (; i < n && output_pending(); i++) out[i] = pop_word(false);
  return i;
}

void mdec_dma_in_words_add(uint32_t n) { g_mdec.dma_in_words += n; }

static uint32_t status_word() {
  uint32_t s = 0;
  bool pending = output_pending() != 0;
  // The low 16 bits hold the words still missing, less one: 32 halfwords to come read as 15. With
  // no data awaited they read 0xFFFF.
  if (g_mdec.busy && g_mdec.input_count < g_mdec.expected_halfwords)
    s |= (((g_mdec.expected_halfwords - g_mdec.input_count + 1) / 2) - 1) & 0xFFFF;
  else
    s |= 0xFFFF;
  s |= (uint32_t)(g_mdec.current_block & 7) << 16;
  s |= (uint32_t)g_mdec.output_bit15 << 23;
  s |= (uint32_t)g_mdec.output_signed << 24;
  s |= (uint32_t)(g_mdec.output_depth & 3) << 25;
  if (pending && g_mdec.enable_dma_out) s |= 1u << 27;
  if (mdec_in_ready() && g_mdec.enable_dma_in) s |= 1u << 28;
  if (g_mdec.busy) s |= 1u << 29;
  if (pending || (g_mdec.busy && g_mdec.input_count >= g_mdec.expected_halfwords)) s |= 1u << 30;
  if (!pending) s |= 1u << 31;
  return s;
}

// Reading the data port has a side effect: it removes a word from the queue, or counts an
// underflow and returns 0 when the queue is empty.
uint32_t mdec_read_reg(uint32_t addr) {
  if (addr & 7) {
    g_mdec.last_status = status_word();
    return g_mdec.last_status;
  }
  return mdec_out_pop_word();
}

// Drops the running command and both queues but keeps the uploaded tables and the allocated
// buffers. The pointers must be saved first, since assigning a fresh MdecState would lose them.
static void soft_reset() {
  s_port_decoded = 0;
  int16_t* in = g_mdec.input;
  uint8_t* out = g_mdec.output;
  uint32_t in_cap = g_mdec.input_capacity, out_cap = g_mdec.output_capacity;
  uint8_t lum[64], chrom[64];
  int16_t scale[64];
  memcpy(lum, g_mdec.lum_table, 64);
  memcpy(chrom, g_mdec.chrom_table, 64);
  memcpy(scale, g_mdec.scale_table, sizeof scale);
  g_mdec = MdecState{};
  g_mdec.input = in;
  g_mdec.output = out;
  g_mdec.input_capacity = in_cap;
  g_mdec.output_capacity = out_cap;
  memcpy(g_mdec.lum_table, lum, 64);
  memcpy(g_mdec.chrom_table, chrom, 64);
  memcpy(g_mdec.scale_table, scale, sizeof scale);
  g_mdec.current_block = 4;
  g_mdec.output_depth = 3;
}

void mdec_write_reg(uint32_t addr, uint32_t value) {
  if (!(addr & 7)) {
    // Sampled before the write, because the write may finish the command or start another. Early
    // decoding follows only when the word was data and more is still to come.
    const bool collecting = g_mdec.busy && g_mdec.input_count < g_mdec.expected_halfwords;
    mdec_write_data(value);
    if (collecting && g_mdec.busy) decode_arrived_macroblocks();
    return;
  }
  // The reset comes first because it clears the DMA enable bits, which the same value then sets.
  if (value & 0x80000000u) soft_reset();
  g_mdec.enable_dma_in = (value >> 30) & 1;
  g_mdec.enable_dma_out = (value >> 29) & 1;
}

int mdec_active_recently(uint32_t n) {
  uint64_t c = g_sched.counter, d = g_mdec.last_decode_cycle;
  if (d == MDEC_NO_DECODE) return 0;
  // The window is n steps of 10 ms plus 5 ms: n = 3 gives 1185408 cycles. The c >= d test stops
  // the unsigned subtraction from wrapping.
  return c >= d && c - d <= (uint64_t)n * MDEC_CYCLES_10MS + MDEC_CYCLES_5MS;
}

uint32_t mdec_decode_count() { return g_mdec.decode_count; }

uint64_t mdec_cycles_since_decode() {
  uint64_t d = g_mdec.last_decode_cycle;
  if (d == MDEC_NO_DECODE || g_sched.counter < d) return ~0ull;
  return g_sched.counter - d;
}

// ---- Start-up self-tests ----

static uint32_t s_rng;
// Drops the low eight bits because those of a power-of-two generator repeat quickly, and callers
// take small remainders. The fixed seed gives the same test data on each run.
static uint32_t next_rand() {
  s_rng = s_rng * 1103515245u + 12345u;
  return s_rng >> 8;
}

// Aborts the program on a mismatch. It overwrites the live scale table and output_signed, so its
// caller has to restore them afterwards.
static void self_test() {
  int16_t test_scale[64];
  for (int k = 0; k < 64; k++) test_scale[k] = (int16_t)(((k * 2654435761u) >> 20) & 0x7FFF) - 0x4000;
  mdec_set_scale_table(test_scale);
  s_rng = 0x12345678u;
  for (int n = 0; n < 512; n++) {
    int16_t a[64] = {}, b[64];
    if (n < 8) {
      // The first eight blocks have at most a DC value, 0 to 700, which sends them through the
      // idct_dc shortcut.
      a[0] = (int16_t)(n * 100);
    } else {
      for (int i = 0; i < 64; i++)
        if (next_rand() % 4 == 0) a[i] = (int16_t)((int32_t)(next_rand() % 32768) - 16384);
    }
    memcpy(b, a, sizeof a);
    mdec_idct(a, g_mdec.scale_table);
    mdec_idct_reference(b, g_mdec.scale_table);
    if (memcmp(a, b, sizeof a) != 0) {
      fprintf(stderr, "veldrun: MDEC IDCT self-test failed at block %d\n", n);
      abort();
    }
  }
  // The row converter against the per-pixel formula, unsigned and signed.
  for (int n = 0; n < 256 + 64; n++) {
    g_mdec.output_signed = n >= 256;
    for (int px = 0; px < 8; px++) {
      int32_t y = (int32_t)(next_rand() % 256) - 128, cb = (int32_t)(next_rand() % 256) - 128,
              cr = (int32_t)(next_rand() % 256) - 128;
      int32_t r, g, b;
      yuv_to_rgb(y, cb, cr, &r, &g, &b);
      // The formula with the masks of the hardware's 24-bit path, which must not change the result.
      int32_t r2 = y + ((cr * 359 + 128) >> 8);
      // The masks alter bits that the shift discards: for cb 0 and cr 1, -183 becomes -184, and
      // both give -1 after adding 128 and shifting.
      int32_t g2 = y + ((((cb * -88) & ~0x1F) + ((cr * -183) & ~7) + 128) >> 8);
      int32_t b2 = y + ((((cb * 454) & ~1) + 128) >> 8);
      auto wrap = [](int32_t v) {
        v = (int32_t)((uint32_t)v << 23) >> 23;
        return v < -128 ? -128 : v > 127 ? 127 : v;
      };
      if (r != wrap(r2) || g != wrap(g2) || b != wrap(b2)) {
        fprintf(stderr, "veldrun: MDEC colour self-test failed\n");
        abort();
      }
    }
  }
}

void mdec_reset() {
  s_port_decoded = 0;
  free(g_mdec.input);
  free(g_mdec.output);
  // Carried over by hand, because the fresh state would set the decode count to zero.
  uint32_t decodes = g_mdec.decode_count;
  g_mdec = MdecState{};
  g_mdec.decode_count = decodes;
  memset(g_mdec.lum_table, 1, 64);
  memset(g_mdec.chrom_table, 1, 64);
  g_mdec.current_block = 4;
  g_mdec.output_depth = 3;
  self_test();
  // Has to follow self_test, which leaves its own scale table behind. Until a new table is
  // uploaded, every block transforms to zeros.
  memset(g_mdec.scale_table, 0, sizeof g_mdec.scale_table);
  g_mdec.output_signed = 0;
  g_mdec.output_depth = 3;
}

// ---- Save-state chunk 15 ----
//
// Offsets: 0 version, 4 the twelve words of kHeadWords, 52 eight zero bytes,
// 60 the eight flags of kHeadFlags, 68 luminance table, 132 chrominance
// table, 196 scale table (64 signed halfwords), 324 input count, 328 output
// size, 332 cycles since the last colour decode (64 bits, ~0 for none),
// 340 the input halfwords, then the output bytes.

namespace {

constexpr uint32_t kVersion = 2;
// The order is part of the saved format, as save and load both walk this list. ChunkHead also
// depends on it, reading entry 1 as the expected count and entry 11 as the output position.
constexpr uint32_t MdecState::*kHeadWords[12] = {
    &MdecState::command,          &MdecState::expected_halfwords, &MdecState::last_status,
    &MdecState::decode_macroblocks, &MdecState::decode_blocks,    &MdecState::decode_stop_reason,
    &MdecState::decode_input_pos, &MdecState::decode_input_end,   &MdecState::dma_in_words,
    &MdecState::dma_out_words,    &MdecState::dma_read_underflows, &MdecState::output_pos};
constexpr uint8_t MdecState::*kHeadFlags[8] = {
    &MdecState::output_bit15, &MdecState::output_signed, &MdecState::output_depth,  &MdecState::current_block,
    &MdecState::busy,         &MdecState::input_full,    &MdecState::enable_dma_in, &MdecState::enable_dma_out};

// The header as read, before any of it is checked or applied.
struct ChunkHead {
  uint32_t version;
  uint32_t words[12];
  uint8_t flags[8];
  uint8_t lum_table[64], chrom_table[64];
  int16_t scale_table[64];
  uint32_t input_count, output_size;
  uint64_t since_decode;
  uint32_t output_pos() const { return words[11]; }
  uint32_t expected_halfwords() const { return words[1]; }
};

bool read_head(const uint8_t* buf, size_t len, ChunkHead* h) {
  if (!buf || len < MDEC_STATE_HEADER) return false;
  ByteReader r{buf, MDEC_STATE_HEADER};
  h->version = r.u32();
  for (uint32_t& w : h->words) w = r.u32();
  uint8_t spare[8];
  // The spare bytes are read just to move on to the flags at offset 60; their content is ignored.
  r.bytes(spare, 8);
  r.bytes(h->flags, 8);
  r.bytes(h->lum_table, 64);
  r.bytes(h->chrom_table, 64);
  for (int16_t& v : h->scale_table) v = (int16_t)r.u16();
  h->input_count = r.u32();
  h->output_size = r.u32();
  h->since_decode = r.u64();
  return r.ok;
}

// Needs read_head to have succeeded first, because len minus the header size would wrap for a
// shorter buffer. Extra bytes after the queues are accepted.
bool head_valid(const ChunkHead& h, size_t len) {
  if (h.version != 1 && h.version != kVersion) return false;
  if (h.input_count > 0x400000u || h.output_size > 0x800000u || h.output_size < h.output_pos()) return false;
  if (len - MDEC_STATE_HEADER < (uint64_t)h.output_size + 2ull * h.input_count) return false;
  // A collecting command keeps writing up to its expected count; no command
  // expects more than a full decode's 0xFFFF words.
  if (h.expected_halfwords() > 0x1FFFEu) return false;
  return true;
}

}  // namespace

// Returns 0 when the size doesn't fit in 32 bits, and mdec_state_save then writes nothing. For
// example, 10 input halfwords and 512 output bytes make 340 + 20 + 512 = 872.
uint32_t mdec_state_size() {
  uint64_t s = (uint64_t)MDEC_STATE_HEADER + 2ull * g_mdec.input_count + g_mdec.output_size;
  return s > 0xFFFFFFFFu ? 0 : (uint32_t)s;
}

// The caller must supply at least mdec_state_size() bytes, as the writer is given no length.
void mdec_state_save(uint8_t* buf) {
  if (mdec_state_size() == 0) return;
  ByteWriter w{buf};
  w.u32(kVersion);
  for (auto field : kHeadWords) w.u32(g_mdec.*field);
  for (int i = 0; i < 8; i++) w.u8(0);
  for (auto field : kHeadFlags) w.u8(g_mdec.*field);
  w.bytes(g_mdec.lum_table, 64);
  w.bytes(g_mdec.chrom_table, 64);
  for (int16_t v : g_mdec.scale_table) w.u16((uint16_t)v);
  w.u32(g_mdec.input_count);
  w.u32(g_mdec.output_size);
  // Saved as an age rather than a cycle number, so it still makes sense when the counter has
  // another value at load time.
  w.u64(mdec_cycles_since_decode());
  for (uint32_t i = 0; i < g_mdec.input_count; i++) w.u16((uint16_t)g_mdec.input[i]);
  // Includes bytes already read, so the saved output_pos remains a valid index into them.
  if (g_mdec.output_size) w.bytes(g_mdec.output, g_mdec.output_size);
}

// Makes the same tests as a load without changing the decoder; a load can still fail afterwards
// for lack of memory.
int mdec_state_check(const uint8_t* buf, size_t len) {
  ChunkHead h;
  return read_head(buf, len, &h) && head_valid(h, len);
}

int mdec_state_load(const uint8_t* buf, size_t len) {
  ChunkHead h;
  if (!read_head(buf, len, &h) || !head_valid(h, len)) return 0;
  // Grow first, so a failed allocation leaves the decoder untouched.
  uint32_t in_need = h.input_count > h.expected_halfwords() ? h.input_count : h.expected_halfwords();
  // The input buffer must hold the expected count, not just the saved halfwords, because
  // mdec_write_data stores later words without checking capacity. Asking for at least 1 ensures
  // both pointers are set.
  if (!grow_input(in_need ? in_need : 1) || !grow_output(h.output_size ? h.output_size : 1)) return 0;
  for (int i = 0; i < 12; i++) g_mdec.*kHeadWords[i] = h.words[i];
  for (int i = 0; i < 8; i++) g_mdec.*kHeadFlags[i] = h.flags[i];
  memcpy(g_mdec.lum_table, h.lum_table, 64);
  memcpy(g_mdec.chrom_table, h.chrom_table, 64);
  memcpy(g_mdec.scale_table, h.scale_table, sizeof h.scale_table);
  g_mdec.input_count = h.input_count;
  g_mdec.output_size = h.output_size;
  ByteReader r{buf + MDEC_STATE_HEADER, (uint32_t)(len - MDEC_STATE_HEADER)};
  for (uint32_t i = 0; i < h.input_count; i++) g_mdec.input[i] = (int16_t)r.u16();
  r.bytes(g_mdec.output, h.output_size);
  uint64_t since = h.since_decode;
  // An age beyond the current counter would wrap when subtracted, so it counts as no decode. So
  // does 1000 in a version 1 chunk.
  if (since == ~0ull || since > g_sched.counter || (h.version == 1 && since == 1000))
    g_mdec.last_decode_cycle = MDEC_NO_DECODE;
  else
    g_mdec.last_decode_cycle = g_sched.counter - since;
  return 1;
}
