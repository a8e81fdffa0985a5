// Function-entry trace, dispatch misses, BIOS calls, the guest's TTY and the
// BIOS image: commands that follow guest control flow.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_rings.h"
#include "runtime/bus/memory.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/hle_tier.h"

namespace {
// These depths clamp what a dump may ask for. FNTRACE_RING also yields the oldest sequence number
// still listed, so it has to agree with the ring behind fntrace_record.
enum : uint64_t { FNTRACE_RING = 4194304, UNKNOWN_RING = 65536, TTY_RING = 65536 };

// A base-0 64-bit argument; def when absent or not a number.
int64_t arg_i64(const char* req, const char* key, int64_t def, int* given) {
  char text[64];
  // given is cleared first and set only after digits were parsed, so a caller can tell an explicit
  // 0 from a missing argument. Base 0 reads 0x10 as 16 and 010 as 8; text after the number is
  // ignored.
  if (given) *given = 0;
  if (!dbg_get_arg(req, key, text, sizeof text)) return def;
  char* end = nullptr;
  long long v = strtoll(text, &end, 0);
  if (end == text) return def;
  if (given) *given = 1;
  return v;
}
}  // namespace

void cmd_fntrace_arm(int id, const char* req) {
  char text[64];
  if (!dbg_get_arg(req, "target", text, sizeof text)) {
    dbg_reply_error(id, "missing target");
    return;
  }
  uint32_t target = dbg_parse_hex_arg(text);
  // Target 0 is not armed as an address: it empties the whole target list, and that reply carries
  // no target or armed count.
  if (target == 0) {
    fntrace_targets_clear();
    dbg_replyf("{\"id\":%d,\"ok\":true}", id);
    return;
  }
  fntrace_target_add(target);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%u}", id, target,
             (unsigned)fntrace_target_count());
}

void cmd_fntrace_arm_clear(int id, const char*) {
  fntrace_targets_clear();
  dbg_replyf("{\"id\":%d,\"ok\":true}", id);
}

void cmd_fntrace_armed(int id, const char*) {
  DbgLine b;
  if (!dbg_line_open(&b, 2048)) {
    dbg_reply_error(id, "oom");
    return;
  }
  int n = fntrace_target_count();
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"count\":%u,\"targets\":[", id, (unsigned)n);
  for (int i = 0; i < n; i++) dbg_line_add(&b, "%s\"0x%08X\"", i ? "," : "", fntrace_target_get(i));
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}

void cmd_fntrace_clear(int id, const char*) {
  fntrace_clear();
  dbg_replyf("{\"id\":%d,\"ok\":true}", id);
}

// Without seq_lo or seq_hi the dump walks back from the newest record, so entries come newest
// first. With either one it walks the window [seq_lo, seq_hi) forwards, oldest first. Both walks
// share the emit lambda, and target_lo (inclusive) and target_hi (exclusive) filter on the
// record's pc.
void cmd_fntrace_dump(int id, const char* req) {
  char text[64];
  uint32_t target_lo = dbg_get_arg(req, "target_lo", text, sizeof text) ? dbg_parse_hex_arg(text) : 0;
  uint32_t target_hi = dbg_get_arg(req, "target_hi", text, sizeof text) ? dbg_parse_hex_arg(text) : 0xFFFFFFFFu;
  int lo_given = 0, hi_given = 0;
  int64_t seq_lo_arg = arg_i64(req, "seq_lo", 0, &lo_given);
  int64_t seq_hi_arg = arg_i64(req, "seq_hi", 0, &hi_given);
  int32_t count = dbg_arg_int(req, "count", 256);
  if (count < 2) count = 1;
  if (count > (int32_t)FNTRACE_RING) count = (int32_t)FNTRACE_RING;

  uint64_t total = fntrace_seq();
  uint64_t available = total < FNTRACE_RING ? total : FNTRACE_RING;
  uint64_t oldest = total - available;
  int range = lo_given || hi_given;
  uint64_t lo = 0, hi = 0;
  if (range) {
    // A seq_hi that is absent, below 1 or past the end means up to the newest record. With total
    // 100, seq_lo 90 and no seq_hi, the window is 90 to 99.
    hi = (seq_hi_arg >= 1 && (uint64_t)seq_hi_arg <= total) ? (uint64_t)seq_hi_arg : total;
    lo = seq_lo_arg < 0 ? 0 : (uint64_t)seq_lo_arg;
    // Records older than this have been overwritten. The next clamp turns a seq_lo beyond the end
    // into an empty window.
    if (lo < oldest) lo = oldest;
    if (lo > hi) lo = hi;
  }
  DbgLine b;
  if (!dbg_line_open(&b, 4u << 20)) {
    dbg_reply_error(id, "oom");
    return;
  }
  dbg_line_add(&b,
           "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
           "\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%u,\"entries\":[",
           id, (unsigned long long)total, (unsigned long long)available, (unsigned long long)lo,
           (unsigned long long)hi, target_lo, target_hi, (unsigned)fntrace_target_count());
  int emitted = 0;
  // Returns false to stop the walk and true to go on; a filtered or absent record returns true
  // without counting towards count.
  auto emit = [&](uint64_t seq) {
    const FnTraceRecord* r = fntrace_record(seq);
    if (!r || r->pc < target_lo || r->pc >= target_hi) return true;
    // The buffer is 0x400000 bytes, so stopping here leaves 256 for one more entry and the closing
    // text.
    if (b.len > 0x3FFF00) return false;
    dbg_line_add(&b,
             "%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
             "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
             emitted ? "," : "", (unsigned long long)seq, r->pc, r->ra, r->a0, r->a1, r->a2, r->a3, r->s3, r->sp,
             r->frame);
    return ++emitted < count;
  };
  if (range) {
    for (uint64_t s = lo; s < hi; s++)
      if (!emit(s)) break;
  } else {
    // s stays one above the record being read, so the unsigned counter never has to go below zero
    // when oldest is 0.
    for (uint64_t s = total; s > oldest; s--)
      if (!emit(s - 1)) break;
  }
  dbg_line_add(&b, "],\"emitted\":%d}", emitted);
  dbg_line_send(&b);
}

// Summary mode lists the most frequent targets from a copy of the count table:
// a read leaves the table as it was.
void cmd_unknown_dispatch_log(int id, const char* req) {
  int32_t tail = dbg_arg_int(req, "tail", 0);
  uint64_t total = dbg_unknown_dispatch_total();
  DbgLine b;
  if (!dbg_line_open(&b, 2u << 20)) {
    dbg_reply_error(id, "oom");
    return;
  }
  // A positive tail lists the last n dispatches in order; otherwise the reply is the per-address
  // summary. With total 10 and tail 3 the entries are numbers 7, 8 and 9.
  if (tail > 0) {
    uint64_t n = (uint64_t)tail;
    if (n > UNKNOWN_RING) n = UNKNOWN_RING;
    if (n > total) n = total;
    dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"tail\":%d,\"entries\":[", id,
             (unsigned long long)total, (int)dbg_unknown_dispatch_distinct(), (int)n);
    // The length test keeps 256 bytes of the 2 MiB buffer free for the entry about to be added and
    // the closing brackets.
    for (uint64_t i = 0; i < n && b.len <= 2096896; i++) {
      UnknownDispatchRecord r = dbg_unknown_dispatch_get((uint32_t)(total - n + i));
      dbg_line_add(&b,
               "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
               "\"a1\":\"0x%08X\",\"frame\":%u}",
               i ? "," : "", (unsigned long long)r.seq, r.target, r.phys, r.ra, r.a0, r.a1, r.frame);
    }
    dbg_line_add(&b, "]}");
    dbg_line_send(&b);
    return;
  }
  // Static storage keeps 12 KiB off the stack. Both arrays are refilled on each summary, so
  // nothing carries over, but two summaries must not run at once.
  static uint32_t phys[1024];
  static uint64_t counts[1024];
  for (uint32_t s = 0; s < 1024; s++) phys[s] = dbg_unknown_dispatch_count_slot(s, &counts[s]);
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%d,\"summary\":[", id, (unsigned long long)total,
           (int)dbg_unknown_dispatch_distinct());
  // A selection sort cut off after 200 picks: each round scans the copied counts for the largest
  // one left. On a tie the lower slot wins, because only a strictly greater count replaces best.
  for (int round = 0; round < 200 && b.len <= 2096992; round++) {
    int best = -1;
    for (int s = 0; s < 1024; s++)
      if (counts[s] && (best < 0 || counts[s] > counts[best])) best = s;
    if (best < 0) break;
    dbg_line_add(&b, "%s{\"phys\":\"0x%08X\",\"count\":%llu}", round ? "," : "", phys[best],
             (unsigned long long)counts[best]);
    // Zeroing the copy takes this slot out of later rounds; once the copy holds only zeros, best
    // stays -1 and the loop ends.
    counts[best] = 0;
  }
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}

// No guest path records BIOS calls here: the log and its counts stay empty.
void cmd_bioscall_dump(int id, const char* req) {
  int32_t tail = dbg_arg_int(req, "tail", 0);
  if (tail <= 0)
    dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"unique\":0,\"counts\":[]}", id);
  else
    dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"tail\":0,\"entries\":[]}", id);
}

// The text is sent as hex digits, so control bytes and partial multi-byte characters need no JSON
// escaping. A tail below 1 returns no bytes but still reports the total.
void cmd_guest_tty_dump(int id, const char* req) {
  int32_t tail = dbg_arg_int(req, "tail", 4096);
  if (tail < 1) tail = 0;
  if (tail > (int32_t)TTY_RING) tail = (int32_t)TTY_RING;
  char* bytes = (char*)malloc(TTY_RING);
  DbgLine b;
  // Two digits per byte plus 256 for the envelope. If the first allocation fails the line is not
  // opened, and free accepts the null pointer.
  if (!bytes || !dbg_line_open(&b, 2 * TTY_RING + 256)) {
    free(bytes);
    dbg_reply_error(id, "oom");
    return;
  }
  uint64_t total = 0;
  size_t n = bus_tty_dump(bytes, (size_t)tail, &total);
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"tail\":%llu,\"hex\":\"", id, (unsigned long long)total,
           (unsigned long long)n);
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    // Digits go straight into the buffer, so len is advanced by hand. The uint8_t cast matters
    // where char is signed: byte 0xF3 would otherwise shift to a negative index instead of giving
    // \"f3\".
    b.data[b.len++] = digits[((uint8_t)bytes[i]) >> 4];
    b.data[b.len++] = digits[((uint8_t)bytes[i]) & 15];
  }
  // The direct writes left no terminator; it is put back before dbg_line_add continues the string.
  b.data[b.len] = 0;
  dbg_line_add(&b, "\"}");
  free(bytes);
  dbg_line_send(&b);
}

void cmd_bios_info(int id, const char*) {
  const BiosImageInfo* img = bios_active_image();
  if (!img) {
    dbg_reply_error(id, "no BIOS image is active");
    return;
  }
  char image_id[256], sha[160];
  dbg_json_escape(img->image_id ? img->image_id : "", image_id, sizeof image_id);
  dbg_json_escape(img->sha256 ? img->sha256 : "", sha, sizeof sha);
  // match compares this sum of the loaded BIOS with the one stored in the image's description.
  // Equal sums give 1, which is not a byte-by-byte comparison.
  uint32_t loaded = bus_bios_loaded_wordsum();
  dbg_replyf("{\"id\":%d,\"ok\":true,\"image_id\":\"%s\",\"sha256\":\"%s\",\"crc32\":\"%08X\",\"size\":%u,"
             "\"bundled\":%d,\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\",\"kbless_rom_off\":\"0x%X\","
             "\"shell_entry_phys\":\"0x%X\",\"deliver_event_ret\":\"0x%X\",\"image_wordsum\":\"%08X\","
             "\"loaded_wordsum\":\"%08X\",\"match\":%d}",
             id, image_id, sha, img->crc32, img->size, (int)img->bundled, img->kbless_ram_lo, img->kbless_ram_hi,
             img->kbless_rom_off, img->shell_entry_phys, img->deliver_event_ret, img->image_wordsum, loaded,
             img->image_wordsum == loaded ? 1 : 0);
}

void cmd_hle_dump(int id, const char* req) {
  int32_t tail = dbg_arg_int(req, "tail", 0);
  int32_t fn = dbg_arg_int(req, "fn", -1);
  int32_t route = dbg_arg_int(req, "route", -1);
  int since_given = 0;
  int64_t since = arg_i64(req, "since", -1, &since_given);
  uint64_t total = hle_log_count();
  // Without a positive tail only the tier and boot state are reported, so since, fn and route have
  // no effect on their own.
  if (tail <= 0) {
    dbg_replyf("{\"id\":%d,\"ok\":true,\"backend\":\"%s\",\"boot_skip\":%d,\"boot_turbo_active\":%d,\"total\":%llu}",
               id, hle_bios_tier_name(), hle_shell_skip_enabled(), hle_shell_skip_pending(),
               (unsigned long long)total);
    return;
  }
  uint64_t n = (uint64_t)tail;
  if (n > kHleLogEntries) n = kHleLogEntries;
  if (n > total) n = total;
  uint64_t floor = total > kHleLogEntries ? total - kHleLogEntries : 0;
  uint64_t start = total - n;
  // since replaces the start derived from tail, and the list then runs to the newest entry however
  // small tail was. With total 100, tail 10 starts at 90, but adding since 95 starts at 95. A
  // since older than the log holds is raised to floor; one at or past total lists nothing.
  if (since_given && since >= 0) start = (uint64_t)since < floor ? floor : (uint64_t)since;
  DbgLine b;
  if (!dbg_line_open(&b, 8u << 20)) {
    dbg_reply_error(id, "oom");
    return;
  }
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"start\":%llu,\"entries\":[", id, (unsigned long long)total,
           (unsigned long long)start);
  // The comma depends on a flag rather than on s, because the filters may skip the first entries
  // of the window.
  int first = 1, truncated = 0;
  for (uint64_t s = start; s < total; s++) {
    const HleLogEntry* e = hle_log_entry(s);
    if (!e) continue;
    // The filters apply inside the chosen window: tail 100 with fn set gives the matches among the
    // last 100 entries, not the last 100 matches. A negative fn or route filters nothing.
    if (fn >= 0 && e->function != (uint32_t)fn) continue;
    if (route >= 0 && e->kind != (uint32_t)route) continue;
    // Tested after the filters, so truncated is set only when a matching entry was left out. The
    // limit keeps 512 bytes of the 8 MiB buffer in reserve.
    if (b.len > 0x7FFE00) {
      truncated = 1;
      break;
    }
    dbg_line_add(&b,
             "%s{\"seq\":%llu,\"cycle\":%llu,\"cycle_last\":%llu,\"vec\":\"0x%X\",\"fn\":\"0x%02X\",\"a0\":\"0x%08X\","
             "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\",\"repeat\":%u,"
             "\"tcb\":\"0x%08X\",\"exc\":%u,\"route\":%u}",
             first ? "" : ",", (unsigned long long)e->seq, (unsigned long long)e->first_cycle,
             (unsigned long long)e->last_cycle, e->vector, e->function, e->a0, e->a1, e->a2, e->a3, e->ra, e->result,
             e->count, e->thread, (unsigned)e->in_handler, (unsigned)e->kind);
    first = 0;
  }
  dbg_line_add(&b, "],\"truncated\":%d}", truncated);
  dbg_line_send(&b);
}
