// Disc-read commands: the CD-ROM read log, the lid cycle, the instant-load
// budget, read bursts and the interrupt-overwrite counters.
#include <cstdint>

#include "cdrom/cdrom.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg.h"
#include "debug/dbg_internal.h"
#include "runtime/bus/dma.h"
#include "runtime/core/boot_hooks.h"
#include "spu/audio_host.h"

void cmd_cd_read_log(int id, const char* req) {
  uint32_t tail = (uint32_t)dbg_arg_int(req, "tail", 256);  // negative: everything held
  int32_t lba_lo = dbg_arg_int(req, "lba_lo", -1);
  uint32_t lba_hi = (uint32_t)dbg_arg_int(req, "lba_hi", -1);  // unsigned: -1 is no upper bound
  int32_t max_entries = dbg_arg_int(req, "max_entries", 65536);
  uint64_t total = dma_cd_read_log_count();
  // Starting from the total and only lowering it keeps count at or below total, so the subtraction
  // that gives the first sequence number cannot wrap. With 5000 reads logged and a tail of 256,
  // the loop covers 4744 to 4999.
  uint64_t count = total;
  if (count > tail) count = tail;
  // The log holds no more than this many entries, so a longer tail must not reach further back.
  if (count > DMA_CD_READ_LOG_SIZE) count = DMA_CD_READ_LOG_SIZE;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, (uint32_t)total, (int)count);
  int32_t written = 0;
  // Entries go out oldest first, and max_entries limits those written, not those examined. When it
  // is reached, the newest entries are the ones left out; zero or less gives an empty list. The
  // count field is the number examined before filtering, so it can exceed the length of the list.
  for (uint64_t seq = total - count; seq < total && written < max_entries; seq++) {
    CdReadLogEntry e = dma_cd_read_log_entry(seq);
    // Negative sectors are dropped first, which makes the unsigned comparison with the upper bound
    // exact.
    if (e.lba < 0 || e.lba < lba_lo || (uint32_t)e.lba > lba_hi) continue;
    // The comma depends on what was written, not on the position, since filtered entries may come
    // first.
    dbg_piece_add("%s{\"lba\":%d,\"dest\":\"0x%08X\",\"size\":%u}", written ? "," : "", e.lba, e.dest, e.size);
    written++;
  }
  dbg_piece_add("]}");
  dbg_piece_send();
}

void cmd_cd_reinsert(int id, const char*) {
  cdrom_reinsert_disc();
  dbg_replyf("{\"id\":%d,\"ok\":true,\"has_disc\":%s}", id, cdrom_has_disc() ? "true" : "false");
}

void cmd_cdrom_instant_rate(int id, const char* req) {
  int32_t n = dbg_arg_int(req, "n", 0);
  // A missing, zero or negative n only reports. The reply reads the budget back from the drive, so
  // it shows the value in force.
  if (n > 0) cdrom_set_instant_max_per_frame(n);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"instant_max_per_frame\":%d}", id, cdrom_instant_max_per_frame());
}

void cmd_cd_overwrite(int id, const char*) {
  // The controller records no overwritten interrupts: all zero.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"overwrites\":%u,\"first\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u},"
             "\"last\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u}}",
             id, 0u, 0u, 0u, 0u, 0u, 0u, 0u);
}

void cmd_cdrom_bursts(int id, const char* req) {
  int32_t count = dbg_arg_int(req, "count", 32);
  if (count < 1) count = 1;
  // The local array has exactly this many elements, and count is the capacity handed to the copy,
  // so the clamp must come before it.
  if (count > CDROM_BURST_RING) count = CDROM_BURST_RING;
  CdromReadBurst bursts[CDROM_BURST_RING];
  int32_t n = cdrom_bursts_copy(bursts, count);
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id,
             (uint32_t)cdrom_burst_total(), cdrom_instant_max_per_frame());
  for (int32_t i = 0; i < n; i++) {
    const CdromReadBurst& b = bursts[i];
    // Both end frames belong to the burst, hence the added one: frames 100 to 103 count as 4, and
    // a burst within one frame counts as 1. The milliseconds are a plain difference and can be 0.
    dbg_piece_add("%s{\"start_frame\":%u,\"end_frame\":%u,\"frames\":%u,\"ms\":%llu,\"sectors\":%u,\"rate\":%u,"
               "\"divisor\":%u}",
               i ? "," : "", b.start_frame, b.end_frame, b.end_frame - b.start_frame + 1,
               (unsigned long long)(b.end_ms - b.start_ms), b.sectors, (uint32_t)b.rate, (uint32_t)b.divisor);
  }
  dbg_piece_add("]}");
  dbg_piece_send();
}

void cmd_disc_select(int id, const char* req) {
  int count = cdrom_disc_roster_count();
  if (count <= 0) return dbg_reply_error(id, "no multi-disc roster registered");
  int32_t n = dbg_arg_int(req, "n", 0);
  // A failed selection still gets the full reply, with ok false and the disc that is selected now,
  // so a client can see the state it is left with.
  int ok = n != 0 ? cdrom_disc_roster_select(n) : 1;  // 0 only reports
  DbgLine t;
  if (!dbg_line_open(&t, 32768)) return dbg_reply_error(id, "oom");
  dbg_line_add(&t, "{\"id\":%d,\"ok\":%s,\"count\":%d,\"selected\":%d,\"discs\":[", id, ok ? "true" : "false", count,
               cdrom_disc_roster_selected());
  // Discs are numbered from 1, so element 0 of the array is disc 1. A missing path becomes an
  // empty string instead of being skipped, which keeps that numbering intact.
  for (int i = 1; i <= count; i++) {
    char esc[2048];
    const char* path = cdrom_disc_roster_path(i);
    dbg_json_escape(path ? path : "", esc, sizeof esc);
    dbg_line_add(&t, "%s\"%s\"", i > 1 ? "," : "", esc);
  }
  // These figures are read after the selection, so they belong to the disc now in the drive.
  dbg_line_add(&t, "],\"has_disc\":%s,\"sectors\":%u,\"tracks\":%d}", cdrom_has_disc() ? "true" : "false",
               cdrom_disc_leadout(), (int)cdrom_disc_track_count());
  dbg_line_send(&t);
}

namespace {
DbgLoadSource s_load;  // unset: switches read as off, no transitions
}

// The struct is copied, so it need not outlive the call, but the switches and functions it points
// to must stay valid for as long as they are set. Null restores the unset state.
void dbg_set_load_source(const DbgLoadSource* source) { s_load = source ? *source : DbgLoadSource{}; }

void cmd_turbo_loads(int id, const char* req) {
  int32_t n = dbg_arg_int(req, "n", -1);
  if (s_load.turbo_enabled && (n == 0 || n == 1)) *s_load.turbo_enabled = n;  // other values only report
  // The switch is read back through the same pointer after the write, so the reply shows the new
  // value.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,\"turbo_frames\":%llu}",
             id, s_load.turbo_enabled ? *s_load.turbo_enabled : 0, cdrom_turbo_load_active() ? 1 : 0,
             boot_state_captured(), (unsigned long long)(s_load.turbo_frames ? s_load.turbo_frames() : 0));
}

void cmd_turbo_audio_sink(int id, const char* req) {
  int32_t n = dbg_arg_int(req, "n", -1);
  if (s_load.audio_sink && (n == 0 || n == 1)) *s_load.audio_sink = n;
  // The setting and its effect are separate: enabled is the switch, while active asks the audio
  // host for its current mode, so the two may differ.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%llu}", id,
             s_load.audio_sink ? *s_load.audio_sink : 0, audio_mode() == AUDIO_MODE_SINK ? 1 : 0,
             (unsigned long long)audio_sink_discarded());
}

void cmd_load_transitions(int id, const char* req) {
  int32_t count = dbg_arg_int(req, "count", 128);
  if (count < 1) count = 1;
  if (count > 512) count = 512;
  uint64_t total = s_load.transition_count ? s_load.transition_count() : 0;
  // The smaller of the two is taken in 64 bits, so the start cannot wrap: 1000 edges and a count
  // of 128 give sequences 872 to 999.
  uint64_t n = total < (uint64_t)count ? total : (uint64_t)count;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[", id, (unsigned long long)total);
  int written = 0;
  for (uint64_t seq = total - n; seq < total; seq++) {
    DbgLoadEdge e{};
    // An edge the source cannot supply is skipped. The written counter then stays put, so the next
    // edge still gets the right comma.
    if (!s_load.transition_get || !s_load.transition_get(seq, &e)) continue;
    dbg_piece_add("%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,\"load_run\":%u}",
                  written++ ? "," : "", (unsigned long long)seq, e.frame, e.host_ms, e.read, e.load, e.turbo,
                  e.load_run);
  }
  dbg_piece_add("]}");
  dbg_piece_send();
}
