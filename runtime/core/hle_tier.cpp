#include "runtime/core/hle_tier.h"

#include <cstddef>
#include <cstring>

#include "platform/env.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "debug/dbg_hooks.h"
#include "overlay/overlay.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/wait_skip.h"
#include "savestate/savestate.h"

HleDispatchHook hle_dispatch_hook = nullptr;
int32_t hle_hook_every_pc = 0;

static int32_t s_kernel_hle_on;
static int32_t s_shell_skip_on;
static uint8_t s_shell_skip_done;

static HleLogEntry s_log[kHleLogEntries];
static uint64_t s_log_count;
// The entry a repeated call is offered first (see log_call), or null.
static HleLogEntry* s_fold_entry;

// Kernel event structures in guest memory.
enum : uint32_t {
  EVCB_TABLE_PTR = 0xA0000120u,
  EVCB_TABLE_SIZE = 0xA0000124u,
  PROCESS_PTR = 0xA0000108u,
  EVCB_BYTES = 28,
  EV_FREE = 0,
  EV_DISABLED = 0x1000,
  EV_ENABLED = 0x2000,
  EV_READY = 0x4000,
  EV_MODE_CALL = 0x1000,
  EV_MODE_READY = 0x2000,
};

HleTierDecision* hle_bios_tier_decide(HleTierDecision* out, const HleTierRequest* req) {
  memset(out, 0, sizeof *out);
  if (req->kernel_hle_requested) {
    if (req->has_deliver_event_anchor)
      out->kernel_hle_on = 1;
    else
      out->kernel_hle_unavailable = 1;
  }
  bool consider = (req->kernel_hle_requested && !req->keep_intro) || req->skip_requested;
  if (consider && req->has_entry) {
    if (req->has_shell_anchor)
      out->shell_skip_on = 1;
    else
      out->shell_skip_unavailable = 1;
  }
  return out;
}

int hle_env_override(const char* name, int setting) {
  const char* v = env_str(name);
  if (!v) return setting;
  return v[0] != 0 && v[0] != '0';
}

void hle_bios_configure(int kernel_hle, int shell_skip) {
  const BiosImageInfo* img = bios_active_image();
  s_kernel_hle_on = kernel_hle && img && img->deliver_event_ret != 0;
  s_shell_skip_on = shell_skip && img && img->shell_entry_phys != 0;
  s_shell_skip_done = 0;
  hle_hook_every_pc = s_shell_skip_on;
  hle_dispatch_hook = (s_kernel_hle_on || s_shell_skip_on) ? hle_bios_call : nullptr;
}

const char* hle_bios_tier_name() { return s_kernel_hle_on ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)"; }
int hle_kernel_calls_enabled() { return s_kernel_hle_on; }
int hle_shell_skip_enabled() { return s_shell_skip_on; }
int hle_shell_skip_pending() { return s_shell_skip_on && !boot_state_captured(); }

void hle_tier_reset() {
  s_kernel_hle_on = s_shell_skip_on = 0;
  s_shell_skip_done = 0;
  hle_hook_every_pc = 0;
  hle_dispatch_hook = nullptr;
  s_log_count = 0;
  s_fold_entry = nullptr;
  wait_skip_reset();
  memset(s_log, 0, sizeof s_log);
}

// ---- Log ----------------------------------------------------------------

// Guest words read as the context's read32 would read them. While that slot
// is the plain bus and no bus layer or frame recorder is watching (`plain`,
// asked once per call and again after any guest code ran), a RAM word is
// taken straight from the array: same value, same (absent) side effects, a
// fraction of the cost on the kernel calls that every wait loop makes.
static inline bool reads_plain(CpuContext* cpu) {
  return cpu->read32 == bus_read32 && cpu_lockstep_mode == 0 && !datashard_capture_armed &&
         !(bus_mem_watch & BUS_WATCH_RAM_LOADS) && !machine_hooks.dbg_record_frame_active();
}

__attribute__((always_inline)) static inline uint32_t guest_read32(CpuContext* cpu, bool plain, uint32_t addr) {
  uint32_t p = addr & 0x1FFFFFFFu;
  if (plain && addr < 0xC0000000u && p < 0x800000u) {
    uint32_t v;
    memcpy(&v, g_mem.ram + (p & g_mem.ram_mask), 4);
    return v;
  }
  return cpu->read32(addr);
}

__attribute__((always_inline)) static inline uint32_t current_thread(CpuContext* cpu, bool plain) {
  uint32_t p = guest_read32(cpu, plain, PROCESS_PTR);
  return (p & 0x1FFFFFFFu) < 0x800000u ? guest_read32(cpu, plain, p) : 0;
}

// The distance (1-8) back from the newest entry at which the last call folded.
// The eight newest entries are always distinct (a call is appended only when
// none of them matches), so at most one can match and the order of the search
// does not matter: a loop that cycles through k calls folds at distance k
// every time, and that entry is asked first.
static uint64_t s_fold_k = 1;

static HleLogEntry* fold_entry() {
  return s_log_count >= s_fold_k ? &s_log[(s_log_count - s_fold_k) & (kHleLogEntries - 1)] : nullptr;
}

namespace {
struct LogCall {
  uint32_t vector, function, a0, a1, a2, a3, ra, result, thread;
  uint8_t kind, in_handler;
};

// A call that folds into no recent entry (rare: a wait loop repeats itself).
__attribute__((noinline)) void log_append(const LogCall& c, uint64_t now) {
  HleLogEntry& e = s_log[s_log_count & (kHleLogEntries - 1)];
  e = HleLogEntry{};
  e.seq = s_log_count;
  e.first_cycle = e.last_cycle = now;
  e.vector = c.vector;
  e.function = c.function;
  e.a0 = c.a0;
  e.a1 = c.a1;
  e.a2 = c.a2;
  e.a3 = c.a3;
  e.ra = c.ra;
  e.result = c.result;
  e.count = 1;
  e.thread = c.thread;
  e.kind = c.kind;
  e.in_handler = c.in_handler;
  s_log_count++;
  s_fold_entry = fold_entry();
}
}  // namespace

// The fields vector .. result lie side by side: one compare of the eight words.
static_assert(offsetof(HleLogEntry, result) - offsetof(HleLogEntry, vector) == 7 * sizeof(uint32_t),
              "call log fields vector..result must be contiguous");

static_assert(offsetof(HleLogEntry, a0) - offsetof(HleLogEntry, vector) == 8 &&
                  offsetof(HleLogEntry, ra) - offsetof(HleLogEntry, vector) == 24,
              "call log fields pair up as vector:function, a0:a1, a2:a3, ra:result");

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the fold test pairs words low half first");

// Two neighbouring words as one, the first in the low half.
__attribute__((always_inline)) static inline uint64_t load64(const uint32_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// Folds a call into one of the eight newest entries or appends it. `plain` is
// reads_plain(cpu): with the plain bus the thread word is read only once some
// entry matches every other field (such reads have no effects); through
// another read slot it is read once, always.
__attribute__((noinline)) static void log_call_search(uint32_t vector, uint32_t function, CpuContext* cpu,
                                                      uint32_t result, uint8_t kind, bool plain) {
  const uint64_t now = sched_now_inline();
  const uint32_t key[8] = {vector,           function,         cpu->gpr[REG_A0], cpu->gpr[REG_A1],
                           cpu->gpr[REG_A2], cpu->gpr[REG_A3], cpu->gpr[REG_RA], result};
  const uint8_t in_handler = (uint8_t)(g_exc.in_handler != 0);
  bool have_thread = !plain;
  uint32_t thread = plain ? 0 : current_thread(cpu, plain);
  // Newest first: a repeated call almost always matches one of the latest entries.
  const uint64_t look = s_log_count < 8 ? s_log_count : 8;
  for (uint64_t k = 1; k <= look; k++) {
    HleLogEntry& o = s_log[(s_log_count - k) & (kHleLogEntries - 1)];
    if (o.kind != kind || o.in_handler != in_handler || memcmp(&o.vector, key, sizeof key) != 0) continue;
    if (!have_thread) {
      thread = current_thread(cpu, plain);
      have_thread = true;
    }
    if (o.thread != thread) continue;
    o.count++;
    o.last_cycle = now;
    s_fold_k = k;
    s_fold_entry = &o;
    return;
  }
  if (!have_thread) thread = current_thread(cpu, plain);
  log_append(LogCall{key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7], thread, kind, in_handler},
             now);
}

// A wait loop repeats its calls: on the plain bus the entry the last call
// folded at that distance is asked on a short frame; everything else searches.
__attribute__((always_inline)) static inline void log_call(uint32_t vector, uint32_t function, CpuContext* cpu,
                                                           uint32_t result, uint8_t kind, bool plain) {
  if (plain && s_fold_entry) {
    HleLogEntry& o = *s_fold_entry;
    // Every field but the thread folded into one test: the words pairwise
    // (a0..a3 lie in the same order in the registers), the flags as bytes.
    const uint64_t diff = (load64(&o.vector) ^ ((uint64_t)function << 32 | vector)) |
                          (load64(&o.a0) ^ load64(&cpu->gpr[REG_A0])) |
                          (load64(&o.a2) ^ load64(&cpu->gpr[REG_A2])) |
                          (load64(&o.ra) ^ ((uint64_t)result << 32 | cpu->gpr[REG_RA])) | (uint64_t)(o.kind ^ kind) |
                          (uint64_t)(o.in_handler ^ (uint8_t)(g_exc.in_handler != 0));
    if (diff == 0 && o.thread == current_thread(cpu, true)) {
      o.count++;
      o.last_cycle = sched_now_inline();
      return;
    }
  }
  log_call_search(vector, function, cpu, result, kind, plain);
}

void hle_log_call(uint32_t vector, uint32_t function, CpuContext* cpu, uint32_t result, uint8_t kind) {
  log_call(vector, function, cpu, result, kind, reads_plain(cpu));
}

uint64_t hle_log_count() { return s_log_count; }

const HleLogEntry* hle_log_entry(uint64_t seq) {
  if (seq >= s_log_count || s_log_count - seq > kHleLogEntries) return nullptr;
  return &s_log[seq & (kHleLogEntries - 1)];
}

// ---- Event calls --------------------------------------------------------

static uint32_t block_addr(uint32_t table, uint32_t handle) { return table + EVCB_BYTES * (handle & 0xFFFFu); }

void hle_event_set_status(CpuContext* cpu, uint32_t table, uint32_t status) {
  uint32_t b = block_addr(table, cpu->gpr[REG_A0]);
  if (guest_read32(cpu, reads_plain(cpu), b + 4) != EV_FREE) cpu->write32(b + 4, status);
}

__attribute__((always_inline)) static inline void charge(uint32_t cycles) {
  if (g_sched.scale && g_sched.scale != SCHED_SCALE_ONE)
    sched_charge_scaled_now(cycles);
  else
    sched_charge_now_inline(cycles);
}

static void deliver_event(CpuContext* cpu, uint32_t table, uint32_t n) {
  uint32_t cls = cpu->gpr[REG_A0], spec = cpu->gpr[REG_A1];
  const BiosImageInfo* img = bios_active_image();
  uint32_t anchor = img ? img->deliver_event_ret : 0;
  bool plain = reads_plain(cpu);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t b = table + EVCB_BYTES * i;
    if (guest_read32(cpu, plain, b + 4) != EV_ENABLED || guest_read32(cpu, plain, b) != cls ||
        guest_read32(cpu, plain, b + 8) != spec)
      continue;
    uint32_t mode = guest_read32(cpu, plain, b + 12);
    if (mode == EV_MODE_CALL) {
      uint32_t handler = guest_read32(cpu, plain, b + 16);
      if (!handler || !anchor) continue;
      uint32_t ra = cpu->gpr[REG_RA];
      int phase = cpu_exec_phase;
      // The handler returns to the anchor, which ends the nested dispatch.
      cpu->gpr[REG_RA] = anchor;
      cpu_exec_phase = EXEC_PHASE_COMPILED;
      bios_module_call(cpu, handler, anchor);
      cpu_exec_phase = phase;
      cpu->gpr[REG_RA] = ra;
      plain = reads_plain(cpu);
    } else if (mode == EV_MODE_READY) {
      cpu->write32(b + 4, EV_READY);
    }
  }
}

// Whether the kernel's event table pointer and size describe a table the
// calls may work on; otherwise they are left to the BIOS.
static inline bool evcb_table_plausible(uint32_t table, uint32_t size) {
  return table != 0 && size - EVCB_BYTES < 0x1C000u;
}

// TestEvent's work on its block: a ready event becomes enabled and answers 1.
__attribute__((always_inline)) static inline uint32_t test_event_at(CpuContext* cpu, bool plain, uint32_t b) {
  if (guest_read32(cpu, plain, b + 4) != EV_READY) return 0;
  cpu->write32(b + 4, EV_ENABLED);
  return 1;
}

// TestEvent on the plain bus, the call every wait loop polls: the same reads,
// write, cost and log entry as the general path, on a short frame. -1 when the
// general path must decide (another read slot, no plausible table).
__attribute__((always_inline)) static inline int test_event_plain(CpuContext* cpu) {
  if (!reads_plain(cpu)) return -1;
  const uint32_t table = guest_read32(cpu, true, EVCB_TABLE_PTR), size = guest_read32(cpu, true, EVCB_TABLE_SIZE);
  if (!evcb_table_plausible(table, size)) return -1;
  const uint32_t v0 = test_event_at(cpu, true, block_addr(table, cpu->gpr[REG_A0]));
  // A "not yet" may be the first of many identical passes of a wait loop.
  const uint32_t skipped = v0 ? 0 : wait_skip_visit(cpu);
  cpu->gpr[REG_V0] = v0;
  charge(40);
  const uint64_t logged = s_log_count;
  log_call(0xB0u, 11, cpu, v0, HLE_LOG_HANDLED, true);
  // The skipped passes asked the same question: their calls fold into the entry this one did.
  if (skipped && s_fold_entry && s_log_count == logged) s_fold_entry->count += skipped;
  return 1;
}

static int bios_call(CpuContext* cpu, uint32_t address);

int hle_bios_call(CpuContext* cpu, uint32_t address) {
  if (address == 0xB0u && cpu->gpr[9] == 11 && s_kernel_hle_on) {
    int r = test_event_plain(cpu);
    if (r >= 0) return r;
  }
  return bios_call(cpu, address);
}

__attribute__((noinline)) static int bios_call(CpuContext* cpu, uint32_t address) {
  if (address == 0xA0u || address == 0xC0u) {
    hle_log_call(address, cpu->gpr[9], cpu, 0, HLE_LOG_PASSED);
    return 0;
  }
  if (address == 0xB0u) {
    uint32_t f = cpu->gpr[9];
    uint32_t table = 0, size = 0;
    bool handled_fn = f == 7 || f == 8 || f == 9 || f == 11 || f == 12 || f == 13;
    const bool plain = reads_plain(cpu);
    if (s_kernel_hle_on && handled_fn) {
      table = guest_read32(cpu, plain, EVCB_TABLE_PTR);
      size = guest_read32(cpu, plain, EVCB_TABLE_SIZE);
    }
    if (!s_kernel_hle_on || !handled_fn || !evcb_table_plausible(table, size)) {
      log_call(0xB0u, f, cpu, 0, HLE_LOG_PASSED, plain);
      return 0;
    }
    uint32_t n = size / EVCB_BYTES;
    uint32_t v0 = 0, cost = 0;
    uint32_t b = block_addr(table, cpu->gpr[REG_A0]);
    switch (f) {
      case 7:
        deliver_event(cpu, table, n);
        v0 = 0;
        cost = 12 * n + 36;
        break;
      case 8: {
        v0 = 0xFFFFFFFFu;
        uint32_t scanned = n;
        for (uint32_t i = 0; i < n; i++) {
          uint32_t e = table + EVCB_BYTES * i;
          if (guest_read32(cpu, plain, e + 4) != EV_FREE) continue;
          cpu->write32(e, cpu->gpr[REG_A0]);
          cpu->write32(e + 8, cpu->gpr[REG_A1]);
          cpu->write32(e + 12, cpu->gpr[REG_A2]);
          cpu->write32(e + 16, cpu->gpr[REG_A3]);
          cpu->write32(e + 4, EV_DISABLED);
          v0 = 0xF1000000u | i;
          scanned = i + 1;
          break;
        }
        cost = 6 * scanned + 40;
        break;
      }
      case 9:
        cpu->write32(b + 4, EV_FREE);
        v0 = 1;
        cost = 36;
        break;
      case 11:
        v0 = test_event_at(cpu, plain, b);
        cost = 40;
        break;
      case 12:
        hle_event_set_status(cpu, table, EV_ENABLED);
        v0 = 1;
        cost = 40;
        break;
      case 13:
        hle_event_set_status(cpu, table, EV_DISABLED);
        v0 = 1;
        cost = 40;
        break;
    }
    cpu->gpr[REG_V0] = v0;
    charge(cost);
    log_call(0xB0u, f, cpu, v0, HLE_LOG_HANDLED, f == 7 ? reads_plain(cpu) : plain);
    return 1;
  }
  // Every dispatched PC comes here: the cheap flags first.
  if (!s_shell_skip_on || s_shell_skip_done) return 0;
  const BiosImageInfo* img = bios_active_image();
  uint32_t shell = img ? img->shell_entry_phys : 0;
  if (shell && address == shell && !boot_state_captured()) {
    s_shell_skip_done = 1;
    hle_hook_every_pc = 0;
    cpu->gpr[REG_V0] = 0;
    hle_log_call(shell, 0, cpu, 0, HLE_LOG_SHELL_SKIP);
    return 1;
  }
  return 0;
}
