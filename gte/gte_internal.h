// The executor's working copy of the register file and the helpers shared by
// the command executor and the perspective transform.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

struct GteWork {
  int16_t vx[3], vy[3], vz[3];
  uint8_t r, g, b, code;
  int16_t ir0;
  int16_t ir[3];  // IR1..IR3
  int16_t sx[3], sy[3];  // SXY FIFO, [2] newest
  uint16_t sz[4];        // SZ FIFO, [3] newest
  uint16_t otz;
  uint32_t rgb[3];       // colour FIFO, [2] newest
  int32_t mac0;
  int32_t mac[3];        // MAC1..MAC3
  int16_t rt[3][3], llm[3][3], lcm[3][3];
  int32_t tr[3], bk[3], fc[3];
  int32_t ofx, ofy;
  uint16_t h;            // unsigned to the arithmetic
  int16_t dqa;
  int32_t dqb;
  int16_t zsf3, zsf4;
  uint32_t flag;
  // Command word fields.
  int sf;                // shift: 12 or 0
  int lm;                // 1: IR lower bound 0
  uint32_t cmd;
  uint32_t call_site;    // general register 31, masked to 29 bits
};

// 44-bit MAC accumulator step: flags the MAC (index 0..2) on overflow and
// wraps to 44 bits.
inline int64_t gte_acc44(GteWork& w, int i, int64_t sum) {
  if (sum > 0x7FFFFFFFFFFLL) w.flag |= 1u << (30 - i);
  else if (sum < -0x80000000000LL) w.flag |= 1u << (27 - i);
  return (int64_t)((uint64_t)sum << 20) >> 20;
}

// IR saturation from a MAC value; flags bit 24-i.
inline int16_t gte_sat_ir(GteWork& w, int i, int64_t v, int lm) {
  const int64_t lo = lm ? 0 : -0x8000;
  if (v < lo) { w.flag |= 1u << (24 - i); return (int16_t)lo; }
  if (v > 0x7FFF) { w.flag |= 1u << (24 - i); return 0x7FFF; }
  return (int16_t)v;
}

// MAC0 range check (bits 16/15) of a full-precision value.
inline void gte_check_mac0(GteWork& w, int64_t v) {
  if (v > 0x7FFFFFFFLL) w.flag |= 1u << 16;
  else if (v < -0x80000000LL) w.flag |= 1u << 15;
}

// MAC stage for component i: t x 0x1000 + m . v, each step 44-bit checked.
// Returns the wrapped 44-bit sum (before the shift).
inline int64_t gte_mac_row(GteWork& w, int i, int64_t t, const int16_t m[3], int64_t v0,
                           int64_t v1, int64_t v2) {
  int64_t s = gte_acc44(w, i, t * 0x1000);
  s = gte_acc44(w, i, s + (int64_t)m[0] * v0);
  s = gte_acc44(w, i, s + (int64_t)m[1] * v1);
  return gte_acc44(w, i, s + (int64_t)m[2] * v2);
}

// Stores MAC i from a sum (shifted by sf) and saturates IR i from it.
inline void gte_set_mac_ir(GteWork& w, int i, int64_t sum, int lm) {
  w.mac[i] = (int32_t)(sum >> w.sf);
  w.ir[i] = gte_sat_ir(w, i, w.mac[i], lm);
}

// The reciprocal table of the division (257 entries, built on first use).
const uint8_t* gte_unr_table();
// The hardware's perspective division: h / sz3 as 1.16 fixed point, limited
// to 0x1FFFF; sets FLAG bit 17 when h >= 2 x sz3.
uint32_t gte_divide(GteWork& w, uint32_t h, uint32_t sz3);

// One perspective transform of vertex v (RTPS: 0; RTPT: 0, 1, 2) on the
// working copy, with the system's projection additions. Returns q (the
// division result), which the caller's depth cue uses.
uint32_t gte_rtp(GteWork& w, int v);

// NCLIP with its precise back-face records (gte_nclip.cpp).
void gte_nclip(GteWork& w);
