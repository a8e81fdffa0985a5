/*
 * Records guest objects into two buffers that swap roles at each new frame, then blends between
 * the older and newer record of the same object. Call motion_sampler_begin_frame first,
 * motion_sampler_sample per object next, then motion_sampler_match, which sorts both buffers and
 * fills the pair list that motion_sampler_apply and motion_sampler_query read. Pairs hold buffer
 * indices, so they must be dropped when the buffers swap or are sorted again. The rotation
 * functions near the end need no sampler and work on matrices where 4096 is 1.0.
 */
#include "present/motion_sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mods/mods.h"
#include "mods/plugin_host_api.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

int32_t s16(uint32_t v) { return (int32_t)(int16_t)(uint16_t)v; }

int32_t nearest(double v) { return (int32_t)std::llround(v); }

// Subtracts in double because the difference of two s32 values can overflow an int32_t.
int32_t lerp_value(int32_t previous, int32_t current, double x) {
  return nearest(((double)current - (double)previous) * x + (double)previous);
}

int has_matrix(uint8_t type) { return type == MOTION_TRANSFORM || type == MOTION_TRANSFORM_KEEP || type == MOTION_MATRIX; }

// Values of a sample that take part in the distance test, and where they start.
int value_span(uint8_t type, int* first) {
  switch (type) {
    case MOTION_TRANSFORM:
    case MOTION_TRANSFORM_KEEP: *first = 9; return 3;
    case MOTION_VECTOR32:
    case MOTION_VECTOR16:
    case MOTION_ANGLES: *first = 0; return 3;
    case MOTION_VALUE32: *first = 0; return 1;
    default: *first = 0; return 0;
  }
}

// Reduces an angle difference to the short way round, -2047..2048. From 4000 to 100 the raw
// difference is -3900, which becomes 196: forward across zero.
int32_t wrap_angle(int32_t d) {
  d &= 0xFFF;
  return d > 2048 ? d - 4096 : d;
}

double determinant(const int32_t m[9]) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// Negating the third row flips the determinant's sign, which turns a mirrored matrix into a proper
// rotation that a quaternion can hold. A second call undoes it.
void unmirror(int32_t m[9]) {
  for (int k = 6; k < 9; ++k) m[k] = -m[k];
}

void quaternion_to_matrix(const double q[4], int32_t out[9]) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                       2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                       2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
  for (int k = 0; k < 9; ++k) out[k] = nearest(std::clamp(r[k] * 4096.0, -32768.0, 32767.0));
}

// Elements close enough to blend linearly when the matrices are no rotations.
int elements_close(const int32_t a[9], const int32_t b[9]) {
  for (int k = 0; k < 8; ++k)
    if (std::abs((int64_t)b[k] - a[k]) > 4096) return 0;
  return std::abs((int64_t)b[8] - a[8]) < 4097;
}

// Angle between two proper (or both mirrored) rotations; 2 pi when exactly one is mirrored.
double rotation_angle(const int32_t a[9], const int32_t b[9]) {
  int32_t ca[9], cb[9];
  std::memcpy(ca, a, sizeof ca);
  std::memcpy(cb, b, sizeof cb);
  const int ma = determinant(ca) < 0, mb = determinant(cb) < 0;
  if (ma != mb) return 2 * kPi;
  if (ma) unmirror(ca);
  if (mb) unmirror(cb);
  double qa[4], qb[4];
  rotation_to_quaternion(ca, qa);
  rotation_to_quaternion(cb, qb);
  const double m = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
  // q and -q are the same rotation, hence the absolute value, which also caps the result at pi.
  // The min keeps rounding from driving acos into NaN.
  return 2 * std::acos(std::min(1.0, std::fabs(m)));
}

// max_angle counts only when both matrices are rotations; others are judged by elements_close
// alone. The default of pi accepts two rotations of equal handedness whatever their angle, and
// refuses mixed handedness.
int matrix_within(const int32_t a[9], const int32_t b[9], double max_angle) {
  if (rotation_is_orthonormal(a) && rotation_is_orthonormal(b))
    return rotation_angle(a, b) <= (max_angle > 0 ? max_angle : kPi);
  return elements_close(a, b);
}

// The order field breaks ties because std::sort is not stable: among equal keys the highest order
// comes last, and sort_buffer keeps the last.
int sample_less(const MotionSample& a, const MotionSample& b) {
  if (a.address != b.address) return a.address < b.address;
  if (a.type != b.type) return a.type < b.type;
  return a.order < b.order;
}

int same_key(const MotionSample& a, const MotionSample& b) { return a.address == b.address && a.type == b.type; }

// Must rank address before type just as sample_less does; the merge in motion_sampler_match and
// the binary search in motion_sampler_query rely on it.
int key_compare(const MotionSample& a, const MotionSample& b) {
  if (a.address != b.address) return a.address < b.address ? -1 : 1;
  if (a.type != b.type) return a.type < b.type ? -1 : 1;
  return 0;
}

// Sort by key and keep only the latest sample of each key.
void sort_buffer(MotionSampler* s, uint32_t which) {
  if (s->sorted[which]) return;
  MotionSample* b = s->buffers[which];
  const uint32_t n = s->count[which];
  std::sort(b, b + n, [](const MotionSample& x, const MotionSample& y) { return sample_less(x, y) != 0; });
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (kept > 0 && same_key(b[kept - 1], b[i]))
      b[kept - 1] = b[i];
    else
      b[kept++] = b[i];
  }
  s->count[which] = kept;
  s->sorted[which] = 1;
}

int pair_accepted(const MotionSample& p, const MotionSample& c, double allowed, double max_angle) {
  const uint8_t type = c.type;
  if (type == MOTION_ANGLES) {
    // Converts radians to angle units: pi / 4 gives 512. Without a limit, 2048 admits everything,
    // as wrap_angle returns nothing larger in size. Each axis is tested on its own.
    const double limit = max_angle > 0 ? max_angle * 4096.0 / (2 * kPi) : 2048.0;
    for (int k = 0; k < 3; ++k)
      if (std::fabs((double)wrap_angle(c.data[k] - p.data[k])) > limit) return 0;
    return 1;
  }
  int first = 0;
  const int n = value_span(type, &first);
  if (n > 0 && allowed >= 0) {
    double sum = 0;
    for (int k = first; k < first + n; ++k) {
      const double d = (double)c.data[k] - (double)p.data[k];
      sum += d * d;
    }
    if (std::sqrt(sum) > allowed) return 0;
  }
  // MOTION_TRANSFORM_KEEP is left out: its matrix is not blended, so only its translation decides.
  if (type == MOTION_TRANSFORM || type == MOTION_MATRIX) return matrix_within(p.data, c.data, max_angle);
  return 1;
}

// Halfwords are sign-extended so that blending can work in plain int32_t. The matrix ends before
// +18 and the translation starts at +20, so one halfword is skipped.
void read_sample(MotionSample* out, uint8_t type, uint32_t a) {
  int32_t* d = out->data;
  switch (type) {
    case MOTION_TRANSFORM:
    case MOTION_TRANSFORM_KEEP:
      for (int k = 0; k < 9; ++k) d[k] = s16(plugin_read16(a + 2 * k));
      for (int k = 0; k < 3; ++k) d[9 + k] = (int32_t)plugin_read32(a + 20 + 4 * k);
      break;
    case MOTION_VECTOR32:
      for (int k = 0; k < 3; ++k) d[k] = (int32_t)plugin_read32(a + 4 * k);
      break;
    case MOTION_VECTOR16:
    case MOTION_ANGLES:
      for (int k = 0; k < 3; ++k) d[k] = s16(plugin_read16(a + 2 * k));
      break;
    case MOTION_VALUE32: d[0] = (int32_t)plugin_read32(a); break;
    case MOTION_MATRIX:
      for (int k = 0; k < 9; ++k) d[k] = s16(plugin_read16(a + 2 * k));
      break;
  }
}

void write_values(uint8_t type, uint32_t a, const int32_t d[12]) {
  switch (type) {
    case MOTION_TRANSFORM:
      for (int k = 0; k < 9; ++k) plugin_write16(a + 2 * k, (uint32_t)d[k] & 0xFFFF);
      for (int k = 0; k < 3; ++k) plugin_write32(a + 20 + 4 * k, (uint32_t)d[9 + k]);
      break;
    case MOTION_TRANSFORM_KEEP:  // the matrix stays the game's own
      for (int k = 0; k < 3; ++k) plugin_write32(a + 20 + 4 * k, (uint32_t)d[9 + k]);
      break;
    case MOTION_VECTOR32:
      for (int k = 0; k < 3; ++k) plugin_write32(a + 4 * k, (uint32_t)d[k]);
      break;
    case MOTION_VECTOR16:
      for (int k = 0; k < 3; ++k) plugin_write16(a + 2 * k, (uint32_t)d[k] & 0xFFFF);
      break;
    case MOTION_ANGLES:
      // Blended angles can run past a full turn; the mask brings them back to 0..4095, so 4098 is
      // stored as 2.
      for (int k = 0; k < 3; ++k) plugin_write16(a + 2 * k, (uint32_t)d[k] & 0xFFF);
      break;
    case MOTION_VALUE32: plugin_write32(a, (uint32_t)d[0]); break;
    case MOTION_MATRIX:
      for (int k = 0; k < 9; ++k) plugin_write16(a + 2 * k, (uint32_t)d[k] & 0xFFFF);
      break;
  }
}

void to_value(uint8_t type, const int32_t d[12], MotionValue* out) {
  std::memset(out, 0, sizeof *out);
  if (has_matrix(type)) std::memcpy(out->matrix, d, sizeof out->matrix);
  if (type == MOTION_TRANSFORM || type == MOTION_TRANSFORM_KEEP) std::memcpy(out->translation, d + 9, sizeof out->translation);
  if (type == MOTION_VECTOR32 || type == MOTION_VECTOR16 || type == MOTION_ANGLES) std::memcpy(out->vector, d, sizeof out->vector);
  if (type == MOTION_VALUE32) out->value = d[0];
}

}  // namespace

// calloc leaves valid at zero, so motion_sampler_sample refuses to record until
// motion_sampler_begin_frame has run. The pair list needs only capacity entries because a current
// sample joins at most one pair.
MotionSampler* motion_sampler_create(uint32_t capacity) {
  if (capacity == 0) return nullptr;
  MotionSampler* s = (MotionSampler*)std::calloc(1, sizeof(MotionSampler));
  if (!s) return nullptr;
  s->capacity = capacity;
  s->buffers[0] = (MotionSample*)std::calloc(capacity, sizeof(MotionSample));
  s->buffers[1] = (MotionSample*)std::calloc(capacity, sizeof(MotionSample));
  s->pairs = (MotionPair*)std::calloc(capacity, sizeof(MotionPair));
  if (!s->buffers[0] || !s->buffers[1] || !s->pairs) {
    motion_sampler_destroy(s);
    return nullptr;
  }
  return s;
}

void motion_sampler_destroy(MotionSampler* s) {
  if (!s) return;
  std::free(s->buffers[0]);
  std::free(s->buffers[1]);
  std::free(s->pairs);
  std::free(s);
}

// Forgets both frames but keeps the memory. Pairs can form again only after two more frames have
// begun.
void motion_sampler_reset(MotionSampler* s) {
  if (!s) return;
  s->count[0] = s->count[1] = 0;
  s->valid[0] = s->valid[1] = 0;
  s->previous_valid = 0;
  s->pair_count = 0;
  s->frame_gap = 0;
}

void motion_sampler_begin_frame(MotionSampler* s, uint32_t frame) {
  if (!s) return;
  // Must be read before the swap, while current still names the frame that now becomes the
  // previous one.
  s->previous_valid = s->valid[s->current];
  s->current ^= 1;
  s->count[s->current] = 0;
  s->frame[s->current] = frame;
  s->valid[s->current] = 1;
  s->sorted[s->current] = 0;
  s->pair_count = 0;
  s->frame_gap = 0;
}

// Reads guest RAM at once, so later changes there do not affect the sample. Sampling one object
// twice uses two entries until motion_sampler_match merges them.
int motion_sampler_sample(MotionSampler* s, uint32_t type, uint32_t address, uint32_t tag) {
  if (!s || type < MOTION_TRANSFORM || type > MOTION_MATRIX) return 0;
  const uint32_t c = s->current;
  if (!s->valid[c] || s->count[c] >= s->capacity) return 0;
  MotionSample* out = &s->buffers[c][s->count[c]];
  std::memset(out, 0, sizeof *out);
  out->address = address;
  out->tag = tag;
  out->order = s->count[c];
  out->type = (uint8_t)type;
  read_sample(out, (uint8_t)type, address);
  ++s->count[c];
  // The new entry sits at the end, out of key order, so motion_sampler_query must fall back to its
  // linear search.
  s->sorted[c] = 0;
  return 1;
}

uint32_t motion_sampler_match(MotionSampler* s, const MotionMatchLimits* limits, MotionMatchReport* report) {
  MotionMatchReport r{};
  if (!s) {
    if (report) *report = r;
    return 0;
  }
  s->pair_count = 0;
  s->frame_gap = 0;
  const uint32_t c = s->current, p = c ^ 1;
  if (!s->valid[c]) {
    if (report) *report = r;
    return 0;
  }
  sort_buffer(s, c);
  r.samples = s->count[c];
  // Starts at the full count and drops for each partner found, accepted or not, so samples = pairs
  // + rejected + unmatched.
  r.unmatched = r.samples;
  const double max_distance = limits ? limits->max_distance : 0;
  const double max_angle = limits ? limits->max_angle : 0;
  if (s->previous_valid && s->valid[p]) {
    // Unsigned, so a frame number that steps back by one wraps to a huge gap and fails the range
    // test, as does 0 for a repeated frame. A refused gap is still reported.
    const uint32_t gap = s->frame[c] - s->frame[p];
    s->frame_gap = gap;
    if (gap >= 1 && gap <= 8) {
      sort_buffer(s, p);
      const double allowed = max_distance > 0 ? gap * max_distance : -1;
      const MotionSample* cb = s->buffers[c];
      const MotionSample* pb = s->buffers[p];
      uint32_t i = 0, j = 0;
      // Merges two key-sorted lists. Keys are unique after sort_buffer, so both sides advance
      // after a match; otherwise the smaller key has no partner and is passed over.
      while (i < s->count[p] && j < s->count[c]) {
        const int k = key_compare(pb[i], cb[j]);
        if (k < 0) {
          ++i;
        } else if (k > 0) {
          ++j;
        } else {
          if (pb[i].tag == cb[j].tag) {
            --r.unmatched;
            if (pair_accepted(pb[i], cb[j], allowed, max_angle))
              s->pairs[s->pair_count++] = MotionPair{i, j};
            else
              ++r.rejected;
          }
          ++i;
          ++j;
        }
      }
    }
  }
  r.pairs = s->pair_count;
  r.frame_gap = s->frame_gap;
  if (report) *report = r;
  return s->pair_count;
}

void motion_sample_interpolate(const MotionSample* previous, const MotionSample* current, double x, int32_t out[12]) {
  // Gives fields that are not blended their current value, such as the matrix of
  // MOTION_TRANSFORM_KEEP.
  std::memcpy(out, current->data, sizeof current->data);
  switch (current->type) {
    case MOTION_TRANSFORM:
    case MOTION_MATRIX:
      // The angle limit was applied when the pair was accepted, so 2 pi, more than any measured
      // turn, switches that test off here.
      rotation_interpolate(previous->data, current->data, x, 2 * kPi, out);
      if (current->type == MOTION_TRANSFORM)
        for (int k = 9; k < 12; ++k) out[k] = lerp_value(previous->data[k], current->data[k], x);
      break;
    case MOTION_TRANSFORM_KEEP:
      for (int k = 9; k < 12; ++k) out[k] = lerp_value(previous->data[k], current->data[k], x);
      break;
    case MOTION_ANGLES:
      // Adds part of the short way to the previous angle: 4000 to 100 at x = 0.5 is 4000 + 98 =
      // 4098. write_values reduces that to 2, while motion_sampler_query returns 4098.
      for (int k = 0; k < 3; ++k)
        out[k] = nearest(wrap_angle(current->data[k] - previous->data[k]) * x + previous->data[k]);
      break;
    case MOTION_VECTOR32:
    case MOTION_VECTOR16:
      for (int k = 0; k < 3; ++k) out[k] = lerp_value(previous->data[k], current->data[k], x);
      break;
    case MOTION_VALUE32: out[0] = lerp_value(previous->data[0], current->data[0], x); break;
  }
}

// Blends from the stored samples, not from guest RAM, so repeated calls with different x do not
// build on each other. Objects without a pair are not written.
void motion_sampler_apply(MotionSampler* s, double x) {
  if (!s || !s->valid[s->current]) return;
  const MotionSample* cb = s->buffers[s->current];
  const MotionSample* pb = s->buffers[s->current ^ 1];
  for (uint32_t i = 0; i < s->pair_count; ++i) {
    const MotionSample& c = cb[s->pairs[i].current_index];
    int32_t v[12];
    motion_sample_interpolate(&pb[s->pairs[i].previous_index], &c, x, v);
    write_values(c.type, c.address, v);
  }
}

int motion_sampler_query(MotionSampler* s, uint32_t type, uint32_t address, double x, MotionValue* out) {
  if (!s || !out || !s->valid[s->current]) return -1;
  const uint32_t c = s->current;
  const MotionSample* b = s->buffers[c];
  const uint32_t n = s->count[c];
  MotionSample key{};
  key.address = address;
  key.type = (uint8_t)type;
  int64_t found = -1;
  if (s->sorted[c]) {
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const int k = key_compare(b[mid], key);
      if (k == 0) {
        found = mid;
        break;
      }
      if (k < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
  } else {
    // An unsorted buffer may hold duplicates; searching from the end finds the latest one.
    for (uint32_t i = n; i-- > 0;)
      if (same_key(b[i], key)) {
        found = i;
        break;
      }
  }
  if (found < 0) return -1;
  for (uint32_t i = 0; i < s->pair_count; ++i) {
    if (s->pairs[i].current_index != (uint32_t)found) continue;
    int32_t v[12];
    motion_sample_interpolate(&s->buffers[c ^ 1][s->pairs[i].previous_index], &b[found], x, v);
    to_value(b[found].type, v, out);
    return 1;
  }
  to_value(b[found].type, b[found].data, out);
  return 0;
}

// Both limits are 4 %: 163.84 of 4096 for a row's length, 671088.64 of 4096 * 4096 for a dot
// product. The determinant's sign is not tested, so mirrored matrices pass too.
int rotation_is_orthonormal(const int32_t m[9]) {
  for (int r = 0; r < 3; ++r) {
    const double x = m[3 * r], y = m[3 * r + 1], z = m[3 * r + 2];
    if (std::fabs(std::sqrt(x * x + y * y + z * z) - 4096.0) > 163.84) return 0;
  }
  for (int r = 0; r < 3; ++r)
    for (int t = r + 1; t < 3; ++t) {
      const double dot = (double)m[3 * r] * m[3 * t] + (double)m[3 * r + 1] * m[3 * t + 1] + (double)m[3 * r + 2] * m[3 * t + 2];
      if (std::fabs(dot) > 671088.64) return 0;
    }
  return 1;
}

// Each branch takes one component from the diagonal and divides by four times it, chosen to keep
// the divisor away from zero. Identity has trace 3, so s = 4 and w = 1; a half turn about x has
// trace -1 and takes the second branch with x = 1.
void rotation_to_quaternion(const int32_t mi[9], double q[4]) {
  double m[9];
  for (int k = 0; k < 9; ++k) m[k] = mi[k] / 4096.0;
  const double trace = m[0] + m[4] + m[8];
  double x, y, z, w;
  if (trace > 0) {
    const double s = 2 * std::sqrt(trace + 1);
    w = s / 4;
    x = (m[7] - m[5]) / s;
    y = (m[2] - m[6]) / s;
    z = (m[3] - m[1]) / s;
  } else if (m[0] > m[4] && m[0] > m[8]) {
    const double s = 2 * std::sqrt(std::max(0.0, 1 + m[0] - m[4] - m[8]));
    w = (m[7] - m[5]) / s;
    x = s / 4;
    y = (m[1] + m[3]) / s;
    z = (m[2] + m[6]) / s;
  } else if (m[4] > m[8]) {
    const double s = 2 * std::sqrt(std::max(0.0, 1 + m[4] - m[0] - m[8]));
    w = (m[2] - m[6]) / s;
    x = (m[1] + m[3]) / s;
    y = s / 4;
    z = (m[5] + m[7]) / s;
  } else {
    const double s = 2 * std::sqrt(std::max(0.0, 1 + m[8] - m[0] - m[4]));
    w = (m[3] - m[1]) / s;
    x = (m[2] + m[6]) / s;
    y = (m[5] + m[7]) / s;
    z = s / 4;
  }
  const double len = std::sqrt(x * x + y * y + z * z + w * w);
  // A zero or non-finite length falls back to the identity, so the result is a usable rotation
  // even then.
  if (len > 0 && std::isfinite(len)) {
    x /= len, y /= len, z /= len, w /= len;
  } else {
    x = y = z = 0, w = 1;
  }
  q[0] = x, q[1] = y, q[2] = z, q[3] = w;
}

int rotation_interpolate(const int32_t a[9], const int32_t b[9], double x, double max_angle, int32_t out[9]) {
  if (rotation_is_orthonormal(a) && rotation_is_orthonormal(b)) {
    int32_t ca[9], cb[9];
    std::memcpy(ca, a, sizeof ca);
    std::memcpy(cb, b, sizeof cb);
    const int ma = determinant(ca) < 0, mb = determinant(cb) < 0;
    if (ma != mb) {
      std::memcpy(out, b, 9 * sizeof(int32_t));
      return 0;
    }
    // Handedness is equal here, so both are mirrored; both become proper rotations and the blend
    // is mirrored back at the end.
    if (ma) unmirror(ca), unmirror(cb);
    double qa[4], qb[4];
    rotation_to_quaternion(ca, qa);
    rotation_to_quaternion(cb, qb);
    const double m = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
    const double theta = std::acos(std::min(1.0, std::fabs(m)));
    // theta is the angle between the quaternions, which is half the turn between the rotations.
    if (2 * theta > (max_angle > 0 ? max_angle : kPi)) {
      std::memcpy(out, b, 9 * sizeof(int32_t));
      return 0;
    }
    // Negating qb keeps its rotation but brings it to the near side of the sphere; without this
    // the blend would go the long way.
    if (m < 0)
      for (double& v : qb) v = -v;
    double wa = 1 - x, wb = x;
    // Spherical weights: a quarter turn has theta = pi / 4, and x = 0.5 makes both about 0.541.
    // Near zero the quotient tends to 0 / 0, so the linear weights stay.
    if (theta > 1e-6) {
      wa = std::sin((1 - x) * theta) / std::sin(theta);
      wb = std::sin(x * theta) / std::sin(theta);
    }
    double q[4];
    for (int k = 0; k < 4; ++k) q[k] = wa * qa[k] + wb * qb[k];
    // Linear weights leave the blend slightly off the sphere.
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (len > 0)
      for (double& v : q) v /= len;
    quaternion_to_matrix(q, out);
    if (ma) unmirror(out);
    return 1;
  }
  // Reached when at least one matrix is no rotation, for example a scaled one. Elements are then
  // blended directly if none differs by more than 1.0.
  if (elements_close(a, b)) {
    for (int k = 0; k < 9; ++k) out[k] = lerp_value(a[k], b[k], x);
    return 1;
  }
  std::memcpy(out, b, 9 * sizeof(int32_t));
  return 0;
}

// Shifts take the bytes low first, so the hash does not depend on the host's byte order. Argument
// order matters: swapping a and b changes the byte sequence.
uint32_t motion_key_hash(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = 2166136261u;
  const uint32_t words[3] = {a, b, c};
  for (uint32_t w : words)
    for (int k = 0; k < 4; ++k) {
      h ^= (w >> (8 * k)) & 0xFF;
      h *= 16777619u;
    }
  return h;
}
