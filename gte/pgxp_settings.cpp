// The four precision features resolved at start-up from the player's
// settings, a precision mod's request and the environment, and applied.
#include <cstdlib>

#include "gpu/gpu.h"
#include "gte/pgxp.h"

namespace {

// Merges three sources into the final feature switches. A mod's request waits in one static slot
// until the apply step takes it, so it must be made before that step runs. For each feature a set
// environment variable wins; otherwise the request or the player's setting can turn it on, and a
// precision lock silences only the player's setting. Culling has no player setting and further
// conditions.
struct ModRequest {
  int requested, cpu_mode, culling;
};
ModRequest s_request;

// -1 unset; 0 for an empty value or one starting with '0'; else 1.
int env_feature(const char* name) {
  const char* v = getenv(name);
  if (!v) return -1;
  return v[0] && v[0] != '0';
}

}  // namespace

void pgxp_request_from_mod(int enabled, int cpu_mode, int culling) {
  // Normalised first because the next line masks with it: (0, 1, 1) is stored as {0, 0, 0}.
  enabled = enabled != 0;
  s_request = {enabled, enabled && cpu_mode, enabled && culling};
}

void pgxp_clear_mod_request() { s_request = {0, 0, 0}; }

// Reading empties the slot, so a second call returns 0 until a new request arrives. Either pointer
// may be null.
int pgxp_take_mod_request(int* cpu_mode, int* culling) {
  const ModRequest r = s_request;
  s_request = {0, 0, 0};
  if (cpu_mode) *cpu_mode = r.cpu_mode;
  if (culling) *culling = r.culling;
  return r.requested;
}

void pgxp_apply_settings(PgxpSettingsResult* out, const PgxpSettingsInput& in, PgxpSettingsReport* report) {
  int req_cpu = 0, req_cull = 0;
  // Taken even when the environment overrides it, so it cannot leak into a later call.
  const int requested = pgxp_take_mod_request(&req_cpu, &req_cull);
  const int env_geometry = env_feature("PSX_GEOMETRY_CORRECTION");
  const int env_perspective = env_feature("PSX_PERSPECTIVE_TEXTURING");
  const int env_cpu = env_feature("PSX_PGXP_CPU_MODE");
  const int env_culling = env_feature("PSX_PGXP_CULLING");
  const int locked = in.precision_locked != 0;

  PgxpSettingsResult r;
  // With the variable unset, the lock on and no request, a configured 1 gives 0.
  r.geometry = env_geometry >= 0 ? env_geometry : (requested || (in.geometry_correction && !locked));
  if (env_perspective >= 0) r.perspective = env_perspective;
  else r.perspective = locked ? requested : (in.perspective_texturing || requested);
  r.cpu_mode = env_cpu >= 0 ? env_cpu : ((requested && req_cpu) || (in.cpu_mode_setting && !locked));
  // Tested before the environment, so PSX_PGXP_CULLING=1 cannot enable culling in netplay or
  // without geometry correction.
  if (in.netplay || !r.geometry) r.culling = 0;
  else r.culling = env_culling >= 0 ? env_culling : (requested && req_cull);
  r.geometry = r.geometry != 0;
  r.perspective = r.perspective != 0;
  r.cpu_mode = r.cpu_mode != 0;
  r.culling = r.culling != 0;

  // A given 0 stays distinct from no setting, which passes -1.
  pgxp_set_tolerance(in.tolerance_given ? (float)in.tolerance_setting : -1.0f);
  pgxp_set_position_fallback(in.position_fallback_given ? in.position_fallback_setting : 0);
  pgxp_set_preserve_projection(in.preserve_projection_setting);
  pgxp_set_culling(r.culling);
  gte_set_geometry_correction(r.geometry);
  gpu_set_texture_correction(r.perspective);
  pgxp_set_cpu_mode(r.cpu_mode);

  if (out) *out = r;
  if (report) {
    // The player's wishes before lock, request and environment; the env fields below keep -1 for
    // unset.
    report->configured_geometry = in.geometry_correction != 0;
    report->configured_perspective = in.perspective_texturing != 0;
    report->configured_cpu_mode = in.cpu_mode_setting != 0;
    report->env_geometry = env_geometry;
    report->env_perspective = env_perspective;
    report->env_cpu_mode = env_cpu;
    report->env_culling = env_culling;
    report->requested = requested;
    report->request_cpu_mode = req_cpu;
    report->request_culling = req_cull;
  }
}
