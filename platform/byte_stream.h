// Little-endian byte streams for save-state payloads and other fixed records.
//
// ByteWriter with a null buffer only counts, so one walk gives both the size
// and the bytes. ByteReader never reads past its size: a short payload turns
// `ok` false and yields zeros, so a record is validated before it is applied.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

struct ByteWriter {
  uint8_t* p;      // null: count only
  uint32_t n = 0;  // bytes written (or counted) so far

  void put(const void* src, uint32_t len) {
    if (p) memcpy(p + n, src, len);
    n += len;
  }
  void u8(uint8_t v) { put(&v, 1); }
  void u16(uint16_t v) {
    uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    put(b, 2);
  }
  void u32(uint32_t v) {
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    put(b, 4);
  }
  void u64(uint64_t v) {
    u32((uint32_t)v);
    u32((uint32_t)(v >> 32));
  }
  void bytes(const uint8_t* src, size_t len) { put(src, (uint32_t)len); }
};

struct ByteReader {
  const uint8_t* p;
  uint32_t size;
  uint32_t n = 0;
  bool ok = true;

  bool take(uint32_t len) {
    if (!ok || size - n < len) return ok = false;
    return true;
  }
  uint8_t u8() {
    if (!take(1)) return 0;
    return p[n++];
  }
  uint16_t u16() {
    if (!take(2)) return 0;
    uint16_t v = (uint16_t)(p[n] | (p[n + 1] << 8));
    n += 2;
    return v;
  }
  uint32_t u32() {
    if (!take(4)) return 0;
    uint32_t v = p[n] | (p[n + 1] << 8) | (p[n + 2] << 16) | ((uint32_t)p[n + 3] << 24);
    n += 4;
    return v;
  }
  uint64_t u64() {
    if (!take(8)) return 0;
    uint64_t lo = u32();
    return lo | (uint64_t)u32() << 32;
  }
  void bytes(uint8_t* dst, size_t len) {
    if (!take((uint32_t)len)) {
      memset(dst, 0, len);
      return;
    }
    memcpy(dst, p + n, len);
    n += (uint32_t)len;
  }
};

// One walk over a record for all three uses: a counting writer sizes it, a
// writer saves it, a reader loads it. A loader that refuses its bytes turns
// `ok` false.
struct ByteWalk {
  ByteWriter* out;
  ByteReader* in;
  bool ok = true;

  bool loading() const { return in != nullptr; }
  void raw(void* p, uint32_t len) {
    if (in) in->bytes((uint8_t*)p, len);
    else out->bytes((const uint8_t*)p, len);
  }
  void u8(uint8_t& v) {
    if (in) v = in->u8();
    else out->u8(v);
  }
  void u16(uint16_t& v) {
    if (in) v = in->u16();
    else out->u16(v);
  }
  void u32(uint32_t& v) {
    if (in) v = in->u32();
    else out->u32(v);
  }
  void u64(uint64_t& v) {
    if (in) v = in->u64();
    else out->u64(v);
  }
  // Bytes left to load (0 when saving).
  uint32_t left() const { return in ? in->size - in->n : 0; }
  // A block its owner lays out: saved in place, loaded from every byte left.
  void owned(uint32_t len, int (*save)(uint8_t* dst), int (*load)(const uint8_t* src, size_t len)) {
    if (in) {
      if (!load(in->p + in->n, in->size - in->n)) ok = false;
      in->n = in->size;
      return;
    }
    if (out->p && !save(out->p + out->n)) ok = false;
    out->n += len;
  }
};
