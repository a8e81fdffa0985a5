// The perspective transform (RTPS/RTPT, one vertex at a time) with the
// hardware's division, and the system's projection additions on top.
#include "gte/gte_projection.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "app/netplay.h"
#include "enhance/enhance.h"
#include "gte/gte.h"
#include "gte/gte_internal.h"
#include "gte/pgxp.h"
#include "gte/precision_hooks.h"

// ---- Settings (process-wide) ----

static GteViewTransform s_view;        // all zero: no extra view transform
static bool s_view_active = false;     // enabled and not the identity matrix
static int32_t s_eff_translation[3];   // what the transform adds

// H is multiplied by num/den; equal values mean no scaling.
static int32_t s_fov_num = 1, s_fov_den = 1;
// Factor on the horizontal offset from the screen centre, kept as a reduced fraction.
static int64_t s_squash_num = 1, s_squash_den = 1;
static uint32_t s_unsquash[32];
static int s_unsquash_count = 0;

static int s_far_check = 0;
static int32_t s_far_threshold = 900;
// The smallest depth starts at the maximum so that the first sample replaces it.
static int32_t s_far_smallest = 0x7FFFFFFF, s_far_largest = 0;
static uint32_t s_far_samples = 0, s_far_far_samples = 0;

static int s_dome = 0;
static int64_t s_dome_num = 1, s_dome_den = 1;

// A count of 0 marks a free entry, so site 0 can be recorded like any other.
struct DomeProbeEntry {
  uint32_t site, count, largest;
};
static int s_probe = 0;
static int32_t s_probe_min = 4000;
static DomeProbeEntry s_probe_table[48];

// 4096 is 1.0 in the matrix's 1.12 format.
static bool is_identity(const int32_t m[3][3]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (m[i][j] != (i == j ? 4096 : 0)) return false;
  return true;
}

void gte_save_view_transform(GteViewTransform* out) { *out = s_view; }

// s_view_active decides just whether the matrix is applied. gte_rtp adds the translation on either
// path and tests exact_projection by itself, so a record meant to change nothing needs those
// fields zero too.
void gte_restore_view_transform(const GteViewTransform* in) {
  s_view = *in;
  s_view_active = s_view.enabled != 0 && !is_identity(s_view.matrix);
  memcpy(s_eff_translation, s_view.translation, sizeof s_eff_translation);
}

void gte_save_view_translation(GteViewTranslation* out) {
  out->x = s_eff_translation[0];
  out->y = s_eff_translation[1];
  out->z = s_eff_translation[2];
}

// Writes the translation in both places, so a later gte_save_view_transform returns it as well;
// the matrix and the other fields stay as they were.
void gte_restore_view_translation(const GteViewTranslation* in) {
  s_view.translation[0] = s_eff_translation[0] = in->x;
  s_view.translation[1] = s_eff_translation[1] = in->y;
  s_view.translation[2] = s_eff_translation[2] = in->z;
}

void gte_set_fov_scale(int32_t num, int32_t den) {
  if (num <= 0 || den <= 0) {
    s_fov_num = s_fov_den = 1;
  } else {
    s_fov_num = num;
    s_fov_den = den;
  }
}

// The inverse of the factor on H, because a smaller H widens the view: num 1 and den 2 halve H and
// report 2.0.
double gte_fov_scale() { return (double)s_fov_den / (double)s_fov_num; }

// A missing section or key quietly means 1.0. A video entry of the wrong type makes as_table
// throw, which ends in the same message as a bad number.
double gte_read_fov_scale(const toml::value* settings) {
  if (!settings || !settings->is_table()) return 1.0;
  const char* reason = nullptr;
  // Declared outside the try block because reason may point into it when the message is printed.
  std::string error_text;
  double value = 1.0;
  try {
    const auto& root = settings->as_table();
    auto video = root.find("video");
    if (video == root.end()) return 1.0;
    const auto& table = video->second.as_table();
    auto key = table.find("fov_scale");
    if (key == table.end()) return 1.0;
    const toml::value& v = key->second;
    if (v.is_integer()) value = (double)v.as_integer();
    else if (v.is_floating()) value = v.as_floating();
    else reason = "must be a number";
    // Written as a negated range so that NaN, which fails every comparison, is rejected too.
    if (!reason && !(value > 0.0 && value <= 8.0)) reason = "must be > 0 and <= 8";
  } catch (const std::exception& e) {
    error_text = e.what();
    reason = error_text.c_str();
  }
  if (reason) {
    fprintf(stderr, "veldrun: [video] fov_scale ignored (%s); using 1.0 (faithful)\n", reason);
    return 1.0;
  }
  return value;
}

// Used by the division and by NCLIP's depth check, so both see the same H. With num 3 and den 4, H
// 320 becomes 960 / 4 = 240.
uint32_t gte_scaled_h(uint32_t h) {
  h &= 0xFFFF;
  if (s_fov_num == s_fov_den || h == 0) return h;
  // Netplay gets the plain H whatever the local setting says; the message is printed once per
  // process.
  if (netplay_is_active()) {
    static bool warned = false;
    if (!warned) {
      warned = true;
      fprintf(stderr, "veldrun: fov_scale ignored while netplay is active\n");
    }
    return h;
  }
  int64_t scaled = (int64_t)h * s_fov_num;
  // A nonzero H does not scale down to 0; the smallest result is 1.
  if (scaled < s_fov_den) return 1;
  scaled /= s_fov_den;
  return scaled > 0xFFFF ? 0xFFFFu : (uint32_t)scaled;
}

int32_t gte_set_aspect_squash(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) {
    s_squash_num = s_squash_den = 1;
    return width > 0;
  }
  // The factor is 4:3 divided by the presentation's shape: 1920x1080 gives 4320/5760, reduced to
  // 3/4, and returns 4. A 4:3 size reduces to 1/1, which gte_rtp takes as no squash.
  int64_t num = 4 * (int64_t)height, den = 3 * (int64_t)width;
  int64_t g = std::gcd(num, den);
  s_squash_num = num / g;
  s_squash_den = den / g;
  return (int32_t)s_squash_den;
}

void gte_set_unsquash_funcs(const uint32_t* list, int count) {
  if (!list || count < 1) {
    s_unsquash_count = 0;
    return;
  }
  // Entries past the 32nd are dropped.
  s_unsquash_count = count < 32 ? count : 32;
  // on_unsquash_list compares w.call_site as it stands, so the call site has to arrive in this
  // masked form.
  for (int i = 0; i < s_unsquash_count; ++i) s_unsquash[i] = list[i] & 0x1FFFFFFFu;
}

void gte_set_far_check(int on) { s_far_check = on != 0; }
void gte_set_far_threshold(int32_t value) { s_far_threshold = value; }
int32_t gte_far_threshold() { return s_far_threshold; }

void gte_far_threshold_stats(int32_t* smallest, int32_t* largest, uint32_t* samples,
                             uint32_t* far_samples) {
  if (smallest) *smallest = s_far_samples ? s_far_smallest : 0;
  if (largest) *largest = s_far_largest;
  if (samples) *samples = s_far_samples;
  if (far_samples) *far_samples = s_far_far_samples;
  // The reset happens even if every pointer is null; each call therefore covers the time since the
  // previous one.
  s_far_smallest = 0x7FFFFFFF;
  s_far_largest = 0;
  s_far_samples = 0;
  s_far_far_samples = 0;
}

void gte_set_dome(int on, int32_t width, int32_t height) {
  s_dome = on != 0;
  // The inverse of the squash, and applied just to shapes wider than 4:3: 1920x1080 gives
  // 5760/4320, a widening by 4/3. Any other shape gets 1/1, which disables the dome even when it
  // is switched on.
  if (height > 0 && width > 0 && 4 * (int64_t)height < 3 * (int64_t)width) {
    s_dome_num = 3 * (int64_t)width;
    s_dome_den = 4 * (int64_t)height;
  } else {
    s_dome_num = s_dome_den = 1;
  }
}

void gte_set_dome_probe(int on, int32_t size) {
  s_probe = on != 0;
  // A size of zero or less keeps the earlier minimum depth.
  if (size > 0) s_probe_min = size;
  // Switching off leaves the table in place, so the results can be read afterwards.
  if (s_probe) memset(s_probe_table, 0, sizeof s_probe_table);
}

// Each output array may be null; the return value is the number of entries reported, at most
// capacity.
int gte_dome_probe_funcs(uint32_t* sites, uint32_t* counts, uint32_t* largest, int capacity) {
  int n = 0;
  for (const DomeProbeEntry& e : s_probe_table) {
    if (n >= capacity) break;
    if (e.count == 0) continue;
    if (sites) sites[n] = e.site;
    if (counts) counts[n] = e.count;
    if (largest) largest[n] = e.largest;
    ++n;
  }
  return n;
}

// ---- Division ----

const uint8_t* gte_unr_table() {
  static uint8_t table[257];
  static bool built = false;
  if (!built) {
    for (int i = 0; i < 256; ++i) {
      // Reciprocal seeds for a divisor normalised to 16 bits, stored less 0x101. Entry 0 is 1025 /
      // 2 - 257 = 255 and entry 255 is 514 / 2 - 257 = 0.
      int v = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
      table[i] = (uint8_t)(v > 0 ? v : 0);
    }
    // Index 256 is reachable: a normalised divisor of 0xFFFF gives (0x7FC0 + 0x40) >> 7 = 256.
    table[256] = table[255];
    built = true;
  }
  return table;
}

uint32_t gte_divide(GteWork& w, uint32_t h, uint32_t sz3) {
  // Also catches sz3 = 0, for which the count of leading zeros below would be undefined.
  if (!(h < 2 * sz3)) {
    w.flag |= 1u << 17;
    return 0x1FFFF;
  }
  const uint8_t* unr = gte_unr_table();
  // The shift that brings the top bit of sz3 to bit 15; H gets the same shift, so the quotient is
  // unchanged. It relies on sz3 fitting 16 bits.
  const int z = __builtin_clz(sz3) - 16;  // sz3 >= 1 here
  int64_t n = (int64_t)h << z;
  int64_t d = (int64_t)sz3 << z;
  // Looks up a seed, which the next two lines refine by one Newton-Raphson step. For H 320 and
  // depth 1000 the shift is 6, the divisor 64000, the index 244 and the seed 262; the refined
  // reciprocal is 67109 and the result 20972, against an exact 20971.52.
  int64_t u = unr[((d & 0x7FC0) + 0x40) >> 7] + 0x101;
  d = (0x2000080 - d * u) >> 8;
  d = (0x80 + d * u) >> 8;
  int64_t q = (n * d + 0x8000) >> 16;
  return q > 0x1FFFF ? 0x1FFFFu : (uint32_t)q;
}

// ---- Perspective transform ----

static void far_sample(int32_t sz3, bool* counted) {
  // The squash and dome steps may both sample the same vertex; the flag makes it count once.
  if (*counted) return;
  *counted = true;
  ++s_far_samples;
  if (sz3 < s_far_smallest) s_far_smallest = sz3;
  if (sz3 > s_far_largest) s_far_largest = sz3;
  if (sz3 >= s_far_threshold) ++s_far_far_samples;
}

static bool on_unsquash_list(uint32_t site) {
  for (int i = 0; i < s_unsquash_count; ++i)
    if (s_unsquash[i] == site) return true;
  return false;
}

static void dome_probe_note(uint32_t site, uint32_t sz3) {
  DomeProbeEntry* free_entry = nullptr;
  // The whole table is searched for the site before a free entry is taken, so a site does not get
  // two entries.
  for (DomeProbeEntry& e : s_probe_table) {
    if (e.count != 0 && e.site == site) {
      ++e.count;
      if (sz3 > e.largest) e.largest = sz3;
      return;
    }
    if (e.count == 0 && !free_entry) free_entry = &e;
  }
  if (!free_entry) return;  // table full: the sample is dropped
  free_entry->site = site;
  free_entry->count = 1;
  free_entry->largest = sz3;
}

static inline int16_t sat_screen(GteWork& w, int64_t v, int bit) {
  // Saturates to the screen range -1024 to 1023 and sets the flag bit the caller names, 14 for X
  // and 13 for Y.
  if (v < -0x400) { w.flag |= 1u << bit; return -0x400; }
  if (v > 0x3FF) { w.flag |= 1u << bit; return 0x3FF; }
  return (int16_t)v;
}

// Keeps a 16.16 coordinate within about 4096 pixels either way, well beyond the screen limits, so
// it still tells how far off a saturated vertex lies.
static inline int32_t clamp_shadow(int64_t v) {
  if (v < -0x10000000LL) return -0x10000000;
  if (v > 0x0FFFFFFFLL) return 0x0FFFFFFF;
  return (int32_t)v;
}

// The unrounded field of a screen value: the new SXY2 value is its integer
// part, or lies near it while the value is an ordinary on-screen one.
static bool preserved_fits(int32_t precise, int16_t screen) {
  if ((precise >> 16) == screen) return true;
  const int sign_bits = (screen >> 11) & 3;
  // Values at or next to the saturation limits get no tolerance, since the true position could be
  // far away.
  if (screen < -1023 || screen > 1022 || sign_bits != (screen < 0 ? 3 : 0)) return false;
  const int64_t d = (int64_t)precise - (int64_t)screen * 65536;
  // More than 4 pixels below the integer value or 5 above it is too far: for screen 100 the
  // accepted range lies strictly between 96 and 105.
  return d > -0x40000 && d < 0x50000;
}

// Preserved projection: the division done exactly on the unshifted sums, so
// the screen-vertex record does not inherit IR1/IR2's truncation or the
// hardware's reciprocal. Only for an unsaturated vertex in front of the
// projection plane; a candidate too far from what the guest got is dropped.
static void preserve_projection(const GteWork& w, const int64_t sum[3], uint32_t sz3, uint32_t hs, double ratio,
                                int32_t* px, int32_t* py) {
  const int64_t z_sum = sum[2], z = z_sum >> 12;
  // Equality with the shifted sums proves that neither IR1 nor IR2 was saturated.
  if (w.sf != 12 || w.ir[0] != (sum[0] >> 12) || w.ir[1] != (sum[1] >> 12)) return;
  // Requires an unsaturated division and an unclamped depth. The lower bound of 4096 is a depth of
  // 1, which also rules out dividing by zero.
  if (!((int64_t)hs < 2 * z) || (int64_t)sz3 != z || z_sum < 4096 || z_sum > 0x0FFFFFFF) return;
  // Both sums carry 12 fraction bits, which cancel, leaving 16.16. An X of 100 at depth 1000 with
  // H 320 gives 409600 * 5.12 = 2097152, or 32 pixels.
  const double scale = (double)hs * 65536.0 / (double)z_sum;
  auto limit = [](double v) -> int32_t {
    // Rounds down as the hardware path's shift does, then limits before the cast, since converting
    // an out-of-range double to int32_t is undefined.
    v = std::floor(v);
    if (v < -268435456.0) return -0x10000000;
    if (v > (double)0x0FFFFFFF) return 0x0FFFFFFF;
    return (int32_t)v;
  };
  const int32_t x = limit((double)sum[0] * scale * ratio + (double)w.ofx);
  const int32_t y = limit((double)sum[1] * scale + (double)w.ofy);
  // X and Y stand or fall together; on failure the caller keeps the values it passed in.
  if (!preserved_fits(x, w.sx[2]) || !preserved_fits(y, w.sy[2])) {
    pgxp_count(PGXP_C_PPP_WINDOW_FALLBACK);
    return;
  }
  pgxp_count(PGXP_C_PPP_PRODUCED);
  *px = x;
  *py = y;
}

uint32_t gte_rtp(GteWork& w, int v) {
  const bool hold = pgxp_overlay_hold_active() != 0;
  const int64_t vx = w.vx[v], vy = w.vy[v], vz = w.vz[v];

  // View space: rotation and translation, then the extra render pass's own
  // view transform when one is active.
  int64_t sum[3];
  if (!s_view_active) {
    for (int i = 0; i < 3; ++i)
      sum[i] = gte_mac_row(w, i, (int64_t)w.tr[i] + s_eff_translation[i], w.rt[i], vx, vy, vz);
  } else {
    // All three rows are needed first, because each output row of the view matrix mixes them.
    int64_t raw[3];
    for (int i = 0; i < 3; ++i) raw[i] = gte_mac_row(w, i, w.tr[i], w.rt[i], vx, vy, vz);
    for (int i = 0; i < 3; ++i) {
      __int128 t = (__int128)s_view.matrix[i][0] * raw[0] + (__int128)s_view.matrix[i][1] * raw[1] +
                   (__int128)s_view.matrix[i][2] * raw[2];
      // The product of the 1.12 matrix and the sums has 24 fraction bits. The shift returns it to
      // 12, and the translation, in whole units, is raised to match.
      t = (t >> 12) + (__int128)s_eff_translation[i] * 0x1000;
      // Far outside 44 bits either way: keep the overflow flag meaningful.
      if (t > INT64_MAX / 2) t = INT64_MAX / 2;
      if (t < INT64_MIN / 2) t = INT64_MIN / 2;
      sum[i] = gte_acc44(w, i, (int64_t)t);
    }
  }
  gte_set_mac_ir(w, 0, sum[0], w.lm);
  gte_set_mac_ir(w, 1, sum[1], w.lm);
  // IR3's flag looks at the value shifted by 12 whatever sf says.
  w.mac[2] = (int32_t)(sum[2] >> w.sf);
  const int64_t lo = w.lm ? 0 : -0x8000;
  w.ir[2] = (int16_t)(w.mac[2] < lo ? lo : w.mac[2] > 0x7FFF ? 0x7FFF : w.mac[2]);
  // With sf 0 the flag and IR3 can part ways: a sum of 0x10000 saturates IR3 to 0x7FFF, but
  // shifted it is 16 and sets no flag.
  const int64_t z12 = sum[2] >> 12;
  if (z12 < -0x8000 || z12 > 0x7FFF) w.flag |= 1u << 22;

  // Depth: Z saturated to 16 bits onto the depth FIFO, then the hardware's
  // division H / SZ3.
  int64_t zs = z12;
  if (zs < 0) { w.flag |= 1u << 18; zs = 0; }
  else if (zs > 0xFFFF) { w.flag |= 1u << 18; zs = 0xFFFF; }
  const uint32_t sz3 = (uint32_t)zs;
  // Moves from the oldest entry up; any other order would overwrite a depth before it is copied.
  w.sz[0] = w.sz[1];
  w.sz[1] = w.sz[2];
  w.sz[2] = w.sz[3];
  w.sz[3] = (uint16_t)sz3;
  const uint32_t hs = gte_scaled_h(w.h);
  const uint32_t q = gte_divide(w, hs, sz3);

  // Horizontal scale (never on a native 4:3 picture): the widescreen squash
  // unless the call site is exempt or, with the far check on, the vertex is
  // far; with no squash, the dome widens far vertices.
  int64_t x0 = (int64_t)q * w.ir[0];
  bool squashed = false, domed = false, counted = false;
  const bool ratio_differs = s_squash_num != s_squash_den;
  const bool dome_differs = s_dome && s_dome_num != s_dome_den;
  bool native43 = false;
  // The hook is asked just when a scale would otherwise change the picture.
  if (ratio_differs || dome_differs) native43 = machine_hooks.widescreen_present_native_43() != 0;
  if (ratio_differs && !native43) {
    bool exempt = on_unsquash_list(w.call_site);
    if (s_far_check) {
      far_sample((int32_t)sz3, &counted);
      if ((int32_t)sz3 >= s_far_threshold) exempt = true;
    }
    if (!exempt) {
      // Applied before the screen offset is added, so the picture shrinks towards its centre: at
      // 3/4, a point 40 pixels off centre lands at 30. The 128-bit product cannot overflow.
      x0 = (int64_t)((__int128)x0 * s_squash_num / s_squash_den);
      squashed = true;
    }
  }
  // A vertex exempted from the squash can still be widened here, but none gets both. The far
  // threshold applies even with the far check off.
  if (!squashed && dome_differs && !native43) {
    far_sample((int32_t)sz3, &counted);
    if ((int32_t)sz3 >= s_far_threshold) {
      x0 = (int64_t)((__int128)x0 * s_dome_num / s_dome_den);
      domed = true;
    }
  }

  // Far vertices name their call site to the dome probe.
  if (s_probe && !hold && (int32_t)sz3 >= s_probe_min) dome_probe_note(w.call_site, sz3);

  // Screen position: the extra pass's exact projection when it asks for one,
  // else the hardware's factor; saturated onto the screen FIFO.
  int64_t x, y;
  // Starts from IR1 and IR2 rather than x0, so neither squash nor dome reaches this path. A depth
  // of 0 would divide by zero and takes the hardware factor instead.
  if (s_view.exact_projection && sz3 != 0) {
    int64_t px = (int64_t)w.ir[0] * s_view.scale_x / (int64_t)sz3;
    int64_t py = (int64_t)w.ir[1] * s_view.scale_y / (int64_t)sz3;
    if (s_view.h_reference != 0) {
      // Rescales for an H other than the one the scales were made for: a reference of 320 and a
      // current 240 give 3/4.
      px = px * (int64_t)hs / s_view.h_reference;
      py = py * (int64_t)hs / s_view.h_reference;
    }
    x = px + s_view.offset_x + w.ofx;
    y = py + s_view.offset_y + w.ofy;
  } else {
    x = x0 + w.ofx;
    y = (int64_t)q * w.ir[1] + w.ofy;
  }
  gte_check_mac0(w, x);
  gte_check_mac0(w, y);
  w.sx[0] = w.sx[1]; w.sy[0] = w.sy[1];
  w.sx[1] = w.sx[2]; w.sy[1] = w.sy[2];
  w.sx[2] = sat_screen(w, x >> 16, 14);
  w.sy[2] = sat_screen(w, y >> 16, 13);

  // The precision-geometry records of this vertex (none while tracking is
  // off or an overlay holds them).
  if (!hold) {
    const uint32_t sxy = (uint32_t)(uint16_t)w.sx[2] | ((uint32_t)(uint16_t)w.sy[2] << 16);
    // Start from the hardware-style result; preserve_projection replaces it if its own candidate
    // fits.
    int32_t px = clamp_shadow(x), py = clamp_shadow(y);
    if (!s_view.exact_projection && pgxp_preserve_projection() && pgxp_tracking_active()) {
      double ratio = 1.0;
      if (squashed) ratio = (double)s_squash_num / (double)s_squash_den;
      else if (domed) ratio = (double)s_dome_num / (double)s_dome_den;
      preserve_projection(w, sum, sz3, hs, ratio, &px, &py);
    }
    if (pgxp_tracking_active()) pgxp_push_screen_vertex(px, py, sz3, sxy);
    // Requires sf 12 and no lower limit at zero, so that MAC1 and MAC2 are in the same whole units
    // as z12.
    if (gte_projection_correction() && w.sf == 12 && !w.lm) {
      double ratio = 1.0;
      if (squashed) ratio = (double)s_squash_num / (double)s_squash_den;
      else if (domed) ratio = (double)s_dome_num / (double)s_dome_den;
      const double zf = (double)z12;
      // The offsets are multiplied by depth so that a later division by it yields pixels: X 100, H
      // 320, depth 1000 and an offset of 160 give 192000, and so 192. The last argument, half of
      // H, is the depth at which the division saturates.
      pgxp_set_projected_homogeneous((float)((double)w.mac[0] * hs * ratio + zf * w.ofx / 65536.0),
                                     (float)((double)w.mac[1] * hs + zf * w.ofy / 65536.0),
                                     (float)zf, (float)(hs / 2.0));
    }
    // Outside the tracking tests: within this function, just the overlay hold keeps a vertex out
    // of the cache.
    gte_vertex_cache_write(w.sx[2], w.sy[2], px, py);
  }
  return q;
}
