// The GL command ring and render thread without GL: records are executed in
// order by sequence number, nothing is lost behind a slow consumer, the
// producer blocks at the frames-in-flight limit, and the context hand-over
// parks the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/gl/gl_worker.h"

namespace {

struct Sink {
  std::vector<uint32_t> seqs;
  std::vector<uint32_t> values;
  std::vector<uint32_t> offsets;  // ring offset of each record header (from the pointer)
  std::atomic<int> context_on{0};
  std::atomic<int> sleep_us{0};
  uintptr_t first_header = 0;
};

void exec_cb(void* user, const GlCmdHeader* h, const uint8_t* payload) {
  Sink* s = (Sink*)user;
  if (!s->first_header) s->first_header = (uintptr_t)h;
  s->seqs.push_back(h->sequence);
  uint32_t v = 0;
  if (h->payload_bytes >= 4) memcpy(&v, payload, 4);
  s->values.push_back(v);
  s->offsets.push_back((uint32_t)((uintptr_t)h - s->first_header));
  if (s->sleep_us) std::this_thread::sleep_for(std::chrono::microseconds(s->sleep_us));
}
void ctx_cb(void* user, int current) { ((Sink*)user)->context_on = current; }

GlWorkerConfig config(Sink* s, int frames, uint64_t ring = 0x100000) {
  GlWorkerConfig c{};
  c.ring_bytes = ring;
  c.frames_in_flight = frames;
  c.execute = exec_cb;
  c.context = ctx_cb;
  c.user = s;
  return c;
}

void put(uint16_t kind, uint32_t payload_bytes, uint32_t value) {
  void* p = gl_ring_alloc(kind, 0, payload_bytes);
  ASSERT_NE(p, nullptr);
  if (payload_bytes >= 4) memcpy(p, &value, 4);
  gl_ring_commit();
}

TEST(GlWorker, StartRefusesBadConfigs) {
  Sink s;
  EXPECT_EQ(gl_worker_start(nullptr), 0);
  GlWorkerConfig c = config(&s, 2, 0x100000 + 16);
  EXPECT_EQ(gl_worker_start(&c), 0);  // not a power of two
  c = config(&s, 2, 0x80000);
  EXPECT_EQ(gl_worker_start(&c), 0);  // below 1 MiB
  c = config(&s, 2);
  c.execute = nullptr;
  EXPECT_EQ(gl_worker_start(&c), 0);
  c = config(&s, 2);
  ASSERT_EQ(gl_worker_start(&c), 1);
  EXPECT_EQ(gl_worker_start(&c), 0);  // already active
  gl_worker_stop();
  EXPECT_EQ(s.context_on.load(), 1);  // back on the caller
  EXPECT_EQ(gl_ring_alloc(1, 0, 4), nullptr);  // inactive
}

TEST(GlWorker, RecordLengthsAndRefusals) {
  Sink s;
  GlWorkerConfig c = config(&s, 8);
  ASSERT_EQ(gl_worker_start(&c), 1);
  struct Case {
    uint32_t payload;
    uint32_t length;
  } cases[] = {{0, 16}, {1, 32}, {16, 32}, {17, 48}, {0x7FFF0, 0x80000}};
  for (const Case& k : cases) {
    uint8_t* p = (uint8_t*)gl_ring_alloc(7, 0, k.payload);
    ASSERT_NE(p, nullptr) << k.payload;
    const GlCmdHeader* h = (const GlCmdHeader*)(p - 16);
    EXPECT_EQ(h->length, k.length) << k.payload;
    EXPECT_EQ(h->payload_bytes, k.payload);
    EXPECT_EQ(gl_ring_alloc(7, 0, 4), nullptr) << "second reservation before the commit";
    gl_ring_commit();
  }
  EXPECT_EQ(gl_ring_alloc(0, 0, 4), nullptr);  // kind 0 is the ring's own
  GlWorkerStats st;
  gl_worker_get_stats(&st);
  uint64_t before = st.oversize;
  EXPECT_EQ(gl_ring_alloc(7, 0, 0x80000 - 15), nullptr);  // longer than half the ring
  EXPECT_EQ(gl_ring_alloc(7, 0, 0x80000), nullptr);
  gl_worker_get_stats(&st);
  EXPECT_EQ(st.oversize, before + 2);
  gl_worker_stop();
}

TEST(GlWorker, PaddingOnlyWhenTheRecordPassesTheEnd) {
  // First record fills the ring up to 0x100000 - 0x80000 - 16 bytes short of
  // the end; then a record of exactly the rest needs no padding, and in a
  // second run one of 16 bytes more starts again at offset 0.
  for (int extra = 0; extra <= 1; extra++) {
    Sink s;
    GlWorkerConfig c = config(&s, 8);
    ASSERT_EQ(gl_worker_start(&c), 1);
    put(1, 0x80000 - 16, 1);                // record at 0, 0x80000 bytes
    put(1, 0x40000 - 16, 2);                // at 0x80000, 0x40000 bytes
    gl_ring_drain();
    // 0x40000 bytes remain to the end of the ring.
    uint32_t payload = 0x40000 - 16 + (extra ? 1 : 0);
    put(1, payload, 3);
    gl_ring_drain();
    ASSERT_EQ(s.offsets.size(), 3u);
    EXPECT_EQ(s.offsets[2], extra ? 0u : 0xC0000u);
    gl_worker_stop();
  }
}

TEST(GlWorker, SlowConsumerLosesNothingAndKeepsOrder) {
  Sink s;
  s.sleep_us = 20;
  GlWorkerConfig c = config(&s, 3);
  ASSERT_EQ(gl_worker_start(&c), 1);
  const uint32_t n = 3000;
  for (uint32_t i = 0; i < n; i++) {
    put(5, 400, i);  // ~1.3 MiB in one frame: the ring wraps and fills
  }
  gl_ring_end_frame();
  gl_ring_drain();
  ASSERT_EQ(s.values.size(), n);
  for (uint32_t i = 0; i < n; i++) EXPECT_EQ(s.values[i], i);
  for (size_t i = 1; i < s.seqs.size(); i++) EXPECT_GT(s.seqs[i], s.seqs[i - 1]);
  GlWorkerStats st;
  gl_worker_get_stats(&st);
  EXPECT_EQ(st.records, n);
  EXPECT_GT(st.ring_full_waits, 0u);
  gl_worker_stop();
}

TEST(GlWorker, FramesInFlightBoundBlocksTheProducer) {
  Sink s;
  s.sleep_us = 30000;
  GlWorkerConfig c = config(&s, 1);
  ASSERT_EQ(gl_worker_start(&c), 1);
  put(3, 4, 0);  // the consumer sleeps 30 ms in it
  gl_ring_end_frame();
  // The first marker is still behind the slow record: the second end of
  // frame must wait until it is consumed.
  uint64_t t0 = gl_now_ns();
  gl_ring_end_frame();
  GlWorkerStats st;
  gl_worker_get_stats(&st);
  EXPECT_GE(st.backpressure_waits, 1u);
  EXPECT_GE(st.frames_consumed + 1, st.frames_produced);
  EXPECT_GT(gl_now_ns() - t0, 5000000u);
  gl_worker_stop();
  // 0 frames in flight runs with 1.
  c = config(&s, 0);
  ASSERT_EQ(gl_worker_start(&c), 1);
  gl_worker_get_stats(&st);
  EXPECT_EQ(st.max_frames, 1);
  gl_worker_stop();
}

TEST(GlWorker, HandOverParksTheThreadAndHeldFramesWriteNothing) {
  Sink s;
  GlWorkerConfig c = config(&s, 2);
  ASSERT_EQ(gl_worker_start(&c), 1);
  put(2, 4, 7);
  gl_acquire_context(nullptr);
  EXPECT_EQ(gl_context_held(), 1);
  EXPECT_EQ(s.context_on.load(), 1);  // current on this thread now
  EXPECT_EQ(s.values.size(), 1u);     // drained first
  GlWorkerStats before, after;
  gl_worker_get_stats(&before);
  gl_ring_end_frame();
  gl_worker_get_stats(&after);
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.frames_produced - after.frames_consumed, before.frames_produced - before.frames_consumed);
  GlAcquireLogEntry log[4];
  ASSERT_EQ(gl_worker_recent_acquires(log, 4), 1);
  EXPECT_STREQ(log[0].reason, "?");
  gl_release_context();
  EXPECT_EQ(gl_context_held(), 0);
  put(2, 4, 8);
  gl_acquire_context("diag");
  EXPECT_EQ(s.values.size(), 2u);
  ASSERT_EQ(gl_worker_recent_acquires(log, 4), 2);
  EXPECT_STREQ(log[0].reason, "diag");
  // Stopping while held leaves the context with the caller.
  gl_worker_stop();
  EXPECT_EQ(s.context_on.load(), 1);
  EXPECT_EQ(gl_context_held(), 0);
}

TEST(GlWorker, TimerRunsOnTheRenderThread) {
  Sink s;
  GlWorkerConfig c = config(&s, 2);
  static std::atomic<int> fired{0};
  fired = 0;
  c.timer = [](void*, uint64_t) -> uint64_t {
    fired++;
    return 0;
  };
  c.execute = [](void*, const GlCmdHeader*, const uint8_t*) { gl_worker_request_timer(gl_now_ns() + 200000); };
  ASSERT_EQ(gl_worker_start(&c), 1);
  EXPECT_EQ(gl_on_render_thread(), 0);
  gl_worker_request_timer(1);  // ignored off the render thread
  put(4, 0, 0);
  gl_ring_end_frame();  // kicks the thread
  for (int i = 0; i < 200 && !fired.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(fired.load(), 1);
  gl_worker_stop();
}

}  // namespace

namespace {

// A render thread held in its first record until released; present records
// (kind 32) ask the stale rule and note whether they were skipped.
struct StalledSink {
  std::atomic<int> released{0};
  std::vector<int> skipped;
};

void stalled_exec(void* user, const GlCmdHeader* h, const uint8_t*) {
  StalledSink* s = (StalledSink*)user;
  while (!s->released) std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (h->kind == 32) s->skipped.push_back(gl_worker_present_stale());
}

TEST(GlWorker, StalledRenderThreadSkipsEverySecondStalePresent) {
  StalledSink s;
  GlWorkerConfig c{};
  c.ring_bytes = 0x100000;
  c.frames_in_flight = 8;
  c.execute = stalled_exec;
  c.context = [](void*, int) {};
  c.user = &s;
  GlWorkerStats before;
  gl_worker_get_stats(&before);
  ASSERT_EQ(gl_worker_start(&c), 1);
  // Six frames, each ending in a present, queue up behind the stall.
  for (int f = 0; f < 6; f++) {
    put(9, 4, (uint32_t)f);
    put(32, 4, (uint32_t)f);
    gl_ring_end_frame();
  }
  s.released = 1;
  gl_ring_drain();
  GlWorkerStats after;
  gl_worker_get_stats(&after);
  gl_worker_stop();
  // Frames queued behind each present: 5, 4, 3, 2, 1, 0. More than one
  // skips it, unless the previous present was skipped.
  EXPECT_EQ(s.skipped, (std::vector<int>{1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(after.presents_stale - before.presents_stale, 2u);
}

}  // namespace
