// GTE transform capture: records the rotation and translation of every
// RTPS/RTPT of a frame, matches them with the previous frame's, and during a
// replay pass substitutes a transform interpolated between the two.
#include "gte/gte_capture.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "gte/gte.h"
#include "present/present.h"

namespace {

// Records the rotation, translation and input vertices of each RTPS and RTPT while a capture is
// the active one, and during a render pass swaps in a pose between the previous frame's and this
// one's. gte_capture_hook does both jobs: it appends entries while recording and looks them up
// while replaying. Between the two, gte_capture_end_record pairs new entries with old ones and
// decides which may move. The order is begin record, end record, then a begin and end of replay
// for each extra pass. A single global pointer names the active capture.
struct Transform {
  uint32_t rt[4];  // control registers 0-3
  uint32_t rt33;
  int32_t tr[3];
};

struct Entry {
  uint64_t key;
  uint32_t v[6];  // VXY0, VZ0, VXY1, VZ1, VXY2, VZ2
  uint32_t call_site;
  uint32_t cmd;
  Transform cur;
  Transform prev;
  // Set by gte_capture_end_record when prev holds a matched pose close enough to blend; the hook
  // leaves entries with 0 at their own pose.
  uint8_t allowed;
};

}  // namespace

struct GteCapture {
  uint32_t capacity;
  Entry* current;
  Entry* previous;
  uint32_t count, prev_count;
  // One mark per entry, so that duplicates with equal keys are each taken once: marks for the
  // previous frame's entries while matching, for the current ones while replaying.
  uint8_t* used;
  std::unordered_multimap<uint64_t, uint32_t> map;
  double fraction;
  uint8_t recording, replaying, match_possible;
  uint32_t overflows;
  GteCaptureStats stats;
  GteCapture* next;
};

namespace {

GteCapture* s_list = nullptr;
GteCapture* s_active = nullptr;

void activate(GteCapture* c) {
  s_active = c;
  gte_set_capture_hook(gte_capture_hook);
}
void deactivate(GteCapture* c) {
  // Ending a capture that another has since replaced must leave the newer one's hook in place.
  if (s_active != c) return;
  s_active = nullptr;
  gte_set_capture_hook(nullptr);
}

uint64_t make_key(uint32_t site, uint32_t cmd, const uint32_t v[6], bool rtpt) {
  uint64_t h = 0x14650FB0739D0383ull;
  auto mix = [&h](uint32_t w) { h = (h ^ w) * 0x100000001B3ull; };
  mix(site);
  mix(cmd);
  mix(v[0]);
  mix(v[1] & 0xFFFF);
  // RTPS reads one vertex, so words 2 to 5 stay out of its key; odd words are Z values, of which
  // the low 16 bits count.
  if (rtpt)
    for (int i = 2; i < 6; ++i) mix((i & 1) ? (v[i] & 0xFFFF) : v[i]);
  return h;
}

void read_transform(const CpuContext* cpu, Transform* t) {
  const GteRegisters* r = gte_regs(const_cast<CpuContext*>(cpu));
  memcpy(t->rt, r->ctrl, sizeof t->rt);
  // Masked so that the byte comparisons of whole transforms see equal matrices as equal whatever
  // the upper half of the register holds.
  t->rt33 = r->ctrl[GTE_RT33] & 0xFFFF;
  for (int i = 0; i < 3; ++i) t->tr[i] = (int32_t)r->ctrl[GTE_TRX + i];
}

void unpack(const Transform& t, double m[9]) {
  const uint32_t* c = t.rt;
  const int16_t e[9] = {(int16_t)c[0], (int16_t)(c[0] >> 16), (int16_t)c[1], (int16_t)(c[1] >> 16), (int16_t)c[2],
                        (int16_t)(c[2] >> 16), (int16_t)c[3], (int16_t)(c[3] >> 16), (int16_t)t.rt33};
  for (int i = 0; i < 9; ++i) m[i] = e[i];
}

void pack(const int32_t e[9], Transform* t) {
  t->rt[0] = (uint16_t)e[0] | ((uint32_t)(uint16_t)e[1] << 16);
  t->rt[1] = (uint16_t)e[2] | ((uint32_t)(uint16_t)e[3] << 16);
  t->rt[2] = (uint16_t)e[4] | ((uint32_t)(uint16_t)e[5] << 16);
  t->rt[3] = (uint16_t)e[6] | ((uint32_t)(uint16_t)e[7] << 16);
  t->rt33 = (uint16_t)e[8];
}

bool is_rotation(const double m[9]) {
  for (int r = 0; r < 3; ++r) {
    const double len = std::sqrt(m[3 * r] * m[3 * r] + m[3 * r + 1] * m[3 * r + 1] + m[3 * r + 2] * m[3 * r + 2]);
    if (std::fabs(len - 4096.0) > 163.84) return false;
  }
  for (int a = 0; a < 3; ++a)
    for (int b = a + 1; b < 3; ++b) {
      const double d = m[3 * a] * m[3 * b] + m[3 * a + 1] * m[3 * b + 1] + m[3 * a + 2] * m[3 * b + 2];
      if (std::fabs(d) > 0.05 * 4096.0 * 4096.0) return false;
    }
  return true;
}

double det(const double m[9]) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

void to_quat(const double m[9], double q[4]) {
  const double a[9] = {m[0] / 4096, m[1] / 4096, m[2] / 4096, m[3] / 4096, m[4] / 4096,
                       m[5] / 4096, m[6] / 4096, m[7] / 4096, m[8] / 4096};
  const double tr = a[0] + a[4] + a[8];
  // The branches keep s, four times one quaternion component, well above zero, as the others are
  // divided by it. The identity has trace 3, so s is 4 and q is 1, 0, 0, 0.
  if (tr > 0) {
    const double s = std::sqrt(tr + 1.0) * 2;
    q[0] = 0.25 * s, q[1] = (a[7] - a[5]) / s, q[2] = (a[2] - a[6]) / s, q[3] = (a[3] - a[1]) / s;
  } else if (a[0] > a[4] && a[0] > a[8]) {
    const double s = std::sqrt(1.0 + a[0] - a[4] - a[8]) * 2;
    q[0] = (a[7] - a[5]) / s, q[1] = 0.25 * s, q[2] = (a[1] + a[3]) / s, q[3] = (a[2] + a[6]) / s;
  } else if (a[4] > a[8]) {
    const double s = std::sqrt(1.0 + a[4] - a[0] - a[8]) * 2;
    q[0] = (a[2] - a[6]) / s, q[1] = (a[1] + a[3]) / s, q[2] = 0.25 * s, q[3] = (a[5] + a[7]) / s;
  } else {
    const double s = std::sqrt(1.0 + a[8] - a[0] - a[4]) * 2;
    q[0] = (a[3] - a[1]) / s, q[1] = (a[2] + a[6]) / s, q[2] = (a[5] + a[7]) / s, q[3] = 0.25 * s;
  }
  // Rows up to 4 per cent off unit length give a quaternion off unit length too, which from_quat
  // does not correct.
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (int i = 0; i < 4; ++i) q[i] /= n;
}

void from_quat(const double q[4], double m[9]) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  const double a[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                       2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                       2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
  for (int i = 0; i < 9; ++i) m[i] = a[i] * 4096.0;
}

// Rounds halves away from zero and clamps, since pack keeps just the low 16 bits: 40000 becomes
// 32767 where a plain cast would turn negative.
int32_t limit16(double v) {
  const double r = std::round(v);
  return (int32_t)(r < -32768 ? -32768 : (r > 32767 ? 32767 : r));
}

}  // namespace

// Rotation interpolation of two GTE matrices: spherical for two rotations of
// the same handedness within the largest angle, entry by entry for others
// that stay within 4096 of each other; 0 when neither applies.
static int interp_rotation(const Transform& prev, const Transform& cur, double t, double largest, int32_t out[9]) {
  double a[9], b[9];
  unpack(prev, a);
  unpack(cur, b);
  if (largest <= 0) largest = M_PI;
  if (is_rotation(a) && is_rotation(b) && (det(a) > 0) == (det(b) > 0)) {
    const bool mirrored = det(a) < 0;
    // Quaternions cannot express a reflection. Negating the third row of both matrices makes them
    // proper rotations, and the same row is negated back after blending.
    if (mirrored)
      for (int i = 6; i < 9; ++i) a[i] = -a[i], b[i] = -b[i];
    double qa[4], qb[4];
    to_quat(a, qa);
    to_quat(b, qb);
    double dot = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
    // q and -q are the same rotation; flipping one when the dot product is negative takes the
    // shorter way round.
    if (dot < 0) {
      for (double& v : qb) v = -v;
      dot = -dot;
    }
    if (dot > 1) dot = 1;
    const double half = std::acos(dot);
    // The dot product gives half the angle between the poses, hence the doubling. A pair past the
    // limit is refused, with no fall-back to the linear blend below.
    if (2 * half > largest) return 0;
    double q[4];
    if (half < 1e-9) {
      memcpy(q, qb, sizeof q);
    } else {
      // The weights for poses 0.8 radians apart at t = 0.5: half is 0.4, so both are sin(0.2) /
      // sin(0.4), about 0.51.
      const double s = std::sin(half), wa = std::sin((1 - t) * half) / s, wb = std::sin(t * half) / s;
      for (int i = 0; i < 4; ++i) q[i] = wa * qa[i] + wb * qb[i];
    }
    double m[9];
    from_quat(q, m);
    if (mirrored)
      for (int i = 6; i < 9; ++i) m[i] = -m[i];
    for (int i = 0; i < 9; ++i) out[i] = limit16(m[i]);
    return 1;
  }
  // Scaled, sheared or differently handed matrices arrive here. An entry going from 1000 to 3000
  // gives 1500 at t = 0.25.
  for (int i = 0; i < 9; ++i)
    if (std::fabs(a[i] - b[i]) > 4096) return 0;
  for (int i = 0; i < 9; ++i) out[i] = limit16(a[i] + (b[i] - a[i]) * t);
  return 1;
}

GteCapture* gte_capture_create(uint32_t capacity) {
  if (capacity == 0 || capacity > 0x40000) return nullptr;
  GteCapture* c = new GteCapture{};
  c->capacity = capacity;
  c->current = (Entry*)calloc(capacity, sizeof(Entry));
  c->previous = (Entry*)calloc(capacity, sizeof(Entry));
  c->used = (uint8_t*)calloc(capacity, 1);
  if (!c->current || !c->previous || !c->used) {
    free(c->current);
    free(c->previous);
    free(c->used);
    delete c;
    return nullptr;
  }
  c->fraction = 1.0;
  c->next = s_list;
  s_list = c;
  return c;
}

void gte_capture_destroy(GteCapture* c) {
  if (!c) return;
  // Must come before the frees: the hook would otherwise keep using this capture.
  deactivate(c);
  for (GteCapture** p = &s_list; *p; p = &(*p)->next)
    if (*p == c) {
      *p = c->next;
      break;
    }
  free(c->current);
  free(c->previous);
  free(c->used);
  delete c;
}

void gte_capture_reset(GteCapture* c) {
  if (!c) return;
  deactivate(c);
  c->count = c->prev_count = 0;
  memset(c->used, 0, c->capacity);
  c->map.clear();
  c->stats = {};
  c->overflows = 0;
  c->recording = c->replaying = c->match_possible = 0;
}

void gte_capture_reset_all() {
  for (GteCapture* c = s_list; c; c = c->next) gte_capture_reset(c);
  s_active = nullptr;
  gte_set_capture_hook(nullptr);
}

void gte_capture_begin_record(GteCapture* c) {
  if (!c || render_pass_active) return;
  Entry* t = c->previous;
  c->previous = c->current;
  c->current = t;
  c->prev_count = c->count;
  c->count = 0;
  c->stats = {};
  c->overflows = 0;
  c->recording = 1;
  activate(c);
}

static void rebuild_map(GteCapture* c, const Entry* entries, uint32_t n) {
  c->map.clear();
  for (uint32_t i = 0; i < n; ++i) c->map.emplace(entries[i].key, i);
}

static bool same_inputs(const Entry& a, const Entry& b) {
  return a.key == b.key && a.call_site == b.call_site && a.cmd == b.cmd && !memcmp(a.v, b.v, sizeof a.v);
}

void gte_capture_end_record(GteCapture* c, int steps, int32_t distance) {
  if (!c) return;
  c->recording = 0;
  deactivate(c);
  c->stats.entries = c->count;
  // The map indexes the previous frame for matching and is rebuilt over the current one at the
  // end, for the hook.
  rebuild_map(c, c->previous, c->prev_count);
  const bool overflowed = c->overflows != 0;
  if (steps >= 1 && steps <= 8 && c->match_possible && !overflowed) {
    memset(c->used, 0, c->capacity);
    for (uint32_t i = 0; i < c->count; ++i) {
      Entry& e = c->current[i];
      e.allowed = 0;
      int64_t best_d = -1;
      uint32_t best = 0;
      auto range = c->map.equal_range(e.key);
      for (auto it = range.first; it != range.second; ++it) {
        const Entry& p = c->previous[it->second];
        if (c->used[it->second] || !same_inputs(e, p)) continue;
        double pm[9], cm[9];
        unpack(p.cur, pm);
        unpack(e.cur, cm);
        double d = 0;
        // Matrix differences are divided by 16, so a change of 4096 weighs like a move of 256
        // units.
        for (int k = 0; k < 9; ++k) d += ((pm[k] - cm[k]) / 16) * ((pm[k] - cm[k]) / 16);
        for (int k = 0; k < 3; ++k) d += (double)(p.cur.tr[k] - e.cur.tr[k]) * (double)(p.cur.tr[k] - e.cur.tr[k]);
        if (best_d < 0 || d < (double)best_d) {
          best_d = (int64_t)d;
          best = it->second;
        }
      }
      if (best_d < 0) {
        ++c->stats.unmatched;
        continue;
      }
      // Claimed even if the pair is rejected below, so no later entry can take it.
      c->used[best] = 1;
      e.prev = c->previous[best].cur;
      bool far = false;
      // The limit is per axis and grows with steps: distance 500 over 2 steps allows 1000
      // inclusive.
      for (int k = 0; k < 3; ++k)
        if (std::llabs((int64_t)e.cur.tr[k] - e.prev.tr[k]) > (int64_t)distance * steps) far = true;
      int32_t probe[9];
      // Neither refusal in interp_rotation depends on t, so a pass at 0.5 holds for the fraction
      // used in replay, as long as the hook passes the same 1.2.
      if (far || !interp_rotation(e.prev, e.cur, 0.5, 1.2, probe)) {
        ++c->stats.rejected;
        continue;
      }
      e.allowed = 1;
      ++c->stats.matched;
      if (memcmp(&e.prev, &e.cur, sizeof(Transform)) != 0) ++c->stats.changed;
    }
  } else {
    // Entries keep the allowed = 0 they were recorded with, so a replay leaves them alone.
    c->stats.unmatched += c->count;
  }
  // An overflowed or empty recording is no basis for the next frame, which then goes unmatched as
  // well.
  c->match_possible = !overflowed && c->count > 0;
  rebuild_map(c, c->current, c->count);
  memset(c->used, 0, c->capacity);
}

void gte_capture_begin_replay(GteCapture* c, uint32_t fraction) {
  if (!c || !render_pass_active) return;
  // Each pass consumes the marks afresh, so one recording can serve several replays.
  memset(c->used, 0, c->capacity);
  c->fraction = (double)(fraction < 0x10000 ? fraction : 0x10000) / 65536.0;
  c->stats.substitutions = 0;
  c->replaying = 1;
  activate(c);
}

void gte_capture_end_replay(GteCapture* c) {
  if (!c) return;
  c->replaying = 0;
  deactivate(c);
}

void gte_capture_stats(const GteCapture* c, GteCaptureStats* out) {
  if (!out) return;
  *out = c ? c->stats : GteCaptureStats{};
}

uint64_t gte_capture_key(uint32_t call_site, uint32_t cmd, const uint32_t v[6]) {
  const uint32_t n = cmd & 0x3F;
  return make_key(call_site, cmd, v, n == GTE_CMD_RTPT);
}

int gte_capture_hook(CpuContext* cpu, uint32_t cmd) {
  GteCapture* c = s_active;
  const uint32_t number = cmd & 0x3F;
  if (!c || (number != GTE_CMD_RTPS && number != GTE_CMD_RTPT)) return 0;
  // A replay left open past its render pass is closed here, before it could alter ordinary
  // commands.
  if (c->replaying && !render_pass_active) {
    c->replaying = 0;
    deactivate(c);
    return 0;
  }
  const GteRegisters* r = gte_regs(cpu);
  Entry e{};
  const bool rtpt = number == GTE_CMD_RTPT;
  e.v[0] = r->data[GTE_VXY0];
  e.v[1] = r->data[GTE_VZ0] & 0xFFFF;
  if (rtpt) {
    e.v[2] = r->data[GTE_VXY1];
    e.v[3] = r->data[GTE_VZ1] & 0xFFFF;
    e.v[4] = r->data[GTE_VXY2];
    e.v[5] = r->data[GTE_VZ2] & 0xFFFF;
  }
  // Drops the top three address bits: 0x80012340 and 0x00012340 count as one call site.
  e.call_site = cpu->gpr[31] & 0x1FFFFFFFu;
  e.cmd = cmd;
  e.key = make_key(e.call_site, cmd, e.v, rtpt);
  read_transform(cpu, &e.cur);
  if (!render_pass_active && c->recording) {
    if (c->count >= c->capacity) {
      ++c->overflows;
      ++c->stats.overflows;
    } else {
      c->current[c->count++] = e;
    }
    return 0;
  }
  if (!render_pass_active || !c->replaying) return 0;
  auto range = c->map.equal_range(e.key);
  for (auto it = range.first; it != range.second; ++it) {
    Entry& m = c->current[it->second];
    // The pass must repeat the recorded transform exactly; a command with other values goes
    // through unchanged.
    if (c->used[it->second] || !same_inputs(m, e) || memcmp(&m.cur, &e.cur, sizeof(Transform)) != 0) continue;
    c->used[it->second] = 1;
    if (!m.allowed || memcmp(&m.prev, &m.cur, sizeof(Transform)) == 0) return 0;
    Transform out = m.cur;
    int32_t rot[9];
    const bool rotated = interp_rotation(m.prev, m.cur, c->fraction, 1.2, rot) != 0;
    if (rotated) {
      pack(rot, &out);
      for (int k = 0; k < 3; ++k)
        out.tr[k] = (int32_t)std::round((double)m.prev.tr[k] + ((double)m.cur.tr[k] - m.prev.tr[k]) * c->fraction);
    }
    GteRegisters* w = gte_regs(cpu);
    memcpy(w->ctrl, out.rt, sizeof out.rt);
    w->ctrl[GTE_RT33] = (uint32_t)(int32_t)(int16_t)out.rt33;
    for (int k = 0; k < 3; ++k) w->ctrl[GTE_TRX + k] = (uint32_t)out.tr[k];
    ++c->stats.substitutions;
    // 1 tells gte_execute to put the saved registers back after the command.
    return 1;
  }
  return 0;
}
