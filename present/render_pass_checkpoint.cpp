// The machine checkpoint a render pass runs inside: everything the guest run
// can change is copied before it and put back after it, and a state hash of
// the same items proves the restore complete. The nesting checks name the
// host-side counters an escaped run left unbalanced.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu.h"
#include "gte/gte_projection.h"
#include "gte/pgxp.h"
#include "mods/mods.h"
#include "overlay/overlay.h"
#include "present/render_pass.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/lockstep.h"
#include "runtime/core/machine_parts.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/services_table.h"
#include "runtime/core/translated_runtime.h"

namespace {
// Host-side counters the guest's host frames keep; an escape abandons those
// frames, so each is put back.
struct NestingWords {
  int32_t unit_defer_depth;
  // A native overlay module's call stack and its pending cycle flush.
  int32_t shard_depth;
  uint32_t shard_pc;
  OverlayFlushFn shard_flush;
  // Left raised, it would make ordinary guest stores pass for host stores: isolated_store in
  // bus.cpp turns them away and ram_store invalidates their PGXP entry.
  int32_t host_write_depth;
  DmaWriteContext dma;
  // Whether the host dispatcher (and its block interpreter) or compiled code
  // runs the guest: an escape out of the dispatcher leaves it raised.
  int32_t interpreting;
  int32_t exec_phase;
  int32_t precise;
  uint32_t host_call_depth;
  uint32_t confine_lo, confine_hi;
  PluginContext plugin;
  PendingLoadRecord pending;
};

// One kept machine part's bytes.
struct KeptPart {
  uint8_t* bytes;
  // Grows but never shrinks, so a part of steady size is allocated once; size is what the last
  // checkpoint copied and stays 0 until there is one.
  uint32_t capacity;
  uint32_t size;
};
constexpr uint32_t kKeptCapacity = 32;

struct Checkpoint {
  // The whole context, host fields too: its parts are not kept apart.
  CpuContext cpu;
  KeptPart parts[kKeptCapacity];  // by row of the machine's parts table
  uint64_t store_count, io_count;
  uint32_t last_store_pc, current_func, dispatch_depth;
  // The run loop's request word: a body that reaches a thread switch posts
  // one before its escape would jump there.
  int32_t sched_state;
  NestingWords nest;
  GteViewTransform view;
  // The guest has not run since the last restore: RAM still equals the copy
  // (the next checkpoint need not copy it again). One-shot.
  int ram_unchanged;
};
// There is one checkpoint: taking another overwrites it, so passes cannot nest. The part buffers
// stay allocated from one pass to the next.
Checkpoint s_cp{};

uint32_t part_size(const MachinePart& part, CpuContext* cpu) {
  uint32_t size = 0;
  if (part.memory) part.memory(&size);
  else size = machine_part_size(&part, cpu);
  return size;
}

// A part's bytes for the hash: plain memory in place, the rest serialized
// into `scratch`.
const uint8_t* part_bytes(const MachinePart& part, CpuContext* cpu, uint8_t** scratch, uint32_t* size) {
  *size = 0;
  if (part.memory) {
    const uint8_t* bytes = part.memory(size);
    if (!bytes) *size = 0;
    return bytes;
  }
  const uint32_t n = machine_part_size(&part, cpu);
  if (!n) return nullptr;
  *scratch = (uint8_t*)malloc(n);
  // The buffer stays in *scratch even when the save fails, so the caller frees it in either case;
  // *size is then still 0.
  if (!*scratch || !machine_part_save(&part, cpu, *scratch)) return nullptr;
  *size = n;
  return *scratch;
}

// Checkpoint, report and balance test all read the counters through here, so they compare like
// with like. A new counter needs a line here and one in put_nesting.
NestingWords live_nesting() {
  NestingWords n{};
  n.unit_defer_depth = overlay_unit_defer_depth();
  int depth = 0;
  overlay_get_region_state(&depth, &n.shard_pc);
  n.shard_depth = depth;
  n.shard_flush = overlay_pending_flush();
  n.host_write_depth = g_bus.host_write_depth;
  n.dma = g_dma.write_ctx;
  n.interpreting = dispatch_host_active;
  n.exec_phase = cpu_exec_phase;
  n.precise = slice_active;
  n.host_call_depth = exc_host_call_depth();
  n.confine_lo = confine_lo;
  n.confine_hi = confine_hi;
  plugin_context_save(&n.plugin);
  cpu_pending_load_save(&n.pending);
  return n;
}

void put_nesting(const NestingWords& n) {
  // This depth is adjusted by a difference rather than set: kept 1 and live 3 gives -2.
  overlay_unit_defer_adjust(n.unit_defer_depth - overlay_unit_defer_depth());
  overlay_set_native_call(n.shard_depth, n.shard_pc);
  overlay_set_pending_flush(n.shard_flush);
  g_bus.host_write_depth = n.host_write_depth;
  g_dma.write_ctx = n.dma;
  dispatch_host_active = n.interpreting;
  cpu_exec_phase = n.exec_phase;
  slice_active = n.precise;
  exc_host_call_depth_set(n.host_call_depth);
  confine_lo = n.confine_lo;
  confine_hi = n.confine_hi;
  plugin_context_restore(&n.plugin);
  cpu_pending_load_restore(&n.pending);
}

struct Report {
  char* text;
  uint32_t cap, len;
  int items;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    items++;
    if (!text || cap == 0) return;
    char item[96];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(item, sizeof item, fmt, ap);
    va_end(ap);
    int n = snprintf(text + len, cap - len, "%s%s", len ? ", " : "", item);
    // snprintf returns the length it wanted, not what fitted, so len is capped: with cap 192, len
    // 185 and n 20 it becomes 191, the terminator's place, and later items add nothing to the
    // text.
    if (n > 0) len = len + (uint32_t)n < cap ? len + (uint32_t)n : cap - 1;
  }
};

struct Hasher {
  uint64_t h = 0xCBF29CE484222325ull;
  void unit(uint64_t u) { h = (h ^ u) * 0x100000001B3ull; }
  // Whole 8-byte words go first, then the tail byte by byte: 13 bytes make one word and five
  // single units. Words are taken in host byte order, so hashes compare only between hosts of the
  // same order.
  void bytes(const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      memcpy(&w, p + i, 8);
      unit(w);
    }
    for (; i < n; i++) unit(p[i]);
  }
};
}  // namespace

void render_pass_checkpoint_ram_unchanged(int unchanged) {
  const MachinePart* ram = machine_part_find(SS_CHUNK_RAM);
  // A kept size of 0 means RAM was never copied, and then the hint is ignored; otherwise the next
  // checkpoint would rely on an empty buffer.
  s_cp.ram_unchanged = unchanged && s_cp.parts[ram - g_machine_parts].size;
}

int render_pass_checkpoint(CpuContext* cpu, const char** reason) {
  if (reason) *reason = nullptr;
  // Taken and cleared before any refusal, so the hint serves one attempt only, even a failed one.
  const int ram_unchanged = s_cp.ram_unchanged;
  s_cp.ram_unchanged = 0;
  if (g_machine_part_count > kKeptCapacity) {
    fprintf(stderr, "render pass: %u machine parts, the checkpoint keeps at most %u\n", g_machine_part_count,
            kKeptCapacity);
    if (reason) *reason = "checkpoint_parts";
    return 0;
  }
  // Sizes and buffers come first for all kept parts, and copying starts only once nothing can
  // refuse any more. A refusal thus leaves the previous copies and their sizes as they were.
  uint32_t sizes[kKeptCapacity] = {};
  for (uint32_t i = 0; i < g_machine_part_count; i++) {
    const MachinePart& part = g_machine_parts[i];
    if (!(part.flags & PART_PASS_KEEP)) continue;
    KeptPart& k = s_cp.parts[i];
    sizes[i] = part_size(part, cpu);
    if (k.capacity < sizes[i]) {
      void* p = realloc(k.bytes, sizes[i]);
      if (!p) {
        if (reason) *reason = part.id == SS_CHUNK_RAM ? "checkpoint_ram" : "checkpoint_part";
        return 0;
      }
      k.bytes = (uint8_t*)p;
      k.capacity = sizes[i];
    }
  }
  if (!gpu_pass_checkpoint()) {
    if (reason) *reason = "checkpoint_gpu";
    return 0;
  }
  s_cp.cpu = *cpu;
  for (uint32_t i = 0; i < g_machine_part_count; i++) {
    const MachinePart& part = g_machine_parts[i];
    if (!(part.flags & PART_PASS_KEEP)) continue;
    KeptPart& k = s_cp.parts[i];
    // Read before k.size is overwritten below: it must still hold the last checkpoint's size. A
    // RAM size that changed since then forces a full copy despite the hint.
    const int same = part.id == SS_CHUNK_RAM && ram_unchanged && k.size == sizes[i];
    k.size = sizes[i];
    if (same) continue;
    if (part.memory) {
      uint32_t size = 0;
      memcpy(k.bytes, part.memory(&size), k.size);
    } else {
      machine_part_save(&part, cpu, k.bytes);
    }
  }
  // decode_write counts each store here, and stereo_pair_run compares the count before each eye,
  // so it has to come back with the rest.
  s_cp.store_count = g_bus.store_count;
  s_cp.io_count = g_irq.io_access_count;
  s_cp.last_store_pc = last_store_pc;
  s_cp.current_func = current_func;
  s_cp.dispatch_depth = dispatch_depth;
  s_cp.sched_state = g_hle.sched_state;
  s_cp.nest = live_nesting();
  gte_save_view_transform(&s_cp.view);
  // Opened after everything that can refuse, so a refused checkpoint does not start a journal;
  // render_pass_restore rolls it back.
  gte_begin_pass_journal();
  return 1;
}

// Follows a successful checkpoint and leaves its copies intact, which is what lets the next
// checkpoint skip RAM.
void render_pass_restore(CpuContext* cpu) {
  gpu_pass_restore();
  for (uint32_t i = 0; i < g_machine_part_count && i < kKeptCapacity; i++) {
    const MachinePart& part = g_machine_parts[i];
    const KeptPart& k = s_cp.parts[i];
    if (!(part.flags & PART_PASS_KEEP) || !k.bytes) continue;
    // Plain memory goes back as bytes: no load-time invalidation.
    if (part.memory) {
      uint32_t size = 0;
      memcpy(part.memory(&size), k.bytes, k.size);
    } else {
      // A loader gets the live context and may write to it; the copy of the whole context after
      // the loop has the last word.
      machine_part_load(&part, cpu, k.bytes, k.size);
    }
  }
  *cpu = s_cp.cpu;
  // Waits until parts and context are back, so it works from restored values and not from the
  // pass's.
  irq_refresh_cause();
  g_bus.store_count = s_cp.store_count;
  g_irq.io_access_count = s_cp.io_count;
  last_store_pc = s_cp.last_store_pc;
  current_func = s_cp.current_func;
  dispatch_depth = s_cp.dispatch_depth;
  g_hle.sched_state = s_cp.sched_state;
  put_nesting(s_cp.nest);
  gte_restore_view_transform(&s_cp.view);
  // bus_shadow_store saves the enhancement-area pages it is about to write, so the area needs no
  // full copy in the checkpoint.
  bus_enh_pages_restore();
  gte_rollback_pass_journal();
}

uint64_t render_pass_state_hash(const CpuContext* cpu) {
  Hasher h;
  CpuContext context = *cpu;
  for (uint32_t i = 0; i < g_machine_part_count; i++) {
    const MachinePart& part = g_machine_parts[i];
    // PART_PASS_KEEP is not asked here: a part the checkpoint leaves out is hashed all the same,
    // so a change to it during a pass shows. GPU state enters through gpu_pass_state_hash instead.
    if (part.flags & (PART_PASS_GPU | PART_PASS_UNHASHED)) continue;
    uint8_t* scratch = nullptr;
    uint32_t size = 0;
    const uint8_t* bytes = part_bytes(part, &context, &scratch, &size);
    h.unit(part.id);
    if (bytes) h.bytes(bytes, size);
    free(scratch);
  }
  h.unit(gpu_pass_state_hash());
  GteViewTransform v;
  gte_save_view_transform(&v);
  h.bytes((const uint8_t*)&v, sizeof v);
  return h.h;
}

// Compares the live counters with the checkpoint's, so it must run before render_pass_restore,
// which levels them. Depth differences are live minus kept: a call unit depth of 3 against 1 reads
// "call unit +2".
int render_pass_check_nesting(int32_t deferral_word, char* report, uint32_t report_size) {
  if (report && report_size) report[0] = 0;
  Report r{report, report_size, 0, 0};
  const NestingWords& c = s_cp.nest;
  const NestingWords n = live_nesting();
  if (deferral_word) r.add("cycle deferral %+d", deferral_word);
  if (n.unit_defer_depth != c.unit_defer_depth) r.add("call unit %+d", n.unit_defer_depth - c.unit_defer_depth);
  if (n.shard_depth != c.shard_depth) r.add("shard stack %+d", n.shard_depth - c.shard_depth);
  if (n.shard_flush != c.shard_flush) r.add("shard cycle hook");
  if (n.dma.dma_depth != c.dma.dma_depth) r.add("DMA depth %+d", n.dma.dma_depth - c.dma.dma_depth);
  if (n.host_write_depth != c.host_write_depth) r.add("host store depth %+d", n.host_write_depth - c.host_write_depth);
  if (n.interpreting != c.interpreting) r.add("interpreter flag");
  if (n.precise != c.precise) r.add("precise flag");
  if (n.exec_phase != c.exec_phase) r.add("exec phase %d->%d", n.exec_phase, c.exec_phase);
  if (memcmp(&n.pending, &c.pending, sizeof n.pending) != 0) r.add("pending load");
  if (n.plugin.host_call_depth != c.plugin.host_call_depth)
    r.add("mod entries %+d", n.plugin.host_call_depth - c.plugin.host_call_depth);
  if (n.plugin.current_plugin != c.plugin.current_plugin) r.add("mod owner");
  if (n.plugin.hook_context != c.plugin.hook_context || n.plugin.handled != c.plugin.handled)
    r.add("mod completion context");
  if (n.host_call_depth != c.host_call_depth) r.add("host adapter depth %u->%u", c.host_call_depth, n.host_call_depth);
  if (n.confine_hi != c.confine_hi) r.add("guest span");
  return r.items;
}

// Not the report's yes-or-no twin: it also compares shard_pc, confine_lo and the whole plugin
// context, and leaves the pending load and the cycle deferral to the report.
bool render_pass_nesting_balanced() {
  const NestingWords& c = s_cp.nest;
  const NestingWords n = live_nesting();
  return n.unit_defer_depth == c.unit_defer_depth && n.shard_depth == c.shard_depth &&
         n.shard_pc == c.shard_pc && n.shard_flush == c.shard_flush && n.dma.dma_depth == c.dma.dma_depth &&
         n.host_write_depth == c.host_write_depth && n.interpreting == c.interpreting && n.precise == c.precise && n.exec_phase == c.exec_phase &&
         memcmp(&n.plugin, &c.plugin, sizeof n.plugin) == 0 && n.host_call_depth == c.host_call_depth &&
         n.confine_lo == c.confine_lo && n.confine_hi == c.confine_hi;
}
