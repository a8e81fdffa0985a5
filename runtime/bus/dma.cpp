/*
 * Emulates a seven-channel DMA controller, from register writes down to interrupts and save
 * states. A write to a channel's control register reaches dma_start_channel, which either moves
 * the data on the spot, with completion at once or after a queued delay, or opens a stream that
 * dma_advance feeds as cycles and device readiness allow. Completion goes through
 * dma_complete_channel, which drops the busy bit, updates DICR and may raise the interrupt. The
 * next-event queries tell the scheduler when to come back, so their conditions must agree with the
 * step functions. Controller state lives in g_dma; the trace, CD log and CD history sit beside it
 * and are not saved.
 */
#include "runtime/bus/dma.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/log.h"
#include "runtime/bus/bus.h"
#include "platform/byte_stream.h"
#include "platform/zero_pages.h"
#include "runtime/bus/device_ports.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/io.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "app/host_hooks.h"
#include "debug/dbg_hooks.h"
#include "overlay/overlay.h"
#include "present/present.h"
#include "runtime/bus/page_tracking.h"
#include "spu/audio_host.h"
#include "spu/spu.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/translated_runtime.h"

DmaState g_dma;

enum : uint32_t { TRACE_START = 0x53, TRACE_COMPLETE = 0x43, TRACE_WRITE = 0x57 };

// Diagnostic rings indexed by masking a running count, so their sizes must stay powers of two.
static DmaTraceEntry s_trace[DMA_TRACE_SIZE];
static uint64_t s_trace_seq;
static CdReadLogEntry s_cd_log[DMA_CD_READ_LOG_SIZE];
static uint32_t s_cd_log_total;

static inline uint32_t chcr_sync(uint32_t chcr) { return (chcr >> 9) & 3; }
// Each channel owns four DPCR bits and the top one enables it: channel 2 is tested at bit 11.
static inline bool dpcr_enabled(int c) { return (g_dma.dpcr >> (4 * c + 3)) & 1; }
// Folds an address into RAM and clears the low two bits, so transfers work on whole words.
static inline uint32_t addr_mask(uint32_t a) { return a & g_mem.ram_mask & 0x7FFFFCu; }
// CHCR bit 1 selects a descending transfer. The mask is applied after the step, so a transfer
// leaving one end of RAM carries on at the other.
static inline uint32_t step_addr(uint32_t a, uint32_t chcr) {
  return addr_mask((chcr & 2) ? a - 4 : a + 4);
}

// Bit 31 is derived on each call and the stored copy is ignored. It reads 1 when bit 15 is set, or
// when bit 23 is set together with a flag in bits 24-30: a stored 0x01810000 reads as 0x81810000.
uint32_t dma_dicr_value() {
  uint32_t d = g_dma.dicr & 0x7FFFFFFFu;
  if ((d & 0x8000) || ((d & 0x800000) && (d & 0x7F000000))) d |= 0x80000000u;
  return d;
}
uint32_t dma_dpcr_value() { return g_dma.dpcr; }

// Claims the next slot, overwriting the oldest entry once the ring is full, and fills the fields
// common to every kind. The caller sets the rest through the returned reference, which stays its
// own entry until 16384 further pushes.
static DmaTraceEntry& trace_push(uint32_t kind, int ch) {
  DmaTraceEntry& e = s_trace[s_trace_seq & (DMA_TRACE_SIZE - 1)];
  memset(&e, 0, sizeof e);
  e.seq = s_trace_seq++;
  e.frame = (uint32_t)host_frame_count;
  e.kind = kind;
  e.channel = ch;
  e.dpcr = g_dma.dpcr;
  e.func = current_func;
  e.pc = last_store_pc;
  return e;
}

// The total counts pushes since the last clear and is not capped at the ring size, so the newest
// entry is at (total - 1) modulo DMA_TRACE_SIZE.
const DmaTraceEntry* dma_trace_ring(uint64_t* total) {
  if (total) *total = s_trace_seq;
  return s_trace;
}
void dma_trace_clear() {
  platform_zero(s_trace, sizeof s_trace);
  s_trace_seq = 0;
}

uint64_t dma_cd_read_log_count() { return s_cd_log_total; }
// An index stays readable while it is among the newest 65536 entries. With 70000 logged, 4464 is
// the oldest that still answers; older or future indexes give an entry with lba -1.
CdReadLogEntry dma_cd_read_log_entry(uint64_t index) {
  if (index >= s_cd_log_total || s_cd_log_total - index > DMA_CD_READ_LOG_SIZE) return {-1, 0, 0};
  return s_cd_log[index & (DMA_CD_READ_LOG_SIZE - 1)];
}
static void cd_log_append(int32_t lba, uint32_t dest, uint32_t size) {
  s_cd_log[s_cd_log_total & (DMA_CD_READ_LOG_SIZE - 1)] = {lba, dest, size};
  s_cd_log_total++;
}

// ---- CD-ROM transfer history: the record of the running transfer is filled
// as it moves words and enters the ring when the transfer ends or stops. It is
// kept outside the controller state, so a save state never carries it.

static DmaCdHistoryEntry s_cd_hist[DMA_CD_HISTORY_SIZE];
static uint64_t s_cd_hist_total;
static DmaCdHistoryEntry s_cd_rec;
static uint32_t s_cd_rec_window[16];  // the newest words, slot = word number % 16
// True between cd_rec_begin and cd_rec_end. It lets a stop without a recorded transfer pass
// through cd_rec_end without adding an entry.
static bool s_cd_rec_open;

const DmaCdHistoryEntry* dma_cd_history(uint64_t* total) {
  if (total) *total = s_cd_hist_total;
  return s_cd_hist;
}
// The record being filled is left alone, so a transfer running now still enters the emptied ring
// when it ends.
void dma_cd_history_clear() {
  memset(s_cd_hist, 0, sizeof s_cd_hist);
  s_cd_hist_total = 0;
}

// Must run after start_cdrom has set start_addr and requested_words, since both are copied from
// g_dma.cd. Zeroing the record also resets moved_words, which indexes the word buffers.
static void cd_rec_begin() {
  const DmaChannel& ch = g_dma.ch[3];
  DmaCdHistoryEntry& r = s_cd_rec;
  memset(&r, 0, sizeof r);
  r.frame_start = (uint32_t)host_frame_count;
  r.start_addr = g_dma.cd.start_addr;
  r.requested_words = g_dma.cd.requested_words;
  r.bcr = ch.bcr;
  r.chcr = ch.chcr;
  r.dpcr = g_dma.dpcr;
  r.dicr_start = dma_dicr_value();
  r.i_stat_start = g_irq.i_stat;
  r.func = current_func;
  r.pc = last_store_pc;
  CdromDmaPosition at;
  device_ports.cdrom_dma_position(&at);
  r.lba = at.lba;
  r.sector_size = at.size;
  r.sector_read_pos_start = at.read_pos;
  r.mode = at.mode;
  r.sector_available_start = at.available;
  s_cd_rec_open = true;
}

// The first 16 words are kept directly; the window is overwritten in a circle, and cd_rec_end puts
// it in order.
static inline void cd_rec_word(uint32_t w) {
  DmaCdHistoryEntry& r = s_cd_rec;
  if (r.moved_words < 16) r.first_words[r.moved_words] = w;
  s_cd_rec_window[r.moved_words & 15] = w;
  r.moved_words++;
}

// Called after dma_complete_channel on a normal end, so dicr_end and i_stat_end include the effect
// of the completion. A stop passes completed = 0.
static void cd_rec_end(uint8_t completed) {
  if (!s_cd_rec_open) return;
  s_cd_rec_open = false;
  DmaCdHistoryEntry& r = s_cd_rec;
  r.frame_end = (uint32_t)host_frame_count;
  r.final_addr = g_dma.ch[3].madr;
  r.dicr_end = dma_dicr_value();
  r.i_stat_end = g_irq.i_stat;
  CdromDmaPosition at;
  device_ports.cdrom_dma_position(&at);
  r.sector_read_pos_end = at.read_pos;
  r.sector_available_end = at.available;
  r.completed = completed;
  uint32_t kept = r.moved_words < 16 ? r.moved_words : 16;
  r.first_count = r.last_count = (uint8_t)kept;
  // Unrolls the window oldest first. After 20 words kept is 16, so reading starts at slot 4 and
  // ends at slot 3, which holds word 19.
  for (uint32_t i = 0; i < kept; i++) r.last_words[i] = s_cd_rec_window[(r.moved_words - kept + i) & 15];
  r.seq = s_cd_hist_total;
  s_cd_hist[s_cd_hist_total % DMA_CD_HISTORY_SIZE] = r;
  s_cd_hist_total++;
}

// Word count of a start: block size (0 = 0x10000), times the block count in block mode.
static uint64_t bcr_words(int c) {
  uint32_t bcr = g_dma.ch[c].bcr;
  uint64_t size = bcr & 0xFFFF;
  if (size == 0) {
    // A CD-ROM start with a zero block size takes its length from the drive's sector and ignores
    // the block count.
    if (c == 3) return device_ports.cdrom_dma_sector_words();
    size = 0x10000;
  }
  if (chcr_sync(g_dma.ch[c].chcr) == 1) {
    // A zero block count counts as one block. BCR 0x00200010 in block mode gives 0x10 * 0x20 =
    // 0x200 words.
    uint32_t count = bcr >> 16;
    size *= count ? count : 1;
  }
  return size;
}

// Ends a transfer as the guest sees it: clears the start and trigger bits, then sets the channel's
// DICR flag if allowed. The stream or pending slot is not touched here, so callers reset it
// themselves.
void dma_complete_channel(int c) {
  DmaChannel& ch = g_dma.ch[c];
  uint32_t dicr_before = dma_dicr_value(), istat_before = g_irq.i_stat;
  ch.chcr &= ~((1u << 24) | (1u << 28));
  // The flag needs both the master enable, bit 23, and the channel's own enable. For channel 2
  // those are bits 23 and 18, and the flag is bit 26.
  if ((g_dma.dicr & (1u << 23)) && (g_dma.dicr & (1u << (16 + c)))) {
    g_dma.dicr |= 1u << (24 + c);
    // The interrupt fires on the rising edge of the derived master bit. If another channel's flag
    // already holds it at 1, this completion adds its flag without a new interrupt.
    if (!(dicr_before & 0x80000000u) && (dma_dicr_value() & 0x80000000u)) irq_raise(IRQ_DMA, (uint32_t)c);
  }
  DmaTraceEntry& e = trace_push(TRACE_COMPLETE, c);
  e.madr = ch.madr;
  e.bcr = ch.bcr;
  e.chcr = ch.chcr;
  e.dicr_before = dicr_before;
  e.dicr_after = dma_dicr_value();
  e.istat_before = istat_before;
  e.istat_after = g_irq.i_stat;
  machine_hooks.dbg_event_ring_push(DBG_EV_DMA_DONE, (uint8_t)c, ch.chcr);
  machine_hooks.dbg_event_ring_push(DBG_EV_DEQUEUE, (uint8_t)(DBG_SUB_DMA + c), ch.chcr);
}

// Used when the data has already moved: only the completion waits. The start bit stays set until
// dma_advance has counted the cycles down, so the guest sees a busy channel for a plausible time.
static void schedule_pending(int c, uint32_t words, uint64_t cycles) {
  g_dma.pending[c].active = 1;
  g_dma.pending[c].words = words;
  g_dma.pending[c].cycles_left = cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)cycles;
  machine_hooks.dbg_event_ring_push(DBG_EV_DMA_SCHED, (uint8_t)c, g_dma.ch[c].chcr);
}

// Moves all words immediately in the direction given by CHCR bit 0 and leaves MADR past the last
// one. Outside a render pass the completion follows after 48 cycles a word, so 16 words stay busy
// for 768 cycles.
static void start_spu(uint32_t n) {
  DmaChannel& ch = g_dma.ch[4];
  uint32_t a = addr_mask(ch.madr), start = a;
  bool to_spu = ch.chcr & 1;
  for (uint32_t i = 0; i < n; i++) {
    if (to_spu)
      device_ports.spu_dma_write_word(bus_read32(a));
    else
      bus_write32(a, device_ports.spu_dma_read_word());
    a = step_addr(a, ch.chcr);
  }
  audio_event_record(to_spu ? 8 : 11, (int32_t)n, start);
  ch.madr = a;
  if (render_pass_active)
    dma_complete_channel(4);
  else
    schedule_pending(4, n, (uint64_t)n * DMA_SPU_CYCLES_PER_WORD);
}

// No device is attached to this channel: words read from RAM are discarded and words written to
// RAM are zero. The bus accesses are still made, and it completes at once.
static void start_pio(uint32_t n) {
  DmaChannel& ch = g_dma.ch[5];
  uint32_t a = addr_mask(ch.madr);
  for (uint32_t i = 0; i < n; i++) {
    if (ch.chcr & 1)
      (void)bus_read32(a);
    else
      bus_write32(a, 0);
    a = step_addr(a, ch.chcr);
  }
  ch.madr = a;
  dma_complete_channel(5);
}

// Builds an empty linked list downwards in RAM, each entry pointing to the one below. With MADR
// 0x1000 and three entries, 0x1000 gets 0xFFC, 0xFFC gets 0xFF8 and 0xFF8 gets the end marker
// 0xFFFFFF. MADR itself is not advanced.
static void start_otc() {
  DmaChannel& ch = g_dma.ch[6];
  uint32_t n = ch.bcr & 0xFFFF;
  if (n == 0) n = 0x10000;
  uint32_t a = ch.madr & g_mem.ram_mask & 0x7FFFFFu;
  // Runs n - 1 times, because the last entry gets the end marker instead of a link.
  for (uint32_t i = 0; i + 1 < n; i++) {
    bus_write32(a & 0x7FFFFCu, (a - 4) & 0xFFFFFCu);
    a = (a - 4) & g_mem.ram_mask & 0x7FFFFCu;
  }
  bus_write32(a & 0x7FFFFCu, 0xFFFFFFu);
  dma_complete_channel(6);
}

// Handles GPU transfers that are not linked lists sent to the GPU. The length depends on the sync
// mode: block size alone in modes 0 and 3 towards the GPU, size times count in mode 1. Other
// combinations complete without moving a word.
static void start_gpu_block() {
  DmaChannel& ch = g_dma.ch[2];
  uint32_t sync = chcr_sync(ch.chcr);
  bool to_gpu = ch.chcr & 1;
  uint64_t n;
  if (to_gpu && (sync == 0 || sync == 3)) {
    n = ch.bcr & 0xFFFF;
    if (n == 0) n = 0x10000;
  } else if (sync == 1) {
    n = (uint64_t)(ch.bcr & 0xFFFF) * (ch.bcr >> 16);
  } else {
    dma_complete_channel(2);
    return;
  }
  uint32_t a = addr_mask(ch.madr);
  if (n == 0) {
    ch.madr = a;
    dma_complete_channel(2);
    return;
  }
  for (uint64_t i = 0; i < n; i++) {
    if (to_gpu) {
      gpu_set_gp0_source_addr(a);
      gpu_gp0_write(bus_read32(a));
    } else {
      bus_write32(a, gpu_read_data());
    }
    a = step_addr(a, ch.chcr);
  }
  ch.madr = a;
  // The words have already gone through, so only the busy time is modelled, at one cycle a word.
  // During a render pass the completion is immediate.
  if (render_pass_active)
    dma_complete_channel(2);
  else
    schedule_pending(2, (uint32_t)n, n);
}

// Opens the stream but moves nothing itself; cd_step transfers the words once the drive has data.
static void start_cdrom(uint64_t words) {
  DmaChannel& ch = g_dma.ch[3];
  if (ch.chcr & 1) {
    // Towards the CD-ROM there is nothing to receive the words: dropped.
    ch.chcr &= ~((1u << 24) | (1u << 28));
    // The channel goes idle without passing through dma_complete_channel, so no DICR flag is set
    // and no interrupt follows.
    return;
  }
  // A second start during a running transfer keeps the original length and progress.
  if (g_dma.cd.running) return;
  g_dma.cd.running = 1;
  g_dma.cd.requested_words = g_dma.cd.remaining_words = (uint32_t)words;
  g_dma.cd.cycles_accum = 0;
  g_dma.cd.start_addr = addr_mask(ch.madr);
  cd_rec_begin();
  // With no words to wait for, cd_step would have nothing to count down, so the transfer is
  // completed here.
  if (words == 0) {
    g_dma.cd = DmaCdTransfer{0, 0, 0, 0, 0, g_dma.cd.start_addr};
    g_dma.pending[3] = DmaPending{};
    dma_complete_channel(3);
    cd_rec_end(1);
  }
}

// Starts a channel whose CHCR start bit is set and which DPCR enables; otherwise it returns
// without a trace. The transfer functions run inside a write context, so that their RAM stores can
// be attributed to this channel.
void dma_start_channel(int c) {
  DmaChannel& ch = g_dma.ch[c];
  if (!(ch.chcr & (1u << 24)) || !dpcr_enabled(c)) return;
  // In sync mode 0 the clearer waits for its trigger bit as well; until then
  // it stays busy without moving anything.
  if (c == 6 && !(ch.chcr & (1u << 28))) return;
  // The trigger bit drops as soon as the transfer begins, while the start bit stays until
  // completion or a stop.
  ch.chcr &= ~(1u << 28);
  uint64_t words = bcr_words(c);
  uint32_t dicr = dma_dicr_value();
  DmaTraceEntry& e = trace_push(TRACE_START, c);
  e.words = (uint32_t)words;
  e.madr = ch.madr;
  e.bcr = ch.bcr;
  e.chcr = ch.chcr;
  e.dicr_before = e.dicr_after = dicr;
  e.istat_before = e.istat_after = g_irq.i_stat;
  machine_hooks.dbg_event_ring_push(DBG_EV_DMA_KICK, (uint8_t)c, ch.chcr);
  machine_hooks.dbg_event_ring_push(DBG_EV_ENQUEUE, (uint8_t)(DBG_SUB_DMA + c), (uint32_t)words);

  // A linked list carries its lengths in its nodes, so the BCR-based length check below does not
  // apply to it.
  bool list = c == 2 && chcr_sync(ch.chcr) == 2;
  if (!list && (chcr_sync(ch.chcr) == 1 || (c == 3 && (ch.bcr & 0xFFFF) == 0)) && words > DMA_INSANE_WORDS) {
    // Hardware performs such a transfer (wrapping inside RAM); report it and
    // carry on rather than ending the run on a legal guest request.
    char msg[160];
    snprintf(msg, sizeof msg, "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)", c,
             (unsigned)words, ch.madr, ch.bcr, ch.chcr);
    log_warn("%s\n", msg);
  }
  g_dma.kick_pc[c] = last_store_pc;
  // The depth nests: it is raised here, in dma_advance and in dma_host_ram_write, and each of them
  // must lower it again on the way out.
  g_dma.write_ctx.dma_depth++;
  g_dma.write_ctx.dma_ch = c;
  g_dma.write_ctx.dma_madr = ch.madr;
  g_dma.write_ctx.dma_bcr = ch.bcr;
  g_dma.write_ctx.kick_pc = g_dma.kick_pc[c];
  switch (c) {
    case 0:
    case 1: {
      DmaMdecStream& s = g_dma.mdec[c];
      // Starting an active stream again does not reset it, so words already moved are not
      // repeated.
      if (!s.active) {
        s.active = 1;
        s.total_words = s.remaining_words = (uint32_t)words;
        s.cycles_accum = 0;
        s.started = 1;
      }
      break;
    }
    case 2:
      // List mode in the other direction falls to start_gpu_block, which completes it without
      // moving data.
      if (list && (ch.chcr & 1))
        dma_gpu_list_start();
      else
        start_gpu_block();
      break;
    case 3: start_cdrom(words); break;
    case 4: start_spu((uint32_t)words); break;
    case 5: start_pio((uint32_t)words); break;
    case 6: start_otc(); break;
  }
  g_dma.write_ctx.dma_depth--;
  g_dma.write_ctx.dma_ch = -1;
}

// total_words has to be read before the stream is cleared, and the stream is idle by the time the
// completion runs.
static void mdec_finish(int c) {
  if (c == 0) mdec_dma_in_words_add(g_dma.mdec[0].total_words);
  g_dma.mdec[c] = DmaMdecStream{};
  g_dma.pending[c] = DmaPending{};
  dma_complete_channel(c);
}

// Feeds one MDEC stream with n cycles of credit. A stream that is paused through CHCR or DPCR, or
// whose device is not ready, returns before the credit is added, so waiting time does not build up
// into a burst.
static void mdec_step(int c, uint32_t n) {
  DmaMdecStream& s = g_dma.mdec[c];
  DmaChannel& ch = g_dma.ch[c];
  if (!s.active || !(ch.chcr & (1u << 24)) || !dpcr_enabled(c)) return;
  // Channel 0 must read from RAM (bit 0 set) and channel 1 must write to it (bit 0 clear). The
  // opposite direction ends the transfer without moving words.
  bool wrong_way = c == 0 ? !(ch.chcr & 1) : (ch.chcr & 1);
  if (wrong_way) {
    mdec_finish(c);
    return;
  }
  if (c == 0 ? !mdec_in_ready() : !mdec_out_ready()) return;
  // The sum is formed in 64 bits and saturated, so a large advance cannot wrap the credit to a
  // small value.
  uint64_t credit = (uint64_t)s.cycles_accum + n;
  s.cycles_accum = credit > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)credit;
  // Input costs one cycle a word and output 14. With 50 cycles of output credit, three words are
  // allowed, 42 cycles are spent and 8 remain for the next step.
  uint32_t cost = c == 0 ? 1u : (uint32_t)DMA_MDEC_OUT_CYCLES_PER_WORD;
  uint32_t allowed = s.cycles_accum / cost;
  if (allowed == 0) return;
  uint32_t a = addr_mask(ch.madr), moved = 0;
  if (c == 1) {
    g_dma.write_ctx.dma_ch = 1;
    g_dma.write_ctx.dma_bcr = ch.bcr;
    g_dma.write_ctx.kick_pc = g_dma.kick_pc[1];
    while (moved < allowed && s.remaining_words) {
      if (!mdec_out_ready()) break;
      g_dma.write_ctx.dma_madr = a;
      bus_write32(a, mdec_out_pop_word());
      a = step_addr(a, ch.chcr);
      moved++;
      s.remaining_words--;
    }
  } else if (!(ch.chcr & 2)) {
    // Ascending input is handed over in runs straight from RAM. Each run is cut to the words left,
    // the credit and the distance to the end of RAM; addr_mask then wraps the address for the next
    // run.
    while (s.remaining_words && moved < allowed && mdec_in_ready()) {
      uint32_t k = s.remaining_words;
      if (allowed - moved < k) k = allowed - moved;
      uint32_t room = (g_mem.ram_size - a) / 4;
      if (room < k) k = room;
      if (k == 0) break;
      uint32_t taken = mdec_in_push_words(g_mem.ram + a, k);
      // The device may accept fewer words than offered. Accepting none must end the loop, as
      // nothing would change on the next pass.
      if (taken == 0) break;
      a = addr_mask(a + 4 * taken);
      moved += taken;
      s.remaining_words -= taken;
    }
  } else {
    while (moved < allowed && s.remaining_words && mdec_in_ready()) {
      mdec_in_push_word(bus_read32(a));
      a = step_addr(a, ch.chcr);
      moved++;
      s.remaining_words--;
    }
  }
  // Only words actually moved are paid for, so credit left by a device that stopped early stays
  // with the stream.
  s.cycles_accum -= moved * cost;
  ch.madr = a;
  if (s.remaining_words == 0) mdec_finish(c);
}

// Moves CD-ROM words to RAM while the drive has data and credit lasts, at one cycle a word. Paused
// time earns no credit, because the checks come before it is added.
static void cd_step(uint32_t n) {
  DmaCdTransfer& t = g_dma.cd;
  DmaChannel& ch = g_dma.ch[3];
  if (!t.running || !(ch.chcr & (1u << 24)) || (ch.chcr & 1) || !dpcr_enabled(3) || !device_ports.cdrom_dma_data_ready()) return;
  uint32_t before = t.cycles_accum;
  uint64_t credit = (uint64_t)before + n;
  t.cycles_accum = credit > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)credit;
  g_dma.write_ctx.dma_ch = 3;
  g_dma.write_ctx.dma_bcr = ch.bcr;
  g_dma.write_ctx.kick_pc = g_dma.kick_pc[3];
  bool outside_stack_area = t.start_addr < 0x1C0000u || t.start_addr > 0x1FFFFFu;
  // True just before the first word. The hook has to run now, while the range still holds its old
  // contents. The size is clipped at the end of RAM.
  if (t.remaining_words == t.requested_words && outside_stack_area) {
    uint64_t len = (uint64_t)t.requested_words * 4;
    uint32_t room = g_mem.ram_size > t.start_addr ? g_mem.ram_size - t.start_addr : 0;
    machine_hooks.overlay_capture_preserve_outgoing(t.start_addr, len < room ? (uint32_t)len : room);
  }
  uint32_t limit = t.cycles_accum;  // min(before + n, 0xFFFFFFFF) words at one cycle each
  uint32_t a = addr_mask(ch.madr), moved = 0;
  while (device_ports.cdrom_dma_data_ready() && t.remaining_words && moved < limit) {
    uint32_t w = device_ports.cdrom_dma_read_word();
    cd_rec_word(w);
    g_dma.write_ctx.dma_madr = a;
    bus_write32(a, w);
    bus_note_ram_write(a, 4);
    a = step_addr(a, ch.chcr);
    t.remaining_words--;
    moved++;
  }
  // Credit not used because the drive ran dry or the transfer ended is not charged.
  t.cycles_accum -= moved;
  ch.madr = a;
  if (t.remaining_words == 0) {
    uint64_t len = (uint64_t)t.requested_words * 4;
    // Descending transfers are neither logged nor reported, since start_addr would be their
    // highest word and not the base of the block.
    if (len && !(ch.chcr & 2) && outside_stack_area) {
      uint32_t room = g_mem.ram_size > t.start_addr ? g_mem.ram_size - t.start_addr : 0;
      uint32_t size = len < room ? (uint32_t)len : room;
      int32_t lba = device_ports.cdrom_last_sector_lba();
      if (lba >= 0) cd_log_append(lba, t.start_addr, size);
      machine_hooks.overlay_capture_note_block(t.start_addr, size, g_mem.ram + t.start_addr);
    }
    // The stream is reset before the completion runs, and the record is closed after it so that it
    // captures the resulting DICR and interrupt status. start_addr is the one field kept.
    t = DmaCdTransfer{0, 0, 0, 0, 0, t.start_addr};
    g_dma.pending[3] = DmaPending{};
    dma_complete_channel(3);
    cd_rec_end(1);
  }
}

// Advances the controller by n cycles: streams first, then queued completions. Paused streams
// check DPCR themselves, but a queued completion keeps counting even when its channel is disabled,
// because its data has already moved.
void dma_advance(uint32_t n) {
  if (n == 0) return;
  g_dma.write_ctx.dma_depth++;
  // Each step returns at once for an idle stream; the test is made here so
  // the scheduler's every catch-up does not pay two calls for nothing.
  if (g_dma.mdec[0].active) mdec_step(0, n);
  if (g_dma.mdec[1].active) mdec_step(1, n);
  // The GPU list walker moves only while channel 2 is both started and enabled; otherwise it keeps
  // its position.
  if (g_dma.walker.active && (g_dma.ch[2].chcr & (1u << 24)) && dpcr_enabled(2)) {
    g_dma.write_ctx.dma_ch = 2;
    g_dma.write_ctx.dma_madr = g_dma.walker.node_addr;
    g_dma.write_ctx.dma_bcr = g_dma.ch[2].bcr;
    g_dma.write_ctx.kick_pc = g_dma.kick_pc[2];
    dma_gpu_list_step(&g_dma.walker, n, &g_dma_gpu_list_ops, nullptr);
  }
  cd_step(n);
  // Queued completions are rare: one test for all seven before the loop.
  const DmaPending* q = g_dma.pending;
  const bool any_pending = (q[0].active | q[1].active | q[2].active | q[3].active | q[4].active | q[5].active | q[6].active) != 0;
  for (int c = 0; any_pending && c < 7; c++) {
    DmaPending& p = g_dma.pending[c];
    if (!p.active) continue;
    // A completion due exactly now is delivered now. One with 768 cycles left has 268 after an
    // advance of 500 and ends in the next advance of 268 or more.
    if (p.cycles_left > n) {
      p.cycles_left -= n;
    } else {
      p = DmaPending{};
      dma_complete_channel(c);
    }
  }
  g_dma.write_ctx.dma_ch = -1;
  g_dma.write_ctx.dma_depth--;
}

// Reached when the guest clears a start bit. Streams lose their progress and a queued completion
// is cancelled; dma_complete_channel is not called from here, so no flag comes from the cancelled
// completion. Words already moved stay in RAM.
void dma_channel_stop(int c) {
  switch (c) {
    case 0:
    case 1: g_dma.mdec[c] = DmaMdecStream{}; break;
    case 2:
      if (g_dma.walker.active) dma_gpu_list_stop();
      break;
    case 3:
      g_dma.cd = DmaCdTransfer{0, 0, 0, 0, 0, g_dma.cd.start_addr};
      // Marks the record as not completed; without an open record this does nothing.
      cd_rec_end(0);
      break;
    default: break;
  }
  g_dma.pending[c] = DmaPending{};
}

// Channel registers lie 16 bytes apart: 0x1F8010A8 is offset 0x28, which gives channel 2 and
// register 2, its CHCR. Addresses outside the known registers read 0 and are counted.
uint32_t dma_read_reg(uint32_t addr) {
  if (addr == 0x1F8010F4u) return dma_dicr_value();
  if (addr == 0x1F8010F0u) return g_dma.dpcr;
  if (addr >= 0x1F801080u && addr <= 0x1F8010EFu) {
    int c = (int)((addr - 0x1F801080u) / 16);
    switch ((addr / 4) & 3) {
      case 0: return g_dma.ch[c].madr;
      case 1: return g_dma.ch[c].bcr;
      case 2:
        // Reads of the GPU channel's control word are counted, as a guest polls it to wait for a
        // list.
        if (c == 2) dma_gpu_note_chcr_read(1);
        return g_dma.ch[c].chcr;
      default: return 0;
    }
  }
  g_dma.unhandled_reads++;
  return 0;
}

// Replaces just the bits selected by mask: 0x1234 written with 0xABCD under mask 0xFF becomes
// 0x12CD.
static void masked(uint32_t* reg, uint32_t value, uint32_t mask) { *reg ^= (value ^ *reg) & mask; }

// Register write with a mask of the bits the access covers, so narrower stores leave the remaining
// bits as they were. Starting and stopping channels happens from here.
void dma_write_reg(uint32_t addr, uint32_t value, uint32_t mask) {
  if (addr == 0x1F8010F4u) {
    uint32_t before = dma_dicr_value(), istat_before = g_irq.i_stat;
    // Only these DICR bits are stored as written. The flags in bits 24-30 are handled separately
    // and bit 31 is derived.
    uint32_t w = mask & 0x00FF807Fu;
    uint32_t d = (g_dma.dicr & ~w) | (value & w);
    // Writing 1 to a flag clears it and writing 0 keeps it. With 0x05840000 stored, writing
    // 0x04840000 clears bit 26 and leaves 0x01840000.
    d &= ~(value & mask) | 0x80FFFFFFu;
    g_dma.dicr = d;
    uint32_t after = dma_dicr_value();
    // A write can itself raise the master bit, for instance by setting bit 15, and the same
    // rising-edge rule as in dma_complete_channel applies.
    if (!(before & 0x80000000u) && (after & 0x80000000u)) irq_raise(IRQ_DMA, DMA_IRQ_DETAIL_DICR_WRITE);
    DmaTraceEntry& e = trace_push(TRACE_WRITE, -1);
    e.reg_addr = addr;
    e.value = value;
    e.mask = mask;
    e.dicr_before = before;
    e.dicr_after = after;
    e.istat_before = istat_before;
    e.istat_after = g_irq.i_stat;
    return;
  }
  if (addr == 0x1F8010F0u) {
    // Streams read the enable bits at each step, so clearing one pauses a running stream and
    // setting it again lets the stream resume where it stood.
    masked(&g_dma.dpcr, value, mask);
    return;
  }
  if (addr >= 0x1F801080u && addr <= 0x1F8010EFu) {
    int c = (int)((addr - 0x1F801080u) / 16);
    DmaChannel& ch = g_dma.ch[c];
    switch ((addr / 4) & 3) {
      case 0: masked(&ch.madr, value, mask); break;
      case 1: masked(&ch.bcr, value, mask); break;
      case 2:
        masked(&ch.chcr, value, mask);
        // The ordering-table clearer only has its start, trigger and unknown
        // bit 30; it always counts backwards (bit 1 reads 1) in sync mode 0.
        if (c == 6) ch.chcr = (ch.chcr & DMA_OTC_CHCR_WRITABLE) | 2u;
        // A narrow write that does not cover bit 24 changes the control bits without starting or
        // stopping the channel.
        if (mask & (1u << 24)) {
          if (value & (1u << 24))
            dma_start_channel(c);
          else
            dma_channel_stop(c);
        }
        break;
      default: break;
    }
    return;
  }
  g_dma.unhandled_writes++;
}

void dma_write_reg32(uint32_t addr, uint32_t value) { dma_write_reg(addr, value, 0xFFFFFFFFu); }

static inline void take_min(uint32_t* best, uint32_t v) {
  if (v < *best) *best = v;
}

// Asked twice at every catch-up: the loops over streams and queued
// completions are entered only when one of them is active.
uint32_t dma_next_event_all() {
  // Gives the cycles until the controller next has work, or 0xFFFFFFFF when nothing is due.
  // Streams waiting for their device are left out; the smallest of the rest wins.
  uint32_t best = 0xFFFFFFFFu;
  const DmaPending* p = g_dma.pending;
  const bool any_pending =
      (p[0].active | p[1].active | p[2].active | p[3].active | p[4].active | p[5].active | p[6].active) != 0;
  for (int c = (g_dma.mdec[0].active | g_dma.mdec[1].active) ? 0 : 2; c < 2; c++) {
    const DmaMdecStream& s = g_dma.mdec[c];
    uint32_t chcr = g_dma.ch[c].chcr;
    if (!s.active || !s.remaining_words || !(chcr & (1u << 24)) || !dpcr_enabled(c)) continue;
    bool wrong_way = c == 0 ? !(chcr & 1) : (chcr & 1);
    // A wrong-way stream needs one more step so that mdec_step can finish it, hence the shortest
    // delay.
    if (wrong_way) take_min(&best, 1);
    else if (c == 0 && mdec_in_ready()) take_min(&best, 1);
    else if (c == 1 && mdec_out_ready())
      take_min(&best, s.cycles_accum >= DMA_MDEC_OUT_CYCLES_PER_WORD ? 1 : DMA_MDEC_OUT_CYCLES_PER_WORD - s.cycles_accum);
  }
  const DmaCdTransfer& t = g_dma.cd;
  if (t.running && t.remaining_words && (g_dma.ch[3].chcr & (1u << 24)) && dpcr_enabled(3)) {
    if ((g_dma.ch[3].chcr & 1) || device_ports.cdrom_dma_data_ready()) take_min(&best, 1);
  }
  if (g_dma.walker.active && (g_dma.ch[2].chcr & (1u << 24)) && dpcr_enabled(2))
    take_min(&best, dma_transfer_cycles_left(&g_dma.walker));
  if (any_pending)
    for (int c = 0; c < 7; c++)
      if (p[c].active) take_min(&best, p[c].cycles_left);
  return best;
}

// Credit already earned shortens the wait: 100 words with 30 cycles in hand leave 70, and more
// credit than words gives 0.
static uint32_t words_left(uint32_t remaining, uint32_t credit) { return remaining > credit ? remaining - credit : 0; }

// Estimates the cycles until a transfer completes, not until its next word. Device readiness is
// ignored and one cycle a word is assumed, so output at 14 cycles a word really ends later than
// this.
static uint32_t next_event_masked(uint32_t line_mask, bool check_dicr) {
  if (!(line_mask & (1u << IRQ_DMA))) return 0xFFFFFFFFu;
  uint32_t best = 0xFFFFFFFFu;
  // Without both enable bits a completion sets no DICR flag and cannot raise the interrupt, so the
  // interrupt query leaves that channel out.
  auto can_flag = [&](int c) {
    return !check_dicr || ((g_dma.dicr & (1u << 23)) && (g_dma.dicr & (1u << (16 + c))));
  };
  for (int c = 0; c < 2; c++)
    if (g_dma.mdec[c].active && can_flag(c))
      take_min(&best, words_left(g_dma.mdec[c].remaining_words, g_dma.mdec[c].cycles_accum));
  if (g_dma.cd.running && can_flag(3)) take_min(&best, words_left(g_dma.cd.remaining_words, g_dma.cd.cycles_accum));
  if (g_dma.walker.active && can_flag(2)) take_min(&best, dma_transfer_cycles_left(&g_dma.walker));
  for (int c = 0; c < 7; c++)
    if (g_dma.pending[c].active && can_flag(c)) take_min(&best, g_dma.pending[c].cycles_left);
  return best;
}

uint32_t dma_next_event_irq(uint32_t line_mask) { return next_event_masked(line_mask, true); }
uint32_t dma_next_event(uint32_t line_mask) { return next_event_masked(line_mask, false); }

// True while a transfer to RAM is open and not paused, whether or not the drive has data at the
// moment.
int dma_cd_channel_active() {
  uint32_t chcr = g_dma.ch[3].chcr;
  return g_dma.cd.running && (chcr & (1u << 24)) && dpcr_enabled(3) && !(chcr & 1);
}

// Clears the transfers and registers but keeps the CD log, the CD history and the counters of
// unhandled accesses.
void dma_reset() {
  memset(g_dma.ch, 0, sizeof g_dma.ch);
  memset(g_dma.mdec, 0, sizeof g_dma.mdec);
  g_dma.cd = DmaCdTransfer{};
  g_dma.walker = DmaListWalker{};
  memset(g_dma.pending, 0, sizeof g_dma.pending);
  // The top bit of each channel's group is 0 in this value, so all seven channels are disabled
  // until the guest writes DPCR.
  g_dma.dpcr = 0x07654321u;
  g_dma.dicr = 0;
  dma_trace_clear();
  // A record still being filled is dropped and does not enter the history.
  s_cd_rec_open = false;
}

// Lets the host place words in RAM as if channel 3 had written them, with the same capture hooks
// and log, but without touching the channel's registers or raising a completion. Misaligned input,
// a missing buffer or a range past the end of RAM returns 0 with nothing written.
int dma_host_ram_write(uint32_t addr, const uint32_t* words, uint32_t byte_length, int32_t lba) {
  if ((addr & 3) || (byte_length & 3) || (byte_length && !words)) return 0;
  uint32_t off = addr & g_mem.ram_mask & 0x7FFFFCu;
  // Comparing the length with the room left avoids the overflow that adding offset and length
  // could cause. A zero length returns this range check alone.
  int valid = off < g_mem.ram_size && byte_length <= g_mem.ram_size - off;
  if (byte_length == 0 || !valid) return valid;
  g_dma.write_ctx.dma_depth++;
  // The call may come while another transfer owns the write context, so its fields are saved and
  // put back at the end.
  int32_t saved_ch = g_dma.write_ctx.dma_ch;
  uint32_t saved_madr = g_dma.write_ctx.dma_madr, saved_bcr = g_dma.write_ctx.dma_bcr;
  g_dma.write_ctx.dma_ch = 3;
  g_dma.write_ctx.dma_bcr = byte_length / 4;
  bool outside_stack_area = off < 0x1C0000u || off > 0x1FFFFFu;
  // Has to come before the copy loop, while the old contents are still in RAM.
  if (outside_stack_area) machine_hooks.overlay_capture_preserve_outgoing(off, byte_length);
  for (uint32_t i = 0; i < byte_length / 4; i++) {
    g_dma.write_ctx.dma_madr = off + 4 * i;
    bus_write32(off + 4 * i, words[i]);
  }
  bus_note_ram_write(off, byte_length);
  if (outside_stack_area) {
    if (lba >= 0) cd_log_append(lba, off, byte_length);
    machine_hooks.overlay_capture_note_block(off, byte_length, g_mem.ram + off);
  }
  g_dma.write_ctx.dma_ch = saved_ch;
  g_dma.write_ctx.dma_madr = saved_madr;
  g_dma.write_ctx.dma_bcr = saved_bcr;
  g_dma.write_ctx.dma_depth--;
  return 1;
}

// ---- Save-state chunk 12 ----

namespace {
using Writer = ByteWriter;
using Reader = ByteReader;
}  // namespace

// The fixed size is the sum of the fields written below: 84 for channels, 8 for DPCR and DICR, 36
// for MDEC, 18 for CD, 44 for the walker and 63 for pending, 253 in all.
uint32_t dma_state_size() { return DMA_STATE_SIZE; }

// Writes field by field, so struct padding never enters the chunk. The buffer must hold
// DMA_STATE_SIZE bytes, and any change of order or width has to be mirrored in dma_state_load.
void dma_state_save(uint8_t* buf) {
  Writer w{buf};
  for (int c = 0; c < 7; c++) {
    w.u32(g_dma.ch[c].madr);
    w.u32(g_dma.ch[c].bcr);
    w.u32(g_dma.ch[c].chcr);
  }
  w.u32(g_dma.dpcr);
  w.u32(g_dma.dicr);
  for (int c = 0; c < 2; c++) {
    const DmaMdecStream& s = g_dma.mdec[c];
    w.u8(s.active);
    w.u8(s.started);
    w.u32(s.total_words);
    w.u32(s.remaining_words);
    w.u32(s.cycles_accum);
    w.u32(s.reserved);
  }
  const DmaCdTransfer& t = g_dma.cd;
  w.u8(t.running);
  w.u8(t.reserved);
  w.u32(t.requested_words);
  w.u32(t.remaining_words);
  w.u32(t.cycles_accum);
  w.u32(t.start_addr);
  const DmaListWalker& k = g_dma.walker;
  w.u8(k.active);
  w.u8(k.state);
  w.u8(k.accept);
  w.u8(k.aborted);
  for (uint32_t v : {k.list_start, k.node_addr, k.next_addr, k.packet_words, k.packet_done, k.step_debt, k.nodes,
                     k.node_limit, k.words, k.packet_index})
    w.u32(v);
  for (int c = 0; c < 7; c++) {
    w.u8(g_dma.pending[c].active);
    w.u32(g_dma.pending[c].words);
    w.u32(g_dma.pending[c].cycles_left);
  }
}

// The whole chunk is parsed and checked before anything is applied, so a
// refused chunk leaves the controller exactly as it was.
int dma_state_load(const uint8_t* buf, size_t len) {
  if (!buf || len != DMA_STATE_SIZE) return 0;
  // Starting from a copy of the live state keeps the fields that are not in the chunk, such as
  // kick_pc and write_ctx.
  DmaState s = g_dma;
  Reader r{buf, (uint32_t)len};
  for (int c = 0; c < 7; c++) {
    s.ch[c].madr = r.u32();
    s.ch[c].bcr = r.u32();
    s.ch[c].chcr = r.u32();
  }
  s.dpcr = r.u32();
  s.dicr = r.u32();
  for (int c = 0; c < 2; c++) {
    DmaMdecStream& m = s.mdec[c];
    m.active = r.u8();
    m.started = r.u8();
    m.total_words = r.u32();
    m.remaining_words = r.u32();
    m.cycles_accum = r.u32();
    m.reserved = r.u32();
  }
  DmaCdTransfer& t = s.cd;
  t.running = r.u8();
  t.reserved = r.u8();
  t.requested_words = r.u32();
  t.remaining_words = r.u32();
  t.cycles_accum = r.u32();
  t.start_addr = r.u32();
  DmaListWalker& k = s.walker;
  k.active = r.u8();
  k.state = r.u8();
  k.accept = r.u8();
  k.aborted = r.u8();
  for (uint32_t* v : {&k.list_start, &k.node_addr, &k.next_addr, &k.packet_words, &k.packet_done, &k.step_debt,
                      &k.nodes, &k.node_limit, &k.words, &k.packet_index})
    *v = r.u32();
  // Refuses a walker that has done more words than its packet holds or whose state number is out
  // of range; g_dma is still untouched here.
  if (k.packet_done > k.packet_words || k.state >= 4) return 0;
  for (int c = 0; c < 7; c++) {
    s.pending[c].active = r.u8();
    s.pending[c].words = r.u32();
    s.pending[c].cycles_left = r.u32();
  }
  // Must be read before the assignment below replaces it, because dma_gpu_list_after_load is told
  // whether a list was active before the load.
  int was_active = g_dma.walker.active;
  g_dma = s;
  // A transfer in the loaded state is not the one being recorded.
  s_cd_rec_open = false;
  dma_gpu_list_after_load(was_active);
  return 1;
}
