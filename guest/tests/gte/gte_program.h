/* Shared by the GTE guest program and the host test that replays it on the
 * executor: the register files it starts from, the command words it issues,
 * the order in which it does so and where it leaves the results.
 *
 * Result area at GTEP_RESULT_ADDR: word 0 the end marker (written last),
 * word 1 the number of result words, then the results. A register dump is
 * 64 words: the 32 data registers as SWC2 stores them, then the 32 control
 * registers as CFC2 reads them. */
#ifndef VELDRUN_GUEST_GTE_PROGRAM_H
#define VELDRUN_GUEST_GTE_PROGRAM_H
#include <stdint.h>

#define GTEP_RESULT_ADDR 0x80100000u
#define GTEP_DONE 0x600DF00Du
#define GTEP_DUMP_WORDS 64

#define GTEP_SF (1u << 19)
#define GTEP_LM (1u << 10)
/* Every command-word bit no command reads (6-9, 11-12, 20-24) and the
 * MVMVA selector fields, which the other commands ignore. */
#define GTEP_IGNORED 0x1F7FBC0u

typedef struct {
  uint32_t data[32];
  uint32_t ctrl[32];
} GtepFile;

/* Data registers a file loads (LWC2): all but SXYP (a write pushes the
 * FIFO), IRGB (a write sets IR1-IR3), ORGB and LZCR (computed). */
#define GTEP_LOADED_DATA(X)                                                        \
  X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) \
  X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(30)

#define GTEP_REGS(X)                                                                \
  X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) \
  X(15) X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27)   \
  X(28) X(29) X(30) X(31)

/* The 22 command numbers. */
#define GTEP_NUMBERS(Y, X)                                                            \
  Y(X, 0x01) Y(X, 0x06) Y(X, 0x0C) Y(X, 0x10) Y(X, 0x11) Y(X, 0x12) Y(X, 0x13)        \
  Y(X, 0x14) Y(X, 0x16) Y(X, 0x1B) Y(X, 0x1C) Y(X, 0x1E) Y(X, 0x20) Y(X, 0x28)        \
  Y(X, 0x29) Y(X, 0x2A) Y(X, 0x2D) Y(X, 0x2E) Y(X, 0x30) Y(X, 0x3D) Y(X, 0x3E)        \
  Y(X, 0x3F)
/* Each number with sf and lm in all four combinations, and once with every
 * ignored bit set. */
#define GTEP_VARIANTS(X, n)                                                      \
  X((n) | GTEP_SF) X((n) | GTEP_SF | GTEP_LM) X(n) X((n) | GTEP_LM)              \
  X((n) | GTEP_SF | GTEP_IGNORED)

/* MVMVA over every matrix, vector and translation selector. */
#define GTEP_MV(mx, v, cv, f) (0x12u | ((mx) << 17) | ((v) << 15) | ((cv) << 13) | (f))
#define GTEP_MV_CV(X, mx, v, f) \
  X(GTEP_MV(mx, v, 0u, f)) X(GTEP_MV(mx, v, 1u, f)) X(GTEP_MV(mx, v, 2u, f)) X(GTEP_MV(mx, v, 3u, f))
#define GTEP_MV_V(X, mx, f) \
  GTEP_MV_CV(X, mx, 0u, f) GTEP_MV_CV(X, mx, 1u, f) GTEP_MV_CV(X, mx, 2u, f) GTEP_MV_CV(X, mx, 3u, f)
#define GTEP_MV_ALL(X, f) \
  GTEP_MV_V(X, 0u, f) GTEP_MV_V(X, 1u, f) GTEP_MV_V(X, 2u, f) GTEP_MV_V(X, 3u, f)

/* Every command word the program issues on a freshly loaded file. */
#define GTEP_COMMANDS(X) \
  GTEP_NUMBERS(GTEP_VARIANTS, X) GTEP_MV_ALL(X, GTEP_SF) GTEP_MV_ALL(X, GTEP_LM)

/* A game's order of work, run back to back on one file (results feed the
 * next command): project, cull, sort, light, then the colour commands. */
#define GTEP_PIPELINE(X)                                                                \
  X(0x00280030u) X(0x01400006u) X(0x0158002Du) X(0x0168002Eu) X(0x00F80416u)            \
  X(0x0118043Fu) X(0x00D80420u) X(0x01280414u) X(0x0138041Cu) X(0x00F8002Au)            \
  X(0x00980011u) X(0x01A0003Eu) X(GTEP_MV(0u, 3u, 3u, GTEP_SF)) X(0x0170000Cu)          \
  X(0x00A00428u) X(0x00180001u) X(0x0190003Du) X(0x00680029u) X(0x00780010u)            \
  X(0x00C8041Eu) X(0x0108041Bu) X(0x00E80413u)

/* Single register transfers, in order: MTC2/CTC2 write the value, MFC2/CFC2
 * append what they read to the results. */
enum { GTEP_MTC2, GTEP_CTC2, GTEP_MFC2, GTEP_CFC2 };
typedef struct {
  uint8_t op, reg;
  uint32_t value;
} GtepTransfer;

static const GtepTransfer gtep_transfers[] = {
    /* Leading count of LZCS: all-equal words count 32. */
    {GTEP_MTC2, 30, 0x00000000u}, {GTEP_MFC2, 31, 0}, {GTEP_MTC2, 30, 0xFFFFFFFFu}, {GTEP_MFC2, 31, 0},
    {GTEP_MTC2, 30, 0x00000001u}, {GTEP_MFC2, 31, 0}, {GTEP_MTC2, 30, 0x80000000u}, {GTEP_MFC2, 31, 0},
    {GTEP_MTC2, 30, 0xFFF01234u}, {GTEP_MFC2, 31, 0}, {GTEP_MFC2, 30, 0},
    /* A write to LZCR or ORGB goes nowhere. */
    {GTEP_MTC2, 31, 0x12345678u}, {GTEP_MFC2, 31, 0}, {GTEP_MTC2, 29, 0x00001234u}, {GTEP_MFC2, 29, 0},
    /* SXYP pushes the screen FIFO; SXY0/SXY1 writes do not. */
    {GTEP_MTC2, 12, 0x000A000Au}, {GTEP_MTC2, 13, 0x000B000Bu}, {GTEP_MTC2, 14, 0x000C000Cu},
    {GTEP_MFC2, 15, 0}, {GTEP_MTC2, 15, 0x00200010u}, {GTEP_MFC2, 12, 0}, {GTEP_MFC2, 13, 0},
    {GTEP_MFC2, 14, 0}, {GTEP_MFC2, 15, 0}, {GTEP_MTC2, 12, 0xFFFF8000u}, {GTEP_MFC2, 13, 0},
    /* IRGB sets IR1-IR3; ORGB and IRGB read the colour back. */
    {GTEP_MTC2, 28, 0xFFFF7FFFu}, {GTEP_MFC2, 9, 0}, {GTEP_MFC2, 10, 0}, {GTEP_MFC2, 11, 0},
    {GTEP_MFC2, 28, 0}, {GTEP_MFC2, 29, 0},
    /* IR writes recompute the colour: negative, just below 1 step, above 31 steps. */
    {GTEP_MTC2, 9, 0x0000FFFFu}, {GTEP_MTC2, 10, 0x0000007Fu}, {GTEP_MTC2, 11, 0x00007FFFu},
    {GTEP_MFC2, 9, 0}, {GTEP_MFC2, 28, 0}, {GTEP_MFC2, 29, 0}, {GTEP_MTC2, 8, 0x12348765u}, {GTEP_MFC2, 8, 0},
    /* Extension of 16-bit data registers. */
    {GTEP_MTC2, 1, 0x12348000u}, {GTEP_MFC2, 1, 0}, {GTEP_MTC2, 7, 0xFFFFFFFFu}, {GTEP_MFC2, 7, 0},
    {GTEP_MTC2, 19, 0xABCD8001u}, {GTEP_MFC2, 19, 0}, {GTEP_MTC2, 0, 0x80017FFFu}, {GTEP_MFC2, 0, 0},
    {GTEP_MTC2, 23, 0xDEADBEEFu}, {GTEP_MFC2, 23, 0}, {GTEP_MTC2, 24, 0x80000000u}, {GTEP_MFC2, 24, 0},
    /* Control registers: the 16-bit ones read back sign-extended. */
    {GTEP_CTC2, 26, 0x0000FFFFu}, {GTEP_CFC2, 26, 0}, {GTEP_CTC2, 4, 0x00018000u}, {GTEP_CFC2, 4, 0},
    {GTEP_CTC2, 27, 0x00007FFFu}, {GTEP_CFC2, 27, 0}, {GTEP_CTC2, 30, 0xFFFF8000u}, {GTEP_CFC2, 30, 0},
    {GTEP_CTC2, 0, 0x80007FFFu}, {GTEP_CFC2, 0, 0}, {GTEP_CTC2, 28, 0x89ABCDEFu}, {GTEP_CFC2, 28, 0},
    /* FLAG: bits 0-11 never stick; the summary bit follows 0x7F87E000. */
    {GTEP_CTC2, 31, 0x00001000u}, {GTEP_CFC2, 31, 0}, {GTEP_CTC2, 31, 0x00002000u}, {GTEP_CFC2, 31, 0},
    {GTEP_CTC2, 31, 0x00000FFFu}, {GTEP_CFC2, 31, 0}, {GTEP_CTC2, 31, 0x00780000u}, {GTEP_CFC2, 31, 0},
    {GTEP_CTC2, 31, 0xFFFFFFFFu}, {GTEP_CFC2, 31, 0},
};
#define GTEP_TRANSFER_COUNT (sizeof gtep_transfers / sizeof gtep_transfers[0])

/* ---- Register files ---- */

#define GTEP_XY(x, y) ((uint32_t)(uint16_t)(int16_t)(x) | ((uint32_t)(uint16_t)(int16_t)(y) << 16))

/* Hand-made files: a camera looking at a model, unit normals under three
 * lights, and every input at an extreme. */
static const GtepFile gtep_fixed_files[] = {
    {{GTEP_XY(-120, 80), 60, GTEP_XY(130, 75), (uint32_t)-40, GTEP_XY(10, -140), 20, 0x30808080u, 0,
      0x400, 0x100, (uint32_t)-0x80, 0x7FF, GTEP_XY(5, 6), GTEP_XY(7, 8), GTEP_XY(9, 10), 0,
      100, 200, 300, 400, 0x01020304u, 0x05060708u, 0x090A0B0Cu, 0, 0, 0x1000, (uint32_t)-0x2000, 0x30,
      0, 0, 0x00012345u, 0},
     {GTEP_XY(0xFB0, 0x120), GTEP_XY(-0x80, -0x110), GTEP_XY(0xFA0, 0x200), GTEP_XY(0x90, -0x1F0), 0xFC0,
      40, (uint32_t)-25, 1800, GTEP_XY(0x800, -0x400), GTEP_XY(0xB00, 0), 0, 0, 0, 0x200, 0x200, 0x280,
      GTEP_XY(0x1000, 0x800), GTEP_XY(0, 0x1000), GTEP_XY(0x800, 0), GTEP_XY(0x1000, 0x800), 0,
      0x40, 0x40, 0x60, 160u << 16, 120u << 16, 300, (uint32_t)-0x2F0, 0x1400000, 0x155, 0x100, 0}},
    {{GTEP_XY(0, 0x1000), 0, GTEP_XY(0xB50, 0xB50), 0, GTEP_XY(0x93C, -0x93C), 0x93C, 0x2080C0FFu, 0,
      0x800, 0x400, 0x800, 0xC00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0,
      0, 0x8000, (uint32_t)-0x8000, 0x7FFF0, 0, 0, 0, 0},
     {GTEP_XY(0x1000, 0), GTEP_XY(0, 0), GTEP_XY(0x1000, 0), 0, 0x1000, 0, 0, 0,
      GTEP_XY(0x800, -0x800), GTEP_XY(0xB50, -0x1000), GTEP_XY(0x1000, 0), GTEP_XY(0x93C, 0x93C), 0x93C,
      0x100, 0x80, 0x40, GTEP_XY(0x1000, 0x800), GTEP_XY(0x400, 0x200), GTEP_XY(0xC00, 0x600),
      GTEP_XY(0x300, 0x900), 0xF00, 0x800, 0x900, 0xA00, 0, 0, 0x200, 0x1000, 0, 0x400, 0x300, 0}},
    {{GTEP_XY(0x7FFF, -0x8000), 0x7FFF, GTEP_XY(-0x8000, 0x7FFF), 0xFFFF8000u, GTEP_XY(-1, -1), 0x8000,
      0xFFFFFFFFu, 0xFFFF, 0x7FFF, 0x8000, 0x7FFF, 0x8000, GTEP_XY(0x3FF, -0x400), GTEP_XY(-0x400, 0x3FF),
      GTEP_XY(0x7FFF, -0x8000), 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0xFFFFFFFFu,
      0x7FFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0, 0, 0xFFFFFFFFu, 0},
     {GTEP_XY(0x7FFF, -0x8000), GTEP_XY(0x7FFF, 0x7FFF), GTEP_XY(-0x8000, 0x7FFF), GTEP_XY(-0x8000, -0x8000),
      0x7FFF, 0x7FFFFFFFu, 0x80000000u, 0x7FFFFFFFu, GTEP_XY(0x7FFF, 0x7FFF), GTEP_XY(-0x8000, 0x7FFF),
      GTEP_XY(0x7FFF, -0x8000), GTEP_XY(0x7FFF, 0x7FFF), 0x8000, 0x7FFFFFFFu, 0x80000000u, 0x7FFFFFFFu,
      GTEP_XY(-0x8000, -0x8000), GTEP_XY(0x7FFF, -0x8000), GTEP_XY(0x7FFF, 0x7FFF), GTEP_XY(-0x8000, 0x7FFF),
      0x7FFF, 0x80000000u, 0x7FFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFF, 0x8000, 0x80000000u,
      0x7FFF, 0x8000, 0}},
};
#define GTEP_FIXED_FILES (sizeof gtep_fixed_files / sizeof gtep_fixed_files[0])
#define GTEP_RANDOM_FILES 6u
#define GTEP_FILES (GTEP_FIXED_FILES + GTEP_RANDOM_FILES)

/* xorshift32: the same sequence on the guest and on the host. */
static inline uint32_t gtep_next(uint32_t* s) {
  uint32_t x = *s;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *s = x;
}

/* A 16-bit value: often an edge, often in the 1.3.12 range, else anything. */
static inline uint32_t gtep_rand16(uint32_t* s) {
  static const uint16_t edges[8] = {0, 1, 0xFFFF, 0x7FFF, 0x8000, 0x1000, 0xF000, 0x0F80};
  uint32_t r = gtep_next(s);
  switch (r & 3) {
    case 0: return edges[(r >> 2) & 7];
    case 1: return ((r >> 8) & 0x1FFF) - 0x1000;
    default: return (r >> 8) & 0xFFFF;
  }
}

static inline uint32_t gtep_rand32(uint32_t* s) {
  uint32_t r = gtep_next(s);
  switch (r & 3) {
    case 0: return gtep_next(s);
    case 1: {
      const uint32_t lo = gtep_rand16(s) & 0xFFFF;  /* two calls, sequenced */
      return lo | (gtep_rand16(s) << 16);
    }
    case 2: return ((gtep_next(s) & 0x1FFFFF) - 0x100000);
    default: return (r & 4) ? 0x7FFFFFFFu : 0x80000000u;
  }
}

/* File i: the fixed ones first, then pseudo-random ones whose depth inputs
 * lean towards the range where the division works. */
static inline void gtep_file(uint32_t i, GtepFile* f) {
  if (i < GTEP_FIXED_FILES) {
    for (int k = 0; k < 32; k++) f->data[k] = gtep_fixed_files[i].data[k];
    for (int k = 0; k < 32; k++) f->ctrl[k] = gtep_fixed_files[i].ctrl[k];
    return;
  }
  uint32_t s = 0x9E3779B9u * (i + 1);
  for (int k = 0; k < 32; k++) f->data[k] = gtep_rand32(&s);
  for (int k = 0; k < 32; k++) f->ctrl[k] = gtep_rand32(&s);
  f->ctrl[26] = gtep_next(&s) & 0x3FF;                       /* H */
  f->ctrl[7] = (gtep_next(&s) & 0x3FFFF) - 0x8000;           /* TRZ */
  for (int k = 0; k < 5; k++) {                              /* RT */
    const uint32_t lo = ((gtep_next(&s) & 0x1FFF) - 0x1000) & 0xFFFF;
    f->ctrl[k] = lo | (((gtep_next(&s) & 0x1FFF) - 0x1000) << 16);
  }
  f->ctrl[24] = (gtep_next(&s) & 0x3FFFFFF) - 0x2000000;     /* OFX */
  f->ctrl[25] = (gtep_next(&s) & 0x3FFFFFF) - 0x2000000;     /* OFY */
}

#endif
