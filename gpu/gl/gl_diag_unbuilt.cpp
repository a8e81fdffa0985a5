// Not built yet: the OpenGL renderer's temporal blend. Neutral answers until
// the real code links: no blend, so the debug commands report it as off. The
// issue that builds it deletes this file.
#include "gpu/gl/gl.h"

void interpolation_diag(int* enabled, int* suspended, int* history, double* host_hz, double* target_hz,
                        uint64_t* swaps) {
  if (enabled) *enabled = 0;
  if (suspended) *suspended = 0;
  if (history) *history = 0;
  if (host_hz) *host_hz = 0.0;
  if (target_hz) *target_hz = 0.0;
  if (swaps) *swaps = 0;
}

void interpolation_source_diag(int* source_is_flip, uint32_t* flip_period, uint64_t* captures,
                               uint64_t* duplicates) {
  if (source_is_flip) *source_is_flip = 0;
  if (flip_period) *flip_period = 0;
  if (captures) *captures = 0;
  if (duplicates) *duplicates = 0;
}
