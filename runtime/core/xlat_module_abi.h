/* The interface of translated BIOS code built into a module at run time.
 *
 * A module is compiled apart from the program (tcc or gcc) and must not need
 * a symbol of the executable: every runtime routine a body calls comes from
 * the services table or the hooks record handed to psx_bios_module_init,
 * which the module copies. The XL_* macros here give bodies the same
 * per-instruction sequence as runtime/core/xlat_abi.h does for compiled-in
 * units; the body text is identical. Plain C. */
#ifndef VELDRUN_XLAT_MODULE_ABI_H
#define VELDRUN_XLAT_MODULE_ABI_H

#include "runtime/core/cpu_context.h"

#ifdef _WIN32
#define XM_EXPORT __declspec(dllexport)
#else
#define XM_EXPORT __attribute__((visibility("default")))
#endif

typedef void (*BiosBodyFn)(CpuContext* cpu);

typedef struct BiosDispatchEntry {
  uint32_t phys_key;
  uint32_t zero;
  BiosBodyFn fn;
} BiosDispatchEntry;

typedef struct BiosKernelFn {
  uint32_t key;
  uint32_t func_start;
  uint32_t func_end;
} BiosKernelFn;

typedef struct BiosPatchRange {
  uint32_t lo;
  uint32_t hi;
} BiosPatchRange;

typedef struct BiosImageInfo {
  uint32_t kbless_ram_lo, kbless_ram_hi, kbless_rom_off, shell_entry_phys, deliver_event_ret;
  uint32_t size, crc32, image_wordsum;
  const char* sha256;
  const char* image_id;
  uint32_t bundled, reserved;
} BiosImageInfo;

typedef struct BiosModuleDescriptor {
  const BiosImageInfo* image;
  void (*dispatch)(CpuContext* cpu, uint32_t pc);
  void (*dispatch_until)(CpuContext* cpu, uint32_t pc, uint32_t ret);
  const BiosKernelFn* kernel_fns;
  uint32_t kernel_fn_count, reserved0;
  const BiosPatchRange* patch_ranges;
  uint32_t patch_range_count, reserved1;
} BiosModuleDescriptor;

/* The callback record psx_bios_module_init receives (192 bytes). */
typedef struct BiosModuleHooks {
  uint64_t size;
  void (*exc_overflow)(CpuContext* cpu);
  void (*exc_break)(CpuContext* cpu, uint32_t code, uint32_t pc);
  void (*exc_address_error)(CpuContext* cpu, uint32_t addr, uint32_t pc);
  void (*exc_return_check)(CpuContext* cpu);
  int (*dispatch_host)(CpuContext* cpu, uint32_t pc, uint32_t ret);
  int (*bus_must_interpret)(uint32_t phys);
  int (*bus_text_native_ok)(uint32_t ram_offset);
  int (*bus_kbless_check)(uint32_t key);
  int (*dispatch_game_in_text)(uint32_t pc);
  int (*boot_state_captured)(void);
  void (*cpu_fn_entry_hook)(CpuContext* cpu, uint32_t pc);
  void (*dbg_func_enter_hook)(uint32_t key);
  void (*dbg_module_aux_hook)(void);
  void (*dispatch_segment_miss_note)(uint32_t pc, uint32_t canonical, uint32_t ra, uint32_t sp,
                                     uint32_t frame, int kind);
  int (**hle_dispatch_hook)(CpuContext* cpu, uint32_t phys);
  uint32_t* dispatch_depth;
  uint64_t* static_hits;
  uint32_t* current_func;
  uint64_t* bail_flattened;
  uint32_t* ram_mask;
  uint64_t* frame_counter;
  int* plugin_pc_hooks_active;
  int (*plugin_dispatch_pc_hooks)(CpuContext* cpu, uint32_t pc);
} BiosModuleHooks;
_Static_assert(sizeof(BiosModuleHooks) == 192, "hooks record");
_Static_assert(sizeof(BiosModuleDescriptor) == 56, "descriptor");
_Static_assert(sizeof(BiosImageInfo) == 56, "image record");

/* The module's copies, filled by psx_bios_module_init. */
static void* const* xm_svc;
static BiosModuleHooks xm_hooks;
static uint32_t xm_cur_body_pc;

/* Services slots (the table's order is part of the module ABI). */
#define XM_SVC(i, type) ((type)xm_svc[i])
typedef void (*XmCpuFn)(CpuContext*);
typedef void (*XmCpuU32Fn)(CpuContext*, uint32_t);
typedef uint32_t (*XmLoadFn)(CpuContext*, uint32_t, uint32_t, uint32_t);
typedef uint32_t (*XmU32U32Fn)(uint32_t);
typedef uint32_t (*XmCpuU32RetFn)(CpuContext*, uint32_t);
typedef void (*XmCpuU32U32Fn)(CpuContext*, uint32_t, uint32_t);
typedef void (*XmVoidFn)(void);
typedef void (*XmU32Fn)(uint32_t);

#define xm_charge(n) XM_SVC(3, XmU32Fn)(n)
/* Bodies batch their own cycles and hand them over by this name. */
static inline void cpu_add_cycles(uint32_t n) { xm_charge(n); }
#define xm_fetch_hook(cpu, pc) XM_SVC(21, XmCpuU32Fn)((cpu), (pc))
#define xm_irq_check_pc(cpu, pc) XM_SVC(2, XmCpuU32Fn)((cpu), (pc))
#define xm_irq_check(cpu) XM_SVC(1, XmCpuFn)(cpu)
#define xm_dispatch_unknown(cpu, pc, key) \
  XM_SVC(6, void (*)(CpuContext*, uint32_t, uint32_t))((cpu), (pc), (key))
#define xm_gte_read_data(cpu, r) XM_SVC(29, XmCpuU32RetFn)((cpu), (r))
#define xm_gte_read_control(cpu, r) XM_SVC(30, XmCpuU32RetFn)((cpu), (r))
#define xm_gte_write_data(cpu, r, v) XM_SVC(31, XmCpuU32U32Fn)((cpu), (r), (v))
#define xm_gte_write_control(cpu, r, v) XM_SVC(32, XmCpuU32U32Fn)((cpu), (r), (v))
#define xm_gte_busy_stall(cpu) XM_SVC(26, XmCpuFn)(cpu)
#define xm_gte_read_stall(cpu, rt) XM_SVC(27, XmCpuU32Fn)((cpu), (rt))
#define xm_pgxp(i) (((void* const*)xm_svc[43])[i])
#define xm_pgxp_cop2_move(cpu, w, v) \
  ((void (*)(CpuContext*, uint32_t, uint32_t))xm_pgxp(4))((cpu), (w), (v))

#define XL_TABLE static const
#define XL_FETCH(pc) xm_fetch_hook(cpu, (pc))
#define XL_STEP(mask) xm_step(cpu, (mask))
#define XL_READ32(addr, rt, mask) XM_SVC(17, XmLoadFn)(cpu, (addr), (rt), (mask))
#define XL_READ16(addr, rt, mask) XM_SVC(18, XmLoadFn)(cpu, (addr), (rt), (mask))
#define XL_READ8(addr, rt, mask) XM_SVC(19, XmLoadFn)(cpu, (addr), (rt), (mask))
#define XL_LAST_STORE(pc) (*(uint32_t*)xm_svc[46] = (pc))
#define XL_WRITE32(addr, v) cpu->write32((addr), (v))
#define XL_WRITE16(addr, v) cpu->write16((addr), (v))
#define XL_WRITE8(addr, v) cpu->write8((addr), (v))
#define XL_FLUSH() ((void)0) /* cycles are charged as they happen */
#define XL_IRQ_CHECK(pc) xm_irq_check_pc(cpu, (pc))
#define XL_SYSCALL(v0) XM_SVC(5, int (*)(CpuContext*, uint32_t))(cpu, (v0))
#define XL_BREAK(code, pc) xm_hooks.exc_break(cpu, (code), (pc))
#define XL_OVERFLOW() xm_hooks.exc_overflow(cpu)
#define XL_ADDRESS_ERROR(addr, pc) xm_hooks.exc_address_error(cpu, (addr), (pc))
#define XL_COP2_OFF() (!(cpu->cop0[12] & 0x40000000u))
#define XL_COP_UNUSABLE(n, pc, bpc, w) xm_cop_unusable(cpu, (n), (pc), (bpc))
#define XL_RFE_NOTE() XM_SVC(33, XmVoidFn)()
#define XL_HANDLER_EXIT() XM_SVC(8, XmVoidFn)()
#define XL_SET_BODY(key) (xm_cur_body_pc = (key))
#define XL_ENTER() ((void)0)
#define XL_SPRITE_TAG(pc) XM_SVC(14, void (*)(CpuContext*))(cpu)
/* Plugin code hooks: the dispatcher returns at once while none is registered. */
#define XL_CODE_HOOK(pc, word) XM_SVC(51, void (*)(CpuContext*, uint32_t, uint32_t))(cpu, (pc), (word))
#define XL_EXIT() return
#define XL_PRECISE_SLICE(pc, n) \
  do { if (XM_SVC(28, int (*)(CpuContext*, uint32_t, uint32_t, int))(cpu, (pc), (n), 0)) return; } while (0)
#define XL_GAME_HAS_NATIVE(pc) XM_SVC(42, int (*)(uint32_t))(pc)
#define XL_MULDIV_START(lat) XM_SVC(22, uint64_t (*)(CpuContext*, uint32_t))(cpu, (lat))
#define XL_MULT_LATENCY(a) XM_SVC(24, uint32_t (*)(int32_t))((int32_t)(a))
#define XL_MULTU_LATENCY(a) XM_SVC(25, XmU32U32Fn)(a)
#define XL_HILO_STALL() XM_SVC(23, XmCpuFn)(cpu)
#define XL_PGXP_LOAD(w, addr, v) \
  ((void (*)(CpuContext*, uint32_t, uint32_t, uint32_t))xm_pgxp(0))(cpu, (w), (addr), (v))
#define XL_PGXP_STORE(w, addr, v) \
  ((void (*)(CpuContext*, uint32_t, uint32_t, uint32_t))xm_pgxp(1))(cpu, (w), (addr), (v))
#define XL_PGXP_ALU(w, r, a, b) \
  ((void (*)(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t))xm_pgxp(2))(cpu, (w), (r), (a), (b))
#define XL_PGXP_MULDIV(w, hi, lo, a, b) \
  ((void (*)(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t))xm_pgxp(3))(cpu, (w), (hi), (lo), (a), (b))
#define XL_SWL(addr, v) xm_swl(cpu, (addr), (v))
#define XL_SWR(addr, v) xm_swr(cpu, (addr), (v))
#define XL_GTE_COMMAND(w) XM_SVC(4, XmCpuU32Fn)(cpu, (w) & 0x1FFFFFFu)
#define XL_GTE_MOVE(w) xm_gte_move(cpu, (w))
#define XL_GTE_LWC2(w, addr) xm_lwc2(cpu, (w), (addr))
#define XL_GTE_SWC2(w, addr) xm_swc2(cpu, (w), (addr))

/* Coprocessor unusable (cause 11, CE = n; EPC and Cause.BD name the branch
 * when the instruction sits in its delay slot), the mode stack pushed; the
 * dispatcher goes on at the exception vector, whose code enters the kernel. */
static void xm_cop_unusable(CpuContext* cpu, uint32_t n, uint32_t pc, uint32_t branch_pc) {
  uint32_t sr = cpu->cop0[12];
  uint32_t cause = cpu->cop0[13] & ~(0x7Cu | 0x30000000u | 0x80000000u);
  cause |= 11u << 2 | (n & 3u) << 28;
  if (branch_pc) cause |= 0x80000000u;
  cpu->cop0[13] = cause;
  cpu->cop0[14] = branch_pc ? branch_pc : pc;
  cpu->cop0[12] = (sr & ~0x3Fu) | ((sr & 0x0Fu) << 2);
  cpu->pc = (sr & 0x400000u) ? 0xBFC00180u : 0x80000080u;
}

/* The instruction step (drain or charge, end the overlap of the named
 * registers, commit the pending load), with `charge` charging one cycle. */
static void xm_step_with(CpuContext* cpu, uint32_t mask, void (*charge)(uint32_t)) {
  uint8_t s = cpu->stall_reg;
  uint32_t r;
  if (cpu->load_delay[s]) cpu->load_delay[s]--;
  else charge(1);
  mask &= ~1u;
  for (r = 1; r < 32u; r++)
    if ((mask >> r) & 1u) cpu->load_delay[r] = 0;
  r = cpu->pending_load_reg;
  cpu->load_delay[r] = (uint8_t)cpu->pending_load_latency;
  cpu->last_load_reg = (uint8_t)r;
  cpu->stall_reg = (uint8_t)(cpu->stall_reg | (r & 31));
  cpu->pending_load_reg = 32;
}

static void xm_step(CpuContext* cpu, uint32_t mask) { xm_step_with(cpu, mask, XM_SVC(3, XmU32Fn)); }

static void xm_swl(CpuContext* cpu, uint32_t addr, uint32_t v) {
  uint32_t a = addr & ~3u, k = addr & 3u;
  uint32_t m = cpu->read32(a);
  uint32_t sh = 8u * (3u - k);
  uint32_t keep = k == 3u ? 0u : (0xFFFFFFFFu << (8u * (k + 1u)));
  cpu->write32(a, (m & keep) | (v >> sh));
}

static void xm_swr(CpuContext* cpu, uint32_t addr, uint32_t v) {
  uint32_t a = addr & ~3u, k = addr & 3u;
  uint32_t m = cpu->read32(a);
  uint32_t sh = 8u * k;
  uint32_t keep = k == 0u ? 0u : (0xFFFFFFFFu >> (32u - sh));
  cpu->write32(a, (m & keep) | (v << sh));
}

static void xm_gte_move(CpuContext* cpu, uint32_t w) {
  uint32_t rs = (w >> 21) & 31u, rt = (w >> 16) & 31u, rd = (w >> 11) & 31u, v;
  if (rs == 0u || rs == 2u) { /* MFC2 / CFC2 */
    xm_gte_read_stall(cpu, rt);
    v = rs == 0u ? xm_gte_read_data(cpu, rd) : xm_gte_read_control(cpu, rd);
    if (rt) cpu->gpr[rt] = v;
  } else { /* MTC2 / CTC2 */
    xm_gte_busy_stall(cpu);
    v = cpu->gpr[rt];
    if (rs == 4u) xm_gte_write_data(cpu, rd, v);
    else xm_gte_write_control(cpu, rd, v);
  }
  xm_pgxp_cop2_move(cpu, w, v);
}

static void xm_lwc2(CpuContext* cpu, uint32_t w, uint32_t addr) {
  uint32_t v;
  xm_gte_busy_stall(cpu);
  v = XM_SVC(20, XmCpuU32RetFn)(cpu, addr);
  xm_gte_write_data(cpu, (w >> 16) & 31u, v);
  xm_pgxp_cop2_move(cpu, w, v);
}

static void xm_swc2(CpuContext* cpu, uint32_t w, uint32_t addr) {
  uint32_t rt = (w >> 16) & 31u, v;
  xm_gte_busy_stall(cpu);
  v = xm_gte_read_data(cpu, rt);
  cpu->write32(addr, v);
  XM_SVC(35, void (*)(uint32_t, uint32_t))(addr, rt);
  xm_pgxp_cop2_move(cpu, w, v);
}

#endif
