// Video commands: the scale, window and surface facts, the texture-pack
// session report and switches, the dynamic-resolution governor and the
// OpenGL renderer's runtime scale steps.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/cmd_handlers.h"
#include "debug/dbg.h"
#include "debug/dbg_internal.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_diag_entry.h"
#include "gpu/gl/gl_dynres.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "textures/texpack.h"

namespace {
// A copy of the callback table. Any pointer in it may be null, so the commands test each one
// before the call and fall back to zeros or to an answer without the governor.
DbgVideoSource s_video = {};

// Kinds other than 1 and 2 are reported as software.
const char* backend_name(int kind) { return kind == 1 ? "opengl" : kind == 2 ? "vulkan" : "software"; }

// The CPU-side VRAM brought up to date with the renderer's finished work.
void sync_cpu() {
  gl_sync_render_thread("dynres_check");
  gl_sync_cpu_vram();
}

// Folds the 1024 by 512 pixels row by row into a 64-bit FNV-style hash: xor a byte, then multiply.
// The low byte goes in before the high byte, so host byte order does not matter. It reads the CPU
// copy, so sync_cpu has to run first for rendered pixels to count.
uint64_t vram_hash() {
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t y = 0; y < 512; y++)
    for (uint32_t x = 0; x < 1024; x++) {
      const uint16_t p = gpu_vram_pixel_checked(x, y);
      h = (h ^ (p & 0xFFu)) * 0x100000001B3ull;
      h = (h ^ (uint32_t)(p >> 8)) * 0x100000001B3ull;
    }
  return h;
}
}  // namespace

// The struct is copied, so the caller's need not outlive the call, but the functions it points to
// must stay callable until the source is replaced. Null detaches them all.
void dbg_set_video_source(const DbgVideoSource* source) {
  if (source)
    s_video = *source;
  else
    s_video = DbgVideoSource{};
}

void cmd_video_info(int id, const char*) {
  int32_t lines = 0, scale = 0, supersample = 0, supersampled = 0, ww = 0, wh = 0, dw = 0, dh = 0;
  if (s_video.video_info) s_video.video_info(&lines, &scale, &supersample, &supersampled, &ww, &wh, &dw, &dh);
  int32_t enabled = 0, level = 0, floor = 0, ceiling = 0;
  if (s_video.dynres_info) s_video.dynres_info(&enabled, &level, &floor, &ceiling);
  int32_t si[21];
  const int gl = scale_info(si);
  DisplayGeometry g = {};
  gpu_get_display_geometry(&g);
  const int effective = gpu_backend_scale();
  int aspect_num = 4, aspect_den = 3;
  get_display_aspect(&aspect_num, &aspect_den);
  // A scale below 1 counts as 1, so a 240-line display gives 240 lines at scale 0 or 1 and 960 at
  // scale 4.
  const uint32_t internal_lines = (uint32_t)(effective > 1 ? effective : 1) * (uint32_t)g.height;
  // The arguments match the format by position only, and si is read out of index order (3 before
  // 2), so a new field must be added at the same place in both lists. floor is sent as 0 while
  // dynamic resolution is off, and hidpi_window is 1 when a known window size differs from the
  // drawable size.
  dbg_replyf(
      "{\"id\":%d,\"ok\":true,\"dynamic\":%d,\"level\":%d,\"floor\":%d,\"alloc_scale\":%d,\"backend\":\"%s\","
      "\"preset\":%d,\"reference_lines\":%d,\"requested_scale\":%d,\"effective_scale\":%d,\"texture_filter\":%d,"
      "\"internal_lines\":%u,\"gl\":%d,\"gl_max_dim\":%d,\"gl_max_scale\":%d,\"gl_swap_interval\":%d,"
      "\"gl_clamp_reason\":%d,\"gl_alloc_retries\":%d,\"gl_budget_mib\":%d,\"fbo_w\":%d,\"fbo_h\":%d,"
      "\"hidpi_window\":%d,\"window_w\":%d,\"window_h\":%d,\"drawable_w\":%d,\"drawable_h\":%d,\"display_x\":%u,"
      "\"display_y\":%u,\"display_w\":%u,\"display_h\":%u,\"hr_scale\":%d,\"windowed\":%d,\"hires_window_x\":%d,"
      "\"hires_window_w\":%d,\"hires_fbo_w\":%d,\"hires_fbo_h\":%d,\"hires_window_grows\":%d,"
      "\"hires_window_tiles\":%d,\"hires_window_mib\":%d,\"aspect_num\":%d,\"aspect_den\":%d}",
      id, enabled, level, enabled ? floor : 0, gl ? si[11] : 0, backend_name(gpu_backend_kind()), supersample,
      lines, si[0], effective, gpu_backend_texture_filter(), internal_lines, gl, si[3], si[2], get_swap_interval(),
      si[4], si[5], si[6], si[7], si[8], (dw != ww || dh != wh) && ww > 0 ? 1 : 0, ww, wh, dw, dh,
      (uint32_t)g.display_x, (uint32_t)g.display_y, (uint32_t)g.width, (uint32_t)g.height, si[11], si[12], si[13],
      si[14], si[15], si[16], si[17], si[18], si[19], aspect_num, aspect_den);
}

// With no switch given this only reports. Otherwise it checks the values, applies the change and
// reports the state afterwards. -1 stands for leave as it is, which is why an explicit -1 passes
// as no request while -2 or 2 is refused.
void cmd_hd_textures(int id, const char* req) {
  TexpackDiag d;
  // Read before any change, because the root and the current dump setting are needed to reopen the
  // session.
  hd_diag(&d);
  const int32_t replacements = dbg_arg_int(req, "replacements", -1);
  const int32_t dump = dbg_arg_int(req, "dump", -1);
  const bool reload = dbg_arg_int(req, "reload", 0) != 0;
  if (replacements != -1 || dump != -1 || reload) {
    if (replacements < -1 || replacements > 1 || dump < -1 || dump > 1) {
      dbg_reply_error(id, "replacements and dump must be 0 or 1");
      return;
    }
    if (d.root.empty()) {
      dbg_reply_error(id, "no texture pack is configured; enable the mod and click Play");
      return;
    }
    char err[512] = "";
    if (replacements != -1) {
      // Setting replacements reopens the session on the same root, and reload is then not looked
      // at. A dump value that was not given keeps its current setting.
      if (!texpack_session_open(d.root.c_str(), replacements, dump != -1 ? dump : d.dump, err, sizeof err)) {
        dbg_reply_error(id, err);
        return;
      }
    } else {
      // The dump switch is applied before the reload, so it stays changed when the reload fails
      // and an error is sent.
      if (dump != -1) hd_set_dump(dump);
      if (reload && !texpack_session_reload(err, sizeof err)) {
        dbg_reply_error(id, err);
        return;
      }
    }
    // The first snapshot predates the change; without this second read the reply would show the
    // old switches and counters.
    hd_diag(&d);
  }
  // 12 KiB kept off the stack and shared between calls, so this command must not run twice at the
  // same time. Both strings are escaped because paths may contain backslashes or quotes.
  static char root[8192], diagnostic[4096];
  dbg_json_escape(d.root.c_str(), root, sizeof root);
  dbg_json_escape(d.diagnostic.c_str(), diagnostic, sizeof diagnostic);
  const int kind = gpu_backend_kind();
  typedef unsigned long long ull;
  dbg_replyf(
      "{\"id\":%d,\"ok\":true,\"root\":\"%s\",\"active\":%s,\"replacements\":%s,\"dump\":%s,\"format\":%d,"
      "\"backend\":\"%s\",\"replacement_backend_supported\":%s,\"replacement_count\":%llu,\"draw_queries\":%llu,"
      "\"matched_draws\":%llu,\"ready_draws\":%llu,\"applied_draws\":%llu,\"dumped_textures\":%llu,"
      "\"pending_dump_sources\":%llu,\"composition_hits\":%llu,\"composition_builds\":%llu,"
      "\"composition_pixels\":%llu,\"gl_uploads\":%llu,\"gl_evictions\":%llu,\"decoded_images\":%llu,"
      "\"decode_evictions\":%llu,\"decoded_bytes\":%llu,\"diagnostic\":\"%s\"}",
      id, root, d.active ? "true" : "false", d.replacements ? "true" : "false", d.dump ? "true" : "false", d.format,
      backend_name(kind), kind == 1 ? "true" : "false", (ull)d.replacement_count, (ull)d.draw_queries,
      (ull)d.matched_draws, (ull)d.ready_draws, (ull)d.applied_draws, (ull)d.dumped_textures,
      (ull)d.pending_dump_sources, (ull)d.composition_hits, (ull)d.composition_builds, (ull)d.composition_pixels,
      (ull)d.gl_uploads, (ull)d.gl_evictions, (ull)d.decoded_images, (ull)d.decode_evictions, (ull)d.decoded_bytes,
      diagnostic);
}

// The callback writes bare object members without the outer braces, which are added here. A
// missing callback or a result of 0 becomes \"enabled\":0, so the reply stays valid JSON.
void cmd_dynres(int id, const char*) {
  char members[2048] = "";
  size_t n = s_video.dynres_json ? s_video.dynres_json(members, sizeof members, 0) : 0;
  if (n == 0) snprintf(members, sizeof members, "\"enabled\":0");
  dbg_replyf("{\"id\":%d,\"ok\":true,%s}", id, members);
}

// Scale 0 releases a forced level and a positive one forces it. Without a governor a release still
// succeeds and reports the backend's current scale, while a positive scale is an error.
void cmd_dynres_force(int id, const char* req) {
  const int32_t scale = dbg_arg_int(req, "scale", -1);
  if (scale < 0) {
    dbg_reply_error(id, "need scale (0 releases)");
    return;
  }
  int32_t level = s_video.dynres_force ? s_video.dynres_force(scale) : -1;
  if (level < 0) {
    // Without the governor there is no forced level to release.
    if (scale != 0) {
      dbg_reply_error(id, "dynamic resolution is not on");
      return;
    }
    level = gpu_backend_scale();
  }
  dbg_replyf("{\"id\":%d,\"ok\":true,\"level\":%d,\"forced\":%d}", id, level, scale != 0 ? 1 : 0);
}

// Steps the renderer through the comma-separated scales in seq and checks that VRAM, read back to
// the CPU, stays the same after each. \"2,4,1\" makes three steps. The starting scale is set again
// at the end.
void cmd_dynres_check(int id, const char* req) {
  char seq[256];
  if (!dbg_get_arg(req, "seq", seq, sizeof seq)) {
    dbg_reply_error(id, "need seq");
    return;
  }
  GlDynresStats st = {};
  gl_dynres_get_stats(&st);
  if (st.ceiling <= 1) {
    dbg_reply_error(id, "runtime scale steps are not available");
    return;
  }
  const int remembered = st.scale;
  // The baseline must be taken after a sync, or pending rendering that lands later would show up
  // as a mismatch in the first step.
  sync_cpu();
  const uint64_t hash0 = vram_hash();
  char steps[4096];
  size_t len = 0;
  int mismatches = 0, n = 0;
  steps[len++] = '[';
  // Stops adding steps once fewer than about 160 bytes of the reply text are left.
  for (const char* p = seq; *p && len < 3936;) {
    const int to = atoi(p);
    const int ok = gl_dynres_set_scale(to);
    // Read after the change, so level, ms and rects describe this step and not the one before.
    gl_dynres_get_stats(&st);
    sync_cpu();
    const int same = vram_hash() == hash0;
    if (!same) mismatches++;
    const int k = snprintf(steps + len, sizeof steps - len, "%s{\"to\":%d,\"ok\":%d,\"level\":%d,\"same\":%d,"
                           "\"ms\":%.3f,\"rects\":%d}",
                           n++ ? "," : "", to, ok, st.scale, same, st.total_ms, st.rects_kept);
    // Keeps room for the closing bracket and terminator. A cut-off entry is dropped because len
    // has not moved past it, and the bracket overwrites its start.
    if (k < 0 || (size_t)k >= sizeof steps - len - 2) break;
    len += (size_t)k;
    const char* comma = strchr(p, ',');
    if (!comma) break;
    p = comma + 1;
  }
  steps[len++] = ']';
  steps[len] = 0;
  gl_dynres_set_scale(remembered);
  sync_cpu();
  // The return to the starting scale is checked too, so three steps can give up to four
  // mismatches.
  if (vram_hash() != hash0) mismatches++;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"hash0\":\"%016llx\",\"mismatches\":%d,\"restored\":%d,\"steps\":%s}", id,
             (unsigned long long)hash0, mismatches, remembered, steps);
}
