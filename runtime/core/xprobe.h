// The boundary probe ("xprobe"): counts crossings into watched guest
// functions per host frame, measures the host stack, keeps rings of the
// crossings and of per-frame summaries, and optionally stops the program when
// a frame crosses too often or the stack grows too deep. Also the re-entry
// statistics of the title's two dispatch functions. Diagnostics for the
// debug server and the run report; only the trip changes the program's course.
#pragma once
#include <cstddef>
#include <cstdint>

struct CpuContext;

enum : uint32_t { XPROBE_WATCH_MAX = 32, XPROBE_RING = 16384, XPROBE_SUMMARIES = 512, REENTRY_HISTORY = 32 };

// One crossing into `target`; site is non-zero for a crossing that returns a
// value (gpr[2] is then recorded instead of gpr[4]).
void xprobe_crossing(CpuContext* cpu, uint32_t target, uint32_t source, uint8_t site);
// 1 when pc's physical address is watched; reads PSX_XPROBE_WATCH on first use.
int xprobe_watch_match(uint32_t pc);
// Replaces the watch list from text: numbers with base prefixes separated by
// tabs, spaces, commas or semicolons; at most 32 kept. Returns the count.
int xprobe_watch_parse(const char* text);
int xprobe_watch_get(int index, uint32_t* out);
int xprobe_watch_count();
// Frame trip (crossings per frame), stack trip (KiB), warm-up frame; <= 0
// disables a limit. Clears the tripped flag.
void xprobe_set_limits(int frame_trip, int stack_kb_trip, int warmup);
void xprobe_dump_json(char* buffer, size_t size);

// Re-entry statistics: the title's interpreted-call target and its two
// dispatch functions (0 = not counted). Report names are built from them.
void dispatch_reentry_set_targets(uint32_t interp_target, uint32_t dispatch_a, uint32_t dispatch_b);
// At the interpreter's call into compiled code and at each dispatch entry.
void dispatch_reentry_note_call(uint32_t target);
// The targets in that order (0 = not counted).
extern uint32_t dispatch_reentry_pcs[3];
// Counts one dispatch into dispatch target `which` (1 or 2).
void dispatch_reentry_count_dispatch(int which);
// Inline: every dispatch asks it, and it is rarely a watched PC.
inline void dispatch_reentry_note_dispatch(uint32_t pc) {
  if (dispatch_reentry_pcs[1] && pc == dispatch_reentry_pcs[1]) dispatch_reentry_count_dispatch(1);
  if (dispatch_reentry_pcs[2] && pc == dispatch_reentry_pcs[2]) dispatch_reentry_count_dispatch(2);
}
void dispatch_reentry_rings_json(char* buffer, size_t size);

struct ReentryRecord {
  uint32_t frame, count;
  uint64_t cycle;
};
struct ReentryCounter {
  uint32_t frame;  // 0xFFFFFFFF before the first event
  uint32_t count, max_per_frame;
  uint64_t seq;
  ReentryRecord ring[REENTRY_HISTORY];
};
// 0 interp call, 1 first dispatch target, 2 second.
const ReentryCounter* dispatch_reentry_counter(int which);

// The call-return watch: interpreted JALR calls from call sites in [lo, hi)
// are recorded into a ring of 64 with the registers and counters before the
// call and after its return. Armed while lo < hi (the debug server sets it).
enum : uint32_t { CALLRET_RING = 64 };
struct CallretRecord {
  uint64_t cyc;
  uint32_t f, pc, tgt, sp_b, ra_b, s0_b, s3_b;
  uint32_t path, pc_a, ra_a, sp_a, s0_a, s3_a, v0_a;
  uint32_t bail, rfe, esc, in_exc;
  uint64_t static_b, blocks_b, exc_b;  // the counters at the call
  uint32_t dstatic, dblocks, dexc;     // their growth during it
  uint32_t last_func;
};
extern uint8_t callret_armed;
inline int callret_watch_active() { return callret_armed; }
// Sets the window and clears the count of recorded calls (lo >= hi disarms).
void callret_set_window(uint32_t lo, uint32_t hi);
void callret_window(uint32_t* lo, uint32_t* hi);
uint64_t callret_total();
// The record with this sequence number (valid for the latest 64).
const CallretRecord* callret_entry(uint64_t seq);
// The ring slot of a call from `pc` to `target`, or -1 outside the window.
int callret_record_begin(CpuContext* cpu, uint32_t pc, uint32_t target);
// Completes the slot at the call's return; -1 is ignored.
void callret_record_end(int slot, CpuContext* cpu, int outcome);

// Everything back to the start of a run, the environment read again (tests).
void xprobe_reset();
