// overlay capture and native overlay modules: the entry points other subsystems call.
#pragma once
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----
struct CpuContext;

// Native overlay units: call depth, escape from shadow execution.
extern int32_t overlay_unit_call_depth;
void overlay_shadow_check_escape(uint64_t delivery_seq);
void overlay_shadow_escape_now();
int overlay_shadow_request_abort();
// An interrupt delivery inside overlay code is in progress.
int overlay_irq_delivery_active();

// Data-shard capture of the guest accesses overlay code makes.
extern int datashard_capture_armed;
void datashard_note_read(uint32_t addr, int size);
void datashard_note_write(uint32_t addr, int size);
void datashard_poison_dma();
void datashard_poison_thread_switch();

// Native overlay dispatch from the dispatchers and the interpreter.
int overlay_word_covered(uint32_t phys);
int overlay_dispatch_native(CpuContext* cpu, uint32_t pc);
int overlay_dispatch_from_interpreter(CpuContext* cpu, uint32_t target);
uint32_t overlay_occupancy_crc(uint32_t phys, uint8_t* ok);

// Page tracking tells overlay management of writes to watched pages and of
// state loads.
void overlay_validation_epoch_bump();
void overlay_blacklist_self_modified(uint32_t ram_offset, uint32_t size);
void overlay_regions_mark_stale();

// Capture of blocks the CD-ROM DMA loads from disc.
void overlay_capture_preserve_outgoing(uint32_t ram_offset, uint32_t length);
void overlay_capture_note_block(uint32_t ram_offset, uint32_t length, const uint8_t* host);
