// The bus: the six memory-access functions of the CPU context, the timed load
// entries with the load-delay model, runtime-initiated stores and the
// cache-control register.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

struct BiosGuestSites;

struct BusWatchedStore {
  uint64_t seq;
  uint32_t new_word;
  uint32_t old_word;
  uint32_t pc;
  int32_t dma_depth;
  uint32_t dma_ch;
  uint32_t dma_madr;
  uint32_t dma_bcr;
  uint32_t frame;
};

struct BusState {
  uint32_t cache_control;
  uint32_t* sr;  // bound SR word of the CPU context
  int32_t host_write_depth;
  uint64_t store_count;
  uint64_t kseg2_loads;
  uint64_t kseg2_stores;
  uint8_t lockstep_nesting;
  BusWatchedStore watched_stores[32];  // ring of stores to the title's watched word
  uint64_t watched_store_seq;
  uint64_t guarded_stores;
  uint64_t shadow_store_kinds[16];
};
extern BusState g_bus;

// Debug memory watch: the debug server sets these bits while watchpoints or
// trace ranges are armed. With none set every load and store keeps its plain
// path; with one set the accesses it concerns take the out-of-line path, which
// reports them to the debug hooks (same values, same guest timing).
enum : uint8_t { BUS_WATCH_STORES = 1, BUS_WATCH_RAM_LOADS = 2, BUS_WATCH_OTHER_LOADS = 4 };
extern uint8_t bus_mem_watch;

// The guest sites of the active BIOS image (runtime/config/guest_sites.h), or
// nullptr when it has none: its store guards and the GPU source attribution
// apply only while that image is active.
const BiosGuestSites* bus_bios_guest_sites();

uint32_t bus_read32(uint32_t addr);
uint32_t bus_read16(uint32_t addr);
uint32_t bus_read8(uint32_t addr);
void bus_write32(uint32_t addr, uint32_t value);
void bus_write16(uint32_t addr, uint32_t value);
void bus_write8(uint32_t addr, uint32_t value);
void bus_host_write32(uint32_t addr, uint32_t value);
void bus_host_write16(uint32_t addr, uint32_t value);
void bus_host_write8(uint32_t addr, uint32_t value);

uint32_t bus_load32_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t bus_load16_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t bus_load8_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t bus_fetch32_timed(CpuContext* cpu, uint32_t addr);

// The load-delay switch and the wait-state step used by the timed entries.
int bus_load_delay_enabled();
void bus_mmio_wait(CpuContext* cpu, uint32_t addr, int size, uint32_t base, uint32_t dest);

void bus_sr_bind(uint32_t* sr);
uint32_t bus_sr_read();
// The CPU context whose SR is bound, or nullptr.
CpuContext* bus_bound_cpu();

// Render-pass store redirection.
void bus_shadow_store(uint32_t addr, uint32_t value, int size);
