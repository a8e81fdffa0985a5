// Transfer histories: CPU-to-VRAM records until 128 exist, VRAM-to-CPU in a ring of 256.
#include "gpu/gpu_vram_history.h"

#include <cstring>

#include "app/host_hooks.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/cpu_context.h"

namespace {

// Only the first four data words are kept, while the word counter goes on for the whole transfer.
struct A0Record {
  uint16_t x, y, w, h;
  uint32_t first[4];
  int32_t words;
  uint32_t func, sp, ra, s1, s2, a0, a1, frame;
  uint32_t stack[10];
};

struct C0Record {
  uint16_t x, y, w, h;
  uint32_t func, sp, s1;
  uint32_t first[4];
  int32_t reads;
  uint32_t frame;
};

// The open indices name the record that receives words; -1 means none, and words are then dropped.
struct History {
  A0Record a0[kGpuA0HistoryCap];
  int a0_count = 0, a0_open = -1;
  C0Record c0[kGpuC0HistoryCap];
  uint64_t c0_total = 0;
  int c0_open = -1;
};
History h;

CpuContext* guest() { return bus_bound_cpu(); }

}  // namespace

void gpu_a0_history_open(uint16_t x, uint16_t y, uint16_t w, uint16_t hgt) {
  // Closed before the capacity check, so that the words of a transfer that finds the history full
  // are not added to the last record.
  h.a0_open = -1;
  if (h.a0_count >= kGpuA0HistoryCap) return;
  A0Record& r = h.a0[h.a0_count];
  // Fields not filled below must read as zero, such as the registers when no CPU is bound.
  r = {};
  r.x = x, r.y = y, r.w = w, r.h = hgt;
  r.func = current_func;
  r.frame = (uint32_t)host_frame_count;
  if (CpuContext* c = guest()) {
    // MIPS register numbers: 29 is sp, 31 ra, 17 and 18 are s1 and s2, 4 and 5 are a0 and a1.
    r.sp = c->gpr[29], r.ra = c->gpr[31], r.s1 = c->gpr[17], r.s2 = c->gpr[18];
    r.a0 = c->gpr[4], r.a1 = c->gpr[5];
    // Peek: the stack pointer may point anywhere, reading must not touch devices.
    for (int i = 0; i < 10; i++) bus_peek32(r.sp + 4u * (uint32_t)i, &r.stack[i]);
  }
  // The record counts from the moment it opens, so readers can see it while its words still
  // arrive.
  h.a0_open = h.a0_count++;
}

void gpu_a0_history_word(uint32_t word) {
  if (h.a0_open < 0) return;
  A0Record& r = h.a0[h.a0_open];
  if (r.words < 4) r.first[r.words] = word;
  r.words++;
}

void gpu_a0_history_close() { h.a0_open = -1; }

// Overwrites the oldest record once the ring is full: with 300 transfers so far, the next one goes
// to slot 44.
void gpu_c0_history_open(uint16_t x, uint16_t y, uint16_t w, uint16_t hgt) {
  int at = (int)(h.c0_total % kGpuC0HistoryCap);
  C0Record& r = h.c0[at];
  // The slot may hold an older transfer, whose read counter would otherwise run on.
  r = {};
  r.x = x, r.y = y, r.w = w, r.h = hgt;
  r.func = current_func;
  r.frame = (uint32_t)host_frame_count;
  if (CpuContext* c = guest()) r.sp = c->gpr[29], r.s1 = c->gpr[17];
  h.c0_total++;
  h.c0_open = at;
}

void gpu_c0_history_word(uint32_t word) {
  if (h.c0_open < 0) return;
  C0Record& r = h.c0[h.c0_open];
  if (r.reads < 4) r.first[r.reads] = word;
  r.reads++;
}

void gpu_c0_history_close() { h.c0_open = -1; }

// Also drops any open record, so words still arriving are ignored until the next open.
void gpu_vram_history_clear() { h = History{}; }

int gpu_a0_history_count() { return h.a0_count; }

// The output pointers must not be null. A first word that never arrived reads as 0.
int gpu_a0_history_rect(int i, int* x, int* y, int* w, int* hgt, uint32_t* fw0, uint32_t* fw1, int* words) {
  if (i < 0 || i >= h.a0_count) return 0;
  const A0Record& r = h.a0[i];
  *x = r.x, *y = r.y, *w = r.w, *hgt = r.h, *fw0 = r.first[0], *fw1 = r.first[1], *words = r.words;
  return 1;
}

int gpu_a0_history_regs(int i, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint32_t stack[10]) {
  if (i < 0 || i >= h.a0_count) return 0;
  const A0Record& r = h.a0[i];
  *func = r.func, *sp = r.sp, *ra = r.ra, *s1 = r.s1;
  // The caller's array needs room for all ten words.
  memcpy(stack, r.stack, sizeof r.stack);
  return 1;
}

int gpu_a0_history_args(int i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame) {
  if (i < 0 || i >= h.a0_count) return 0;
  const A0Record& r = h.a0[i];
  *s2 = r.s2, *a0 = r.a0, *a1 = r.a1, *frame = r.frame;
  return 1;
}

uint64_t gpu_c0_history_total() { return h.c0_total; }
int gpu_c0_history_count() { return h.c0_total < kGpuC0HistoryCap ? (int)h.c0_total : kGpuC0HistoryCap; }

// Maps age to slot. Before the ring wraps, they are equal; afterwards the slot to be written next
// holds the oldest record. With a total of 300, i = 0 gives slot 44 and i = 255 gives slot 43, the
// newest.
static const C0Record* c0_at(int i) {
  if (i < 0 || i >= gpu_c0_history_count()) return nullptr;
  uint64_t pos = h.c0_total <= kGpuC0HistoryCap ? (uint64_t)i : (h.c0_total + (uint64_t)i) % kGpuC0HistoryCap;
  return &h.c0[pos];
}

int gpu_c0_history_entry(int i, int* x, int* y, int* w, int* hgt, uint32_t* func, uint32_t* sp, uint32_t* s1,
                         uint32_t* fw0, uint32_t* fw1, int* reads) {
  const C0Record* r = c0_at(i);
  if (!r) return 0;
  *x = r->x, *y = r->y, *w = r->w, *hgt = r->h, *func = r->func, *sp = r->sp, *s1 = r->s1;
  *fw0 = r->first[0], *fw1 = r->first[1], *reads = r->reads;
  return 1;
}

// Returns 0 for a bad index too, so check the index against the count where frame 0 matters.
uint32_t gpu_c0_history_frame(int i) {
  const C0Record* r = c0_at(i);
  return r ? r->frame : 0;
}
