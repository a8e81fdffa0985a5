// The CPU and GTE hooks of precision geometry: they carry shadow records
// along as guest code loads, stores, moves and combines values, and (in CPU
// mode) keep unrounded real values for plain CPU arithmetic.
#include <cmath>
#include <cstring>

#include "gte/gte.h"
#include "gte/pgxp_internal.h"
#include "runtime/core/cpu_context.h"

namespace {

// Keeps a fixed-point shadow beside guest registers, GTE registers and memory cells, and in CPU
// mode also a double for values used as whole numbers. Shadows flow from memory into registers on
// loads, through the ALU helpers, and out again on stores and COP2 moves, while projected vertices
// enter at the SXY FIFO. All of this state lives in g_pgxp, and a shadow counts only while it is
// current and agrees with the integer it stands beside. Where precision can't be followed, the
// destination is reset to the plain integer, so an old shadow doesn't linger.
inline uint32_t f_op(uint32_t w) { return w >> 26; }
inline uint32_t f_rs(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t f_rt(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t f_rd(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t f_funct(uint32_t w) { return w & 63; }
inline int32_t f_imm(uint32_t w) { return (int16_t)(w & 0xFFFF); }

// The integer halves in 16.16, signed as a screen coordinate is.
inline int32_t low_fixed(uint32_t v) { return (int32_t)(int16_t)(v & 0xFFFF) * 65536; }
inline int32_t high_fixed(uint32_t v) { return (int32_t)(v & 0xFFFF0000u); }
// True for words that are a sign-extended halfword: 0xFFFFFFFF passes, 0x0000FFFF does not.
inline bool is_sext16(uint32_t v) { return (int32_t)v == (int16_t)(v & 0xFFFF); }

// Returns a live reference, and a destination may be the same register as an operand. Helpers
// therefore build their result in a local and store it last, or copy the source first.
PgxpValue& reg(uint32_t r) { return g_pgxp.gpr[r]; }

// 16.16 sums wrap as the guest's integers do.
inline int32_t wrap_add(int64_t a, int64_t b) { return (int32_t)(uint32_t)(uint64_t)(a + b); }

// A move: the source shadow (noting the result) or a reset.
void move_shadow(uint32_t dst, const PgxpValue* src, uint32_t result) {
  // Works on a copy, so noting the result leaves the source register's shadow as it was.
  if (src && pgxp_current(*src)) {
    PgxpValue v = *src;
    pgxp_note_value_change(&v, result);
    reg(dst) = v;
  } else {
    pgxp_reset(reg(dst), result);
  }
}

// The real value of register r holding v (CPU mode), from its record or its
// shadow.
bool real_of(uint32_t r, uint32_t v, double* out) {
  // Register 0 has no record. The caller then uses the integer or gives up.
  if (r == 0) return false;
  const PgxpReal& rec = g_pgxp.real_gpr[r];
  // The record is tried first because it holds a full double, while a shadow has 16 fraction bits.
  if (pgxp_real_current(rec, v)) {
    *out = rec.real;
    return true;
  }
  const PgxpValue& s = reg(r);
  if (!pgxp_current(s) || s.value != v) return false;
  if ((s.flags & (PGXP_X_VALID | PGXP_Y_VALID)) != (PGXP_X_VALID | PGXP_Y_VALID)) return false;
  // y must be exactly the integer upper half. If it carries a fraction, the word is a packed pair
  // of coordinates and not one number.
  if (s.y != high_fixed(v)) return false;
  // Accepts only words that are a sign- or zero-extended halfword, since x covers 16 integer bits.
  // 0x12345678 is refused.
  if (!is_sext16(v) && v >= 0x10000) return false;
  double real = s.x / 65536.0;
  // x is signed, so a zero-extended halfword from 0x8000 up reads as negative there. For 0xFFFF, x
  // is about -1.0, and adding 65536 gives 65535.0.
  if (v >= 0x8000 && v <= 0xFFFF) real += 65536.0;
  *out = real;
  return true;
}

// The precise half of an operand: its shadow's when current, valid and
// matching, else the integer half. Sets *used when the shadow gave it.
int32_t operand_half(const PgxpValue* s, uint32_t v, int half, uint16_t* frac_bits, bool* used) {
  const uint16_t valid = half ? PGXP_Y_VALID : PGXP_X_VALID;
  const uint16_t frac = half ? PGXP_Y_FRAC : PGXP_X_FRAC;
  const uint32_t mask = half ? 0xFFFF0000u : 0xFFFFu;
  // Only the requested half is compared, so a word whose other half has changed still gives its
  // precise part here.
  if (s && pgxp_current(*s) && (s->flags & valid) && ((s->value ^ v) & mask) == 0) {
    *used = true;
    *frac_bits |= s->flags & frac;
    return half ? s->y : s->x;
  }
  return half ? high_fixed(v) : low_fixed(v);
}

void alu_add_sub(uint32_t dst, uint32_t rs, uint32_t rt, uint32_t a, uint32_t b, uint32_t result,
                 bool sub) {
  const PgxpValue* sa = rs ? &reg(rs) : nullptr;
  const PgxpValue* sb = rt ? &reg(rt) : nullptr;
  const bool live_a = sa && pgxp_current(*sa), live_b = sb && pgxp_current(*sb);
  // The halves are added separately, which is right only if nothing carries or borrows between
  // them. 0x8000 + 0x8000 gives 0x10000 and 1 - 2 wraps to 0xFFFFFFFF; both exceed 0xFFFF and
  // cause a reset.
  const uint32_t lo = sub ? (a & 0xFFFF) - (b & 0xFFFF) : (a & 0xFFFF) + (b & 0xFFFF);
  const uint32_t whole = sub ? a - b : a + b;
  // Outside CPU mode a true sum is always reset; only additions that amount to moves are carried
  // there, by the caller.
  if (!g_pgxp.cpu_mode || (!live_a && !live_b) || lo > 0xFFFF || whole != result) {
    pgxp_reset(reg(dst), result);
    return;
  }
  uint16_t frac = 0;
  bool used = false;
  const int32_t xa = operand_half(sa, a, 0, &frac, &used), xb = operand_half(sb, b, 0, &frac, &used);
  const int32_t ya = operand_half(sa, a, 1, &frac, &used), yb = operand_half(sb, b, 1, &frac, &used);
  PgxpValue v;
  pgxp_reset(v, result);
  // The operand is widened to 64 bits before it is negated, because -32768.0 is the smallest
  // int32_t and has no positive counterpart.
  v.x = sub ? wrap_add(xa, -(int64_t)xb) : wrap_add(xa, xb);
  v.y = sub ? wrap_add(ya, -(int64_t)yb) : wrap_add(ya, yb);
  // Both halves are marked valid even if one operand had no shadow, since its integer half took
  // part in the sum.
  v.flags = (uint16_t)(PGXP_X_VALID | PGXP_Y_VALID | frac);
  const bool za = live_a && (sa->flags & PGXP_Z_VALID) && sa->z;
  const bool zb = live_b && (sb->flags & PGXP_Z_VALID) && sb->z;
  // Depth survives only when exactly one operand has a nonzero one, as when an offset is added to
  // a vertex. With two depths there is no telling which one the sum belongs to.
  if (za != zb) {
    v.z = za ? sa->z : sb->z;
    v.flags |= PGXP_Z_VALID;
  }
  // Written last, because dst may be rs or rt and their shadows are read up to this point.
  reg(dst) = v;
}

// AND/OR/XOR/NOR and their immediate forms: halves that only changed in the
// bits above a screen coordinate's 11 keep their precise part.
void alu_logic(uint32_t dst, uint32_t rs, uint32_t rt, uint32_t a, uint32_t b, uint32_t result,
               bool immediate, bool ori) {
  // An immediate form has no second register, so its slot stays null and the loop below skips it.
  const PgxpValue* ops[2] = {rs ? &reg(rs) : nullptr, (!immediate && rt) ? &reg(rt) : nullptr};
  const uint32_t vals[2] = {a, b};
  PgxpValue v;
  pgxp_reset(v, result);
  int source[2] = {-1, -1};
  for (int half = 0; half < 2; ++half) {
    const uint16_t valid = half ? PGXP_Y_VALID : PGXP_X_VALID;
    const uint16_t frac = half ? PGXP_Y_FRAC : PGXP_X_FRAC;
    const int sh = half * 16;
    const int32_t rh = (int16_t)(result >> sh);
    for (int k = 0; k < 2; ++k) {
      const PgxpValue* s = ops[k];
      if (!s || !pgxp_current(*s) || !(s->flags & valid)) continue;
      const int32_t oh = (int16_t)(vals[k] >> sh);
      // The mask leaves the low 11 bits, which must be equal in operand and result.
      if (((uint32_t)(rh ^ oh) & 0xFFFF & ~0xF800u) != 0) continue;
      // Moves the precise value by the same whole amount as the integer half. Masking 0xFFF6 (-10)
      // with 0x7FF gives 2038, a change of 2048, so a precise -9.5 becomes 2038.5.
      const int32_t precise = wrap_add((int64_t)(rh - oh) * 65536, half ? s->y : s->x);
      if (half) v.y = precise;
      else v.x = precise;
      v.flags |= valid | (s->flags & frac);
      source[half] = k;
      // The first operand that fits wins, so rs is preferred to rt.
      break;
    }
  }
  // A low half of zero is exact whatever the operands were, as after a mask that keeps only the
  // upper half.
  if (source[0] < 0 && (result & 0xFFFF) == 0) {
    v.x = 0;
    v.flags |= PGXP_X_VALID;
  }
  // Completes a constant built by LUI and ORI: with the low half empty, the immediate is the whole
  // of x. An immediate of 0x20 gives x = 32.0, while y came from the register in the loop above.
  if (source[0] < 0 && ori && (a & 0xFFFF) == 0 && !(v.flags & PGXP_X_VALID)) {
    v.x = (int32_t)(b & 0xFFFF) << 16;
    v.flags |= PGXP_X_VALID;
  }
  // Here the upper half is zero, so y is exactly 0.
  if (source[1] < 0 && result <= 0xFFFF) {
    v.y = 0;
    v.flags |= PGXP_Y_VALID;
  }
  // Depth belongs to a whole vertex, so both halves must come from one operand and the other
  // operand must not have a depth of its own. A word merged from two vertices gets none.
  if (source[0] >= 0 && source[0] == source[1]) {
    const PgxpValue* s = ops[source[0]];
    const PgxpValue* other = ops[1 - source[0]];
    const bool other_depth = other && pgxp_current(*other) && (other->flags & PGXP_Z_VALID);
    if ((s->flags & PGXP_Z_VALID) && !other_depth) {
      v.z = s->z;
      v.flags |= PGXP_Z_VALID;
    }
  }
  reg(dst) = v;
}

void alu_addiu(uint32_t dst, uint32_t rs, uint32_t a, int32_t imm, uint32_t result) {
  const PgxpValue* s = rs ? &reg(rs) : nullptr;
  // The immediate may touch only the low half. For a = 0x00050003 and imm = -4 this is -1, a
  // borrow from the upper half, and the shadow is reset.
  const int32_t lo = (int32_t)(a & 0xFFFF) + imm;
  if (!g_pgxp.cpu_mode || !s || !pgxp_current(*s) || lo < 0 || lo > 0xFFFF ||
      result != a + (uint32_t)imm) {
    pgxp_reset(reg(dst), result);
    return;
  }
  PgxpValue v;
  pgxp_reset(v, result);
  uint16_t frac = 0;
  const bool x_ok = (s->flags & PGXP_X_VALID) && ((s->value ^ a) & 0xFFFF) == 0;
  // The immediate is a whole number of units, so x = 10.5 with imm = 3 becomes 13.5. Without a
  // matching shadow the sum starts from the integer half.
  v.x = wrap_add(x_ok ? s->x : low_fixed(a), (int64_t)imm * 65536);
  if (x_ok) frac |= s->flags & PGXP_X_FRAC;
  const bool y_ok = (s->flags & PGXP_Y_VALID) && ((result ^ a) & 0xFFFF0000u) == 0;
  v.y = y_ok ? s->y : high_fixed(result);
  if (y_ok) frac |= s->flags & PGXP_Y_FRAC;
  v.flags = (uint16_t)(PGXP_X_VALID | PGXP_Y_VALID | frac);
  const uint16_t all = PGXP_X_VALID | PGXP_Y_VALID | PGXP_Z_VALID;
  // Depth asks for more than x does: all three parts valid and the whole word unchanged, not just
  // its low half.
  if ((s->flags & all) == all && s->value == a) {
    v.z = s->z;
    v.flags |= PGXP_Z_VALID;
  }
  reg(dst) = v;
}

void alu_shift16(uint32_t dst, uint32_t rt, uint32_t a, uint32_t result, bool right) {
  const PgxpValue src = reg(rt);  // dst may be rt
  const PgxpValue* s = rt ? &src : nullptr;
  pgxp_reset(reg(dst), result);
  // The destination is already reset here, so leaving early means the plain integer stands.
  if (!g_pgxp.cpu_mode || !s || !pgxp_current(*s)) return;
  PgxpValue& d = reg(dst);
  if (right) {
    if ((s->flags & PGXP_Y_VALID) && ((s->value ^ a) & 0xFFFF0000u) == 0) {
      // The upper half moves down, so the precise y becomes x. The FRAC mark has to change its bit
      // along with it.
      d.x = s->y;
      d.flags = (uint16_t)(PGXP_X_VALID | PGXP_Y_VALID | ((s->flags & PGXP_Y_FRAC) ? PGXP_X_FRAC : 0));
    } else {
      d.flags = PGXP_Y_VALID;
    }
    // After the shift the upper half is only zero or sign fill, so its integer value is exact and
    // valid even when x is not.
    d.y = high_fixed(result);
  } else {
    if ((s->flags & PGXP_X_VALID) && ((s->value ^ a) & 0xFFFF) == 0) {
      // The mirror case: x moves up into y with its FRAC mark, and the emptied low half is exactly
      // 0.
      d.y = s->x;
      d.flags = (uint16_t)(PGXP_X_VALID | PGXP_Y_VALID | ((s->flags & PGXP_X_FRAC) ? PGXP_Y_FRAC : 0));
    } else {
      d.flags = PGXP_X_VALID;
    }
    d.x = 0;
  }
}

// Real layer of the ALU hook (CPU mode).
void alu_real(uint32_t w, uint32_t dst, uint32_t result, uint32_t a, uint32_t b) {
  const uint32_t op = f_op(w), rs = f_rs(w), rt = f_rt(w);
  // May be the record of rs or rt too. Each path has its operands in ra and rb before it writes
  // here.
  PgxpReal& out = g_pgxp.real_gpr[dst];
  double ra = 0, rb = 0;
  if (op == 0x08 || op == 0x09) {
    const int32_t imm = f_imm(w);
    // Requires the result to be the plain 32-bit sum, so that the real describes the same addition
    // as the integer.
    if (result == a + (uint32_t)imm && real_of(rs, a, &ra)) return pgxp_real_set(out, ra + imm, result);
    return pgxp_real_invalidate(out);
  }
  // No other immediate form has a real counterpart here, so the old record is dropped.
  if (op != 0) return pgxp_real_invalidate(out);
  const uint32_t funct = f_funct(w);
  switch (funct) {
    case 0x00: case 0x04: {
      const uint32_t amount = funct == 0x04 ? (a & 31) : ((w >> 6) & 31);
      // A left shift is a multiplication by a power of two: a real of 2.5 shifted by 4 gives 40.0,
      // where the integer 2 gives 32.
      if (result == b << amount && real_of(rt, b, &rb)) return pgxp_real_set(out, ldexp(rb, (int)amount), result);
      break;
    }
    case 0x02: case 0x03: case 0x06: case 0x07: {
      const uint32_t amount = funct >= 0x04 ? (a & 31) : ((w >> 6) & 31);
      const bool logical = funct == 0x02 || funct == 0x06;
      // Dividing keeps the bits a right shift drops, so 5.0 shifted by 1 is 2.5 beside the integer
      // 2. A logical shift of a negative word yields a large positive number, which dividing the
      // negative real would not match.
      if (!(logical && (int32_t)b < 0) && real_of(rt, b, &rb))
        return pgxp_real_set(out, ldexp(rb, -(int)amount), result);
      break;
    }
    case 0x20: case 0x21: case 0x22: case 0x23: {
      const bool sub = funct >= 0x22;
      if ((sub ? a - b : a + b) != result) break;
      const bool ha = real_of(rs, a, &ra), hb = real_of(rt, b, &rb);
      // If neither operand has a real, the sum would say no more than the integer does, so no
      // record is made. If one has, the other joins as a signed integer.
      if (!ha && !hb) break;
      if (!ha) ra = (int32_t)a;
      if (!hb) rb = (int32_t)b;
      return pgxp_real_set(out, sub ? ra - rb : ra + rb, result);
    }
    case 0x25:
      // OR with register 0 is a move, so the real passes through unchanged.
      if (rs == 0 && real_of(rt, b, &rb)) return pgxp_real_set(out, rb, result);
      if (rt == 0 && real_of(rs, a, &ra)) return pgxp_real_set(out, ra, result);
      break;
    default: break;
  }
  // Also reached by the cases that break. Without this the register would keep the record of its
  // previous value, which could pass as current if the integers happened to match.
  pgxp_real_invalidate(out);
}

}  // namespace

// ---- Loads and stores ----

void pgxp_hook_load(CpuContext*, uint32_t w, uint32_t addr, uint32_t value) {
  if (!g_pgxp.active) return;
  const uint32_t rt = f_rt(w), op = f_op(w);
  if (rt == 0) return;
  // Cells hold shadows and no reals, so a load ends the old record. real_of can still derive a
  // real from the loaded shadow.
  pgxp_real_invalidate(g_pgxp.real_gpr[rt]);
  PgxpValue& d = reg(rt);
  // LWL at byte offset 3 and LWR at offset 0 fill the whole register on a little-endian machine,
  // so they are treated as LW.
  const bool whole = op == 0x23 || (op == 0x22 && (addr & 3) == 3) || (op == 0x26 && (addr & 3) == 0);
  if (whole) {
    PgxpValue* cell = pgxp_lookup_address(addr);
    if (cell && pgxp_current(*cell)) {
      // The loaded word is noted on the cell itself before the copy, so cell and register agree
      // afterwards.
      pgxp_note_value_change(cell, value);
      d = *cell;
    } else {
      pgxp_reset(d, value);
    }
    return;
  }
  pgxp_reset(d, value);
  if (op != 0x21 && op != 0x25) return;  // LB, LBU and unaligned word parts
  // A halfword load leaves only sign or zero fill in the upper half, so y is known exactly even
  // without a cell.
  d.y = high_fixed(value);
  d.flags = PGXP_Y_VALID;
  const PgxpValue* cell = pgxp_lookup_address(addr);
  if (!cell || !pgxp_current(*cell)) return;
  // Address bit 1 picks the half: offset 0 is the cell's x, offset 2 its y.
  const int half = (addr >> 1) & 1;
  const uint16_t valid = half ? PGXP_Y_VALID : PGXP_X_VALID;
  if (!(cell->flags & valid) || ((cell->value >> (16 * half)) & 0xFFFF) != (value & 0xFFFF)) return;
  // The halfword always lands in the register's low half, so even a y coordinate arrives as x, and
  // its FRAC mark becomes the X one.
  d.x = half ? cell->y : cell->x;
  const bool frac = cell->flags & (half ? PGXP_Y_FRAC : PGXP_X_FRAC);
  d.flags = (uint16_t)(PGXP_X_VALID | PGXP_Y_VALID | (frac ? PGXP_X_FRAC : 0));
}

void pgxp_hook_store(CpuContext*, uint32_t w, uint32_t addr, uint32_t value) {
  if (!g_pgxp.active) return;
  PgxpValue* cell = pgxp_lookup_address(addr);
  if (!cell) return;
  const uint32_t rt = f_rt(w), op = f_op(w);
  const PgxpValue* src = rt ? &reg(rt) : nullptr;
  // SWL at offset 3 and SWR at offset 0 write all four bytes, so they count as SW.
  const bool whole = op == 0x2B || (op == 0x2A && (addr & 3) == 3) || (op == 0x2E && (addr & 3) == 0);
  if (whole) {
    if (src && pgxp_current(*src)) {
      pgxp_note_value_change(&reg(rt), value);
      *cell = reg(rt);
    } else {
      pgxp_reset(*cell, value);
    }
    if (g_pgxp.cpu_mode && rt) {
      const PgxpReal& r = g_pgxp.real_gpr[rt];
      const double d = r.real - (int32_t)value;
      // For a small number the register's real replaces the shadow just copied. It must belong to
      // this very word and lie less than 1 below or 2 above it, the gap that dropped fractions may
      // leave.
      if (r.generation == g_pgxp.generation && is_sext16(value) && r.value == value && d > -1.0 && d < 2.0) {
        pgxp_reset(*cell, value);
        cell->x = (int32_t)floor(r.real * 65536.0);
        cell->y = high_fixed(value);
        // The larger value adds one bit when the real's floor is not the stored integer: a real of
        // 4.2 stored as 5 gives d = -0.8 and floor 4, hence 19. The halfword path sets frac by the
        // same test.
        cell->flags = floor(r.real) == (double)(int32_t)value ? 3 : 19;
      }
    }
  } else if (op == 0x29) {
    const int half = (addr >> 1) & 1;
    const uint32_t hw = value & 0xFFFF;
    // A stale cell is started afresh, or the merge below would keep the other half of an old
    // value.
    if (!pgxp_current(*cell)) pgxp_reset(*cell, hw << (16 * half));
    // The other half and its precise part stay, so two halfword stores can build a full coordinate
    // pair.
    cell->value = (cell->value & ~(0xFFFFu << (16 * half))) | (hw << (16 * half));
    const uint16_t valid = half ? PGXP_Y_VALID : PGXP_X_VALID;
    const uint16_t frac = half ? PGXP_Y_FRAC : PGXP_X_FRAC;
    // Depth and homogeneous data described the former pair and can't outlive a change to either
    // half.
    cell->flags &= (uint16_t)~(valid | PGXP_Z_VALID | PGXP_H_VALID | frac);
    cell->z = 0;
    int32_t precise = 0;
    uint16_t bits = 0;
    const PgxpReal* r = rt ? &g_pgxp.real_gpr[rt] : nullptr;
    const double d = r ? r->real - (int16_t)hw : 0.0;
    if (g_pgxp.cpu_mode && r && r->generation == g_pgxp.generation && (r->value & 0xFFFF) == hw &&
        d > -1.0 && d < 2.0) {
      precise = (int32_t)floor(r->real * 65536.0);
      bits = valid | (floor(r->real) != (double)(int16_t)hw ? frac : 0);
    } else if (src && pgxp_current(*src) && (src->flags & PGXP_X_VALID) && (src->value & 0xFFFF) == hw) {
      // A halfword store takes the register's low half, so x is the source even when the target is
      // the upper half.
      precise = src->x;
      bits = valid | ((src->flags & PGXP_X_FRAC) ? frac : 0);
    }
    // With no precise source the half stays marked invalid, and readers fall back to its integer.
    if (bits) {
      if (half) cell->y = precise;
      else cell->x = precise;
      cell->flags |= bits;
    }
  } else if (op == 0x28) {
    // One byte changes only part of a coordinate, so the half it falls in loses its precise part,
    // while the other half keeps its own. A stale cell is left alone.
    if (pgxp_current(*cell)) {
      const int sh = (int)(addr & 3) * 8;
      cell->value = (cell->value & ~(0xFFu << sh)) | ((value & 0xFF) << sh);
      const int half = (addr >> 1) & 1;
      cell->flags &= (uint16_t)~((half ? PGXP_Y_VALID | PGXP_Y_FRAC : PGXP_X_VALID | PGXP_X_FRAC) |
                                 PGXP_Z_VALID | PGXP_H_VALID);
      cell->z = 0;
    }
  } else {
    // Partial word stores are not merged; clearing the generation retires the cell.
    cell->generation = 0;
  }
  // Comes last so that the ring receives the cell as the store left it.
  if (op == 0x29 || op == 0x2B) pgxp_store_ring_note(op, rt, addr, value, src, cell);
}

// ---- ALU ----

void pgxp_hook_alu(CpuContext*, uint32_t w, uint32_t result, uint32_t a, uint32_t b) {
  if (!g_pgxp.active) return;
  const uint32_t op = f_op(w), rs = f_rs(w), rt = f_rt(w), rd = f_rd(w);
  if (op == 0) {
    const uint32_t funct = f_funct(w);
    // Handled before the rd test below, because these two name no destination in rd and would be
    // dropped by it.
    if (funct == 0x11 || funct == 0x13) {  // MTHI, MTLO
      const int dst = funct == 0x11 ? kPgxpHi : kPgxpLo;
      if (g_pgxp.cpu_mode && rs && pgxp_current(reg(rs))) {
        pgxp_note_value_change(&reg(rs), a);
        g_pgxp.gpr[dst] = reg(rs);
      } else {
        pgxp_reset(g_pgxp.gpr[dst], a);
      }
      double real;
      if (g_pgxp.cpu_mode && real_of(rs, a, &real)) pgxp_real_set(g_pgxp.real_gpr[dst], real, a);
      else pgxp_real_invalidate(g_pgxp.real_gpr[dst]);
      return;
    }
    if (rd == 0) return;
    switch (funct) {
      case 0x00: case 0x02: case 0x03: case 0x04: case 0x06: case 0x07: {
        // Callers pass the rs and rt values: the shifted value is rt's.
        const uint32_t amount = (funct >= 0x04) ? (a & 31) : ((w >> 6) & 31);
        // Only a shift by exactly 16 maps one half onto the other. Other amounts reset the shadow,
        // though in CPU mode alu_real still follows them.
        if (amount == 16) alu_shift16(rd, rt, b, result, funct != 0x00 && funct != 0x04);
        else pgxp_reset(reg(rd), result);
        break;
      }
      case 0x10: case 0x12: {  // MFHI, MFLO
        PgxpValue& s = g_pgxp.gpr[funct == 0x10 ? kPgxpHi : kPgxpLo];
        if (g_pgxp.cpu_mode && pgxp_current(s)) move_shadow(rd, &s, result);
        else pgxp_reset(reg(rd), result);
        if (g_pgxp.cpu_mode) {
          const PgxpReal& r = g_pgxp.real_gpr[funct == 0x10 ? kPgxpHi : kPgxpLo];
          if (pgxp_real_current(r, result)) pgxp_real_set(g_pgxp.real_gpr[rd], r.real, result);
          else pgxp_real_invalidate(g_pgxp.real_gpr[rd]);
        }
        // Returns before alu_real, which has no case for these and would erase the real just
        // copied.
        return;
      }
      case 0x20: case 0x21: case 0x22: case 0x23:
        // Adding to register 0 is a move, and moves are carried outside CPU mode too. Subtracting
        // from register 0 is a negation, so it goes to alu_add_sub instead.
        if ((funct <= 0x21 && rs == 0)) move_shadow(rd, rt ? &reg(rt) : nullptr, result);
        else if (rt == 0) move_shadow(rd, rs ? &reg(rs) : nullptr, result);
        else alu_add_sub(rd, rs, rt, a, b, result, funct >= 0x22);
        break;
      case 0x25:
        if (rs == 0) move_shadow(rd, rt ? &reg(rt) : nullptr, result);
        else if (rt == 0) move_shadow(rd, &reg(rs), result);
        else alu_logic(rd, rs, rt, a, b, result, false, false);
        break;
      case 0x24: case 0x26: case 0x27:
        alu_logic(rd, rs, rt, a, b, result, false, false);
        break;
      default:
        pgxp_reset(reg(rd), result);
        break;
    }
    if (g_pgxp.cpu_mode) alu_real(w, rd, result, a, b);
    return;
  }
  if (rt == 0) return;
  switch (op) {
    case 0x08: case 0x09:
      // ADDIU with 0 is a common way to write a move. Treating it as one keeps the shadow outside
      // CPU mode, where alu_addiu would reset it.
      if (f_imm(w) == 0) move_shadow(rt, rs ? &reg(rs) : nullptr, result);
      else alu_addiu(rt, rs, a, f_imm(w), result);
      break;
    case 0x0C: case 0x0D: case 0x0E:
      // Logical immediates are zero-extended, so the raw low 16 bits are passed and not the signed
      // f_imm.
      alu_logic(rt, rs, 0, a, w & 0xFFFF, result, true, op == 0x0D);
      break;
    case 0x0F: {
      PgxpValue& d = reg(rt);
      pgxp_reset(d, result);
      d.y = high_fixed(result);
      // Both halves of a LUI result are exact integers, so a following ORI or ADDIU can build on
      // them.
      d.flags = PGXP_X_VALID | PGXP_Y_VALID;
      break;
    }
    default:
      pgxp_reset(reg(rt), result);
      break;
  }
  if (g_pgxp.cpu_mode) alu_real(w, rt, result, a, b);
}

void pgxp_hook_muldiv(CpuContext*, uint32_t w, uint32_t hi, uint32_t lo, uint32_t a, uint32_t b) {
  if (!g_pgxp.active) return;
  pgxp_reset(g_pgxp.gpr[kPgxpHi], hi);
  pgxp_reset(g_pgxp.gpr[kPgxpLo], lo);
  pgxp_real_invalidate(g_pgxp.real_gpr[kPgxpHi]);
  pgxp_real_invalidate(g_pgxp.real_gpr[kPgxpLo]);
  if (!g_pgxp.cpu_mode) return;
  const uint32_t funct = f_funct(w);
  const bool is_unsigned = funct == 0x19 || funct == 0x1B;
  // Reals are formed from signed readings, so an unsigned operation with the top bit set in either
  // operand would get the wrong sign.
  if (is_unsigned && ((int32_t)a < 0 || (int32_t)b < 0)) return;
  double ra = 0, rb = 0;
  const bool ha = real_of(f_rs(w), a, &ra), hb = real_of(f_rt(w), b, &rb);
  if (!ha && !hb) return;
  if (!ha) ra = (int32_t)a;
  if (!hb) rb = (int32_t)b;
  // Only LO gets a real. HI, the upper product word or the remainder, stays a plain integer.
  PgxpReal& out = g_pgxp.real_gpr[kPgxpLo];
  if (funct == 0x18 || funct == 0x19) {
    // The product must fit in LO as a signed word. 70000 * 70000 is 4900000000, which spills into
    // HI, so no record is made.
    if ((int64_t)(int32_t)a * (int32_t)b == (int64_t)(int32_t)lo) pgxp_real_set(out, ra * rb, lo);
  } else if (funct == 0x1A || funct == 0x1B) {
    // The real divisor is tested as well, since it can be 0.0 beside a nonzero integer. The
    // excluded pair has the quotient 2147483648, one more than a signed word holds. Otherwise 7 /
    // 2 keeps 3.5 beside LO = 3.
    if (b != 0 && rb != 0.0 && !(b == 0xFFFFFFFFu && a == 0x80000000u)) pgxp_real_set(out, ra / rb, lo);
  }
}

// ---- COP2 moves ----

static void sxy_mirror(uint32_t reg_index) {
  // SXYP reads back as SXY2, so both shadows must stay equal. Nothing is pushed here;
  // pgxp_note_gte_write does that for SXYP, and it has to run before the COP2 hook or its reset
  // would wipe the shadow the hook stored.
  if (reg_index == GTE_SXYP) g_pgxp.gte_data[GTE_SXY2] = g_pgxp.gte_data[GTE_SXYP];
  else if (reg_index == GTE_SXY2) g_pgxp.gte_data[GTE_SXYP] = g_pgxp.gte_data[GTE_SXY2];
}

void pgxp_hook_cop2_move(CpuContext* cpu, uint32_t w, uint32_t value) {
  if (!g_pgxp.active) return;
  const uint32_t op = f_op(w), rt = f_rt(w), rd = f_rd(w);
  if (op == 0x32 || op == 0x3A) {
    // The hook is not given the address, so it is worked out again from the base register, which
    // must still hold the value the instruction used.
    const uint32_t addr = cpu->gpr[f_rs(w)] + (uint32_t)f_imm(w);
    PgxpValue& g = g_pgxp.gte_data[rt];
    PgxpValue* cell = pgxp_lookup_address(addr);
    if (op == 0x32) {  // LWC2
      if (cell && pgxp_current(*cell)) {
        pgxp_note_value_change(cell, value);
        g = *cell;
      } else {
        pgxp_reset(g, value);
      }
      pgxp_real_invalidate(g_pgxp.real_data[rt]);
      sxy_mirror(rt);
    } else if (cell) {  // SWC2
      if (pgxp_current(g)) {
        pgxp_note_value_change(&g, value);
        *cell = g;
      } else {
        pgxp_reset(*cell, value);
      }
      pgxp_store_ring_note(op, rt, addr, value, &g, cell);
    }
    return;
  }
  const uint32_t kind = f_rs(w);
  if (kind == 0 || kind == 2) {  // MFC2, CFC2
    if (rt == 0) return;
    PgxpValue& s = kind == 0 ? g_pgxp.gte_data[rd] : g_pgxp.gte_ctrl[rd];
    const PgxpReal& r = kind == 0 ? g_pgxp.real_data[rd] : g_pgxp.real_ctrl[rd];
    // Data registers carry vertices and pass their shadows on in either mode; control registers do
    // so only in CPU mode.
    if ((kind == 0 || g_pgxp.cpu_mode) && pgxp_current(s)) move_shadow(rt, &s, value);
    else pgxp_reset(reg(rt), value);
    if (g_pgxp.cpu_mode && pgxp_real_current(r, value)) g_pgxp.real_gpr[rt] = r;
    else pgxp_real_invalidate(g_pgxp.real_gpr[rt]);
  } else if (kind == 4) {  // MTC2
    PgxpValue& g = g_pgxp.gte_data[rd];
    if (rt && pgxp_current(reg(rt))) {
      pgxp_note_value_change(&reg(rt), value);
      g = reg(rt);
    } else {
      pgxp_reset(g, value);
    }
    pgxp_real_invalidate(g_pgxp.real_data[rd]);
    if (g_pgxp.cpu_mode && rd >= GTE_IR0 && rd <= GTE_IR3 && rt) {
      const PgxpReal& r = g_pgxp.real_gpr[rt];
      // IR0-IR3 are 16-bit registers, so only the low halves have to match. The record is then
      // filed under the full word written.
      if (r.generation == g_pgxp.generation && (r.value & 0xFFFF) == (value & 0xFFFF))
        pgxp_real_set(g_pgxp.real_data[rd], r.real, value);
    }
    sxy_mirror(rd);
  } else if (kind == 6) {  // CTC2
    PgxpValue& c = g_pgxp.gte_ctrl[rd];
    // Copied without noting the value. matrix_entry makes up for it by checking each half against
    // the integer entry when it reads it.
    if (g_pgxp.cpu_mode && rt && pgxp_current(reg(rt))) c = reg(rt);
    else pgxp_reset(c, value);
    const PgxpReal* r = rt ? &g_pgxp.real_gpr[rt] : nullptr;
    if (g_pgxp.cpu_mode && r && pgxp_real_current(*r, value)) g_pgxp.real_ctrl[rd] = *r;
    else pgxp_real_invalidate(g_pgxp.real_ctrl[rd]);
  }
}

// ---- GTE side ----

static void push_sxy_fifo() {
  // SXY0 must take SXY1 before SXY1 is overwritten. SXY2 is left for the caller to fill and then
  // mirror to SXYP.
  g_pgxp.gte_data[GTE_SXY0] = g_pgxp.gte_data[GTE_SXY1];
  g_pgxp.gte_data[GTE_SXY1] = g_pgxp.gte_data[GTE_SXY2];
}

void pgxp_note_gte_write(uint32_t index, uint32_t value) {
  if (!g_pgxp.active || index < GTE_SXY0 || index > GTE_SXYP) return;
  if (index == GTE_SXYP) {
    // Writing SXYP pushes the FIFO, while a write to SXY0, SXY1 or SXY2 below replaces that entry
    // in place.
    push_sxy_fifo();
    pgxp_reset(g_pgxp.gte_data[GTE_SXY2], value);
    g_pgxp.gte_data[GTE_SXYP] = g_pgxp.gte_data[GTE_SXY2];
    return;
  }
  pgxp_reset(g_pgxp.gte_data[index], value);
  if (index == GTE_SXY2) g_pgxp.gte_data[GTE_SXYP] = g_pgxp.gte_data[GTE_SXY2];
}

void pgxp_note_sxy_write(uint32_t addr, uint32_t reg_index) {
  if (!g_pgxp.active || g_pgxp.overlay_hold || reg_index < GTE_SXY0 || reg_index > GTE_SXYP) return;
  const PgxpValue& s = g_pgxp.gte_data[reg_index];
  // Without a current shadow the cell is left as it is, not reset.
  if (!pgxp_current(s)) return;
  PgxpValue* cell = pgxp_lookup_address(addr);
  if (!cell) return;
  *cell = s;
  pgxp_count(PGXP_C_SWC2_STORES);
}

void pgxp_push_screen_vertex(int32_t x, int32_t y, uint32_t sz3, uint32_t sxy) {
  if (!g_pgxp.active) return;
  pgxp_count(PGXP_C_PRODUCED);
  push_sxy_fifo();
  PgxpValue& v = g_pgxp.gte_data[GTE_SXY2];
  pgxp_reset(v, sxy);
  v.x = x;
  v.y = y;
  v.z = (uint16_t)sz3;
  // A depth of 0 is stored but not marked valid, so later code treats the vertex as having none.
  v.flags = sz3 ? (PGXP_X_VALID | PGXP_Y_VALID | PGXP_Z_VALID) : (PGXP_X_VALID | PGXP_Y_VALID);
  g_pgxp.gte_data[GTE_SXYP] = v;
}

void pgxp_set_projected_homogeneous(float hx, float hy, float hw, float hh) {
  if (!g_pgxp.active || !g_pgxp.projection_correction) return;
  // Amends the newest FIFO entry, so it must follow pgxp_push_screen_vertex for the same vertex
  // and precede the next push. The mirror is repeated because SXYP was copied before these fields
  // were set.
  PgxpValue& v = g_pgxp.gte_data[GTE_SXY2];
  v.hx = hx;
  v.hy = hy;
  v.hw = hw;
  v.hh = hh;
  v.flags |= PGXP_H_VALID;
  g_pgxp.gte_data[GTE_SXYP] = v;
}

// A precise operand half of a 16-bit matrix entry held in a control shadow.
static double matrix_entry(const uint32_t* ctrl, uint32_t index, int half, bool* precise) {
  const int16_t entry = (int16_t)(ctrl[index] >> (16 * half));
  const PgxpValue& s = g_pgxp.gte_ctrl[index];
  const uint16_t valid = half ? PGXP_Y_VALID : PGXP_X_VALID;
  const uint16_t frac = half ? PGXP_Y_FRAC : PGXP_X_FRAC;
  if (pgxp_current(s) && (s.flags & valid)) {
    const int32_t p = half ? s.y : s.x;
    const double d = p / 65536.0 - entry;
    // The shadow must still describe the entry: 4096.75 fits entry 4096 by its integer part, while
    // 4095.9 passes only with the FRAC mark and within the allowed gap.
    if ((p >> 16) == entry || ((s.flags & frac) && d > -1.0 && d < 2.0)) {
      *precise = true;
      return p / 65536.0;
    }
  }
  return entry;
}

// A 16-bit vector component from a data shadow (half of the word).
static double vector_part(const uint32_t* data, uint32_t index, int half, bool* precise) {
  const int16_t v = (int16_t)(data[index] >> (16 * half));
  // IR1-IR3 may hold a real from an earlier MVMVA or an MTC2, and it is preferred to the 16.16
  // shadow.
  if (index >= GTE_IR1 && index <= GTE_IR3 && pgxp_real_current(g_pgxp.real_data[index], data[index])) {
    *precise = true;
    return g_pgxp.real_data[index].real;
  }
  const PgxpValue& s = g_pgxp.gte_data[index];
  const uint16_t valid = half ? PGXP_Y_VALID : PGXP_X_VALID;
  if (pgxp_current(s) && (s.flags & valid) && s.value == data[index]) {
    const int32_t p = half ? s.y : s.x;
    if ((p >> 16) == v || (s.flags & (half ? PGXP_Y_FRAC : PGXP_X_FRAC))) {
      *precise = true;
      return p / 65536.0;
    }
  }
  return v;
}

static double translation_part(const uint32_t* ctrl, uint32_t index, bool* precise) {
  // A translation is a full 32-bit number and does not fit a 16.16 half, so only a real record can
  // refine it.
  if (pgxp_real_current(g_pgxp.real_ctrl[index], ctrl[index])) {
    *precise = true;
    return g_pgxp.real_ctrl[index].real;
  }
  return (int32_t)ctrl[index];
}

void pgxp_mvmva(uint32_t cmd, const uint32_t* ctrl, const uint32_t* data_before, const uint32_t* data_after) {
  if (!g_pgxp.active) return;
  // The operands are read first: IR1-IR3 are operands and results at once.
  const uint32_t mx = gte_cmd_mx(cmd), v = gte_cmd_v(cmd), cv = gte_cmd_cv(cmd);
  // Matrix selector 3 and translation selector 2 don't yield the plain matrix product on the GTE,
  // so they are not modelled.
  const bool evaluate = g_pgxp.cpu_mode && mx <= 2 && cv != 2;
  // The operands, precise where their shadows or reals allow.
  bool precise = false;
  // When nothing will be evaluated, the rotation matrix serves as a valid base to read from, and
  // those operands go unused.
  const uint32_t mbase = !evaluate ? GTE_RT11_12 : mx == 0 ? GTE_RT11_12 : (mx == 1 ? GTE_L11_12 : GTE_LR1_2);
  double m[9];
  int32_t mi[9];
  for (int k = 0; k < 9; ++k) {
    // Entries are packed two to a word, row by row: k = 5, the last of row two, is the upper half
    // of the third word.
    mi[k] = (int16_t)(ctrl[mbase + k / 2] >> (16 * (k & 1)));
    m[k] = matrix_entry(ctrl, mbase + (uint32_t)k / 2, k & 1, &precise);
  }
  double vec[3];
  int32_t vi[3];
  for (int i = 0; i < 3; ++i) {
    // Vector v keeps X and Y in register 2v and Z in 2v + 1, so vector 1 uses registers 2 and 3.
    // Selector 3 takes IR1-IR3 instead.
    const uint32_t index = v == 3 ? GTE_IR1 + (uint32_t)i : (i < 2 ? 2 * v : 2 * v + 1);
    const int half = v == 3 ? 0 : (i == 1);
    vi[i] = (int16_t)(data_before[index] >> (16 * half));
    vec[i] = vector_part(data_before, index, half, &precise);
  }
  double t[3] = {0, 0, 0};
  int64_t ti[3] = {0, 0, 0};
  if (cv != 3)
    for (int i = 0; i < 3; ++i) {
      const uint32_t index = (cv == 0 ? GTE_TRX : GTE_RBK) + (uint32_t)i;
      ti[i] = (int32_t)ctrl[index];
      t[i] = translation_part(ctrl, index, &precise);
    }
  for (uint32_t r = GTE_IR1; r <= GTE_IR3; ++r) {
    // Runs in either mode and before the early return, so shadows of the previous results never
    // outlast the command.
    pgxp_reset(g_pgxp.gte_data[r], data_after[r]);
    pgxp_real_invalidate(g_pgxp.real_data[r]);
  }
  for (uint32_t r = GTE_MAC1; r <= GTE_MAC3; ++r) {
    pgxp_reset(g_pgxp.gte_data[r], data_after[r]);
    pgxp_real_invalidate(g_pgxp.real_data[r]);
  }
  // Without a single precise operand the real would equal the integer arithmetic, so no record is
  // made.
  if (!evaluate || !precise) return;
  const uint32_t flag = ctrl[GTE_FLAG];
  const int sf = (cmd & GTE_CMD_SF) ? 12 : 0;
  for (int n = 0; n < 3; ++n) {
    // Bits 30 to 28 flag positive and 27 to 25 negative overflow of MAC1 to MAC3, so n = 0 tests
    // bits 30 and 27.
    if (flag & ((1u << (30 - n)) | (1u << (27 - n)))) continue;  // MAC overflow
    const int64_t sum = ti[n] * 4096 + (int64_t)mi[3 * n] * vi[0] + (int64_t)mi[3 * n + 1] * vi[1] +
                        (int64_t)mi[3 * n + 2] * vi[2];
    const uint32_t mac = data_after[GTE_MAC1 + n];
    // The integer sum must reproduce the MAC the GTE gave; if not, the real would describe some
    // other calculation.
    if ((int32_t)(sum >> sf) != (int32_t)mac) continue;
    // Scales by division instead of a shift to keep the fraction. With an entry of 4096, a
    // component of 10.5 and a translation of 100, the row gives 110.5 where the integer is 110.
    const double real = (t[n] * 4096 + m[3 * n] * vec[0] + m[3 * n + 1] * vec[1] + m[3 * n + 2] * vec[2]) /
                        (sf ? 4096.0 : 1.0);
    pgxp_real_set(g_pgxp.real_data[GTE_MAC1 + n], real, mac);
    const uint32_t ir = data_after[GTE_IR1 + n];
    // IR gets the real only when it was not clamped, since a saturated IR no longer equals the
    // sum.
    if (!(flag & (1u << (24 - n))) && (int32_t)ir == (int32_t)mac)
      pgxp_real_set(g_pgxp.real_data[GTE_IR1 + n], real, ir);
  }
}

void pgxp_after_gte_command(uint32_t number) {
  if (!g_pgxp.active) return;
  pgxp_real_invalidate(g_pgxp.real_data[GTE_MAC0]);
  // MVMVA has just recorded its own reals, which the loops below would erase. The other three
  // leave IR0-IR3 and MAC1-MAC3 untouched.
  if (number == GTE_CMD_NCLIP || number == GTE_CMD_MVMVA || number == GTE_CMD_AVSZ3 ||
      number == GTE_CMD_AVSZ4)
    return;
  for (uint32_t r = GTE_IR0; r <= GTE_IR3; ++r) pgxp_real_invalidate(g_pgxp.real_data[r]);
  for (uint32_t r = GTE_MAC1; r <= GTE_MAC3; ++r) pgxp_real_invalidate(g_pgxp.real_data[r]);
}
