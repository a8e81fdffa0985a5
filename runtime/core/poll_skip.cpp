#include "runtime/core/poll_skip.h"

#include <cstring>

#include <emmintrin.h>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/bus_inline.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/bus/device_ports.h"
#include "runtime/bus/io.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/translated_runtime.h"
#include "runtime/core/wait_skip.h"
#include "sio/sio.h"

namespace {

enum : uint32_t {
  // Confirmed identical passes before a skip (the first passes of a wait
  // still differ in cycles: cache fills, the first catch-up).
  kConfirmations = 3,
  kMaxPassCycles = 4096,
  kMaxSkipCycles = 0x10000000u,
  // The instructions a pass's path may have, and the ones its verdict keeps.
  kPathSteps = 96,
  kPathWords = 48,
};

// The drive's index store a pass may make before its read (the BIOS selects
// the register again on every pass): the same index each time, so it changes
// nothing but the counts and the trace, which its replay repeats.
struct IndexStore {
  uint32_t pc, width, value;
  uint32_t lead;  // cycles from the store to the read, as the trace shows them
};

struct PollTrack {
  CpuContext snap;
  uint64_t cycle, stores, io;
  uint32_t vaddr, size, rt, mask, value;
  int valid;
  uint32_t period;
  int32_t reg;
  int store;  // the candidate's passes make the index store
  IndexStore st;
  uint32_t repeats;
  // The countdown's path verdict for the candidate (-1 none, 0 or 1) and the
  // words it followed: kept while they read the same.
  int verdict;
  uint32_t path_words;
  uint32_t path_pc[kPathWords], path_word[kPathWords];
};

PollTrack s_track;
PollSkipStats s_stats;

// The registers whose value only device events change and whose read changes
// nothing a later read of it sees: the drive's status and interrupt
// registers, a DMA channel's control word, the serial port's status (its
// acknowledge hold, which reads count down, must be over) and I_STAT (whose
// reads tick the serial port, which moves nothing while no interrupt
// countdown runs).
bool steady_register(uint32_t p, uint32_t size) {
  if (p == 0x1F801800u || p == 0x1F801803u) return size == 1;
  if (p - 0x1F801080u <= 0x6Fu) return (p & 0xFu) == 8 && size == 4;
  if (p - 0x1F801070u <= 3u) return (p & (size - 1)) == 0 && !device_ports.sio_reads_move_events();
  if (p == 0x1F801044u) return size != 1 && g_sio.ack_hold_reads == 0 && !device_ports.sio_reads_move_events();
  return false;
}

uint32_t read_again(uint32_t p, uint32_t size) {
  if (size == 4) return bus_io_read32(p);
  if (size == 2) return bus_io_read16(p);
  return bus_io_read8(p);
}

// A word of code or data as bus_peek32 reads it, RAM directly: the skip reads
// the loop's words often.
inline bool word_at(uint32_t addr, uint32_t* w) {
  const uint32_t p = addr & 0x1FFFFFFFu;
  if (addr < 0xC0000000u && !(addr & 3) && p < 0x800000u && (p & g_mem.ram_mask) + 4 <= g_mem.ram_size) {
    memcpy(w, g_mem.ram + (p & g_mem.ram_mask), 4);
    return true;
  }
  return bus_peek32(addr, w) != 0;
}

// The deadline the last catch-up computed still holds: no access since may
// have moved an event, so every device stands still until it.
bool deadline_known() {
  const SchedState& s = g_sched;
  return s.fresh_deadline != 0 && s.fresh_deadline == s.deadline && s.pending == 0 && sched_now_inline() < s.deadline;
}

// The uses of a countdown that keep the passes identical: its decrement by
// 1 and tests against zero or of its sign (which a skip never crosses).
bool countdown_use_ok(uint32_t w, uint32_t r) {
  const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
  if (op == 9) return rs == r && rt == r && (w & 0xFFFF) == 0xFFFF;
  if (op == 4 || op == 5) return (rs == r && rt == 0) || (rs == 0 && rt == r);
  if (op == 1 || op == 6 || op == 7) return rs == r;
  return false;
}

// The registers an instruction reads (bit r for register r).
uint32_t sources(uint32_t w) {
  const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
  uint32_t m;
  switch (op) {
    case 0: {
      const uint32_t f = w & 63;
      if (f <= 3) m = 1u << rt;
      else if (f == 8 || f == 9 || f == 17 || f == 19) m = 1u << rs;
      else if (f == 12 || f == 13 || f == 16 || f == 18) m = 0;
      else m = (1u << rs) | (1u << rt);
      break;
    }
    case 1: case 6: case 7: m = 1u << rs; break;
    case 2: case 3: case 15: m = 0; break;
    case 8: case 9: case 10: case 11: case 12: case 13: case 14: m = 1u << rs; break;
    case 32: case 33: case 35: case 36: case 37: m = 1u << rs; break;
    default: m = (1u << rs) | (1u << rt); break;
  }
  return m & ~1u;
}

// One pass of the loop followed from just after its load, on the registers
// the read found and the value it read, until it comes back to the load: the
// path every skipped pass takes (nothing it reads changes: no store but the
// drive's index store, no other device access, RAM as it stands). The
// countdown may only be counted and tested on it, which no skipped pass
// changes the outcome of. A path this cannot follow skips nothing.
bool pass_path_counts_only(const CpuContext* cpu, uint32_t load_pc, uint32_t reg) {
  uint32_t g[32];
  memcpy(g, cpu->gpr, sizeof g);
  g[s_track.rt] = s_track.value;
  uint32_t pc = load_pc + 4, branch_to = 0;
  int in_slot = 0;
  uint32_t prev_load = s_track.rt;  // the register the instruction before loaded, 0 = none
  for (uint32_t n = 0; n < kPathSteps; n++) {
    if (pc == load_pc && !in_slot) return true;
    uint32_t w;
    if ((pc & 3) || !word_at(pc, &w)) return false;
    if (s_track.path_words < kPathWords) {
      s_track.path_pc[s_track.path_words] = pc;
      s_track.path_word[s_track.path_words] = w;
    }
    s_track.path_words++;
    const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
    const uint32_t simm = (uint32_t)(int32_t)(int16_t)(w & 0xFFFF), uimm = w & 0xFFFF;
    const uint32_t a = g[rs], b = g[rt];
    if ((sources(w) >> reg & 1) && !countdown_use_ok(w, reg)) return false;
    // The instruction after a load neither reads nor writes its register.
    if (prev_load && (sources(w) >> prev_load & 1)) return false;
    const uint32_t loaded = prev_load;
    prev_load = 0;
    uint32_t dest = 0, val = 0, target = 0;
    int jump = 0;
    switch (op) {
      case 0: {
        const uint32_t f = w & 63, sh = (w >> 6) & 31;
        dest = rd;
        if (f == 0) val = b << sh;
        else if (f == 2) val = b >> sh;
        else if (f == 3) val = (uint32_t)((int32_t)b >> sh);
        else if (f == 4) val = b << (a & 31);
        else if (f == 6) val = b >> (a & 31);
        else if (f == 7) val = (uint32_t)((int32_t)b >> (a & 31));
        else if (f == 8 || f == 9) { jump = 1; target = a; if (f == 9) val = pc + 8; else dest = 0; }
        else if (f == 33 || (f == 32 && !__builtin_add_overflow((int32_t)a, (int32_t)b, (int32_t*)&val))) val = a + b;
        else if (f == 35 || (f == 34 && !__builtin_sub_overflow((int32_t)a, (int32_t)b, (int32_t*)&val))) val = a - b;
        else if (f == 36) val = a & b;
        else if (f == 37) val = a | b;
        else if (f == 38) val = a ^ b;
        else if (f == 39) val = ~(a | b);
        else if (f == 42) val = (int32_t)a < (int32_t)b;
        else if (f == 43) val = a < b;
        else return false;
        break;
      }
      case 1:
        if (rt != 0 && rt != 1) return false;
        jump = ((int32_t)a < 0) == (rt == 0);
        target = pc + 4 + (simm << 2);
        break;
      case 2: case 3:
        jump = 1;
        target = ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
        if (op == 3) { dest = 31; val = pc + 8; }
        break;
      case 4: case 5: case 6: case 7:
        jump = op == 4 ? a == b : op == 5 ? a != b : op == 6 ? (int32_t)a <= 0 : (int32_t)a > 0;
        target = pc + 4 + (simm << 2);
        break;
      case 8:
        if (__builtin_add_overflow((int32_t)a, (int32_t)simm, (int32_t*)&val)) return false;
        dest = rt;
        break;
      case 9: dest = rt; val = a + simm; break;
      case 10: dest = rt; val = (int32_t)a < (int32_t)simm; break;
      case 11: dest = rt; val = a < simm; break;
      case 12: dest = rt; val = a & uimm; break;
      case 13: dest = rt; val = a | uimm; break;
      case 14: dest = rt; val = a ^ uimm; break;
      case 15: dest = rt; val = uimm << 16; break;
      case 32: case 33: case 35: case 36: case 37: {
        // Only RAM, which nothing writes while the loop waits.
        const uint32_t addr = a + simm, ph = addr & 0x1FFFFFFFu;
        const uint32_t size = (op == 35) ? 4 : (op == 33 || op == 37) ? 2 : 1;
        uint32_t word;
        if (addr >= 0xC0000000u || ph >= 0x800000u || (addr & (size - 1)) || !word_at(addr & ~3u, &word))
          return false;
        const uint32_t v = word >> (8 * (addr & 3));
        val = op == 35 ? v : op == 33 ? (uint32_t)(int32_t)(int16_t)v : op == 37 ? (v & 0xFFFF)
            : op == 32 ? (uint32_t)(int32_t)(int8_t)v : (v & 0xFF);
        dest = rt;
        prev_load = rt;
        break;
      }
      case 40: case 41: case 43:
        // The drive's index store the pass makes, and only that.
        if (!s_track.store || ((pc ^ s_track.st.pc) & 0x1FFFFFFFu)) return false;
        break;
      default:
        return false;
    }
    if (loaded && dest == loaded) return false;
    if (dest) g[dest] = val;
    if (in_slot) {
      if (jump) return false;  // a jump in a delay slot
      pc = branch_to;
      in_slot = 0;
    } else if (op == 0 ? ((w & 63) == 8 || (w & 63) == 9) : (op >= 1 && op <= 7)) {
      branch_to = jump ? target : pc + 8;
      pc += 4;
      in_slot = 1;
    } else {
      pc += 4;
    }
  }
  return false;
}

// A cached word whose fields below the opcode are the load's, or (valid not
// 0) a line whose cached words the search left to be read one by one.
struct CachedCopy {
  uint32_t addr, word;  // the word's address and value, or the index of the line's first tag
  uint32_t valid;       // the line's cached words, a bit each
};

// The cached copies of the load's fields, in the cache's order (the search
// runs apart from the path tests, with nothing but the scan in its loop).
// A line's tags are tested at once: a line with none of its words cached
// (a tag holds its word's PC) is passed over. A line cached whole from RAM
// (its four tags valid and in a row) has its words compared at once; the
// others word by word. The whole RAM mirror lies inside the RAM buffer (it
// always does), so a line below 8 MiB in KUSEG, KSEG0 or KSEG1 reads as whole
// words.
__attribute__((noinline)) uint32_t cached_copies(uint32_t want, CachedCopy out[ICACHE_WORDS]) {
  const __m128i lane = _mm_set_epi32(12, 8, 4, 0), fields = _mm_set1_epi32(0x03FFFFFF), wanted = _mm_set1_epi32((int)want);
  const __m128i low12 = _mm_set1_epi32(0xFFF), line_step = _mm_set1_epi32(16);
  const uint8_t* const ram = g_mem.ram;
  const uint32_t ram_mask = g_mem.ram_mask;
  const bool mirror_inside = (uint64_t)ram_mask + 1 <= g_mem.ram_size;
  uint32_t n = 0;
  __m128i slot = lane;  // the low 12 bits of the line's four PCs
  for (uint32_t line = 0; line < ICACHE_WORDS / 4; line++) {
    const uint32_t* t = &icache_tag_table[4 * line];
    const __m128i tags = _mm_loadu_si128((const __m128i*)t);
    const uint32_t valid = (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(tags, low12), slot)));
    slot = _mm_add_epi32(slot, line_step);
    if (valid == 0) continue;
    const uint32_t a0 = t[0];
    // Below 0xC0000000, in the RAM's 8 MiB, the four tags in a row.
    if (valid == 0xF && (a0 & 0x1F800000u) == 0 && a0 < 0xC0000000u && mirror_inside &&
        _mm_movemask_epi8(_mm_cmpeq_epi32(tags, _mm_add_epi32(_mm_set1_epi32((int)a0), lane))) == 0xFFFF) {
      const uint8_t* words_at = ram + (a0 & ram_mask);
      const __m128i words = _mm_loadu_si128((const __m128i*)words_at);
      uint32_t hits = (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(words, fields), wanted)));
      for (; hits; hits &= hits - 1) {
        const uint32_t j = (uint32_t)__builtin_ctz(hits);
        out[n].addr = a0 + 4 * j;
        memcpy(&out[n].word, words_at + 4 * j, 4);
        out[n].valid = 0;
        n++;
      }
      continue;
    }
    // Read word by word after the scan, which so calls nothing.
    out[n].addr = 4 * line;
    out[n].valid = valid;
    n++;
  }
  return n;
}

// The loop's load among the cached instructions (the loop fetched it in its
// last pass; the words are read afresh, code may have changed): every cached
// copy must pass the path test, and none cached (uncached code, the cache
// model off) skips nothing.
bool countdown_only_counted(const CpuContext* cpu, uint32_t reg) {
  if (s_track.mask == 0 || (s_track.mask & (s_track.mask - 1))) return false;
  const uint32_t rs = (uint32_t)__builtin_ctz(s_track.mask);
  const uint32_t imm = s_track.vaddr - cpu->gpr[rs];
  if ((uint32_t)((int32_t)(int16_t)imm) != imm) return false;
  const uint32_t ops = s_track.size == 1 ? (0x20u | 0x24u << 8) : s_track.size == 2 ? (0x21u | 0x25u << 8) : 0x23u;
  const uint32_t want = rs << 21 | s_track.rt << 16 | (imm & 0xFFFF);
  CachedCopy copies[ICACHE_WORDS];
  const uint32_t n = cached_copies(want, copies);
  int found = 0;
  auto copy_ok = [&](uint32_t a, uint32_t w) {
    if ((w >> 26) != (ops & 0xFF) && (w >> 26) != (ops >> 8)) return true;
    if (!pass_path_counts_only(cpu, a, reg)) return false;
    found = 1;
    return true;
  };
  for (uint32_t i = 0; i < n; i++) {
    const CachedCopy& c = copies[i];
    if (c.valid == 0) {
      if (!copy_ok(c.addr, c.word)) return false;
      continue;
    }
    for (uint32_t left = c.valid; left; left &= left - 1) {
      const uint32_t a = icache_tag_table[c.addr + (uint32_t)__builtin_ctz(left)];
      uint32_t w;
      if (!word_at(a, &w) || (w & 0x03FFFFFFu) != want) continue;
      if (!copy_ok(a, w)) return false;
    }
  }
  return found;
}

// The verdict taken once for the candidate, while the words its paths
// followed (and the load among them) read the same; a refusal stands until
// the candidate changes.
bool path_unchanged() {
  if (s_track.path_words > kPathWords) return false;
  for (uint32_t i = 0; i < s_track.path_words; i++) {
    uint32_t w;
    if (!word_at(s_track.path_pc[i], &w) || w != s_track.path_word[i]) return false;
  }
  return true;
}

bool countdown_verdict(const CpuContext* cpu, uint32_t reg) {
  if (s_track.verdict == 0) return false;
  if (s_track.verdict == 1 && path_unchanged()) return true;
  s_track.path_words = 0;
  s_track.verdict = countdown_only_counted(cpu, reg) ? 1 : 0;
  return s_track.verdict == 1;
}

// The one store since the last read was the drive's index store of the index
// already selected, made by the instruction at last_store_pc; its replay
// takes the width from that instruction and the value the trace recorded.
bool index_store_seen(const CpuContext* cpu, uint32_t period, IndexStore* out) {
  const CdromTraceEntry* before = cdrom_trace_recent(1);
  if (!before) return false;
  const CdromTraceEntry& w = *before;
  const CdromTraceEntry& r = *cdrom_trace_recent(0);
  if (r.kind != 'R' || r.addr != (s_track.vaddr & 0x1FFFFFFFu) || w.kind != 'W' || w.addr != 0x1F801800u || w.index != (w.val & 3) || r.index != w.index)
    return false;
  uint32_t word;
  if (!bus_peek32(last_store_pc, &word)) return false;
  const uint32_t op = word >> 26, rs = (word >> 21) & 31, rt = (word >> 16) & 31;
  if (op != 0x28 && op != 0x29 && op != 0x2B) return false;
  if (((cpu->gpr[rs] + (uint32_t)(int32_t)(int16_t)(word & 0xFFFF)) & 0x1FFFFFFFu) != 0x1F801800u) return false;
  if ((cpu->gpr[rt] & 0xFF) != w.val) return false;
  // Only the time to the drive's pending second response tells when the
  // store was; with none pending its time shows nowhere.
  uint32_t lead = 0;
  if (w.pending) {
    if (!r.pending || w.cycles_to_second < r.cycles_to_second) return false;
    lead = w.cycles_to_second - r.cycles_to_second;
  }
  if (lead > period) return false;
  out->pc = last_store_pc;
  out->width = op == 0x28 ? 1 : op == 0x29 ? 2 : 4;
  out->value = cpu->gpr[rt];
  out->lead = lead;
  return true;
}

void store_again(CpuContext* cpu, const IndexStore& st) {
  if (st.width == 1) cpu->write8(0x1F801800u, st.value & 0xFF);
  else if (st.width == 2) cpu->write16(0x1F801800u, st.value & 0xFFFF);
  else cpu->write32(0x1F801800u, st.value);
}

// The passes after the first, taken at once where the bus would take each the
// plain way (no layer, observer or watch between, the console's own devices
// and the deadline still the known one): the counts, the drive's trace
// entries and the clock they would leave, and the (empty) debug hooks' calls.
// The first pass, taken through the bus, showed the register reads the same.
bool passes_at_once(CpuContext* cpu, uint32_t p, uint32_t period, uint32_t lead, uint64_t passes) {
  const bool drive = (p & ~3u) == 0x1F801800u, serial = p == 0x1F801044u, istat = p - 0x1F801070u <= 3u;
  if (drive ? device_ports.cdrom_read_register != cdrom_read_register
      : serial ? device_ports.sio_read_register != sio_read_register || !steady_register(p, s_track.size)
      : istat  ? device_ports.sio_tick != sio_tick || device_ports.sio_reads_move_events != sio_reads_move_events ||
                     !steady_register(p, s_track.size)
               : p - 0x1F801080u > 0x6Fu)
    return false;
  if (s_track.store &&
      (s_track.st.width != 1 || cpu->write8 != bus_write8 || device_ports.cdrom_write_register != cdrom_write_register ||
       !bus_ram_store_state_plain()))
    return false;
  if (!deadline_known() || g_sched.in_catch_up || sched_now_inline() + passes * period >= g_sched.deadline) return false;
  const uint64_t first_read = sched_now_inline() + period;
  if (drive) {
    cdrom_poll_passes(p, s_track.value, s_track.store, s_track.st.value, first_read, period, lead, passes);
  } else if (serial) {
    sio_status_reads((uint32_t)passes);
  } else if (p == 0x1F8010A8u) {
    dma_gpu_note_chcr_read(passes);  // the GPU channel's control word
  }
  void (*const write_hook)(uint32_t) = machine_hooks.dbg_mmio_write_hook;
  void (*const read_hook)(uint32_t, uint32_t, int) = machine_hooks.dbg_mmio_read_hook;
  const uint32_t value = s_track.value;
  const int size = (int)s_track.size;
  if (s_track.store) {
    for (uint64_t i = 0; i < passes; i++) {
      write_hook(0x1F801800u);
      read_hook(p, value, size);
    }
  } else {
    for (uint64_t i = 0; i < passes; i++) read_hook(p, value, size);
  }
  g_irq.io_access_count += passes * (s_track.store ? 2 : 1);
  if (s_track.store) g_bus.store_count += passes;
  sched_charge_now((uint32_t)(passes * period));
  return true;
}

// take_context: the snapshot is stale (the pass compare took it otherwise).
void note(const CpuContext* cpu, uint32_t vaddr, uint32_t size, uint32_t rt, uint32_t mask, uint32_t value,
          bool take_context) {
  if (take_context) wait_skip_snap(&s_track.snap, cpu);
  s_track.cycle = sched_now_inline();
  s_track.stores = g_bus.store_count;
  s_track.io = g_irq.io_access_count;
  s_track.vaddr = vaddr;
  s_track.size = size;
  s_track.rt = rt;
  s_track.mask = mask;
  s_track.value = value;
  s_track.valid = 1;
}

void forget() {
  s_track.verdict = -1;
  s_track.path_words = 0;
  s_track.period = 0;
  s_track.reg = -2;
  s_track.store = 0;
  s_track.repeats = 0;
}

uint32_t try_skip(CpuContext* cpu, uint32_t p, uint32_t period, int32_t reg, uint32_t* value) {
  // No interrupt may be taken: none pending, or the CPU takes none (a poll
  // inside an interrupt handler, which the pad exchange of the VBlank's is).
  const uint32_t sr = cpu->cop0[COP0_SR];
  if ((sr & 1) && (((g_irq.i_stat & g_irq.i_mask) && (sr & 0x400u)) || (sr & cpu->cop0[COP0_CAUSE] & 0x300u)))
    return 0;
  if (!deadline_known()) return 0;
  const uint64_t now = sched_now_inline();
  if (cpu->hilo_ready > now || cpu->gte_ready > now) return 0;
  // The pass after the last skipped one must end before the deadline too.
  uint64_t k = (g_sched.deadline - now - 1) / period;
  if (k < 2) return 0;
  k -= 1;
  if (reg > 0) {
    // The count stays above zero: the loop's own test decides at zero.
    const uint32_t v = cpu->gpr[reg];
    if (v == 0) return 0;
    if (v - 1 < k) k = v - 1;
    // Nor does its sign change, which a test on it may read.
    if (v >= 0x80000000u && v - 0x80000000u < k) k = v - 0x80000000u;
  }
  if (k * period > kMaxSkipCycles) k = kMaxSkipCycles / period;
  // Every 1024th serial access serves the debug server; that pass runs itself.
  if (p == 0x1F801044u) {
    const uint32_t left = 1023u - (g_sio.access_count % 1024u);
    if (left < k) k = left;
  }
  if (k == 0) return 0;
  if (reg > 0 && !countdown_verdict(cpu, (uint32_t)reg)) return 0;
  // The idle skip's tracking: a visit since the last read noted the counts
  // the passes would have moved on.
  const uint64_t io_pass = s_track.store ? 2 : 1;
  const bool idle_noted = g_idle.io_count >= g_irq.io_access_count - io_pass && g_idle.io_count < g_irq.io_access_count;
  const uint32_t lead = s_track.store ? s_track.st.lead : 0;
  for (uint64_t i = 0; i < k; i++) {
    if (i == 1 && passes_at_once(cpu, p, period, lead, k - 1)) break;
    if (s_track.store) {
      sched_charge_now(period - lead);
      store_again(cpu, s_track.st);
      sched_charge_now(lead);
    } else {
      sched_charge_now(period);
    }
    const uint32_t v = read_again(p, s_track.size);
    if (v != s_track.value) {
      // Never expected: the register moved without an event. That pass goes
      // on with what it read.
      *value = v;
      k = i + 1;
      break;
    }
  }
  if (idle_noted) {
    g_idle.io_count += k * io_pass;
    if (s_track.store) g_idle.store_count += k;
  }
  if (reg > 0) cpu->gpr[reg] -= (uint32_t)k;
  s_stats.skips++;
  s_stats.passes += k;
  s_stats.cycles += k * period;
  return (uint32_t)k;
}

}  // namespace

uint32_t poll_skip_visit(CpuContext* cpu, uint32_t vaddr, uint32_t size, uint32_t rt, uint32_t mask, uint32_t value) {
  const uint32_t p = vaddr & 0x1FFFFFFFu;
  if (!steady_register(p, size) || !wait_skip_switch_on()) {
    s_track.valid = 0;
    return value;
  }
  if (!wait_skip_machine_plain(1)) {
    s_track.valid = 0;
    forget();
    return value;
  }
  const uint64_t now = sched_now_inline();
  const uint64_t stores = g_bus.store_count - s_track.stores, io = g_irq.io_access_count - s_track.io;
  if (!s_track.valid || s_track.vaddr != vaddr || s_track.size != size || s_track.rt != rt || s_track.mask != mask ||
      s_track.value != value || stores > 1 || io != 1 + stores || now <= s_track.cycle) {
    forget();
    note(cpu, vaddr, size, rt, mask, value, true);
    return value;
  }
  const uint64_t d = now - s_track.cycle;
  // The load-delay state is the read's own and differs; from the pipeline
  // timers on the context must be equal.
  const int32_t reg = wait_skip_pass_change(cpu, &s_track.snap, offsetof(CpuContext, hilo_ready));
  IndexStore st{};
  bool tried = false;  // a skip's attempt may move the registers after the compare took them
  if (reg == -2 || d > kMaxPassCycles || (stores && (p & ~3u) != 0x1F801800u) ||
      (stores && !index_store_seen(cpu, (uint32_t)d, &st))) {
    forget();
  } else if (s_track.period == d && s_track.reg == reg && s_track.store == (int)stores &&
             (!stores || memcmp(&s_track.st, &st, sizeof st) == 0)) {
    if (++s_track.repeats >= kConfirmations && (tried = true, try_skip(cpu, p, (uint32_t)d, reg, &value))) {
      s_track.repeats = 0;
      // The clock, a register and the idle skip's counts moved: a translated
      // body answers its gate again rather than keep it across this read.
      bus_gate_note.moved = 1;
    }
  } else {
    s_track.period = (uint32_t)d;
    s_track.reg = reg;
    s_track.store = (int)stores;
    s_track.st = st;
    s_track.repeats = 1;
  }
  note(cpu, vaddr, size, rt, mask, value, tried);
  return value;
}

void poll_skip_reset() {
  memset(&s_track, 0, sizeof s_track);
  forget();
}

PollSkipStats poll_skip_stats() { return s_stats; }
