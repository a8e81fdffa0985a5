// The high-level BIOS tier: the event functions of the B0 table served
// natively, the skip of the BIOS shell's intro, and a log of the kernel calls
// that pass the dispatcher's hook. Everything not handled here falls through
// to the recompiled BIOS.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

// The BIOS dispatcher offers every call to this hook first (null: none).
typedef int (*HleDispatchHook)(CpuContext* cpu, uint32_t phys_pc);
extern HleDispatchHook hle_dispatch_hook;

struct HleTierRequest {
  int32_t kernel_hle_requested;
  int32_t keep_intro;
  int32_t skip_requested;
  int32_t has_deliver_event_anchor;
  int32_t has_shell_anchor;
  int32_t has_entry;
};

struct HleTierDecision {
  int32_t kernel_hle_on;
  int32_t shell_skip_on;
  int32_t kernel_hle_unavailable;
  int32_t shell_skip_unavailable;
};

struct HleLogEntry {
  uint64_t seq;
  uint64_t first_cycle;
  uint64_t last_cycle;
  uint32_t vector;    // 0xA0, 0xB0, 0xC0, or the shell entry for a skip
  uint32_t function;  // t1; 0 for a skip
  uint32_t a0, a1, a2, a3;
  uint32_t ra;
  uint32_t result;
  uint32_t count;     // identical calls folded into this entry
  uint32_t thread;
  uint8_t kind;       // HleLogKind
  uint8_t in_handler;
};

enum HleLogKind : uint8_t { HLE_LOG_PASSED = 0, HLE_LOG_HANDLED = 1, HLE_LOG_SHELL_SKIP = 2 };

constexpr uint32_t kHleLogEntries = 16384;

HleTierDecision* hle_bios_tier_decide(HleTierDecision* out, const HleTierRequest* req);
// Reads PSX_BIOS_HLE / PSX_BIOS_HLE_KEEP_INTRO over the settings: on when the
// value is not empty and does not begin with '0'.
int hle_env_override(const char* name, int setting);
void hle_bios_configure(int kernel_hle, int shell_skip);
const char* hle_bios_tier_name();
int hle_kernel_calls_enabled();
int hle_shell_skip_enabled();
int hle_shell_skip_pending();
int hle_bios_call(CpuContext* cpu, uint32_t address);
// Whether hle_bios_call can act on a physical PC at all: a kernel vector, or
// any PC while the shell skip may still happen. Lets the dispatch loop skip
// the hook's call for the other PCs.
extern int32_t hle_hook_every_pc;
inline bool hle_bios_call_wanted(uint32_t phys) {
  return ((phys - 0xA0u) <= 0x20u && (phys & 0xFu) == 0) || hle_hook_every_pc;  // 0xA0, 0xB0, 0xC0
}
void hle_log_call(uint32_t vector, uint32_t function, CpuContext* cpu, uint32_t result, uint8_t kind);
void hle_event_set_status(CpuContext* cpu, uint32_t table, uint32_t status);
uint64_t hle_log_count();
const HleLogEntry* hle_log_entry(uint64_t seq);

// Tests: forget the log and the tier's state.
void hle_tier_reset();

// Start-up's choice of the tier, from the settings as the layers left them
// (settings.toml over game.toml) and the title's entry address: applies the
// environment overrides and the active image's anchors, prints the
// unavailability lines and the tier line, and configures the tier. Returns
// the decision.
struct HleTierSettings {
  int32_t bios_hle;
  int32_t keep_intro;
  int32_t fast_boot;
  uint32_t entry_pc;
};
HleTierDecision hle_tier_startup(const HleTierSettings* settings);
