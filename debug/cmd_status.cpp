// Switch, status and frame-record commands, and the geometry-correction
// counters.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/host_hooks.h"
#include "cdrom/cdrom.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_internal.h"
#include "enhance/xlate.h"
#include "gpu/gpu.h"
#include "gte/pgxp.h"
#include "runtime/bus/load_accel.h"
#include "runtime/config/game_options.h"

namespace {
// Tests the low bound first and expects lo <= hi. clamp(0, 1, 4000) gives 1 and clamp(9000, 1,
// 4000) gives 4000.
int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
// Only 0 and 1 count as a setting. The default of -1 for an absent argument fails the test, so a
// command sent without arguments reports the state and changes nothing.
int is_switch(int32_t v) { return v == 0 || v == 1; }
}  // namespace

// ------------------------------------------------------------ feature switches

void cmd_vsync_query_hle(int id, const char* req) {
  int32_t enable = dbg_arg_int(req, "enable", -1), horizon = dbg_arg_int(req, "horizon", -1),
          extra = dbg_arg_int(req, "extra", -1);
  // The three switches are independent, and each is applied before the report is built, so the
  // reply describes the state after the change.
  if (is_switch(enable)) sched_vsync_query_enable(enable);
  if (is_switch(horizon)) sched_horizon_enable(horizon);
  if (is_switch(extra)) sched_horizon_extra_enable(extra);
  char frag[512];
  // The reply format puts a comma before the fragment, so an empty one would produce invalid JSON.
  // A result of 0 or less is replaced by a minimal field.
  if (sched_vsync_query_json(frag, sizeof frag) <= 0) snprintf(frag, sizeof frag, "\"enabled\":0");
  dbg_replyf("{\"id\":%d,\"ok\":true,%s}", id, frag);
}

void cmd_warm_cd_route(int id, const char* req) {
  int32_t enable = dbg_arg_int(req, "enable", -1);
  if (is_switch(enable)) cdrom_warm_route_enable(enable);
  char frag[512] = "";
  cdrom_warm_route_stats_json(frag, sizeof frag);
  dbg_replyf("{\"id\":%d,\"ok\":true,%s}", id, frag);
}

// -------------------------------------------------------------------- status

void cmd_game_options(int id, const char*) {
  // Static keeps these 3072 bytes off the stack, but the buffer is shared by all calls, so two
  // must not run at once.
  static char buf[3072];
  game_options_status_json(buf, sizeof buf);
  // The text is inserted unquoted and must be a JSON value itself; an empty one becomes an empty
  // object.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"go\":%s}", id, buf[0] ? buf : "{}");
}

void cmd_xlate(int id, const char* req) {
  char sub[32] = "stat";
  // The result isn't tested: a request without sub relies on the preset "stat" staying in the
  // buffer.
  dbg_get_arg(req, "sub", sub, sizeof sub);
  // "stat" is the debug port's name for the statistics report.
  static char report[1u << 20];
  int n = xlate_report(strcmp(sub, "stat") == 0 ? "stats" : sub, report, sizeof report);
  // n is used as the index of the terminator, so xlate_report must return the length it stored,
  // below the 1 MiB buffer size. A negative result empties the text, which is then sent as null.
  report[n < 0 ? 0 : n] = 0;
  // One reply line: each append ends a line.
  std::string line = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"xlate\":";
  line += report[0] ? report : "null";
  line += "}";
  dbg_reply_append(line.c_str());
}

// -------------------------------------------------------------- frame records

void cmd_frame_fingerprint(int id, const char* req) {
  // Arming is a request of its own: any nonzero value answers at once, and count and the frame
  // range are ignored.
  if (dbg_arg_int(req, "reset_on_load", 0) != 0) {
    dbg_fingerprint_arm_reset_on_load();
    dbg_replyf("{\"id\":%d,\"ok\":true,\"armed\":1}", id);
    return;
  }
  int count = clamp(dbg_arg_int(req, "count", 1024), 1, (int)DBG_FINGERPRINTS);
  // Both limits are inclusive, and a negative one is open. frame_lo 100 with no frame_hi lists
  // frame 100 and everything later that is held.
  int64_t lo = dbg_arg_int(req, "frame_lo", -1), hi = dbg_arg_int(req, "frame_hi", -1);
  uint64_t total = dbg_fingerprint_total();
  uint32_t available = total < DBG_FINGERPRINTS ? (uint32_t)total : DBG_FINGERPRINTS;
  // Until the ring has filled, the oldest record is in slot 0. After that it is the slot due to be
  // overwritten next: with next at 5, reading goes 5, 6 and on, wraps, and ends at 4.
  uint32_t start = total < DBG_FINGERPRINTS ? 0 : dbg_fingerprint_next();
  // p grows by the length snprintf wanted, so a cut entry would push p past cap and make cap - p
  // wrap. An entry can reach 284 bytes with every number at full width, so keep 320 above that
  // when adding fields.
  size_t cap = (size_t)count * 320 + 512;
  char* buf = (char*)malloc(cap);
  if (!buf) {
    dbg_reply_error(id, "oom");
    return;
  }
  size_t p = (size_t)snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id,
                              (unsigned long long)total, available);
  const FingerprintRecord* fp = dbg_fingerprints();
  int n = 0;
  // Only matching records use up count, and the walk starts at the oldest. When more match than
  // count allows, the newest are the ones left out.
  for (uint32_t k = 0; k < available && n < count; k++) {
    const FingerprintRecord& r = fp[(start + k) % DBG_FINGERPRINTS];
    if ((lo >= 0 && r.frame < (uint64_t)lo) || (hi >= 0 && r.frame > (uint64_t)hi)) continue;
    p += (size_t)snprintf(buf + p, cap - p,
                          "%s{\"frame\":%u,\"wr\":\"0x%016llx\",\"pc\":\"0x%016llx\",\"wc\":%llu,\"ws\":\"0x%016llx\","
                          "\"mmio\":\"0x%016llx\",\"mc\":%llu,\"sp\":\"0x%016llx\",\"sc\":%llu,\"qc\":%llu,\"cyc\":%llu}",
                          n++ ? "," : "", r.frame, (unsigned long long)r.wr, (unsigned long long)r.pc,
                          (unsigned long long)r.wc, (unsigned long long)r.ws, (unsigned long long)r.mmio,
                          (unsigned long long)r.mc, (unsigned long long)r.sp, (unsigned long long)r.sc,
                          (unsigned long long)r.qc, (unsigned long long)r.cyc);
  }
  snprintf(buf + p, cap - p, "]}");
  dbg_reply_append(buf);
  free(buf);
}

void cmd_record_frame(int id, const char* req) {
  int32_t frame = dbg_arg_int(req, "frame", -1);
  // Every negative frame is passed on as -1. The reply reads the armed frame back instead of
  // echoing the argument.
  dbg_record_frame_arm(frame < 0 ? -1 : frame);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"armed_frame\":%lld,\"cur_frame\":%llu}", id,
             (long long)dbg_record_frame_armed(), (unsigned long long)host_frame_count);
}

void cmd_record_frame_dump(int id, const char* req) {
  // Here offset is a position in the raw record list, before the kind filter. Each entry's "i" is
  // that same position, so the next page starts at the last "i" plus 1.
  int32_t offset = dbg_arg_int(req, "offset", 0);
  if (offset < 0) offset = 0;
  int count = clamp(dbg_arg_int(req, "count", 1500), 1, 4000);
  int32_t kind = dbg_arg_int(req, "kind", -1);
  const FrameReadRecord* recs = nullptr;
  uint32_t overflow = 0;
  uint32_t total = dbg_frame_reads(&recs, &overflow);
  // The fixed text and full-width numbers of an entry take up to 130 bytes, which leaves 30 for
  // the kind name. A longer name needs a larger allowance, as p relies on nothing being cut.
  size_t cap = (size_t)count * 160 + 512;
  char* buf = (char*)malloc(cap);
  if (!buf) {
    dbg_reply_error(id, "oom");
    return;
  }
  size_t p = (size_t)snprintf(buf, cap,
                              "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"overflow\":%u,\"offset\":%d,\"entries\":[",
                              id, (long long)dbg_record_frame_armed(), total, overflow, offset);
  int n = 0;
  for (uint32_t i = (uint32_t)offset; i < total && n < count; i++) {
    const FrameReadRecord& r = recs[i];
    if (kind >= 0 && r.kind != (uint32_t)kind) continue;
    p += (size_t)snprintf(buf + p, cap - p,
                          "%s{\"i\":%d,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\","
                          "\"ra\":\"0x%08X\",\"cyc\":%llu}",
                          n++ ? "," : "", (int)i, dbg_frame_read_kind_name(r.kind), r.addr, r.val, r.pc, r.ra,
                          (unsigned long long)r.cyc);
  }
  snprintf(buf + p, cap - p, "]}");
  dbg_reply_append(buf);
  free(buf);
}

void cmd_record_reads_dump(int id, const char* req) {
  int32_t offset = dbg_arg_int(req, "offset", 0);
  if (offset < 0) offset = 0;
  int count = clamp(dbg_arg_int(req, "count", 1500), 1, 4000);
  const FrameReadRecord* recs = nullptr;
  uint32_t total = dbg_frame_reads(&recs, nullptr);
  size_t cap = (size_t)count * 112 + 512;
  char* buf = (char*)malloc(cap);
  if (!buf) {
    dbg_reply_error(id, "oom");
    return;
  }
  size_t p = (size_t)snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"offset\":%d,\"entries\":[",
                              id, (long long)dbg_record_frame_armed(), total, offset);
  int n = 0, seen = 0;
  for (uint32_t i = 0; i < total && n < count; i++) {
    const FrameReadRecord& r = recs[i];
    // Lists kind 3 only, and offset counts those matches, not raw positions as in
    // cmd_record_frame_dump. The kind test must come first so that seen++ runs for matches alone.
    // With offset 100 the first 100 matches are skipped, and the next page starts at 100 plus the
    // entries received.
    if (r.kind != 3 || seen++ < offset) continue;
    p += (size_t)snprintf(buf + p, cap - p, "%s{\"i\":%d,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                          n++ ? "," : "", (int)i, r.addr, r.val, r.pc);
  }
  snprintf(buf + p, cap - p, "]}");
  dbg_reply_append(buf);
  free(buf);
}

// ------------------------------------------------------- geometry correction

void cmd_geom_correction(int id, const char*) {
  uint64_t attempts = 0, armed = 0, none = 0, no_source = 0, no_depth = 0;
  gpu_texcorr_stats(&attempts, &armed, &none, &no_source, &no_depth);
  uint64_t lookups = 0, hits = 0, unrecorded = 0, ambiguous = 0;
  gte_geometry_correction_stats(&lookups, &hits, &unrecorded, &ambiguous);
  uint64_t c[kPgxpCounterCount];
  pgxp_stats_copy(c);
  char head[1024];
  // The text ends inside the opened "pgxp" object; the settings and counters that follow are
  // appended to it.
  snprintf(head, sizeof head,
           "{\"id\":%d,\"ok\":true,\"geometry_correction\":%d,\"texture_correction\":%d,\"geometry_vertex_hits\":%u,"
           "\"perspective_triangles\":%u,\"texcorr\":{\"attempts\":%llu,\"armed\":%llu,\"no_correction\":%llu,"
           "\"no_source\":%llu,\"no_depth\":%llu},\"lookups\":%u,\"miss_unrecorded\":%u,\"miss_ambiguous\":%u,\"pgxp\":{",
           id, gte_geometry_correction_enabled(), gpu_texture_correction_enabled(), (unsigned)hits,
           (unsigned)gpu_perspective_triangle_count(), (unsigned long long)attempts, (unsigned long long)armed,
           (unsigned long long)none, (unsigned long long)no_source, (unsigned long long)no_depth, (unsigned)lookups,
           (unsigned)unrecorded, (unsigned)ambiguous);
  std::string out = head;
  char part[160];
  snprintf(part, sizeof part,
           "\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"position_fallback\":%d,\"preserve_projection\":%d,"
           "\"culling\":%d",
           pgxp_enabled(), pgxp_cpu_mode(), (double)pgxp_tolerance(), pgxp_position_fallback(),
           pgxp_preserve_projection(), pgxp_culling());
  out += part;
  // The word-lookup group (the last six counters) is an object of its own.
  constexpr int kWordGroup = kPgxpCounterCount - 6;
  // Each counter brings its own leading comma, except the first of the word group, which opens the
  // nested object instead. With 20 counters, 14 to 19 would fall inside it. Counters added for the
  // outer object must therefore go before the last six.
  for (int i = 0; i < kPgxpCounterCount; ++i) {
    snprintf(part, sizeof part, "%s\"%s\":%llu", i == kWordGroup ? ",\"word\":{" : ",", kPgxpCounterNames[i],
             (unsigned long long)c[i]);
    out += part;
  }
  // Closes the word group, "pgxp" and the reply, in that order; "texcorr" was already closed in
  // the head.
  out += "}}}";
  dbg_reply_append(out.c_str());
}
