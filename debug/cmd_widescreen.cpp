// Widescreen tuning and diagnostic commands: margin override, squash aspect,
// far threshold and the dome widening of distant vertices.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "debug/cmd_handlers.h"
#include "debug/dbg.h"
#include "enhance/enhance.h"
#include "enhance/widescreen_backdrop.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gl/gl.h"
#include "gte/gte_projection.h"

namespace {

// The value optional arguments use for "leave unchanged".
constexpr int32_t kUnchanged = -123456789;

// Pastes text into the JSON string without escaping, so callers pass fixed messages free of quotes
// and backslashes. Text built at run time belongs in dbg_reply_error, which escapes it.
void fail(int id, const char* text) { dbg_replyf("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, text); }

}  // namespace

void cmd_ws_margin(int id, const char* req) {
  // The default lies below -1, so a missing value and an out-of-range one end in the same refusal,
  // while -1 still gets through to clear the override.
  int32_t v = dbg_arg_int(req, "value", INT32_MIN);
  if (v < -1) return fail(id, "missing value (>=0 to force, -1 to clear)");
  widescreen_set_margin_override(v);
  WidescreenStatus st;
  widescreen_get_status(&st);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":%d,\"activation_margin\":%d,\"active\":%d}", id, v,
             st.x_margin, st.activation_margin, st.active);
}

void cmd_ws_aspect(int id, const char* req) {
  int32_t num = dbg_arg_int(req, "num", -1);
  int32_t den = dbg_arg_int(req, "den", INT32_MIN);
  if (den == INT32_MIN || num <= 0 || den <= 0) return fail(id, "need num>0 den>0 (4 3 = squash off)");
  gte_set_aspect_squash(num, den);
  // The widescreen engine follows: squash for a wider aspect, off at 4:3 or narrower.
  int wider = 4 * (int64_t)den < 3 * (int64_t)num;
  // The test cross-multiplies in 64 bits, so it needs no division and cannot overflow: 16:9 gives
  // 36 < 48, hence on, and 4:3 gives 12 < 12, hence off. The anchor address and HUD squash are
  // read and handed straight back, because the setter takes all the settings at once.
  widescreen_set_aspect(num, den, widescreen_sprite_anchor_addr(), widescreen_hud_sprt_squash(), wider ? 1 : 0);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, num, den);
}

void cmd_ws_far_threshold(int id, const char* req) {
  // Negative thresholds are passed on, so -1 cannot stand for "absent" here. Without t the command
  // only reports.
  int32_t t = dbg_arg_int(req, "t", kUnchanged);
  if (t != kUnchanged) gte_set_far_threshold(t);
  int32_t lo = 0, hi = 0;
  uint32_t n = 0, far = 0;
  gte_far_threshold_stats(&lo, &hi, &n, &far);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":%d,\"sz_max\":%d,\"sz_n\":%u,\"sz_far\":%u}", id,
             gte_far_threshold(), lo, hi, n, far);
}

void cmd_ws_dome(int id, const char* req) {
  // There is no query form: a bare command switches the dome on at 16:9, and the reply echoes the
  // arguments instead of reading the state back.
  int32_t on = dbg_arg_int(req, "on", 1);
  int32_t num = dbg_arg_int(req, "num", 16);
  int32_t den = dbg_arg_int(req, "den", 9);
  gte_set_dome(on, num, den);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, on ? 1 : 0, num, den);
}

void cmd_ws_dome_probe(int id, const char* req) {
  int32_t on = dbg_arg_int(req, "on", -1);
  int32_t thr = dbg_arg_int(req, "thr", -1);
  if (on >= 0) gte_set_dome_probe(on, thr);
  constexpr int kSites = 48;
  uint32_t ra[kSites], hits[kSites], max_sz[kSites];
  // The clamp keeps the loops below inside the 48-entry arrays whatever count comes back.
  int n = std::clamp(gte_dome_probe_funcs(ra, hits, max_sz, kSites), 0, kSites);
  int order[kSites];
  for (int i = 0; i < n; i++) order[i] = i;
  // Sorts indices, not the data, so ra, hits and max_sz stay paired. Hits of 5, 9, 5 give the
  // order 1, 0, 2, with ties kept in probe order.
  std::stable_sort(order, order + n, [&](int a, int b) { return hits[a] > hits[b]; });
  char buf[4096];
  int len = snprintf(buf, sizeof buf, "{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, n);
  // Below 4016 at least 81 bytes remain, and an entry needs at most 56, so no entry is cut and len
  // never runs past buf.
  for (int k = 0; k < n && len < 4016; k++) {
    int i = order[k];
    len += snprintf(buf + len, sizeof buf - (size_t)len, "%s{\"ra\":\"0x%08X\",\"n\":%u,\"max_sz\":%d}",
                    k ? "," : "", ra[i], hits[i], (int32_t)max_sz[i]);
  }
  dbg_replyf("%s]}", buf);
}

void cmd_ws_backdrop_margin(int id, const char* req) {
  int32_t m = dbg_arg_int(req, "m", kUnchanged);
  if (m != kUnchanged) widescreen_set_backdrop_margin(m);
  m = widescreen_backdrop_margin();
  // The -2 test must come before m < 0, or adaptive would be reported as whole-row.
  const char* mode = m == -2 ? "adaptive" : m < 0 ? "whole-row" : m == 0 ? "off" : "widen-cols";
  dbg_replyf("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, m, mode);
}

void cmd_ws_backdrop_stretch(int id, const char* req) {
  int32_t on = dbg_arg_int(req, "on", -1), pct = dbg_arg_int(req, "pct", -1);
  int32_t thresh = dbg_arg_int(req, "thresh", -1), mode = dbg_arg_int(req, "mode", -1);
  // A negative or absent argument leaves its setting alone, so a bare command is a pure query.
  if (on >= 0) ws_backdrop_stretch_on = on;
  if (pct >= 0) ws_backdrop_stretch_pct = pct;
  if (thresh >= 0) ws_backdrop_stretch_thresh = thresh;
  if (mode >= 0) ws_backdrop_stretch_mode = mode;
  uint32_t src_lo = 0, src_hi = 0;
  widescreen_source_window(&src_lo, &src_hi);
  int32_t r[6];
  gl_wide_stretch_record(r);
  uint32_t bd_lo = 0, bd_hi = 0;
  widescreen_backdrop_list_window(&bd_lo, &bd_hi);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{\"applied\":%d,"
             "\"prims\":%d,\"wide_cur\":%d,\"base\":%d,\"wide_w\":%d,\"off\":%d,\"bd_lo\":\"%08x\","
             "\"bd_hi\":\"%08x\",\"src_lo\":\"%08x\",\"src_hi\":\"%08x\"}}",
             id, ws_backdrop_stretch_on, ws_backdrop_stretch_pct, ws_backdrop_stretch_thresh, ws_backdrop_stretch_mode,
             r[0], r[1], r[2], r[3], r[4], r[5], bd_lo, bd_hi, src_lo, src_hi);
}
