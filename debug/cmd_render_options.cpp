// Renderer option switches: each takes one optional value (negative or
// missing: only report), hands it to the renderer and reads the option back,
// so the reply shows what is in force after the renderer's own clamping.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_diag_entry.h"
#include "gpu/gpu_backend.h"

namespace {
// The option value of the request: >= 0 to set, else -1.
int32_t option_arg(const char* req, const char* key) {
  int32_t v = dbg_arg_int(req, key, -1);
  return v < 0 ? -1 : v;
}
}  // namespace

void cmd_post_aa(int id, const char* req) {
  int32_t mode = option_arg(req, "mode");
  if (mode >= 0) post_aa(mode);
  // No post-AA pass count or GPU timing is kept in this build.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"mode\":%d,\"passes\":%llu,\"gpu_us\":0.0}", id, post_aa_mode(),
             (unsigned long long)post_aa_stats());
}

void cmd_fmv_chroma(int id, const char* req) {
  int32_t on = option_arg(req, "on");
  if (on >= 0) fmv_chroma(on);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"on\":%d,\"frames\":%llu,\"fmv_filter\":%d}", id, get_fmv_chroma(),
             (unsigned long long)fmv_chroma_stats(), get_fmv_filter());
}

void cmd_accurate_blending(int id, const char* req) {
  int32_t on = option_arg(req, "on");
  if (on >= 0) accurate_blending(on);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"on\":%d}", id, get_accurate_blending());
}

void cmd_texture_filter(int id, const char* req) {
  int32_t mode = option_arg(req, "mode");
  if (mode >= 0) gpu_backend_set_texture_filter(mode);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, gpu_backend_texture_filter());
}

void cmd_dithering(int id, const char* req) {
  int32_t mode = option_arg(req, "mode");
  if (mode >= 0) dithering(mode);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, get_dithering());
}

void cmd_gl_ws_ablate(int id, const char* req) {
  int32_t mode = option_arg(req, "mode");
  if (mode >= 0) set_ws_ablate(mode);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"mode\":%d}", id, get_ws_ablate());
}

void cmd_gl_wide_fast(int id, const char* req) {
  int32_t on = option_arg(req, "on");
  if (on >= 0) set_wide_fast(on);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"on\":%d}", id, get_wide_fast());
}

void cmd_gl_texwin_batch(int id, const char* req) {
  int32_t on = option_arg(req, "on");
  if (on >= 0) set_texture_window_batching(on);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"on\":%d}", id, get_texture_window_batching());
}

void cmd_texture_lod(int id, const char* req) {
  int32_t mode = option_arg(req, "mode"), aniso = option_arg(req, "aniso");
  if (mode >= 0 || aniso >= 0) texture_lod(mode >= 0 ? mode : get_texture_lod(), aniso >= 0 ? aniso : get_anisotropy());
  dbg_replyf("{\"id\":%d,\"ok\":true,\"mode\":%d,\"aniso\":%d}", id, get_texture_lod(), get_anisotropy());
}

// A command that does nothing still answers, so a client can tell it from a
// server that died.
void cmd_synth_recurse(int id, const char*) { dbg_reply_error(id, "synth_recurse does nothing in this build"); }

namespace {
// A decimal argument: the first quoted key, the first ':' after it, then the
// number; -1 when the key or its colon is missing.
double decimal_arg(const char* req, const char* key) {
  char quoted[64];
  snprintf(quoted, sizeof quoted, "\"%s\"", key);
  const char* at = strstr(req, quoted);
  if (!at) return -1.0;
  const char* colon = strchr(at + strlen(quoted), ':');
  if (!colon) return -1.0;
  const char* p = colon + 1;
  while (*p == ' ' || *p == '"') p++;
  char* end = nullptr;
  double v = strtod(p, &end);
  return end == p ? -1.0 : v;
}
}  // namespace

void cmd_bloom(int id, const char* req) {
  BloomDebugRecord r{};
  bloom_debug((float)decimal_arg(req, "strength"), (float)decimal_arg(req, "threshold"), dbg_arg_int(req, "time", -1),
              &r);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"strength\":%.3f,\"threshold\":%.3f,\"passes\":%llu,\"timed\":%llu,"
             "\"us_mean\":%.1f,\"gen_timed\":%llu,\"gen_us_mean\":%.1f,\"reused\":%llu}",
             id, (double)r.strength, (double)r.threshold, (unsigned long long)r.passes, (unsigned long long)r.timed,
             r.us_mean, (unsigned long long)r.gen_timed, r.gen_us_mean, (unsigned long long)r.reused);
}

void cmd_gl_interp(int id, const char*) {
  int enabled = 0, suspended = 0, history = 0, flip = 0;
  double host_hz = 0, target_hz = 0;
  uint64_t swaps = 0, captures = 0, duplicates = 0;
  uint32_t flip_period = 0;
  interpolation_diag(&enabled, &suspended, &history, &host_hz, &target_hz, &swaps);
  interpolation_source_diag(&flip, &flip_period, &captures, &duplicates);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"suspended\":%d,\"history\":%d,\"host_hz\":%.3f,"
             "\"target_hz\":%.3f,\"swaps\":%llu,\"source\":\"%s\",\"flip_period\":%u,\"captures\":%llu,"
             "\"duplicates\":%llu}",
             id, enabled, suspended, history, host_hz, target_hz, (unsigned long long)swaps, flip ? "flip" : "vblank",
             flip_period, (unsigned long long)captures, (unsigned long long)duplicates);
}
