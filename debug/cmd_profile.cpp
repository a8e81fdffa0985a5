// Profiling and trace commands: the phase sampler, the guest-cycle profiler,
// the parity and device traces, and the scheduler's idle skip.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/cmd_handlers.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_hooks.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_rings.h"
#include "present/present_layout.h"
#include "present/present_stats.h"
#include "present/present_vulkan.h"
#include "platform/clock.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/sched.h"
#include "runtime/core/poll_skip.h"

namespace {
int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
// Returns 0 for an empty whole, so replies made before the first sample hold a number and not a
// NaN, which JSON cannot express.
double share(uint64_t part, uint64_t whole) { return whole ? (double)part / (double)whole : 0.0; }


DbgMemorySamplesSource s_memory_samples = nullptr;
}  // namespace

// Installs the function that fills the sample text for cmd_stack_profile. Null is allowed and
// brings back the empty report.
void dbg_set_memory_samples_source(DbgMemorySamplesSource fn) { s_memory_samples = fn; }

// ------------------------------------------------------------- phase sampler

void cmd_phase_profile(int id, const char* req) {
  // The window is capped at 62 seconds because the samples live in a ring of one-second slots that
  // are reused.
  int window = clamp(dbg_arg_int(req, "window", 10), 1, 62);
  uint64_t now_s = platform_clock_ms() / 1000;
  uint64_t samples = 0, interp = 0, native = 0, stat = 0, gpu = 0, exc = 0;
  // The current second is still filling: the window ends before it.
  for (int k = 1; k <= window; k++) {
    // In the first seconds of the clock the subtraction below would go under zero and wrap to a
    // huge second.
    if (now_s < (uint64_t)k) break;
    uint64_t sec = now_s - (uint64_t)k;
    // The mask acts as a modulo, which needs DBG_PHASE_SLOTS to be a power of two.
    const DbgPhaseSlot& s = g_dbg_phase.window[sec & (DBG_PHASE_SLOTS - 1)];
    // A slot is reused when its second comes round again. If nothing was sampled in this second,
    // the slot still holds an older one, which must not be added.
    if (s.second != sec) continue;
    samples += s.samples;
    interp += s.interp;
    native += s.native;
    stat += s.stat;
    gpu += s.gpu;
    exc += s.exc;
  }
  uint64_t known = interp + native + stat + gpu;
  // Samples that fall in none of the four named phases. The comparison keeps the unsigned result
  // from wrapping if the parts add up to more than the total. Exception samples are not
  // subtracted, so they overlap the other groups and the shares can add up to more than 1.
  uint64_t other = samples > known ? samples - known : 0;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"window_s\":%d,\"samples\":%u,\"interp_samples\":%u,\"interp_share\":%.4f,"
             "\"native_samples\":%u,\"native_share\":%.4f,\"static_samples\":%u,\"static_share\":%.4f,"
             "\"gpu_samples\":%u,\"gpu_share\":%.4f,\"other_samples\":%u,\"other_share\":%.4f,\"exc_samples\":%u,"
             "\"exc_share\":%.4f,\"samples_total\":%llu,\"interp_total\":%llu}",
             id, window, (unsigned)samples, (unsigned)interp, share(interp, samples), (unsigned)native,
             share(native, samples), (unsigned)stat, share(stat, samples), (unsigned)gpu, share(gpu, samples),
             (unsigned)other, share(other, samples), (unsigned)exc, share(exc, samples),
             (unsigned long long)g_dbg_phase.samples_total, (unsigned long long)g_dbg_phase.interp_total);
}

void cmd_phase_hot(int id, const char* req) {
  int top = clamp(dbg_arg_int(req, "top", 20), 1, 64);
  char set[16] = "";
  dbg_get_arg(req, "set", set, sizeof set);
  // Only the first letter counts: a set starting with "s" selects the static table, and anything
  // else, or no set, the native one.
  int use_static = set[0] == 's';
  const DbgHotTable& t = use_static ? g_dbg_phase.static_table : g_dbg_phase.native_table;
  // Insertion sort over the table: first-seen stays ahead on equal counts.
  DbgHotEntry best[64];
  int n = 0;
  for (uint32_t i = 0; i < DBG_HOT_SLOTS; i++) {
    DbgHotEntry e = t.slot[i];
    if (!e.addr) continue;
    // Once the list is full, an entry must beat the last one to get in; an equal count is not
    // enough.
    if (n == top && e.samples <= best[n - 1].samples) continue;
    // A full list gives up its last place, otherwise the entry starts behind the end. With top 2
    // and counts 5, 9, 7 the list goes 5, then 9 5, then 9 7.
    int pos = n < top ? n : top - 1;
    while (pos > 0 && best[pos - 1].samples < e.samples) {
      if (pos < top) best[pos] = best[pos - 1];
      pos--;
    }
    best[pos] = e;
    if (n < top) n++;
  }
  char buf[4096];
  int p = snprintf(buf, sizeof buf,
                   "{\"id\":%d,\"ok\":true,\"set\":\"%s\",\"phase_samples_total\":%llu,\"hash_drops\":%llu,\"top\":[",
                   id, use_static ? "static" : "native", (unsigned long long)t.phase_samples,
                   (unsigned long long)t.drops);
  // Below 4000 at least 97 bytes remain, room for one more entry and the closing brackets.
  for (int i = 0; i < n && p < 4000; i++)
    p += snprintf(buf + p, sizeof buf - (size_t)p, "%s{\"addr\":\"0x%08X\",\"samples\":%llu,\"share\":%.4f}",
                  i ? "," : "", best[i].addr, (unsigned long long)best[i].samples,
                  share(best[i].samples, t.phase_samples));
  snprintf(buf + p, sizeof buf - (size_t)p, "]}");
  dbg_reply_append(buf);
}

// ----------------------------------------------------- guest-cycle profiler

void cmd_gcp_ring(int id, const char* req) {
  int32_t lo = dbg_arg_int(req, "frame_lo", 0);
  int32_t hi = dbg_arg_int(req, "frame_hi", -1);
  uint32_t frame_lo = lo < 0 ? 0 : (uint32_t)lo;
  // A missing or negative upper limit means no limit.
  uint32_t frame_hi = hi < 0 ? UINT32_MAX : (uint32_t)hi;
  char path_arg[512] = "", key[16] = "";
  dbg_get_arg(req, "path", path_arg, sizeof path_arg);
  dbg_get_arg(req, "key", key, sizeof key);
  int top = clamp(dbg_arg_int(req, "top", 32), 1, 256);

  uint64_t total = dbg_gcp_total(), oldest = dbg_gcp_oldest();
  // Zeroed so that an empty ring reports frame and cycle 0 at both ends.
  GcpSample first = {}, last = {};
  if (total) {
    dbg_gcp_get(oldest, &first);
    dbg_gcp_get(total - 1, &last);
  }
  char head[512];
  snprintf(head, sizeof head,
           "\"id\":%d,\"ok\":true,\"period\":%u,\"total\":%llu,\"capacity\":%u,\"oldest_frame\":%u,"
           "\"newest_frame\":%u,\"oldest_cycle\":%llu,\"newest_cycle\":%llu",
           id, dbg_gcp_period(), (unsigned long long)total, dbg_gcp_capacity(), first.frame, last.frame,
           (unsigned long long)first.cycle, (unsigned long long)last.cycle);
  // The head is kept without its outer braces, so each of the three replies can add its own fields
  // to it.
  if (path_arg[0]) {
    char path[PATH_MAX], reason[128];
    uint64_t rows = 0, weight = 0;
    // Outside the state directory or not creatable: the same refusal, and no file.
    if (!dbg_resolve_output_path(path_arg, path, sizeof path, reason, sizeof reason) ||
        !dbg_gcp_dump_csv(path, frame_lo, frame_hi, &rows, &weight)) {
      dbg_reply_error(id, "cannot open path");
      return;
    }
    dbg_replyf("{%s,\"rows\":%llu,\"weight\":%llu}", head, (unsigned long long)rows, (unsigned long long)weight);
    return;
  }
  if (!key[0]) {
    dbg_replyf("{%s}", head);
    return;
  }
  struct Bin {
    uint32_t value;
    uint64_t weight;
    uint8_t used;
  };
  // A temporary hash table with 16384 bins; calloc leaves them marked unused.
  Bin* bins = (Bin*)calloc(16384, sizeof(Bin));
  if (!bins) {
    dbg_reply_error(id, "oom");
    return;
  }
  uint64_t rows = 0, wsum = 0, drops = 0;
  for (uint64_t seq = oldest; seq < total; seq++) {
    GcpSample s;
    // Skips samples the ring no longer gives out as well as frames outside the limits.
    if (!dbg_gcp_get(seq, &s) || s.frame < frame_lo || s.frame > frame_hi) continue;
    rows++;
    wsum += s.weight;
    // The first letter of key picks the field to group by: r, n, b or d, and anything else means
    // fn.
    uint32_t v = key[0] == 'r' ? s.ra : key[0] == 'n' ? s.native : key[0] == 'b' ? s.block : key[0] == 'd' ? s.disp : s.fn;
    // Instruction addresses are multiples of 4, so the low two bits are dropped first. The odd
    // multiplier gives any 16384 consecutive words different home bins: 0x80010000 goes to bin 0
    // and 0x80010004 to bin 14769.
    uint16_t home = (uint16_t)((uint16_t)(v / 4u) * (uint16_t)14769u) & 0x3FFF;
    int placed = 0;
    // Tries up to 64 neighbouring bins, wrapping at the table's end. Bins are not released while
    // filling, so the first unused bin proves that the address is not stored yet.
    for (uint32_t i = 0; i < 64 && !placed; i++) {
      Bin& b = bins[(home + i) & 0x3FFF];
      if (b.used && b.value == v) {
        b.weight += s.weight;
        placed = 1;
      } else if (!b.used) {
        b = {v, s.weight, 1};
        placed = 1;
      }
    }
    // Weight that found no bin is counted here and also stays in wsum, so the printed shares refer
    // to all matching samples and not just to the binned ones.
    if (!placed) drops += s.weight;
  }
  char key_esc[64];
  dbg_json_escape(key, key_esc, sizeof key_esc);
  DbgLine t;
  // The line is sized from top, at 96 bytes for each row and 1024 for the head and the totals.
  if (!dbg_line_open(&t, 1024 + (size_t)top * 96)) {
    free(bins);
    dbg_reply_error(id, "oom");
    return;
  }
  dbg_line_add(&t, "{%s,\"key\":\"%s\",\"rows\":%llu,\"weight\":%llu,\"drops\":%llu,\"top\":[", head, key_esc,
           (unsigned long long)rows, (unsigned long long)wsum, (unsigned long long)drops);
  // Picks the heaviest remaining bin on each pass and ends early when none is left. On equal
  // weights the lower bin wins, so the order does not follow the address.
  for (int k = 0; k < top; k++) {
    Bin* best = nullptr;
    for (uint32_t i = 0; i < 16384; i++)
      if (bins[i].used && (!best || bins[i].weight > best->weight)) best = &bins[i];
    if (!best) break;
    dbg_line_add(&t, "%s{\"addr\":\"0x%08X\",\"weight\":%llu,\"share\":%.4f}", k ? "," : "", best->value,
             (unsigned long long)best->weight, share(best->weight, wsum));
    // Marking the bin unused takes it out of the next pass. This breaks the probe chains, which is
    // harmless only because the table is not searched by address again.
    best->used = 0;
  }
  dbg_line_add(&t, "]}");
  dbg_line_send(&t);
  free(bins);
}

void cmd_host_profile(int id, const char* req) {
  int top = clamp(dbg_arg_int(req, "top", 60), 1, 400);
  (void)top;
  // No host sampler in this program: the ring stays empty.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"supported\":%d,\"seq\":%llu,\"image_base\":\"0x%llX\",\"samples\":%llu,"
             "\"unbinned\":%llu,\"top\":[]}",
             id, dbg_host_profile_supported(), (unsigned long long)dbg_host_profile_total(),
             (unsigned long long)dbg_host_profile_image_base(), 0ULL, 0ULL);
}

void cmd_stack_profile(int id, const char*) {
  static char buf[24576];
  buf[0] = 0;
  // With no source installed, or when the source reports failure, an empty report with the same
  // kind of fields replaces whatever is in the buffer, so the reply stays valid JSON.
  if (!s_memory_samples || !s_memory_samples(buf, sizeof buf))
    snprintf(buf, sizeof buf, "{\"now\":{\"f\":0,\"kb\":0},\"max_kb\":0,\"stride\":0,\"count\":0,\"samples\":[]}");
  dbg_replyf("{\"id\":%d,\"ok\":true,\"sp\":%s}", id, buf);
}

void cmd_ce_profile(int id, const char*) {
  char buf[512];
  dbg_stack_profile_json(buf, sizeof buf);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"ce\":%s}", id, buf);
}

// -------------------------------------------------- scheduler diagnostics

void cmd_starv_ring(int id, const char* req) {
  int count = clamp(dbg_arg_int(req, "count", 128), 1, 2048);
  (void)count;
  // The scheduler keeps no starvation records in this program.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"returned\":%d,\"entries\":[]}", id,
             (unsigned long long)sched_starv_ring_count(), 0);
}

void cmd_idle_skip(int id, const char* req) {
  int32_t enable = dbg_arg_int(req, "enable", -1);
  // Only 0 and 1 change the switch; a missing value or any other number makes the request a query.
  if (enable == 0 || enable == 1) sched_idle_skip_set_enabled(enable);
  IdleSkipStats s = sched_idle_skip_stats();
  // The exact skip of device-register polls beside it (its own switch).
  const PollSkipStats p = poll_skip_stats();
  dbg_replyf("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%llu,\"cycles_skipped\":%llu,\"last_pc\":\"0x%08X\","
             "\"last_quantum\":%u,\"poll_skips\":%llu,\"poll_passes\":%llu,\"poll_cycles\":%llu}",
             id, sched_idle_skip_enabled(), (unsigned long long)s.skips, (unsigned long long)s.cycles_skipped,
             s.last_skip_pc, s.last_loop_length, (unsigned long long)p.skips, (unsigned long long)p.passes,
             (unsigned long long)p.cycles);
}

// ------------------------------------------------------------- parity trace

void cmd_parity_dump(int id, const char* req) {
  int32_t count = dbg_arg_int(req, "count", (int32_t)DBG_PARITY_RING_SIZE);
  count = clamp(count, 1, (int)DBG_PARITY_RING_SIZE);
  int transitions = dbg_arg_int(req, "transitions", 1) != 0;
  ParityRecord* recs = (ParityRecord*)malloc((size_t)count * sizeof(ParityRecord));
  const size_t cap = 12582912;
  // A failed first allocation skips the second, so the single test below covers both; free accepts
  // the null pointer.
  char* out = recs ? (char*)malloc(cap) : nullptr;
  if (!out) {
    free(recs);
    dbg_reply_error(id, "oom");
    return;
  }
  uint32_t n = dbg_parity_copy(recs, (uint32_t)count);
  size_t p = (size_t)snprintf(out, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"frozen\":%d,\"count\":%u,\"entries\":[",
                              id, (unsigned long long)dbg_parity_total(), dbg_parity_enabled(), dbg_parity_frozen(), n);
  uint32_t emitted = 0, reps = 0;
  // Only kind 0 records can be merged, and only epc, state and the six w words are compared. Other
  // fields such as pc, ra and sp may differ inside a run, and the entry shows those of the last
  // record.
  auto same = [](const ParityRecord& a, const ParityRecord& b) {
    return a.kind == 0 && b.kind == 0 && a.epc == b.epc && a.state == b.state && memcmp(a.w, b.w, sizeof a.w) == 0;
  };
  // Stops while 2047 bytes are still free, so that a whole entry and the closing text fit. A very
  // long dump is cut at an entry boundary.
  for (uint32_t i = 0; i < n && p < cap - 2047; i++) {
    const ParityRecord& r = recs[i];
    // Counts the skipped records too: three equal records give one entry with reps 3 and the seq
    // of the third. With transitions off each entry has reps 1.
    reps++;
    // A run of identical dispatch records is printed once, as its last record.
    if (transitions && i + 1 < n && same(r, recs[i + 1])) continue;
    p += (size_t)snprintf(
        out + p, cap - p,
        "%s{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\",\"pc\":\"0x%08X\","
        "\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\",\"target\":\"0x%08X\","
        "\"w\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],"
        "\"wwpc\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],"
        "\"wwcy\":[%llu,%llu,%llu,%llu,%llu,%llu],\"wwf\":[%u,%u,%u,%u,%u,%u],"
        "\"wwt\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]}",
        emitted ? "," : "", (unsigned long long)r.seq, r.frame, (unsigned long long)r.cycle, reps,
        dbg_parity_kind_name(r.kind), r.cur_tcb, r.pc, r.ra, r.sp, r.epc, r.state, r.target, r.w[0], r.w[1], r.w[2],
        r.w[3], r.w[4], r.w[5], r.wwpc[0], r.wwpc[1], r.wwpc[2], r.wwpc[3], r.wwpc[4], r.wwpc[5],
        (unsigned long long)r.wwcy[0], (unsigned long long)r.wwcy[1], (unsigned long long)r.wwcy[2],
        (unsigned long long)r.wwcy[3], (unsigned long long)r.wwcy[4], (unsigned long long)r.wwcy[5], r.wwf[0],
        r.wwf[1], r.wwf[2], r.wwf[3], r.wwf[4], r.wwf[5], r.wwt[0], r.wwt[1], r.wwt[2], r.wwt[3], r.wwt[4], r.wwt[5]);
    emitted++;
    reps = 0;
  }
  // emitted can only be known here, after the loop. It falls below count when runs were merged or
  // the buffer ran full.
  snprintf(out + p, cap - p, "],\"emitted\":%u}", emitted);
  dbg_reply_append(out);
  free(out);
  free(recs);
}

void cmd_parity_ctl(int id, const char* req) {
  // The reset comes before arming, so one request can empty the trace and start it again. The
  // reply is read after both steps.
  if (dbg_arg_int(req, "reset", 0) != 0) dbg_parity_reset();
  int32_t arm = dbg_arg_int(req, "arm", -1);
  if (arm == 0 || arm == 1) dbg_parity_set_enabled(arm);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%llu}", id, dbg_parity_enabled(),
             dbg_parity_frozen(), (unsigned long long)dbg_parity_total());
}

// -------------------------------------------------------------- device trace

void cmd_devtrace_dump(int id, const char* req) {
  int32_t count = clamp(dbg_arg_int(req, "count", 65536), 1, (int)DBG_DEVTRACE_SIZE);
  char buf[64];
  uint64_t cyc_lo = 0, cyc_hi = UINT64_MAX;
  // Cycles are read as text because they can exceed the 32-bit range of dbg_arg_int. Base 0
  // accepts decimal and 0x forms.
  if (dbg_get_arg(req, "cyc_lo", buf, sizeof buf)) cyc_lo = strtoull(buf, nullptr, 0);
  if (dbg_get_arg(req, "cyc_hi", buf, sizeof buf)) cyc_hi = strtoull(buf, nullptr, 0);
  int32_t src = dbg_arg_int(req, "src", -1);
  DevTraceRecord* recs = (DevTraceRecord*)malloc((size_t)count * sizeof(DevTraceRecord));
  const size_t cap = 12582912;
  char* out = recs ? (char*)malloc(cap) : nullptr;
  if (!out) {
    free(recs);
    dbg_reply_error(id, "oom");
    return;
  }
  uint32_t n = dbg_devtrace_copy(recs, (uint32_t)count);
  size_t p = (size_t)snprintf(out, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"count\":%u,\"events\":[", id,
                              (unsigned long long)dbg_devtrace_total(), dbg_devtrace_enabled(), n);
  uint32_t emitted = 0;
  for (uint32_t i = 0; i < n && p < cap - 255; i++) {
    const DevTraceRecord& r = recs[i];
    // cyc_lo is included and cyc_hi is not, so neighbouring ranges do not list an event twice. A
    // negative src accepts every source.
    if (r.cycle < cyc_lo || r.cycle >= cyc_hi || (src >= 0 && r.src != (uint32_t)src)) continue;
    p += (size_t)snprintf(out + p, cap - p,
                          "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
                          emitted ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame, r.src,
                          dbg_devtrace_src_name(r.src), r.detail);
    emitted++;
  }
  snprintf(out + p, cap - p, "],\"emitted\":%u}", emitted);
  dbg_reply_append(out);
  free(out);
  free(recs);
}

void cmd_devtrace_ctl(int id, const char* req) {
  if (dbg_arg_int(req, "reset", 0) != 0) dbg_devtrace_reset();
  int32_t arm = dbg_arg_int(req, "arm", -1);
  if (arm == 0 || arm == 1) dbg_devtrace_set_enabled(arm);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu}", id, dbg_devtrace_enabled(),
             (unsigned long long)dbg_devtrace_total());
}

// ------------------------------------------------- presentation and back ends

void cmd_latency(int id, const char* req) {
  int window = dbg_arg_int(req, "window", 240);
  int count = dbg_arg_int(req, "count", 120);
  int raw = dbg_arg_int(req, "raw", 0);
  char summary[2048];
  present_latency_report(summary, sizeof summary, window);
  if (!raw) {
    dbg_replyf("{\"id\":%d,\"ok\":true,\"summary\":%s,\"low_latency_input\":%d}", id, summary,
               g_present_pacing.low_latency_input);
    return;
  }
  // The list is bounded by the frames asked for (at most the ring).
  int listed = count <= 0 ? 120 : (count < (int)PRESENT_LATENCY_RING ? count : (int)PRESENT_LATENCY_RING);
  // Allows 128 bytes for each frame listed, plus the summary and the fixed text around it.
  size_t cap = (size_t)listed * 128 + sizeof summary + 256;
  char* frames = (char*)malloc(cap);
  if (!frames) {
    dbg_reply_error(id, "oom");
    return;
  }
  int n = snprintf(frames, cap, "{\"id\":%d,\"ok\":true,\"summary\":%s,\"low_latency_input\":%d,\"frames\":", id,
                   summary, g_present_pacing.low_latency_input);
  if (n > 0 && (size_t)n < cap) {
    // One byte is held back from the list so that the closing brace still fits in front of the
    // terminator.
    int listed_len = present_latency_frames(frames + n, cap - (size_t)n - 1, count);
    snprintf(frames + n + listed_len, cap - (size_t)n - (size_t)listed_len, "}");
  }
  dbg_reply_append(frames);
  free(frames);
}

void cmd_vk_perf(int id, const char*) {
  char perf[64];
  vk_perf_json(perf, sizeof perf);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"vk_perf\":%s}", id, perf);
}
