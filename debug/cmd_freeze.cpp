// Freeze frame: a tool names the host frame from which the run counts as
// frozen and asks whether it has been reached.
#include <cstdint>

#include "app/host_hooks.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/irq_diag.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/translated_runtime.h"
#include "sio/sio.h"
#include "sio/sio_diag.h"

namespace {
uint32_t s_freeze_frame = 0;  // 0: none
}  // namespace

void cmd_capture_freeze(int id, const char* req) {
  int32_t frame = dbg_arg_int(req, "frame", -1);
  // Frame 0 removes the mark; a missing or negative frame leaves it alone and only reports.
  if (frame >= 0) s_freeze_frame = (uint32_t)frame;
  uint32_t cur = (uint32_t)host_frame_count;
  // The test for 0 is needed because every frame number is at least 0, so without it an unset mark
  // would read as reached. A mark of 1200 counts as reached from frame 1200 on. The result is only
  // reported; nothing here halts the run.
  int frozen = s_freeze_frame != 0 && cur >= s_freeze_frame;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"freeze_frame\":%u,\"cur_frame\":%u,\"frozen\":%d}", id, s_freeze_frame, cur,
             frozen);
}

void cmd_dma_hold_stats(int id, const char*) {
  DmaHoldTotals t{};
  uint64_t count = 0;
  dma_hold_stats(&t, &count);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"count\":%llu,\"held_cycles\":%llu,\"host_us\":%llu,\"words\":%llu,"
             "\"steps\":%llu,\"exc_count\":%llu,\"exc_held_cycles\":%llu,\"exc_host_us\":%llu}",
             id, (unsigned long long)host_frame_count, (unsigned long long)t.count,
             (unsigned long long)t.held_cycles, (unsigned long long)t.host_us, (unsigned long long)t.words,
             (unsigned long long)t.steps, (unsigned long long)t.exc_count, (unsigned long long)t.exc_held_cycles,
             (unsigned long long)t.exc_host_us);
}

void cmd_dma_hold_ring(int id, const char* req) {
  int32_t count = dbg_arg_int(req, "count", 256);
  // Anything below 2, including zero and negative values, becomes 1, so the conversion to unsigned
  // further down cannot produce a huge count.
  if (count < 2) count = 1;
  // A negative bound leaves that end of the frame range open.
  int32_t frame_lo = dbg_arg_int(req, "frame_lo", -1), frame_hi = dbg_arg_int(req, "frame_hi", -1);
  DmaHoldTotals t{};
  uint64_t total = 0;
  const DmaHoldEntry* ring = dma_hold_stats(&t, &total);
  uint64_t n = (uint64_t)count;
  // Limiting to the total keeps total - n from wrapping; the ring limit after it keeps the loop
  // from reading slots that have since been reused.
  if (n > total) n = total;
  if (n > DMA_HOLD_RING_SIZE) n = DMA_HOLD_RING_SIZE;
  DbgLine b;
  // Sized from the ring's records, never from the request alone.
  size_t limit = (size_t)n * 260 + 64;
  // The budget is 260 bytes per record: the default 256 records give a limit of 66624 and a buffer
  // of 66688. With no records the buffer is 128 bytes and the loop does not run.
  if (!dbg_line_open(&b, limit + 64)) return dbg_reply_error(id, "oom");
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  int emitted = 0;
  for (uint64_t s = total - n; ring && s < total && b.len < limit - 4; s++) {
    // The sequence number modulo the ring size gives the slot. When the total is one more than the
    // size, the loop starts at slot 1 and ends at slot 0, which holds the newest record.
    const DmaHoldEntry& e = ring[s % DMA_HOLD_RING_SIZE];
    // Both bounds are inclusive. The comparison is made in 64 bits so that a large unsigned frame
    // number is not taken for a negative one. The filter works only within the newest n records,
    // so finding an older frame needs a larger count.
    if ((frame_lo >= 0 && (int64_t)e.frame < frame_lo) || (frame_hi >= 0 && (int64_t)e.frame > frame_hi)) continue;
    dbg_line_add(&b,
                 "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"held_cycles\":%u,\"words\":%u,\"steps\":%u,"
                 "\"host_us\":%u,\"kick_pc\":\"0x%08X\",\"madr\":\"0x%08X\",\"in_exc\":%u,\"still_active\":%u}",
                 emitted ? "," : "", (unsigned long long)e.seq, (unsigned long long)e.start_cycle, e.frame,
                 e.held_cycles, e.words, e.steps, e.host_us, e.kick_pc, e.madr, (unsigned)e.in_exc,
                 (unsigned)e.still_active);
    emitted++;
  }
  // The number emitted comes last because it is known only after filtering; it can be lower than
  // the count requested.
  dbg_line_add(&b, "],\"emitted\":%d}", emitted);
  dbg_line_send(&b);
}

void cmd_freeze_check(int id, const char* req) {
  int32_t window = dbg_arg_int(req, "window", 256);
  if (window < 2) window = 1;
  // The window is limited to 1 through 65536 and echoed in the reply. It sizes nothing here, as
  // the history list is sent empty.
  if (window > 65536) window = 65536;
  uint64_t checks = 0, entries = 0, reentry = 0;
  uint32_t since_vblank = 0, in_handler = 0, cooldown = 0;
  exc_freeze_stats(&checks, &since_vblank, &in_handler, &cooldown, &entries, &reentry);
  uint64_t deliveries = 0;
  // Only the last of the six counters is wanted. It goes out as dispatch_count, cut to 32 bits.
  exc_delivery_counters(nullptr, nullptr, nullptr, nullptr, nullptr, &deliveries);
  const HostDispatchStats& h = g_hostd;
  const SliceRecord& s = g_slice;
  int32_t sio_pending = 0, sio_countdown = 0, card_active = 0;
  uint16_t sio_st = 0, sio_ct = 0;
  sio_irq_snapshot(&sio_pending, &sio_countdown, &sio_st, &sio_ct, &card_active);
  SioCardCounters mc;
  sio_card_counters(&mc);
  DbgLine b;
  if (!dbg_line_open(&b, 8192)) return dbg_reply_error(id, "oom");
  // The reply is a single JSON object built from six pieces. Each of the first five ends in a
  // comma and the sixth closes the object, so a piece added or moved must keep to that.
  dbg_line_add(&b,
               "{\"id\":%d,\"ok\":true,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"total_checks\":%llu,"
               "\"dispatch_count\":%u,\"in_exception\":%d,\"post_exception_cooldown\":%d,\"exception_entries\":%llu,"
               "\"exception_reentry_blocks\":%llu,",
               id, current_func, last_store_pc, (unsigned long long)checks, (uint32_t)deliveries, in_handler ? 1 : 0,
               (int)cooldown, (unsigned long long)entries, (unsigned long long)reentry);
  // The serial values come from the snapshot taken above, while i_stat and i_mask are read from
  // the interrupt state at this point.
  dbg_line_add(&b,
               "\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\","
               "\"sio_card_active\":%d,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",",
               sio_pending, sio_countdown, sio_st, sio_ct, card_active ? 1 : 0, g_irq.i_stat, g_irq.i_mask);
  // The async_rfe_set field is a constant 0 in the format text, so it says nothing about the two
  // resume addresses beside it.
  dbg_line_add(&b,
               "\"async_rfe_resume_pc\":\"0x%08X\",\"dirty_safe_resume_pc\":\"0x%08X\",\"async_rfe_set\":0,"
               "\"async_rfe_fire\":%llu,\"reach_dirty\":%llu,\"reach_traps\":%llu,\"reach_async\":\"0x%08X\","
               "\"dirty_ram_blocks\":%llu,\"dirty_ram_insns\":%llu,\"dirty_ram_aborts\":%llu,"
               "\"dirty_ram_guard_yields\":%llu,",
               async_rfe_resume_pc, dirty_safe_resume_pc, (unsigned long long)h.async_rfe_fire,
               (unsigned long long)h.reach_dirty, (unsigned long long)h.reach_traps, h.reach_async,
               (unsigned long long)h.blocks_run, (unsigned long long)insns_run, (unsigned long long)interp_aborts,
               (unsigned long long)h.guard_yields);
  dbg_line_add(&b,
               "\"slice_fired\":%llu,\"slice_irq_taken\":%llu,\"slice_block\":\"0x%08X\",\"slice_first_pc\":\"0x%08X\","
               "\"slice_first_insn\":\"0x%08X\",\"slice_committed\":\"0x%08X\",\"slice_istat\":\"0x%08X\","
               "\"slice_imask\":\"0x%08X\",\"slice_sr\":\"0x%08X\",\"slice_entry_deliverable\":%u,",
               (unsigned long long)s.slice_fired, (unsigned long long)s.slice_irq_taken, s.slice_block,
               s.slice_first_pc, s.slice_first_insn, s.slice_committed, s.slice_istat, s.slice_imask, s.slice_sr,
               s.slice_entry_deliverable);
  // Several fields here are written as fixed zeros: fn_entry_total, paused, step_count, run_to,
  // client_connected and the three recent ones. They keep their place in the reply but measure
  // nothing. The trace ring is called with null pointers because only the total it returns is
  // used.
  dbg_line_add(&b,
               "\"fn_entry_total\":0,\"sio_irq_total\":%u,\"sio_byte_seq\":%u,\"mc_max_state\":%d,\"mc_aborts\":%d,"
               "\"mc_read_done\":%d,\"tx_writes\":%d,\"psx_cycle_count\":%llu,\"frame_count\":%llu,\"paused\":0,"
               "\"step_count\":0,\"run_to\":0,\"client_connected\":0,\"window\":%d,\"recent_func_min\":\"0x00000000\","
               "\"recent_func_max\":\"0x00000000\",\"recent_total\":0,",
               sio_irq_trace_ring(nullptr, nullptr), sio_byte_seq(), (int)sio_mc_max_state(), (int)mc.aborts,
               (int)mc.read_done, (int)mc.tx_writes, (unsigned long long)sched_now(),
               (unsigned long long)host_frame_count, window);
  // The pczero fields come from the host dispatcher and the nestgate fields from the exception
  // statistics. Two of the latter go by other names there: nestgate_rfepend is block_rfe and
  // nestgate_escreason is block_resume.
  dbg_line_add(&b,
               "\"pczero_count\":%llu,\"pczero_addr\":\"0x%08X\",\"pczero_ra\":\"0x%08X\",\"pczero_in_exc\":%u,"
               "\"pczero_async_rfe\":\"0x%08X\",\"pczero_dirty_safe\":\"0x%08X\",\"nestgate_depth\":%llu,"
               "\"nestgate_rfepend\":%llu,\"nestgate_escreason\":%llu,\"nestgate_iec\":%llu,\"hist\":[]}",
               (unsigned long long)h.pczero_count, h.pczero_addr, h.pczero_ra, h.pczero_in_exc, h.pczero_async_rfe,
               h.pczero_dirty_safe, (unsigned long long)g_exc_stats.block_nesting,
               (unsigned long long)g_exc_stats.block_rfe, (unsigned long long)g_exc_stats.block_resume,
               (unsigned long long)g_exc_stats.block_iec);
  dbg_line_send(&b);
}

void cmd_irqctx_ring(int id, const char* req) {
  int32_t frame_lo = dbg_arg_int(req, "frame_lo", -1), frame_hi = dbg_arg_int(req, "frame_hi", -1);
  int32_t count = dbg_arg_int(req, "count", 128);
  // Raising the count to at least 1 must come before the unsigned conversion below, which would
  // turn a negative value into an enormous one.
  if (count < 1) count = 1;
  if (count > (int32_t)IRQ_RING_SIZE) count = IRQ_RING_SIZE;
  // Read once, so that the header and the loop bounds agree. The newest entry has the sequence
  // number just below it.
  uint64_t total = irq_ring_seq;
  uint64_t n = (uint64_t)count < total ? (uint64_t)count : total;
  DbgLine b;
  // The budget is 480 bytes per entry, so the default 128 entries give a limit of 61504 and a
  // buffer 64 bytes larger.
  size_t limit = (size_t)n * 480 + 64;
  if (!dbg_line_open(&b, limit + 64)) return dbg_reply_error(id, "oom");
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  int emitted = 0;
  for (uint64_t s = total - n; s < total && b.len < limit - 32; s++) {
    const IrqDeliveryEntry& e = irq_ring[s % IRQ_RING_SIZE];
    // As in the hold ring, the bounds are inclusive, negative means open, and only the newest n
    // entries are searched.
    if ((frame_lo >= 0 && (int64_t)e.frame < frame_lo) || (frame_hi >= 0 && (int64_t)e.frame > frame_hi)) continue;
    // Many JSON names differ from the record's fields, so the argument order is what ties them
    // together: d44 is game_word, cdrom_active is cd_dma, dma_depth is dma_seq, take_pc is
    // candidate, redirects is restarts and pump_site is site. A field inserted in the format needs
    // its argument at the same position. The dma_depth value is printed as signed.
    dbg_line_add(&b,
                 "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"vblank\":%u,\"d44\":\"0x%08X\",\"cdrom_active\":%u,"
                 "\"dma_depth\":%d,\"sr\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"take_pc\":\"0x%08X\","
                 "\"real_epc\":\"0x%08X\",\"exit_pc\":\"0x%08X\",\"exit_reason\":%u,\"same_thread\":%u,\"restored\":%u,"
                 "\"v0_exit\":\"0x%08X\",\"v0_saved\":\"0x%08X\",\"v1_exit\":\"0x%08X\",\"v1_saved\":\"0x%08X\","
                 "\"ra_exit\":\"0x%08X\",\"ra_saved\":\"0x%08X\",\"redirects\":%u,\"entry_sp\":\"0x%08X\","
                 "\"pump_site\":%u,\"exit_cycle\":%llu}",
                 emitted ? "," : "", (unsigned long long)e.seq, (unsigned long long)e.cycle_in, e.frame, e.vblank,
                 e.game_word, e.cd_dma, (int32_t)e.dma_seq, e.sr, e.istat, e.imask, e.candidate, e.epc, e.exit_pc,
                 e.reason, e.same_thr, e.restored, e.v0_exit, e.v0_saved, e.v1_exit, e.v1_saved, e.ra_exit,
                 e.ra_saved, e.restarts, e.sp, e.site, (unsigned long long)e.cycle_out);
    emitted++;
  }
  dbg_line_add(&b, "],\"emitted\":%d}", emitted);
  dbg_line_send(&b);
}

void cmd_irq_exc_stats(int id, const char*) {
  // The order must match the interrupt line numbers, because the loop below uses one index for
  // both the name and the counters. The last name stands for exceptions without an interrupt line.
  static const char* const kSources[12] = {"vblank", "gpu",  "cdrom", "dma", "tmr0",     "tmr1",
                                           "tmr2",   "sio0", "sio1",  "spu", "lightpen", "sw"};
  const IrqTiming& t = g_irq_timing;
  DbgLine b;
  if (!dbg_line_open(&b, 2048)) return dbg_reply_error(id, "oom");
  // The deliveries figure is the ring's sequence number and exits is the handler count. They are
  // separate counters, so they need not be equal at a given moment.
  dbg_line_add(&b,
               "{\"id\":%d,\"ok\":true,\"cycle\":%llu,\"frame\":%llu,\"deliveries\":%llu,\"exits\":%llu,"
               "\"exc_cycles\":%llu,\"src\":{",
               id, (unsigned long long)sched_now(), (unsigned long long)host_frame_count,
               (unsigned long long)irq_ring_seq, (unsigned long long)t.handler_count,
               (unsigned long long)t.handler_cycles);
  for (int i = 0; i < 12; i++) {
    // Interrupt lines past the controller's count are software exceptions.
    uint64_t n = i < (int)IRQ_LINE_COUNT ? t.irq_count[i] : t.no_irq_count;
    // Makes the same choice as for the count, so that each source's cycles and count describe the
    // same exceptions.
    uint64_t cyc = i < (int)IRQ_LINE_COUNT ? t.irq_cycles[i] : t.no_irq_cycles;
    dbg_line_add(&b, "%s\"%s\":{\"n\":%llu,\"cyc\":%llu}", i ? "," : "", kSources[i], (unsigned long long)n,
                 (unsigned long long)cyc);
  }
  dbg_line_add(&b, "}}");
  dbg_line_send(&b);
}
