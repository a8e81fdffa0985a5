// Commands around overlay capture and native compilation: dumps of rewritten
// RAM, the loader and compile pipeline status, manual captures and runs, and
// the recorded-results store.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_rings.h"
#include "overlay/autocompile.h"
#include "overlay/native_diag.h"
#include "overlay/native_modules.h"
#include "overlay/overlay.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/config/hash.h"
#include "runtime/core/services_table.h"

namespace {

// The text as the inside of a JSON string, at most max bytes of escapes.
std::string json_text(const char* text, size_t max) {
  // The string is made one byte longer than max to hold the terminator that dbg_json_escape
  // writes; the resize then cuts the unused zero bytes off.
  std::string out(max + 1, '\0');
  dbg_json_escape(text, &out[0], out.size());
  out.resize(strlen(out.c_str()));
  return out;
}

// Writes one dirty run; the file name, or "" when it could not be written.
std::string dump_run(const std::string& dir, uint32_t first_page, uint32_t end_page, uint32_t* crc_out) {
  // Pages are 4 KB and end_page is exclusive: pages 0x98 to 0x9A give address 0x98000 and size
  // 0x2000.
  uint32_t addr = first_page << 12, size = (end_page - first_page) << 12;
  // The dirty map may reach beyond the installed RAM. A run starting past the end yields no file,
  // and one crossing the end is cut there, so nothing is read outside the RAM array.
  if (addr >= g_mem.ram_size) return "";
  if (addr + size > g_mem.ram_size) size = g_mem.ram_size - addr;
  uint32_t crc = crc32(g_mem.ram + addr, size);
  *crc_out = crc;
  char name[16];
  // The name is the checksum of the content, so dumping unchanged data again targets the same
  // file, while changed data normally gets a new one beside it.
  snprintf(name, sizeof name, "%08X.bin", crc);
  std::string path = dir + "/" + name;
  if (!platform_replace_file(path.c_str(), g_mem.ram + addr, size, nullptr, 0)) return "";
  return name;
}

}  // namespace

void cmd_overlay_dump(int id, const char* req) {
  char lo_text[32], dir_text[512];
  uint32_t lo = 0x98000;
  // Base 0 takes both decimal and 0x-prefixed text, unlike the address arguments that are parsed
  // as hexadecimal only.
  if (dbg_get_arg(req, "lo", lo_text, sizeof lo_text)) lo = (uint32_t)strtoul(lo_text, nullptr, 0);
  if (!dbg_get_arg(req, "dir", dir_text, sizeof dir_text)) snprintf(dir_text, sizeof dir_text, "%s", "overlays");
  char dir[PATH_MAX], reason[128];
  if (!dbg_resolve_output_path(dir_text, dir, sizeof dir, reason, sizeof reason)) {
    dbg_reply_error(id, reason);
    return;
  }
  // An existing folder is fine, since repeated dumps go to the same place. mkdir makes only the
  // last path component, so its parent must already exist.
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
    dbg_reply_error(id, "cannot create the dump folder");
    return;
  }
  std::string reply;
  char entry[192];
  // Each dirty word holds one bit for each of 32 pages, hence the factor. run_start means
  // something only while in_run is true.
  uint32_t pages = bus_dirty_word_count() * 32, run_start = 0;
  bool in_run = false;
  // Closes the current run at an exclusive end page: writes its file and appends its entry. It
  // captures by reference, so it sees the run_start the loop below has set.
  auto finish = [&](uint32_t end) {
    uint32_t crc = 0;
    std::string name = dump_run(dir, run_start, end, &crc);
    if (name.empty()) return;  // only files that exist are listed
    snprintf(entry, sizeof entry, "%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}",
             reply.empty() ? "" : ",", run_start << 12, (end - run_start) << 12, crc, name.c_str());
    reply += entry;
  };
  // The start is rounded down to a page, so a lo of 0x98800 begins at page 0x98. A run already
  // under way below that page is reported from there on.
  for (uint32_t p = lo >> 12; p < pages; p++) {
    // The upper bits of the page number pick the word and the low five the bit: page 0x98 (152) is
    // bit 24 of word 4.
    bool set = (bus_dirty_word(p >> 5) >> (p & 31)) & 1u;
    if (set && !in_run) {
      in_run = true;
      run_start = p;
    } else if (!set && in_run) {
      in_run = false;
      finish(p);
    }
  }
  // A run reaching the last page has no clear page after it to close it, so it is finished here.
  if (in_run) finish(pages);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"regions\":[%s]}", id, reply.c_str());
}

void cmd_overlay_loader_status(int id, const char*) {
  OverlayLoaderStatus s;
  overlay_get_loader_status(&s);
  // The folder and the message are free text, so both are escaped and limited before they enter
  // the reply.
  std::string cache = json_text(s.cache_dir, 766);
  std::string msg = json_text(overlay_last_message(), 510);
  std::string out;
  // Reused for each fixed-format fragment. Text of variable length is appended to out directly, so
  // a long path cannot push the numbers out of this buffer.
  char buf[1024];
  snprintf(buf, sizeof buf,
           "{\"id\":%d,\"ok\":true,\"active\":%d,\"registered\":%d,\"regions_checked\":%d,\"last_crc\":\"0x%08X\","
           "\"file_found\":%d,\"cache_dir\":\"",
           id, s.active, s.registered, s.regions_checked, s.last_crc, s.file_found);
  out = buf;
  // Building a std::string from a null pointer is undefined, hence the fallback to an empty text.
  // The identifier is cut to 63 characters.
  out += cache + "\",\"game_id\":\"" + std::string(s.game_id ? s.game_id : "").substr(0, 63) + "\",\"last_msg\":\"" +
         msg + "\"";
  // The key is left out entirely when nothing was checked, and at most 8 checksums are listed, so
  // a client must not expect it in each reply.
  if (s.checked_count) {
    out += ",\"checked\":[";
    for (uint32_t i = 0; i < s.checked_count && i < 8; i++) {
      snprintf(buf, sizeof buf, "%s\"0x%08X\"", i ? "," : "", s.checked[i]);
      out += buf;
    }
    out += "]";
  }
  snprintf(buf, sizeof buf,
           ",\"regions\":%d,\"loads\":%u,\"invalidations\":%u,\"revalidations\":%u,\"unregistered_funcs\":%u,"
           "\"dispatch_native\":%llu,\"dispatch_interp_fallback\":%llu,\"stale_blocked\":%llu,"
           "\"last_write_pc\":\"0x%08X\",\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u",
           s.regions, s.loads, s.invalidations, s.revalidations, s.unregistered_funcs,
           (unsigned long long)s.dispatch_native, (unsigned long long)s.dispatch_interp_fallback,
           (unsigned long long)s.stale_blocked, s.last_write_pc, s.last_write_addr, s.last_write_size);
  out += buf;
  snprintf(buf, sizeof buf,
           ",\"r0_valid\":%d,\"r0_writes_since_invalid\":%u,\"r0_fn_lo\":\"0x%08X\",\"r0_fn_hi\":\"0x%08X\","
           "\"r0_crc_live\":\"0x%08X\",\"reval_attempts\":%u,\"reval_crc_miss\":%u,\"last_reval_crc\":\"0x%08X\","
           "\"gen_fastpath\":%llu,\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,"
           "\"lazy_manifest_overflow\":%d,\"candidate_overflow\":%llu,\"pair_aliases\":%llu,"
           "\"segment_alias_interp\":%llu,\"segment_native\":%llu",
           s.r0_valid, s.r0_writes_since_invalid, s.r0_fn_lo, s.r0_fn_hi, s.r0_crc_live, s.reval_attempts,
           s.reval_crc_miss, s.last_reval_crc, (unsigned long long)s.gen_fastpath, s.range_links,
           s.range_index_overflow, s.lazy_manifests, s.lazy_manifest_overflow,
           (unsigned long long)s.candidate_overflow, (unsigned long long)s.pair_aliases,
           (unsigned long long)s.segment_alias_interp, (unsigned long long)s.segment_native);
  out += buf;
  // The last fragment also closes the object opened by the first, so new fields have to go in
  // before its final brace.
  snprintf(buf, sizeof buf,
           ",\"irq_need_defer\":%llu,\"irq_need_delivery\":%llu,\"irq_skip_none\":%llu,\"irq_skip_sr\":%llu,"
           "\"irq_skip_cooldown\":%llu,\"irq_skip_nested\":%llu,\"image_warm_loaded\":%ld,\"image_warm_pending\":%ld}",
           (unsigned long long)s.irq_need_defer, (unsigned long long)s.irq_need_delivery,
           (unsigned long long)s.irq_skip_none, (unsigned long long)s.irq_skip_sr,
           (unsigned long long)s.irq_skip_cooldown, (unsigned long long)s.irq_skip_nested, s.image_warm_loaded,
           s.image_warm_pending);
  out += buf;
  // The finished text is passed as an argument, not as the format, so a percent sign in a path or
  // message is printed as it is.
  dbg_replyf("%s", out.c_str());
}

void cmd_overlay_candidates(int id, const char* req) {
  // Static storage keeps 64 KB off the stack, but the buffer is shared between calls, so the
  // command must not run twice at once.
  static char json[65536];
  char pc_text[32];
  // Removes the previous call's answer; without this, a report that writes nothing would return
  // old data.
  json[0] = '\0';
  // One of three reports is chosen: without pc, the regions; with pc, the candidates for that
  // address; with pc and a non-zero lazy, the region's entries.
  if (!dbg_get_arg(req, "pc", pc_text, sizeof pc_text)) {
    overlay_regions_json(json, sizeof json);
  } else {
    uint32_t pc = dbg_parse_hex_arg(pc_text);
    if (dbg_arg_int(req, "lazy", 0) != 0) overlay_region_entries_json(pc, json, sizeof json);
    else overlay_candidates_json(pc, json, sizeof json);
  }
  // An empty report is replaced by an empty array, because the key needs some value for the reply
  // to stay valid JSON.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"candidates\":%s}", id, json[0] ? json : "[]");
}

void cmd_overlay_static_entries(int id, const char*) {
  dbg_reply_error(id, "no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)");
}

void cmd_overlay_capture_dump(int id, const char*) {
  // The snapshot is taken before the entries are counted, so the number in the reply is read after
  // the capture.
  overlay_capture_snapshot_manual();
  dbg_replyf("{\"id\":%d,\"ok\":true,\"capture_entries\":%d}", id, overlay_capture_entry_count());
}

void cmd_autocompile_status(int id, const char*) {
  // All the values start at 0 and are filled through pointers by the three status calls below.
  int enabled = 0, active = 0, write_state = 0, job_pending = 0, provider_pending = 0;
  uint32_t triggers = 0, mult = 0, futile = 0, job_attempts = 0, provider_attempts = 0;
  uint64_t pressure = 0;
  overlay_autocapture_get_status(&enabled, &triggers, &pressure);
  overlay_autocapture_backoff(&mult, &futile);
  overlay_autocapture_writer_state(&active, &write_state, &job_pending, &job_attempts, &provider_pending,
                                   &provider_attempts);
  uint64_t since = overlay_autocapture_ms_since_sample(platform_clock_ms());
  // Capture counts as wedged only when it is enabled and its last sample is more than 30000 ms
  // old; exactly 30000 does not count, and neither does a disabled capture, however old its
  // sample.
  int wedged = enabled && since > 30000;
  static char compile[4096];
  overlay_autocompile_status_json(compile, sizeof compile);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,"
             "\"backoff_mult\":%u,\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{"
             "\"wedged\":%d,\"gate\":\"%s\",\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":%d,"
             "\"write_job_pending\":%d,\"write_job_attempts\":%u,\"provider_pending\":%d,\"provider_attempts\":%u},"
             "\"compile\":%s}",
             id, enabled, triggers, futile, mult, (unsigned long long)pressure,
             (unsigned long long)overlay_autocapture_insns_pressure(), wedged,
             overlay_autocapture_gate_name(overlay_autocapture_gate()), (unsigned long long)since, active,
             write_state, job_pending, job_attempts, provider_pending, provider_attempts, compile);
}

void cmd_autocompile_run(int id, const char*) {
  const OverlayCompileBackend& b = overlay_autocompile_backend;
  // A backend may have no start function; the run then counts as not started. The reply is ok in
  // either case, so a client has to look at started to learn whether a run began.
  int started = b.start_run ? b.start_run() : 0;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}", id, started, b.name);
}

void cmd_overlay_rescan(int id, const char*) {
  overlay_cache_rescan();
  dbg_replyf("{\"id\":%d,\"ok\":true}", id);
}

void cmd_overlay_native_on(int id, const char*) {
  overlay_set_native_exec(1);
  // The state is read back instead of echoing the 1, so the reply shows what the setting really is
  // after the call.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"native_exec\":%d}", id, overlay_native_exec());
}

void cmd_overlay_native_off(int id, const char*) {
  overlay_set_native_exec(0);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"native_exec\":%d}", id, overlay_native_exec());
}

void cmd_data_shards(int id, const char* req) {
  char text[16];
  // Only 0 and 1 switch the store; anything else leaves it as it is.
  if (dbg_get_arg(req, "enable", text, sizeof text)) {
    // The -1 default fails the test below, so text that yields no number does not switch the store
    // either.
    int32_t v = dbg_arg_int(req, "enable", -1);
    if (v == 0 || v == 1) datashard_set_enabled(v);
  }
  char stats[1024];
  datashard_stats_json(stats, sizeof stats);
  // The statistics are placed straight after the ok field, so datashard_stats_json has to deliver
  // bare members without enclosing braces.
  dbg_replyf("{\"id\":%d,\"ok\":true,%s}", id, stats);
}

void cmd_overlay_native_block(int id, const char* req) {
  // Clearing comes before adding, so a request with both clear and addr replaces the whole list
  // with that one address.
  if (dbg_arg_int(req, "clear", 0) != 0) overlay_native_block_clear();
  char text[32];
  if (dbg_get_arg(req, "addr", text, sizeof text)) overlay_native_block_add(dbg_parse_hex_arg(text));
  // The list is fetched after the changes, so the reply shows the block list as it stands now.
  uint32_t list[NATIVE_BLOCK_CAP];
  int n = overlay_native_block_list(list, NATIVE_BLOCK_CAP);
  char out[1200];
  size_t len = (size_t)snprintf(out, sizeof out, "{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%llu,\"blocked\":[", id, n,
                                (unsigned long long)overlay_native_block_hits());
  // len adds up the lengths snprintf wanted and could pass the buffer's end. Testing it before
  // each write keeps the remaining size, an unsigned difference, from wrapping to a huge value.
  for (int i = 0; i < n && i < NATIVE_BLOCK_CAP && len < sizeof out; i++)
    len += (size_t)snprintf(out + len, sizeof out - len, "%s\"0x%08X\"", i ? "," : "", list[i]);
  if (len < sizeof out) snprintf(out + len, sizeof out - len, "]}");
  dbg_replyf("%s", out);
}

void cmd_overlay_irq_suppress_on(int id, const char*) {
  // The second argument is the rate limit. Here it is 0, whereas cmd_overlay_irq_ratelimit makes
  // the same call with 1 or more.
  overlay_set_irq_suppress(1, 0);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"irq_suppress\":1}", id);
}

void cmd_overlay_irq_suppress_off(int id, const char*) {
  uint64_t suppressed = 0;
  // The count is read before suppression is switched off, so it covers the period ending here
  // whatever the switch does to the counter.
  overlay_get_irq_suppress(nullptr, nullptr, &suppressed);
  overlay_set_irq_suppress(0, 0);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}", id,
             (unsigned long long)suppressed);
}

void cmd_overlay_irq_ratelimit(int id, const char* req) {
  int32_t n = dbg_arg_int(req, "n", 1);
  // Values below 2, negative ones included, become 1. The cast to unsigned therefore never sees a
  // negative number, and the 0 used by the plain on command cannot be sent from here.
  if (n < 2) n = 1;
  overlay_set_irq_suppress(1, (uint32_t)n);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}", id, n);
}

void cmd_event_ring_dump(int id, const char* req) {
  char requested[256];
  if (!dbg_get_arg(req, "path", requested, sizeof requested)) snprintf(requested, sizeof requested, "event_ring.json");
  // A requested name lands in the output folder like every file a command writes.
  char path[PATH_MAX], reason[128];
  if (!dbg_resolve_output_path(requested, path, sizeof path, reason, sizeof reason)) {
    dbg_reply_error(id, reason);
    return;
  }
  // why has room for a full path and 256 more bytes; text adds another 64 for the words put in
  // front of it.
  static char why[PATH_MAX + 256], text[PATH_MAX + 320];
  int entries = dbg_event_ring_dump(path, why, sizeof why);
  // Only a negative result is a failure; a ring with no entries still gives an ok reply with a
  // count of 0.
  if (entries < 0) {
    snprintf(text, sizeof text, "event_ring file not written: %s", why);
    dbg_reply_error(id, text);
    return;
  }
  // Twice the path's size leaves room for a backslash before each character. This reply shows the
  // resolved path, while cmd_overlay_fp_dump shows the name as it was requested.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id,
             json_text(path, 2 * sizeof path).c_str(), entries);
}

void cmd_event_ring_tail(int id, const char* req) {
  char text[32];
  long n = 64;
  if (dbg_get_arg(req, "n", text, sizeof text)) n = strtol(text, nullptr, 10);
  // Text that is no number parses as 0 and so becomes 1. Clamping while n is still a long also
  // makes the later cast to int lossless.
  if (n < 1) n = 1;
  if (n > 4000) n = 4000;
  // 256 bytes are allowed per entry, plus 512 for the rest: the default of 64 allocates 16896
  // bytes, the limit of 4000 about 1 MB.
  size_t cap = (size_t)n * 256 + 512;
  char* ring = (char*)malloc(cap);
  if (!ring) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  dbg_event_ring_tail_json(ring, cap, (int)n);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, ring[0] ? ring : "{}");
  free(ring);
}

void cmd_event_ring_clear(int id, const char*) {
  dbg_event_ring_clear();
  dbg_replyf("{\"id\":%d,\"ok\":true,\"cleared\":true}", id);
}

void cmd_overlay_native_ring(int id, const char*) {
  // 2 MiB, taken from the heap for the length of this call and freed after the reply is formatted.
  const size_t cap = 2u << 20;
  char* json = (char*)malloc(cap);
  if (!json) {
    dbg_reply_error(id, "oom");
    return;
  }
  // Fresh heap memory is indeterminate. Terminating it first makes the test for an empty report
  // below valid even if nothing is written.
  json[0] = '\0';
  overlay_native_ring_json(json, cap);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, json[0] ? json : "{}");
  free(json);
}

// The log is written only inside the debug output folder; a file that could
// not be written is an error, not an ok reply.
void cmd_overlay_fp_dump(int id, const char* req) {
  char name[512], path[PATH_MAX], reason[128];
  if (!dbg_get_arg(req, "path", name, sizeof name)) snprintf(name, sizeof name, "%s", "overlay_fp.json");
  if (!dbg_resolve_output_path(name, path, sizeof path, reason, sizeof reason)) {
    dbg_reply_error(id, reason);
    return;
  }
  static char why[PATH_MAX + 256], text[PATH_MAX + 320];
  // The log goes to the resolved path, never to the raw name from the request; why receives the
  // reason when the result is negative.
  int n = overlay_fp_dump(path, why, sizeof why);
  if (n < 0) {
    snprintf(text, sizeof text, "cannot write the FP log file: %s", why);
    dbg_reply_error(id, text);
    return;
  }
  std::string shown = json_text(name, 6 * sizeof name);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, shown.c_str(), n);
}
