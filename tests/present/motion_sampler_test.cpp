// The motion sampler on the machine's guest RAM: deduplication, pairing
// limits, interpolation of each layout and the rotation blend.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "mods/mods.h"
#include "mods/plugin_host_api.h"
#include "present/motion_sampler.h"

namespace {

// Guest address shared by the tests. Guest RAM outlives a single test, so a test that checks
// values writes them before it samples.
constexpr uint32_t kObj = 0x80040000;
constexpr double kPi = 3.14159265358979323846;

// Three s32 at 4-byte steps. The casts keep the two's complement bits of negative values.
void put_vec32(uint32_t a, int32_t x, int32_t y, int32_t z) {
  plugin_write32(a, (uint32_t)x);
  plugin_write32(a + 4, (uint32_t)y);
  plugin_write32(a + 8, (uint32_t)z);
}
// Three s16 at 2-byte steps. The mask keeps the low half, so -10 is stored as 0xFFF6.
void put_s16x3(uint32_t a, int32_t x, int32_t y, int32_t z) {
  plugin_write16(a, (uint32_t)x & 0xFFFF);
  plugin_write16(a + 2, (uint32_t)y & 0xFFFF);
  plugin_write16(a + 4, (uint32_t)z & 0xFFFF);
}
// Nine s16 matrix elements, row by row, fill bytes 0 to 17. The translation starts at 20, not 18,
// because its s32 values need 4-byte alignment; the two bytes between are left unwritten.
void put_transform(uint32_t a, const int32_t m[9], int32_t tx, int32_t ty, int32_t tz) {
  for (int k = 0; k < 9; ++k) plugin_write16(a + 2 * k, (uint32_t)m[k] & 0xFFFF);
  put_vec32(a + 20, tx, ty, tz);
}
// Narrowing to 16 bits before widening restores the sign: 0xF000 reads back as -4096.
int32_t s16_at(uint32_t a) { return (int16_t)(uint16_t)plugin_read16(a); }

// Matrices are in 1.12 fixed point, so 4096 stands for 1.0.
const int32_t kIdentity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const int32_t kRotZ90[9] = {0, -4096, 0, 4096, 0, 0, 0, 0, 4096};
// The negated third row makes the determinant negative, so this is a reflection and no rotation
// can reach it from kIdentity.
const int32_t kMirrored[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, -4096};

// Owns a sampler with room for 8 samples and destroys it at scope end, also when an ASSERT leaves
// the test early.
struct Sampler {
  MotionSampler* s = motion_sampler_create(8);
  ~Sampler() { motion_sampler_destroy(s); }
};

TEST(MotionSampler, CapacityZeroGivesNothing) { EXPECT_EQ(motion_sampler_create(0), nullptr); }

// Types 1 to 7 are the valid range, so 0 and 8 are probed as its neighbours. A refused sample must
// leave no trace, which is why the query for type 4 still answers -1 after the buffer of 2 has
// filled up.
TEST(MotionSampler, RefusesBadTypeUnstartedFrameAndFullBuffer) {
  MotionSampler* s = motion_sampler_create(2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(motion_sampler_sample(s, 3, kObj, 0), 0);  // no frame begun
  MotionValue v;
  EXPECT_EQ(motion_sampler_query(s, 3, kObj, 0.5, &v), -1);
  motion_sampler_begin_frame(s, 1);
  EXPECT_EQ(motion_sampler_sample(s, 0, kObj, 0), 0);
  EXPECT_EQ(motion_sampler_sample(s, 8, kObj, 0), 0);
  EXPECT_EQ(motion_sampler_sample(s, 3, kObj, 0), 1);
  // Same address and tag but another type: this is a separate object and takes the second and last
  // slot.
  EXPECT_EQ(motion_sampler_sample(s, 6, kObj, 0), 1);
  EXPECT_EQ(motion_sampler_sample(s, 4, kObj, 0), 0);
  EXPECT_EQ(motion_sampler_query(s, 4, kObj, 0.5, &v), -1);
  motion_sampler_destroy(s);
}

// Query has three answers: -1 for no such sample, 0 for the current value without a pair, 1 for an
// interpolated value. Here there is no earlier frame, so 0 is the best possible.
TEST(MotionSampler, DuplicateSamplesKeepTheLaterOne) {
  Sampler f;
  motion_sampler_begin_frame(f.s, 1);
  put_vec32(kObj, 1, 2, 3);
  ASSERT_TRUE(motion_sampler_sample(f.s, 3, kObj, 7));
  // Sits between the two samples of kObj, so the duplicates are not neighbours in the buffer when
  // they are resolved.
  ASSERT_TRUE(motion_sampler_sample(f.s, 6, kObj + 0x100, 7));
  put_vec32(kObj, 4, 5, 6);
  ASSERT_TRUE(motion_sampler_sample(f.s, 3, kObj, 7));
  MotionValue v;
  // Unsorted: the newest sample answers.
  EXPECT_EQ(motion_sampler_query(f.s, 3, kObj, 0.5, &v), 0);
  EXPECT_EQ(v.vector[0], 4);
  MotionMatchReport r;
  // Three samples went in and two remain, as the repeated key collapses to its later value. Both
  // count as unmatched for lack of a previous frame.
  motion_sampler_match(f.s, nullptr, &r);
  EXPECT_EQ(r.samples, 2u);
  EXPECT_EQ(r.unmatched, 2u);
  ASSERT_EQ(motion_sampler_query(f.s, 3, kObj, 0.5, &v), 0);
  EXPECT_EQ(v.vector[0], 4);
  EXPECT_EQ(v.vector[2], 6);
}

// A type 3 vector moved between two frames; limits per guest frame.
TEST(MotionSampler, PairsNeedNearFramesEqualTagsAndPlausibleMoves) {
  struct Case {
    const char* name;
    // Difference between the two frame numbers. It also multiplies the distance limit: a move of
    // (7, 8, 0) is 10.63 long, too far for 10 at gap 1 but within 20 at gap 2.
    uint32_t gap;
    int32_t dx, dy, dz;
    uint32_t tag_now;
    // The limit is inclusive, as (6, 8, 0) with length 10 still pairs, and 0 switches it off.
    double max_distance;
    // The one current sample lands in just one of these: paired, rejected for moving too far, or
    // unmatched because no partner was eligible.
    uint32_t pairs, rejected, unmatched;
  } cases[] = {
      {"gap 9 makes no pairs", 9, 0, 0, 0, 1, 10, 0, 0, 1},
      {"gap 8 still pairs", 8, 0, 0, 0, 1, 10, 1, 0, 0},
      {"distance 10 of 10", 1, 6, 8, 0, 1, 10, 1, 0, 0},
      {"distance 10.6 of 10", 1, 7, 8, 0, 1, 10, 0, 1, 0},
      {"gap 2 doubles the limit", 2, 7, 8, 0, 1, 10, 1, 0, 0},
      {"no limit", 1, 100000, 0, 0, 1, 0, 1, 0, 0},
      {"another tag is another object", 1, 0, 0, 0, 2, 10, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sampler f;
    motion_sampler_begin_frame(f.s, 100);
    put_vec32(kObj, 10, 20, 30);
    ASSERT_TRUE(motion_sampler_sample(f.s, 3, kObj, 1));
    motion_sampler_begin_frame(f.s, 100 + c.gap);
    put_vec32(kObj, 10 + c.dx, 20 + c.dy, 30 + c.dz);
    ASSERT_TRUE(motion_sampler_sample(f.s, 3, kObj, c.tag_now));
    MotionMatchLimits lim{c.max_distance, 0};
    MotionMatchReport r;
    EXPECT_EQ(motion_sampler_match(f.s, &lim, &r), c.pairs);
    EXPECT_EQ(r.pairs, c.pairs);
    EXPECT_EQ(r.rejected, c.rejected);
    EXPECT_EQ(r.unmatched, c.unmatched);
    EXPECT_EQ(r.frame_gap, c.gap);
  }
}

TEST(MotionSampler, FirstFrameAndResetMakeNoPairs) {
  Sampler f;
  motion_sampler_begin_frame(f.s, 1);
  put_vec32(kObj, 0, 0, 0);
  motion_sampler_sample(f.s, 3, kObj, 0);
  EXPECT_EQ(motion_sampler_match(f.s, nullptr, nullptr), 0u);
  // Without the reset, frame 2 would pair with frame 1, since type, address and tag are equal and
  // the gap is 1. Frame 3 then shows that pairing resumes from the samples taken after it.
  motion_sampler_reset(f.s);
  motion_sampler_begin_frame(f.s, 2);
  motion_sampler_sample(f.s, 3, kObj, 0);
  EXPECT_EQ(motion_sampler_match(f.s, nullptr, nullptr), 0u);
  motion_sampler_begin_frame(f.s, 3);
  motion_sampler_sample(f.s, 3, kObj, 0);
  EXPECT_EQ(motion_sampler_match(f.s, nullptr, nullptr), 1u);
}

// A full turn is 4096 units. From 4000 to 100 the plain difference is -3900, but the short way is
// +196, so halfway is 4000+98 = 4098. The query returns that unwrapped value; apply stores
// 4098-4096 = 2.
TEST(MotionSampler, AnglesTakeTheShortWayAcrossZero) {
  Sampler f;
  motion_sampler_begin_frame(f.s, 1);
  put_s16x3(kObj, 4000, 10, 2000);
  motion_sampler_sample(f.s, 5, kObj, 0);
  motion_sampler_begin_frame(f.s, 2);
  put_s16x3(kObj, 100, 20, 2100);
  motion_sampler_sample(f.s, 5, kObj, 0);
  ASSERT_EQ(motion_sampler_match(f.s, nullptr, nullptr), 1u);
  MotionValue v;
  ASSERT_EQ(motion_sampler_query(f.s, 5, kObj, 0.5, &v), 1);
  EXPECT_EQ(v.vector[0], 4098);
  EXPECT_EQ(v.vector[1], 15);
  EXPECT_EQ(v.vector[2], 2050);
  motion_sampler_apply(f.s, 0.5);
  EXPECT_EQ(s16_at(kObj), 2);  // kept to 12 bits
  EXPECT_EQ(s16_at(kObj + 2), 15);

  // An angle limit of 90 degrees (1024 units) rejects a turn of 1100.
  Sampler g;
  motion_sampler_begin_frame(g.s, 1);
  put_s16x3(kObj, 0, 0, 0);
  motion_sampler_sample(g.s, 5, kObj, 0);
  motion_sampler_begin_frame(g.s, 2);
  // 2996 is a turn of -1100 by the short way, just beyond the 1024 units that kPi / 2 allows.
  put_s16x3(kObj, 0, 4096 - 1100, 0);
  motion_sampler_sample(g.s, 5, kObj, 0);
  MotionMatchLimits lim{0, kPi / 2};
  MotionMatchReport r;
  EXPECT_EQ(motion_sampler_match(g.s, &lim, &r), 0u);
  EXPECT_EQ(r.rejected, 1u);
}

// One object of each of four types is blended in a single apply. The addresses lie 0x40 or more
// apart, so a write that is too wide for its own layout does not reach the next object unnoticed
// by design of the offsets checked below.
TEST(MotionSampler, ApplyWritesEachLayoutWithItsOwnWidths) {
  Sampler f;
  const uint32_t t1 = kObj, t2 = kObj + 0x40, v16 = kObj + 0x80, v32 = kObj + 0xC0;
  motion_sampler_begin_frame(f.s, 1);
  put_transform(t1, kIdentity, 0, -100, 1000);
  put_transform(t2, kIdentity, 10, 10, 10);
  put_s16x3(v16, -10, 0, 32000);
  plugin_write32(v32, 0xFFFFFF00u);  // -256
  ASSERT_TRUE(motion_sampler_sample(f.s, 1, t1, 0));
  ASSERT_TRUE(motion_sampler_sample(f.s, 2, t2, 0));
  ASSERT_TRUE(motion_sampler_sample(f.s, 4, v16, 0));
  ASSERT_TRUE(motion_sampler_sample(f.s, 6, v32, 0));
  motion_sampler_begin_frame(f.s, 2);
  put_transform(t1, kRotZ90, 100, 100, 1001);
  put_transform(t2, kRotZ90, 20, 30, 40);
  put_s16x3(v16, 10, 0, 32010);
  plugin_write32(v32, 256);
  // The second frame is sampled in another order than the first (t2 comes last), so pairs must be
  // found by key and not by position.
  for (uint32_t a : {t1, v16, v32}) motion_sampler_sample(f.s, a == t1 ? 1 : a == v16 ? 4 : 6, a, 0);
  motion_sampler_sample(f.s, 2, t2, 0);
  ASSERT_EQ(motion_sampler_match(f.s, nullptr, nullptr), 4u);
  motion_sampler_apply(f.s, 0.5);

  // Type 1: 45 degrees about z, translation halfway (nearest integer).
  EXPECT_EQ(s16_at(t1), 2896);
  EXPECT_EQ(s16_at(t1 + 2), -2896);
  EXPECT_EQ(s16_at(t1 + 6), 2896);
  EXPECT_EQ(s16_at(t1 + 16), 4096);
  EXPECT_EQ((int32_t)plugin_read32(t1 + 20), 50);
  EXPECT_EQ((int32_t)plugin_read32(t1 + 24), 0);
  EXPECT_EQ((int32_t)plugin_read32(t1 + 28), 1001);  // 1000.5 rounds away from zero
  // Type 2: the matrix stays the current one.
  EXPECT_EQ(s16_at(t2), 0);
  EXPECT_EQ(s16_at(t2 + 2), -4096);
  EXPECT_EQ((int32_t)plugin_read32(t2 + 20), 15);
  EXPECT_EQ((int32_t)plugin_read32(t2 + 28), 25);
  // Type 4: sign-extended s16.
  EXPECT_EQ(s16_at(v16), 0);
  EXPECT_EQ(s16_at(v16 + 4), 32005);
  // Type 6: one s32.
  EXPECT_EQ((int32_t)plugin_read32(v32), 0);

  MotionValue v;
  // Apply has already overwritten the object in guest RAM, yet at 1.0 the query returns the
  // current frame's matrix and translation: it answers from the samples, not from memory.
  ASSERT_EQ(motion_sampler_query(f.s, 1, t1, 1.0, &v), 1);
  EXPECT_EQ(v.matrix[1], -4096);
  EXPECT_EQ(v.translation[0], 100);
}

// Types 1 and 7 both carry a matrix at the same address, so both are held to the angle limit.
// Matching is repeated on the same frame: pairs refused under the narrow limit must be considered
// afresh under the wide one.
TEST(MotionSampler, TransformsThatTurnTooFarAreRejected) {
  Sampler f;
  motion_sampler_begin_frame(f.s, 1);
  put_transform(kObj, kIdentity, 0, 0, 0);
  motion_sampler_sample(f.s, 1, kObj, 0);
  motion_sampler_sample(f.s, 7, kObj, 0);
  motion_sampler_begin_frame(f.s, 2);
  put_transform(kObj, kRotZ90, 0, 0, 0);
  motion_sampler_sample(f.s, 1, kObj, 0);
  motion_sampler_sample(f.s, 7, kObj, 0);
  // The extra 0.01 radian keeps a 90 degree turn inside the limit if the computed angle comes out
  // slightly high.
  MotionMatchLimits narrow{0, kPi / 4}, wide{0, kPi / 2 + 0.01};
  MotionMatchReport r;
  EXPECT_EQ(motion_sampler_match(f.s, &narrow, &r), 0u);
  EXPECT_EQ(r.rejected, 2u);
  EXPECT_EQ(motion_sampler_match(f.s, &wide, &r), 2u);
}

// The result is 1 when out holds a blend and 0 when it holds b as given. A max_angle of 0 means no
// limit.
TEST(RotationInterpolate, BlendsOnTheSphereOrGivesBUnchanged) {
  // A rotation about x by 30 degrees in 1.12.
  const int32_t rx30[9] = {4096, 0, 0, 0, 3547, -2048, 0, 2048, 3547};
  int32_t out[9];
  struct Case {
    const char* name;
    const int32_t* a;
    const int32_t* b;
    double x, max_angle;
    int ok;
    int32_t expect[9];
  } cases[] = {
      {"identical matrices stay", rx30, rx30, 0.3, 0, 1, {4096, 0, 0, 0, 3547, -2048, 0, 2048, 3547}},
      {"identity to 90 about z, halfway", kIdentity, kRotZ90, 0.5, 0, 1, {2896, -2896, 0, 2896, 2896, 0, 0, 0, 4096}},
      {"x = 0 gives a", kIdentity, kRotZ90, 0, 0, 1, {4096, 0, 0, 0, 4096, 0, 0, 0, 4096}},
      {"mirrored and unmirrored give b", kIdentity, kMirrored, 0.5, 0, 0, {4096, 0, 0, 0, 4096, 0, 0, 0, -4096}},
      {"too large an angle gives b", kIdentity, kRotZ90, 0.5, kPi / 4, 0, {0, -4096, 0, 4096, 0, 0, 0, 0, 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rotation_interpolate(c.a, c.b, c.x, c.max_angle, out), c.ok);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(out[k], c.expect[k]) << k;
  }

  // Both mirrored: blended as rotations, the third row negated back.
  const int32_t mz90[9] = {0, -4096, 0, 4096, 0, 0, 0, 0, -4096};
  ASSERT_EQ(rotation_interpolate(kMirrored, mz90, 0.5, 0, out), 1);
  EXPECT_EQ(out[0], 2896);
  EXPECT_EQ(out[8], -4096);

  // Not rotations: linear when the elements are near, else b.
  const int32_t sa[9] = {2000, 0, 0, 0, 2000, 0, 0, 0, 2000};
  // The largest element difference is 6096-2000 = 4096, which still counts as near, so elements
  // are averaged: (2000+6096)/2 = 4048.
  const int32_t sb[9] = {3000, 100, 0, 0, 2000, 0, 0, 0, 6096};
  ASSERT_EQ(rotation_interpolate(sa, sb, 0.5, 0, out), 1);
  EXPECT_EQ(out[0], 2500);
  EXPECT_EQ(out[1], 50);
  EXPECT_EQ(out[8], 4048);
  // One unit more, 4097, is too far and b comes back unchanged.
  const int32_t sc[9] = {2000, 0, 0, 0, 2000, 0, 0, 0, 6097};
  EXPECT_EQ(rotation_interpolate(sa, sc, 0.5, 0, out), 0);
  EXPECT_EQ(out[8], 6097);
}

// The row length limit is 4096*1.04 = 4259.84, so 4259 passes and 4260 fails. For skew the row
// lengths are fine, but the dot product of the first two rows, 4096*170 = 696320, exceeds
// 0.04*4096*4096 = 671088.
TEST(RotationInterpolate, OrthonormalWithinFourPercent) {
  const int32_t long_row[9] = {4260, 0, 0, 0, 4096, 0, 0, 0, 4096};
  const int32_t ok_row[9] = {4259, 0, 0, 0, 4096, 0, 0, 0, 4096};
  const int32_t skew[9] = {4096, 0, 0, 170, 4092, 0, 0, 0, 4096};  // dot 696320
  EXPECT_TRUE(rotation_is_orthonormal(kIdentity));
  EXPECT_TRUE(rotation_is_orthonormal(ok_row));
  EXPECT_FALSE(rotation_is_orthonormal(long_row));
  EXPECT_FALSE(rotation_is_orthonormal(skew));
}

TEST(MotionKeyHash, IsFnv1aOverTwelveLittleEndianBytes) {
  // The three 32-bit arguments supply the twelve bytes. The fixed result pins both their order and
  // their byte order.
  EXPECT_EQ(motion_key_hash(1, 2, 0xDEADBEEF), 0x89bfd708u);
}

}  // namespace
