/*
 * Models the SPU one output frame at a time, acting on register writes at once, so a write affects
 * the next frame rendered. A frame steps the sweeps, renders the voices, writes the capture
 * buffers, clocks the noise, adds CD audio and reverb, then applies the main volume. Rendering a
 * voice decodes a new block when the old one is used up and steps its envelope; envelopes and
 * sweeps share one rate rule. Voice, reverb, capture and transfer accesses report their addresses
 * to a common interrupt check, which fires once until re-armed.
 */
#include "tests/spu/ref_model.h"
#include <algorithm>
#include <cstring>

extern const int16_t spu_gauss_table[512];

static int32_t sat(int64_t x) { return (int32_t)std::clamp<int64_t>(x, -32768, 32767); }
// The shift rounds toward minus infinity, so q15(-1, 1) is -1, not 0. The result is not saturated:
// -32768 times -32768 gives 32768.
static int32_t q15(int64_t a, int64_t b) { return (int32_t)((a * b) >> 15); }

RefSpu::RefSpu() {
  memset(ram, 0, sizeof(ram));
  memset(reg, 0, sizeof(reg));
}

int16_t RefSpu::ram16(uint32_t a) const {
  a &= 0x7FFFE;
  return (int16_t)(uint16_t)(ram[a] + 256 * ram[a + 1]);
}

void RefSpu::ram_write(uint32_t addr, const uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n && addr + i < sizeof(ram); i++) ram[addr + i] = b[i];
}

void RefSpu::cd_push(const int16_t* f, int n) {
  for (int i = 0; i < n; i++) cd.emplace_back(f[2 * i], f[2 * i + 1]);
  if (n > 0) cd_ever = true;
}

void RefSpu::touch(uint32_t addr, uint32_t len) {
  // Once raised, irq blocks further hits until a control write with bit 6 clear. Addresses match
  // in 8-byte units, so a 16-byte block fetch covers two of them.
  if (!(R(0x1F801DAA) & 0x40) || irq) return;
  uint32_t unit = R(0x1F801DA4);
  for (uint32_t i = 0; i < len; i++) {
    if (((addr + i) & 0x7FFFF) / 8 == unit) {
      irq = true;
      irq_hits.push_back(unit * 8);
      return;
    }
  }
}

void RefSpu::write(uint32_t addr, uint16_t value) {
  // The register is stored before its side effects run, because touch and key-on read their
  // settings back through R().
  reg[(addr - 0x1F801C00) / 2] = value;
  uint32_t off = addr - 0x1F801C00;
  if (off < 0x180) {
    int v = off / 16;
    Voice& s = voice[v];
    switch (off % 16) {
      // A fixed volume is doubled (0x3FFF becomes 0x7FFE). A sweep value leaves vl alone, so the
      // sweep starts from the current volume.
      case 0: if (!(value & 0x8000)) s.vl = (int16_t)(value * 2); s.cl = 0; break;
      case 2: if (!(value & 0x8000)) s.vr = (int16_t)(value * 2); s.cr = 0; break;
      case 14: s.loop = (value & 0xFFFE) * 8u; break;
    }
    return;
  }
  switch (addr) {
    case 0x1F801D80: if (!(value & 0x8000)) mvl = (int16_t)(value * 2); mcl = 0; break;
    case 0x1F801D82: if (!(value & 0x8000)) mvr = (int16_t)(value * 2); mcr = 0; break;
    case 0x1F801D88:
    case 0x1F801D8A:
      for (int b = 0; b < 16; b++) {
        int v = b + (addr == 0x1F801D8A ? 16 : 0);
        if (v >= 24 || !(value & (1 << b))) continue;
        Voice& s = voice[v];
        // Key-on resets everything in the voice except its volumes and sweep counters. The default
        // pos of 28 makes the next sample fetch a block.
        int32_t vl = s.vl, vr = s.vr, cl = s.cl, cr = s.cr;
        s = Voice();
        s.vl = vl; s.vr = vr; s.cl = cl; s.cr = cr;
        s.on = true;
        s.addr = (R(0x1F801C06 + 16 * v) & 0xFFFE) * 8u;
        s.loop = (R(0x1F801C0E + 16 * v) & 0xFFFE) * 8u;
        endx_ &= ~(1u << v);
      }
      break;
    case 0x1F801D8C:
    case 0x1F801D8E:
      for (int b = 0; b < 16; b++) {
        int v = b + (addr == 0x1F801D8E ? 16 : 0);
        if (v < 24 && (value & (1 << b)) && voice[v].on) { voice[v].phase = 3; voice[v].ctr = 0; }
      }
      break;
    case 0x1F801DA2: rcur = value * 8u; break;
    case 0x1F801DA6: xfer = value * 8u; touch(xfer, 1); break;
    case 0x1F801DA8:
      touch(xfer, 2);
      if (xfer + 1 < 0x80000) { ram[xfer] = value & 0xFF; ram[xfer + 1] = value >> 8; }
      xfer = (xfer + 2) & 0x7FFFF;
      break;
    case 0x1F801DAA:
      // Clearing bit 6 re-arms the interrupt; setting it tests the current transfer address
      // immediately.
      if (!(value & 0x40)) irq = false; else touch(xfer, 1);
      break;
  }
}

void RefSpu::fetch(int v) {
  Voice& s = voice[v];
  // These flags belong to the block just finished, so its end takes effect only after it has
  // played. Without the repeat bit the level drops to 0, and voice_out switches the voice off in
  // the same frame.
  if (s.flags & 1) {
    s.addr = s.loop & 0x7FFFF;
    if (!(s.flags & 2)) { s.phase = 3; s.ctr = 0; s.level = 0; }
  }
  // 0x7FFF0 is the last start address whose 16 bytes fit in RAM; anything higher restarts at 0.
  uint32_t a = s.addr >= 0x7FFF1 ? 0 : s.addr;
  touch(a, 16);
  const uint8_t* blk = &ram[a];
  // The interpolation reaches three samples back, so the last three of the old block must survive
  // the decode.
  s.buf[0] = s.buf[28]; s.buf[1] = s.buf[29]; s.buf[2] = s.buf[30];
  static const int f0[] = {0, 60, 115, 98, 122}, f1[] = {0, 0, -52, -55, -60};
  int filt = blk[0] > 0x4F ? 0 : blk[0] >> 4;
  int shift = std::min(blk[0] & 15, 12);
  for (int i = 0; i < 28; i++) {
    int nib = (blk[2 + i / 2] >> ((i % 2) * 4)) & 15;
    if (nib >= 8) nib -= 16;
    int32_t x = ((nib << 12) >> shift) + ((f0[filt] * s.h1 + f1[filt] * s.h2 + 32) >> 6);
    x = sat(x);
    s.h2 = s.h1;
    s.h1 = x;
    s.buf[3 + i] = (int16_t)x;
  }
  if (blk[1] & 4) { s.loop = a; reg[v * 8 + 7] = (uint16_t)(a / 8); }
  s.flags = blk[1];
  s.pos = 0;
  s.addr = (a + 16) & 0x7FFFF;
  // The end flag becomes visible when the last block is fetched, not when it finishes playing.
  if (blk[1] & 1) endx_ |= 1u << v;
}

// Rate rule shared by envelopes and sweeps. Returns true when the level moves.
static bool tick(int r, bool expo, bool down, int maxrate, int32_t level, int32_t& ctr, int32_t& step) {
  // Rates up to 47 move on each call; above that the counter spaces the moves out. Rising at rate
  // 40 adds 14 each time, while rate 48 adds 7 every second call.
  int sh = r >> 2;
  int32_t base = down ? -8 + (r & 3) : 7 - (r & 3);
  step = base * (1 << std::max(0, 11 - sh));
  int32_t inc = 0x8000 >> std::max(0, sh - 11);
  // The slowest rates would shift the increment to 0. They keep 1, except the caller's maximum
  // rate, which never moves.
  if (inc == 0 && r != maxrate) inc = 1;
  // The step shrinks with the level, but rounding down keeps it at -1 or lower while the level is
  // above 0, so the fall does reach 0.
  if (expo && down) step = (step * level) >> 15;
  // Above 0x5FFF an exponential rise runs at a quarter of its speed, by a smaller step, a slower
  // counter or half of each.
  if (expo && !down && level > 0x5FFF) {
    if (r < 40) step >>= 2;
    else if (r < 44) { step >>= 1; inc = 0x4000; }
    else if (inc) inc = std::max(inc >> 2, r == maxrate ? 0 : 1);
  }
  ctr += inc;
  if (ctr < 0x8000) return false;
  ctr = 0;
  return true;
}

void RefSpu::env(Voice& s, int v) {
  uint16_t lo = reg[v * 8 + 4], hi = reg[v * 8 + 5];
  int32_t st;
  // Phases 0 to 3 are attack, decay, sustain and release. Decay starts on the call after the peak
  // is reached.
  if (s.phase == 0 && s.level == 0x7FFF) s.phase = 1;
  if (s.phase == 0) {
    if (tick((lo >> 8) & 0x7F, lo >> 15, false, 0x7F, s.level, s.ctr, st)) {
      // A sum past 0x7FFF turns negative as 16 bits, which marks the overflow: 0x7000 + 0x3800
      // becomes 0x7FFF.
      int32_t n = (int16_t)(s.level + st);
      s.level = n < 0 ? 0x7FFF : n;
    }
  } else if (s.phase == 1) {
    if (tick(((lo >> 4) & 15) * 4, true, true, 999, s.level, s.ctr, st)) {
      int32_t n = (int16_t)(s.level + st);
      s.level = std::max(n, 0);
      // Sustain nibble 10 gives a threshold of 0x5800; nibble 15 gives 0x8000, so the first decay
      // move already ends the phase.
      if (s.level < ((lo & 15) + 1) * 0x800) s.phase = 2;
    }
  } else if (s.phase == 2) {
    bool down = hi & 0x4000;
    if (tick((hi >> 6) & 0x7F, hi >> 15, down, 0x7F, s.level, s.ctr, st)) {
      int32_t n = (int16_t)(s.level + st);
      s.level = n < 0 ? (down ? 0 : 0x7FFF) : n;
    }
  } else {
    if (tick((hi & 31) * 4, hi & 32, true, 0x7C, s.level, s.ctr, st)) {
      int32_t n = (int16_t)(s.level + st);
      s.level = std::max(n, 0);
    }
  }
}

void RefSpu::sweep(uint16_t r, int32_t& cur, int32_t& ctr) {
  if (!(r & 0x8000)) return;
  bool neg = r & 0x1000;
  // The sweep works on the magnitude, so a volume of the opposite sign counts as 0.
  int32_t x = std::clamp(neg ? -cur : cur, 0, 0x7FFF);
  int32_t st;
  if (!tick(r & 0x7F, r & 0x4000, r & 0x2000, 0x7F, x, ctr, st)) return;
  x = std::clamp(x + st, 0, 0x7FFF);
  cur = (int16_t)(neg ? -x : x);
}

int32_t RefSpu::voice_out(int v, uint32_t noise_mask) {
  Voice& s = voice[v];
  if (!s.on) return 0;
  // Noise voices fetch blocks too, so their loop flags, end bits and interrupts still happen.
  if (s.pos >= 28) fetch(v);
  int32_t raw;
  if (noise_mask & (1u << v)) {
    raw = (int16_t)lfsr;
  } else {
    const int16_t* g = spu_gauss_table;
    int i = (s.frac >> 4) & 255;
    const int16_t* p = &s.buf[3 + s.pos];  // p[0] = newest
    int64_t acc = (int64_t)g[255 - i] * p[-3] + (int64_t)g[511 - i] * p[-2] + (int64_t)g[256 + i] * p[-1] +
                  (int64_t)g[i] * p[0];
    raw = (int32_t)(acc >> 15);
  }
  int32_t out = sat(((int64_t)raw * s.level) >> 15);
  env(s, v);
  if (s.phase == 3 && s.level == 0) s.on = false;
  s.frac += reg[v * 8 + 2] & 0x3FFF;
  // Stepping stops at the block's end; whole samples left in frac are consumed after the next
  // fetch.
  while (s.frac >= 0x1000 && s.pos < 28) { s.frac -= 0x1000; s.pos++; }
  return out;
}

int32_t RefSpu::rd(uint32_t a) {
  touch(a, 2);
  return ram16(a);
}

void RefSpu::wr(uint32_t a, int32_t v) {
  touch(a, 2);
  // The address check above runs even when bit 7 is clear and the store is skipped.
  if (R(0x1F801DAA) & 0x80) {
    uint16_t u = (uint16_t)sat(v);
    ram[a & 0x7FFFE] = u & 0xFF;
    ram[(a & 0x7FFFE) + 1] = u >> 8;
  }
}

void RefSpu::reverb(int32_t il, int32_t ir, int32_t& ol, int32_t& orr) {
  uint32_t base = R(0x1F801DA2) * 8u;
  int64_t size = 0x80000 - base;
  auto A = [&](uint32_t unitsreg, int32_t extra) -> uint32_t {
    int64_t rel = (int64_t)unitsreg * 8 + extra + rcur - base;
    // The double remainder keeps negative offsets inside the work area: with base 0x70000, -2
    // lands on 0x7FFFE. The base is at most 0x7FFF8, so size is never 0.
    rel = ((rel % size) + size) % size;
    return (uint32_t)((base + rel) & ~1ull);
  };
  auto Rg = [&](int off) -> uint16_t { return R(0x1F801DC0 + off); };
  auto V = [&](int off) -> int32_t { return (int16_t)Rg(off); };
  int32_t in[2] = {q15(V(0x3C), il), q15(V(0x3E), ir)};
  // same side
  for (int s = 0; s < 2; s++) {
    uint16_t m = Rg(s ? 0x16 : 0x14), d = Rg(s ? 0x22 : 0x20);
    int32_t prev = rd(A(m, -2));
    int32_t refl = rd(A(d, 0));
    // A one-pole low-pass: the previous word moves toward input plus wall reflection by the gain
    // at 0x04.
    wr(A(m, 0), prev + q15(V(0x04), in[s] + q15(V(0x0E), refl) - prev));
  }
  // cross
  for (int s = 0; s < 2; s++) {
    // The reflection sources are swapped here, which feeds each side from the other.
    uint16_t m = Rg(s ? 0x26 : 0x24), d = Rg(s ? 0x30 : 0x32);
    int32_t prev = rd(A(m, -2));
    int32_t refl = rd(A(d, 0));
    wr(A(m, 0), prev + q15(V(0x04), in[s] + q15(V(0x0E), refl) - prev));
  }
  for (int s = 0; s < 2; s++) {
    int32_t acc = q15(V(0x06), rd(A(Rg(s ? 0x1A : 0x18), 0))) + q15(V(0x08), rd(A(Rg(s ? 0x1E : 0x1C), 0))) +
                  q15(V(0x0A), rd(A(Rg(s ? 0x2A : 0x28), 0))) + q15(V(0x0C), rd(A(Rg(s ? 0x2E : 0x2C), 0)));
    for (int stage = 0; stage < 2; stage++) {
      uint16_t m = Rg(stage ? (s ? 0x3A : 0x38) : (s ? 0x36 : 0x34));
      uint16_t d = Rg(stage ? 0x02 : 0x00);
      int32_t vol = V(stage ? 0x12 : 0x10);
      // The tap sits (m - d) units into the work area; m - d may be negative.
      int64_t rel = ((int64_t)m - d) * 8 + rcur - base;
      rel = ((rel % size) + size) % size;
      int32_t t = rd((uint32_t)((base + rel) & ~1ull));
      acc = sat(acc - q15(vol, t));
      // The stored value must be the sum before the delayed tap is added back; this makes the
      // stage an all-pass.
      wr(A(m, 0), acc);
      acc = q15(vol, acc) + t;
    }
    acc = sat(acc);
    (s ? orr : ol) = q15(acc, (int16_t)R(s ? 0x1F801D86 : 0x1F801D84));
  }
  rcur = std::max(base, (rcur + 2) & 0x7FFFE);
}

std::pair<int16_t, int16_t> RefSpu::frame() {
  uint16_t cnt = R(0x1F801DAA);
  // While disabled nothing advances: queued CD frames, noise, envelopes and the capture position
  // all wait.
  if (!(cnt & 0x8000)) return {0, 0};
  auto mainvol = [&](int side) -> int32_t {
    uint16_t r = R(side ? 0x1F801D82 : 0x1F801D80);
    return (r & 0x8000) ? (side ? mvr : mvl) : (int16_t)(r * 2);
  };
  // Main volumes are taken before their sweeps step; voice volumes are used after theirs.
  int32_t ml = mainvol(0), mr = mainvol(1);
  sweep(R(0x1F801D80), mvl, mcl);
  sweep(R(0x1F801D82), mvr, mcr);
  bool any = false;
  for (auto& s : voice) any = any || s.on;
  int64_t dl = 0, dr = 0, el = 0, er = 0;
  int32_t c1 = 0, c3 = 0;
  uint32_t noise = R(0x1F801D94) | (R(0x1F801D96) << 16);
  uint32_t eon = R(0x1F801D98) | (R(0x1F801D9A) << 16);
  if (any) {
    for (int v = 0; v < 24; v++) {
      sweep(reg[v * 8], voice[v].vl, voice[v].cl);
      sweep(reg[v * 8 + 1], voice[v].vr, voice[v].cr);
    }
    for (int v = 0; v < 24; v++) {
      int32_t e = voice_out(v, noise);
      if (v == 1) c1 = e;
      if (v == 3) c3 = e;
      int32_t vl = (reg[v * 8] & 0x8000) ? voice[v].vl : (int16_t)(reg[v * 8] * 2);
      int32_t vr = (reg[v * 8 + 1] & 0x8000) ? voice[v].vr : (int16_t)(reg[v * 8 + 1] * 2);
      int32_t l = q15(vl, e), r = q15(vr, e);
      dl += l; dr += r;
      if (eon & (1u << v)) { el += l; er += r; }
    }
  }
  int32_t cl = 0, cr = 0;
  if (!cd.empty()) {
    cl = cd.front().first;
    cr = cd.front().second;
    cd.pop_front();
  }
  uint32_t offs[4] = {0, 0x400, 0x800, 0xC00};
  // CD samples are captured before the CD volume, voices 1 and 3 after their envelopes but before
  // their volumes.
  int32_t vals[4] = {cl, cr, c1, c3};
  for (int k = 0; k < 4; k++) {
    touch(offs[k] + cap, 2);
    ram[offs[k] + cap] = (uint16_t)vals[k] & 0xFF;
    ram[offs[k] + cap + 1] = (uint16_t)vals[k] >> 8;
  }
  cap = (cap + 2) % 0x400;
  // noise
  ntimer -= ((cnt >> 8) & 3) + 4;
  // At most one noise step happens per frame, though the timer may need two refills.
  if (ntimer < 0) {
    int fb = 1 ^ ((lfsr >> 15) & 1) ^ ((lfsr >> 12) & 1) ^ ((lfsr >> 11) & 1) ^ ((lfsr >> 10) & 1);
    lfsr = (uint16_t)(lfsr * 2 + fb);
    int add = 0x20000 >> ((cnt >> 10) & 15);
    ntimer += add;
    if (ntimer < 0) ntimer += add;
  }
  if (cnt & 1) {
    int32_t xl = q15(cl, (int16_t)R(0x1F801DB0)), xr = q15(cr, (int16_t)R(0x1F801DB2));
    dl += xl; dr += xr;
    if (cnt & 4) { el += xl; er += xr; }
  }
  int32_t rvl, rvr;
  // Reverb runs on every second frame with the average of two inputs. Going from 100 to 200, the
  // output is 150, then 200.
  if (!rhalf) {
    rpl = (int32_t)el; rpr = (int32_t)er;
    rhalf = true;
    rvl = rol; rvr = ror_;
  } else {
    int32_t nl, nr;
    reverb(sat((el + rpl) >> 1), sat((er + rpr) >> 1), nl, nr);
    rvl = (rol + nl) >> 1;
    rvr = (ror_ + nr) >> 1;
    rol = nl; ror_ = nr;
    rhalf = false;
  }
  // Only the upper bound needs a clamp: -32768 times -32768 gives 32768, while no product falls
  // below -32768.
  int32_t L = std::min<int64_t>(32767, ((int64_t)sat(rvl + dl) * ml) >> 15);
  int32_t Rr = std::min<int64_t>(32767, ((int64_t)sat(rvr + dr) * mr) >> 15);
  return {(int16_t)L, (int16_t)Rr};
}
