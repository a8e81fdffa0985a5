/* The dispatch loop of a BIOS module built at run time: the same algorithm
 * as the compiled-in dispatcher, reaching the runtime only through the hooks
 * record and the services table the module copied at init. Plain C, included
 * once by each generated module after its tables, which it reads as:
 *   xm_dispatch[], xm_dispatch_count   the sorted dispatch table
 *   xm_image                           the image record (kernel window)
 *   xm_shell_ram_lo/hi, xm_shell_rom_off  the shell's RAM window and ROM copy
 * The dispatcher's bail flag and its first/resolved counters are the
 * module's own; the depth, hit and flattened counters are the runtime's. */
#ifndef VELDRUN_BIOS_MODULE_DISPATCH_H
#define VELDRUN_BIOS_MODULE_DISPATCH_H

static int xm_dispatch_bail;
static uint64_t xm_bail_first, xm_bail_resolved;

static int xm_in_shell_ram(uint32_t phys) {
  return xm_shell_ram_hi > xm_shell_ram_lo && phys >= xm_shell_ram_lo && phys < xm_shell_ram_hi;
}

static uint32_t xm_key_of(uint32_t pc) {
  uint32_t phys = pc & 0x1FFFFFFFu;
  uint32_t key = phys & (phys < 0x800000u ? *xm_hooks.ram_mask : 0x1FFFFFFFu);
  uint32_t rom_lo = 0x1FC00000u + xm_image.kbless_rom_off;
  uint32_t rom_hi = rom_lo + (xm_image.kbless_ram_hi - xm_image.kbless_ram_lo);
  if (xm_image.kbless_ram_hi > xm_image.kbless_ram_lo && key >= rom_lo && key < rom_hi)
    key = key - rom_lo + xm_image.kbless_ram_lo;
  if (xm_in_shell_ram(key)) key = key - xm_shell_ram_lo + 0x1FC00000u + xm_shell_rom_off;
  return key;
}

static const BiosDispatchEntry* xm_table_find(uint32_t key) {
  int32_t lo = 0, hi = (int32_t)xm_dispatch_count - 1;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    uint32_t k = xm_dispatch[mid].phys_key;
    if (k > key) hi = mid - 1;
    else if (k < key) lo = mid + 1;
    else return &xm_dispatch[mid];
  }
  return 0;
}

/* One instruction of an A0/B0/C0 vector; the charge runs through the
 * services, which apply the load-acceleration scale themselves. */
static void xm_trampoline_step(CpuContext* cpu, uint32_t mask) { xm_step(cpu, mask); }

static int xm_run_trampoline(CpuContext* cpu, uint32_t pc, uint32_t phys) {
  uint32_t w0 = cpu->read32(phys), w1 = cpu->read32(phys | 4), w2 = cpu->read32(phys | 8),
           w3 = cpu->read32(phys | 12);
  uint32_t target;
  if ((w0 >> 16) == 0x3C08u && (w1 >> 16) == 0x2508u && w2 == 0x01000008u && w3 == 0) {
    target = (w0 << 16) + (uint32_t)(int32_t)(int16_t)(w1 & 0xFFFF);
    xm_fetch_hook(cpu, pc);
    xm_trampoline_step(cpu, 0x100);
    xm_fetch_hook(cpu, pc | 4);
    xm_trampoline_step(cpu, 0x100);
    xm_fetch_hook(cpu, pc | 8);
    xm_trampoline_step(cpu, 0x101);
    xm_fetch_hook(cpu, pc | 12);
    xm_trampoline_step(cpu, 1);
  } else if ((w0 >> 16) == 0x2408u && w1 == 0x01000008u && w2 == 0 && w3 == 0) {
    target = (uint32_t)(int32_t)(int16_t)(w0 & 0xFFFF);
    xm_fetch_hook(cpu, pc);
    xm_trampoline_step(cpu, 0x101);
    xm_fetch_hook(cpu, pc | 4);
    xm_trampoline_step(cpu, 0x101);
    xm_fetch_hook(cpu, pc | 8);
    xm_trampoline_step(cpu, 1);
  } else {
    return 0;
  }
  cpu->gpr[REG_T0] = target;
  cpu->pc = target;
  return 1;
}

/* The finish of a dispatch with a return PC: the outermost level runs the
 * interrupt check at the return PC. */
static void xm_finish(CpuContext* cpu, uint32_t d0, uint32_t ret, int clear_pc) {
  if (clear_pc) cpu->pc = 0;
  (*xm_hooks.dispatch_depth)--;
  if (d0 == 0) {
    xm_irq_check_pc(cpu, ret);
    if (cpu->pc == ret) cpu->pc = 0;
  }
}

static void xm_dispatch_loop(CpuContext* cpu, uint32_t pc, uint32_t ret) {
  const uint32_t d0 = *xm_hooks.dispatch_depth;
  const uint32_t s0 = cpu->gpr[REG_SP];
  const uint32_t kram_lo = xm_image.kbless_ram_lo, kram_hi = xm_image.kbless_ram_hi;
  const uint32_t shell_rom_lo = 0x1FC00000u + xm_shell_rom_off;
  const uint32_t shell_rom_hi = shell_rom_lo + (xm_shell_ram_hi - xm_shell_ram_lo);
  (*xm_hooks.dispatch_depth)++;
  for (;;) {
    uint32_t phys;
    int handled = 0;
    xm_hooks.cpu_fn_entry_hook(cpu, pc);
    cpu->pc = 0;
    phys = pc & 0x1FFFFFFFu;

    if (*xm_hooks.plugin_pc_hooks_active && xm_hooks.plugin_dispatch_pc_hooks(cpu, pc)) handled = 1;
    if (!handled && *xm_hooks.hle_dispatch_hook && (*xm_hooks.hle_dispatch_hook)(cpu, phys)) {
      handled = 1;
      cpu->pc = cpu->gpr[REG_RA];
    }
    if (!handled && ((pc & 0x1FFFFFEFu) == 0xA0u || phys == 0xC0u)) handled = xm_run_trampoline(cpu, pc, phys);
    if (!handled) {
      int shell = xm_in_shell_ram(phys);
      if ((shell && xm_hooks.boot_state_captured()) ||
          (xm_hooks.dispatch_game_in_text(pc) && xm_hooks.bus_must_interpret(phys)))
        handled = xm_hooks.dispatch_host(cpu, pc, ret) != 0;
    }
    if (!handled) {
      uint32_t key = xm_key_of(pc);
      const BiosDispatchEntry* e = xm_table_find(key);
      int kernel_key = kram_hi > kram_lo && key >= kram_lo && key < kram_hi;
      if (e && kernel_key && !xm_hooks.bus_kbless_check(key)) e = 0;
      if (e) {
        uint32_t canonical = 0;
        *xm_hooks.current_func = key;
        xm_hooks.dbg_func_enter_hook(key);
        if (kernel_key) canonical = key;
        else if (shell_rom_hi > shell_rom_lo && key >= shell_rom_lo && key < shell_rom_hi)
          canonical = key - shell_rom_lo + 0x80000000u + xm_shell_ram_lo;
        else if ((key & 0x1FF80000u) == 0x1FC00000u)
          canonical = key | 0xA0000000u;
        if (canonical && (pc ^ canonical) >= 0x20000000u)
          xm_hooks.dispatch_segment_miss_note(pc, canonical, cpu->gpr[REG_RA], cpu->gpr[REG_SP],
                                              (uint32_t)*xm_hooks.frame_counter, 1);
        e->fn(cpu);
        (*xm_hooks.static_hits)++;
      } else if (!xm_hooks.dispatch_host(cpu, pc, ret)) {
        xm_dispatch_unknown(cpu, pc, key);
      }
    }

    xm_hooks.exc_return_check(cpu);

    if (xm_dispatch_bail) {
      if (ret != 0 && cpu->pc == ret && cpu->gpr[REG_SP] == s0) {
        xm_dispatch_bail = 0;
        xm_bail_resolved++;
        xm_finish(cpu, d0, ret, 1);
        return;
      }
      if (d0 != 0) {
        (*xm_hooks.dispatch_depth)--;
        return;
      }
      xm_dispatch_bail = 0;
      (*xm_hooks.bail_flattened)++;
      pc = cpu->pc;
      continue;
    }

    pc = cpu->pc;
    if (pc != 0 && pc != ret) continue;
    if (pc != 0) { /* pc == ret */
      uint32_t sp = cpu->gpr[REG_SP];
      int s0_pad = (s0 & 0xFFFFFC00u) == 0x1F800000u, sp_pad = (sp & 0xFFFFFC00u) == 0x1F800000u;
      if (sp == s0 || (cpu->gpr[REG_RA] == ret && s0_pad != sp_pad)) {
        xm_finish(cpu, d0, ret, 1);
        return;
      }
      continue;
    }
    if (ret == 0) {
      (*xm_hooks.dispatch_depth)--;
      /* The hooks record carries no exception delivery; the services'
       * interrupt check delivers a pending interrupt the same way. */
      if (d0 == 0) xm_irq_check(cpu);
      return;
    }
    if (cpu->gpr[REG_SP] == s0 && cpu->gpr[REG_RA] == ret) {
      xm_finish(cpu, d0, ret, 0);
      return;
    }
    xm_bail_first++;
    xm_dispatch_bail = 1;
    cpu->pc = cpu->gpr[REG_RA];
    if (d0 != 0) {
      (*xm_hooks.dispatch_depth)--;
      return;
    }
    xm_dispatch_bail = 0;
    (*xm_hooks.bail_flattened)++;
    pc = cpu->gpr[REG_RA];
  }
}

static void xm_dispatch_fn(CpuContext* cpu, uint32_t pc) { xm_dispatch_loop(cpu, pc, 0); }
static void xm_dispatch_until_fn(CpuContext* cpu, uint32_t pc, uint32_t ret) { xm_dispatch_loop(cpu, pc, ret); }

#endif
