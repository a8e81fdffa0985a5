// Interrupt, timer, video-timing and DMA commands. They read the machine
// between guest blocks; only dma_trace_clear changes anything.
#include <cstdint>
#include <cstdio>

#include "cdrom/cdrom.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg.h"
#include "debug/dbg_internal.h"
#include "gpu/gpu.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/timers.h"
#include "runtime/bus/vblank.h"
#include "runtime/core/exceptions.h"
#include "sio/sio.h"

namespace {
// Keeps a requested entry count between 1 and hi. Zero and negative requests become 1, so the
// buffer sizes computed from it stay positive.
int32_t clamp_count(int32_t v, int32_t hi) { return v < 2 ? 1 : v > hi ? hi : v; }

// Trace entries tag their kind with a character code; a code not listed here is still printed, as
// "unknown".
const char* dma_trace_kind_name(uint32_t kind) {
  switch (kind) {
    case 'W': return "write";
    case 'S': return "start";
    case 'C': return "complete";
    default: return "unknown";
  }
}
}  // namespace

// pending is i_stat masked by i_mask: 0x5 with a mask of 0x4 gives 0x4. The CPU takes such an
// interrupt only if IEc (bit 0) and IM2 (bit 10) of the status register are set as well, so they
// are split out beside the raw value. BEV, bit 22, selects the exception vectors.
void cmd_irq_state(int id, const char*) {
  const CpuContext* cpu = dbg_published_cpu();
  // With no published CPU context the status register reads as 0, and IEc, IM2 and BEV with it.
  uint32_t sr = cpu ? cpu->cop0[COP0_SR] : 0;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\","
             "\"cop0_sr\":\"0x%08X\",\"IEc\":%u,\"IM2\":%u,\"BEV\":%u,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\"}",
             id, g_irq.i_stat, g_irq.i_mask, g_irq.i_stat & g_irq.i_mask, sr, sr & 1, (sr >> 10) & 1, (sr >> 22) & 1,
             dma_dpcr_value(), dma_dicr_value());
}

// The raise count comes from the VBlank timing and the delivery count from the exception
// statistics, so a client can compare the two.
void cmd_vblank_rate(int id, const char*) {
  int32_t doff_min = 0, doff_max = 0;
  uint32_t doff_cnt = 0;
  gpu_draw_offset_stats(&doff_min, &doff_max, &doff_cnt);
  // Every VBlank here is raised by the cycle-paced timing; no polling
  // shortcut raises one.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%llu,\"delivered\":%llu,\"pollhack_raise\":%llu,"
             "\"doff_min\":%d,\"doff_max\":%d,\"doff_cnt\":%u,\"video_standard\":\"%s\",\"vblank_cycles\":%u,"
             "\"hblank_cycles\":%u,\"lines_per_frame\":%u,\"video_standard_changes\":%u}",
             id, (unsigned long long)vblank_count(), (unsigned long long)g_exc_stats.vblank_deliveries, 0ull,
             doff_min, doff_max, doff_cnt, vblank_is_pal() ? "PAL" : "NTSC", vblank_period(),
             vblank_cycles_per_line(), vblank_lines_per_frame(), vblank_standard_changes());
}

void cmd_cycles_to_next_event(int id, const char*) {
  // One copy of the mask serves the timer, CD-ROM, DMA and SIO queries and the reply, so their
  // figures rest on the i_mask shown. The scheduler's figure takes no mask from here.
  uint32_t mask = g_irq.i_mask;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"cycles_to_next_event\":%u,"
             "\"timers\":%u,\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
             id, g_irq.i_stat, mask, sched_cycles_to_next_event(), timer_next_event(mask),
             cdrom_cycles_to_next_event(mask), dma_next_event(mask), sio_cycles_to_next_event(mask));
}

// The reply is built one counter at a time, with the comma written ahead of each element but the
// first, and goes out in one send at the end. frac is held in g_timers.remainder, outside the
// RootCounter.
void cmd_timers_state(int id, const char*) {
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"timers\":[", id);
  for (int n = 0; n < 3; n++) {
    const RootCounter& c = g_timers.ctr[n];
    dbg_piece_add("%s{\"ch\":%d,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%u,\"frac\":%u}",
                  n ? "," : "", n, (unsigned)c.value, c.mode & 0xFFFF, (unsigned)c.target, c.toggle,
                  g_timers.remainder[n]);
  }
  dbg_piece_add("]}");
  dbg_piece_send();
}

void cmd_dma_state(int id, const char*) {
  DbgLine t;
  if (!dbg_line_open(&t, 4096)) return dbg_reply_error(id, "oom");
  dbg_line_add(&t, "{\"id\":%d,\"ok\":true,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", id,
               dma_dpcr_value(), dma_dicr_value());
  // An entry is started only with more than 192 of the 4096 bytes left, which is enough for one at
  // its widest values.
  for (int c = 0; c < 7 && t.len < 3904; c++) {
    const DmaChannel& ch = g_dma.ch[c];
    // Where a transfer in flight keeps its progress depends on its class.
    uint32_t remaining = g_dma.pending[c].active ? g_dma.pending[c].words : 0, accum = 0;
    // Channels 0, 1 and 3 replace the generic figure with their own records, whether or not
    // pending is active. The others show the pending words, or 0 when idle, and a cycles_accum of
    // 0.
    if (c <= 1) remaining = g_dma.mdec[c].remaining_words, accum = g_dma.mdec[c].cycles_accum;
    if (c == 3) remaining = g_dma.cd.remaining_words, accum = g_dma.cd.cycles_accum;
    dbg_line_add(&t,
                 "%s{\"ch\":%d,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%u,"
                 "\"remaining_words\":%u,\"cycles_accum\":%u}",
                 c ? "," : "", c, ch.madr, ch.bcr, ch.chcr, (ch.chcr >> 24) & 1, remaining, accum);
  }
  uint32_t initiator = 0;
  int walker = 0;
  const DmaListStats* s = dma_stats_snapshot(&initiator, &walker);
  uint64_t cancels = 0;
  const DmaOtCancelEntry* ring = dma_cancel_ring(&cancels);
  dbg_line_add(&t,
               "],\"gpu_ot\":{\"starts\":%llu,\"starts_dropped\":%llu,\"completes\":%llu,\"cancels\":%llu,"
               "\"nodes_last\":%u,\"nodes_max\":%u,\"words_last\":%u,\"words_max\":%u,\"cycles_last\":%llu,"
               "\"cycles_max\":%llu,\"active\":%d},\"gpu_ot_chcr\":{\"reads_total\":%llu,\"reads_in_walk\":%llu,"
               "\"cancel_ring_count\":%u,\"initiator_pc\":\"0x%08X\"},\"gpu_ot_cancels\":[",
               (unsigned long long)s->starts, (unsigned long long)s->starts_dropped,
               (unsigned long long)s->completes, (unsigned long long)s->cancels, (uint32_t)s->nodes_last,
               (uint32_t)s->nodes_max, s->words_last, s->words_max, (unsigned long long)s->cycles_last,
               (unsigned long long)s->cycles_max, walker, (unsigned long long)s->reads_total,
               (unsigned long long)s->reads_in_walk, (uint32_t)cancels, initiator);
  // The ring holds the last 8 cancels, printed oldest first. After 10 cancels the slots run 2 to
  // 7, then 0 and 1; after 3 they run 0 to 2. A null ring leaves the list empty.
  uint64_t shown = cancels < 8 ? cancels : 8;
  for (uint64_t k = 0; ring && k < shown; k++) {
    const DmaOtCancelEntry& e = ring[(cancels - shown + k) % 8];
    dbg_line_add(&t,
                 "%s{\"pc\":\"0x%08X\",\"chcr\":\"0x%08X\",\"nodes\":%u,\"words\":%u,\"cycles\":%u,\"polls\":%u}",
                 k ? "," : "", e.pc, e.chcr, e.nodes, e.words, e.cycles, e.polls);
  }
  dbg_line_add(&t, "]}");
  dbg_line_send(&t);
}

void cmd_dma_trace_dump(int id, const char* req) {
  int32_t count = clamp_count(dbg_arg_int(req, "count", 256), DMA_TRACE_SIZE);
  uint64_t total = 0;
  const DmaTraceEntry* ring = dma_trace_ring(&total);
  uint64_t oldest = total > DMA_TRACE_SIZE ? total - DMA_TRACE_SIZE : 0;
  // Starts count entries before the end: with 1000 recorded and a count of 100, the first sequence
  // is 900. Entries before oldest have been overwritten.
  uint64_t from = total > (uint64_t)count ? total - (uint64_t)count : 0;
  if (from < oldest) from = oldest;
  // Allows 512 bytes per entry and 256 more for the opening and closing text, so a count of 256
  // asks for 131328 bytes.
  size_t cap = (size_t)count * 512 + 256;
  DbgLine t;
  if (!dbg_line_open(&t, cap)) return dbg_reply_error(id, "oom");
  dbg_line_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
               (unsigned long long)total, (unsigned long long)oldest);
  int emitted = 0;
  // Stops before an entry that might not fit, so the list ends on a whole entry and can still be
  // closed.
  for (uint64_t seq = from; seq < total && t.len < cap - 512; seq++) {
    const DmaTraceEntry& e = ring[seq % DMA_TRACE_SIZE];
    // Each slot carries its own sequence number; a mismatch means it does not hold the entry asked
    // for, so it is passed over.
    if (e.seq != seq) continue;
    dbg_line_add(&t,
                 "%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%d,\"words\":%u,\"madr\":\"0x%08X\","
                 "\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\","
                 "\"dicr_after\":\"0x%08X\",\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\","
                 "\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                 emitted ? "," : "", (unsigned long long)e.seq, e.frame, dma_trace_kind_name(e.kind), e.channel,
                 e.words, e.madr, e.bcr, e.chcr, e.dpcr, e.dicr_before, e.dicr_after, e.istat_before, e.istat_after,
                 e.func, e.pc);
    emitted++;
  }
  dbg_line_add(&t, "],\"emitted\":%d}", emitted);
  dbg_line_send(&t);
}

void cmd_dma_trace_clear(int id, const char*) {
  dma_trace_clear();
  dbg_reply_ok(id);
}

void cmd_dma_cdrom_history(int id, const char* req) {
  int32_t count = clamp_count(dbg_arg_int(req, "count", 256), DMA_CD_HISTORY_SIZE);
  int32_t frame_lo = dbg_arg_int(req, "frame_lo", -1), frame_hi = dbg_arg_int(req, "frame_hi", -1);
  int newest = dbg_arg_int(req, "newest", 0);
  uint64_t total = 0;
  const DmaCdHistoryEntry* ring = dma_cd_history(&total);
  uint64_t oldest = total > DMA_CD_HISTORY_SIZE ? total - DMA_CD_HISTORY_SIZE : 0;
  uint64_t from = oldest;
  // Without newest the scan begins at the oldest entry and stops after count matches, so it
  // returns the earliest ones within the bounds. With newest it begins count entries before the
  // end and the bounds filter just that window, so fewer than count may come back.
  if (newest && (uint64_t)count < total - oldest) from = total - (uint64_t)count;
  size_t cap = (size_t)count * 1152 + 256;
  DbgLine t;
  if (!dbg_line_open(&t, cap)) return dbg_reply_error(id, "oom");
  dbg_line_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
               (unsigned long long)total, (unsigned long long)oldest);
  int emitted = 0;
  for (uint64_t seq = from; seq < total && emitted < count && t.len < cap - 1152; seq++) {
    const DmaCdHistoryEntry& e = ring[seq % DMA_CD_HISTORY_SIZE];
    if (e.seq != seq) continue;
    // Both bounds test frame_start, so a transfer that began in frame 9 and ended in frame 10 is
    // left out when frame_lo is 10. A negative bound is no limit.
    if (frame_lo >= 0 && e.frame_start < (uint32_t)frame_lo) continue;
    if (frame_hi >= 0 && e.frame_start > (uint32_t)frame_hi) continue;
    dbg_line_add(&t,
                 "%s{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\","
                 "\"final_addr\":\"0x%08X\",\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\","
                 "\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\","
                 "\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
                 "\"lba\":%d,\"sector_size\":%d,\"sector_read_pos_start\":%d,\"sector_read_pos_end\":%d,"
                 "\"mode\":\"0x%02X\",\"sector_available_start\":%u,\"sector_available_end\":%u,\"completed\":%u,"
                 "\"first_words\":",
                 emitted ? "," : "", (unsigned long long)e.seq, e.frame_start, e.frame_end, e.start_addr,
                 e.final_addr, e.requested_words, e.moved_words, e.bcr, e.chcr, e.dpcr, e.dicr_start, e.dicr_end,
                 e.i_stat_start, e.i_stat_end, e.func, e.pc, e.lba, e.sector_size, e.sector_read_pos_start,
                 e.sector_read_pos_end, e.mode, e.sector_available_start, e.sector_available_end, e.completed);
    // Written straight into the line's buffer, with its length passed by address so that the next
    // dbg_line_add continues behind the words.
    dbg_format_hex_words(t.data, t.cap, &t.len, e.first_words, e.first_count);
    dbg_line_add(&t, ",\"last_words\":");
    dbg_format_hex_words(t.data, t.cap, &t.len, e.last_words, e.last_count);
    dbg_line_add(&t, "}");
    emitted++;
  }
  dbg_line_add(&t, "],\"emitted\":%d}", emitted);
  dbg_line_send(&t);
}
