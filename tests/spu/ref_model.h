// An independent model of the SPU's sample arithmetic, written separately
// from the implementation so that the two can be compared sample by sample.
// It renders one 44.1 kHz frame per call and takes register writes directly
// (no clock). Only the Gaussian table is shared (it is data).
#pragma once
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

class RefSpu {
 public:
  RefSpu();
  void write(uint32_t addr, uint16_t value);
  void ram_write(uint32_t addr, const uint8_t* bytes, uint32_t n);
  void cd_push(const int16_t* frames, int count);
  std::pair<int16_t, int16_t> frame();
  int16_t ram16(uint32_t addr) const;
  uint16_t env_level(int v) const { return (uint16_t)voice[v].level; }
  bool voice_on(int v) const { return voice[v].on; }
  uint32_t endx() const { return endx_; }
  std::vector<uint32_t> irq_hits;  // byte address of each IRQ raised

 private:
  struct Voice {
    bool on = false;
    uint32_t addr = 0, loop = 0;
    int16_t buf[31] = {};  // [0..2] previous block's last three, [3..30] current block
    int pos = 28;
    uint32_t frac = 0;
    int32_t h1 = 0, h2 = 0;
    uint8_t flags = 0;
    int32_t level = 0, ctr = 0;
    int phase = 0;
    int32_t vl = 0, vr = 0, cl = 0, cr = 0;  // current volumes and sweep counters
  };
  uint8_t ram[0x80000];
  uint16_t reg[256];
  Voice voice[24];
  int32_t mvl = 0, mvr = 0, mcl = 0, mcr = 0;
  uint32_t endx_ = 0;
  bool irq = false;
  uint16_t lfsr = 0;
  int32_t ntimer = 0;
  uint32_t rcur = 0;
  bool rhalf = false;
  int32_t rpl = 0, rpr = 0, rol = 0, ror_ = 0;
  uint32_t cap = 0;
  uint32_t xfer = 0;
  std::deque<std::pair<int16_t, int16_t>> cd;
  bool cd_ever = false;

  uint16_t R(uint32_t addr) const { return reg[(addr - 0x1F801C00) / 2]; }
  void touch(uint32_t addr, uint32_t len);
  void fetch(int v);
  int32_t voice_out(int v, uint32_t noise_mask);
  void env(Voice& s, int v);
  void sweep(uint16_t r, int32_t& cur, int32_t& ctr);
  int32_t rd(uint32_t a);
  void wr(uint32_t a, int32_t v);
  void reverb(int32_t il, int32_t ir, int32_t& ol, int32_t& orr);
};
