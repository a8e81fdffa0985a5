// Render-pass, stereo and OpenXR commands: the pass runtime's statistics and
// last failure, pass and stereo dumps, the forced refusal, the stereo pair
// statistics, and the OpenXR front end's records (all zero in this build).
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "debug/cmd_handlers.h"
#include "debug/dbg.h"
#include "debug/dbg_internal.h"
#include "gpu/gl/gl_pass.h"
#include "input/pad_mod_hooks.h"
#include "present/openxr.h"
#include "present/render_pass.h"
#include "runtime/core/precise_slice.h"

namespace {
// Escapes `in` for a JSON string: quote and backslash get a backslash, bytes
// below 0x20 become \u00XX; an escape that would cross `limit` ends the text.
void escape_detail(const char* in, char* out, size_t limit) {
  // n counts the bytes already written and never passes limit, so the caller must supply at least
  // limit + 1 bytes to leave room for the terminator.
  size_t n = 0;
  // Reading through unsigned char keeps bytes from 0x80 up above the 0x20 test. With a signed char
  // they would be negative and be escaped as control characters; this way UTF-8 text passes
  // through unchanged.
  for (const unsigned char* p = (const unsigned char*)in; *p; p++) {
    char esc[8];
    int len;
    if (*p == '"' || *p == '\\') {
      esc[0] = '\\';
      esc[1] = (char)*p;
      len = 2;
    } else if (*p < 0x20) {
      len = snprintf(esc, sizeof esc, "\\u00%02X", *p);
    } else {
      esc[0] = (char)*p;
      len = 1;
    }
    // The test comes before the copy, so an escape goes in whole or not at all; half of one would
    // break the JSON string. With limit 1152 and n at 1150, a six-byte escape would reach 1156 and
    // the text ends at 1150. Stopping, rather than skipping, keeps the result a true prefix of the
    // input.
    if (n + (size_t)len > limit) break;
    memcpy(out + n, esc, (size_t)len);
    n += (size_t)len;
  }
  out[n] = 0;
}

// Turns a null pointer into an empty string, so the escaping calls get a valid pointer and the
// client sees "" for a text that was not set.
const char* text_or_empty(const char* s) { return s ? s : ""; }

// Appends one string field to an object that is already open. The leading comma means at least one
// field must come before it. The value is escaped but the key is not, so keys must be plain
// literals.
void add_string(const char* key, const char* value) {
  char esc[600];
  dbg_json_escape(text_or_empty(value), esc, sizeof esc);
  dbg_piece_add(",\"%s\":\"%s\"", key, esc);
}

// The reason pointer decides the form of the field: null means there is no failure to report and
// the client gets a JSON null instead of an object full of zeros. Otherwise three pieces build one
// object with a nested "gl" object. Like the other add_ helpers, it expects an open object with a
// field already in it.
void add_last_failure(const RenderPassAttempt& f) {
  if (!f.reason) {
    dbg_piece_add(",\"last_failure\":null");
    return;
  }
  char reason[256];
  dbg_json_escape(f.reason, reason, sizeof reason);
  // The closing brace at the end of this format belongs to "rect" only. "last_failure" stays open
  // for the "gl" part that follows.
  dbg_piece_add(",\"last_failure\":{\"reason\":\"%s\",\"attempt\":%llu,\"plan\":%llu,\"guest_cycle\":%llu,"
                "\"status\":%u,\"alpha_q16\":%u,\"struct_size\":%u,\"rect\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u}",
                reason, (unsigned long long)f.attempt, (unsigned long long)f.plan,
                (unsigned long long)f.guest_cycle, f.status, f.alpha_q16, f.struct_size, f.rect[0], f.rect[1],
                f.rect[2], f.rect[3]);
  const RenderPassGlDiag& g = f.gl;
  char gr[256], res[256];
  dbg_json_escape(text_or_empty(g.reason), gr, sizeof gr);
  dbg_json_escape(text_or_empty(g.resource), res, sizeof res);
  // The "gl" object is split over two pieces. This one ends in a comma, so the next must start
  // directly with a key.
  dbg_piece_add(",\"gl\":{\"reason\":\"%s\",\"resource\":\"%s\",\"status\":%u,\"active\":%d,\"open_gen\":%d,"
                "\"generation\":%d,\"valid\":%d,\"promoted\":%d,\"hr_scale\":%d,\"out_scale\":%d,",
                gr, res, (uint32_t)g.status, g.active, g.open_gen, g.generation, g.valid, g.promoted, g.hr_scale,
                g.out_scale);
  // The double brace at the end closes "gl" and then "last_failure". A field added to either
  // object has to go before the matching brace.
  dbg_piece_add("\"source_path\":%d,\"wide\":%d,\"requested_w\":%d,\"requested_h\":%d,\"capture_w\":%d,"
                "\"capture_h\":%d,\"generation_rect\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d},\"fbo_status\":%u,"
                "\"gl_error_before\":%u,\"gl_error\":%u}}",
                g.source_path, g.wide, g.requested_w, g.requested_h, g.capture_w, g.capture_h,
                g.generation_rect[0], g.generation_rect[1], g.generation_rect[2], g.generation_rect[3],
                g.fbo_status, g.gl_error_before, g.gl_error);
}

// Writes the body of a status reply whose opening brace and first fields come from the caller. Its
// last piece also closes that outer object, so the caller can add nothing afterwards and should go
// straight to sending.
void add_openxr_stats(const OpenXrStatus& s) {
  dbg_piece_add(",\"compiled\":%u,\"enabled\":%u,\"initialized\":%u,\"running\":%u,\"state\":%u,\"tracking\":%u,"
                "\"frame_open\":%u,\"result\":%d",
                s.compiled, s.enabled, s.initialized, s.running, s.state, s.tracking, s.frame_open, s.result);
  add_string("stage", openxr_stage_text(&s));
  add_string("runtime", s.runtime_name);
  add_string("last_failure", s.last_failure);
  dbg_piece_add(",\"last_failure_result\":%d,\"view_flags\":%u,\"waits\":%llu,\"submitted\":%llu,\"empty\":%llu,"
                "\"failures\":%llu,\"predicted_time\":%llu,\"ipd_m\":%.6f,\"units_per_meter\":%.6f",
                s.last_failure_result, s.view_flags, (unsigned long long)s.waits, (unsigned long long)s.submitted,
                (unsigned long long)s.empty, (unsigned long long)s.failures, (unsigned long long)s.predicted_time,
                s.ipd_m, s.units_per_meter);
  // The swapchain format goes through int32_t before it is widened, so it prints as a signed
  // 32-bit number: a bit pattern of 0xFFFFFFFF appears as -1, not 4294967295.
  dbg_piece_add(",\"gl_version\":%llu,\"min_gl_version\":%llu,\"max_gl_version\":%llu,\"swapchain_format\":%lld,"
                "\"submitted_layer\":%u,\"quad_submitted\":%llu,\"submitted_source\":%u,\"native_submitted\":%llu,"
                "\"submitted_native_frame\":%llu",
                (unsigned long long)s.gl_version, (unsigned long long)s.min_gl_version,
                (unsigned long long)s.max_gl_version, (long long)(int32_t)s.swapchain_format, s.submitted_layer,
                (unsigned long long)s.quad_submitted, s.submitted_source, (unsigned long long)s.native_submitted,
                (unsigned long long)s.submitted_native_frame);
  // The final brace here closes the object opened by the caller, not one opened in this function.
  dbg_piece_add(",\"quad_distance_m\":%.6f,\"quad_width_m\":%.6f,\"quad_height_m\":%.6f,\"losses\":%llu}",
                s.quad_distance_m, s.quad_width_m, s.quad_height_m, (unsigned long long)s.losses);
}

// Shared by the statistics and control commands, so both answer with the same fields. The status
// is fetched at the time of the call, which lets the control command report the state after its
// changes.
void reply_openxr_stats(int id) {
  OpenXrStatus s;
  openxr_get_status(&s);
  dbg_piece_add("{\"id\":%d,\"ok\":true", id);
  add_openxr_stats(s);
  dbg_piece_send();
}

// count (default 1) and path (400 bytes); 0 with the reply sent when path is missing.
int dump_args(int id, const char* req, char* path, size_t size, int32_t* count) {
  *count = dbg_arg_int(req, "count", 1);
  // count has already been stored at this point, but callers use it only when the result is 1. On
  // 0 the error reply is out, and a second reply must not follow.
  if (!dbg_get_arg(req, "path", path, size)) {
    dbg_reply_error(id, "missing path");
    return 0;
  }
  return 1;
}

// The dump folder inside the debug output folder; 0 with the reply sent when
// it leaves the folder or does not fit the renderer's 400-byte field.
int dump_folder(int id, const char* requested, char* out, size_t size) {
  // The path is resolved into a much larger buffer than the caller's, so the length test below
  // sees the whole resolved path and can refuse it with a clear error instead of passing on a cut
  // one.
  char full[4096], reason[128];
  // On refusal the resolver's own reason text becomes the error reply.
  if (!dbg_resolve_output_path(requested, full, sizeof full, reason, sizeof reason)) {
    dbg_reply_error(id, reason);
    return 0;
  }
  // Equality is refused too, because the terminator needs a byte: with a size of 400, a path of
  // 399 characters passes and one of 400 does not.
  if (strlen(full) >= size) {
    dbg_reply_error(id, "path too long");
    return 0;
  }
  snprintf(out, size, "%s", full);
  // mkdir creates only the last component of the path, so the parent folders must already exist.
  mkdir(out, 0755);  // the folder may exist already; a failure shows when the files are written
  return 1;
}
}  // namespace

// Takes a copy or reading from each source first, then writes one JSON object in pieces. The
// object opened by the first piece stays open until the "span_fail" piece, so each piece between
// them must start with a comma and leave its own nested objects closed.
void cmd_render_pass_stats(int id, const char*) {
  RenderPassStats st;
  render_pass_stats_copy(&st);
  ConfinedRunStats span{};
  cpu_confined_run_stats(&span);
  PassGlCounters gl;
  pass_diag(&gl);
  uint64_t image_bytes = 0;
  // One call gives two results: the number of textures is returned and their size in bytes is
  // written through the pointer.
  const uint32_t image_textures = pass_image_textures(&image_bytes);
  PassPlanStats adm;
  pass_gl_stats_copy(&adm);
  const int status = render_pass_available();
  const int local = local_view_status();

  // Arguments of a printf-style call are not converted to match the format, and uint64_t is
  // unsigned long on some platforms. The cast makes each counter match %llu.
  auto u = [](uint64_t v) { return (unsigned long long)v; };
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"plans\":%llu,\"planned\":%llu,\"wanted\":%llu,\"refused\":%llu,"
                "\"passes\":%llu,\"aborted\":%llu,\"discarded\":%llu,\"watchdog\":%llu,\"vram_leaks\":%llu,"
                "\"nesting_repairs\":%llu,\"device_reads\":%llu,\"last_device_read\":\"0x%08X\","
                "\"last_device_read_width\":%u,\"verify_checks\":%llu,\"verify_mismatch\":%llu",
                id, u(st.plans), u(st.planned), u(st.wanted), u(st.refused), u(st.passes), u(st.aborted),
                u(st.discarded), u(st.watchdog), u(st.vram_leaks), u(st.nesting_repairs), u(st.device_reads),
                st.last_device_read, st.last_device_read_width, u(st.verify_checks), u(st.verify_mismatch));
  // The position in dropped[] alone decides the label: 0 is "spu", 1 "cd", 2 "timer", 3 "dma", 4
  // "gpu" and 5 "other". If the order of the array changes, this list must change with it.
  dbg_piece_add(",\"dropped\":{\"spu\":%llu,\"cd\":%llu,\"timer\":%llu,\"dma\":%llu,\"gpu\":%llu,\"other\":%llu}",
                u(st.dropped[0]), u(st.dropped[1]), u(st.dropped[2]), u(st.dropped[3]), u(st.dropped[4]),
                u(st.dropped[5]));
  dbg_piece_add(",\"last_pass_ms\":%.3f,\"avg_pass_ms\":%.3f,\"avg_begin_ms\":%.3f,\"avg_guest_ms\":%.3f,"
                "\"avg_end_ms\":%.3f,\"avg_restore_ms\":%.3f,\"guest_cycles_last\":%llu,\"disabled\":%d",
                st.last_pass_ms, st.avg_pass_ms, st.avg_begin_ms, st.avg_guest_ms, st.avg_end_ms,
                st.avg_restore_ms, u(st.guest_cycles_last), st.disabled);
  dbg_piece_add(",\"promotions\":%llu,\"pass_presents\":%llu,\"blended_presents\":%llu,\"expired\":%llu,"
                "\"late_presents\":%llu,\"unmatched_flips\":%llu,\"early_presents\":%llu,\"cost_us\":%llu,"
                "\"cost_rewarms\":%llu,\"frame_images\":%llu,\"journaled\":%llu",
                u(gl.promotions), u(gl.pass_presents), u(gl.blended_presents), u(gl.expired), u(gl.late_presents),
                u(gl.unmatched_flips), u(gl.early_presents), u(gl.cost_us), u(gl.cost_rewarms),
                u(gl.frame_images), u(pass_journaled()));
  // "status" and "local_status" are signed results printed as unsigned, so a negative code such as
  // -1 would appear as 4294967295.
  dbg_piece_add(",\"image_textures\":%u,\"image_bytes\":%llu,\"status\":%u,\"backups_reused\":%llu,"
                "\"pass_attempts\":%llu,\"argument_refused\":%llu,\"status_refused\":%llu,\"begin_refused\":%llu,"
                "\"checkpoint_refused\":%llu,\"spans\":%llu,\"span_failures\":%llu,\"local_views\":%llu,"
                "\"local_attempts\":%llu,\"local_status\":%u",
                image_textures, u(image_bytes), (uint32_t)status, u(pass_backups_reused()), u(st.pass_attempts),
                u(st.argument_refused), u(st.status_refused), u(st.begin_refused), u(st.checkpoint_refused),
                u(st.spans), u(st.span_failures), u(st.local_views), u(st.local_attempts), (uint32_t)local);
  // These figures come from the separate PassPlanStats record. Its "plans", "planned" and "wanted"
  // are therefore not the same values as the fields of those names at the top level.
  dbg_piece_add(",\"admission\":{\"plans\":%llu,\"frame\":%llu,\"zero_credit_refusals\":%llu,\"idle_ms\":%.3f,"
                "\"present_ms\":%.3f,\"prior_pass_ms\":%.3f,\"present_reserve_ms\":%.3f,\"spare_ms\":%.3f,"
                "\"frame_ms\":%.3f,\"cost_ms\":%.3f,\"budget_ms\":%.3f,\"wanted\":%u,\"planned\":%u}",
                u(adm.plans), u(adm.frame), u(adm.zero_credit_refusals), adm.idle_ms, adm.present_ms,
                adm.prior_pass_ms, adm.present_reserve_ms, adm.spare_ms, adm.frame_ms, adm.cost_ms, adm.budget_ms,
                adm.wanted, adm.planned);
  add_last_failure(st.last_failure);
  char detail[1160];
  // The limit of 1152 leaves room in the 1160-byte buffer for the terminator. Escaping can make a
  // byte six times longer, so a text of control characters alone would be cut after 192 of them.
  escape_detail(st.last_abort_detail, detail, 1152);
  dbg_piece_add(",\"last_abort_detail\":\"%s\"", detail);
  // The keys differ from the field names: "pc" is stop_pc, while "stop" is end_pc, and "after" is
  // callee_exit_pc. The second closing brace ends the whole reply.
  dbg_piece_add(",\"span_fail\":{\"reason\":%u,\"pc\":\"0x%08X\",\"start\":\"0x%08X\",\"stop\":\"0x%08X\","
                "\"ra\":\"0x%08X\",\"after\":\"0x%08X\",\"insns\":%llu}}",
                span.outcome, span.stop_pc, span.start_pc, span.end_pc, span.ra, span.callee_exit_pc,
                u(span.insns));
  dbg_piece_send();
}

void cmd_render_pass_dump(int id, const char* req) {
  char path[400];
  int32_t count;
  if (!dump_args(id, req, path, sizeof path, &count)) return;
  char dir[400] = "";
  // A count of zero or less skips the folder work and passes an empty folder name on with that
  // count. The path argument is still required, since dump_args has already refused a request
  // without one.
  if (count > 0 && !dump_folder(id, path, dir, sizeof dir)) return;
  pass_dump_arm(dir, count);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"count\":%d}", id, count);
}

void cmd_render_pass_refuse(int id, const char* req) {
  // Without an "on" argument the command switches the refusal on. The call stands in its own
  // statement so that the availability read for the reply below comes after the change.
  const int on = pass_force_refuse(dbg_arg_int(req, "on", 1));
  dbg_replyf("{\"id\":%d,\"ok\":true,\"on\":%d,\"status\":%u}", id, on, (uint32_t)render_pass_available());
}

// Formats the capture list into a buffer before it adds the first piece of the reply. If the list
// does not fit, a plain error can then be sent with no half-built reply behind it.
void cmd_stereo_stats(int id, const char*) {
  // The records and the text buffer are static, which keeps them off the stack but shares them
  // between calls. Two calls must not run at the same time.
  static StereoCaptureRecord recs[100];
  const uint32_t n = stereo_capture_records(recs, 100);
  static char captures[32768];
  size_t len = 0;
  captures[len++] = '[';
  for (uint32_t i = 0; i < n; i++) {
    const StereoCaptureRecord& r = recs[i];
    const int w = snprintf(captures + len, sizeof captures - len,
                           "%s{\"pair_id\":%llu,\"guest_cycle\":%llu,\"width\":%u,\"height\":%u,\"left_eye\":0,"
                           "\"right_eye\":1,\"view_offset\":[[%d,%d,%d],[%d,%d,%d]]}",
                           i ? "," : "", (unsigned long long)r.pair_id, (unsigned long long)r.guest_cycle, r.width,
                           r.height, r.view_offset[0][0], r.view_offset[0][1], r.view_offset[0][2],
                           r.view_offset[1][0], r.view_offset[1][1], r.view_offset[1][2]);
    // snprintf returns the length it needed, even when it wrote less. The extra 2 keeps room for
    // the closing bracket and the terminator: at len 32500, a record of 266 characters exactly
    // fills the 32768 bytes, and one of 267 is refused.
    if (w < 0 || len + (size_t)w + 2 > sizeof captures) {
      dbg_reply_error(id, "capture metadata response overflow");
      return;
    }
    len += (size_t)w;
  }
  // With no records the loop adds nothing and the text is "[]", still a valid array.
  captures[len++] = ']';
  captures[len] = 0;

  StereoStats s;
  stereo_stats_copy(&s);
  StereoDiag d{};
  stereo_diag(&d);
  auto u = [](uint64_t v) { return (unsigned long long)v; };
  // The eye hashes go out as 16-digit hex strings, so all 64 bits survive in JSON readers that
  // store numbers as doubles. Index 0 in the eye arrays is the left eye and 1 the right, as in the
  // capture records.
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"attempts\":%llu,\"pairs\":%llu,\"refused\":%llu,\"failed\":%llu,"
                "\"shed\":%llu,\"status\":%u,\"last_pair_id\":%llu,\"last_guest_cycle\":%llu,"
                "\"eye_cycles\":[%llu,%llu],\"eye_hashes\":[\"%016llx\",\"%016llx\"],"
                "\"eye_view\":[[%d,%d,%d],[%d,%d,%d]],\"last_eye\":%d",
                id, u(s.attempts), u(s.pairs), u(s.refused), u(s.failed), u(s.shed), (uint32_t)stereo_status(),
                u(s.last_pair_id), u(s.last_guest_cycle), u(s.eye_cycles[0]), u(s.eye_cycles[1]),
                u(s.eye_hashes[0]), u(s.eye_hashes[1]), s.eye_view[0][0], s.eye_view[0][1], s.eye_view[0][2],
                s.eye_view[1][0], s.eye_view[1][1], s.eye_view[1][2], s.last_eye);
  add_string("last_failure", s.last_failure);
  dbg_piece_add(",\"last_failed_attempt\":%llu,\"last_failed_eye\":%d", u(s.last_failed_attempt), s.last_failed_eye);
  add_string("last_failed_reason", s.last_failed_reason);
  // This piece closes "published" and ends right after the "captures" key, so the next thing added
  // must be the array text.
  dbg_piece_add(",\"retained_pair_id\":%llu,\"last_pair_ms\":%.3f,\"avg_pair_ms\":%.3f,"
                "\"published\":{\"valid\":%u,\"pair_id\":%llu,\"guest_cycle\":%llu,\"width\":%u,\"height\":%u,"
                "\"staged_mask\":%u,\"mode\":%u,\"presents\":%llu},\"captures\":",
                u(s.retained_pair_id), s.last_pair_ms, s.avg_pair_ms, d.published, u(d.pair_id), u(d.guest_cycle),
                d.width, d.height, d.staged_mask, d.mode, u(d.presents));
  // Sends the array in slices of at most 1000 characters: a len of 2500 gives 1000, 1000 and 500.
  // The precision in the format stops each slice, since only the end of the buffer has a
  // terminator.
  for (size_t at = 0; at < len; at += 1000) dbg_piece_add("%.*s", (int)(len - at < 1000 ? len - at : 1000), captures + at);
  dbg_piece_add("}");
  dbg_piece_send();
}

void cmd_stereo_dump(int id, const char* req) {
  char path[400];
  int32_t count;
  if (!dump_args(id, req, path, sizeof path, &count)) return;
  // Unlike the render-pass dump, a count of zero is an error here. The range is checked before the
  // folder step, so a bad count creates no folder.
  if (count < 1 || count > 100) {
    dbg_reply_error(id, "count must be 1..100");
    return;
  }
  char dir[400];
  if (!dump_folder(id, path, dir, sizeof dir)) return;
  stereo_dump_arm(dir, count);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"count\":%d}", id, count);
}

void cmd_openxr_stats(int id, const char*) { reply_openxr_stats(id); }

void cmd_openxr_control(int id, const char* req) {
  // Recentering runs first and does not depend on the enable step, so it has already been
  // requested even when the reply is an enable error.
  if (dbg_arg_int(req, "recenter", 0) != 0) openxr_recenter();
  const int32_t enable = dbg_arg_int(req, "enable", -1);
  // A missing or negative "enable" leaves the state alone, 0 asks for off and a positive value for
  // on. With neither argument the command only reports.
  if (enable >= 0 && !openxr_enable(enable != 0)) {
    dbg_reply_error(id, "OpenXR enable refused (not compiled or rendering)");
    return;
  }
  reply_openxr_stats(id);
}

void cmd_openxr_views(int id, const char*) {
  OpenXrStatus s;
  openxr_get_status(&s);
  // v refers into the local status s, so the eye data printed below belongs to the same snapshot
  // as the times and pair number.
  const OpenXrViews& v = s.views;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"predicted_time\":%llu,\"submitted_pair_id\":%llu,"
                "\"submitted_guest_cycle\":%llu,\"submitted_predicted_time\":%llu,\"eyes\":[",
                id, (unsigned long long)v.predicted_time, (unsigned long long)v.submitted_pair_id,
                (unsigned long long)v.submitted_guest_cycle, (unsigned long long)v.submitted_predicted_time);
  for (int e = 0; e < 2; e++) {
    const OpenXrEyeView& x = v.eye[e];
    // Each eye takes two pieces. This one leaves the eye's object open and ends in a comma; the
    // second adds the integer form of the view and closes it.
    dbg_piece_add("%s{\"eye\":%d,\"position_m\":[%.6f,%.6f,%.6f],\"orientation_xyzw\":[%.6f,%.6f,%.6f,%.6f],"
                  "\"fov_lrud\":[%.6f,%.6f,%.6f,%.6f],",
                  e ? "," : "", e, x.position_m[0], x.position_m[1], x.position_m[2], x.orientation_xyzw[0],
                  x.orientation_xyzw[1], x.orientation_xyzw[2], x.orientation_xyzw[3], x.fov_lrud[0], x.fov_lrud[1],
                  x.fov_lrud[2], x.fov_lrud[3]);
    // The rotation, translation and projection integers are printed as stored, without scaling, so
    // the client has to apply the fixed-point scale itself.
    dbg_piece_add("\"rotation_q12\":[%d,%d,%d,%d,%d,%d,%d,%d,%d],\"translation\":[%d,%d,%d],"
                  "\"projection_q16\":[%d,%d,%d,%d]}",
                  x.rotation_q12[0], x.rotation_q12[1], x.rotation_q12[2], x.rotation_q12[3], x.rotation_q12[4],
                  x.rotation_q12[5], x.rotation_q12[6], x.rotation_q12[7], x.rotation_q12[8], x.translation[0],
                  x.translation[1], x.translation[2], x.projection_q16[0], x.projection_q16[1], x.projection_q16[2],
                  x.projection_q16[3]);
  }
  dbg_piece_add("]}");
  dbg_piece_send();
}

void cmd_openxr_input(int id, const char*) {
  // Each request is an input poll: the record comes back fresh with the
  // next sequence.
  OpenXrInput in{};
  // The record states its own size before the call; the rest of it starts at zero.
  in.size = kOpenXrInputSize;
  if (!openxr_input(&in)) {
    dbg_reply_error(id, "input snapshot unavailable");
    return;
  }
  const OpenXrHandInput* h = in.hand;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"sequence\":%llu,\"synthetic\":%u,\"focused\":%u,\"active\":[%u,%u],"
                "\"stick\":[[%.6f,%.6f],[%.6f,%.6f]],\"trigger\":[%.6f,%.6f],\"squeeze\":[%.6f,%.6f]",
                id, (unsigned long long)in.sequence, in.synthetic, in.focused, h[0].active, h[1].active,
                h[0].stick_x, h[0].stick_y, h[1].stick_x, h[1].stick_y, h[0].trigger, h[1].trigger, h[0].squeeze,
                h[1].squeeze);
  // "p1_source" is not part of the input record. It is asked for separately while the reply is
  // built, and reduced to 1 or 0.
  dbg_piece_add(",\"trigger_active\":[%u,%u],\"squeeze_active\":[%u,%u],\"buttons\":[%u,%u],"
                "\"buttons_active\":[%u,%u],\"p1_source\":%u}",
                h[0].trigger_active, h[1].trigger_active, h[0].squeeze_active, h[1].squeeze_active, h[0].buttons,
                h[1].buttons, h[0].buttons_active, h[1].buttons_active, pad_mod_source_registered(0) ? 1u : 0u);
  dbg_piece_send();
}

// Prints the hand record with its poses as a nested array, pose[hand][j], although the record
// keeps them in one flat array. The size field must be filled in before the snapshot call, and a
// failed call is answered before any piece is added.
void cmd_openxr_hands(int id, const char*) {
  OpenXrHands hands{};
  hands.size = kOpenXrHandsSize;
  if (!openxr_hands(&hands)) {
    dbg_reply_error(id, "hand snapshot unavailable");
    return;
  }
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"sequence\":%llu,\"synthetic\":%u,\"focused\":%u,\"origin_valid\":%u,"
                "\"predicted_time\":%llu,\"age_ms\":%u,\"origin_position_m\":[%.9f,%.9f,%.9f],"
                "\"origin_orientation_xyzw\":[%.9f,%.9f,%.9f,%.9f],\"pose\":[",
                id, (unsigned long long)hands.sequence, hands.synthetic, hands.focused, hands.origin_valid,
                (unsigned long long)hands.predicted_time, (uint32_t)hands.age_ms, hands.origin_position_m[0],
                hands.origin_position_m[1], hands.origin_position_m[2], hands.origin_orientation_xyzw[0],
                hands.origin_orientation_xyzw[1], hands.origin_orientation_xyzw[2], hands.origin_orientation_xyzw[3]);
  for (int hand = 0; hand < 2; hand++) {
    dbg_piece_add("%s[", hand ? "," : "");
    for (int j = 0; j < 2; j++) {
      // The flat array holds two entries for each hand, one hand after the other: hand 0 uses
      // indexes 0 and 1, and hand 1 uses 2 and 3.
      const OpenXrJointPose& p = hands.joint[hand * 2 + j];
      dbg_piece_add("%s{\"active\":%u,\"flags\":%u,\"position_m\":[%.9f,%.9f,%.9f],"
                    "\"orientation_xyzw\":[%.9f,%.9f,%.9f,%.9f]}",
                    j ? "," : "", p.active, p.flags, p.position_m[0], p.position_m[1], p.position_m[2],
                    p.orientation_xyzw[0], p.orientation_xyzw[1], p.orientation_xyzw[2], p.orientation_xyzw[3]);
    }
    dbg_piece_add("]");
  }
  // Closes the outer "pose" array and the reply object; the inner array of each hand was closed in
  // the loop.
  dbg_piece_add("]}");
  dbg_piece_send();
}
