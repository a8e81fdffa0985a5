// GTE register transfers and the read form of the register file.
#include <cstring>

#include "gte/gte.h"
#include "gte/precision_hooks.h"
#include "runtime/core/cpu_state.h"

// Widens bit 15 into the upper half, so 0x8000 becomes 0xFFFF8000 and the stored word reads as the
// signed value.
static inline uint32_t sext16(uint32_t v) { return (uint32_t)(int32_t)(int16_t)(uint16_t)v; }
static inline uint32_t zext16(uint32_t v) { return v & 0xFFFFu; }

// Turns a 16-bit IR value into a 5-bit colour part by dividing by 128: 1000 gives 7, and 4096
// would give 32 and is held at 31.
static inline uint32_t irgb_part(uint32_t ir) {
  int32_t v = (int16_t)(uint16_t)ir;
  if (v < 128) return 0;  // also every negative value
  v >>= 7;
  return v > 31 ? 31u : (uint32_t)v;
}

// Red comes from IR1 in the low five bits, then IR2 and IR3 above it; bit 15 stays clear.
uint32_t gte_irgb_from_ir(uint32_t ir1, uint32_t ir2, uint32_t ir3) {
  return irgb_part(ir1) | (irgb_part(ir2) << 5) | (irgb_part(ir3) << 10);
}

static inline bool ctrl_is_sext16(uint32_t reg) { return (GTE_CTRL_SEXT16_MASK >> reg) & 1u; }

// Brings the stored registers into the form reads return. Running it twice changes nothing more,
// because mirrors and derived registers are rebuilt from their sources: SXYP from SXY2, IRGB and
// ORGB from the IRs, LZCR from LZCS.
void gte_normalize_registers(CpuContext* cpu) {
  GteRegisters* r = gte_regs(cpu);
  r->data[GTE_OTZ] = zext16(r->data[GTE_OTZ]);
  for (uint32_t i = GTE_SZ0; i <= GTE_SZ3; ++i) r->data[i] = zext16(r->data[i]);
  r->data[GTE_VZ0] = sext16(r->data[GTE_VZ0]);
  r->data[GTE_VZ1] = sext16(r->data[GTE_VZ1]);
  r->data[GTE_VZ2] = sext16(r->data[GTE_VZ2]);
  for (uint32_t i = GTE_IR0; i <= GTE_IR3; ++i) r->data[i] = sext16(r->data[i]);
  r->data[GTE_SXYP] = r->data[GTE_SXY2];
  // Must follow the loop over the IR registers, so that the stored IRs and the colour agree.
  uint32_t irgb = gte_irgb_from_ir(r->data[GTE_IR1], r->data[GTE_IR2], r->data[GTE_IR3]);
  r->data[GTE_IRGB] = irgb;
  r->data[GTE_ORGB] = irgb;
  r->data[GTE_LZCR] = gte_leading_count(r->data[GTE_LZCS]);
  for (uint32_t i = 0; i < 32; ++i)
    if (ctrl_is_sext16(i)) r->ctrl[i] = sext16(r->ctrl[i]);
}

// Derives the special registers from their sources on each read instead of trusting the stored
// copies, so it is right without a prior gte_normalize_registers and changes nothing.
uint32_t gte_read_data(CpuContext* cpu, uint32_t reg) {
  // The number is cut to 8 bits before the range test, so 0x105 reads register 5; gte_read_control
  // does no such masking.
  reg &= 0xFF;
  if (reg >= 32) return 0;
  const GteRegisters* r = gte_regs(cpu);
  switch (reg) {
    case GTE_VZ0: case GTE_VZ1: case GTE_VZ2:
    case GTE_IR0: case GTE_IR1: case GTE_IR2: case GTE_IR3:
      return sext16(r->data[reg]);
    case GTE_OTZ: case GTE_SZ0: case GTE_SZ1: case GTE_SZ2: case GTE_SZ3:
      return zext16(r->data[reg]);
    case GTE_SXYP:
      return r->data[GTE_SXY2];
    case GTE_IRGB: case GTE_ORGB:
      return gte_irgb_from_ir(r->data[GTE_IR1], r->data[GTE_IR2], r->data[GTE_IR3]);
    case GTE_LZCR:
      return gte_leading_count(r->data[GTE_LZCS]);
    default:
      return r->data[reg];
  }
}

uint32_t gte_read_control(CpuContext* cpu, uint32_t reg) {
  if (reg > 31) return 0;
  uint32_t v = gte_regs(cpu)->ctrl[reg];
  return ctrl_is_sext16(reg) ? sext16(v) : v;
}

void gte_write_data(CpuContext* cpu, uint32_t reg, uint32_t value) {
  if (reg >= 32) return;
  // Normalising first means that the registers this write does not touch are in read form
  // afterwards too.
  gte_normalize_registers(cpu);
  GteRegisters* r = gte_regs(cpu);
  switch (reg) {
    case GTE_VZ0: case GTE_VZ1: case GTE_VZ2: case GTE_IR0:
      r->data[reg] = sext16(value);
      break;
    case GTE_IR1: case GTE_IR2: case GTE_IR3: {
      r->data[reg] = sext16(value);
      // IR1 to IR3 feed the colour registers, so both copies are refreshed; IR0 plays no part in
      // them and takes the simpler case above.
      uint32_t irgb = gte_irgb_from_ir(r->data[GTE_IR1], r->data[GTE_IR2], r->data[GTE_IR3]);
      r->data[GTE_IRGB] = irgb;
      r->data[GTE_ORGB] = irgb;
      break;
    }
    case GTE_OTZ: case GTE_SZ0: case GTE_SZ1: case GTE_SZ2: case GTE_SZ3:
      r->data[reg] = zext16(value);
      break;
    case GTE_SXY0: case GTE_SXY1: case GTE_SXY2: case GTE_SXYP:
      if (reg == GTE_SXYP) {
        // Writing SXYP pushes the FIFO, oldest first: with A, B, C stored, writing D leaves B, C,
        // D. A write to SXY2 replaces the last entry without moving the others.
        r->data[GTE_SXY0] = r->data[GTE_SXY1];
        r->data[GTE_SXY1] = r->data[GTE_SXY2];
      }
      if (reg == GTE_SXY2 || reg == GTE_SXYP) {
        r->data[GTE_SXY2] = value;
        r->data[GTE_SXYP] = value;
      } else {
        r->data[reg] = value;
      }
      // Gets the register number as written, so the precision side can tell a push through SXYP
      // from a plain write to SXY2.
      if (!pgxp_overlay_hold_active()) pgxp_note_gte_write(reg, value);
      break;
    case GTE_IRGB:
      // Each 5-bit part becomes an IR value in steps of 128, so 31 becomes 0xF80 and irgb_part
      // turns it back into 31.
      r->data[GTE_IR1] = (value & 0x1F) << 7;
      r->data[GTE_IR2] = ((value >> 5) & 0x1F) << 7;
      r->data[GTE_IR3] = ((value >> 10) & 0x1F) << 7;
      r->data[GTE_IRGB] = value & 0x7FFF;
      r->data[GTE_ORGB] = value & 0x7FFF;
      break;
    case GTE_ORGB:
      // Read-only: the written value goes nowhere.
      r->data[GTE_ORGB] = gte_irgb_from_ir(r->data[GTE_IR1], r->data[GTE_IR2], r->data[GTE_IR3]);
      break;
    case GTE_LZCR:
      // The written value is ignored; the count continues to follow LZCS.
      r->data[GTE_LZCR] = gte_leading_count(r->data[GTE_LZCS]);
      break;
    case GTE_LZCS:
      r->data[GTE_LZCS] = value;
      r->data[GTE_LZCR] = gte_leading_count(value);
      break;
    default:
      r->data[reg] = value;
      break;
  }
}

void gte_write_control(CpuContext* cpu, uint32_t reg, uint32_t value) {
  if (reg > 31) return;
  gte_normalize_registers(cpu);
  GteRegisters* r = gte_regs(cpu);
  if (reg == GTE_FLAG) {
    // Keeps bits 12 to 30 of the written value. Bit 31 is a summary, set from the error bits and
    // not copied from the caller.
    uint32_t f = value & 0x7FFFF000u;
    if (value & GTE_FLAG_ERROR_MASK) f |= 0x80000000u;
    r->ctrl[GTE_FLAG] = f;
  } else if (ctrl_is_sext16(reg)) {
    r->ctrl[reg] = sext16(value);
  } else {
    r->ctrl[reg] = value;
  }
}

// Normalises the loaded registers, then discards the precision records and the vertex cache, which
// describe vertices from before the load and could otherwise be matched to the new register
// contents.
void gte_after_state_load(CpuContext* cpu) {
  gte_normalize_registers(cpu);
  pgxp_invalidate_all();
  gte_invalidate_vertex_cache();
}

// The GTE keeps no diagnostic rings of its own.
uint64_t gte_ring_total() { return 0; }
uint64_t gte_latch_total() { return 0; }
uint64_t gte_intpl_total() { return 0; }
// Leaves an empty string when the buffer has room for the terminator and reports length 0; a null
// or zero-sized buffer is not touched.
static int empty_json(char* buf, size_t cap) {
  if (buf && cap > 0) buf[0] = '\0';
  return 0;
}
int gte_ring_dump_json(char* buf, size_t cap) { return empty_json(buf, cap); }
int gte_latch_dump_json(char* buf, size_t cap) { return empty_json(buf, cap); }
int gte_intpl_dump_json(char* buf, size_t cap) { return empty_json(buf, cap); }
int gte_frame_stats_json(char* buf, size_t cap) { return empty_json(buf, cap); }
