/*
 * Runs a guest program either translated or interpreted on a freshly reset machine, then finds the
 * first place where two such runs differ. xcmp_run loads the executable, puts recorders in the CPU
 * context's store slots and takes a snapshot at each boundary. xcmp_compare later lines up the two
 * lists of snapshots and checks the final state and RAM. The saved slots, the store counters and
 * the text image are shared by the whole file and set afresh by a run, so runs must follow one
 * another and not overlap.
 */
#include "tests/translator/xlat_compare.h"

#include <cstdio>
#include <cstring>

#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/xlat_abi.h"
#include "tests/support/guest_code.h"

namespace {

// Guest stores as observable events: every write slot call is hashed in
// order, then forwarded to the bus.
GuestWrite32Fn s_w32;
GuestWrite16Fn s_w16;
GuestWrite8Fn s_w8;
// Set to zero at the start of a run and copied into each snapshot, so a snapshot sums up the
// stores made before it.
uint64_t s_stores, s_store_hash;

// Each store is mixed into the result of the one before, so the hash depends on order as well as
// content. The width lands on bits 60 to 62, over the top address bits, which tells a byte store
// from a word store of the same value.
void note_store(uint32_t addr, uint32_t width, uint32_t value) {
  s_stores++;
  uint64_t h = s_store_hash ^ (((uint64_t)addr << 32) | value) ^ ((uint64_t)width << 60);
  h *= 0x100000001B3ull;
  s_store_hash = h ^ (h >> 29);
}
void rec_w32(uint32_t a, uint32_t v) {
  note_store(a, 4, v);
  s_w32(a, v);
}
void rec_w16(uint32_t a, uint32_t v) {
  // Only the stored bits are hashed, so differing upper register bits do not make equal stores
  // look different. The bus still receives v whole.
  note_store(a, 2, v & 0xFFFF);
  s_w16(a, v);
}
void rec_w8(uint32_t a, uint32_t v) {
  note_store(a, 1, v & 0xFF);
  s_w8(a, v);
}

uint32_t hash_words(const uint32_t* w, int n) {
  uint32_t h = 2166136261u;
  for (int i = 0; i < n; i++) h = (h ^ w[i]) * 16777619u;
  return h;
}

XcmpSnapshot snapshot(const CpuContext& cpu) {
  XcmpSnapshot s{};
  s.pc = cpu.pc;
  memcpy(s.gpr, cpu.gpr, sizeof s.gpr);
  s.hi = cpu.hi;
  s.lo = cpu.lo;
  s.sr = cpu.cop0[COP0_SR];
  s.cause = cpu.cop0[COP0_CAUSE];
  s.epc = cpu.cop0[COP0_EPC];
  // The factor keeps the two halves apart: with a plain XOR, equal data and control registers
  // would cancel to zero.
  s.cop2_hash = hash_words(cpu.cop2_data, 32) ^ (hash_words(cpu.cop2_ctrl, 32) * 31u);
  s.cycles = sched_now();
  s.stores = s_stores;
  s.store_hash = s_store_hash;
  return s;
}

// The text image the code guard compares against; it must outlive the run.
std::vector<uint8_t> s_text;

// Start address of the range holding pc, or 0 without a table or a match. The mask drops the
// segment bits, and one unsigned comparison tests both ends: for a start of 0x80010000, pc
// 0x80010014 gives 0x14, while 0x8000FFFC wraps to 0x1FFFFFFC and falls outside.
uint32_t function_of(const GameCodeTable* t, uint32_t pc) {
  if (!t) return 0;
  for (uint32_t i = 0; i < t->range_count; i++) {
    const GameCodeRange& r = t->ranges[i];
    if (((pc - r.guest_start) & 0x1FFFFFFFu) < r.byte_length) return r.guest_start;
  }
  return 0;
}

std::string where(const GameCodeTable* t, uint32_t from, uint32_t to) {
  char buf[160];
  uint32_t fn = function_of(t, from);
  if (fn)
    snprintf(buf, sizeof buf, "in the code entered at 0x%08X (function 0x%08X), continuing at 0x%08X", from, fn, to);
  else
    snprintf(buf, sizeof buf, "in the code entered at 0x%08X, continuing at 0x%08X", from, to);
  return buf;
}

// The first differing field of two snapshots, or "".
std::string diff(const XcmpSnapshot& t, const XcmpSnapshot& i) {
  char buf[128];
  for (int r = 0; r < 32; r++)
    if (t.gpr[r] != i.gpr[r]) {
      snprintf(buf, sizeof buf, "r%d translated 0x%08X, interpreted 0x%08X", r, t.gpr[r], i.gpr[r]);
      return buf;
    }
  // Listed in order of reporting, after the general registers. Cycles come last, so a wrong value
  // or store is named before a mere timing difference.
  struct Field {
    const char* name;
    uint64_t a, b;
  } fields[] = {
      {"pc", t.pc, i.pc},
      {"hi", t.hi, i.hi},
      {"lo", t.lo, i.lo},
      {"SR", t.sr, i.sr},
      {"Cause", t.cause, i.cause},
      {"EPC", t.epc, i.epc},
      {"GTE registers (hash)", t.cop2_hash, i.cop2_hash},
      {"store count", t.stores, i.stores},
      {"stores (hash of address, width, value)", t.store_hash, i.store_hash},
      {"cycles", t.cycles, i.cycles},
  };
  for (const Field& f : fields)
    if (f.a != f.b) {
      snprintf(buf, sizeof buf, "%s translated 0x%llX, interpreted 0x%llX", f.name, (unsigned long long)f.a,
               (unsigned long long)f.b);
      return buf;
    }
  return "";
}

}  // namespace

// RAM, *load and *text are written only after all checks pass. The text follows a header of 0x800
// bytes, and the segment bits of its address are dropped to get the RAM offset.
uint32_t xcmp_load_exe(const char* path, uint32_t* load, std::vector<uint8_t>* text) {
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  std::vector<uint8_t> buf;
  uint8_t tmp[4096];
  size_t n;
  while ((n = fread(tmp, 1, sizeof tmp, f)) > 0) buf.insert(buf.end(), tmp, tmp + n);
  fclose(f);
  if (buf.size() < 0x800 || memcmp(buf.data(), "PS-X EXE", 8) != 0) return 0;
  // Little-endian word. The top byte is widened to unsigned before its shift, so a set high bit
  // does not go through a signed int.
  auto rd = [&](size_t o) { return buf[o] | buf[o + 1] << 8 | buf[o + 2] << 16 | (uint32_t)buf[o + 3] << 24; };
  uint32_t pc = rd(0x10), addr = rd(0x18), size = rd(0x1C);
  if (buf.size() < 0x800 + (size_t)size || ((addr & 0x1FFFFFFFu) + size) > g_mem.ram_size) return 0;
  memcpy(g_mem.ram + (addr & 0x1FFFFFFFu), buf.data() + 0x800, size);
  *load = addr;
  text->assign(buf.begin() + 0x800, buf.begin() + 0x800 + size);
  return pc;
}

XcmpRun xcmp_run(const XcmpProgram& prog, bool translated, uint64_t max_dispatches, XcmpSetup setup) {
  static CpuContext cpu;
  XcmpRun run{};
  guest_machine_reset(&cpu);
  uint32_t load = 0;
  uint32_t entry = xcmp_load_exe(prog.exe_path, &load, &s_text);
  if (!entry) {
    run.failure = std::string("cannot load ") + prog.exe_path;
    return run;
  }
  if (translated) {
    // As the program does for a title with translated code: the guard holds
    // the executable's bytes, the table is installed and RAM above the text
    // stays the interpreter's.
    bus_text_guard_arm(load & 0x1FFFFFFFu, s_text.data(), (uint32_t)s_text.size());
    dispatch_game_set_table(prog.table);
  }
  // The recorders forward to these saved functions, so they must be taken before the slots are
  // replaced.
  s_w32 = cpu.write32;
  s_w16 = cpu.write16;
  s_w8 = cpu.write8;
  cpu.write32 = rec_w32;
  cpu.write16 = rec_w16;
  cpu.write8 = rec_w8;
  s_stores = 0;
  s_store_hash = 0;
  // The entry function's final return then jumps to PC 0, which ends either loop below.
  cpu.gpr[REG_RA] = 0;
  cpu.gpr[REG_SP] = 0x801FFF00u;
  if (setup) setup(&cpu);

  uint32_t pc = entry;
  run.entry = entry;
  // insns_run keeps counting across runs, so this run's share is the difference at the end.
  const uint64_t insns_before = insns_run;
  if (translated) {
    while (pc != 0 && run.dispatches < max_dispatches) {
      if (!dispatch_host(&cpu, pc, 0)) {
        char buf[96];
        snprintf(buf, sizeof buf, "the dispatcher refused PC 0x%08X", pc);
        run.failure = buf;
        break;
      }
      run.dispatches++;
      run.snaps.push_back(snapshot(cpu));
      pc = cpu.pc;
    }
  } else {
    // The interpreter one instruction (or transfer with its delay slot) at a
    // time, with a boundary after every transfer: the host dispatcher would
    // keep going across transfers on pages that hold written data, and the
    // comparison needs every place translated code may leave.
    interp_abort.flag = 0;
    while (pc != 0 && run.dispatches < max_dispatches) {
      uint32_t w;
      memcpy(&w, g_mem.ram + (pc & 0x1FFFFFFFu & g_mem.ram_mask), 4);
      uint32_t next;
      int r = cpu_interpret_block(&cpu, pc, w, &next);
      if (interp_abort.flag) {
        char buf[128];
        snprintf(buf, sizeof buf, "the interpreter refused 0x%08X at PC 0x%08X (%s)", interp_abort.insn,
                 interp_abort.pc, interp_abort.reason ? interp_abort.reason : "?");
        run.failure = buf;
        break;
      }
      insns_run++;
      // Zero means no transfer took place: execution goes on at next without a snapshot and
      // without using up the budget.
      if (!r) {
        pc = next;
        continue;
      }
      // Done before the snapshot, so whatever it changes belongs to this boundary.
      if (g_exc.rfe_noted) exc_return_check(&cpu);
      run.dispatches++;
      run.snaps.push_back(snapshot(cpu));
      pc = cpu.pc;
    }
    // A load still waiting out its delay must reach its register before the last snapshot is
    // taken.
    interp_delayed_load_commit(&cpu);
  }
  run.interpreted_insns = insns_run - insns_before;
  run.finished = pc == 0 && run.failure.empty();
  if (pc != 0 && run.failure.empty()) run.failure = "the run did not return within its dispatch budget";
  run.last = snapshot(cpu);
  run.ram.assign(g_mem.ram, g_mem.ram + g_mem.ram_size);
  cpu.write32 = s_w32;
  cpu.write16 = s_w16;
  cpu.write8 = s_w8;
  // Taken out again so that a following interpreted run does not find translated code installed.
  dispatch_game_set_table(nullptr);
  return run;
}

std::string xcmp_compare(const XcmpRun& t, const XcmpRun& i, const GameCodeTable* table) {
  if (!t.failure.empty()) return "translated run: " + t.failure;
  if (!i.failure.empty()) return "interpreted run: " + i.failure;
  // The first interpreted boundary not yet used. A match moves it forward, so translated
  // boundaries must appear in the same order.
  size_t j = 0;
  uint32_t from = t.entry;
  for (size_t k = 0; k < t.snaps.size(); k++) {
    const XcmpSnapshot& s = t.snaps[k];
    // The interpreted boundary that matches: same PC, same number of stores
    // (a loop may pass the same PC again before the translated body leaves).
    size_t m = j, exact = i.snaps.size(), first = i.snaps.size();
    for (; m < i.snaps.size(); m++) {
      if (i.snaps[m].pc != s.pc) continue;
      if (first == i.snaps.size()) first = m;
      // If the interpreter passes this PC with 3, 4 and 5 stores and the translated body leaves
      // with 5, the third pass is the one to compare.
      if (i.snaps[m].stores == s.stores) {
        exact = m;
        break;
      }
    }
    // Without an equal store count the first pass at this PC is used, so the report names a
    // differing field instead of an unreached address.
    size_t pick = exact < i.snaps.size() ? exact : first;
    if (pick == i.snaps.size()) {
      char buf[96];
      snprintf(buf, sizeof buf, "translated code continued at 0x%08X, which the interpreted run never reached",
               s.pc);
      return where(table, from, s.pc) + ": " + buf;
    }
    std::string d = diff(s, i.snaps[pick]);
    if (!d.empty()) return where(table, from, s.pc) + ": " + d;
    from = s.pc;
    j = pick + 1;
  }
  // Boundaries the interpreter passed after the last match are not compared; this check and the
  // RAM bytes cover the end.
  std::string d = diff(t.last, i.last);
  if (!d.empty()) return "at the end: " + d;
  if (t.ram.size() != i.ram.size()) return "at the end: RAM sizes differ";
  for (size_t a = 0; a < t.ram.size(); a++)
    if (t.ram[a] != i.ram[a]) {
      char buf[128];
      snprintf(buf, sizeof buf, "at the end: RAM byte 0x%06zX translated 0x%02X, interpreted 0x%02X", a, t.ram[a],
               i.ram[a]);
      return buf;
    }
  return "";
}
