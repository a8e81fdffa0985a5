// Host side of the running game: the window and display services of the
// shell, launch timings, the kernel-bless cache, netplay status and the
// capture mark that freezes the diagnostic rings around a frame.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/host_hooks.h"
#include "app/netplay.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_internal.h"
#include "gpu/gpu_debug_records.h"
#include "runtime/bus/page_tracking.h"

namespace {
// Stays null until the shell registers its table. The commands test both the table and the single
// callback before a call, so a partly filled table is accepted.
const DbgHostWindowOps* s_window_ops = nullptr;

// JSON text with the escape rule of the launch records, cut at limit bytes
// (an escape that would cross it ends the text).
void escape_limited(const char* in, char* out, size_t limit) {
  size_t n = 0;
  for (const unsigned char* p = (const unsigned char*)in; *p; p++) {
    char piece[8];
    int len = *p < 0x20 ? snprintf(piece, sizeof piece, "\\u%04X", *p)
              : (*p == '"' || *p == '\\') ? snprintf(piece, sizeof piece, "\\%c", *p)
                                          : snprintf(piece, sizeof piece, "%c", *p);
    if (n + (size_t)len > limit) break;
    memcpy(out + n, piece, (size_t)len);
    n += (size_t)len;
  }
  out[n] = 0;
}
}  // namespace

// The pointer is kept and the table is not copied, so it must stay alive while registered. Passing
// null makes the window commands act as if no shell were present.
void dbg_set_host_window_ops(const DbgHostWindowOps* ops) { s_window_ops = ops; }

void cmd_display_aspect(int id, const char* req) {
  int32_t num = dbg_arg_int(req, "num", -1), den = dbg_arg_int(req, "den", -1);
  int adaptive = dbg_arg_int(req, "adaptive", 0) != 0;
  // The terms are checked here too: a negative term must not wrap into a
  // huge unsigned one on its way to the shell.
  bool terms = num >= 1 && num <= 99 && den >= 1 && den <= 99 && num * 3 >= den * 4;
  // Cross-multiplying keeps the ratio test in integers: 4:3 gives 12 against 12 and passes, 5:4
  // gives 15 against 16 and fails. A 0:0 pair passes when adaptive is set. The callback stands
  // last, so the shell never sees terms that failed the test, and its own refusal ends in the same
  // error.
  bool ok = (terms || (adaptive && num == 0 && den == 0)) && s_window_ops && s_window_ops->set_display_aspect &&
            s_window_ops->set_display_aspect((uint32_t)num, (uint32_t)den, adaptive);
  if (!ok) return dbg_reply_error(id, "invalid display aspect (4:3 or wider, terms 1..99)");
  dbg_replyf("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d,\"adaptive\":%d}", id, num, den, adaptive);
}

void cmd_window_size(int id, const char* req) {
  int32_t w = dbg_arg_int(req, "w", -1), h = dbg_arg_int(req, "h", -1);
  // The range is tested before the callback runs. A bad size, a missing callback and a refusal by
  // the shell share one error reply.
  bool ok = w >= 64 && w <= 16384 && h >= 64 && h <= 16384 && s_window_ops && s_window_ops->request_window_size &&
            s_window_ops->request_window_size(w, h);
  if (!ok) return dbg_reply_error(id, "need a window and 64<=w,h<=16384");
  dbg_replyf("{\"id\":%d,\"ok\":true,\"w\":%d,\"h\":%d}", id, w, h);
}

void cmd_debug_key(int id, const char* req) {
  int32_t key = dbg_arg_int(req, "key", -1);
  int asked = -1;
  // Keys 0 to 9 become the characters '0' to '9', and 110 to 112 become the codes 98 to 100. Other
  // values leave asked at -1, which skips the callback and picks the key range message below.
  if (key >= 0 && key <= 9) asked = '0' + key;
  else if (key >= 110 && key <= 112) asked = key - 12;
  char state[256] = "";
  int ok = 0;
  if (asked >= 0) {
    if (s_window_ops && s_window_ops->debug_key) ok = s_window_ops->debug_key(asked, state, sizeof state) != 0;
    else snprintf(state, sizeof state, "%s", "unavailable (debug tools not built)");
  }
  // The state text goes into JSON unescaped, so characters that would break the string are
  // replaced one for one. The length stays the same and no second buffer is needed.
  for (char* p = state; *p; p++) {
    if (*p == '"' || *p == '\\') *p = '\'';
    else if ((unsigned char)*p < 0x20) *p = ' ';
  }
  if (ok) {
    dbg_replyf("{\"id\":%d,\"ok\":true,\"state\":\"%s\"}", id, state);
    return;
  }
  // A refusal names its reason under "error" like every other reply.
  dbg_replyf("{\"id\":%d,\"ok\":false,\"state\":\"%s\",\"error\":\"%s\"}", id, state,
             asked < 0 ? "key must be 0..9 or 110..112" : state[0] ? state : "debug key refused");
}

void cmd_scanline(int id, const char* req) {
  int32_t on = dbg_arg_int(req, "on", -1), pct = dbg_arg_int(req, "pct", -1);
  float strength = 0.0f;
  int current = 0;
  // The current setting is read first so that an omitted argument keeps its value. Sending pct 50
  // alone sets the strength to 0.5 and leaves on/off as it was; a pct outside 0 to 100, such as
  // 150, keeps the old strength.
  if (s_window_ops && s_window_ops->get_scanlines) current = s_window_ops->get_scanlines(&strength);
  if (s_window_ops && s_window_ops->set_scanlines) {
    s_window_ops->set_scanlines(on < 0 ? current : on != 0, pct >= 0 && pct <= 100 ? (float)pct / 100.0f : strength);
    // Reading back makes the reply show what the shell now holds, not what was asked for.
    current = s_window_ops->get_scanlines ? s_window_ops->get_scanlines(&strength) : current;
  }
  // Adding a half before the floor rounds to the nearest percent: 0.126 becomes 12.6, then 13.1,
  // and is reported as 13.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"scanlines\":%d,\"strength_pct\":%d}", id, current ? 1 : 0,
             (int)floorf(strength * 100.0f + 0.5f));
}

void cmd_kernel_bless(int id, const char*) {
  KblessStats s{};
  // Starts at zero, so a field the query does not fill is reported as 0.
  bus_kbless_stats(&s);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"entries\":%u,\"clean\":%u,\"mismatch\":%u,\"native_hits\":%llu,\"verifies\":%llu,"
             "\"invalidations\":%llu,\"patch_ranges\":%u,\"patch_skips\":%llu}",
             id, s.entries, s.clean, s.mismatch, (unsigned long long)s.native_hits, (unsigned long long)s.verifies,
             (unsigned long long)s.invalidations, s.patch_ranges, (unsigned long long)s.patch_skips);
}

void cmd_netplay_status(int id, const char*) {
  // These starting values are what the reply shows for anything the getters leave unwritten; an
  // empty architecture or stall text is reported as "off".
  char arch[64] = "", stall[64] = "";
  int32_t max_players = 0, players = 0, remote_lead = 0;
  uint32_t stall_tick = 0, desync_tick = 0, local_hash = 0, remote_hash = 0;
  netplay_get_architecture(arch, sizeof arch, &max_players, &players);
  netplay_get_stall(stall, sizeof stall, &stall_tick, &remote_lead);
  int desync = netplay_get_desync(&desync_tick, &local_hash, &remote_hash);
  char arch_e[128], stall_e[128];
  dbg_json_escape(arch[0] ? arch : "off", arch_e, sizeof arch_e);
  dbg_json_escape(stall[0] ? stall : "off", stall_e, sizeof stall_e);
  // The tick in this reply is the one that came with the stall query.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"active\":%d,\"host\":%d,\"rollback\":%d,\"architecture\":\"%s\","
             "\"max_players\":%d,\"players\":%d,\"tick\":%u,\"resolved_through\":%u,\"stall\":\"%s\",\"remote_lead\":%d,"
             "\"desync\":%d,\"desync_tick\":%u,\"local_hash\":%u,\"remote_hash\":%u}",
             id, netplay_is_active(), netplay_is_host(), netplay_rollback_enabled(), arch_e, max_players, players,
             stall_tick, netplay_resolved_through(), stall_e, remote_lead, desync, desync_tick, local_hash, remote_hash);
}

void cmd_host_launch_timings(int id, const char* req) {
  int32_t count = dbg_arg_int(req, "count", 256);
  // The count sizes two allocations, so it is held between 1 and the ring capacity before either
  // is made.
  if (count < 1) count = 1;
  if (count > (int32_t)LAUNCH_TIMING_CAPACITY) count = LAUNCH_TIMING_CAPACITY;
  LaunchTimingRecord* records = (LaunchTimingRecord*)calloc((size_t)count, sizeof(LaunchTimingRecord));
  DbgLine b;
  // Either allocation may fail. If the records were obtained but the line was not, they still have
  // to be released, and freeing null is harmless in the other case.
  if (!records || !dbg_line_open(&b, (size_t)count * 1536 + 512)) {
    free(records);
    return dbg_reply_error(id, "alloc failed");
  }
  uint64_t total = 0, overwritten = 0;
  // Fewer records than requested may come back, so the loop below runs to n and not to count.
  uint32_t n = host_launch_timings(records, (uint32_t)count, &total, &overwritten);
  dbg_line_add(&b,
               "{\"id\":%d,\"ok\":true,\"clock\":\"steady_us\",\"nested_durations_overlap\":true,\"capacity\":%u,"
               "\"total\":%llu,\"overwritten\":%llu,\"entries\":[",
               id, (unsigned)LAUNCH_TIMING_CAPACITY, (unsigned long long)total, (unsigned long long)overwritten);
  for (uint32_t i = 0; i < n; i++) {
    const LaunchTimingRecord& r = records[i];
    char package[400], feature[400];
    // The record's labels are copied whole into buffers one byte longer and terminated there, so a
    // label that fills its array still ends properly for the escape loop.
    char pkg_in[sizeof r.package + 1], feat_in[sizeof r.feature + 1];
    memcpy(pkg_in, r.package, sizeof r.package);
    pkg_in[sizeof r.package] = 0;
    memcpy(feat_in, r.feature, sizeof r.feature);
    feat_in[sizeof r.feature] = 0;
    // The limit of 384 keeps the text and its terminator inside the 400-byte buffers.
    escape_limited(pkg_in, package, 384);
    escape_limited(feat_in, feature, 384);
    dbg_line_add(&b,
                 "%s{\"seq\":%llu,\"scope_id\":%llu,\"parent_id\":%llu,\"stage\":\"%s\",\"start_us\":%llu,"
                 "\"duration_us\":%llu,\"ok\":%u,\"package\":\"%s\",\"feature\":\"%s\",\"labels_truncated\":%u}",
                 i ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.scope_id,
                 (unsigned long long)r.parent_id, launch_phase_name(r.stage), (unsigned long long)r.start_us,
                 (unsigned long long)r.duration_us, r.ok, package, feature, r.labels_truncated);
  }
  dbg_line_add(&b, "]}");
  // The entries have been formatted into the line by now, so the records can go before it is sent.
  free(records);
  dbg_line_send(&b);
}

void cmd_capture_mark(int id, const char* req) {
  char op[16] = "status";
  dbg_get_arg(req, "op", op, sizeof op);
  // The operation runs before the state is read, so the reply to mark or release already describes
  // its effect. Status changes nothing and just has to get past the final test.
  if (strcmp(op, "mark") == 0) dbg_capture_mark();
  else if (strcmp(op, "release") == 0) dbg_capture_mark_clear();
  else if (strcmp(op, "status") != 0) return dbg_reply_error(id, "op must be status|mark|release");
  int valid = 0;
  uint32_t oldest = 0, newest = 0;
  dbg_display_ring_range(&valid, &oldest, &newest);
  // A display ring without a valid range is reported as [0,0].
  if (!valid) oldest = newest = 0;
  uint64_t frame = 0, count = 0;
  const char* wide = "";
  int wide_ok = 0;
  dbg_capture_mark_state(&frame, &count, &wide, &wide_ok);
  char wide_e[1100];
  dbg_json_escape(wide, wide_e, sizeof wide_e);
  uint32_t gp0_oldest = 0, gp0_newest = 0;
  gpu_gp0_ring_frames(&gp0_oldest, &gp0_newest);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"frozen\":%d,\"mark_frame\":%llu,\"count\":%llu,\"wide_path\":\"%s\","
             "\"wide_ok\":%d,\"display_ring\":[%u,%u],\"gp0_ring\":[%u,%u],\"frame\":%llu}",
             id, dbg_capture_marked(), (unsigned long long)frame, (unsigned long long)count, wide_e, wide_ok, oldest,
             newest, gp0_oldest, gp0_newest, (unsigned long long)host_frame_count);
}
