// Slot scheduler of the present thread. One lock guards everything, the
// callbacks run outside it, and every wait is on one condition with wake-all
// (submitter, present thread and the start hand-shake share it).
#include "present/present_thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Passes frames from a submitter to a dedicated thread that presents them in order through the
// configured callbacks. A slot goes from held to queued to presenting to free;
// present_thread_submit queues the held slot and returns holding a free one, waiting if there is
// none. What present_slot returns stays in its slot until a later submit collects or releases it.
// Submitting needs a successful present_thread_start, and present_thread_stop lets the queue drain
// before it joins.
enum SlotState { SLOT_FREE = 0, SLOT_HELD = 1, SLOT_QUEUED = 2, SLOT_PRESENTING = 3 };

struct PresentSlot {
  int32_t state;
  uint64_t payload, result;
};

struct Scheduler {
  PresentThreadConfig config;
  std::thread thread;
  int running, stop, started, make_current_ok;
  PresentSlot slot[4];
  // Ring of slot numbers starting at head. Four places are enough, since a slot is queued only
  // from the held state and so appears once.
  int queue[4];
  int head, count;
  int current;
  PresentThreadStats stats;
};

Scheduler s_sched;
std::mutex s_lock;
std::condition_variable s_cond;

uint64_t now_ns() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void present_thread_main() {
  const PresentThreadConfig& cfg = s_sched.config;
  // Above normal where the system allows it (a lower nice value for this
  // thread only); otherwise it stays at normal priority.
  setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), -1);
  // Runs on the present thread itself, as does the matching call with 0 at the end.
  int ok = cfg.make_current(cfg.user, 1) != 0;
  {
    std::lock_guard<std::mutex> g(s_lock);
    s_sched.started = 1;
    s_sched.make_current_ok = ok;
  }
  s_cond.notify_all();
  if (!ok) return;
  std::unique_lock<std::mutex> lk(s_lock);
  for (;;) {
    // The condition is shared with submitters, so a wake-up may be meant for someone else; the
    // predicate checks again.
    s_cond.wait(lk, [] { return s_sched.count > 0 || s_sched.stop; });
    // A stop leaves only once the queue is empty: queued slots are shown.
    if (s_sched.count == 0) break;
    int slot = s_sched.queue[s_sched.head];
    s_sched.head = (s_sched.head + 1) % 4;
    s_sched.count--;
    s_sched.slot[slot].state = SLOT_PRESENTING;
    uint64_t payload = s_sched.slot[slot].payload;
    s_sched.slot[slot].payload = 0;
    // Presenting may take long, so the lock is dropped; SLOT_PRESENTING keeps submit from taking
    // this slot meanwhile.
    lk.unlock();
    uint64_t t0 = now_ns();
    uint64_t result = cfg.present_slot(cfg.user, slot, payload);
    uint64_t took = now_ns() - t0;
    lk.lock();
    s_sched.stats.presents++;
    s_sched.stats.swap_ns += took;
    if (took > s_sched.stats.swap_ns_max) s_sched.stats.swap_ns_max = took;
    s_sched.slot[slot].result = result;
    s_sched.slot[slot].state = SLOT_FREE;
    s_cond.notify_all();
  }
  for (PresentSlot& s : s_sched.slot) {
    // Results no submit collected are released before make_current is undone. The lock is held
    // here, so release must not call back into these functions.
    if (s.result && cfg.release) cfg.release(cfg.user, s.result);
    s.result = 0;
  }
  lk.unlock();
  cfg.make_current(cfg.user, 0);
}

}  // namespace

int present_thread_start(const PresentThreadConfig* config) {
  if (!config || !config->make_current || !config->present_slot || config->slots < 2 || config->slots > 4) return 0;
  {
    std::lock_guard<std::mutex> g(s_lock);
    if (s_sched.running) return 0;
    s_sched.config = *config;
    s_sched.head = s_sched.count = 0;
    s_sched.current = 0;
    s_sched.stop = s_sched.started = s_sched.make_current_ok = 0;
    for (PresentSlot& s : s_sched.slot) s = {SLOT_FREE, 0, 0};
    // Slot 0 starts out held, giving the submitter a current slot before its first submit.
    s_sched.slot[0].state = SLOT_HELD;
    s_sched.stats = {};
    s_sched.stats.slots = config->slots;
  }
  try {
    s_sched.thread = std::thread(present_thread_main);
  } catch (...) {
    return 0;
  }
  int ok;
  {
    std::unique_lock<std::mutex> lk(s_lock);
    // The wait gives up the lock, which the new thread needs to report its make_current result.
    s_cond.wait(lk, [] { return s_sched.started != 0; });
    ok = s_sched.make_current_ok;
  }
  if (!ok) {
    // The thread has to be joined even after a failed start: assigning over a joinable std::thread
    // on the next start would terminate the program.
    s_sched.thread.join();
    return 0;
  }
  std::lock_guard<std::mutex> g(s_lock);
  s_sched.running = 1;
  return 1;
}

void present_thread_stop() {
  {
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_sched.running) return;
    s_sched.stop = 1;
  }
  s_cond.notify_all();
  // Joined without the lock, because the thread needs it to finish the queued slots.
  s_sched.thread.join();
  std::lock_guard<std::mutex> g(s_lock);
  s_sched.running = 0;
  s_sched.current = 0;
}

int present_thread_submit(uint64_t payload, uint64_t* result, uint64_t* wait_ns) {
  if (result) *result = 0;
  if (wait_ns) *wait_ns = 0;
  std::unique_lock<std::mutex> lk(s_lock);
  if (!s_sched.running) return -1;
  int slots = s_sched.config.slots;
  int cur = s_sched.current;
  s_sched.slot[cur].payload = payload;
  s_sched.slot[cur].state = SLOT_QUEUED;
  int before = s_sched.count;
  // With head 3 and two queued, the new entry lands at (3 + 2) % 4 = 1.
  s_sched.queue[(s_sched.head + s_sched.count) % 4] = cur;
  s_sched.count++;
  s_sched.stats.submits++;
  if (before >= s_sched.stats.queued_high) s_sched.stats.queued_high = before + 1;
  s_cond.notify_all();
  uint64_t wait_start = 0;
  int found = -1;
  for (;;) {
    for (int k = 0; k < slots; k++) {
      // The search starts after the slot just queued, so slots rotate: with 3 slots and cur 2 it
      // tries 0, 1, then 2, which counts again once presented.
      int c = (cur + 1 + k) % slots;
      if (s_sched.slot[c].state == SLOT_FREE) {
        found = c;
        break;
      }
    }
    if (found >= 0) break;
    if (!wait_start) {
      wait_start = now_ns();
      s_sched.stats.waits++;
    }
    s_cond.wait(lk);
  }
  if (wait_start) {
    uint64_t waited = now_ns() - wait_start;
    s_sched.stats.wait_ns += waited;
    if (wait_ns) *wait_ns = waited;
  }
  PresentSlot& s = s_sched.slot[found];
  s.state = SLOT_HELD;
  s_sched.current = found;
  uint64_t left = s.result;
  s.result = 0;
  if (result) {
    *result = left;
  } else if (left && s_sched.config.release) {
    void (*release)(void*, uint64_t) = s_sched.config.release;
    void* user = s_sched.config.user;
    // The callback and its argument were copied under the lock, so release can run without
    // blocking the present thread.
    lk.unlock();
    release(user, left);
  }
  return found;
}

int present_thread_current_slot() {
  std::lock_guard<std::mutex> g(s_lock);
  return s_sched.running ? s_sched.current : -1;
}

void present_thread_get_stats(PresentThreadStats* out) {
  if (!out) return;
  std::lock_guard<std::mutex> g(s_lock);
  *out = s_sched.stats;
}

int present_thread_running() {
  std::lock_guard<std::mutex> g(s_lock);
  return s_sched.running;
}

