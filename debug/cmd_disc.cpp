// Disc-read commands: the CD-ROM read log, the lid cycle, the instant-load
// budget, read bursts and the interrupt-overwrite counters.
#include <cstdint>

#include "cdrom/cdrom.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg.h"
#include "debug/dbg_internal.h"
#include "runtime/bus/dma.h"

void cmd_cd_read_log(int id, const char* req) {
  uint32_t tail = (uint32_t)dbg_arg_int(req, "tail", 256);  // negative: everything held
  int32_t lba_lo = dbg_arg_int(req, "lba_lo", -1);
  uint32_t lba_hi = (uint32_t)dbg_arg_int(req, "lba_hi", -1);  // unsigned: -1 is no upper bound
  int32_t max_entries = dbg_arg_int(req, "max_entries", 65536);
  uint64_t total = dma_cd_read_log_count();
  uint64_t count = total;
  if (count > tail) count = tail;
  if (count > DMA_CD_READ_LOG_SIZE) count = DMA_CD_READ_LOG_SIZE;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, (uint32_t)total, (int)count);
  int32_t written = 0;
  for (uint64_t seq = total - count; seq < total && written < max_entries; seq++) {
    CdReadLogEntry e = dma_cd_read_log_entry(seq);
    if (e.lba < 0 || e.lba < lba_lo || (uint32_t)e.lba > lba_hi) continue;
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
  if (count > CDROM_BURST_RING) count = CDROM_BURST_RING;
  CdromReadBurst bursts[CDROM_BURST_RING];
  int32_t n = cdrom_bursts_copy(bursts, count);
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%u,\"instant_max_per_frame\":%d,\"bursts\":[", id,
             (uint32_t)cdrom_burst_total(), cdrom_instant_max_per_frame());
  for (int32_t i = 0; i < n; i++) {
    const CdromReadBurst& b = bursts[i];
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
  int ok = n != 0 ? cdrom_disc_roster_select(n) : 1;  // 0 only reports
  DbgLine t;
  if (!dbg_line_open(&t, 32768)) return dbg_reply_error(id, "oom");
  dbg_line_add(&t, "{\"id\":%d,\"ok\":%s,\"count\":%d,\"selected\":%d,\"discs\":[", id, ok ? "true" : "false", count,
               cdrom_disc_roster_selected());
  for (int i = 1; i <= count; i++) {
    char esc[2048];
    const char* path = cdrom_disc_roster_path(i);
    dbg_json_escape(path ? path : "", esc, sizeof esc);
    dbg_line_add(&t, "%s\"%s\"", i > 1 ? "," : "", esc);
  }
  dbg_line_add(&t, "],\"has_disc\":%s,\"sectors\":%u,\"tracks\":%d}", cdrom_has_disc() ? "true" : "false",
               cdrom_disc_leadout(), (int)cdrom_disc_track_count());
  dbg_line_send(&t);
}
