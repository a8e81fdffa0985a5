// DMA channel 2 linked display lists: the walk at one guest cycle per word
// and the hold that runs the clock until the list started by a CHCR write
// has ended.
#include <cstring>
#include <ctime>

#include "runtime/bus/bus.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "app/host_hooks.h"
#include "debug/dbg_hooks.h"
#include "present/present.h"
#include "spu/audio_host.h"
#include "spu/spu.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/translated_runtime.h"

// Plays GPU command lists out of guest memory as a resumable state machine whose progress is paid
// for in cycles. A start arms the walker in g_dma, and each step call spends its budget on headers
// and packet words, which the operations table passes on to GP0. The hold advances the scheduler,
// which has to step the walker, until the list ends, stops moving or its channel is switched off.
// The end callback completes the channel, while a stop drops the walk without completing it.
// Statistics and two rings of recent holds and cancels are kept alongside for outside readers.
static DmaListStats s_stats;
static DmaHoldEntry s_hold[DMA_HOLD_RING_SIZE];
static uint64_t s_hold_seq;
static DmaHoldTotals s_hold_totals;
static DmaOtCancelEntry s_cancel[8];
static uint64_t s_cancel_count;

void dma_transfer_init(DmaListWalker* w, uint32_t list_start, uint32_t node_limit) {
  *w = DmaListWalker{};
  w->active = 1;
  w->state = 1;
  w->list_start = w->node_addr = list_start;
  w->step_debt = 1;
  w->node_limit = node_limit;
  w->packet_index = 0xFFFFFFFFu;
}

void dma_transfer_clear(DmaListWalker* w) { *w = DmaListWalker{}; }

// A debt of 0 is reported as 1, so charging the result for an active walk moves the clock. An idle
// walker gives the largest value, as no step is coming.
uint32_t dma_transfer_cycles_left(const DmaListWalker* w) {
  if (!w->active) return 0xFFFFFFFFu;
  return w->step_debt ? w->step_debt : 1;
}

// The walker is idle before the callback runs, but nodes, words and node_addr stay in place
// because op_done still reads them.
static void walk_end(DmaListWalker* w, const DmaGpuListOps* ops, void* ctx, int aborted) {
  if (aborted) w->aborted = 1;
  w->active = 0;
  w->state = 0;
  w->step_debt = 0;
  if (ops->done) ops->done(ctx, aborted);
}

// A header costs one cycle, opening its packet none and each packet word one. A last node with two
// words takes 3 cycles: a budget of 2 reads the header and the first word and leaves a debt of 1,
// and one more cycle delivers the second word and ends the walk.
void dma_gpu_list_step(DmaListWalker* w, uint32_t budget, const DmaGpuListOps* ops, void* ctx) {
  if (!ops || !ops->read || budget == 0 || !w->active) return;
  if (budget < w->step_debt) {
    w->step_debt -= budget;
    return;
  }
  auto fold = [&](uint32_t a) { return ops->fold ? ops->fold(ctx, a) : a; };
  uint32_t n = budget;
  while (w->active && n >= w->step_debt) {
    n -= w->step_debt;
    switch (w->state) {
      case 1: {
        // A list that links back to itself never reaches the end marker, so the node count bounds
        // the walk and ends it as aborted.
        if (w->nodes >= w->node_limit) {
          walk_end(w, ops, ctx, 1);
          return;
        }
        w->node_addr = fold(w->node_addr);
        uint32_t header = ops->read(ctx, w->node_addr);
        if (ops->node) ops->node(ctx, w->node_addr, header);
        // The top byte is the packet length in words and the low 24 bits are the next node:
        // 0x02001000 means two words, then the node at 0x001000.
        w->packet_words = header >> 24;
        w->packet_done = 0;
        w->next_addr = header & 0xFFFFFFu;
        w->nodes++;
        w->words++;
        if (w->packet_words) {
          w->state = 2;
          w->accept = 1;
          w->step_debt = 0;
        } else {
          w->packet_index++;
          w->accept = ops->packet ? (ops->packet(ctx, w->node_addr, 0) != 0) : 1;
          // The marker is compared with the raw link, because a folded address need no longer
          // equal it.
          if (w->next_addr == 0xFFFFFFu) {
            walk_end(w, ops, ctx, 0);
            return;
          }
          w->node_addr = fold(w->next_addr);
          w->step_debt = 1;
        }
        break;
      }
      case 2:
        w->accept = ops->packet ? (ops->packet(ctx, w->node_addr, w->packet_words) != 0) : 1;
        w->state = 3;
        w->step_debt = 1;
        break;
      case 3: {
        // The payload follows the header: for a node at 0x1000 the words come from 0x1004, 0x1008
        // and so on.
        uint32_t a = fold(w->node_addr + 4 * w->packet_done + 4);
        // The words of a refused packet are not read, yet they still cost their cycles and are
        // counted.
        if (w->accept) {
          uint32_t word = ops->read(ctx, a);
          if (ops->word) ops->word(ctx, a, word);
        }
        w->packet_done++;
        w->words++;
        w->step_debt = 1;
        if (w->packet_done >= w->packet_words) {
          if (w->next_addr == 0xFFFFFFu) {
            walk_end(w, ops, ctx, 0);
            return;
          }
          w->state = 1;
          w->node_addr = fold(w->next_addr);
        }
        break;
      }
      default:
        walk_end(w, ops, ctx, 1);
        return;
    }
  }
  // The budget left over pays part of the next step's debt.
  if (w->active) w->step_debt -= n;
}

// ---- The operations table used for channel 2 ----

static uint32_t op_fold(void*, uint32_t a) { return bus_dma_addr_fold(a); }
static uint32_t op_read(void*, uint32_t a) { return bus_read32(a); }
static void op_node(void*, uint32_t node, uint32_t header) { machine_hooks.gpu_dma_capture_check_node(node, header); }
static int op_packet(void*, uint32_t a, uint32_t words) {
  machine_hooks.gpu_dma_capture_check_packet(a, words);
  gpu_dma_packet_advance(words);
  return 1;
}
static void op_word(void*, uint32_t a, uint32_t word) {
  // The source address is set first so that it is in place when the word reaches the GPU.
  gpu_set_gp0_source_addr(a);
  gpu_gp0_write(word);
}

static void note_list_end(const DmaListWalker& w) {
  s_stats.nodes_last = w.nodes;
  s_stats.words_last = w.words;
  s_stats.cycles_last = sched_now() - s_stats.list_start_cycle;
  if (s_stats.nodes_last > s_stats.nodes_max) s_stats.nodes_max = s_stats.nodes_last;
  if (s_stats.words_last > s_stats.words_max) s_stats.words_max = s_stats.words_last;
  if (s_stats.cycles_last > s_stats.cycles_max) s_stats.cycles_max = s_stats.cycles_last;
}

static void op_done(void*, int aborted) {
  s_stats.completes++;
  note_list_end(g_dma.walker);
  machine_hooks.gpu_timeline_record(GPU_TIMELINE_LIST_END, g_dma.walker.nodes, g_dma.walker.words);
  // A finished list leaves the end marker in madr, and one cut off at the node limit leaves the
  // address of the node it did not read.
  g_dma.ch[2].madr = aborted ? g_dma.walker.node_addr : 0xFFFFFFu;
  gpu_dma_packet_clear();
  dma_complete_channel(2);
}

const DmaGpuListOps g_dma_gpu_list_ops = {op_fold, op_read, op_node, op_packet, op_word, op_done};

// CHCR bit 24 is the start and busy flag, and DPCR bit 11 enables channel 2 (3 + 4 * 2). With
// either clear, an active walk does not count as running and the hold stops waiting for it.
static inline bool list_running() {
  return g_dma.walker.active && (g_dma.ch[2].chcr & (1u << 24)) && (g_dma.dpcr & (1u << 11));
}

static uint64_t host_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static inline bool deadline_due() { return g_sched.deadline == 0 || g_sched.counter >= g_sched.deadline; }

// Charges the walk's next cycles straight onto the clock, pending batch included.
static void hold_charge(uint32_t c) {
  uint64_t total = c;
  // The batch is emptied before its cycles are added, so they cannot be charged a second time.
  if (g_sched.pending) {
    uint32_t p = g_sched.pending;
    g_sched.pending = 0;
    g_sched.batch_limit = 0;
    // The total must fit the 32-bit argument of sched_add_cycles. If it would not, the batch goes
    // onto the clock by itself and only c is left to charge.
    if ((uint64_t)c + p > 0xFFFFFFFFu) {
      g_sched.counter += p;
      if (!g_sched.in_catch_up && deadline_due()) sched_catch_up();
    } else {
      total += p;
    }
  }
  if (g_sched.conservative) {
    sched_add_cycles((uint32_t)total);
  } else {
    g_sched.counter += total;
    if (deadline_due()) sched_catch_up();
  }
}

static void hold() {
  // Inside a catch-up the loop below would enter sched_catch_up again.
  if (g_sched.in_catch_up || g_sched.override_active || g_sched.budget_mode) return;
  uint64_t t0 = host_us(), c0 = g_sched.counter;
  uint32_t words0 = g_dma.walker.words, steps = 0;
  while (list_running()) {
    uint32_t before = g_dma.walker.words;
    hold_charge(dma_transfer_cycles_left(&g_dma.walker));
    sched_catch_up();
    steps++;
    // The loop never steps the walker itself, so a round that moved no word could otherwise repeat
    // forever.
    if (g_dma.walker.active && g_dma.walker.words == before) break;
  }
  uint64_t us = host_us() - t0;
  // The mask picks the slot only if the ring size is a power of two; once full, the oldest entry
  // is overwritten.
  DmaHoldEntry& e = s_hold[s_hold_seq & (DMA_HOLD_RING_SIZE - 1)];
  e.seq = s_hold_seq++;
  e.start_cycle = c0;
  uint64_t held = g_sched.counter - c0;
  // Ring fields saturate at 32 bits, while the totals below add the full values.
  e.held_cycles = held > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)held;
  e.words = g_dma.walker.words - words0;
  e.steps = steps;
  e.host_us = us > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)us;
  e.frame = (uint32_t)host_frame_count;
  e.kick_pc = g_dma.kick_pc[2];
  e.madr = g_dma.ch[2].madr;
  e.in_exc = (uint8_t)exc_in_handler();
  e.still_active = g_dma.walker.active;
  s_hold_totals.count++;
  s_hold_totals.held_cycles += held;
  s_hold_totals.host_us += us;
  s_hold_totals.words += e.words;
  s_hold_totals.steps += steps;
  if (e.in_exc) {
    s_hold_totals.exc_count++;
    s_hold_totals.exc_held_cycles += held;
    s_hold_totals.exc_host_us += us;
  }
}

// A start during a walk is counted as dropped and leaves that walk as it is, but still goes on to
// hold for it.
void dma_gpu_list_start() {
  if (g_dma.walker.active) {
    s_stats.starts_dropped++;
  } else if ((g_dma.ch[2].madr & 0xFFFFFFu) == 0xFFFFFFu) {
    // The first node is the end marker itself: nothing to read, and the
    // channel completes at once, flag and interrupt included.
    s_stats.starts++;
    s_stats.completes++;
    machine_hooks.gpu_timeline_record(GPU_TIMELINE_LIST_START, g_dma.ch[2].madr, 0);
    machine_hooks.gpu_timeline_record(GPU_TIMELINE_LIST_END, 0, 0);
    dma_complete_channel(2);
    return;
  } else {
    uint32_t start = bus_dma_addr_fold(g_dma.ch[2].madr);
    gpu_dma_packet_reset();
    machine_hooks.gpu_dma_capture_list(start);
    dma_transfer_init(&g_dma.walker, start, DMA_LIST_NODE_LIMIT);
    machine_hooks.gpu_timeline_record(GPU_TIMELINE_LIST_START, start, 0);
    machine_hooks.dbg_event_ring_push(DBG_EV_DMA_SCHED, 2, g_dma.ch[2].chcr);  // sub-kind: channel 2, the GPU
    s_stats.starts++;
    s_stats.list_start_cycle = sched_now();
    s_stats.polls = 0;
  }
  // In a render pass the whole list is walked here without charging cycles, and the node limit
  // makes sure the loop ends.
  if (render_pass_active) {
    while (g_dma.walker.active) dma_gpu_list_step(&g_dma.walker, 0xFFFFFFFFu, &g_dma_gpu_list_ops, nullptr);
  }
  hold();
}

// Statistics and the cancel entry are taken before the walker is wiped, since they read its
// counters. The ring keeps eight entries, so the ninth cancel (8 & 7 = 0) replaces the first.
void dma_gpu_list_stop() {
  note_list_end(g_dma.walker);
  DmaOtCancelEntry& c = s_cancel[s_cancel_count & 7];
  c.pc = last_store_pc;
  c.chcr = g_dma.ch[2].chcr;
  c.nodes = g_dma.walker.nodes;
  c.words = g_dma.walker.words;
  c.cycles = s_stats.cycles_last > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)s_stats.cycles_last;
  c.polls = (uint32_t)s_stats.polls;
  s_cancel_count++;
  s_stats.cancels++;
  gpu_dma_packet_clear();
  dma_transfer_clear(&g_dma.walker);
}

int dma_gpu_hold_active() { return g_dma.walker.active; }

// reads_in_walk adds up over all lists, while polls restarts with each list that is armed.
void dma_gpu_note_chcr_read(uint64_t reads) {
  s_stats.reads_total += reads;
  if (g_dma.walker.active) {
    s_stats.reads_in_walk += reads;
    s_stats.polls += reads;
  }
}

void dma_gpu_list_after_load(int was_active) {
  if (was_active) gpu_dma_packet_clear();
  if (g_dma.walker.active) {
    gpu_dma_packet_reset();
    machine_hooks.gpu_dma_capture_list(g_dma.walker.list_start);
    gpu_dma_packet_set(g_dma.walker.packet_index);
  }
}

// The returned pointer is to the live counters, not a copy, so later walks change what the caller
// sees.
const DmaListStats* dma_stats_snapshot(uint32_t* initiator_pc, int* walker_active) {
  if (initiator_pc) *initiator_pc = g_dma.kick_pc[2];
  if (walker_active) *walker_active = g_dma.walker.active;
  return &s_stats;
}

// The count is of holds ever recorded, not of filled slots. The newest entry is at (count - 1) &
// (DMA_HOLD_RING_SIZE - 1), and a count of 0 means there is none.
const DmaHoldEntry* dma_hold_stats(DmaHoldTotals* totals, uint64_t* count) {
  if (totals) *totals = s_hold_totals;
  if (count) *count = s_hold_seq;
  return s_hold;
}

const DmaOtCancelEntry* dma_cancel_ring(uint64_t* count) {
  if (count) *count = s_cancel_count;
  return s_cancel;
}
