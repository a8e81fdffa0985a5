/*
 * Gathers evidence of executed code together with the RAM it ran from, and hands snapshots to
 * overlay_capture_write_file by three routes. overlay_autocapture_tick copies all of RAM when
 * enough activity has built up, writes it on a short-lived thread and then asks for a compile run.
 * overlay_capture_preserve_outgoing queues a copy for the long-lived preserve writer, and
 * overlay_capture_snapshot writes straight from live memory. The state sits in s_store; sequence
 * numbers order the snapshots across the routes. At shutdown the periodic writer is joined first,
 * so that its failed snapshot can still go through the preserve queue.
 */
#include "overlay/capture_store.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "overlay/autocompile.h"
#include "overlay/capture_files.h"
#include "overlay/overlay.h"
#include "platform/clock.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"

namespace {

constexpr uint32_t W = OVERLAY_EVIDENCE_WORDS;

// Owns everything a writer thread reads, so the live RAM and bitmaps may change as soon as the
// copy exists.
struct Snapshot {
  std::vector<uint8_t> ram;
  std::vector<uint32_t> dispatch, dispatch_seg, executed, pages;
  // The content hash once written; 0 means not written yet or failed.
  uint64_t result = 0;
  // Taken when the copy is made and kept through retries, so a late retry cannot pass for newer
  // content.
  uint64_t sequence = 0;
  uint64_t retry_frame = 0;
  uint32_t attempts = 0;
};

struct Block {
  uint32_t key;
  std::vector<uint8_t> bytes;
  uint32_t flag;
};

// preserve_mu guards the preserve queue and its running and stop flags. The periodic thread
// touches only its own Snapshot and writer_state; the tick and the shutdown calls handle the rest
// of the periodic state.
struct CaptureStore {
  int capture_enabled = 0;
  int capture_active = 0;
  int autocapture_enabled = 0;
  std::vector<Block> blocks;

  // Periodic writer: 0 idle, 1 writing, 2 written (waiting to be joined).
  std::atomic<int> writer_state{0};
  // Stays here until the write succeeds. The writer thread holds a plain pointer to it, so it must
  // not be released before that thread is joined.
  std::unique_ptr<Snapshot> in_flight;
  std::thread writer;

  // The hash of a written snapshot that still waits for a compile run; 0 when none waits.
  uint64_t completed_hash = 0, compile_retry_frame = 0;
  uint32_t compile_attempts = 0;

  uint64_t last_sample_frame = 0, last_sample_ms = 0, sample_ms = 0;
  uint64_t next_frame = 0, next_ms = 0;
  uint64_t prev_dispatch = 0, prev_insns = 0;
  uint64_t last_pressure = 0, last_insns_pressure = 0;

  uint32_t backoff_mult = 1, futile_skips = 0, triggers = 0;
  uint64_t last_compiled_hash = 0;
  // Starts at -1, which no real count equals, so the first comparison cannot look unchanged.
  int64_t last_valid_count = -1;
  int gate = OVERLAY_GATE_NONE;

  // Preserve writer: a long-lived thread draining a short queue.
  std::mutex preserve_mu;
  std::condition_variable preserve_cv;
  std::deque<std::unique_ptr<Snapshot>> preserve_queue;
  std::thread preserve_thread;
  bool preserve_running = false;
  bool preserve_stop = false;
  // Covers the job the writer has taken off the queue, which the queue's size no longer shows.
  std::atomic<int> preserve_busy{0};

  int native_exec = 1;
};
// Lives for the whole process and is never destroyed: the preserve writer may
// still wait on its queue when the program exits without the teardown (a
// start-up failure), and destroying a joinable thread would abort.
CaptureStore& s_store = *new CaptureStore;
std::atomic<uint32_t> s_sequence{0};

// One bit per 4 KiB page, rounded up to whole words: 2 MiB is 512 pages and needs 16 words.
uint32_t ram_page_words() { return ((g_mem.ram_size >> 12) + 31) >> 5; }

// The three segment bitmaps lie one after another, so they can be passed and copied as one array
// of 3 * W words.
const uint32_t* live_seg() { return &block_entry_seg_bits[0][0]; }

void lower_thread_priority() {
  // On Linux a thread id here changes the nice value of that thread alone, which leaves the
  // calling program's other threads at their own priority.
  setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 10);
}

// Numbers start at 1, so 0 stays free to mean that nothing has been committed.
uint64_t next_sequence() { return (uint64_t)s_sequence.fetch_add(1, std::memory_order_relaxed) + 1; }

// The view only points into the snapshot, which must outlive it.
OverlayCaptureView view_of(const Snapshot& s) {
  return OverlayCaptureView{s.ram.data(), (uint32_t)s.ram.size(), s.executed.data(), s.dispatch.data(),
                            s.dispatch_seg.data(), s.pages.data(), (uint32_t)s.pages.size()};
}

// A private copy of RAM and the evidence, with the page list of [start, end).
std::unique_ptr<Snapshot> copy_state(uint32_t start, uint32_t end) {
  // The copy needs several large buffers; running out of memory yields nullptr, and the callers
  // choose what to do without a copy.
  try {
    auto s = std::make_unique<Snapshot>();
    s->ram.assign(g_mem.ram, g_mem.ram + g_mem.ram_size);
    s->dispatch.assign(block_entry_bits, block_entry_bits + W);
    s->dispatch_seg.assign(live_seg(), live_seg() + 3 * W);
    s->executed.assign(exec_word_bits, exec_word_bits + W);
    s->pages.assign(ram_page_words(), 0);
    // Built from the copied bitmap, so the page list and the evidence in the snapshot agree.
    // Neighbouring pages of the range are included where they hold executed words.
    overlay_capture_page_list(s->pages.data(), (uint32_t)s->pages.size(), s->executed.data(), g_mem.ram_size, start,
                              end, 1);
    s->sequence = next_sequence();
    return s;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// A page has 1024 words, so its evidence fills 32 words of the bitmap.
bool page_has_exec(uint32_t page) {
  for (uint32_t i = 0; i < 32; i++)
    if (exec_word_bits[page * 32 + i]) return true;
  return false;
}

// Both ends are inclusive. 128 bytes are the 1024 bits of one page; the per-page bitmap is cleared
// too so that it does not contradict the word bits.
void clear_page_evidence(uint32_t first, uint32_t last) {
  for (uint32_t p = first; p <= last; p++) {
    memset(exec_word_bits + p * 32, 0, 128);
    memset(block_entry_bits + p * 32, 0, 128);
    for (auto& seg : block_entry_seg_bits) memset(seg + p * 32, 0, 128);
    exec_page_bitmap[p >> 5] &= ~(1u << (p & 31));
  }
}

void clear_all_evidence() {
  memset(exec_word_bits, 0, sizeof exec_word_bits);
  memset(block_entry_bits, 0, sizeof block_entry_bits);
  memset(block_entry_seg_bits, 0, sizeof block_entry_seg_bits);
  memset(exec_page_bitmap, 0, sizeof exec_page_bitmap);
}

// Holds the mutex except while writing and sleeping, so jobs can be queued during slow disk work.
void preserve_writer_main() {
  lower_thread_priority();
  std::unique_lock<std::mutex> lock(s_store.preserve_mu);
  for (;;) {
    s_store.preserve_cv.wait(lock, [] { return !s_store.preserve_queue.empty() || s_store.preserve_stop; });
    // An empty queue after the wait means a stop was requested; jobs still queued at that time are
    // handled before the thread ends.
    if (s_store.preserve_queue.empty()) break;
    std::unique_ptr<Snapshot> job = std::move(s_store.preserve_queue.front());
    s_store.preserve_queue.pop_front();
    // Set before the mutex is released, so overlay_capture_preserve_pending does not miss the job
    // between queue and disk.
    s_store.preserve_busy.store(1);
    lock.unlock();
    uint64_t hash = overlay_capture_write_file(view_of(*job), "preserve-outgoing", job->sequence);
    lock.lock();
    s_store.preserve_busy.store(0);
    if (hash) continue;
    job->attempts++;
    // While the program runs, a job is retried without limit. After a stop request it is given up
    // once its fifth attempt has failed.
    if (!s_store.preserve_stop || job->attempts <= 4) {
      // Read before the move, because job is empty afterwards.
      uint32_t attempts = job->attempts;
      s_store.preserve_queue.push_back(std::move(job));
      lock.unlock();
      // The pauses are 100, 200 and 300 ms, then 1000 ms from the fourth failure on.
      platform_sleep_ms(attempts >= 4 ? 1000 : 100ull * attempts);
      lock.lock();
    } else {
      fprintf(stderr, "veldrun: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n");
    }
  }
  // Set with the mutex held and as the last step, so overlay_capture_ensure_preserve_writer can
  // tell that this thread is ending and may be joined.
  s_store.preserve_running = false;
}

// Queues a job for the preserve writer; false when the writer cannot run or
// the queue is full (the caller writes synchronously).
bool queue_preserve_job(std::unique_ptr<Snapshot>& job) {
  // Must come before the lock below, since it takes the same mutex itself.
  overlay_capture_ensure_preserve_writer();
  std::lock_guard<std::mutex> lock(s_store.preserve_mu);
  if (!s_store.preserve_running || s_store.preserve_queue.size() >= OVERLAY_PRESERVE_QUEUE_MAX) return false;
  // The job is moved only here; on a false return the caller still owns it.
  s_store.preserve_queue.push_back(std::move(job));
  s_store.preserve_cv.notify_one();
  return true;
}

void periodic_writer_main(Snapshot* snap) {
  lower_thread_priority();
  snap->result = overlay_capture_write_file(view_of(*snap), "autocap", snap->sequence);
  // Stored after result, so whoever reads 2 also sees the finished hash.
  s_store.writer_state.store(2);
}

bool start_periodic_writer() {
  // Set before the thread exists; set afterwards, it could overwrite the 2 of a writer that
  // finished at once.
  s_store.writer_state.store(1);
  try {
    s_store.writer = std::thread(periodic_writer_main, s_store.in_flight.get());
    return true;
  } catch (const std::system_error&) {
    s_store.writer_state.store(0);
    return false;
  }
}

void schedule_retry(uint64_t frame) {
  Snapshot* s = s_store.in_flight.get();
  uint32_t n = s->attempts++;
  // The wait grows by 6 frames per failure up to 60: a third failure at frame 1000 has n = 2,
  // waits 18 frames and is retried at frame 1018.
  uint64_t wait = 6ull * (n + 1);
  s->retry_frame = frame + (wait < 60 ? wait : 60);
}

void forget_completed() {
  s_store.completed_hash = 0;
  s_store.compile_retry_frame = 0;
  s_store.compile_attempts = 0;
}

// A written periodic snapshot asks the compile pipeline for a run, unless the
// same content was compiled before with nothing new becoming valid.
void after_write(uint64_t frame, uint64_t now_ms) {
  // Returning here keeps completed_hash, so a later tick asks again.
  if (s_store.completed_hash == 0 || frame < s_store.compile_retry_frame || overlay_autocompile_running()) return;
  int64_t valid = overlay_valid_count();
  if (s_store.completed_hash == s_store.last_compiled_hash && valid == s_store.last_valid_count) {
    s_store.futile_skips++;
    // Doubling stops at 64. The first futile result gives 2, which puts the next capture off by
    // 600 frames or 10 seconds, whichever passes first.
    if (s_store.backoff_mult <= 63) s_store.backoff_mult *= 2;
    s_store.next_frame = frame + (uint64_t)s_store.backoff_mult * 300;
    s_store.next_ms = now_ms + (uint64_t)s_store.backoff_mult * 5000;
    forget_completed();
    return;
  }
  // A run that cannot start is tried again after 6, 12 and so on up to 60 frames, with the hash
  // still pending.
  if (!overlay_autocompile_start_run()) {
    uint32_t n = s_store.compile_attempts++;
    uint64_t wait = 6ull * (n + 1);
    s_store.compile_retry_frame = frame + (wait < 60 ? wait : 60);
    return;
  }
  s_store.backoff_mult = 1;
  s_store.last_compiled_hash = s_store.completed_hash;
  s_store.triggers++;
  s_store.last_valid_count = valid;
  forget_completed();
}

void join_writer() {
  // A thread that was not started, or is already joined, is not joinable, and joining it would
  // throw.
  if (s_store.writer.joinable()) s_store.writer.join();
}

}  // namespace

uint32_t overlay_native_call_pc = 0;

// Marks the pages of [start, end) that hold at least one executed word. With widen, one page on
// either side is examined too: 0x5000 to 0x6000 looks at pages 4, 5 and 6.
void overlay_capture_page_list(uint32_t* out, uint32_t words, const uint32_t* executed, uint32_t ram_size,
                               uint32_t start, uint32_t end, int widen) {
  memset(out, 0, (size_t)words * 4);
  if (end > ram_size) end = ram_size;
  if (start >= end) return;
  uint32_t ram_pages = ram_size >> 12;
  // end is exclusive, hence the minus one; an end on a page boundary does not pull in the
  // following page.
  uint32_t first = start >> 12, last = (end - 1) >> 12;
  if (widen && start >= 4096) first--;
  if (widen && last + 1 < ram_pages) last++;
  for (uint32_t p = first; p <= last; p++) {
    bool any = false;
    for (uint32_t i = 0; i < 32 && !any; i++) any = executed[p * 32 + i] != 0;
    if (any && (p >> 5) < words) out[p >> 5] |= 1u << (p & 31);
  }
}

// This flag alone records nothing: capture becomes active with the first block noted once
// boot_state_captured reports true.
void overlay_capture_set_enabled(int flag) { s_store.capture_enabled = flag != 0; }
void overlay_autocapture_set_enabled(int flag) { s_store.autocapture_enabled = flag != 0; }

// Keeps one entry per key. The same bytes leave the entry as it is, while changed bytes replace
// the old ones and clear its flag.
void overlay_capture_note_block(uint32_t key, uint32_t length, const uint8_t* host) {
  if (length == 0 || !s_store.capture_enabled || !host) return;
  if (!s_store.capture_active) {
    if (!boot_state_captured()) return;
    s_store.capture_active = 1;
  }
  for (Block& b : s_store.blocks) {
    if (b.key != key) continue;
    if (b.bytes.size() == length && memcmp(b.bytes.data(), host, length) == 0) return;
    try {
      b.bytes.assign(host, host + length);
    } catch (const std::bad_alloc&) {
      return;
    }
    b.flag = 0;
    return;
  }
  // A full table refuses new keys, but the loop above still updates the known ones.
  if (s_store.blocks.size() >= OVERLAY_BLOCK_TABLE_MAX) return;
  try {
    s_store.blocks.push_back(Block{key, std::vector<uint8_t>(host, host + length), 0});
  } catch (const std::bad_alloc&) {
  }
}

int overlay_capture_entry_count() { return (int)s_store.blocks.size(); }

// Writes on the calling thread and reads the live RAM and bitmaps without a copy, so they must not
// change until it returns. The evidence is left in place. 0 means capture is not active or the
// write failed.
uint64_t overlay_capture_snapshot(const char* reason, uint32_t start, uint32_t end, int widen) {
  if (!s_store.capture_active) return 0;
  std::vector<uint32_t> pages(ram_page_words());
  overlay_capture_page_list(pages.data(), (uint32_t)pages.size(), exec_word_bits, g_mem.ram_size, start, end, widen);
  OverlayCaptureView v{g_mem.ram,  g_mem.ram_size, exec_word_bits, block_entry_bits, live_seg(), pages.data(),
                       (uint32_t)pages.size()};
  return overlay_capture_write_file(v, reason, next_sequence());
}

uint64_t overlay_capture_snapshot_manual() {
  // The range already covers all of RAM, so there are no neighbours to widen to.
  return overlay_capture_snapshot("shutdown-or-manual", 0, g_mem.ram_size, 0);
}

// Must run while the old bytes are still in RAM, because the copy is taken from there. It works on
// whole pages: offset 0x12F00 with length 0x200 touches pages 0x12 and 0x13, so lo is 0x12000 and
// hi is 0x14000.
void overlay_capture_preserve_outgoing(uint32_t offset, uint32_t length) {
  if (length == 0 || !s_store.capture_enabled || !s_store.capture_active) return;
  uint32_t a = offset & g_mem.ram_mask & 0x7FFFFFu;
  if (a >= g_mem.ram_size) return;
  // Added in 64 bits so that a huge length cannot wrap around before the clamp.
  uint64_t end = (uint64_t)a + length;
  if (end > g_mem.ram_size) end = g_mem.ram_size;
  uint32_t first = a >> 12, last = (uint32_t)((end - 1) >> 12);
  bool executed = false;
  for (uint32_t p = first; p <= last && !executed; p++) executed = page_has_exec(p);
  if (!executed) return;
  uint32_t lo = first << 12, hi = (last + 1) << 12;
  std::unique_ptr<Snapshot> job = copy_state(lo, hi);
  if (!job || !queue_preserve_job(job)) {
    // Without a copy or a free queue slot the write happens here, and the caller waits for the
    // disk.
    if (!overlay_capture_snapshot("preserve-sync-fallback", lo, hi, 1))
      fprintf(stderr, "veldrun: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n");
  }
  // Stale code is never kept as current, whatever became of the copy.
  clear_page_evidence(first, last);
}

void overlay_capture_ensure_preserve_writer() {
  std::lock_guard<std::mutex> lock(s_store.preserve_mu);
  if (s_store.preserve_running) return;
  // An ended thread must be joined before its std::thread object can be assigned again. Joining
  // under the mutex does not block for long, since the old thread cleared the flag as its last
  // step under that same mutex.
  if (s_store.preserve_thread.joinable()) s_store.preserve_thread.join();
  s_store.preserve_stop = false;
  try {
    s_store.preserve_thread = std::thread(preserve_writer_main);
    // Still under the lock, so the new thread sees it set. If the thread cannot be created the
    // flag stays false and callers fall back to writing themselves.
    s_store.preserve_running = true;
  } catch (const std::system_error&) {
  }
}

int overlay_capture_preserve_pending() {
  std::lock_guard<std::mutex> lock(s_store.preserve_mu);
  return (int)s_store.preserve_queue.size() + s_store.preserve_busy.load();
}

// Moves the periodic capture on by at most one stage: finish a write, retry a failed one, ask for
// the compile, or sample for a new capture. Earlier stages return before the later ones, so no new
// snapshot is taken while one is in flight or waiting for its compile.
void overlay_autocapture_tick(uint64_t frame, uint64_t now_ms, int cd_load_active) {
  if (s_store.writer_state.load() == 2) {
    s_store.gate = OVERLAY_GATE_WRITE_JOIN;
    join_writer();
    s_store.writer_state.store(0);
    if (!s_store.in_flight) return;
    if (s_store.in_flight->result != 0) {
      s_store.completed_hash = s_store.in_flight->result;
      s_store.in_flight.reset();
      // Lets after_write ask for a compile run in this same tick.
      s_store.compile_retry_frame = frame;
      s_store.compile_attempts = 0;
      after_write(frame, now_ms);
      return;
    }
    schedule_retry(frame);
    return;
  }
  if (s_store.in_flight) {
    s_store.gate = OVERLAY_GATE_WRITE_RETRY;
    // In flight with state 0 means a failed write waiting for its retry frame; any other state
    // means the thread is still at work.
    if (s_store.writer_state.load() != 0 || frame < s_store.in_flight->retry_frame) return;
    s_store.in_flight->result = 0;
    if (start_periodic_writer()) return;
    schedule_retry(frame);
    return;
  }
  if (s_store.completed_hash) {
    s_store.gate = OVERLAY_GATE_PROVIDER_PENDING;
    after_write(frame, now_ms);
    return;
  }
  if (!s_store.autocapture_enabled || !s_store.capture_active) {
    s_store.gate = OVERLAY_GATE_DISABLED;
    return;
  }
  if (s_store.writer_state.load() != 0) {
    s_store.gate = OVERLAY_GATE_WRITE_BUSY;
    return;
  }
  // Both limits must be unmet to skip, so either 120 frames or 2 seconds is enough for a new
  // sample.
  if (frame - s_store.last_sample_frame < 120 && now_ms - s_store.last_sample_ms < 2000) {
    s_store.gate = OVERLAY_GATE_INTERVAL;
    return;
  }
  s_store.gate = OVERLAY_GATE_NONE;
  s_store.last_sample_frame = frame;
  s_store.last_sample_ms = now_ms;
  s_store.sample_ms = now_ms;
  uint64_t dispatches = g_hostd.dirty_entries, insns = insns_run;
  s_store.last_pressure = dispatches - s_store.prev_dispatch;
  s_store.last_insns_pressure = insns - s_store.prev_insns;
  s_store.prev_dispatch = dispatches;
  s_store.prev_insns = insns;
  // The work since the last sample is too small on both counts. The counters have already moved
  // on, so small amounts do not add up across samples.
  if (s_store.last_pressure < 128 && s_store.last_insns_pressure < 100000) return;
  if (cd_load_active || overlay_autocompile_running()) return;
  if (frame < s_store.next_frame && now_ms < s_store.next_ms) return;
  // Set before the copy, so a failed copy or thread start also waits for 300 frames or 5 seconds.
  s_store.next_frame = frame + 300;
  s_store.next_ms = now_ms + 5000;
  s_store.in_flight = copy_state(0, g_mem.ram_size);
  if (!s_store.in_flight) return;
  if (!start_periodic_writer()) {
    s_store.in_flight.reset();
    return;
  }
  // Cleared only once the writer has its private copy and is running; on the failure paths above
  // the evidence is kept for the next try.
  clear_all_evidence();
}

// Waits for a write in progress and lets its snapshot go without asking for a compile. A snapshot
// waiting for a retry has state 0 and is left for overlay_capture_flush_on_shutdown.
void overlay_capture_stop_periodic() {
  if (s_store.writer_state.load() == 0) return;
  join_writer();
  s_store.in_flight.reset();
  s_store.writer_state.store(0);
}

void overlay_capture_flush_on_shutdown() {
  join_writer();
  if (s_store.in_flight && s_store.in_flight->result == 0) {
    std::unique_ptr<Snapshot> job = std::move(s_store.in_flight);
    overlay_capture_ensure_preserve_writer();
    std::lock_guard<std::mutex> lock(s_store.preserve_mu);
    if (s_store.preserve_running) {
      // The queue limit is not applied here, since this is the snapshot's last chance to be
      // written.
      s_store.preserve_queue.push_back(std::move(job));
      s_store.preserve_cv.notify_one();
    } else {
      fprintf(stderr, "veldrun: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
    }
  }
  s_store.in_flight.reset();
  s_store.writer_state.store(0);
  {
    std::lock_guard<std::mutex> lock(s_store.preserve_mu);
    // Raised after the push above, so the writer finds the job before it sees an empty queue and
    // ends.
    s_store.preserve_stop = true;
    s_store.preserve_cv.notify_all();
  }
  // Joined without the mutex, which the writer needs in order to drain the queue and leave.
  if (s_store.preserve_thread.joinable()) s_store.preserve_thread.join();
}

void overlay_autocapture_get_status(int* enabled, uint32_t* triggers, uint64_t* last_pressure) {
  if (enabled) *enabled = s_store.autocapture_enabled;
  if (triggers) *triggers = s_store.triggers;
  if (last_pressure) *last_pressure = s_store.last_pressure;
}

uint64_t overlay_autocapture_insns_pressure() { return s_store.last_insns_pressure; }

void overlay_autocapture_backoff(uint32_t* backoff_mult, uint32_t* futile_skips) {
  if (backoff_mult) *backoff_mult = s_store.backoff_mult;
  if (futile_skips) *futile_skips = s_store.futile_skips;
}

const char* overlay_autocapture_gate_name(int gate) {
  static const char* const kNames[] = {"none",     "write-join", "write-retry", "provider-pending",
                                       "disabled", "write-busy", "interval"};
  // The name table is indexed by the gate value, so it must follow the order of the gate
  // constants.
  return (gate >= 0 && gate <= 6) ? kNames[gate] : "none";
}

int overlay_autocapture_gate() { return s_store.gate; }

uint64_t overlay_autocapture_ms_since_sample(uint64_t now_ms) {
  // Gives 0 before the first sample, and also when the given time lies before it, where the
  // subtraction would wrap.
  if (s_store.sample_ms == 0 || now_ms < s_store.sample_ms) return 0;
  return now_ms - s_store.sample_ms;
}

void overlay_autocapture_writer_state(int* capture_active, int* write_state, int* write_job_pending,
                                      uint32_t* write_job_attempts, int* provider_pending,
                                      uint32_t* provider_attempts) {
  if (capture_active) *capture_active = s_store.capture_active;
  if (write_state) *write_state = s_store.writer_state.load();
  if (write_job_pending) *write_job_pending = s_store.in_flight != nullptr;
  if (write_job_attempts) *write_job_attempts = s_store.in_flight ? s_store.in_flight->attempts : 0;
  if (provider_pending) *provider_pending = s_store.completed_hash != 0;
  if (provider_attempts) *provider_attempts = s_store.compile_attempts;
}

void overlay_set_native_exec(int flag) { s_store.native_exec = flag != 0; }
int overlay_native_exec() { return s_store.native_exec; }
uint32_t overlay_sample_native_call() { return overlay_native_call_pc; }

// Both writers are joined first, so no thread is using the state while it is cleared. s_sequence
// is left running, so later snapshots still rank above those already committed.
void overlay_capture_store_reset() {
  overlay_capture_stop_periodic();
  overlay_capture_flush_on_shutdown();
  s_store.capture_enabled = s_store.capture_active = s_store.autocapture_enabled = 0;
  s_store.blocks.clear();
  s_store.completed_hash = s_store.compile_retry_frame = 0;
  s_store.compile_attempts = 0;
  s_store.last_sample_frame = s_store.last_sample_ms = s_store.sample_ms = 0;
  s_store.next_frame = s_store.next_ms = 0;
  s_store.prev_dispatch = s_store.prev_insns = 0;
  s_store.last_pressure = s_store.last_insns_pressure = 0;
  s_store.backoff_mult = 1;
  s_store.futile_skips = s_store.triggers = 0;
  s_store.last_compiled_hash = 0;
  s_store.last_valid_count = -1;
  s_store.gate = OVERLAY_GATE_NONE;
  s_store.native_exec = 1;
  std::lock_guard<std::mutex> lock(s_store.preserve_mu);
  s_store.preserve_queue.clear();
  s_store.preserve_stop = false;
}
