// First guest program: checksums its own data table and leaves the result at
// a fixed address and in v0, so a host test can run it once a CPU exists and
// compare with the value computed from the EXE on the host.
#include "guest/tests/checksum/checksum.h"

typedef unsigned int u32;
typedef unsigned char u8;

// Mixed text and binary so byte order and signedness mistakes show.
const u8 checksum_data[256] = {
    'V', 'e', 'l', 'd', 'r', 'u', 'n', ' ', 'c', 'h', 'e', 'c', 'k', 's', 'u', 'm',
    0x00, 0xFF, 0x80, 0x7F, 0x01, 0xFE, 0x55, 0xAA, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
    [64] = 0xC3, [65] = 0x3C, [128] = 0x99, [200] = 0x42, [255] = 0xE7,
};

// In BSS: crt0 must have cleared it for the count to come out right.
u32 checksum_bytes_seen;

static u32 checksum_compute(const u8* p, u32 n) {
  u32 sum = CHECKSUM_SEED;
  for (u32 i = 0; i < n; ++i) {
    sum = ((sum << 5) | (sum >> 27)) + p[i];
    ++checksum_bytes_seen;
  }
  return sum;
}

int main(void) {
  u32 sum = checksum_compute(checksum_data, sizeof checksum_data);
  sum ^= checksum_bytes_seen;  // 256 unless BSS was left dirty
  *(volatile u32*)CHECKSUM_RESULT_ADDR = sum;
  return (int)sum;
}
