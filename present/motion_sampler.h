// Guest-object motion sampler: samples chosen objects in guest RAM once per
// guest frame, pairs each with its sample of an earlier frame, drops pairs
// that moved implausibly far, and interpolates between the two frames (back
// into guest RAM, or as an answer for one object). Rotations go the short
// way on the unit-quaternion sphere, everything else linearly.
#pragma once
#include <cstdint>

// Object layouts in guest RAM.
enum MotionType : uint8_t {
  MOTION_TRANSFORM = 1,         // 3x3 s16 1.12 matrix at +0..+16, s32 translation at +20/+24/+28
  MOTION_TRANSFORM_KEEP = 2,    // as 1; the matrix is taken from the current frame
  MOTION_VECTOR32 = 3,          // three s32 at +0/+4/+8
  MOTION_VECTOR16 = 4,          // three s16 at +0/+2/+4
  MOTION_ANGLES = 5,            // three s16 angles, 4096 = one turn
  MOTION_VALUE32 = 6,           // one s32 at +0
  MOTION_MATRIX = 7,            // 3x3 s16 1.12 matrix, no translation
};

struct MotionSample {
  uint32_t address;
  uint32_t tag;    // caller's; a pair needs equal tags
  uint32_t order;  // running number within its buffer: the later of two duplicates wins
  uint8_t type;
  int32_t data[12];  // matrix elements first (types 1, 2, 7), then translation; else the values
};
static_assert(sizeof(MotionSample) == 64, "MotionSample is 64 bytes");

struct MotionPair {
  uint32_t previous_index;
  uint32_t current_index;
};

struct MotionSampler {
  uint32_t capacity;
  MotionSample* buffers[2];
  uint32_t count[2];
  uint32_t frame[2];
  uint32_t valid[2];
  uint32_t sorted[2];
  uint32_t current;
  uint32_t previous_valid;
  MotionPair* pairs;
  uint32_t pair_count;
  uint32_t frame_gap;
};

struct MotionMatchLimits {
  double max_distance;  // per guest frame; 0 or less: unlimited
  double max_angle;     // radians; 0 or less: pi
};

struct MotionMatchReport {
  uint32_t samples;    // current buffer after deduplication
  uint32_t pairs;      // accepted
  uint32_t rejected;   // matched but moved too far
  uint32_t unmatched;  // current samples without a partner
  uint32_t frame_gap;
};

// The value of one object in the layout of its type.
struct MotionValue {
  int32_t matrix[9];       // types 1, 2, 7
  int32_t translation[3];  // types 1, 2
  int32_t vector[3];       // types 3, 4, 5
  int32_t value;           // type 6
};

// Null for capacity 0 or when memory runs out (nothing stays allocated).
MotionSampler* motion_sampler_create(uint32_t capacity);
void motion_sampler_destroy(MotionSampler* s);
void motion_sampler_reset(MotionSampler* s);
void motion_sampler_begin_frame(MotionSampler* s, uint32_t frame);
// 0 for a bad type, no started frame or a full buffer.
int motion_sampler_sample(MotionSampler* s, uint32_t type, uint32_t address, uint32_t tag);
// Sorts, deduplicates and pairs; returns the pair count. report may be null.
uint32_t motion_sampler_match(MotionSampler* s, const MotionMatchLimits* limits, MotionMatchReport* report);
// Writes every pair interpolated at x (0 = previous frame, 1 = current) back to guest RAM.
void motion_sampler_apply(MotionSampler* s, double x);
// 1: matched, out interpolated at x; 0: found but unmatched, out holds the
// current value; -1: not found or no started frame.
int motion_sampler_query(MotionSampler* s, uint32_t type, uint32_t address, double x, MotionValue* out);

// One pair's values at x into out (same layout as MotionSample::data).
void motion_sample_interpolate(const MotionSample* previous, const MotionSample* current, double x, int32_t out[12]);

// Interpolates two 1.12 matrices; 0 when it had to give b unchanged (a
// mirrored and an unmirrored rotation, too large an angle, or elements too far apart).
int rotation_interpolate(const int32_t a[9], const int32_t b[9], double x, double max_angle, int32_t out[9]);
// Rows of length 4096 within 4 % and nearly perpendicular.
int rotation_is_orthonormal(const int32_t m[9]);
// Unit quaternion (x, y, z, w) of a proper rotation in 1.12.
void rotation_to_quaternion(const int32_t m[9], double q[4]);

// FNV-1a 32 over a, b and c as 12 little-endian bytes.
uint32_t motion_key_hash(uint32_t a, uint32_t b, uint32_t c);
