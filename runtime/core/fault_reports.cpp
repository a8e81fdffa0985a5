#include "runtime/core/fault_reports.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "app/fatal.h"
#include "platform/env.h"
#include "runtime/bus/memory.h"
#include "debug/dbg_hooks.h"
#include "runtime/config/guest_sites.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/translated_runtime.h"
#include "platform/file_io.h"

namespace {

int s_fail_fast = -1;
int s_adel_hits = 0;

// Appends to a bounded text; never overflows.
struct Text {
  char* buf;
  size_t cap, len;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len + 1 >= cap) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, cap - len, fmt, ap);
    va_end(ap);
    if (n > 0) len += (size_t)n < cap - len ? (size_t)n : cap - len - 1;
  }
};

inline uint32_t sx16(uint32_t w) { return (uint32_t)(int32_t)(int16_t)w; }

[[noreturn]] void misaligned_report(CpuContext* cpu, uint32_t pc, uint32_t key) {
  static char buf[16384];
  Text t{buf, sizeof buf, 0};
  const uint32_t* g = cpu->gpr;
  t.add("DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
        "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n  $v0:          0x%08X\n"
        "  $a0:          0x%08X\n  $a1:          0x%08X\n  $a2:          0x%08X\n  $a3:          0x%08X\n"
        "  COP0_EPC:     0x%08X\n  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
        pc, pc & ~3u, key, cpu->pc, g[31], g[25], g[2], g[4], g[5], g[6], g[7], cpu->cop0[COP0_EPC],
        cpu->cop0[COP0_SR], cpu->cop0[COP0_CAUSE]);
  uint64_t total = machine_hooks.dbg_dispatch_tail_total();
  int n = total < 32 ? (int)total : 32;
  t.add("\n  dispatch_tail (last %d of %llu):\n", n, (unsigned long long)total);
  for (int i = 0; i < n && t.len <= 16336; i++)
    t.add("    [%3d] 0x%08X\n", i,
          machine_hooks.dbg_dispatch_tail_at((uint32_t)((total - (uint64_t)n + (uint64_t)i) & 0xFFFF)));
  for (uint32_t value : {pc, pc & ~3u}) {
    t.add("\n  RAM scan for 0x%08X:\n", value);
    int found = 0;
    for (uint32_t off = 0; off + 4 <= g_mem.ram_size; off += 4) {
      uint32_t w = g_mem.ram[off] | (uint32_t)g_mem.ram[off + 1] << 8 | (uint32_t)g_mem.ram[off + 2] << 16 |
                   (uint32_t)g_mem.ram[off + 3] << 24;
      if (w != value) continue;
      if (found < 16 && t.len <= 16319) t.add("    RAM[0x%08X] = 0x%08X\n", 0x80000000u + off, value);
      found++;
    }
    if (!found) t.add("    (not found in live PSX RAM)\n");
  }
  fputs(buf, stderr);
  fflush(stderr);
  hle_fatal(buf);
}

}  // namespace

void fault_reports_forget_env() { s_fail_fast = -1; }

void exc_break(CpuContext*, uint32_t code, uint32_t pc) {
  char buf[128];
  snprintf(buf, sizeof buf, "BREAK @ PC=0x%08X, code=0x%05X", pc, code);
  hle_fatal(buf);
}

// Translated bodies clear the context's pc on entry, so a zero pc would name
// no instruction: the report then also names the body being run.
void exc_overflow(CpuContext* cpu) {
  char buf[96];
  if (cpu->pc != 0)
    snprintf(buf, sizeof buf, "OVERFLOW @ PC=0x%08X", cpu->pc);
  else
    snprintf(buf, sizeof buf, "OVERFLOW @ PC=0x%08X (in body 0x%08X)", cpu->pc, cur_body_pc);
  hle_fatal(buf);
}

void exc_address_error(CpuContext* cpu, uint32_t addr, uint32_t pc) {
  char buf[1024];
  Text t{buf, sizeof buf, 0};
  const uint32_t* g = cpu->gpr;
  t.add("ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n ", addr, pc, g[31], g[2],
        g[4], g[25], ++s_adel_hits);
  const TitleGuestSites* title = guest_sites_title();
  if (title->callback_table) {
    t.add(" Callback table at 0x%08X:", title->callback_table);
    for (uint32_t i = 0; i < title->callback_count; i++)
      t.add(" [%u]=0x%08X", i, cpu->read32(title->callback_table + 4u * i));
    t.add("\n  Mask=0x%08X", cpu->read32(title->callback_mask));
  }
  t.add(" s0=0x%08X s1=0x%08X s2=0x%08X", g[16], g[17], g[18]);
  FILE* f = platform_fopen_for_write("psx_crash.txt", PLATFORM_WRITE_TRUNCATE, nullptr, 0);
  if (f) {
    fprintf(f, "%s\n", buf);
    fclose(f);
  }
  app_fatal(buf);
  abort();
}

int dispatch_trampoline_target(CpuContext* cpu, uint32_t pc, uint32_t* target) {
  uint32_t w0 = cpu->read32(pc), w1 = cpu->read32(pc + 4), w2 = cpu->read32(pc + 8);
  uint32_t op = w0 >> 26, rs = (w0 >> 21) & 31, rt = (w0 >> 16) & 31;
  if (op == 0 && (w0 & 63) == 8) {
    *target = cpu->gpr[rs];
    return 1;
  }
  if (op == 2) {
    *target = (pc & 0xF0000000u) + ((w0 & 0x3FFFFFFu) << 2);
    return 1;
  }
  if (op == 9 && rs == 0) {
    if ((w1 & 0xFC1FFFFFu) != 8 || ((w1 >> 21) & 31) != rt) return 0;
    *target = sx16(w0);
    if ((w2 & 0xFFE00000u) == 0x24000000u) {
      uint32_t r2 = (w2 >> 16) & 31;
      if (r2) cpu->gpr[r2] = sx16(w2);
    }
    return 1;
  }
  if (op != 15) return 0;
  uint32_t r = rt;
  uint32_t v = (w0 & 0xFFFF) << 16;
  uint32_t op1 = w1 >> 26;
  if ((op1 != 13 && op1 != 9) || ((w1 >> 21) & 31) != r || ((w1 >> 16) & 31) != r) return 0;
  v = op1 == 13 ? (v | (w1 & 0xFFFF)) : v + sx16(w1);
  if (w2 == (0x00000008u | (r << 21))) {
    *target = v;
    return 1;
  }
  uint32_t w3 = cpu->read32(pc + 12), w4 = cpu->read32(pc + 16), w5 = cpu->read32(pc + 20);
  if (w5 == 0) w5 = cpu->read32(pc + 24);
  if ((w2 & 0xFC0007FFu) != 0x80) return 0;
  uint32_t sll_rd = (w2 >> 11) & 31, sll_rt = (w2 >> 16) & 31;
  if ((w3 & 0xFC0007FEu) != 0x20 || ((w3 >> 21) & 31) != r || ((w3 >> 16) & 31) != sll_rd ||
      ((w3 >> 11) & 31) != r)
    return 0;
  if ((w4 & 0xFFFF0000u) != (0x8C000000u | (r * 0x210000u))) return 0;
  if (w5 != (0x00000008u | (r << 21))) return 0;
  *target = cpu->read32(v + 4 * cpu->gpr[sll_rt]);
  return 1;
}

void dispatch_unknown(CpuContext* cpu, uint32_t pc, uint32_t key) {
  if (pc == EXC_SENTINEL_EPC) {
    if (exc_in_handler()) {
      cpu->pc = 0;
      exc_unwind_to_delivery();
    }
    g_hostd.reach_traps++;
    g_hostd.reach_async = async_rfe_resume_pc;
    if (async_rfe_resume_pc) {
      g_hostd.async_rfe_fire++;
      cpu->pc = async_rfe_resume_pc;
      return;
    }
  } else if (pc == 0) {
    g_hle.last_switch_kind = SWITCH_KIND_UNKNOWN_DISPATCH;
    cpu->pc = 0;
    return;
  }
  if (key == 0xE10) {
    cpu->pc = 0;
    return;
  }
  if (pc & 3) misaligned_report(cpu, pc, key);
  uint32_t target;
  if (dispatch_trampoline_target(cpu, pc, &target)) {
    cpu->pc = target;
    return;
  }
  const uint32_t* g = cpu->gpr;
  machine_hooks.dbg_unknown_dispatch_record(pc, key, g[31], g[4], g[5]);
  if (env_default_on("PSX_FAIL_FAST_UNKNOWN_DISPATCH", &s_fail_fast)) {
    machine_hooks.app_write_run_report("fail_fast_unknown_dispatch", nullptr);
    char buf[512];
    snprintf(buf, sizeof buf,
             "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X \u2014 see "
             "psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it \u2014 "
             "recompiler/seeds/ \u2014 and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n",
             pc, key, g[31], g[4], g[5]);
    hle_fatal(buf);
  }
  g_hle.last_switch_kind = SWITCH_KIND_UNKNOWN_DISPATCH;
  cpu->pc = 0;
}
