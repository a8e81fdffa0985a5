// Widescreen diagnostics: aspect-cone site counters, HUD tag mode and tag
// statistics, native-wide switches, the backdrop ring, auto-UI groups, the
// classifier's debug stretch filter, the primitive census and the bg2d refill.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/host_hooks.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg.h"
#include "enhance/enhance.h"
#include "enhance/widescreen_backdrop.h"
#include "enhance/widescreen_cone.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gl/gl.h"
#include "gpu/gpu.h"
#include "gpu/gpu_census.h"
#include "present/frame_window_ratio.h"
#include "present/display_layout.h"
#include "present/present.h"

namespace {

void fail(int id, const char* text) { dbg_replyf("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, text); }

// Writes the reply head, lets fill append members and closes the object.
void json_reply(int id, size_t size, int (*fill)(char*, int)) {
  // The reply can be as large as 512 KiB, too much for the small fiber stacks commands may run on,
  // so it is built on the heap and freed here once sent.
  char* buf = (char*)malloc(size);
  if (!buf) return fail(id, "alloc failed");
  int len = snprintf(buf, size, "{\"id\":%d,\"ok\":true,", id);
  // fill must return the number of characters it really wrote, since len places the closing brace.
  // The head ends in a comma, so fill has to add at least one member and no trailing comma. Four
  // bytes are held back for the brace and terminator: with size 65536 and id 7 the head takes 18,
  // leaving fill 65514.
  len += fill(buf + len, (int)(size - (size_t)len) - 4);
  snprintf(buf + len, size - (size_t)len, "}");
  // Sent through "%s" so that a percent sign in the filled text is not taken as a format
  // directive.
  dbg_replyf("%s", buf);
  free(buf);
}

// With every counter at its largest the object takes 220 characters, so the 320-byte buffers of
// cmd_ws_tag_stats hold it whole. Recheck that when adding a field.
void print_stats(char* out, size_t size, const WidescreenTagStats& t) {
  snprintf(out, size,
           "{\"tag_calls\":%llu,\"tag_rejected\":%llu,\"hit\":%llu,\"stale\":%llu,\"guard_mismatch\":%llu,"
           "\"last_tag_frame\":%u,\"last_hit_frame\":%u}",
           (unsigned long long)t.tag_calls, (unsigned long long)t.tag_rejected, (unsigned long long)t.hit,
           (unsigned long long)t.stale, (unsigned long long)t.guard_mismatch, t.last_tag_frame, t.last_hit_frame);
}

}  // namespace

void cmd_ws_aspect_cone_site(int id, const char* req) {
  char text[32];
  if (!dbg_get_arg(req, "address", text, sizeof text)) return fail(id, "missing address");
  uint32_t site = 0;
  AspectConeCounters c{};
  // The mask drops the top three address bits, so 0x80010000 and 0x00010000 find the same site.
  // The reply prints the address the lookup stored in site, not the text that was sent.
  if (!widescreen_find_aspect_cone_site(dbg_parse_hex_arg(text) & 0x1FFFFFFFu, &site, &c))
    return fail(id, "aspect-cone site not configured");
  dbg_replyf("{\"id\":%d,\"ok\":true,\"address\":\"0x%08X\",\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,"
             "\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,"
             "\"queue_reject\":%llu}",
             id, site, (unsigned long long)c.calls, (unsigned long long)c.identity_43,
             (unsigned long long)c.vanilla_keep, (unsigned long long)c.visible_keep, (unsigned long long)c.guard_keep,
             (unsigned long long)c.hysteresis_keep, (unsigned long long)c.outside_reject,
             (unsigned long long)c.queue_reject);
}

void cmd_ws_hud_mode(int id, const char* req) {
  int32_t v = dbg_arg_int(req, "tag_rects", -1);
  // The mode cannot be queried without setting it, as a missing or negative tag_rects is refused.
  // The reply reads the mode back after the change.
  if (v < 0) return fail(id, "missing tag_rects (0|1)");
  widescreen_set_hud_mode(v);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, widescreen_hud_mode());
}

void cmd_ws_tag_stats(int id, const char*) {
  WidescreenTagStats hud{}, bg{};
  widescreen_tag_stats(&hud, &bg);
  char a[320], b[320];
  print_stats(a, sizeof a, hud);
  print_stats(b, sizeof b, bg);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"hud\":%s,\"background\":%s}", id,
             (unsigned long long)host_frame_count, a, b);
}

void cmd_ws_nw(int id, const char* req) {
  int32_t on = dbg_arg_int(req, "on", -1);
  int32_t pc = dbg_arg_int(req, "projection_correction", -1);
  // Both switches are applied before any status is read, so the reply describes the state after
  // the change. Leaving both out makes it a plain query.
  if (on >= 0) host_set_native_wide(on);
  if (pc >= 0) gpu_set_projection_correction(pc);
  WidescreenStatus st;
  widescreen_get_status(&st);
  uint64_t verts = 0;
  // One call yields two results: the returned value is reported as projection_correction and verts
  // receives the vertex count.
  int corr = gpu_projection_correction_stats(&verts);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d,\"projection_correction\":%d,"
             "\"projection_vertices\":%llu,\"nclip_rescues\":%llu,\"oversize_triangles\":%llu}",
             id, host_native_wide(), st.mode, st.nw_extra, corr, (unsigned long long)verts,
             (unsigned long long)widescreen_nclip_rescues(), (unsigned long long)wide_triangle_recovery_count());
}

void cmd_ws_backdrop_ring(int id, const char*) { json_reply(id, 64 * 1024, widescreen_backdrop_ring_json); }

void cmd_ws_ui_groups(int id, const char*) { json_reply(id, 512 * 1024, widescreen_ui_groups_json); }

void cmd_ws_dbg_stretch(int id, const char* req) {
  int mode = 0;
  uint32_t lo = 0, hi = 0;
  uint16_t clut = 0;
  // The setter replaces all four filter values together, so the current ones are loaded first and
  // omitted arguments keep them.
  widescreen_dbg_stretch(&mode, &lo, &hi, &clut);
  int32_t m = dbg_arg_int(req, "mode", -1), pct = dbg_arg_int(req, "pct", -1);
  // Any given mode, 0 included, also turns the backdrop stretch on and puts it in mode 1. These
  // are the same variables cmd_ws_backdrop_stretch sets, so the change outlasts this command.
  if (m >= 0) {
    mode = m;
    ws_backdrop_stretch_on = 1;
    ws_backdrop_stretch_mode = 1;
  }
  if (pct >= 0) ws_backdrop_stretch_pct = pct;
  char text[40];
  // A bare number reaches the hex parser already rewritten, so 16 means 16, whereas a quoted "16"
  // is read as hexadecimal and means 22.
  if (dbg_get_arg(req, "lo", text, sizeof text)) lo = dbg_parse_hex_arg(text);
  if (dbg_get_arg(req, "hi", text, sizeof text)) hi = dbg_parse_hex_arg(text);
  // Only the low 16 bits are kept: 0x12345 becomes 0x2345.
  if (dbg_get_arg(req, "clut", text, sizeof text)) clut = (uint16_t)dbg_parse_hex_arg(text);
  widescreen_set_dbg_stretch(mode, lo, hi, clut);
  // Reads the filter back so the reply shows what is now in force and not merely what was asked
  // for.
  widescreen_dbg_stretch(&mode, &lo, &hi, &clut);
  uint32_t matched = 0, tagged = 0;
  widescreen_last_tag_counts(&matched, &tagged);
  int32_t r[6];
  gl_wide_stretch_record(r);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\",\"clut\":\"%04x\","
             "\"matched\":%u,\"matched_tagged\":%u,\"applied\":%d}",
             id, mode, ws_backdrop_stretch_on, ws_backdrop_stretch_pct, lo, hi, clut, matched, tagged, r[0]);
}

void cmd_ws_census(int id, const char* req) {
  char action[16];
  // Only "on" and "off" are handled here. Any other action falls through to the dump and then
  // needs start and end.
  if (dbg_get_arg(req, "action", action, sizeof action) && (!strcmp(action, "on") || !strcmp(action, "off"))) {
    int on = gpu_set_census(!strcmp(action, "on"));
    dbg_replyf("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on, (unsigned long long)gpu_census_count());
    return;
  }
  int32_t start = dbg_arg_int(req, "start", INT32_MIN), end = dbg_arg_int(req, "end", INT32_MIN);
  // An absent bound defaults to INT32_MIN and so fails the same test as a negative one. Past this
  // point both are non-negative, which lets the casts to uint32_t below keep their values.
  if (start < 0 || end < 0) return fail(id, "missing start/end (or action on|off)");
  char requested[256];
  if (!dbg_get_arg(req, "out", requested, sizeof requested)) snprintf(requested, sizeof requested, "psx_census.csv");
  // The file lands in the output folder like every file a command writes.
  char path[PATH_MAX], reason[128];
  // The default name goes through the same resolution as a requested one, and nothing is written
  // when it is refused.
  if (!dbg_resolve_output_path(requested, path, sizeof path, reason, sizeof reason)) return dbg_reply_error(id, reason);
  static char why[PATH_MAX + 128];  // static: commands may run on small fiber stacks
  int64_t rows = gpu_write_primitive_trace_csv((uint32_t)start, (uint32_t)end, path, why, sizeof why);
  if (rows < 0) {
    // Sized for the 13-character prefix plus the longest text why can hold. It is static for the
    // same stack reason, which works because commands run on the one emulation thread.
    static char text[PATH_MAX + 160];
    snprintf(text, sizeof text, "census dump: %s", why);
    // Uses the escaping reply instead of fail, because the text is built at run time and could
    // hold characters that break the JSON.
    return dbg_reply_error(id, text);
  }
  char quoted[PATH_MAX + 2];
  // Only the copy for the reply is escaped; the file itself was written under the plain path.
  dbg_json_escape(path, quoted, sizeof quoted);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"rows\":%lld,\"path\":\"%s\",\"seq\":%llu}", id, (long long)rows, quoted,
             (unsigned long long)gpu_census_count());
}

void cmd_tarq_freshfix(int id, const char* req) {
  int32_t on = dbg_arg_int(req, "on", -1), validate = dbg_arg_int(req, "validate", -1);
  // The switch is set before the check, so one request can change the refill and then validate
  // with the new setting.
  if (on >= 0) widescreen_set_bg2d_refill(on);
  uint32_t total = 0, bad = 0;
  int64_t bad_out = -1;
  // validate_bad stays -1 when no check ran, which sets it apart from 0, a check that found
  // nothing bad. The 64-bit type holds that marker and the full unsigned count, so 4000000000 does
  // not print as negative.
  if (validate > 0) {
    total = widescreen_bg2d_validate(&bad);
    bad_out = bad;
  }
  dbg_replyf("{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%d,\"validate_total\":%u,"
             "\"validate_bad\":%lld}",
             id, widescreen_bg2d_refill_on(), widescreen_bg2d_last_refill_cols(), total, (long long)bad_out);
}
