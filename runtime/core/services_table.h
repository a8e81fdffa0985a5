// The runtime services table handed to code compiled outside the program
// (BIOS modules built at run time, and overlay modules): 55 pointer slots in
// a fixed order, since such code cannot link against the runtime.
// The overlay subsystem takes this file over when it lands; its IRQ-check
// tuning (suppression, rate limit, budget, CD-ROM deferral) lives here until
// then.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

enum ServicesSlot : int {
  SVC_CALL_GUEST = 0,
  SVC_IRQ_CHECK = 1,
  SVC_IRQ_CHECK_PC = 2,
  SVC_CHARGE_CYCLES = 3,
  SVC_GTE_COMMAND = 4,
  SVC_HLE_SYSCALL = 5,
  SVC_DISPATCH_UNKNOWN = 6,
  SVC_NONE_7 = 7,
  SVC_EXC_HANDLER_EXIT = 8,
  SVC_STOP_REQUEST = 9,
  SVC_EXEC_COUNTER_A = 10,
  SVC_EXEC_COUNTER_B = 11,
  SVC_WS_UNSQUASH_X = 12,
  SVC_WS_X_MARGIN = 13,
  SVC_WS_SPRITE_TAG = 14,
  SVC_WS_ADJUST_SIGNED_X = 15,
  SVC_NATIVE_BAIL = 16,
  SVC_LOAD32 = 17,
  SVC_LOAD16 = 18,
  SVC_LOAD8 = 19,
  SVC_FETCH32 = 20,
  SVC_FETCH_HOOK = 21,
  SVC_MULDIV_START = 22,
  SVC_HILO_STALL = 23,
  SVC_MULT_LATENCY = 24,
  SVC_MULTU_LATENCY = 25,
  SVC_GTE_BUSY_STALL = 26,
  SVC_GTE_READ_STALL = 27,
  SVC_PRECISE_SLICE = 28,
  SVC_GTE_READ_DATA = 29,
  SVC_GTE_READ_CONTROL = 30,
  SVC_GTE_WRITE_DATA = 31,
  SVC_GTE_WRITE_CONTROL = 32,
  SVC_RFE_NOTE = 33,
  SVC_WS_SCALE_X = 34,
  SVC_PGXP_SXY_WRITE = 35,
  SVC_WS_APPLY_DEPTH = 36,
  SVC_WS_APPLY_PLANE_NX = 37,
  SVC_WS_APPLY_XCLIP_LOAD = 38,
  SVC_WS_FLAG_IF_WIDE = 39,
  SVC_WS_APPLY_SITE_STATUS = 40,
  SVC_WS_CLAMP_X = 41,
  SVC_GAME_HAS_NATIVE = 42,
  SVC_PGXP_HOOKS = 43,
  SVC_WS_APPLY_SIGNED_X_BOUND = 44,
  SVC_PLUGIN_ENTRY_HOOKS = 45,
  SVC_LAST_STORE_PC = 46,
  SVC_WS_GATE_AND = 47,
  SVC_WS_APPLY_SITE_VALUE = 48,
  SVC_WS_SCALE_RATIO = 49,
  SVC_PGXP_SIGN_NOTE = 50,
  SVC_PLUGIN_CODE_HOOKS = 51,
  // A call from a compiled body to another native function, made in place
  // (overlay modules of the cache's current code generation use it).
  SVC_CALL_NATIVE = 52,
  // Addresses of the words module code tests before it calls the plugin
  // code hooks (their count) and the precision-geometry hooks (the tracking
  // switch), so that neither costs a call while unused.
  SVC_CODE_HOOK_COUNT = 53,
  SVC_PGXP_TRACKING = 54,
  // The instruction cache's tag table and the precise-slice switch: module
  // code answers a cache hit and a switched-off slice test in place instead
  // of calling the fetch hook and the slice check at every block.
  SVC_ICACHE_TAGS = 55,
  SVC_PRECISE_SLICE_ON = 56,
  // A store of module code that the bus would only write into plain RAM,
  // done in one call: 1 when it was, 0 having done nothing otherwise (the
  // module then hands its cycles over and stores through the context).
  SVC_STORE_FAST32 = 57,
  SVC_STORE_FAST16 = 58,
  SVC_STORE_FAST8 = 59,
  // A block edge of module code in one call: the body's own cycles charged
  // (when it counted any), then the interrupt check at the edge's PC.
  SVC_EDGE = 60,
  SVC_SLOT_COUNT = 61,
};

struct OverlayServices {
  void* slot[SVC_SLOT_COUNT];
};
static_assert(sizeof(OverlayServices) == 61 * 8);

// Fills the one static table (once) and returns it. The machine's own
// entries are filled here; the features' entries (widescreen, plugin hooks)
// are lent by start-up through overlay_services_set before any module runs.
const OverlayServices* overlay_services_table_build();
// Start-up's entry for a feature slot; 0 for slot 7 (always null), a slot
// out of range, or once a module has received the table (it never changes
// afterwards).
int overlay_services_set(int slot, void* entry);

// The four entries that exist only for native code.
uint32_t overlay_svc_call_guest(CpuContext* cpu, uint32_t pc, uint32_t return_pc);
void overlay_svc_irq_check(CpuContext* cpu);
void overlay_svc_irq_check_pc(CpuContext* cpu, uint32_t resume_pc);
void overlay_svc_charge_cycles(uint32_t n);
void overlay_native_bail(CpuContext* cpu, uint32_t value, uint32_t detail);

int overlay_set_irq_suppress(int flag, uint32_t ratelimit);
void overlay_get_irq_suppress(int* flag, uint32_t* ratelimit, uint64_t* suppressed_total);
void overlay_get_irq_counters(uint64_t* unit_deferred, uint64_t* suppressed, uint64_t* none_pending,
                              uint64_t* masked_sr, uint64_t* not_deliverable, uint64_t* delivered);
int overlay_unit_defer_depth();
// Raised around an interpreter-started native call: its IRQ checks wait.
void overlay_unit_defer_adjust(int delta);
// Start-up switches of the native layer: a check budget in guest cycles (0 =
// none; the last check time is forgotten), CD-ROM-only checks suppressed,
// CD-ROM delivery deferred.
void overlay_set_irq_budget(uint32_t cycles);
uint32_t overlay_irq_budget();
void overlay_set_irq_cdrom_rules(int no_cdrom, int defer_cdrom);
// The budget test alone (post-return pump): 1 when a check may run now,
// counting a suppressed check otherwise.
int overlay_irq_budget_allows();
// Bail-outs so far; the native call reads it around every call it makes.
extern uint64_t overlay_native_bail_count;

// The words generated code polls and counts through slots 9 to 11.
extern uint32_t overlay_dispatch_stop_request;
extern uint64_t overlay_exec_count_a;
extern uint64_t overlay_exec_count_b;
