// Diagnostic rings: a fixed power-of-two array indexed by a running 64-bit
// sequence number. Writers push; readers copy out the live window and report
// the total, oldest and newest sequence numbers.
#pragma once
#include <cstddef>
#include <cstdint>

template <typename T, size_t N>
struct DiagRing {
  static_assert(N > 0 && (N & (N - 1)) == 0, "ring size must be a power of two");
  T items[N];
  uint64_t seq;  // number of records ever pushed

  void clear() { seq = 0; }
  T& push(const T& v) {
    T& slot = items[seq & (N - 1)];
    slot = v;
    seq++;
    return slot;
  }
  // Slot for the next record; the caller fills it in place.
  T& next() { return items[seq++ & (N - 1)]; }
  uint64_t total() const { return seq; }
  size_t count() const { return seq < N ? (size_t)seq : N; }
  // Sequence numbers of the oldest and newest live records (0/0 when empty;
  // check count() first).
  uint64_t oldest() const { return seq - count(); }
  uint64_t newest() const { return seq ? seq - 1 : 0; }
  const T& at_seq(uint64_t s) const { return items[s & (N - 1)]; }
  // Copies up to max of the newest records, oldest first; returns the count.
  size_t copy_out(T* out, size_t max) const {
    size_t n = count() < max ? count() : max;
    uint64_t first = seq - n;
    for (size_t i = 0; i < n; i++) out[i] = items[(first + i) & (N - 1)];
    return n;
  }
};
