// Mod host policies on the display aspect and the pads. Same contract as
// app/mod_policies.h: one line per call, refusals change nothing.
#pragma once
#include <cstdint>

#include "input/pad_feed.h"

// A fixed a:b (1..99 each, at least as wide as 4:3), or with `adaptive` the
// adaptive aspect with a:b as its upper bound.
int host_set_display_aspect(uint32_t a, uint32_t b, int adaptive);
// The same check; only records the aspect.
int host_set_fixed_display_aspect(uint32_t a, uint32_t b);
// Follow the window up to a:b; 0:0 means no bound.
int host_set_adaptive_aspect(uint32_t a, uint32_t b);
int host_set_controller_mode(uint32_t player, uint32_t mode);
int host_set_controller_presentation(uint32_t player, ControllerPolicyFn callback, uint32_t initial_mode,
                                     uint32_t flag);
// Start-up: adaptive off with a 16:9 bound, controller policies and overrides cleared.
void host_display_policies_reset();
