// Always-on profilers: the guest-cycle profiler sampled by the scheduler, the
// function-entry pair statistics, the GPU timeline, the (empty) host profile
// ring and the 1 ms wall-clock phase sampler.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/host_hooks.h"
#include "debug/dbg.h"
#include "debug/dbg_hooks.h"
#include "debug/dbg_rings.h"
#include "overlay/capture_store.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"

// ------------------------------------------------------- guest-cycle profiler

namespace {
// Ring indexed by sequence number: the sample numbered seq sits in slot seq & (DBG_GCP_CAPACITY -
// 1), which needs the capacity to be a power of two.
GcpSample s_gcp[DBG_GCP_CAPACITY];
uint64_t s_gcp_total = 0;
uint32_t s_gcp_period = 0;
}  // namespace

void dbg_gcp_sample(uint64_t cycle, uint32_t weight) {
  // The counter doubles as the next sequence number. Once the ring is full this slot still holds
  // the oldest sample, which is overwritten.
  GcpSample& s = s_gcp[s_gcp_total & (DBG_GCP_CAPACITY - 1)];
  CpuContext* cpu = dbg_published_cpu();
  s.cycle = cycle;
  s.frame = (uint32_t)host_frame_count;
  s.block = 0;  // nothing publishes a basic-block address
  // Dropping the top three address bits makes the mirrors of one function count as one: 0x80010000
  // and 0xA0010000 both give 0x00010000. The unmasked value is kept in disp.
  s.fn = current_func & 0x1FFFFFFFu;
  s.ra = cpu ? cpu->gpr[31] : 0;
  s.native = overlay_sample_native_call();
  s.disp = current_func;
  s.weight = weight;
  s.phase = (uint8_t)cpu_exec_phase;
  s.flags = exc_in_handler() ? 1 : 0;
  // Raised after the fields are filled, because dbg_gcp_get accepts a sequence number as soon as
  // it is below the total.
  s_gcp_total++;
}

// Base 0 lets PSX_GCP_PERIOD be decimal, 0x hexadecimal or octal. Text without a leading number
// keeps 4096, and a value above 32 bits is clamped to 0xFFFFFFFF.
uint32_t dbg_gcp_start() {
  uint32_t period = 4096;
  const char* v = env_str("PSX_GCP_PERIOD");
  if (v && *v) {
    char* end = nullptr;
    unsigned long long p = strtoull(v, &end, 0);
    if (end != v) period = p > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)p;
  }
  s_gcp_period = period;
  // A period of 0 keeps no deadline at all.
  sched_set_periodic(period, period ? dbg_gcp_sample : nullptr);
  return period;
}

uint32_t dbg_gcp_period() { return s_gcp_period; }
uint64_t dbg_gcp_total() { return s_gcp_total; }
uint32_t dbg_gcp_capacity() { return DBG_GCP_CAPACITY; }
// With five samples more than the capacity taken, numbers 0 to 4 are overwritten and the oldest
// readable one is 5.
uint64_t dbg_gcp_oldest() { return s_gcp_total > DBG_GCP_CAPACITY ? s_gcp_total - DBG_GCP_CAPACITY : 0; }

// Returns 0 for a number not yet taken or already overwritten. The first test must come first,
// since it keeps the unsigned subtraction from wrapping. A null out only asks whether the sample
// is still there.
int dbg_gcp_get(uint64_t seq, GcpSample* out) {
  if (seq >= s_gcp_total || s_gcp_total - seq > DBG_GCP_CAPACITY) return 0;
  if (out) *out = s_gcp[seq & (DBG_GCP_CAPACITY - 1)];
  return 1;
}

// Writes the samples whose frame lies in frame_lo to frame_hi, both ends included. The totals are
// cleared up front and filled in only after the commit, so a failed dump reports 0 rows and 0
// weight.
int dbg_gcp_dump_csv(const char* path, uint32_t frame_lo, uint32_t frame_hi, uint64_t* rows, uint64_t* weight) {
  uint64_t nrows = 0, wsum = 0;
  if (rows) *rows = 0;
  if (weight) *weight = 0;
  DbgTempFile tf;
  if (!dbg_temp_file_open(&tf, path)) return 0;
  fputs("seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n", tf.f);
  // Samples taken while writing are included: the end is re-read every row.
  for (uint64_t seq = dbg_gcp_oldest(); seq < s_gcp_total; seq++) {
    GcpSample s;
    // Sampling during the dump can overwrite a row before the loop reaches it; such a row is
    // skipped.
    if (!dbg_gcp_get(seq, &s)) continue;
    if (s.frame < frame_lo || s.frame > frame_hi) continue;
    fprintf(tf.f, "%llu,%llu,%u,%u,%u,%u,%08X,%08X,%08X,%08X,%08X\n", (unsigned long long)seq,
            (unsigned long long)s.cycle, s.frame, s.weight, (unsigned)s.phase, (unsigned)s.flags, s.block, s.fn, s.ra,
            s.native, s.disp);
    nrows++;
    wsum += s.weight;
  }
  if (!dbg_temp_file_commit(&tf)) return 0;
  if (rows) *rows = nrows;
  if (weight) *weight = wsum;
  return 1;
}

// ------------------------------------------------- function-entry statistics

namespace {
// The key is the pair (a, b). The values c, d and frame stay those of the first call seen with
// that pair.
struct FnEntryStat {
  uint32_t a, b, c, d;
  uint64_t count;
  uint32_t frame;
  uint8_t used;
};
FnEntryStat s_fn[1024];
uint32_t s_fn_distinct = 0;
// The first call since start or reset, kept apart from the table so it survives however the table
// fills.
struct FirstHit {
  int set;
  uint32_t a, c, b, d, frame;
  int in_handler;
} s_fn_first;
}  // namespace

// The parameters come in the order a, c, b, d while the table stores a, b, c, d, so the two
// initialisers below differ on purpose.
void dbg_fn_entry_stats_record(uint32_t a, uint32_t c, uint32_t b, uint32_t d) {
  if (!s_fn_first.set) s_fn_first = {1, a, c, b, d, (uint32_t)host_frame_count, exc_in_handler()};
  // For a = 1 and b = 2 this is 433 ^ 1134 = 1503, and 1503 & 0x3FF = 479, so slots 479 to 494 are
  // probed.
  uint32_t h = a * 433u ^ b * 567u;
  for (uint32_t i = 0; i < 16; i++) {
    FnEntryStat& s = s_fn[(h + i) & 0x3FF];
    if (s.used && s.a == a && s.b == b) {
      s.count++;
      return;
    }
    // Entries are not removed one by one, so a free slot proves that the pair is not further along
    // the probe window.
    if (!s.used) {
      s = {a, b, c, d, 1, (uint32_t)host_frame_count, 1};
      s_fn_distinct++;
      return;
    }
  }
  // A full probe window: the pair is not tracked on its own, and counting it
  // against another pair would make that pair look hotter than it is.
}

// Scans the whole table. On equal counts the lower slot wins, and an empty table yields zeros. The
// distinct figure counts tracked pairs only.
void dbg_fn_entry_stats_hottest(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d, uint64_t* count,
                                uint32_t* distinct) {
  const FnEntryStat* best = nullptr;
  for (const FnEntryStat& s : s_fn)
    if (s.used && (!best || s.count > best->count)) best = &s;
  if (a) *a = best ? best->a : 0;
  if (b) *b = best ? best->b : 0;
  if (c) *c = best ? best->c : 0;
  if (d) *d = best ? best->d : 0;
  if (count) *count = best ? best->count : 0;
  if (distinct) *distinct = s_fn_distinct;
}

// Returns whether a call was recorded at all, which tells a real first call with zero arguments
// from none.
int dbg_fn_entry_stats_first(uint32_t* a, uint32_t* b, uint32_t* frame, uint32_t* in_handler) {
  const FirstHit f = s_fn_first;
  if (a) *a = f.set ? f.a : 0;
  if (b) *b = f.set ? f.b : 0;
  if (frame) *frame = f.set ? f.frame : 0;
  if (in_handler) *in_handler = f.set ? (uint32_t)f.in_handler : 0;
  return f.set;
}

void dbg_fn_entry_stats_reset() {
  memset(s_fn, 0, sizeof s_fn);
  s_fn_distinct = 0;
  s_fn_first = {};
}

// --------------------------------------------------------------- GPU timeline

namespace {
// Same numbering scheme as the guest-cycle ring, so GPU_TIMELINE_SIZE must be a power of two as
// well.
GpuTimelineEvent s_tl[GPU_TIMELINE_SIZE];
uint64_t s_tl_count = 0;
int s_tl_frozen = 0;
}  // namespace

void gpu_timeline_record(int kind, uint32_t a, uint32_t b) {
  // A frozen timeline does not advance its count either, so numbering goes on without a gap after
  // thawing.
  if (s_tl_frozen) return;
  GpuTimelineEvent& e = s_tl[s_tl_count & (GPU_TIMELINE_SIZE - 1)];
  e.cycle = g_sched.counter;
  e.frame = (uint32_t)host_frame_count;
  e.a = (int32_t)a;
  e.b = (int32_t)b;
  e.kind = (uint8_t)kind;
  s_tl_count++;
}

void gpu_timeline_freeze(int on) { s_tl_frozen = on ? 1 : 0; }
uint64_t gpu_timeline_count() { return s_tl_count; }

int gpu_timeline_get(uint64_t seq, GpuTimelineEvent* out) {
  if (seq >= s_tl_count || s_tl_count - seq > GPU_TIMELINE_SIZE) return 0;
  if (out) *out = s_tl[seq & (GPU_TIMELINE_SIZE - 1)];
  return 1;
}

const char* gpu_timeline_kind_name(int kind) {
  static const char* const names[] = {"?",       "vblank",       "disp_start",   "draw_area", "ll_start",
                                      "ll_end",  "present",      "present_skip", "disp_capture", "fill"};
  return kind >= 1 && kind <= 9 ? names[kind] : "?";
}

// The old events stay in the array, but with a count of 0 gpu_timeline_get refuses every number
// until new ones are recorded. Resetting also thaws the timeline.
void gpu_timeline_reset() {
  s_tl_count = 0;
  s_tl_frozen = 0;
}

// ----------------------------------------------------------- host profile ring

int dbg_host_profile_supported() { return 0; }
uint64_t dbg_host_profile_total() { return 0; }
uint64_t dbg_host_profile_image_base() { return 0; }

// -------------------------------------------------------------- phase sampler

DbgPhaseState g_dbg_phase;

// Open addressing over 4096 slots with at most 16 probes. Address 0 marks a free slot and
// therefore cannot be counted itself.
void dbg_hot_table_add(DbgHotTable* t, uint32_t address) {
  if (!t || address == 0) return;
  // For address 0x100 this is 64 * 2481 = 158784, whose low 12 bits give slot 0xC40.
  uint32_t home = ((address / 4u) * 2481u) & 0xFFFu;
  for (uint32_t i = 0; i < 16; i++) {
    DbgHotEntry& e = t->slot[(home + i) & 0xFFFu];
    if (e.addr == address) {
      e.samples++;
      return;
    }
    if (e.addr == 0) {
      e.addr = address;
      e.samples = 1;
      return;
    }
  }
  // All 16 slots belong to other addresses: the sample is only counted as dropped.
  t->drops++;
}

void dbg_phase_sample(DbgPhaseState* state, uint64_t now_ms, int phase, uint32_t static_addr, uint32_t native_addr,
                      int in_handler) {
  DbgPhaseState& st = *state;
  // One slot covers one second: now_ms 61250 falls in second 61.
  uint64_t second = now_ms / 1000;
  DbgPhaseSlot& s = st.window[second & (DBG_PHASE_SLOTS - 1)];
  // The slot still holds an older second that maps to the same index, so its counts are cleared
  // before this one is added.
  if (s.second != second) s = {second, 0, 0, 0, 0, 0, 0};
  s.samples++;
  st.samples_total++;
  switch (phase) {
    case 1:
      s.interp++;
      st.interp_total++;
      break;
    case 2:
      s.native++;
      st.native_table.phase_samples++;
      dbg_hot_table_add(&st.native_table, native_addr);
      break;
    case 3:
      s.stat++;
      st.static_table.phase_samples++;
      dbg_hot_table_add(&st.static_table, static_addr);
      break;
    case 4: s.gpu++; break;
    default: break;
  }
  // Counted on top of the phase, so exc overlaps the other columns and they do not add up to
  // samples.
  if (in_handler) s.exc++;
}

void dbg_phase_sampler_start() {
  static std::atomic<int> s_started{0};
  // The exchange lets just the first caller start the thread, even when two call at once.
  if (s_started.exchange(1)) return;
  // Reads the emulation thread's phase words without a lock: a torn or stale
  // sample only moves a count by one.
  std::thread([] {
    for (;;) {
      platform_sleep_ms(1);
      dbg_phase_sample(&g_dbg_phase, platform_clock_ms(), cpu_exec_phase, current_func & 0x1FFFFFFFu, 0, exc_in_handler());
    }
  }).detach();
}
