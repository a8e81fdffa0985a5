/*
 * Checks requests from host-side code against the guest's address limits and passes them on to the
 * BIOS module, bus, DMA, SPU and GPU. Guest calls share run_call, which borrows the caller's
 * context and puts its register prefix back; the budgeted form wraps it in a scheduler snapshot
 * and also handles the timing fields. The upload services validate everything before their first
 * register write, so a rejected request leaves the device as it was.
 */
#include "runtime/core/host_api.h"

#include <cstring>

#include "gpu/gpu.h"
#include "mods/mods.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "spu/spu.h"

namespace {
// The general registers, pc, hi and lo: the first 140 bytes of the context.
constexpr size_t kSavedBytes = offsetof(CpuContext, cop0);
// 32 general registers plus pc, hi and lo are 35 words of 4 bytes, 140 in all. run_call copies
// this prefix as raw bytes, so a changed layout must stop the build.
static_assert(kSavedBytes == 140);

// The CPU timing state that lies outside the prefix run_call saves. A field added here must also
// be added to both save_timing and restore_timing.
struct TimingFields {
  uint64_t hilo_ready, gte_ready;
  uint8_t load_delay[33];
  uint8_t stall_reg, last_load_reg, pending_load_reg;
  uint32_t pending_load_latency;
};

void save_timing(const CpuContext* c, TimingFields* t) {
  t->hilo_ready = c->hilo_ready;
  t->gte_ready = c->gte_ready;
  memcpy(t->load_delay, c->load_delay, sizeof t->load_delay);
  t->stall_reg = c->stall_reg;
  t->last_load_reg = c->last_load_reg;
  t->pending_load_reg = c->pending_load_reg;
  t->pending_load_latency = c->pending_load_latency;
}

void restore_timing(CpuContext* c, const TimingFields* t) {
  c->hilo_ready = t->hilo_ready;
  c->gte_ready = t->gte_ready;
  memcpy(c->load_delay, t->load_delay, sizeof t->load_delay);
  c->stall_reg = t->stall_reg;
  c->last_load_reg = t->last_load_reg;
  c->pending_load_reg = t->pending_load_reg;
  c->pending_load_latency = t->pending_load_latency;
}

bool refused() { return machine_hooks.plugin_in_local_view() != 0; }

// Whether length bytes from addr lie inside guest RAM (any mirror segment
// below KSEG2).
bool fits_ram(uint32_t addr, uint64_t length) {
  if (addr >= 0xC0000000u) return false;
  uint32_t phys = addr & 0x1FFFFFFFu;
  uint32_t size = bus_ram_size();
  // The first test keeps the subtraction from wrapping. With 2 MiB of RAM, 0x801FFFFC leaves 4
  // bytes: length 4 fits and 5 does not.
  return phys < size && length <= (uint64_t)(size - phys);
}

uint32_t run_call(CpuContext* cpu, uint32_t fn, uint32_t ret, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  uint8_t saved[kSavedBytes];
  memcpy(saved, cpu, kSavedBytes);
  cpu->gpr[REG_A0] = a0;
  cpu->gpr[REG_A1] = a1;
  cpu->gpr[REG_A2] = a2;
  cpu->gpr[REG_A3] = a3;
  cpu->gpr[REG_RA] = ret;
  exc_host_call_depth_set(exc_host_call_depth() + 1);
  bios_module_call(cpu, fn, ret);
  // v0 lies in the saved prefix, so it must be read before the copy back overwrites it. Changes
  // the callee made to cop0 or guest memory stay.
  uint32_t result = cpu->gpr[REG_V0];
  memcpy(cpu, saved, kSavedBytes);
  if (exc_host_call_depth() > 0) exc_host_call_depth_set(exc_host_call_depth() - 1);
  return result;
}
}  // namespace

uint32_t host_api_call_guest(CpuContext* cpu, uint32_t fn, uint32_t ret, uint32_t a0, uint32_t a1, uint32_t a2,
                             uint32_t a3) {
  if (!cpu || refused()) return 0;
  return run_call(cpu, fn, ret, a0, a1, a2, a3);
}

uint32_t host_api_call_guest_budget(CpuContext* cpu, uint32_t fn, uint32_t ret, uint32_t a0, uint32_t a1,
                                    uint32_t a2, uint32_t a3, uint64_t budget, int* cut_short, uint64_t* cycles) {
  if (cut_short) *cut_short = 0;
  if (cycles) *cycles = 0;
  if (!cpu || refused()) return 0;
  TimingFields timing;
  save_timing(cpu, &timing);
  TimingSnapshot snap;
  // A budgeted call already running: this one runs without a budget.
  int armed = sched_guest_call_begin(&snap, budget);
  uint32_t result = 0;
  if (!refused()) result = run_call(cpu, fn, ret, a0, a1, a2, a3);
  // Only the call that armed the budget settles it; a nested one reports 0 cycles and no cut. The
  // elapsed count is read before the snapshot is closed. A nonzero end means the call finished, so
  // the timing fields go back too; otherwise they stay as the callee left them.
  if (armed) {
    if (cycles) *cycles = sched_guest_call_elapsed();
    if (sched_guest_call_end(&snap)) {
      restore_timing(cpu, &timing);
    } else if (cut_short) {
      *cut_short = 1;
    }
  }
  return result;
}

uint32_t host_api_call_guest_budget_flag(CpuContext* cpu, uint32_t fn, uint32_t ret, uint32_t a0, uint32_t a1,
                                         uint32_t a2, uint32_t a3, uint64_t budget, int* cut_short) {
  if (refused()) {
    if (cut_short) *cut_short = 0;
    return 0;
  }
  return host_api_call_guest_budget(cpu, fn, ret, a0, a1, a2, a3, budget, cut_short, nullptr);
}

int host_api_write_words(uint32_t addr, const uint32_t* words, uint32_t byte_length, int32_t flag) {
  if (refused()) return 0;
  return dma_host_ram_write(addr, words, byte_length, flag);
}

int host_api_write_bytes(uint32_t addr, const uint8_t* bytes, uint32_t length) {
  // The whole range is checked first, so a refused write changes nothing. A null source is
  // accepted only with length 0, which succeeds if the address is in RAM.
  if (refused() || (!bytes && length) || !fits_ram(addr, length)) return 0;
  uint32_t i = 0;
  // Six bytes at 0x80010003 go out as one byte, one word at 0x80010004 and one last byte.
  for (; i < length && ((addr + i) & 3); i++) bus_host_write8(addr + i, bytes[i]);
  for (; length - i >= 4; i += 4) {
    uint32_t w;
    memcpy(&w, bytes + i, 4);
    bus_host_write32(addr + i, w);
  }
  for (; i < length; i++) bus_host_write8(addr + i, bytes[i]);
  return 1;
}

int host_api_spu_bank_register(int bank, const uint8_t* bytes, uint32_t length) {
  return refused() ? 0 : spu_sample_bank_register(bank, bytes, length);
}
int host_api_spu_bank_bind(int voice, int bank) { return refused() ? 0 : spu_sample_bank_bind_voice(voice, bank); }
int host_api_spu_replacement_call(int voice, int bank, const uint16_t* params, int mode) {
  return refused() ? 0 : spu_replacement_voice_setup(voice, bank, params, mode);
}
void host_api_spu_key_on(uint32_t mask) {
  if (!refused()) spu_replacement_key_on(mask & 0xFFFFFFu);
}
int host_api_spu_volume(int voice, uint16_t left, uint16_t right) {
  return refused() ? 0 : spu_replacement_voice_volume(voice, left, right);
}
uint32_t host_api_spu_active_mask() { return spu_replacement_active_mask(); }

int host_api_spu_upload(uint32_t spu_addr, uint32_t guest_addr, uint32_t count, int restore) {
  if (refused() || (guest_addr & 3) || (spu_addr & 7) || spu_addr > 0x7FFFF || count > 0x80000 || (count & 3) ||
      !fits_ram(guest_addr, count))
    return 0;
  // The transfer address register counts in units of 8 bytes, hence the alignment check: 0x1000 is
  // written as 0x200. It is set before the control register selects the transfer mode and the
  // words follow.
  spu_write_register(0x1F801DA6, (uint16_t)(spu_addr / 8));
  uint16_t control = (uint16_t)(spu_control() & ~0x30u);
  spu_write_register(0x1F801DAA, (uint16_t)(control | 0x20));
  for (uint32_t off = 0; off < count; off += 4) spu_dma_write_word(machine_hooks.plugin_read32(guest_addr + off));
  if (restore) spu_write_register(0x1F801DAA, control);
  return 1;
}

int host_api_vram_upload(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t guest_addr) {
  if (refused() || (guest_addr & 3) || guest_addr > 0xBFFFFFFFu) return 0;
  if (x >= 1024 || width == 0 || width - 1 >= 1024 || y >= 512 || height == 0 || height - 1 >= 512) return 0;
  uint32_t phys = guest_addr & 0x1FFFFFFCu;
  // Two 16-bit pixels share a word and an odd total rounds up: 3 by 3 is 9 pixels, so 5 words or
  // 20 bytes must fit in RAM.
  uint64_t words = ((uint64_t)width * height + 1) / 2;
  if (phys >= bus_ram_size() || words * 4 > (uint64_t)(bus_ram_size() - phys)) return 0;
  gpu_set_gp0_source_addr(guest_addr);
  // DMA direction off, texture cache cleared, then a CPU to VRAM copy whose next two words are
  // position and size. The GPU then takes exactly the announced pixels as data, so the loop must
  // send every word.
  gpu_gp1_write(0x04000000u);
  gpu_gp0_write(0x01000000u);
  gpu_gp0_write(0xA0000000u);
  gpu_gp0_write(x | (y << 16));
  gpu_gp0_write(width + (height << 16));
  for (uint64_t i = 0; i < words; i++) {
    uint32_t a = guest_addr + (uint32_t)(i * 4);
    gpu_set_gp0_source_addr(a);
    gpu_gp0_write(machine_hooks.plugin_read32(a));
  }
  // A 6 by 5 upload, 30 pixels, leaves the DMA direction off; from 31 pixels on it ends at 2.
  if ((uint64_t)width * height > 30) gpu_gp1_write(0x04000002u);
  return 1;
}
