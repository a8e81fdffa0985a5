// STAND-INS for services of other subsystems that the configuration code
// calls: the compiled-text guard of page tracking, the mod plan, the
// shell's disc-serial map, video timing, presentation and the OpenGL
// presenter. They are declared under their final names; each body in
// standin_services.cpp is a small, weak test double. Remove a declaration and its
// body when the owning subsystem lands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The compiled-text guard takes ownership of image (malloc'd).

// Mod plan (mod_private_disc_path is declared in mods/mods.h).
const std::string& mod_private_disc_path();
int mod_internal_lines();

// Shell: the expected game ID of a disc image.
std::string app_map_disc_serial(const char* disc_path, const char* default_id);

// Video timing.
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/vblank.h"

// Presentation and the OpenGL presenter.
void present_match_host_refresh(int force, int second);
bool set_interpolation(int blend_mode, int rate_a, int rate_b, int interpolation,
                       double guest_hz, int blend_type);

// ---- Test controls of the stand-ins ----
void standin_mod_set(const char* private_disc, int internal_lines);
// Stem (upper-case) -> ID pairs; an empty map gives the default ID back.
void standin_disc_serial_map_clear();
void standin_disc_serial_map_add(const char* stem_upper, const char* id);
int standin_present_match_calls();
int standin_set_interpolation_calls();
double standin_set_interpolation_last_hz();
