// The words the kernel writes at its vectors: the runtime computes each
// vector's target from the first two words (LUI, ADDIU) and the register field
// of the second, so the stub must decode back to exactly its target.
#include <gtest/gtest.h>

#include <cstdint>

extern "C" {
#include "guest/bios/kernel/vectors.h"
}

namespace {

// The runtime's reading of a vector pair.
uint32_t decoded_target(const unsigned int* w) {
  return (w[0] << 16) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w[1] & 0xFFFF)));
}

TEST(BiosVectors, StubWordsForKnownTargets) {
  struct Case {
    unsigned reg;
    uint32_t target;
    unsigned int words[4];
  } cases[] = {
      {VEC_REG_K0, 0x80001234u, {0x3C1A8000u, 0x275A1234u, 0x03400008u, 0}},
      // Low half with its top bit set: the upper half is rounded up.
      {VEC_REG_K0, 0x8000F000u, {0x3C1A8001u, 0x275AF000u, 0x03400008u, 0}},
      {VEC_REG_T0, 0x80000600u, {0x3C088000u, 0x25080600u, 0x01000008u, 0}},
      {VEC_REG_T0, 0x80008000u, {0x3C088001u, 0x25088000u, 0x01000008u, 0}},
  };
  for (const Case& c : cases) {
    unsigned int w[4];
    vector_stub_words(w, c.reg, c.target);
    for (int i = 0; i < 4; i++) EXPECT_EQ(w[i], c.words[i]) << std::hex << c.target << " word " << i;
  }
}

TEST(BiosVectors, EveryKernelTargetDecodesBack) {
  for (uint32_t target = 0x80000500u; target < 0x80009000u; target += 4) {
    for (unsigned reg : {VEC_REG_K0, VEC_REG_T0}) {
      unsigned int w[4];
      vector_stub_words(w, reg, target);
      ASSERT_EQ(decoded_target(w), target);
      ASSERT_EQ((w[1] >> 16) & 31, reg);  // the register the runtime sets
      ASSERT_EQ((w[1] >> 21) & 31, reg);
      ASSERT_EQ(w[0] >> 26, 0x0Fu);       // LUI
      ASSERT_EQ(w[1] >> 26, 0x09u);       // ADDIU
      ASSERT_EQ(w[2], (reg << 21) | 8u);  // JR reg
      ASSERT_EQ(w[3], 0u);
    }
  }
}

}  // namespace
