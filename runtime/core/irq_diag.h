// Interrupt delivery diagnostics: the ring of the last 4,096 deliveries with
// the state before and after each handler, per-line handler timing, and the
// safe-point test save states use. Nothing here changes guest behaviour.
#pragma once
#include <cstdint>

#include "runtime/bus/io.h"
#include "runtime/core/cpu_context.h"

struct IrqDeliveryEntry {
  uint64_t seq;
  uint64_t cycle_in;
  uint32_t frame;
  uint32_t istat, imask, sr;
  uint32_t game_word;
  uint32_t cd_dma;
  uint32_t vblank;
  uint32_t dma_seq;
  uint32_t candidate, epc, exit_pc, reason, same_thr, restored;
  uint32_t v0_exit, v0_saved, v1_exit, v1_saved, ra_exit, ra_saved;
  uint32_t restarts;
  uint32_t sp;
  uint32_t site;
  uint64_t cycle_out;
};

struct IrqTiming {
  uint64_t handler_cycles, handler_count;
  uint64_t irq_count[IRQ_LINE_COUNT], irq_cycles[IRQ_LINE_COUNT];
  uint64_t no_irq_count, no_irq_cycles;
};

enum : uint32_t { IRQ_RING_SIZE = 4096 };
extern IrqDeliveryEntry irq_ring[IRQ_RING_SIZE];
extern uint64_t irq_ring_seq;
extern IrqTiming g_irq_timing;

// Delivery hooks (called by exception delivery).
void irq_diag_entry_begin(CpuContext* cpu, uint32_t pending);
void irq_diag_entry_resume(uint32_t candidate, uint32_t epc, uint32_t sp, uint32_t site);
void irq_diag_restart();
void irq_diag_entry_exit(CpuContext* cpu, uint32_t reason, uint32_t same, uint32_t restored, uint32_t v0_saved,
                         uint32_t v1_saved, uint32_t ra_saved);

// Getters.
uint32_t exc_last_check_pc();
uint32_t exc_resume_hint();
uint64_t exc_last_check_cycle();
uint64_t exc_check_count();
uint32_t exc_poll_counter();
uint32_t exc_snapshot_site();
uint32_t exc_snapshot_pc();
int exc_snapshot_safe(uint32_t pc);
void exc_freeze_stats(uint64_t* check_count, uint32_t* since_vblank, uint32_t* in_handler, uint32_t* cooldown,
                      uint64_t* entries, uint64_t* reentry_blocks);
void exc_delivery_counters(uint64_t* checks_main, uint64_t* checks_masked, uint64_t* checks_idle,
                           uint64_t* check_count, uint64_t* decisions, uint64_t* deliveries);
// Outcomes of the deliverability checks native overlay code makes.
void exc_overlay_irq_counters(uint64_t* switch_pending, uint64_t* deliverable, uint64_t* not_pending,
                              uint64_t* masked, uint64_t* cooldown, uint64_t* reentry);
void exc_frame_state(uint32_t* frame_position, uint32_t* in_handler);
void exc_irqctx_log_dump(const char* tag);
