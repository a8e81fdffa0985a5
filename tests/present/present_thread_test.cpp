// The present thread's slot scheduler, headless: callbacks stand in for the
// GL work and can block to play a swap waiting on vertical sync.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "present/present_thread.h"

namespace {

struct Fake {
  std::mutex m;
  std::condition_variable cv;
  bool gate_open = true;  // false: present_slot blocks (a swap on vsync)
  int make_current_result = 1;
  std::vector<uint64_t> presented;  // payloads in presentation order
  std::vector<int> slots;
  std::vector<uint64_t> released;
  int current_on = 0, current_off = 0;
  uint64_t next_result = 1000;
};

Fake* g_fake;

int fake_make_current(void* user, int on) {
  Fake* f = (Fake*)user;
  std::lock_guard<std::mutex> g(f->m);
  (on ? f->current_on : f->current_off)++;
  return on ? f->make_current_result : 1;
}

uint64_t fake_present(void* user, int slot, uint64_t payload) {
  Fake* f = (Fake*)user;
  std::unique_lock<std::mutex> lk(f->m);
  f->cv.wait(lk, [f] { return f->gate_open; });
  f->presented.push_back(payload);
  f->slots.push_back(slot);
  return ++f->next_result;
}

void fake_release(void* user, uint64_t result) {
  Fake* f = (Fake*)user;
  std::lock_guard<std::mutex> g(f->m);
  f->released.push_back(result);
}

PresentThreadConfig config(Fake* f, int slots) {
  return {slots, fake_make_current, fake_present, fake_release, f};
}

void set_gate(Fake* f, bool open) {
  {
    std::lock_guard<std::mutex> g(f->m);
    f->gate_open = open;
  }
  f->cv.notify_all();
}

// Waits until the scheduler's counters show `done`: a thread the test started
// may be scheduled late on a busy machine, so the test waits for what it did,
// not for a time. Gives up after 20 s (a fault, not load).
template <class Done>
bool stats_reach(Done done) {
  for (int i = 0; i < 20000; i++) {
    PresentThreadStats st;
    present_thread_get_stats(&st);
    if (done(st)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class PresentThreadTest : public ::testing::Test {
 protected:
  Fake fake;
  void SetUp() override { g_fake = &fake; }
  void TearDown() override {
    set_gate(&fake, true);
    present_thread_stop();
  }
};

TEST_F(PresentThreadTest, RefusesBadConfigurationsAndStartsNothing) {
  PresentThreadConfig one = config(&fake, 1), five = config(&fake, 5);
  PresentThreadConfig no_present = config(&fake, 3);
  no_present.present_slot = nullptr;
  PresentThreadConfig no_current = config(&fake, 3);
  no_current.make_current = nullptr;
  const PresentThreadConfig* bad[] = {nullptr, &one, &five, &no_present, &no_current};
  for (const PresentThreadConfig* c : bad) {
    EXPECT_EQ(present_thread_start(c), 0);
    EXPECT_EQ(present_thread_running(), 0);
    EXPECT_EQ(present_thread_current_slot(), -1);
  }
  EXPECT_EQ(fake.current_on, 0);
  uint64_t result = 7, waited = 7;
  EXPECT_EQ(present_thread_submit(1, &result, &waited), -1);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(waited, 0u);
}

TEST_F(PresentThreadTest, FailedMakeCurrentStartsNothing) {
  fake.make_current_result = 0;
  PresentThreadConfig c = config(&fake, 2);
  EXPECT_EQ(present_thread_start(&c), 0);
  EXPECT_EQ(present_thread_running(), 0);
  EXPECT_EQ(fake.current_on, 1);
}

TEST_F(PresentThreadTest, EveryFramePresentedOnceInOrderForEachSlotCount) {
  for (int slots = 2; slots <= 4; slots++) {
    Fake f;
    g_fake = &f;
    PresentThreadConfig c = config(&f, slots);
    ASSERT_EQ(present_thread_start(&c), 1) << slots;
    EXPECT_EQ(present_thread_current_slot(), 0);
    std::vector<int> renderer_slots;
    for (uint64_t frame = 1; frame <= 200; frame++) {
      int held = present_thread_current_slot();
      uint64_t result = 0;
      int next = present_thread_submit(frame, &result, nullptr);
      ASSERT_GE(next, 0);
      ASSERT_LT(next, slots);
      EXPECT_NE(next, held) << "the renderer never keeps the slot it just handed over";
      renderer_slots.push_back(next);
    }
    present_thread_stop();
    ASSERT_EQ(f.presented.size(), 200u) << slots;
    for (size_t i = 0; i < f.presented.size(); i++) EXPECT_EQ(f.presented[i], i + 1) << slots;
    PresentThreadStats st;
    present_thread_get_stats(&st);
    EXPECT_EQ(st.submits, 200u);
    EXPECT_EQ(st.presents, 200u);
    EXPECT_EQ(st.slots, slots);
    EXPECT_LE(st.queued_high, slots);
    EXPECT_EQ(f.current_off, 1);
  }
  g_fake = &fake;
}

TEST_F(PresentThreadTest, TwoSlotsWaitWhileTheSwapBlocks) {
  PresentThreadConfig c = config(&fake, 2);
  ASSERT_EQ(present_thread_start(&c), 1);
  set_gate(&fake, false);
  uint64_t waited = 0;
  EXPECT_EQ(present_thread_submit(1, nullptr, &waited), 1);  // slot 0 queued, slot 1 free
  EXPECT_EQ(waited, 0u);
  std::atomic<int> second{-2};
  std::thread t([&] { second = present_thread_submit(2, nullptr, &waited); });
  // The present of slot 0 blocks: slot 1 is queued and nothing is free.
  EXPECT_TRUE(stats_reach([](const PresentThreadStats& st) { return st.waits == 1; }))
      << "the second submit never waited";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(second.load(), -2);
  set_gate(&fake, true);
  t.join();
  EXPECT_EQ(second.load(), 0);
  EXPECT_GT(waited, 0u);
  PresentThreadStats st;
  present_thread_get_stats(&st);
  EXPECT_EQ(st.waits, 1u);
  EXPECT_GE(st.queued_high, 1);
  EXPECT_GT(st.wait_ns, 0u);
}

TEST_F(PresentThreadTest, StopPresentsBothQueuedSlotsAndReleasesUncollectedResults) {
  PresentThreadConfig c = config(&fake, 3);
  ASSERT_EQ(present_thread_start(&c), 1);
  set_gate(&fake, false);
  // Hold the thread inside the present of frame 1, then queue two more.
  EXPECT_GE(present_thread_submit(1, nullptr, nullptr), 0);
  std::thread t([] {
    present_thread_submit(2, nullptr, nullptr);
    present_thread_submit(3, nullptr, nullptr);
  });
  // Frames 2 and 3 queued, the submit of 3 waiting for a free slot.
  EXPECT_TRUE(stats_reach([](const PresentThreadStats& st) { return st.submits == 3 && st.waits == 1; }));
  std::thread stopper([] { present_thread_stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  set_gate(&fake, true);
  t.join();
  stopper.join();
  EXPECT_EQ(present_thread_running(), 0);
  ASSERT_EQ(fake.presented.size(), 3u);
  EXPECT_EQ(fake.presented[1], 2u);
  EXPECT_EQ(fake.presented[2], 3u);
  // Results of slots nobody took back go through release at the end.
  EXPECT_FALSE(fake.released.empty());
}

TEST_F(PresentThreadTest, ResultComesBackWithTheSlot) {
  PresentThreadConfig c = config(&fake, 2);
  ASSERT_EQ(present_thread_start(&c), 1);
  uint64_t r1 = 0, r2 = 0;
  present_thread_submit(11, &r1, nullptr);  // slot 1 never presented: no result
  EXPECT_EQ(r1, 0u);
  present_thread_submit(12, &r2, nullptr);  // slot 0 comes back after its present
  EXPECT_EQ(r2, 1001u);
}

}  // namespace
