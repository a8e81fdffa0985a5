// The GL command ring and its render thread. Positions are running byte
// counts that only grow; a record lies at position & mask and never wraps (the
// tail is skipped with one padding record). The producer announces work only
// every 128 KiB or 256 records, at frame ends, drains and waits, so the common
// path costs no system call on either side.
#include "gpu/gl/gl_worker.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/thread.h"

namespace {

// Hands command records from one producer thread to one render thread through the shared global w.
// A record passes from gl_ring_alloc and gl_ring_commit to consume_run and the execute callback,
// and its space comes back when read_pos moves on. Atomics carry the fast path; the lock and the
// two conditions serve sleeping, context hand-over and shutdown, with work waking the render
// thread and progress the producer. Between gl_worker_start and gl_worker_stop the GL context
// belongs to the render thread, except from gl_acquire_context to gl_release_context, when that
// thread is parked.
struct Worker {
  uint8_t* ring;
  uint64_t size, mask;
  int32_t max_frames;
  GlWorkerConfig cfg;
  std::atomic<uint64_t> write_pos, read_pos;
  std::atomic<uint64_t> frames_produced, frames_consumed;
  uint64_t timer_deadline;  // render thread only
  // The two sleep flags let the other side skip the lock when nobody waits. parked is the render
  // thread's answer to acquire_requested; held is the producer's mark that it now has the context.
  std::atomic<int> active, consumer_sleeping, producer_waiting, acquire_requested, quit, parked, held;
  int reservation_pending;
  uint64_t res_start, res_length;
  uint64_t read_seen;  // producer's last look at the read position
  uint64_t pending_bytes, pending_records;
  uint32_t sequence;
  uint64_t records, bytes, acquires, releases, oversize, backpressure_waits, ring_full_waits;
  uint64_t backpressure_ns, ring_full_ns, acquire_ns, ring_high_water, stalls;
  std::atomic<uint64_t> busy_ns, idle_ns;
  std::atomic<uint64_t> presents_stale;
  int present_skipped;  // render thread only: the last present record was skipped
  GlAcquireLogEntry log[GL_ACQUIRE_LOG_SIZE];
  uint64_t log_count;
  PsxThread thread;
  PsxLock lock;
  PsxCond work, progress;
};

Worker w;
thread_local int t_render_thread = 0;

void zero_state() {
  w.ring = nullptr;
  w.size = w.mask = 0;
  w.max_frames = 1;
  memset(&w.cfg, 0, sizeof w.cfg);
  w.write_pos = 0;
  w.read_pos = 0;
  w.frames_produced = 0;
  w.frames_consumed = 0;
  w.timer_deadline = 0;
  w.active = 0;
  w.consumer_sleeping = 0;
  w.producer_waiting = 0;
  w.acquire_requested = 0;
  w.quit = 0;
  w.parked = 0;
  w.held = 0;
  w.reservation_pending = 0;
  w.res_start = w.res_length = 0;
  w.read_seen = 0;
  w.pending_bytes = w.pending_records = 0;
  w.sequence = 0;
  w.records = w.bytes = w.acquires = w.releases = w.oversize = 0;
  w.backpressure_waits = w.ring_full_waits = 0;
  w.backpressure_ns = w.ring_full_ns = w.acquire_ns = w.ring_high_water = w.stalls = 0;
  w.busy_ns = 0;
  w.idle_ns = 0;
  memset(w.log, 0, sizeof w.log);
  w.log_count = 0;
  w.thread.started = 0;
}

// The counters restart even when nobody sleeps, because an awake render thread polls write_pos
// itself. write_pos is stored before consumer_sleeping is read here, and the render thread sets
// that flag before it reads write_pos again, so one side sees the other.
void kick() {
  w.pending_bytes = 0;
  w.pending_records = 0;
  if (w.consumer_sleeping.load()) {
    // Waking under the lock keeps the wake from falling between the render thread's check of the
    // ring and its wait.
    psx_lock(&w.lock);
    psx_cond_wake_all(&w.work);
    psx_unlock(&w.lock);
  }
}

// Blocks the producer on the progress condition until done() holds.
template <typename Done>
void producer_wait(Done done) {
  kick();
  psx_lock(&w.lock);
  // Set before done() is first tested. The render thread advances its counters first and reads
  // this flag afterwards, so either done() sees the progress or wake_producers sees the flag.
  w.producer_waiting = 1;
  // A kick may have raced with the consumer going to sleep: wake it again
  // before every wait so that it re-checks the ring.
  while (!done()) {
    psx_cond_wake_all(&w.work);
    psx_cond_wait(&w.progress, &w.lock);
  }
  w.producer_waiting = 0;
  psx_unlock(&w.lock);
}

// Runs after each consumed record, so the usual cost is a single load.
void wake_producers() {
  if (!w.producer_waiting.load()) return;
  psx_lock(&w.lock);
  psx_cond_wake_all(&w.progress);
  psx_unlock(&w.lock);
}

// count_busy: 0 inside a timed run of records, which counts it already.
void run_timer(int count_busy) {
  if (!w.cfg.timer || !w.timer_deadline) return;
  uint64_t now = gl_now_ns();
  if (now < w.timer_deadline) return;
  // Cleared before the callback so that a gl_worker_request_timer made from inside it survives.
  // The earlier deadline wins: a request for 500 and a return value of 800 leave 500.
  w.timer_deadline = 0;
  uint64_t next = w.cfg.timer(w.cfg.user, now);
  if (next && (!w.timer_deadline || next < w.timer_deadline)) w.timer_deadline = next;
  if (count_busy) w.busy_ns += gl_now_ns() - now;
}

// Executes the records up to the write position seen on entry; returns the
// new read position. The run is timed as one stretch of busy time.
uint64_t consume_run(uint64_t rd) {
  uint64_t start = gl_now_ns();
  // Later commits are left to the next run, so a busy producer cannot keep one run, and its
  // unreported busy time, open without end.
  uint64_t end = w.write_pos.load();
  while (rd != end) {
    const GlCmdHeader* h = (const GlCmdHeader*)(w.ring + (rd & w.mask));
    uint32_t length = h->length;
    if (h->kind != 0) {
      w.cfg.execute(w.cfg.user, h, (const uint8_t*)(h + 1));
    } else if (h->flags & GL_CMD_FLAG_FRAME_MARKER) {
      // Counted before read_pos moves and the producer is woken, so a wait on the frame bound
      // finds the new count. Plain padding matches neither branch and is just stepped over.
      w.frames_consumed.fetch_add(1);
    }
    rd += length;
    // The payload is read in place, so its space is given up only after execute has returned; from
    // here on the producer may overwrite it.
    w.read_pos.exchange(rd);
    wake_producers();
    // A long run of records must not hold a due timer back.
    if (w.timer_deadline && gl_now_ns() >= w.timer_deadline) run_timer(0);
  }
  w.busy_ns += gl_now_ns() - start;
  return rd;
}

void* worker_main(void*) {
  t_render_thread = 1;
  w.cfg.context(w.cfg.user, 1);
  int has_context = 1;
  uint64_t rd = w.read_pos.load();
  for (;;) {
    run_timer(1);
    if (w.write_pos.load() != rd) {
      rd = consume_run(rd);
      continue;
    }
    int arrived = 0;
    // A short spin catches a closely following record without a sleep. It is not part of idle_ns,
    // whose clock starts after it.
    for (int i = 0; i < 4096; i++) {
      if (w.write_pos.load() != rd) {
        arrived = 1;
        break;
      }
      psx_cpu_relax();
    }
    if (arrived) continue;
    uint64_t idle_start = gl_now_ns();
    psx_lock(&w.lock);
    w.consumer_sleeping = 1;
    while (w.write_pos.load() == rd && !w.quit.load() && !w.acquire_requested.load()) {
      if (w.timer_deadline) {
        uint64_t now = gl_now_ns();
        if (now >= w.timer_deadline) break;
        // Rounded up so that the wait does not aim short of the deadline: 1,500,000 ns left gives
        // 2 ms, 1 ns gives 1 ms.
        uint64_t ms = (w.timer_deadline - now + 999999) / 1000000;
        psx_cond_wait_ms(&w.work, &w.lock, (uint32_t)(ms < 1 ? 1 : ms));
      } else {
        psx_cond_wait(&w.work, &w.lock);
      }
    }
    w.consumer_sleeping = 0;
    int empty = w.write_pos.load() == rd;
    // Records need the context to execute, so it is given up only with an empty ring; otherwise
    // the loop consumes first and comes back here.
    if (w.acquire_requested.load() && empty) {
      psx_unlock(&w.lock);
      // The callback runs unlocked, and parked is set only after it returns, so the producer does
      // not take the context while it is still current here.
      w.cfg.context(w.cfg.user, 0);
      has_context = 0;
      psx_lock(&w.lock);
      w.parked = 1;
      psx_cond_wake_all(&w.progress);
      while (w.acquire_requested.load() && !w.quit.load()) psx_cond_wait(&w.work, &w.lock);
      w.parked = 0;
      // On quit the context is not taken back; has_context stays 0 and the exit path then releases
      // nothing.
      if (!w.quit.load()) {
        psx_unlock(&w.lock);
        w.cfg.context(w.cfg.user, 1);
        has_context = 1;
        psx_lock(&w.lock);
      }
    }
    // Quit takes effect only once the ring is empty; records still in it send the loop round
    // again.
    int ending = w.quit.load() && w.write_pos.load() == rd;
    psx_unlock(&w.lock);
    w.idle_ns += gl_now_ns() - idle_start;
    if (ending) break;
  }
  if (has_context) w.cfg.context(w.cfg.user, 0);
  t_render_thread = 0;
  return nullptr;
}

}  // namespace

uint64_t gl_now_ns() { return platform_clock_ns(); }

int gl_worker_start(const GlWorkerConfig* config) {
  if (!config || w.active.load() || !config->execute || !config->context) return 0;
  uint64_t size = config->ring_bytes;
  // Masking positions needs a power of two, which at this size is also a multiple of 64, as
  // aligned_alloc requires.
  if (size < 0x100000 || (size & (size - 1))) return 0;
  uint8_t* ring = (uint8_t*)aligned_alloc(64, size);
  if (!ring) return 0;
  zero_state();
  w.ring = ring;
  w.size = size;
  w.mask = size - 1;
  w.max_frames = config->frames_in_flight < 2 ? 1 : config->frames_in_flight;
  w.cfg = *config;
  w.present_skipped = 0;
  psx_lock_init(&w.lock);
  psx_cond_init(&w.work);
  psx_cond_init(&w.progress);
  // The new thread makes the context current; free it here first.
  w.cfg.context(w.cfg.user, 0);
  // From here a failed thread start has to undo each step, including giving the context back to
  // the caller.
  w.active = 1;
  if (!psx_thread_start(&w.thread, worker_main, nullptr)) {
    w.active = 0;
    w.cfg.context(w.cfg.user, 1);
    free(w.ring);
    w.ring = nullptr;
    psx_cond_destroy(&w.work);
    psx_cond_destroy(&w.progress);
    psx_lock_destroy(&w.lock);
    return 0;
  }
  return 1;
}

void gl_worker_stop() {
  if (!w.active.load()) return;
  // Remembered because held is cleared below: a caller that already has the context keeps it and
  // needs no second switch.
  int was_held = w.held.load();
  if (!was_held) gl_ring_drain();
  psx_lock(&w.lock);
  // Both flags change under one lock, so a parked thread wakes with quit already set and does not
  // reclaim the context.
  w.acquire_requested = 0;
  w.quit = 1;
  psx_cond_wake_all(&w.work);
  psx_unlock(&w.lock);
  // The thread uses the ring, the lock and the conditions until it ends, so they are freed only
  // after the join.
  psx_thread_join(&w.thread);
  w.active = 0;
  w.held = 0;
  // The thread released the context on its way out.
  if (!was_held) w.cfg.context(w.cfg.user, 1);
  free(w.ring);
  w.ring = nullptr;
  psx_cond_destroy(&w.work);
  psx_cond_destroy(&w.progress);
  psx_lock_destroy(&w.lock);
}

void* gl_ring_alloc(uint16_t kind, uint16_t flags, uint32_t payload_bytes) {
  if (kind == 0 || !w.active.load() || w.reservation_pending) return nullptr;
  // Header plus payload, rounded up to 16, in 64 bits so that a huge payload cannot wrap: 20 bytes
  // give 51 & ~15 = 48, and 0 bytes give 16.
  uint64_t length = ((uint64_t)payload_bytes + 31) & ~(uint64_t)15;
  // Padding is shorter than the record it precedes, so with this limit both together fit an empty
  // ring and the wait below can be satisfied.
  if (length > w.size / 2) {
    w.oversize++;
    return nullptr;
  }
  uint64_t wr = w.write_pos.load();
  uint64_t offset = wr & w.mask;
  // In a 1 MiB ring at offset 1048544, a 48-byte record finds 32 bytes left: pad is 32 and the
  // record starts at offset 0. Lengths are multiples of 16, so padding has room for its header.
  uint64_t pad = offset + length > w.size ? w.size - offset : 0;
  uint64_t start = wr + pad, end = start + length;
  // The read position is looked at again only when the last look says the
  // record would not fit.
  if (end - w.read_seen > w.size) w.read_seen = w.read_pos.load();
  if (end - w.read_seen > w.size) {
    uint64_t t0 = gl_now_ns();
    w.ring_full_waits++;
    if (end - w.read_pos.load() > w.size) producer_wait([&] { return end - w.read_pos.load() <= w.size; });
    w.read_seen = w.read_pos.load();
    w.ring_full_ns += gl_now_ns() - t0;
    w.stalls++;
  }
  if (pad) {
    GlCmdHeader* p = (GlCmdHeader*)(w.ring + offset);
    p->length = (uint32_t)pad;
    p->kind = 0;
    p->flags = 0;
    p->payload_bytes = 0;
    p->sequence = 0;
  }
  GlCmdHeader* h = (GlCmdHeader*)(w.ring + (start & w.mask));
  h->length = (uint32_t)length;
  h->kind = kind;
  h->flags = flags;
  h->payload_bytes = payload_bytes;
  h->sequence = w.sequence++;
  w.res_start = start;
  w.res_length = length;
  w.reservation_pending = 1;
  return h + 1;
}

void gl_ring_commit() {
  if (!w.reservation_pending) return;
  w.reservation_pending = 0;
  uint64_t end = w.res_start + w.res_length;
  // Publishes padding and record in one step. The payload must be complete by now, since the
  // render thread may execute it at once.
  w.write_pos.exchange(end);
  w.records++;
  w.bytes += w.res_length;
  uint64_t used = end - w.read_pos.load();
  if (used > w.ring_high_water) w.ring_high_water = used;
  w.pending_bytes += w.res_length;
  w.pending_records++;
  if (w.pending_bytes >= 0x20000 || w.pending_records >= 256) kick();
}

// Call it with no reservation open: the marker goes to the write position, where reserved space
// begins. It bypasses gl_ring_alloc, which refuses kind 0.
void gl_ring_end_frame() {
  if (!w.active.load()) return;
  w.frames_produced.fetch_add(1);
  if (w.held.load()) {
    // The parked thread would not consume a marker, so the frame is balanced here and the bound
    // stays unaffected.
    w.frames_consumed.fetch_add(1);
    return;
  }
  if (w.write_pos.load() + 16 - w.read_pos.load() > w.size)
    producer_wait([] { return w.write_pos.load() + 16 - w.read_pos.load() <= w.size; });
  uint64_t wr = w.write_pos.load();
  GlCmdHeader* h = (GlCmdHeader*)(w.ring + (wr & w.mask));
  h->length = 16;
  h->kind = 0;
  h->flags = GL_CMD_FLAG_FRAME_MARKER;
  h->payload_bytes = 0;
  h->sequence = w.sequence++;
  w.write_pos.exchange(wr + 16);
  kick();
  // With max_frames 1, 6 produced and 5 consumed pass, while 6 and 4 wait until the render thread
  // reaches one more marker.
  auto over = [] { return w.frames_produced.load() - w.frames_consumed.load() > (uint64_t)w.max_frames; };
  if (over()) {
    uint64_t t0 = gl_now_ns();
    w.backpressure_waits++;
    if (over()) producer_wait([&] { return !over(); });
    w.backpressure_ns += gl_now_ns() - t0;
    w.stalls++;
  }
}

void gl_ring_drain() {
  if (!w.active.load() || w.held.load()) return;
  uint64_t target = w.write_pos.load();
  if (target == w.read_pos.load()) return;
  // Equality is enough because the only producer is blocked here, so write_pos cannot move past
  // target.
  producer_wait([&] { return w.read_pos.load() == target; });
}

void gl_acquire_context(const char* reason) {
  if (!w.active.load() || w.held.load()) return;
  uint64_t t0 = gl_now_ns();
  gl_ring_drain();
  psx_lock(&w.lock);
  w.acquire_requested = 1;
  psx_cond_wake_all(&w.work);
  psx_unlock(&w.lock);
  // After a quick release and acquire the thread may still be parked; seeing the renewed request,
  // it stays so and no wait is needed.
  if (!w.parked.load()) producer_wait([] { return w.parked.load() != 0; });
  w.cfg.context(w.cfg.user, 1);
  w.held = 1;
  uint64_t elapsed = gl_now_ns() - t0;
  w.acquires++;
  w.acquire_ns += elapsed;
  GlAcquireLogEntry& e = w.log[w.log_count & (GL_ACQUIRE_LOG_SIZE - 1)];
  e.frame = w.frames_produced.load();
  e.wait_ns = elapsed;
  // Only the pointer is stored, so the string must live as long as the log entry may be read.
  e.reason = reason ? reason : "?";
  w.log_count++;
}

void gl_release_context() {
  if (!w.active.load() || !w.held.load()) return;
  // Must come before the request is lifted, because the render thread makes the context current as
  // soon as it sees that.
  w.cfg.context(w.cfg.user, 0);
  psx_lock(&w.lock);
  w.acquire_requested = 0;
  psx_cond_wake_all(&w.work);
  psx_unlock(&w.lock);
  w.held = 0;
  w.releases++;
}

int gl_on_render_thread() { return t_render_thread; }
int gl_context_held() { return w.held.load(); }

// The plain counters are written on the producer side without a lock, so call this from that
// thread.
void gl_worker_get_stats(GlWorkerStats* s) {
  if (!s) return;
  s->records = w.records;
  s->bytes = w.bytes;
  s->frames_produced = w.frames_produced.load();
  s->frames_consumed = w.frames_consumed.load();
  s->acquires = w.acquires;
  s->releases = w.releases;
  s->oversize = w.oversize;
  s->backpressure_waits = w.backpressure_waits;
  s->ring_full_waits = w.ring_full_waits;
  s->backpressure_ns = w.backpressure_ns;
  s->ring_full_ns = w.ring_full_ns;
  s->acquire_ns = w.acquire_ns;
  s->busy_ns = w.busy_ns.load();
  s->idle_ns = w.idle_ns.load();
  s->ring_high_water = w.ring_high_water;
  s->presents_stale = w.presents_stale.load();
  s->max_frames = w.max_frames;
  s->active = w.active.load();
  s->held = w.held.load();
}

int gl_worker_recent_acquires(GlAcquireLogEntry* out, int n) {
  if (!out || n <= 0 || w.log_count == 0) return 0;
  const uint64_t cap = GL_ACQUIRE_LOG_SIZE;
  uint64_t avail = w.log_count < cap ? w.log_count : cap;
  int count = (int)((uint64_t)n < avail ? (uint64_t)n : avail);
  // Newest first: with 70 logged, the first entry copied is 69 & 63 = slot 5, and the oldest one
  // kept is number 6.
  for (int i = 0; i < count; i++) out[i] = w.log[(w.log_count - 1 - i) & (GL_ACQUIRE_LOG_SIZE - 1)];
  return count;
}

uint64_t gl_worker_idle_ns() { return w.idle_ns.load(); }
uint64_t gl_worker_stall_count() { return w.stalls; }

int gl_worker_present_stale() {
  if (gl_frames_queued_ahead() > 1 && !w.present_skipped) {
    w.presents_stale.fetch_add(1);
    w.present_skipped = 1;
    return 1;
  }
  w.present_skipped = 0;
  return 0;
}

int64_t gl_frames_queued_ahead() {
  // The frame being consumed is not counted as queued: 7 produced and 4 consumed give 2, and equal
  // counts give -1, returned as 0.
  int64_t d = (int64_t)(w.frames_produced.load() - w.frames_consumed.load()) - 1;
  return d > 0 ? d : 0;
}

void gl_worker_request_timer(uint64_t deadline_ns) {
  // timer_deadline is not atomic, so requests from other threads are ignored.
  if (!deadline_ns || !t_render_thread) return;
  if (!w.timer_deadline || deadline_ns < w.timer_deadline) w.timer_deadline = deadline_ns;
}
