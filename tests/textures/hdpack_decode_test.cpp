// HD asset packs: the decode cache and its worker thread.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <string>
#include <vector>

#include "tests/textures/texture_test_support.h"
#include "textures/hdpack.h"
#include "textures/hdpack_decode.h"

// Thread creation that a test can make fail; otherwise the real one.
static bool g_refuse_threads = false;
extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  typedef int (*Real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Real real = (Real)dlsym(RTLD_NEXT, "pthread_create");
  if (g_refuse_threads) return EAGAIN;
  return real(t, attr, fn, arg);
}

namespace {

// A flat pack of the named images; each file name is "<U>-0.png".
struct Pack {
  std::string root = tex_temp_dir("hdpack_decode");
  ReplacementContext* ctx = nullptr;
  void add_png(uint32_t upload_crc, uint32_t w, uint32_t h, uint32_t rgba) {
    char name[64];
    snprintf(name, sizeof name, "/%08X-00000000.png", upload_crc);
    tex_write_file(root + name, tex_png_filled(w, h, rgba));
  }
  void add_text(uint32_t upload_crc, const char* text) {
    char name[64];
    snprintf(name, sizeof name, "/%08X-00000000.png", upload_crc);
    tex_write_text(root + name, text);
  }
  void load() {
    char err[256] = "";
    ASSERT_TRUE(HdPackLoad(root.c_str(), &ctx, err, sizeof err)) << err;
  }
  ~Pack() { hdpack_free(ctx); }
  // Asks until the key is no longer pending (up to 20 s on a loaded machine).
  int settle(uint32_t upload_crc) {
    int r = 0;
    for (int i = 0; i < 4000 && (r = hdpack_request_image(ctx, upload_crc, 0)) == 0; i++) usleep(5000);
    return r;
  }
};

TEST(HdDecode, FirstRequestQueuesThenTheViewHoldsTheDecodedPixels) {
  Pack p;
  p.add_png(1, 12, 5, 0xFF3322CCu);  // R, G, B, A
  p.load();
  EXPECT_EQ(hdpack_request_image(p.ctx, 1, 0), 0);
  EXPECT_EQ(p.ctx->worker_started, 1);
  ASSERT_EQ(p.settle(1), 1);
  HdImageView v;
  ASSERT_EQ(hdpack_acquire_image(p.ctx, 1, 0, &v), 1);
  EXPECT_EQ(v.width, 12);
  EXPECT_EQ(v.height, 5);
  EXPECT_EQ(v.pitch, 48);
  const uint8_t want[4] = {0xFF, 0x33, 0x22, 0xCC};
  EXPECT_EQ(memcmp(v.pixels + 4 * (12 * 4 + 11), want, 4), 0);
  hdpack_release_image(&v);
  EXPECT_EQ(v.holder, nullptr);
  hdpack_release_image(&v);  // an empty view is harmless
  hdpack_release_image(nullptr);

  // Unknown and ambiguous keys never queue.
  EXPECT_EQ(hdpack_request_image(p.ctx, 2, 0), -1);
  p.ctx->replacements[hdpack_key(1, 0)].ambiguous = 1;
  EXPECT_EQ(hdpack_request_image(p.ctx, 1, 0), -1);
  EXPECT_EQ(hdpack_request_image(nullptr, 1, 0), -1);
  EXPECT_EQ(hdpack_acquire_image(nullptr, 1, 0, &v), -1);
  EXPECT_EQ(hdpack_acquire_image(p.ctx, 1, 0, nullptr), -1);
}

TEST(HdDecode, QueueHoldsThirtyTwoKeysAndTeardownLeavesThemUndecoded) {
  Pack p;
  for (uint32_t k = 1; k <= 33; k++) p.add_png(k, 2, 2, 0xFFFFFFFFu);
  p.load();
  // Marked started without a thread: nothing leaves the queue.
  p.ctx->worker_started = 1;
  for (uint32_t k = 1; k <= 32; k++) EXPECT_EQ(hdpack_request_image(p.ctx, k, 0), 0) << k;
  EXPECT_EQ(hdpack_request_image(p.ctx, 33, 0), 0);
  EXPECT_EQ(hdpack_decode_state(p.ctx, hdpack_key(33, 0)), -1) << "a full queue records nothing";
  EXPECT_EQ(p.ctx->decode_queue.size(), 32u);
  EXPECT_EQ(hdpack_decode_state(p.ctx, hdpack_key(1, 0)), HD_DECODE_QUEUED);
  p.ctx->worker_started = 0;  // teardown has no thread to join
}

TEST(HdDecode, AWorkerThatCannotStartLeavesNothingQueued) {
  Pack p;
  p.add_png(1, 2, 2, 0xFFFFFFFFu);
  p.load();
  g_refuse_threads = true;
  EXPECT_EQ(hdpack_request_image(p.ctx, 1, 0), -1);
  g_refuse_threads = false;
  EXPECT_EQ(p.ctx->worker_started, 0);
  EXPECT_TRUE(p.ctx->decode_queue.empty());
  EXPECT_EQ(hdpack_decode_state(p.ctx, hdpack_key(1, 0)), -1);
  // A later request starts the worker after all.
  EXPECT_EQ(p.settle(1), 1);
}

TEST(HdDecode, UndecodableFilesFailForGood) {
  Pack p;
  p.add_text(1, "this is text, not a picture");
  p.add_text(2, "");
  // A header claiming 8192 x 8192 (256 MiB of pixels) fails at the header,
  // before anything is allocated for it.
  std::vector<uint8_t> huge = tex_png_filled(2, 2, 0xFFFFFFFFu);
  const uint8_t side[4] = {0, 0, 0x20, 0};
  memcpy(&huge[16], side, 4);
  memcpy(&huge[20], side, 4);
  tex_write_file(p.root + "/00000003-00000000.png", huge);
  p.load();
  for (uint32_t k : {1u, 2u, 3u}) {
    EXPECT_EQ(p.settle(k), -1) << k;
    EXPECT_EQ(hdpack_request_image(p.ctx, k, 0), -1) << k;
    EXPECT_EQ(hdpack_decode_state(p.ctx, hdpack_key(k, 0)), HD_DECODE_FAILED);
    HdImageView v;
    EXPECT_EQ(hdpack_acquire_image(p.ctx, k, 0, &v), -1);
  }
}

// The budget is scaled down to keep the images small; the rules are those of
// the 64 MiB default (40 + 30 > 64, 80 > 64).
TEST(HdDecode, LeastRecentlyUsedImagesMakeRoomAndOversizedOnesFail) {
  Pack p;
  const uint64_t kib = 1024;
  p.add_png(1, 64, 160, 0xFF0000FFu);  // 40 KiB decoded
  p.add_png(2, 64, 120, 0xFF00FF00u);  // 30 KiB
  p.add_png(3, 64, 320, 0xFFFF0000u);  // 80 KiB
  p.load();
  hdpack_set_decode_budget(p.ctx, 64 * kib);
  ASSERT_EQ(p.settle(1), 1);
  HdImageView held;
  ASSERT_EQ(hdpack_acquire_image(p.ctx, 1, 0, &held), 1);
  ASSERT_EQ(p.settle(2), 1);
  EXPECT_EQ(hdpack_decode_state(p.ctx, hdpack_key(1, 0)), -1) << "the first image was evicted";
  EXPECT_EQ(p.ctx->decode_bytes, 30 * kib);
  // The view taken before the eviction still shows its image.
  EXPECT_EQ(held.pixels[0], 0xFF);
  EXPECT_EQ(held.pixels[4 * 64 * 160 - 4], 0xFF);
  hdpack_release_image(&held);

  EXPECT_EQ(p.settle(3), -1);
  EXPECT_EQ(hdpack_decode_state(p.ctx, hdpack_key(2, 0)), HD_DECODE_READY) << "nothing evicted for it";
  EXPECT_EQ(p.ctx->decode_bytes, 30 * kib);

  // An evicted key decodes again on the next request; shrinking the budget
  // evicts at once.
  ASSERT_EQ(p.settle(1), 1);
  hdpack_set_decode_budget(p.ctx, 0);
  EXPECT_EQ(p.ctx->decode_bytes, 0u);
  EXPECT_EQ(hdpack_request_image(p.ctx, 2, 0), -1) << "no budget, no decoding";
}

}  // namespace
