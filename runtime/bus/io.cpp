#include "runtime/bus/io.h"

#include <cstring>

#include "platform/byte_stream.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/device_ports.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/config/guest_sites.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "debug/dbg_hooks.h"
#include "present/present.h"
#include "runtime/core/translated_runtime.h"

IrqState g_irq;
BusGateNote bus_gate_note;

// The pending set the epoch last saw.
static uint32_t s_gate_pending;

void irq_refresh_cause() {
  const uint32_t pending = g_irq.i_stat & g_irq.i_mask;
  if (pending != s_gate_pending) {
    s_gate_pending = pending;
    bus_gate_note.moved = 1;
  }
  if (!g_irq.cause) return;
  if (g_irq.i_stat & g_irq.i_mask & IRQ_LINE_BITS)
    *g_irq.cause |= 0x400u;
  else
    *g_irq.cause &= ~0x400u;
}

void irq_bind_cause(uint32_t* cause) {
  g_irq.cause = cause;
  irq_refresh_cause();
}

void irq_raise(int line, uint32_t detail) {
  g_irq.i_stat |= 1u << line;
  irq_refresh_cause();
  machine_hooks.dbg_devtrace_record((uint32_t)line, detail);
}

void bus_io_power_on_reset() {
  memset(g_irq.mem_control_regs, 0, sizeof g_irq.mem_control_regs);
  g_irq.ram_size_reg = 0;
  g_irq.i_stat = 0;
  g_irq.i_mask = 0;
  irq_refresh_cause();
}

void bus_imask_write(uint32_t value, uint32_t mask, int width) {
  constexpr uint32_t sio_bit = 1u << IRQ_SIO;
  uint32_t old = g_irq.i_mask;
  uint32_t nw = old ^ (mask & (value ^ old));
  g_irq.i_mask = nw & IRQ_LINE_BITS;
  ImaskTraceEntry& e = g_irq.imask_ring[g_irq.imask_pos];
  e.old_mask = old;
  e.new_mask = nw & IRQ_LINE_BITS;
  e.func = current_func;
  e.pc = last_store_pc;
  e.width = (uint8_t)width;
  e.bit7_set = (mask & sio_bit) && (value & sio_bit) && !(old & sio_bit);
  e.bit7_cleared = (old & sio_bit) && !(nw & sio_bit);
  e.in_handler = (uint8_t)exc_in_handler();
  if (e.bit7_set) g_irq.imask_bit7_sets++;
  if (e.bit7_cleared) g_irq.imask_bit7_clears++;
  g_irq.imask_pos = (g_irq.imask_pos + 1) % 4096;
  g_irq.imask_total++;
  sio_note_imask_change(old, g_irq.i_mask);
  irq_refresh_cause();
}

// A written 0 bit acknowledges its line; bits above the eleven lines stay.
static void istat_write(uint32_t keep_mask) {
  uint32_t old = g_irq.i_stat;
  g_irq.i_stat = old & (keep_mask | ~IRQ_LINE_BITS);
  if ((old & (1u << IRQ_VBLANK)) && !(g_irq.i_stat & (1u << IRQ_VBLANK))) g_irq.vblank_ack_count++;
  irq_refresh_cause();
}

static uint32_t istat_read(uint32_t addr) {
  if (addr <= 0x1F801073u && !render_pass_active) device_ports.sio_tick(0);
  return g_irq.i_stat;
}

// The BIOS shell's GPU copy loop stores words it just copied from RAM; the GPU
// wants the RAM address as the source in that case.
static uint32_t gp0_source(uint32_t addr) {
  extern CpuContext* bus_bound_cpu();
  CpuContext* cpu = bus_bound_cpu();
  if (!cpu) return addr;
  const BiosGuestSites* bios = bus_bios_guest_sites();
  if (bios && last_store_pc == bios->gpu_copy_store_pc) {
    uint32_t ram_word, rom_word;
    if (bus_peek32(bios->gpu_copy_store_pc, &ram_word) && bus_peek32(bios->gpu_copy_rom_pc, &rom_word) &&
        ram_word == rom_word)
      return bus_gpu_addr_fold(cpu->gpr[REG_A0] - 4);
  }
  return addr;
}

// Polling loops read a few status registers millions of times; bringing every
// device to the present for each read costs more than the rest of the loop.
// A register whose value only device events change (never the clock between
// them) reads the same before and after the catch-up while no event is due, so
// the catch-up is left to the next charge that reaches the deadline. That holds
// only while the deadline is the one the last catch-up computed (or a poll
// found again from it) and no access since may have moved an event: other
// accesses clear fresh_deadline.
// Asked in the order of the polls' frequency: the CD-ROM's registers, then
// I_STAT and I_MASK, then the serial port.
static inline bool read_moves_no_event(uint32_t a) {
  // The CD-ROM's registers, the data FIFO too: a byte taken from the sector
  // buffer changes what the drive does only at its events (a sector arriving
  // over unread data), which all lie after the read.
  if ((a & ~3u) == 0x1F801800u) return true;
  if (a - 0x1F801070u <= 7u) return a >= 0x1F801074u || !device_ports.sio_reads_move_events();  // I_STAT ticks the serial port
  if (a - 0x1F801040u <= 0xFu) return !device_ports.sio_reads_move_events();
  // A channel's control word changes only when one of its transfer steps or
  // its completion is due, each an event (the address and count words move
  // with the transfer).
  if (a - 0x1F801080u <= 0x6Fu) return (a & 0xCu) == 8;
  if (a - 0x1F801000u <= 0x3Fu) return true;  // memory control
  return a - 0x1F801060u <= 3u;                // RAM size
}

static inline bool events_current() {
  const SchedState& s = g_sched;
  // A cleared fresh deadline (0) fails here or at the last test: no time
  // lies before a deadline of 0. The modes are ORed: one test, not four.
  if (s.fresh_deadline != s.deadline) return false;
  if ((s.in_catch_up | s.budget_mode | s.conservative | s.shadow) != 0) return false;
  return sched_now_inline() < s.deadline;
}

static bool io_enter_load(uint32_t addr, int size) {
  if (render_pass_active) {
    bus_gate_note.moved = 1;  // the fence may end the pass
    if (!machine_hooks.render_pass_device_read_fence(addr, size)) return false;
  }
  if (read_moves_no_event(addr)) {
    if (!events_current()) sched_sync_io_read();
  } else {
    sched_sync_io();
    g_sched.fresh_deadline = 0;
  }
  g_irq.io_access_count++;
  return true;
}

// The CD-ROM's index register only selects what the other three mean.
static inline bool write_needs_no_sync(uint32_t a) { return a == 0x1F801800u; }

// A GP0 word is drawn at once and schedules nothing: the GPU is no event
// source, so with no event due it is taken where the devices stand, and the
// deadline stays known. An I_STAT acknowledge only clears lines: no device
// times its events by them, and with no event due none is raised before it.
static inline bool write_moves_no_event(uint32_t a) { return a == 0x1F801810u || a - 0x1F801070u <= 3u; }

static void io_enter_store(uint32_t addr) {
  if (write_moves_no_event(addr)) {
    if (!events_current()) sched_sync_io();
  } else if (!write_needs_no_sync(addr)) {
    sched_sync_io();
    g_sched.fresh_deadline = 0;
  }
  g_irq.io_access_count++;
  machine_hooks.dbg_mmio_write_hook(addr);
}

uint32_t bus_io_read32(uint32_t a) {
  if (!io_enter_load(a, 4)) return 0;
  uint32_t v;
  // I_STAT first: the pad driver polls it for every byte it exchanges.
  if (a == 0x1F801070u) {
    v = istat_read(a);
    bus_gate_note.neutral = 1;
  } else if (a >= 0x1F801000u && a <= 0x1F80103Cu) v = g_irq.mem_control_regs[(a - 0x1F801000u) / 4];
  else if (a >= 0x1F801040u && a <= 0x1F80105Fu) {
    v = device_ports.sio_read_register(a);
    bus_gate_note.neutral = 1;
  }
  else if (a == 0x1F801060u) v = g_irq.ram_size_reg;
  else if (a == 0x1F801074u) v = g_irq.i_mask;
  else if ((a & 0x1F803F80u) == 0x1F801080u) v = dma_read_reg(a);
  else if (a >= 0x1F801100u && a <= 0x1F80112Fu) v = timer_read_reg(a);
  else if ((a & 0x1F803FFCu) == 0x1F801800u) {
    v = device_ports.cdrom_read_register(a);
    bus_gate_note.neutral = 1;
  } else if (a == 0x1F801810u) v = gpu_read_data();
  else if (a == 0x1F801814u) v = gpu_read_status();
  else if ((a & 0x1F803FFBu) == 0x1F801820u) v = mdec_read_reg(a);
  else if (a >= 0x1F801C00u && a <= 0x1F801FFFu) v = spu_read_register(a);
  else if (a >= 0x1F802000u && a <= 0x1F802FFFu) v = 0;
  else {
    v = 0;
    g_irq.io_unmapped_reads++;
  }
  machine_hooks.dbg_mmio_read_hook(a, v, 4);
  return v;
}

void bus_io_write32(uint32_t a, uint32_t value) {
  io_enter_store(a);
  if (a >= 0x1F801000u && a <= 0x1F80103Cu) g_irq.mem_control_regs[(a - 0x1F801000u) / 4] = value;
  else if (a >= 0x1F801040u && a <= 0x1F80105Fu) device_ports.sio_write_register(a, value);
  else if (a == 0x1F801060u) g_irq.ram_size_reg = value;
  else if (a == 0x1F801070u) {
    istat_write(value);
    bus_gate_note.neutral = 1;
  } else if (a == 0x1F801074u) bus_imask_write(value, 0xFFFFFFFFu, 32);
  else if (a >= 0x1F801080u && a <= 0x1F8010FFu) dma_write_reg(a, value, 0xFFFFFFFFu);
  else if (a >= 0x1F801100u && a <= 0x1F80112Fu) timer_write_reg(a, value);
  else if (a >= 0x1F801800u && a <= 0x1F801803u) device_ports.cdrom_write_register(a, value);
  else if (a == 0x1F801810u) {
    gpu_set_gp0_source_addr(gp0_source(a));
    gpu_gp0_write(value);
  } else if (a == 0x1F801814u) gpu_gp1_write(value);
  else if (a == 0x1F801820u || a == 0x1F801824u) mdec_write_reg(a, value);
  else if (a >= 0x1F801C00u && a <= 0x1F801FFFu) spu_write_register(a, value);
  else if (a >= 0x1F802000u && a <= 0x1F802FFFu) {
  } else g_irq.io_unmapped_writes++;
}

uint32_t bus_io_read16(uint32_t a) {
  if (!io_enter_load(a, 2)) return 0;
  uint32_t s = (a & 2) ? 16 : 0;
  uint32_t v;
  if (a >= 0x1F801000u && a <= 0x1F80103Fu) v = (g_irq.mem_control_regs[(a - 0x1F801000u) / 4] >> s) & 0xFFFF;
  else if (a >= 0x1F801060u && a <= 0x1F801063u) v = (g_irq.ram_size_reg >> s) & 0xFFFF;
  else if (a >= 0x1F801040u && a <= 0x1F80105Fu) {
    v = device_ports.sio_read_register(a);
    bus_gate_note.neutral = 1;
  } else if (a >= 0x1F801070u && a <= 0x1F801072u) {
    v = (istat_read(a) >> s) & 0xFFFF;
    bus_gate_note.neutral = 1;
  }
  else if (a >= 0x1F801074u && a <= 0x1F801076u) v = (g_irq.i_mask >> s) & 0xFFFF;
  else if (a >= 0x1F801100u && a <= 0x1F80112Fu) v = timer_read_reg(a);
  else if (a >= 0x1F801080u && a <= 0x1F8010FFu) v = dma_read_reg(a & 0x1F8010FCu) >> s;
  else if (a >= 0x1F801820u && a <= 0x1F801827u) v = mdec_read_reg(a & 0x1F801824u) >> s;
  else if (a >= 0x1F801C00u && a <= 0x1F801FFFu) v = spu_read_register(a);
  else {
    v = 0;
    g_irq.io_unmapped_reads++;
  }
  machine_hooks.dbg_mmio_read_hook(a, v, 2);
  return v;
}

static void merge(uint32_t* word, uint32_t shifted, uint32_t mask) { *word = (*word & ~mask) | (shifted & mask); }

void bus_io_write16(uint32_t a, uint32_t value) {
  io_enter_store(a);
  uint32_t v = value & 0xFFFF;
  uint32_t s = (a & 2) ? 16 : 0;
  uint32_t sv = v << s, mask = 0xFFFFu << s;
  if (a >= 0x1F801000u && a <= 0x1F80103Fu) merge(&g_irq.mem_control_regs[(a - 0x1F801000u) / 4], sv, mask);
  else if (a >= 0x1F801060u && a <= 0x1F801063u) merge(&g_irq.ram_size_reg, sv, mask);
  else if (a >= 0x1F801040u && a <= 0x1F80105Fu) device_ports.sio_write_register(a, v);
  else if (a >= 0x1F801070u && a <= 0x1F801072u) {
    istat_write(~mask | sv);
    bus_gate_note.neutral = 1;
  } else if (a >= 0x1F801074u && a <= 0x1F801076u) bus_imask_write(sv, mask, 16);
  else if (a >= 0x1F801100u && a <= 0x1F80112Fu) timer_write_reg(a, v);
  else if (a >= 0x1F801080u && a <= 0x1F8010FFu) dma_write_reg(a & 0x1F8010FCu, sv, mask);
  else if (a >= 0x1F801820u && a <= 0x1F801827u) {
    uint32_t r = a & 0x1F801824u;
    uint32_t w = mdec_read_reg(r);
    merge(&w, sv, mask);
    mdec_write_reg(r, w);
  } else if (a >= 0x1F801C00u && a <= 0x1F801FFFu) spu_write_register(a, value);
  else g_irq.io_unmapped_writes++;
}

// The serial TX register of the expansion port's debug UART: our BIOS writes
// its TTY output there, one byte at a time, and it goes to the TTY capture.
static const uint32_t kTtyTxRegister = 0x1F802023u;

uint32_t bus_io_read8(uint32_t a) {
  if (!io_enter_load(a, 1)) return 0;
  uint32_t s = 8 * (a & 3);
  uint32_t v;
  // The CD-ROM's byte registers are asked first: a drive poll reads them
  // millions of times a run. The ranges below do not overlap it.
  if ((a & ~3u) == 0x1F801800u) {
    v = device_ports.cdrom_read_register(a);
    bus_gate_note.neutral = 1;
  } else if (a >= 0x1F801000u && a <= 0x1F80103Fu) v = (g_irq.mem_control_regs[(a - 0x1F801000u) / 4] >> s) & 0xFF;
  else if (a >= 0x1F801060u && a <= 0x1F801063u) v = (g_irq.ram_size_reg >> s) & 0xFF;
  else if (a >= 0x1F801070u && a <= 0x1F801073u) {
    v = (istat_read(a) >> s) & 0xFF;
    bus_gate_note.neutral = 1;
  } else if (a >= 0x1F801074u && a <= 0x1F801077u) v = (g_irq.i_mask >> s) & 0xFF;
  else if (a >= 0x1F801040u && a <= 0x1F80104Fu) {
    v = device_ports.sio_read_register(a & ~3u);
    bus_gate_note.neutral = 1;
  }
  else if (a >= 0x1F801080u && a <= 0x1F8010FFu) v = dma_read_reg(a & 0x1F8010FCu) >> s;
  else if (a >= 0x1F801820u && a <= 0x1F801827u) v = mdec_read_reg(a & 0x1F801824u) >> s;
  else if (a >= 0x1F802000u && a <= 0x1F802FFFu) v = 0;
  else {
    v = 0;
    g_irq.io_unmapped_reads++;
  }
  machine_hooks.dbg_mmio_read_hook(a, v, 1);
  return v;
}

void bus_io_write8(uint32_t a, uint32_t value) {
  io_enter_store(a);
  uint32_t v = value & 0xFF;
  uint32_t s = 8 * (a & 3);
  uint32_t sv = v << s, mask = 0xFFu << s;
  if ((a & ~3u) == 0x1F801800u) {  // first, as in bus_io_read8
    device_ports.cdrom_write_register(a, value);
    bus_gate_note.neutral = (uint8_t)(a == 0x1F801800u);  // the index register only selects
  }
  else if (a >= 0x1F801000u && a <= 0x1F80103Fu) merge(&g_irq.mem_control_regs[(a - 0x1F801000u) / 4], sv, mask);
  else if (a >= 0x1F801060u && a <= 0x1F801063u) merge(&g_irq.ram_size_reg, sv, mask);
  else if (a >= 0x1F801070u && a <= 0x1F801073u) {
    istat_write(~mask | sv);
    bus_gate_note.neutral = 1;
  } else if (a >= 0x1F801074u && a <= 0x1F801077u) bus_imask_write(sv, mask, 8);
  else if (a >= 0x1F801040u && a <= 0x1F80105Fu) device_ports.sio_write_register(a & ~3u, v);
  else if (a >= 0x1F801080u && a <= 0x1F8010FFu) dma_write_reg(a & 0x1F8010FCu, sv, mask);
  else if (a >= 0x1F801100u && a <= 0x1F80112Fu) {
    uint32_t r = a & 0x1F80113Cu;
    uint32_t w = timer_read_reg(r);
    merge(&w, sv, mask);
    timer_write_reg(r, w);
  } else if (a >= 0x1F801820u && a <= 0x1F801827u) {
    uint32_t r = a & 0x1F801824u;
    uint32_t w = mdec_read_reg(r);
    merge(&w, sv, mask);
    mdec_write_reg(r, w);
  } else if (a == kTtyTxRegister) bus_tty_putc((int)(value & 0xFF));
  else if (a >= 0x1F802000u && a <= 0x1F802FFFu) {
  } else g_irq.io_unmapped_writes++;
}

void bus_io_write_sized(uint32_t addr, uint32_t value, int size) {
  if (size == 4) bus_io_write32(addr, value);
  else if (size == 2) bus_io_write16(addr, value);
  else bus_io_write8(addr, value);
}

// An 8-byte chunk predates the frame position, which then starts at 0.
void bus_irq_chunk_walk(ByteWalk& w) {
  uint32_t i_stat = g_irq.i_stat, i_mask = g_irq.i_mask;
  uint32_t frame_cycles = w.loading() ? 0 : vblank_frame_cycles();
  w.u32(i_stat);
  w.u32(i_mask);
  if (!w.loading() || w.left() >= 4) w.u32(frame_cycles);
  if (!w.loading() || !w.in->ok) return;
  g_irq.i_stat = i_stat;
  g_irq.i_mask = i_mask;
  vblank_frame_cycles_set(frame_cycles);
}

void bus_irq_chunk_save(uint8_t out[12]) {
  ByteWriter o{out};
  ByteWalk w{&o, nullptr};
  bus_irq_chunk_walk(w);
}

int bus_irq_chunk_load(const uint8_t* data, size_t len) {
  if (!data || (len != 12 && len != 8)) return 0;
  ByteReader r{data, (uint32_t)len};
  ByteWalk w{nullptr, &r};
  bus_irq_chunk_walk(w);
  return r.ok ? 1 : 0;
}

const ImaskTraceEntry* bus_imask_trace(uint32_t* pos_out, uint32_t* total_out) {
  if (pos_out) *pos_out = g_irq.imask_pos;
  if (total_out) *total_out = g_irq.imask_total;
  return g_irq.imask_ring;
}
uint32_t bus_imask_sio_enables() { return g_irq.imask_bit7_sets; }
uint32_t bus_imask_sio_disables() { return g_irq.imask_bit7_clears; }
