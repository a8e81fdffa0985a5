// The DMA controller (0x1F801080-0x1F8010F4): seven channels, DPCR/DICR,
// the three timing classes of transfers, the GPU linked-list walker that
// holds the CPU, diagnostics and save-state chunk 12. The scheduler and IO
// ports are declared in devices.h.
#pragma once
#include <cstddef>
#include <cstdint>

struct DmaChannel {
  uint32_t madr, bcr, chcr;
};

struct DmaMdecStream {
  uint8_t active, started;
  uint32_t total_words, remaining_words, cycles_accum, reserved;
};

struct DmaCdTransfer {
  uint8_t running, reserved;
  uint32_t requested_words, remaining_words, cycles_accum, start_addr;
};

struct DmaListWalker {
  uint8_t active, state, accept, aborted;
  uint32_t list_start, node_addr, next_addr, packet_words, packet_done, step_debt, nodes, node_limit,
      words, packet_index;
};

struct DmaPending {
  uint8_t active;
  uint32_t words, cycles_left;
};

struct DmaGpuListOps {
  uint32_t (*fold)(void* ctx, uint32_t addr);
  uint32_t (*read)(void* ctx, uint32_t addr);
  void (*node)(void* ctx, uint32_t node_addr, uint32_t header);
  int (*packet)(void* ctx, uint32_t addr, uint32_t words);
  void (*word)(void* ctx, uint32_t addr, uint32_t word);
  void (*done)(void* ctx, int aborted);
};

struct DmaTraceEntry {
  uint64_t seq;
  uint32_t frame, kind;
  int32_t channel;
  uint32_t words, reg_addr, value, mask, madr, bcr, chcr, dpcr, dicr_before, dicr_after, istat_before,
      istat_after, func, pc;
};

// One CD-ROM transfer as the controller saw it, from start to end or stop.
struct DmaCdHistoryEntry {
  uint64_t seq;
  uint32_t frame_start, frame_end, start_addr, final_addr, requested_words, moved_words, bcr, chcr, dpcr,
      dicr_start, dicr_end, i_stat_start, i_stat_end, func, pc;
  int32_t lba, sector_size, sector_read_pos_start, sector_read_pos_end;
  uint8_t mode, sector_available_start, sector_available_end, completed;
  uint8_t first_count, last_count;  // words kept below, at most 16 each
  uint32_t first_words[16];
  uint32_t last_words[16];          // the last words moved, oldest first
};

struct CdReadLogEntry {
  int32_t lba;
  uint32_t dest, size;
};

struct DmaListStats {
  uint64_t starts, starts_dropped, completes, cancels, nodes_last, nodes_max;
  uint32_t words_last, words_max;
  uint64_t cycles_last, cycles_max, reads_total, reads_in_walk, list_start_cycle, polls;
};

struct DmaHoldEntry {
  uint64_t seq, start_cycle;
  uint32_t held_cycles, words, steps, host_us, frame, kick_pc, madr;
  uint8_t in_exc, still_active;
};

struct DmaHoldTotals {
  uint64_t count, held_cycles, host_us, words, steps, exc_count, exc_held_cycles, exc_host_us;
};

struct DmaOtCancelEntry {
  uint32_t pc, chcr, nodes, words, cycles, polls;
};

// The transfer writing to RAM right now, for page tracking and write attribution.
struct DmaWriteContext {
  int32_t dma_depth;
  int32_t dma_ch = -1;  // -1 when none
  uint32_t dma_madr;
  uint32_t dma_bcr;
  uint32_t kick_pc;
};

struct DmaState {
  DmaChannel ch[7];
  uint32_t dpcr, dicr;
  DmaMdecStream mdec[2];
  DmaCdTransfer cd;
  DmaListWalker walker;
  DmaPending pending[7];
  uint32_t kick_pc[8];
  uint64_t unhandled_reads, unhandled_writes;
  DmaWriteContext write_ctx;
};
extern DmaState g_dma;

enum : uint32_t {
  DMA_STATE_SIZE = 253,
  DMA_INSANE_WORDS = 0x80000,
  DMA_OTC_CHCR_WRITABLE = 0x51000000u,  // channel 6: start, trigger, bit 30
  DMA_LIST_NODE_LIMIT = 0x40000,
  DMA_SPU_CYCLES_PER_WORD = 48,
  DMA_MDEC_OUT_CYCLES_PER_WORD = 14,
  DMA_TRACE_SIZE = 16384,
  DMA_CD_READ_LOG_SIZE = 65536,
  DMA_HOLD_RING_SIZE = 4096,
  DMA_CD_HISTORY_SIZE = 8192,
};
// The detail irq_raise(IRQ_DMA) records: the completed channel (0-6), or this
// when a DICR write raised the master flag.
enum : uint32_t { DMA_IRQ_DETAIL_DICR_WRITE = 0x10 };

void dma_write_reg32(uint32_t addr, uint32_t value);
uint32_t dma_next_event_irq(uint32_t line_mask);
int dma_cd_channel_active();
uint32_t dma_dpcr_value();
uint32_t dma_dicr_value();

void dma_reset();
void dma_channel_stop(int c);
void dma_start_channel(int c);
void dma_complete_channel(int c);

uint32_t dma_state_size();
void dma_state_save(uint8_t* buf);
int dma_state_load(const uint8_t* buf, size_t len);

int dma_host_ram_write(uint32_t addr, const uint32_t* words, uint32_t byte_length, int32_t lba);

// Diagnostics.
const DmaTraceEntry* dma_trace_ring(uint64_t* total);
void dma_trace_clear();
// The CD-ROM transfer ring (entry k at slot k % DMA_CD_HISTORY_SIZE) and its total.
const DmaCdHistoryEntry* dma_cd_history(uint64_t* total);
void dma_cd_history_clear();
uint64_t dma_cd_read_log_count();
CdReadLogEntry dma_cd_read_log_entry(uint64_t index);

// Linked lists (dma_list.cpp).
void dma_transfer_init(DmaListWalker* w, uint32_t list_start, uint32_t node_limit);
void dma_transfer_clear(DmaListWalker* w);
uint32_t dma_transfer_cycles_left(const DmaListWalker* w);
void dma_gpu_list_step(DmaListWalker* w, uint32_t budget, const DmaGpuListOps* ops, void* ctx);
extern const DmaGpuListOps g_dma_gpu_list_ops;
void dma_gpu_list_start();
void dma_gpu_list_stop();
int dma_gpu_hold_active();
void dma_gpu_list_after_load(int was_active);
// The GPU channel's control word read `reads` times (a poll skip counts its
// passes at once).
void dma_gpu_note_chcr_read(uint64_t reads);
const DmaListStats* dma_stats_snapshot(uint32_t* initiator_pc, int* walker_active);
const DmaHoldEntry* dma_hold_stats(DmaHoldTotals* totals, uint64_t* count);
const DmaOtCancelEntry* dma_cancel_ring(uint64_t* count);

// The register port, next event and advance the IO router and the scheduler
// call (the context of the transfer a store belongs to is g_dma.write_ctx).
uint32_t dma_read_reg(uint32_t addr);
void dma_write_reg(uint32_t addr, uint32_t value, uint32_t mask);
uint32_t dma_next_event_all();
uint32_t dma_next_event(uint32_t line_mask);
void dma_advance(uint32_t n);
