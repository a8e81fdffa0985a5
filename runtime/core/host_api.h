// Services that let host-side code (mods, plugins, tests) act on the guest:
// call a guest function as a subroutine, write guest RAM, drive the SPU's
// replacement voices and upload from guest RAM to SPU RAM or VRAM. Nothing
// in the program calls them; not reachable from the debug server. Every
// service except the voice query refuses while a plugin hook runs on a copied
// context (the netplay own view): such a hook must not change shared state.
#pragma once
#include <cstdint>

struct CpuContext;

// Runs the function at fn until it returns to ret with a0..a3 set; returns
// its v0 (0 when refused). Every general register, pc, hi and lo are restored.
uint32_t host_api_call_guest(CpuContext* cpu, uint32_t fn, uint32_t ret, uint32_t a0, uint32_t a1, uint32_t a2,
                             uint32_t a3);
// As above within a cycle budget. A call that finishes within it leaves the
// guest clock and the CPU timing state as they were; one cut short keeps the
// time it spent (*cut_short = 1). *cycles receives the cycles used.
uint32_t host_api_call_guest_budget(CpuContext* cpu, uint32_t fn, uint32_t ret, uint32_t a0, uint32_t a1,
                                    uint32_t a2, uint32_t a3, uint64_t budget, int* cut_short, uint64_t* cycles);
uint32_t host_api_call_guest_budget_flag(CpuContext* cpu, uint32_t fn, uint32_t ret, uint32_t a0, uint32_t a1,
                                         uint32_t a2, uint32_t a3, uint64_t budget, int* cut_short);
int host_api_write_words(uint32_t addr, const uint32_t* words, uint32_t byte_length, int32_t flag);
// Bytes up to word alignment, whole words, then the remaining bytes.
int host_api_write_bytes(uint32_t addr, const uint8_t* bytes, uint32_t length);
int host_api_spu_bank_register(int bank, const uint8_t* bytes, uint32_t length);
int host_api_spu_bank_bind(int voice, int bank);
int host_api_spu_replacement_call(int voice, int bank, const uint16_t* params, int mode);
void host_api_spu_key_on(uint32_t mask);
int host_api_spu_volume(int voice, uint16_t left, uint16_t right);
uint32_t host_api_spu_active_mask();
int host_api_spu_upload(uint32_t spu_addr, uint32_t guest_addr, uint32_t count, int restore);
int host_api_vram_upload(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t guest_addr);
