// Shared by the machine-timing guest program and the host tests that run it:
// where the host puts the case to run and its arguments, and where the
// program leaves what it measured.
#ifndef VELDRUN_GUEST_TIMING_H
#define VELDRUN_GUEST_TIMING_H

#define TIMING_ARGS_ADDR 0x80100000u    // word 0: case, words 1..: arguments
#define TIMING_RESULT_ADDR 0x80100100u  // results, one word each
#define TIMING_RESULT_WORDS 192

enum {
  TCASE_VBLANK = 1,     // args: window cycles
  TCASE_TIMER_RATES,    // no args
  TCASE_TIMER_IRQ,      // args: counter mode, target, preset value, window cycles
  TCASE_DMA_OTC,        // no args
  TCASE_GPU_LIST,       // no args
  TCASE_MULDIV,         // no args
  TCASE_GTE,            // no args
  TCASE_ICACHE,         // no args
  TCASE_MDEC,           // args: see TIMING_MDEC_*
  TCASE_IDLE_LOOP,      // args: 0 load-only loop / 1 storing loop, iterations
  TCASE_DMA_TIMING,     // no args
};

// TCASE_DMA_TIMING results: block transfers moved at the start whose
// completion (flag and IRQ 3) comes later.
enum {
  DT_BUF = 0x80124000u,
  DT_SPU_WORDS = 16,
  DT_GPU_WORDS = 64,
  DT_SPU_CYCLES = 0,   // from the starting CHCR store to I_STAT bit 3
  DT_SPU_BUSY,         // CHCR 4 read right after the start
  DT_SPU_DICR,
  DT_GPU_CYCLES,
  DT_GPU_BUSY,
  DT_GPU_DICR,
};

// TCASE_VBLANK results.
enum {
  VB_FRAMES = 8,        // frame intervals measured
  VB_INTERVAL0 = 0,     // VB_FRAMES intervals in cycles, one per frame
  VB_WINDOW_COUNT = 16, // VBlanks seen within the window argument
  VB_WINDOW_CYCLES = 17,
};

// TCASE_TIMER_RATES: one record of 4 words per configuration, in the order of
// the table below.
enum { RATE_TICKS = 0, RATE_ELAPSED = 1, RATE_COUNTER = 2, RATE_MODE = 3, RATE_WORDS = 4 };
#define TIMING_RATE_CONFIGS \
  X(0, 0x000) /* system clock */ \
  X(0, 0x100) /* dot clock, one tick per 5 cycles */ \
  X(0, 0x200) /* bit 9 has no effect on counter 0 */ \
  X(1, 0x000) \
  X(1, 0x100) /* one tick per line */ \
  X(2, 0x000) \
  X(2, 0x100) /* bit 8 has no effect on counter 2 */ \
  X(2, 0x200) /* one tick per 8 cycles */
#define TIMING_RATE_COUNT 8

// TCASE_TIMER_IRQ results (counter 2 under test, counter 0 as the clock).
enum {
  TI_EVENTS = 0,      // target reached (mode bit 11 seen)
  TI_WRAPS,           // wraps (mode bit 12 seen)
  TI_IRQS,            // I_STAT bit 6 rising edges
  TI_ELAPSED,         // cycles from the mode write to the end of the window
  TI_MODE_END,        // mode read at the end (clears bits 11 and 12)
  TI_MODE_AGAIN,      // a second read right after
  TI_MAX_VALUE,       // largest counter value seen
  TI_LINE_TRACE = 8,  // mode bit 10 right after each of the first 8 events
  TI_LINE_TRACE_LEN = 8,
};

// TCASE_DMA_OTC results.
enum {
  OTC_BUF = 0x80120000u,    // 16-entry table
  OTC_BUF1 = 0x80121000u,   // single-entry table (word before and after kept)
  OTC_ISTAT = 0,            // I_STAT bit 3 after the 16-entry clear
  OTC_DICR_DONE,            // DICR after it
  OTC_CHCR_DONE,            // CHCR 6 after it
  OTC_DICR_ACKED,           // DICR after writing the flag back as 1
  OTC_ISTAT_QUIET,          // I_STAT bit 3 after a clear with the master enable off
  OTC_DICR_QUIET,
  OTC_DICR_LATE,            // DICR after setting the master enable afterwards
  OTC_MADR_AFTER,           // MADR 6 after the 16-entry clear
};

// TCASE_GPU_LIST results: per list, cycles across the starting CHCR write,
// CHCR and MADR of channel 2 right after it.
enum {
  GL_LISTS = 3,    // 0: one end node; 1: 4 nodes x 3 words; 2: 8 empty nodes
  GL_CYCLES = 0,   // GL_LISTS words
  GL_CHCR = 4,
  GL_MADR = 8,
  GL_DICR = 12,    // DICR after the last list
  GL_ISTAT = 13,
  GL_BASE = 0x80130000u,
};

// TCASE_MULDIV: cycles of each measured sequence, in the order of the table
// in main.c; slot 0 onwards.
// TCASE_GTE: likewise.
// TCASE_ICACHE results (cycles of a call to a 16-instruction routine).
enum {
  IC_COLD = 0,        // first call, every line missing
  IC_WARM,            // second call
  IC_MID_COLD,        // first call of a second routine entered at word 2 of a line
  IC_MID_WARM,
  IC_UNCACHED1,       // the first routine called through KSEG1
  IC_UNCACHED2,
  IC_AFTER_FLUSH,     // after an isolated store of 0 to its first line
  IC_AFTER_FILL,      // after an isolated store of 0xF to that line
  IC_CACHE_CONTROL,   // cache control read back after the test
  IC_SHORT_WARM,      // a cached 2-instruction routine
  IC_ROM1,            // the same 2 instructions in the BIOS ROM (host places them)
  IC_ROM2,
};
#define TIMING_ROM_ROUTINE 0xBFC00100u

// TCASE_MDEC arguments and results.
enum {
  TIMING_MDEC_TABLES = 1,     // arg: address of the table commands (66 words)
  TIMING_MDEC_IN = 2,         // arg: address of the decode command and its data
  TIMING_MDEC_IN_WORDS = 3,   // arg
  TIMING_MDEC_OUT = 4,        // arg: output address
  TIMING_MDEC_OUT_WORDS = 5,  // arg (a multiple of 32)
  MD_TIMEOUT = 0,             // results: 1 when a channel never finished
  MD_OUT_CYCLES,              // cycles from the start of channel 1 to its end
  MD_STATUS_END,              // MDEC status at the end
  MD_DICR,                    // DICR after both channels (both flags wanted)
  MD_ISTAT,
};

// TCASE_IDLE_LOOP results.
enum {
  IDLE_LINES = 0,    // counter 1 (line clock) ticks across the loop
  IDLE_ISTAT,        // I_STAT after the loop
  IDLE_LEFT,         // the loop register at the end (0)
};

#endif
