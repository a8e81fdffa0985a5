/*
 * Pushes six values into a four-slot ring and checks which remain and how they are numbered.
 */
#include "platform/ring.h"

#include <gtest/gtest.h>

TEST(DiagRing, KeepsNewestWindowWithSequenceNumbers) {
  static DiagRing<int, 4> ring;  // zero-initialised like the program's static rings
  EXPECT_EQ(ring.count(), 0u);
  for (int i = 0; i < 6; i++) ring.push(i * 10);
  EXPECT_EQ(ring.total(), 6u);
  EXPECT_EQ(ring.count(), 4u);
  // Numbering starts at 0, so six pushes leave 2 to 5.
  EXPECT_EQ(ring.oldest(), 2u);
  EXPECT_EQ(ring.newest(), 5u);
  int out[8];
  ASSERT_EQ(ring.copy_out(out, 8), 4u);
  EXPECT_EQ(out[0], 20);
  EXPECT_EQ(out[3], 50);
  // A short buffer gets the newest entries.
  ASSERT_EQ(ring.copy_out(out, 2), 2u);
  EXPECT_EQ(out[0], 40);
  EXPECT_EQ(out[1], 50);
}
