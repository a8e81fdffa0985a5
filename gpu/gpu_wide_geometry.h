// Widescreen geometry services of the GPU front end that the widescreen engine calls.
#pragma once
#include <cstdint>

// A view half-angle (4096 units per turn) widened for `extra` columns beyond
// each edge of a 320-column picture; 1..1023, or the angle itself when extra <= 0.
int32_t gpu_widen_view_angle(int32_t angle, int32_t extra);
