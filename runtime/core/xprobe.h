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
void dispatch_reentry_note_dispatch(uint32_t pc);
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

// Everything back to the start of a run, the environment read again (tests).
void xprobe_reset();
