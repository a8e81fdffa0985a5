#include "runtime/bus/bus.h"
#include "runtime/bus/bus_inline.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/config/guest_sites.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "debug/dbg_hooks.h"
#include "gte/precision_hooks.h"
#include "overlay/overlay.h"
#include "present/present.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/icache.h"
#include "runtime/core/poll_skip.h"
#include "savestate/savestate.h"
#include "runtime/core/translated_runtime.h"

BusState g_bus;
uint8_t bus_mem_watch = 0;

int bus_load_delay_switch = -1;
int bus_poll_proof_cycles = -1;
static int s_mmio_wait = -1;
static int s_vesper_protect = -1;

const BiosGuestSites* bus_bios_guest_sites() {
  const BiosImageInfo* img = bios_active_image();
  return img ? guest_sites_bios(img->crc32) : nullptr;
}

void bus_sr_bind(uint32_t* sr) { g_bus.sr = sr; }
uint32_t bus_sr_read() { return g_bus.sr ? *g_bus.sr : 0; }
CpuContext* bus_bound_cpu() {
  if (!g_bus.sr) return nullptr;
  return (CpuContext*)((char*)g_bus.sr - offsetof(CpuContext, cop0) - 4 * COP0_SR);
}

static inline bool dma_running() { return g_dma.write_ctx.dma_depth > 0; }

static inline uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
static inline uint16_t rd16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
static inline void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
static inline void wr16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

static inline uint32_t fold(uint32_t addr) {
  uint32_t p = addr & 0x1FFFFFFFu;
  return p < 0x800000u ? (p & g_mem.ram_mask) : p;
}

// Host pointer of an enhancement-area access, or nullptr.
static inline uint8_t* enh_ptr(uint32_t b, uint32_t size) {
  if (((b >> 23) & 0x3F) == 1) {
    uint32_t off = b - 0x800000u;
    if ((uint64_t)off + size <= g_mem.high_ram_used) return g_mem.high_ram_area + off;
    return nullptr;
  }
  if (b >= 0x1F000000u) {
    uint32_t off = b - 0x1F000000u;
    if ((uint64_t)off + size <= g_mem.exp1_used) return g_mem.exp1_area + off;
  }
  return nullptr;
}

// ---------------------------------------------------------------- decoders

// The decoders ask for the device registers before the other regions, which
// is the same answer only while no other region reaches into them.
static_assert(0x1F000000u + EXP1_AREA_SIZE <= 0x1F801000u, "the enhancement area lies below the registers");

static uint32_t decode_read(uint32_t addr, int size) {
  if (size == 4 && addr == 0xFFFE0130u) return g_bus.cache_control;
  if (addr >= 0xC0000000u) {
    g_bus.kseg2_loads++;
    return 0;
  }
  // Device registers first (no region below overlaps them): polls read them
  // millions of times a run.
  const uint32_t io = addr & 0x1FFFFFFFu;
  if (io - 0x1F801000u <= 0x1F803FFFu - 0x1F801000u)
    return size == 4 ? bus_io_read32(io) : size == 2 ? bus_io_read16(io) : bus_io_read8(io);
  uint32_t b = fold(addr);
  if (b <= 0x7FFFFFu) {
    const uint8_t* p = g_mem.ram + b;
    if (size == 4) {
      uint32_t v = rd32(p);
      if (machine_hooks.dbg_record_frame_active()) machine_hooks.dbg_record_frame_read(b, v);
      return v;
    }
    return size == 2 ? rd16(p) : *p;
  }
  if (uint8_t* p = enh_ptr(b, (uint32_t)size)) {
    if (size == 4) return rd32(p);
    if (size == 2) return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
    return *p;
  }
  if ((b & 0x1F800000u) == 0x1F000000u) return size == 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu;
  if ((b & 0x1FFFFC00u) == 0x1F800000u) {
    const uint8_t* p = g_mem.scratchpad + (b & 0x3FF);
    return size == 4 ? rd32(p) : size == 2 ? rd16(p) : *p;
  }
  if ((b & 0x1FF80000u) == 0x1FC00000u) {
    const uint8_t* p = g_mem.bios_rom + (b & 0x7FFFF);
    return size == 4 ? rd32(p) : size == 2 ? rd16(p) : *p;
  }
  return 0;
}

// Whether the RAM word the store's PC came from is still the ROM word the BIOS
// copied it from.
static bool store_pc_code_intact(const BiosGuestSites& bios, uint32_t pc) {
  uint32_t p = pc & 0x1FFFFFFFu;
  if ((p & 0x1FF80000u) == 0x1FC00000u) return true;  // ROM code cannot change
  if (p >= 0x800000u) return false;
  uint32_t off = p & g_mem.ram_mask & ~3u;
  uint32_t rom_off = off < bios.kernel_copy_end ? off + bios.kernel_rom_distance : off - bios.shell_rom_distance;
  if (rom_off + 4 > BIOS_ROM_SIZE) return false;
  return rd32(g_mem.ram + off) == rd32(g_mem.bios_rom + rom_off);
}

// Stores that corrupt kernel state under the active BIOS image. Every one of
// them is tied to its image: the same PCs mean other code under another BIOS
// or game. They concern a word at offset 0 (or offsets 0-15) or a memory-card
// event block's status word set to 0x2000, never anything else.
static bool store_guarded(uint32_t b, uint32_t value) {
  if (!boot_state_captured()) return false;
  const BiosGuestSites* bios = bus_bios_guest_sites();
  if (!bios) return false;
  uint32_t pc = last_store_pc;
  if (b < 16 && pc == bios->low_words_store_pc && store_pc_code_intact(*bios, pc)) return true;
  if (b == 0) {
    if (guest_pc_listed(bios->zero_store_pcs, pc)) return true;
    if (guest_pc_listed(bios->copied_zero_store_pcs, pc) && store_pc_code_intact(*bios, pc)) return true;
  }
  if (value == 0x2000 && pc == bios->card_event_status_store_pc && b >= 4 && b <= 0x7FFFF7u &&
      env_opt_in("PSX_VESPER_CARD_EVCB_PROTECT", &s_vesper_protect) && store_pc_code_intact(*bios, pc)) {
    uint32_t w0 = rd32(g_mem.ram + b - 4), w1 = rd32(g_mem.ram + b), w2 = rd32(g_mem.ram + b + 4),
             w3 = rd32(g_mem.ram + b + 8);
    bool spec_ok = w2 == 4 || w2 == 0x100 || w2 == 0x200 || w2 == 0x2000 || w2 == 0x8000;
    if (w0 == 0xF0000011u && w1 == 0x4000 && spec_ok && w3 == 0x2000) return true;
  }
  return false;
}

static void watched_word_note(uint32_t b, uint32_t value) {
  BusWatchedStore& r = g_bus.watched_stores[g_bus.watched_store_seq & 31];
  r.seq = g_bus.watched_store_seq++;
  r.new_word = value;
  r.old_word = rd32(g_mem.ram + b);
  r.pc = last_store_pc;
  r.dma_depth = g_dma.write_ctx.dma_depth;
  r.dma_ch = (uint32_t)g_dma.write_ctx.dma_ch;
  r.dma_madr = g_dma.write_ctx.dma_madr;
  r.dma_bcr = g_dma.write_ctx.dma_bcr;
  r.frame = cpu_frame_index();
}

static void ram_store(uint32_t b, uint32_t value, int size) {
  // Every guard concerns offsets 0-15 or the value 0x2000.
  if (size == 4 && (b < 16 || value == 0x2000) && store_guarded(b, value)) {
    g_bus.guarded_stores++;
    return;
  }
  if (size == 4) {
    uint32_t watched = bus_watched_word_offset();
    if (watched && b == watched) watched_word_note(b, value);
  }
  uint32_t attrib = (dma_running() && g_dma.write_ctx.kick_pc) ? g_dma.write_ctx.kick_pc : last_store_pc;
  machine_hooks.dbg_parity_note_write(b, (uint32_t)size, attrib);
  sio_read_watch_note_store(b, value, (uint32_t)size);
  bus_kernel_store_note(b);
  bus_text_write_check(b, value, (uint32_t)size);
  bus_exec_page_write(b, (uint32_t)size);
  if (dma_running() || g_bus.host_write_depth > 0) pgxp_invalidate_address(b);
  uint8_t* p = g_mem.ram + b;
  if (size == 4) wr32(p, value);
  else if (size == 2) wr16(p, (uint16_t)value);
  else *p = (uint8_t)value;
}

// The watchers of a CPU store into RAM that no guard, ring, DMA or host store
// concerns (the inline store path of translated code, while one is live).
void bus_ram_store_notes(uint32_t b, uint32_t value, uint32_t size) {
  machine_hooks.dbg_parity_note_write(b, size, last_store_pc);
  sio_read_watch_note_store(b, value, size);
}

// A store while SR.IsC is set reaches the instruction cache, not memory.
static bool isolated_store(uint32_t addr, uint32_t value, int size) {
  if (!g_bus.sr || !(*g_bus.sr & 0x10000u) || dma_running() || g_bus.host_write_depth != 0) return false;
  if (cpu_lockstep_mode == 1) cpu_lockstep_overflow_note();
  icache_isolated_store(g_bus.cache_control, addr, value);
  if ((g_bus.cache_control & 0x81u) == 0x80u) {
    for (int i = 0; i < size; i++) g_mem.scratchpad[(addr + i) & 0x3FF] = (uint8_t)(value >> (8 * i));
  }
  return true;
}

static void decode_write(uint32_t addr, uint32_t value, int size) {
  g_bus.store_count++;
  // SR.IsC is tested here first: the rest of the test stays out of line.
  if (__builtin_expect(g_bus.sr && (*g_bus.sr & 0x10000u), 0) && isolated_store(addr, value, size)) return;
  if (__builtin_expect(bus_mem_watch & BUS_WATCH_STORES, 0)) {
    bus_gate_note.moved = 1;  // the debugger's store watch may stop and serve commands
    machine_hooks.dbg_mem_store_hook(addr, value, size);
  }
  if (size == 4 && addr == 0xFFFE0130u) {
    g_bus.cache_control = value;
    return;
  }
  if (addr >= 0xC0000000u) {
    g_bus.kseg2_stores++;
    return;
  }
  const uint32_t io = addr & 0x1FFFFFFFu;  // device registers first, as for loads
  if (io - 0x1F801000u <= 0x1F803FFFu - 0x1F801000u) {
    if (size == 4) bus_io_write32(io, value);
    else if (size == 2) bus_io_write16(io, value);
    else bus_io_write8(io, value);
    return;
  }
  uint32_t b = fold(addr);
  if (b <= 0x7FFFFFu) {
    ram_store(b, value, size);
    return;
  }
  if (uint8_t* p = enh_ptr(b, (uint32_t)size)) {
    for (int i = 0; i < size; i++) p[i] = (uint8_t)(value >> (8 * i));
    return;
  }
  if ((b & 0x1F800000u) == 0x1F000000u) return;
  if ((b & 0x1FFFFC00u) == 0x1F800000u) {
    if (dma_running() || g_bus.host_write_depth > 0) pgxp_invalidate_address(b);
    uint8_t* p = g_mem.scratchpad + (b & 0x3FF);
    if (size == 4) wr32(p, value);
    else if (size == 2) wr16(p, (uint16_t)value);
    else *p = (uint8_t)value;
    return;
  }
  // ROM and everything else: dropped.
}

// ---------------------------------------------------------------- layers

static inline bool lockstep_records() {
  return cpu_lockstep_mode == 1 && !g_bus.lockstep_nesting && !cpu_lockstep_suppressed && !dma_running();
}

static uint32_t layered_read_traced(uint32_t addr, int size);

static uint32_t layered_read(uint32_t addr, int size) {
  const uint8_t traced = bus_mem_watch & (BUS_WATCH_RAM_LOADS | BUS_WATCH_OTHER_LOADS);
  if (__builtin_expect(cpu_lockstep_mode == 0 && !datashard_capture_armed && !traced, 1)) return decode_read(addr, size);
  bus_gate_note.moved = 1;  // a layer's hooks stand between: no body keeps its gate across it
  if (traced) return layered_read_traced(addr, size);
  if (cpu_lockstep_mode == 2) return cpu_lockstep_read(addr, size);
  if (datashard_capture_armed && !dma_running() && !exc_in_handler()) machine_hooks.datashard_note_read(addr, size);
  if (lockstep_records()) {
    g_bus.lockstep_nesting = 1;
    uint32_t v = decode_read(addr, size);
    g_bus.lockstep_nesting = 0;
    if (!exc_in_handler()) cpu_lockstep_read(addr, size, v);
    return v;
  }
  return decode_read(addr, size);
}

// A load while the debug read trace is armed: the value every other layer
// gives, then reported (a replayed load is the recorded one and is reported
// too).
static uint32_t layered_read_traced(uint32_t addr, int size) {
  const uint8_t saved = bus_mem_watch;
  bus_mem_watch = saved & BUS_WATCH_STORES;
  uint32_t v = layered_read(addr, size);
  bus_mem_watch = saved;
  machine_hooks.dbg_mem_load_hook(addr, v, size);
  return v;
}

static void layered_write(uint32_t addr, uint32_t value, int size) {
  if (render_pass_write_observer) {
    bus_gate_note.moved = 1;  // as for a layer below
    render_pass_write_observer(addr, value);
  }
  if (render_pass_active) {
    bus_gate_note.moved = 1;
    bus_shadow_store(addr, value, size);
    return;
  }
  if (__builtin_expect(cpu_lockstep_mode == 0 && !datashard_capture_armed, 1)) {
    decode_write(addr, value, size);
    return;
  }
  bus_gate_note.moved = 1;  // a layer's hooks stand between: no body keeps its gate across it
  if (cpu_lockstep_mode == 2) {
    cpu_lockstep_write(addr, size, value);
    return;
  }
  if (datashard_capture_armed) {
    if (dma_running())
      machine_hooks.datashard_poison_dma();
    else if (!exc_in_handler())
      machine_hooks.datashard_note_write(addr, size);
  }
  if (lockstep_records()) {
    if (!exc_in_handler()) cpu_lockstep_write(addr, size, value);
    g_bus.lockstep_nesting = 1;
    decode_write(addr, value, size);
    g_bus.lockstep_nesting = 0;
    return;
  }
  decode_write(addr, value, size);
}

uint32_t bus_read32(uint32_t addr) { return layered_read(addr, 4); }
uint32_t bus_read16(uint32_t addr) { return layered_read(addr, 2); }
uint32_t bus_read8(uint32_t addr) { return layered_read(addr, 1); }
void bus_write32(uint32_t addr, uint32_t value) { layered_write(addr, value, 4); }
void bus_write16(uint32_t addr, uint32_t value) { layered_write(addr, value & 0xFFFF, 2); }
void bus_write8(uint32_t addr, uint32_t value) { layered_write(addr, value & 0xFF, 1); }

void bus_host_write32(uint32_t addr, uint32_t value) {
  g_bus.host_write_depth++;
  bus_write32(addr, value);
  g_bus.host_write_depth--;
}
void bus_host_write16(uint32_t addr, uint32_t value) {
  g_bus.host_write_depth++;
  bus_write16(addr, value);
  g_bus.host_write_depth--;
}
void bus_host_write8(uint32_t addr, uint32_t value) {
  g_bus.host_write_depth++;
  bus_write8(addr, value);
  g_bus.host_write_depth--;
}

void bus_shadow_store(uint32_t addr, uint32_t value, int size) {
  if (addr < 0xC0000000u) {
    uint32_t b = fold(addr);
    if (b >= g_mem.ram_size && b >= 0x800000u) {
      if (uint8_t* p = enh_ptr(b, (uint32_t)size)) {
        if (!bus_enh_page_save(p)) return;
        if (!bus_enh_page_save(p + size - 1)) return;
        for (int i = 0; i < size; i++) p[i] = (uint8_t)(value >> (8 * i));
        return;
      }
    }
  }
  int isolated = 0;
  if (g_bus.host_write_depth == 0 && g_bus.sr && (*g_bus.sr & 0x10000u) && !dma_running()) {
    isolated_store(addr, value, size);
    isolated = 1;
  }
  ShadowStoreContext ctx = {g_mem.ram, g_mem.ram_size, g_mem.scratchpad, SCRATCHPAD_SIZE, isolated,
                            bus_io_write_sized};
  int kind = machine_hooks.render_pass_shadow_store(&ctx, addr, value, size);
  if (kind >= 0 && kind < 16) g_bus.shadow_store_kinds[kind]++;
}

// ---------------------------------------------------------------- timing

int bus_load_delay_enabled() { return env_default_on("PSX_LOAD_DELAY", &bus_load_delay_switch); }

// env_default_on with its cached answer read here: the timing paths below
// run for every load outside RAM.
static inline int switch_on(const char* name, int* cache) { return *cache >= 0 ? *cache : env_default_on(name, cache); }

// The wait-state step, inline in the timed loads (a device poll is one of
// them) and out of line for its other callers.
static inline __attribute__((always_inline)) void mmio_wait_step(CpuContext* cpu, uint32_t addr, int size,
                                                                 uint32_t base, uint32_t dest) {
  cpu->load_delay[cpu->stall_reg] = 0;
  cpu->stall_reg = 0;
  uint32_t p = addr & 0x1FFFFFFFu;
  uint32_t extra = 0;
  // Device registers are asked first: a poll loop's load takes this step
  // millions of times a run.
  if (p - 0x1F801000u <= 0x1FFFu) {
    if (switch_on("PSX_MMIO_WAIT", &s_mmio_wait)) {
      // The polled registers first: the CD-ROM's, I_STAT and I_MASK, the serial port's.
      if ((p & 0x1F803FF0u) == 0x1F801800u) extra = 6u * (uint32_t)size;
      else if ((p >= 0x1F801070u && p <= 0x1F801077u) || (p >= 0x1F801040u && p <= 0x1F80105Fu)) extra = 1;
      else if ((p & 0x1F803C00u) == 0x1F801C00u) extra = size == 4 ? 36 : 16;
      else if (p < 0x1F801024u || (p >= 0x1F801080u && p <= 0x1F8010FFu) || (p >= 0x1F801100u && p <= 0x1F80113Fu) ||
               (p >= 0x1F801810u && p <= 0x1F801817u) || (p >= 0x1F801820u && p <= 0x1F801827u))
        extra = 1;
    }
  } else if ((p & 0x1FFFFC00u) == 0x1F800000u) {
    cpu->pending_load_latency = 0;
    cpu->pending_load_reg = (uint8_t)dest;
    return;
  } else if (p < 0x800000u) {
    extra = 3;
  }
  cpu->pending_load_latency = base + extra;
  uint32_t charge = base + extra + (cpu->last_load_reg == 32 ? 2 : 0);
  if (g_sched.scale && g_sched.scale != SCHED_SCALE_ONE)
    sched_charge_scaled_now(charge);
  else
    sched_charge_now_inline(charge);
  cpu->pending_load_reg = (uint8_t)dest;
  if (p < 0x800000u) {
    if (bus_poll_proof_cycles < 0) {
      const char* v = env_str("PSX_POLL_PROOF");
      int n = v ? atoi(v) : 0;
      bus_poll_proof_cycles = n > 0 ? n : 0;
    }
    if (bus_poll_proof_cycles > 0 && !g_sched.shadow) {
      if (g_sched.scale && g_sched.scale != SCHED_SCALE_ONE)
        sched_charge_scaled((uint32_t)bus_poll_proof_cycles);
      else
        sched_charge((uint32_t)bus_poll_proof_cycles);
    }
  }
}

void bus_mmio_wait(CpuContext* cpu, uint32_t addr, int size, uint32_t base, uint32_t dest) {
  mmio_wait_step(cpu, addr, size, base, dest);
}

// The load-delay step, inline in every timed load.
static inline __attribute__((always_inline)) void load_delay_step(CpuContext* cpu, uint32_t addr, int size,
                                                                  uint32_t rt, uint32_t mask) {
  if (!switch_on("PSX_LOAD_DELAY", &bus_load_delay_switch)) return;
  uint8_t& slot = cpu->load_delay[cpu->stall_reg];
  if (slot)
    slot--;
  else
    sched_charge_inline(1);
  for (uint32_t m = mask & ~1u; m; m &= m - 1) cpu->load_delay[__builtin_ctz(m)] = 0;
  uint32_t r = cpu->pending_load_reg;
  if (r == rt) r = 0;
  cpu->load_delay[r] = (uint8_t)cpu->pending_load_latency;
  cpu->last_load_reg = (uint8_t)r;
  cpu->stall_reg |= (uint8_t)(r & 31);
  cpu->pending_load_reg = 32;
  mmio_wait_step(cpu, addr, size, 2, rt);
}

// ---------------------------------------------------------------- device registers

// A timed load of a device register with no load layer armed takes the route
// decode_read would give it, without the layers and the region tests before
// the IO one: the BIOS polls a few registers millions of times a run.
static inline bool io_load_direct(uint32_t addr) {
  const uint32_t b = addr & 0x1FFFFFFFu;
  if (addr >= 0xC0000000u || b - 0x1F801000u > 0x1F803FFFu - 0x1F801000u) return false;
  return cpu_lockstep_mode == 0 && !datashard_capture_armed &&
         !(bus_mem_watch & (BUS_WATCH_RAM_LOADS | BUS_WATCH_OTHER_LOADS));
}


uint32_t bus_load32_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  load_delay_step(cpu, addr, 4, rt, mask);
  // A loop polling the register just read may have its identical passes taken at once.
  if (io_load_direct(addr)) return poll_skip_visit(cpu, addr, 4, rt, mask, bus_io_read32(addr & 0x1FFFFFFFu));
  return bus_read32(addr);
}

uint32_t bus_load16_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  load_delay_step(cpu, addr, 2, rt, mask);
  if (io_load_direct(addr)) return poll_skip_visit(cpu, addr, 2, rt, mask, bus_io_read16(addr & 0x1FFFFFFFu));
  return bus_read16(addr);
}

// The address is tested first: the frame recorder's question is a hook call.
uint32_t bus_load8_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  load_delay_step(cpu, addr, 1, rt, mask);
  if (io_load_direct(addr)) return poll_skip_visit(cpu, addr, 1, rt, mask, bus_io_read8(addr & 0x1FFFFFFFu));
  if (addr < 0xC0000000u && (addr & 0x1FFFFFFFu) < 0x800000u && !g_sched.shadow && cpu_lockstep_mode == 0 &&
      !datashard_capture_armed && !(bus_mem_watch & BUS_WATCH_RAM_LOADS) && !dma_running() &&
      !machine_hooks.dbg_record_frame_active())
    return g_mem.ram[fold(addr) & g_mem.ram_mask];
  return bus_read8(addr);
}

uint32_t bus_fetch32_timed(CpuContext* cpu, uint32_t addr) {
  bus_mmio_wait(cpu, addr, 4, 1, 32);
  if (!g_sched.shadow && cpu_lockstep_mode == 0 && !datashard_capture_armed &&
      !machine_hooks.dbg_record_frame_active() && !(bus_mem_watch & BUS_WATCH_RAM_LOADS) && !dma_running() &&
      addr < 0xC0000000u) {
    uint32_t b = fold(addr);
    if (b <= g_mem.ram_mask - 3) return rd32(g_mem.ram + b);
  }
  return bus_read32(addr);
}
