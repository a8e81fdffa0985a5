// Histories of the CPU-to-VRAM (GP0 A0) and VRAM-to-CPU (GP0 C0) transfers,
// with the guest registers and stack at the command, for the debug commands.
#pragma once
#include <cstdint>

constexpr int kGpuA0HistoryCap = 128;
constexpr int kGpuC0HistoryCap = 256;

// The interpreter opens a record at the command; the ports add each word and
// the end of the transfer closes it.
void gpu_a0_history_open(uint16_t x, uint16_t y, uint16_t w, uint16_t h);
void gpu_a0_history_word(uint32_t word);
void gpu_a0_history_close();
void gpu_c0_history_open(uint16_t x, uint16_t y, uint16_t w, uint16_t h);
void gpu_c0_history_word(uint32_t word);
void gpu_c0_history_close();
void gpu_vram_history_clear();

// Reads: 1, or 0 for an index outside 0..count-1 (outputs untouched).
int gpu_a0_history_count();
int gpu_a0_history_rect(int i, int* x, int* y, int* w, int* h, uint32_t* fw0, uint32_t* fw1, int* words);
int gpu_a0_history_regs(int i, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint32_t stack[10]);
int gpu_a0_history_args(int i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame);
uint64_t gpu_c0_history_total();
// min(total, 256); record i is the i-th oldest kept.
int gpu_c0_history_count();
int gpu_c0_history_entry(int i, int* x, int* y, int* w, int* h, uint32_t* func, uint32_t* sp, uint32_t* s1,
                         uint32_t* fw0, uint32_t* fw1, int* reads);
uint32_t gpu_c0_history_frame(int i);
