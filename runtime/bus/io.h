// IO register routing (0x1F801000-0x1F803FFF) and the interrupt controller:
// I_STAT, I_MASK and Cause bit 10.
#pragma once
#include <cstddef>
#include <cstdint>

enum IrqLine : int {
  IRQ_VBLANK = 0,
  IRQ_CDROM = 2,
  IRQ_DMA = 3,
  IRQ_TIMER0 = 4,
  IRQ_TIMER1 = 5,
  IRQ_TIMER2 = 6,
  IRQ_SIO = 7,
  IRQ_SPU = 9,
};
// The eleven lines and their bits in I_STAT and I_MASK (a line's bit is
// 1u << line).
enum : int { IRQ_LINE_COUNT = 11 };
enum : uint32_t { IRQ_LINE_BITS = 0x7FF };

struct ImaskTraceEntry {
  uint32_t old_mask;
  uint32_t new_mask;
  uint32_t func;
  uint32_t pc;
  uint8_t width;
  uint8_t bit7_set;
  uint8_t bit7_cleared;
  uint8_t in_handler;
};

struct IrqState {
  uint32_t i_stat;
  uint32_t i_mask;
  uint32_t* cause;  // bound Cause word of the CPU context
  uint32_t mem_control_regs[16];
  uint32_t ram_size_reg;
  uint64_t io_access_count;
  uint64_t io_unmapped_reads;
  uint64_t io_unmapped_writes;
  uint64_t vblank_ack_count;
  ImaskTraceEntry imask_ring[4096];
  uint32_t imask_pos;
  uint32_t imask_total;
  uint32_t imask_bit7_sets;
  uint32_t imask_bit7_clears;
};
extern IrqState g_irq;

uint32_t bus_io_read32(uint32_t addr);
uint32_t bus_io_read16(uint32_t addr);
uint32_t bus_io_read8(uint32_t addr);
void bus_io_write32(uint32_t addr, uint32_t value);
void bus_io_write16(uint32_t addr, uint32_t value);
void bus_io_write8(uint32_t addr, uint32_t value);
void bus_io_write_sized(uint32_t addr, uint32_t value, int size);
void bus_imask_write(uint32_t value, uint32_t mask, int width);

// A translated body keeps what it answered about the machine's state (its
// gate) across a device register access that changed none of it. A body
// clears both bytes before the call and keeps its gate when the word reads
// 1 afterwards. `neutral` is set by the accesses whose register changes
// nothing the gate answers but the pending interrupts: reads of the
// CD-ROM's registers (FIFOs and counters only), I_STAT and the serial
// port's; stores to the CD-ROM's index register and I_STAT. `moved` is set
// by runtime code that may change what the gate answers: a catch-up, a
// change of the pending set (I_STAT & I_MASK), a VBlank, a render pass's
// fence or observer, a load or store layer, or a turn of the debugger.
struct BusGateNote {
  uint8_t neutral;
  uint8_t moved;
};
extern BusGateNote bus_gate_note;

void irq_raise(int line, uint32_t detail);
void irq_refresh_cause();
void irq_bind_cause(uint32_t* cause);

// The BIOS load's reset of the memory-control block, RAM_SIZE, I_STAT and I_MASK.
void bus_io_power_on_reset();

// Save-state chunk 4: I_STAT, I_MASK and the frame position (12 bytes; 8 accepted).
// One walk sizes, saves and loads it; a short load changes nothing.
struct ByteWalk;
void bus_irq_chunk_walk(ByteWalk& w);
void bus_irq_chunk_save(uint8_t out[12]);
int bus_irq_chunk_load(const uint8_t* data, size_t len);

const ImaskTraceEntry* bus_imask_trace(uint32_t* pos_out, uint32_t* total_out);
uint32_t bus_imask_sio_enables();
uint32_t bus_imask_sio_disables();
