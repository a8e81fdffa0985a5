// The block interpreter's counters, its per-PC table and the bus's dirty and
// compiled-text page bitmaps. The last-block, last-flow and last-instruction
// logs have no recorder in this system: their commands answer empty logs.
#include <cstdint>
#include <cstdio>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"

namespace {
// PHYS_MASK drops the top three address bits, so 0x80010000 and 0xA0010000 both compare as
// 0x00010000. The two limits are tested against the length of the whole reply before an item is
// added, so the text may end slightly past them. The per-PC limit is 1984 characters lower, which
// leaves the bitmap words some room after a full table.
enum : uint32_t { PHYS_MASK = 0x1FFFFFFFu, PER_PC_TEXT_LIMIT = 0xF7FF, BITMAP_TEXT_LIMIT = 65471 };

uint32_t hex_or(const char* req, const char* key, uint32_t def) {
  char text[32];
  // The default applies only when the key is absent; a present key goes to the parser whatever its
  // text is.
  return dbg_get_arg(req, key, text, sizeof text) ? dbg_parse_hex_arg(text) : def;
}

// Bitmap words while the text stays within the limit.
void add_words(DbgLine* b, uint32_t (*word)(uint32_t), uint32_t count) {
  // The test looks at the whole line, not at this array's share. A long reply therefore gives a
  // short or even empty array, but the JSON stays well formed because the caller writes both
  // brackets. A word adds at most 13 characters.
  for (uint32_t i = 0; i < count && b->len <= BITMAP_TEXT_LIMIT; i++)
    dbg_line_add(b, "%s\"0x%08X\"", i ? "," : "", word(i));
}

// This wrapper and the next give the two text bitmaps the function shape that add_words takes.
uint32_t text_written(uint32_t i) { return bus_text_written_word(i); }
uint32_t text_mismatch(uint32_t i) { return bus_text_mismatch_word(i); }

// Each key serves twice, as the request argument to look up and as the field name in the reply.
// Absent bounds are echoed as the full range, 0 to 0xFFFFFFFF.
void reply_empty_log(int id, const char* req, const char* lo_key, const char* hi_key) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"%s\":\"0x%08X\",\"%s\":\"0x%08X\",\"entries\":[],"
             "\"emitted\":0}",
             id, lo_key, hex_or(req, lo_key, 0), hi_key, hex_or(req, hi_key, 0xFFFFFFFFu));
}

// Writes an empty JSON array to the named file inside the output folder.
void dump_empty_file(int id, const char* req, const char* default_name) {
  char name[512], path[4096], reason[128];
  if (!dbg_get_arg(req, "path", name, sizeof name)) snprintf(name, sizeof name, "%s", default_name);
  // A refused name ends the command before any file is touched, and the resolver's reason becomes
  // the error text.
  if (!dbg_resolve_output_path(name, path, sizeof path, reason, sizeof reason)) {
    dbg_reply_error(id, reason);
    return;
  }
  DbgTempFile tf;
  if (!dbg_temp_file_open(&tf, path)) {
    dbg_reply_file_error(id, "open failed", tf.why);
    return;
  }
  fputs("[]\n", tf.f);
  // Success is reported only after the commit, so a failed commit never yields an ok reply.
  if (!dbg_temp_file_commit(&tf)) {
    dbg_reply_file_error(id, "open failed", tf.why);
    return;
  }
  char escaped[1024];
  // The reply names the file as it was asked for, not the resolved path. It is escaped because a
  // name may hold quotes or backslashes.
  dbg_json_escape(name, escaped, sizeof escaped);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":0}", id, escaped);
}
}  // namespace

void cmd_dirty_ram_stats(int id, const char* req) {
  // The range is half open and compared on masked addresses. The default upper bound becomes
  // 0x1FFFFFFF, and a bound of 0x80200000 becomes 0x00200000.
  uint32_t lo = hex_or(req, "lo", 0) & PHYS_MASK, hi = hex_or(req, "hi", 0xFFFFFFFFu) & PHYS_MASK;
  int32_t skip = dbg_arg_int(req, "skip", 0);
  // A negative skip would otherwise come back as a negative per_pc_skipped count.
  if (skip < 0) skip = 0;
  DbgLine b;
  if (!dbg_line_open(&b, 256 * 1024)) {
    dbg_reply_error(id, "oom");
    return;
  }
  dbg_line_add(&b,
               "{\"id\":%d,\"ok\":true,\"blocks_run\":%llu,\"insns_run\":%llu,\"aborts\":%llu,\"guard_yields\":%llu,"
               "\"native_handoffs\":%llu,\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
               id, (unsigned long long)g_hostd.blocks_run, (unsigned long long)insns_run,
               (unsigned long long)interp_aborts, (unsigned long long)g_hostd.guard_yields,
               (unsigned long long)g_hostd.native_handoffs, bus_dirty_first_word());
  const DirtyBlockStat* table = dirty_block_stat_table();
  int matching = 0, emitted = 0;
  // Free slots may lie between used ones, so the scan covers the whole table and does not stop at
  // the first empty slot.
  for (uint32_t i = 0; i < DIRTY_BLOCK_SLOTS; i++) {
    const DirtyBlockStat& s = table[i];
    uint32_t phys = s.pc & PHYS_MASK;
    if (!s.pc || !s.hits || phys < lo || phys >= hi) continue;
    // The increment comes first, so matching counts slots that are skipped or no longer fit. With
    // skip 2 and five matches, the first two are passed over and three are emitted. A client that
    // sees skipped plus emitted below matching can ask again with that sum as its skip.
    if (matching++ < skip || b.len > PER_PC_TEXT_LIMIT) continue;
    dbg_line_add(&b,
                 "%s{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu,\"occ_crc\":\"0x%08X\","
                 "\"occ_ok\":%u,\"ext_ra\":\"0x%08X\"}",
                 emitted ? "," : "", s.pc, (unsigned long long)s.hits, (unsigned long long)s.insns,
                 (unsigned long long)s.entries, s.occ_crc, (unsigned)s.occ_ok, s.ext_ra);
    emitted++;
  }
  uint32_t words = bus_dirty_word_count();
  // A skip beyond the end is reported as the number of matches: skip 10 with four matches gives 4.
  dbg_line_add(&b, "],\"per_pc_matching\":%d,\"per_pc_skipped\":%d,\"per_pc_emitted\":%d,\"dirty_bitmap_words\":[",
               matching, matching < skip ? matching : skip, emitted);
  // The three bitmap arrays share one word count and one text limit. This one is written first, so
  // the later two are the first to be cut short.
  add_words(&b, bus_dirty_word, words);
  dbg_line_add(&b,
               "],\"text_native_blocked\":%llu,\"text_diverged_pages\":%u,\"text_exact_mismatches\":%llu,"
               "\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":\"0x%08X\","
               "\"text_exact_last_live\":%u,\"text_exact_last_ref\":%u,\"text_modified_bitmap_words\":[",
               (unsigned long long)g_pages.text_native_blocked, g_pages.text_diverged_pages,
               (unsigned long long)g_pages.text_exact_mismatches, g_pages.last_range, g_pages.last_len,
               g_pages.last_offset, (unsigned)g_pages.last_live, (unsigned)g_pages.last_ref);
  add_words(&b, text_written, words);
  dbg_line_add(&b, "],\"text_diverged_bitmap_words\":[");
  add_words(&b, text_mismatch, words);
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}

void cmd_dirty_ram_unsupported(int id, const char*) {
  char reason[256];
  // A null reason is sent as an empty string. The text is escaped because it is placed between
  // quotes in the reply.
  dbg_json_escape(g_hostd.abort_reason ? g_hostd.abort_reason : "", reason, sizeof reason);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":\"0x%08X\",\"entry_ra\":\"0x%08X\","
             "\"entry_sp\":\"0x%08X\",\"entry_insns\":%u,\"last_pc\":\"0x%08X\",\"last_insn\":\"0x%08X\","
             "\"reason\":\"%s\"}",
             id, (unsigned long long)interp_aborts, (unsigned long long)g_hostd.midblock, g_hostd.abort_entry,
             g_hostd.abort_ra, g_hostd.abort_sp, g_hostd.abort_insns, g_hostd.abort_pc, g_hostd.abort_insn, reason);
}

void cmd_dirty_block_log(int id, const char* req) { reply_empty_log(id, req, "target_lo", "target_hi"); }

void cmd_dirty_insn_log(int id, const char* req) {
  // Any nonzero changed_only is echoed as 1, so a request with 5 reads back 1.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
             "\"changed_only\":%d,\"entries\":[],\"emitted\":0}",
             id, hex_or(req, "pc_lo", 0), hex_or(req, "pc_hi", 0xFFFFFFFFu),
             dbg_arg_int(req, "changed_only", 0) != 0 ? 1 : 0);
}

void cmd_dirty_insn_dump_file(int id, const char* req) { dump_empty_file(id, req, "dirty_insn_log.json"); }
void cmd_dirty_block_dump_file(int id, const char* req) { dump_empty_file(id, req, "dirty_block_log.json"); }
