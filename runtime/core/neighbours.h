// Services of other subsystems that the execution core and the bus call.
// Each is provided by its own subsystem; until that subsystem is built, a
// stand-in file (standin_<subsystem>.cpp in runtime/core or runtime/bus)
// supplies a neutral body so the program links.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

// --- Precision geometry (GTE subsystem) -----------------------------------
void pgxp_hook_alu(CpuContext* cpu, uint32_t insn, uint32_t result, uint32_t rs_val, uint32_t rt_val);
void pgxp_hook_load(CpuContext* cpu, uint32_t insn, uint32_t addr, uint32_t value);
void pgxp_hook_store(CpuContext* cpu, uint32_t insn, uint32_t addr, uint32_t value);
void pgxp_hook_muldiv(CpuContext* cpu, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs_val, uint32_t rt_val);
void pgxp_invalidate_address(uint32_t offset);

// --- Debug and control server ---------------------------------------------
enum : uint16_t { DBG_EV_IRQ_DELIVER = 1, DBG_EV_IRQ_GATE = 2, DBG_EV_ISTAT_RAISE = 3, DBG_EV_ISTAT_CHANGE = 4 };
void dbg_dispatch_command();
void dbg_event_ring_push(uint16_t kind, uint8_t sub, uint32_t detail);
void dbg_event_ring_push_bare(uint16_t kind, uint8_t sub);
void dbg_devtrace_record(uint32_t source, uint32_t detail);
int dbg_parity_enabled();
void dbg_parity_record(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t fourth,
                       uint32_t (*read32)(CpuContext*, uint32_t), CpuContext* cpu);
void dbg_parity_note_write(uint32_t ram_offset, uint32_t size, uint32_t pc);
int dbg_record_frame_active();
void dbg_record_frame_read(uint32_t ram_offset, uint32_t value);
void dbg_func_enter_hook(uint32_t key);
void dbg_module_aux_hook();
void dbg_exc_trace_hook(int kind, uint32_t pc, int n);
void dbg_thread_trace_hook(int kind, CpuContext* cpu, uint32_t a, uint32_t b, uint32_t pc);
void dbg_mmio_write_hook(uint32_t addr);
void dbg_mmio_read_hook(uint32_t addr, uint32_t value, int size);

// --- Overlay capture and native compilation -------------------------------
extern int32_t overlay_unit_call_depth;
extern int datashard_capture_armed;
void overlay_shadow_check_escape(uint64_t delivery_seq);
void overlay_shadow_escape_now();
int overlay_shadow_request_abort();
void datashard_note_read(uint32_t addr, int size);
void datashard_note_write(uint32_t addr, int size);
void datashard_poison_dma();
void datashard_poison_thread_switch();

// --- Mods and plugins -------------------------------------------------------
struct PluginContext {
  int32_t host_call_depth;
  void* current_plugin;
  void* hook_context;
  int32_t handled;
};
extern int plugin_pc_hooks_active;
int plugin_dispatch_pc_hooks(CpuContext* cpu, uint32_t pc);
void plugin_context_save(PluginContext* out);
void plugin_context_restore(const PluginContext* in);

// --- Save states and rollback ---------------------------------------------
void savestate_service(CpuContext* cpu, uint32_t resume_pc);
int savestate_resume_pc_ok(uint32_t pc);
void rollback_selfcheck_take_snapshot(CpuContext* cpu, uint32_t resume_pc);
int rollback_selfcheck_enabled();

// --- Application shell ------------------------------------------------------
extern uint64_t host_frame_count;
int netplay_is_active();
void netplay_safe_point(CpuContext* cpu, uint32_t resume_pc);
void host_safe_point_hook(CpuContext* cpu, uint32_t resume_pc);
int host_scheduler_redirect(CpuContext* cpu, uint32_t* pc);
void app_write_run_report(const char* reason, const void* exception_record);

// --- Presentation: render passes -------------------------------------------
struct ShadowStoreContext {
  uint8_t* ram;
  uint32_t ram_size;
  uint8_t* scratchpad;
  uint32_t scratchpad_size;
  int isolated;
  void (*io_write)(uint32_t addr, uint32_t value, int size);
};
extern int render_pass_active;
extern void (*render_pass_write_observer)(uint32_t addr, uint32_t value);
int render_pass_device_read_fence(uint32_t addr, int size);
int render_pass_shadow_store(const ShadowStoreContext* ctx, uint32_t addr, uint32_t value, int size);

// --- Later parts of the execution core and the bus --------------------------
// Lockstep comparison: 0 off, 1 record, 2 replay.
extern int cpu_lockstep_mode;
extern int cpu_lockstep_suppressed;
uint32_t cpu_lockstep_read(uint32_t addr, int size);                 // replay
void cpu_lockstep_read(uint32_t addr, int size, uint32_t value);     // record
void cpu_lockstep_write(uint32_t addr, int size, uint32_t value);
void cpu_lockstep_overflow_note();
void cpu_host_access_enter();
void cpu_host_access_leave();
int cpu_host_access_depth();
void cpu_host_access_reset();
void cpu_pending_load_clear();
// Precise-slice marks of the interpreter.
void interp_resync_marks();

// Instruction cache model.
void icache_init();
void cpu_fetch_hook(CpuContext* cpu, uint32_t pc);
void icache_isolated_store(uint32_t cache_control, uint32_t addr, uint32_t value);

// CPU timing interlocks.
uint32_t cpu_mult_latency(int32_t operand);
uint64_t cpu_muldiv_start(CpuContext* cpu, uint32_t latency);
void cpu_hilo_stall(CpuContext* cpu);

// Idle skip.
int sched_idle_skip_enabled();
void sched_idle_skip(CpuContext* cpu, uint32_t pc);
void sched_idle_skip_reset();
// Load-acceleration gate flags carried by timing snapshots.
void sched_loadaccel_gate_get(uint32_t* open, uint32_t* released);
void sched_loadaccel_gate_set(uint32_t open, uint32_t released);

// Page tracking and code validity.
int bus_must_interpret(uint32_t addr);
int bus_text_native_ok(uint32_t ram_offset);
int bus_kbless_check(uint32_t key);
void bus_kernel_store_note(uint32_t ram_offset);
void bus_text_write_check(uint32_t ram_offset, uint32_t value, uint32_t size);
void bus_exec_page_write(uint32_t ram_offset, uint32_t size);
void bus_page_tracking_reset();
void bus_kbless_reset();
void bus_kbless_invalidate_range(uint32_t offset, uint32_t length);

// Host dispatcher.
extern uint32_t dirty_safe_resume_pc;
extern int dispatch_host_active;
extern int cpu_exec_phase;
int dispatch_host(CpuContext* cpu, uint32_t pc, uint32_t ret);

// Game code table.
int dispatch_game_in_text(uint32_t pc);
int dispatch_game_has_native(uint32_t pc);

// Function-entry hook, boot state and dispatch-miss diagnostics.
void cpu_fn_entry_hook(CpuContext* cpu, uint32_t pc);
int boot_state_captured();
void dispatch_segment_miss_note(uint32_t pc, uint32_t canonical, uint32_t ra, uint32_t sp,
                                uint32_t frame, int kind);
uint32_t cpu_frame_index();

// Precise slices.
int cpu_precise_slice(CpuContext* cpu, uint32_t block_pc, uint32_t count, int flags);

// Guest fault reports.
void exc_break(CpuContext* cpu, uint32_t code, uint32_t pc);
void exc_overflow(CpuContext* cpu);
void exc_address_error(CpuContext* cpu, uint32_t addr, uint32_t pc);
void dispatch_unknown(CpuContext* cpu, uint32_t pc, uint32_t key);

// HLE BIOS tier.
typedef int (*HleDispatchHook)(CpuContext* cpu, uint32_t phys_pc);
extern HleDispatchHook hle_dispatch_hook;
void hle_bios_configure(int kernel_hle, int shell_skip);
