// Renderer diagnostic commands: the GPU timeline, the host present ring and
// the OpenGL renderer's rings and read-backs (refused while another back end
// draws).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "present/frame_present.h"
#include "app/host_hooks.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_rings.h"
#include "enhance/widescreen.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_diag_entry.h"
#include "gte/pgxp.h"
#include "platform/clock.h"

namespace {
int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
// Both pointers stay null until dbg_set_present_ring_source is called. cmd_present_ring tests each
// one before use, so with no source it replies a total of 0 and an empty list instead of an error.
DbgPresentRingCount s_present_count = nullptr;
DbgPresentRingGet s_present_get = nullptr;
}  // namespace

// Count and getter belong together: cmd_present_ring derives its sequence range from the first and
// passes those numbers to the second, so a new source must replace both at once.
void dbg_set_present_ring_source(DbgPresentRingCount count, DbgPresentRingGet get) {
  s_present_count = count;
  s_present_get = get;
}

void cmd_gpu_timeline(int id, const char* req) {
  uint64_t count = gpu_timeline_count();
  // Sequence number of the oldest event the ring can still hold. With count at GPU_TIMELINE_SIZE +
  // 5 it is 5, because events 0 to 4 have been overwritten; before the ring has filled it is 0.
  uint64_t oldest = count > GPU_TIMELINE_SIZE ? count - GPU_TIMELINE_SIZE : 0;
  // Zeroed so that an empty timeline reports frames [0,0] and the default window below is built
  // from frame 0.
  GpuTimelineEvent first = {}, last = {};
  if (count) {
    gpu_timeline_get(oldest, &first);
    gpu_timeline_get(count - 1, &last);
  }
  // Without arguments the window is the newest frame and the seven before it, both ends included:
  // a last frame of 100 gives 93 to 100. When only "to" is given, "from" follows it.
  int64_t to = dbg_arg_int(req, "to", (int32_t)last.frame);
  int64_t from = dbg_arg_int(req, "from", (int32_t)(to - 7));
  // Early in a run the default goes negative (last frame 3 gives -4). Left so, the uint64_t cast
  // in the loop would turn it into a huge number and every event would be filtered out. It also
  // means a negative "to" ends in the error below.
  if (from < 0) from = 0;
  if (to < from) {
    dbg_reply_error(id, "to < from");
    return;
  }
  // 4096 events at 80 bytes each come to 327680, plus 256 for the header and the tail. The loop
  // limit 327807 lies 129 bytes below this, so an event is started only with that much room left.
  const size_t cap = 327936;
  char* buf = (char*)malloc(cap);
  if (!buf) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  // "frames" gives the range between the oldest and newest event in the ring, not the requested
  // window, so a caller whose window came back empty can see which frames to ask for.
  size_t p = (size_t)snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"frames\":[%u,%u],\"events\":[", id,
                              (unsigned long long)count, first.frame, last.frame);
  int emitted = 0;
  // The scan runs from oldest to newest, so when more than 4096 events match, it is the newest
  // ones that are left out. A narrower from/to window reaches them.
  for (uint64_t seq = oldest; seq < count && emitted < 4096 && p <= 327807; seq++) {
    GpuTimelineEvent e;
    // An event the getter can't deliver is skipped like one outside the window. Nothing here
    // relies on frames being in order, which is why the scan goes on past a frame above "to".
    if (!gpu_timeline_get(seq, &e) || e.frame < (uint64_t)from || e.frame > (uint64_t)to) continue;
    p += (size_t)snprintf(buf + p, cap - p, "%s[%llu,%llu,%u,\"%s\",%u,%u]", emitted ? "," : "",
                          (unsigned long long)seq, (unsigned long long)e.cycle, e.frame,
                          gpu_timeline_kind_name(e.kind), (uint32_t)e.a, (uint32_t)e.b);
    emitted++;
  }
  snprintf(buf + p, cap - p, "],\"truncated\":%s}", emitted == 4096 ? "true" : "false");
  dbg_reply_append(buf);
  free(buf);
}

void cmd_present_ring(int id, const char* req) {
  int n = clamp(dbg_arg_int(req, "n", 300), 1, 4096);
  // A record is started only below the soft limit, which is 128 bytes short of the capacity. For n
  // = 300 these are 38368 and 38496, and the difference also has to hold the closing brackets.
  size_t cap = (size_t)n * 128 + 96, soft = (size_t)n * 128 - 32;
  char* buf = (char*)malloc(cap);
  if (!buf) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  uint64_t total = s_present_count ? s_present_count() : 0;
  size_t p = (size_t)snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, (unsigned long long)total);
  static const char* const kinds[] = {"blank", "native43", "wide", "canonical"};
  int k = 0;
  // Takes the last n sequence numbers: a total of 1000 with n = 300 runs from 700 to 999. The
  // comparison comes before the subtraction because total is unsigned and would wrap when fewer
  // than n records exist.
  for (uint64_t seq = total > (uint64_t)n ? total - (uint64_t)n : 0; seq < total && p < soft; seq++) {
    PresentRecord r;
    if (!s_present_get || !s_present_get(seq, &r)) continue;  // already overwritten
    // Readers identify the values by position. The literal 0 fills the ninth place, so removing it
    // would shift each later column. wide_frame_delta goes through int32_t so that a stored
    // 0xFFFFFFFF prints as -1.
    p += (size_t)snprintf(buf + p, cap - p, "%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,%u,%ld,%u,%u,%u,%u]", k++ ? "," : "",
                          (unsigned long long)seq, r.frame, r.kind < 4 ? kinds[r.kind] : "?", r.presented_width,
                          r.display_width, r.rows, r.wide_flags[0], r.wide_flags[1], 0u, (long)(int32_t)r.wide_frame_delta,
                          r.wide_width, r.wide_counters[0], r.wide_counters[1], r.wide_flag ? 1u : 0u);
  }
  snprintf(buf + p, cap - p, "]}");
  dbg_reply_append(buf);
  free(buf);
}

// The OpenGL renderer's coherence and present rings: the last n entries,
// oldest first; entries the ring no longer holds are skipped.
void cmd_gl_coh_ring(int id, const char* req) {
  // The order is part of the data: an entry's kind is a 1-based index into this table, so 1 prints
  // "flush" and 11 prints "diff". A new kind needs its name at the end and a higher upper bound in
  // the loop.
  static const char* const kinds[] = {"flush", "fill", "copy_src", "copy", "draw", "pack",
                                      "ensure", "present", "upload", "peek", "diff"};
  const int n = clamp(dbg_arg_int(req, "n", 200), 1, 8192);
  // The default -1 turns the frame filter off. The filter is applied within the last n entries and
  // doesn't search further back, so a reply may hold fewer than n even when older entries would
  // match.
  const int64_t frame_min = dbg_arg_int(req, "frame_min", -1);
  const size_t cap = 64 * (size_t)n + 64, soft = 64 * (size_t)n - 64;
  char* buf = (char*)malloc(cap);
  if (!buf) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  const uint64_t total = coh_total();
  size_t p = (size_t)snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id,
                              (unsigned long long)total);
  int emitted = 0;
  for (uint64_t seq = total > (uint64_t)n ? total - n : 0; seq < total && p < soft; seq++) {
    GlCoherenceEntry e;
    if (!coh_get(seq, &e) || (frame_min >= 0 && e.frame < (uint64_t)frame_min)) continue;
    // Kind 0 and kinds above 11 print "?", which keeps the index inside the table after 1 is
    // subtracted.
    const char* kind = e.kind >= 1 && e.kind <= 11 ? kinds[e.kind - 1] : "?";
    p += (size_t)snprintf(buf + p, cap - p, "%s[%llu,%u,\"%s\",%d,%d,%d,%d]", emitted++ ? "," : "",
                          (unsigned long long)seq, e.frame, kind, e.x0, e.y0, e.x1, e.y1);
  }
  snprintf(buf + p, cap - p, "]}");
  dbg_reply_append(buf);
  free(buf);
}

void cmd_gl_present_ring(int id, const char* req) {
  // Indexed from 0, unlike the coherence kinds: path 0 is "vram" and 5 is "stereo".
  static const char* const paths[] = {"vram", "wide", "cpu", "blank", "interp", "stereo"};
  const int n = clamp(dbg_arg_int(req, "n", 300), 1, 4096);
  const size_t cap = 112 * (size_t)n + 96, soft = 112 * (size_t)n - 64;
  char* buf = (char*)malloc(cap);
  if (!buf) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  const uint64_t total = pres_total();
  // now_ms keeps the low 32 bits of the clock, so a count of milliseconds wraps after about 49.7
  // days.
  size_t p = (size_t)snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"now_ms\":%u,\"events\":[", id,
                              (unsigned long long)total, (uint32_t)platform_clock_ms());
  int emitted = 0;
  for (uint64_t seq = total > (uint64_t)n ? total - n : 0; seq < total && p < soft; seq++) {
    GlPresentRecord r;
    if (!pres_get(seq, &r)) continue;
    const char* path = r.path <= 5 ? paths[r.path] : "?";
    // The nested arrays are, in order, the source rectangle, the image rectangle and the image
    // colour; gl_error follows, and the last array holds the source colour with src_probed as its
    // fourth value.
    p += (size_t)snprintf(buf + p, cap - p,
                          "%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]",
                          emitted++ ? "," : "", (unsigned long long)seq, r.frame, path, r.tick_ms, r.src[0], r.src[1],
                          r.src[2], r.src[3], r.image[0], r.image[1], r.image[2], r.image[3], r.rgb[0], r.rgb[1],
                          r.rgb[2], r.gl_error, r.src_rgb[0], r.src_rgb[1], r.src_rgb[2], r.src_probed);
  }
  snprintf(buf + p, cap - p, "]}");
  dbg_reply_append(buf);
  free(buf);
}

void cmd_nclip_stats(int id, const char* req) {
  // Static tables, so their 512 rows stay off the stack. Each call overwrites them, which means
  // two calls must not run at the same time.
  static GteNclipFunc funcs[256];
  static GteNclipSite sites[256];
  uint64_t hits, fallbacks, disagreements;
  gte_nclip_counts(&hits, &fallbacks, &disagreements);
  const int nf = gte_nclip_funcs(funcs, 256), ns = gte_nclip_sites(sites, 256);
  DbgLine t;
  // A row is at most 59 characters long, with its comma and four ten-digit numbers, so 72 per row
  // leaves a margin; the 256 covers the header and the brackets. Wider columns need a larger
  // figure here.
  if (!dbg_line_open(&t, (size_t)(nf + ns) * 72 + 256)) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  dbg_line_add(&t, "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"exact\":%d,\"hits\":%llu,\"fallbacks\":%llu,"
               "\"disagreements\":%llu,\"funcs\":[",
               id, widescreen_precise_nclip_active(), gte_nclip_exact(), (unsigned long long)hits,
               (unsigned long long)fallbacks, (unsigned long long)disagreements);
  for (int i = 0; i < nf; i++)
    dbg_line_add(&t, "%s[\"0x%08X\",%u,%u,%u,%u]", i ? "," : "", funcs[i].key, funcs[i].count,
                 funcs[i].disagreements, funcs[i].edges, funcs[i].last_frame);
  dbg_line_add(&t, "],\"sites\":[");
  for (int i = 0; i < ns; i++)
    dbg_line_add(&t, "%s[\"0x%08X\",%u,%u,%u,%u]", i ? "," : "", sites[i].site, sites[i].queries,
                 sites[i].corrected, sites[i].unmatched, sites[i].last_frame);
  dbg_line_add(&t, "]}");
  dbg_line_send(&t);
  // The reply shows the state before this command's changes.
  if (dbg_arg_int(req, "reset", 0)) gte_nclip_stats_reset();
  // A missing "exact" reads as -1 and leaves the setting alone; 0 or more is passed on. The
  // "exact" value in the reply is therefore the previous one, and a second call shows the new one.
  const int exact = dbg_arg_int(req, "exact", -1);
  if (exact >= 0) gte_set_nclip_exact(exact);
}

void cmd_frame_perf(int id, const char*) {
  // Aggregate fields: 0 n, 1 total avg, 2 total max, 3 emulation CPU avg, 4 present wall avg, 5 scene GPU avg,
  // 6 scene GPU max, 7 present GPU avg, 8 present GPU max, 9 prims avg, 10 mirror GPU avg, 11 mirror GPU max,
  // 12 mirror passes avg, 13 CPU flush avg, 14 CPU wide avg, 15 batches avg, 16 wide sets avg, 17 FBO creates avg.
  double all[18], wide[18], a43[18];
  // The first argument picks the frames: -1 takes all samples, 1 the wide ones and 0 the 4:3 ones.
  // Only the full set is checked for samples, so either subset may still have a count of 0 in its
  // element 0.
  const int samples = perf_aggregate(-1, all);
  if (samples <= 0) return dbg_reply_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
  perf_aggregate(1, wide);
  perf_aggregate(0, a43);
  double tex_frac = 0;
  perf_prim_split(&tex_frac);
  uint64_t b[9];
  batch_diag(b);
  // Turns milliseconds into microseconds per item: 4 ms over 2000 primitives is 4 * 1000 / 2000 =
  // 2. A count of 0 gives 0, because a division would put inf or nan into the JSON.
  auto per = [](double total, double count) { return count > 0 ? total * 1000.0 / count : 0.0; };
  // Scene GPU time without the mirror part: 3.2 ms less 1.2 ms leaves 2.0. The two averages are
  // separate figures, so a difference below zero is reported as 0.
  const double canon = wide[5] - wide[10] > 0 ? wide[5] - wide[10] : 0;
  // Format and arguments are matched by position only, so a new field must be added at the same
  // place in both. The per-item figures divide one average by another; they are not averages of
  // per-frame ratios.
  dbg_replyf(
      "{\"id\":%d,\"ok\":true,\"samples\":%d,\"wide_frames\":%d,\"frames_4_3\":%d,\"tex_frac\":%.3f,"
      "\"ws_ablate\":%d,\"batch_diag\":[%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu,%llu],"
      "\"all\":{\"total_ms_avg\":%.3f,\"total_ms_max\":%.3f,\"emu_cpu_ms_avg\":%.3f,\"present_wall_ms_avg\":%.3f,"
      "\"scene_gpu_ms_avg\":%.3f,\"scene_gpu_ms_max\":%.3f,\"present_gpu_ms_avg\":%.3f,\"present_gpu_ms_max\":%.3f,"
      "\"prims_avg\":%.0f},"
      "\"wide_16_9\":{\"n\":%d,\"total_ms_avg\":%.3f,\"emu_cpu_ms_avg\":%.3f,\"scene_gpu_ms_avg\":%.3f,"
      "\"scene_gpu_ms_max\":%.3f,\"present_gpu_ms_avg\":%.3f,\"prims_avg\":%.0f,\"per_prim_us\":%.3f,"
      "\"mirror_gpu_ms_avg\":%.3f,\"mirror_gpu_ms_max\":%.3f,\"canon_gpu_ms_avg\":%.3f,\"mirror_passes_avg\":%.3f,"
      "\"mirror_pass_us\":%.3f,\"cpu_flush_ms_avg\":%.3f,\"cpu_wide_ms_avg\":%.3f,\"batches_avg\":%.3f,"
      "\"wide_sets_avg\":%.3f,\"fbo_creates_avg\":%.3f},"
      "\"a4_3\":{\"n\":%d,\"total_ms_avg\":%.3f,\"emu_cpu_ms_avg\":%.3f,\"scene_gpu_ms_avg\":%.3f,"
      "\"scene_gpu_ms_max\":%.3f,\"present_gpu_ms_avg\":%.3f,\"prims_avg\":%.0f,\"per_prim_us\":%.3f,"
      "\"cpu_flush_ms_avg\":%.3f,\"batches_avg\":%.3f}}",
      id, samples, (int)wide[0], (int)a43[0], tex_frac, get_ws_ablate(), (unsigned long long)b[0],
      (unsigned long long)b[1], (unsigned long long)b[2], (unsigned long long)b[3], (unsigned long long)b[4],
      (unsigned long long)b[5], (unsigned long long)b[6], (unsigned long long)b[7], (unsigned long long)b[8], all[1],
      all[2], all[3], all[4], all[5], all[6], all[7], all[8], all[9], (int)wide[0], wide[1], wide[3], wide[5], wide[6],
      wide[7], wide[9], per(wide[5], wide[9]), wide[10], wide[11], canon, wide[12], per(wide[10], wide[12]), wide[13],
      wide[14], wide[15], wide[16], wide[17], (int)a43[0], a43[1], a43[3], a43[5], a43[6], a43[7], a43[9],
      per(a43[5], a43[9]), a43[13], a43[15]);
}

void cmd_batch_sites(int id, const char*) {
  static char out[8192];
  int len = snprintf(out, sizeof out, "{\"id\":%d,\"ok\":true,\"tex\":[", id);
  int32_t sites[128];
  int64_t counts[128];
  // Table 0 fills the "tex" list and table 1 the "flat" list, in one pass over the same scratch
  // arrays.
  for (int table = 0; table < 2; table++) {
    if (table) len += snprintf(out + len, sizeof out - (size_t)len, "],\"flat\":[");
    const int n = batch_sites(table, sites, counts, 128);
    for (int i = 0; i < n; i++) {
      char item[48];
      const int k = snprintf(item, sizeof item, "%s[%d,%llu]", i ? "," : "", sites[i], (unsigned long long)counts[i]);
      // Two full tables can exceed the buffer: 256 items of up to 35 characters make 8960.
      // Stopping at 8127 leaves 64 bytes for the "flat" heading (10), the closing brackets (2) and
      // the terminator. The break ends only the current table.
      if (len + k > 8127) break;
      memcpy(out + len, item, (size_t)k + 1);
      len += k;
    }
  }
  snprintf(out + len, sizeof out - (size_t)len, "]}");
  dbg_replyf("%s", out);
}

void cmd_gl_fbo_peek(int id, const char* req) {
  const int x = dbg_arg_int(req, "x", 0), y = dbg_arg_int(req, "y", 0);
  const int w = clamp(dbg_arg_int(req, "w", 8), 1, 128), h = clamp(dbg_arg_int(req, "h", 1), 1, 128);
  // Sized for the largest rectangle the clamps on w and h let through, 128 by 128. Raising either
  // clamp means raising this too. x and y are not clamped; fbo_peek decides whether the rectangle
  // is acceptable.
  static uint16_t words[128 * 128];
  if (!fbo_peek(x, y, w, h, words)) {
    dbg_reply_error(id, "GL pipeline inactive or rect out of range");
    return;
  }
  int dirty = 0, pending[5], pack[5];
  // Read after the peek, so the reply describes the renderer's state once the read-back has been
  // done.
  diag(&dirty, pending, pack);
  char* hex = (char*)malloc((size_t)w * h * 4 + 1);
  if (!hex) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  // Each word becomes four digits. The size 5 makes room for snprintf's terminator, which the next
  // word overwrites; the last one lands in the extra byte of the allocation.
  for (int i = 0; i < w * h; i++) snprintf(hex + (size_t)i * 4, 5, "%04x", words[i]);
  hex[(size_t)w * h * 4] = 0;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"gpu_dirty\":%d,"
             "\"pending\":[%d,%d,%d,%d,%d],\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"%s\"}",
             id, x, y, w, h, dirty, pending[0], pending[1], pending[2], pending[3], pending[4], pack[0], pack[1],
             pack[2], pack[3], pack[4], hex);
  free(hex);
}

void cmd_gl_vram_diff(int id, const char*) {
  // The box starts inverted, with its minimum corner at 1024,512 and its maximum at -1,-1, so it
  // encloses nothing. The arrays of 16 hold two numbers for each of eight samples.
  int count = 0, box[4] = {1024, 512, -1, -1}, pos[16];
  uint16_t values[16];
  // The result is one more than the number of samples: 4 means three samples, 1 means the
  // comparison ran with none to show, and anything lower is answered as an inactive pipeline.
  const int r = vram_diff(&count, box, pos, values);
  if (r < 1) {
    dbg_reply_error(id, "GL pipeline inactive");
    return;
  }
  int dirty = 0;
  diag(&dirty, nullptr, nullptr);
  DbgLine b;
  if (!dbg_line_open(&b, 1024)) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"mismatches\":%d,\"bbox\":[%d,%d,%d,%d],\"gpu_dirty\":%d,"
               "\"samples_xy_fbo_cpu\":[",
               id, count, box[0], box[1], box[2], box[3], dirty);
  // The limit of 8 matches the arrays above. "mismatches" carries the separate count, which can be
  // larger than the number of samples listed.
  for (int i = 0; i < r - 1 && i < 8; i++)
    dbg_line_add(&b, "%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i ? "," : "", pos[2 * i], pos[2 * i + 1], values[2 * i],
                 values[2 * i + 1]);
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}
