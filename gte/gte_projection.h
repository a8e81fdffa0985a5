// Projection additions of the perspective transform (RTPS/RTPT): the extra
// view transform of the extra render passes, the field-of-view scale of H, the
// widescreen squash with its exempt call sites, the dome widening of distant
// vertices and the exact-division projection. All settings are process-wide.
#pragma once
#include <cstdint>

#include <toml.hpp>

// 76-byte record saved and restored around each extra render pass.
struct GteViewTransform {
  int32_t enabled;
  int32_t matrix[3][3];     // 1.12 fixed point, row by row
  int32_t translation[3];   // GTE translation units
  int32_t exact_projection;
  int32_t h_reference;      // 0, or the H that scale_x/scale_y were made for
  int32_t scale_x, scale_y;
  int32_t offset_x, offset_y;  // 16.16
};
static_assert(sizeof(GteViewTransform) == 76);

struct GteViewTranslation {
  int32_t x, y, z;
};

void gte_save_view_transform(GteViewTransform* out);
void gte_restore_view_transform(const GteViewTransform* in);
void gte_save_view_translation(GteViewTranslation* out);
void gte_restore_view_translation(const GteViewTranslation* in);

// Field-of-view scale of H: non-positive num or den means off (1/1).
void gte_set_fov_scale(int32_t num, int32_t den);
// The field-of-view scale in force (den / num; 1.0 when off).
double gte_fov_scale();
// The [video] fov_scale of the parsed settings (null: none): 1.0 unless a
// number with 0 < value <= 8; a rejected value is reported on stderr.
double gte_read_fov_scale(const toml::value* settings);
// H after the field-of-view scale (H' of the division and the side records).
uint32_t gte_scaled_h(uint32_t h);

// Horizontal squash for a width:height presentation; 4:3 (or non-positive
// sizes) means off. Returns the reduced denominator, or whether width > 0
// when switched off by a non-positive size.
int32_t gte_set_aspect_squash(int32_t width, int32_t height);
// Call sites (masked to 29 bits) whose transforms keep the unsquashed X.
void gte_set_unsquash_funcs(const uint32_t* list, int count);

void gte_set_far_check(int on);
void gte_set_far_threshold(int32_t value);
int32_t gte_far_threshold();
// Reports and resets the SZ3 statistics (smallest is 0 without samples).
void gte_far_threshold_stats(int32_t* smallest, int32_t* largest, uint32_t* samples,
                             uint32_t* far_samples);

// Widening of distant vertices for presentations wider than 4:3.
void gte_set_dome(int on, int32_t width, int32_t height);
// Probe of distant-vertex call sites; turning it on clears the table.
void gte_set_dome_probe(int on, int32_t size);
int gte_dome_probe_funcs(uint32_t* sites, uint32_t* counts, uint32_t* largest, int capacity);
