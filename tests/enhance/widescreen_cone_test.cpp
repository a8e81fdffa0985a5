// Aspect cones, the backdrop adjustment and its ring, and backdrop x unsquash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/host_hooks.h"
#include "enhance/enhance.h"
#include "enhance/widescreen_backdrop.h"
#include "enhance/widescreen_cone.h"
#include "gpu/gpu.h"
#include "enhance/gpu_wide_geometry.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"

namespace {

// Checks the cone test that keeps objects a wider picture can show although the game rejects them,
// the moving of backdrop bounds with the ring that logs them, and the mapping of x at listed
// functions. AspectCone installs a one-site table, eval() feeds an object through registers 4 to
// 7, and counters() tells which rule gave the answer, where 0 keeps the object and 1 rejects it.
// An object's history and the counters carry over from one eval() to the next, so the order of
// calls within a test matters. Backdrop adds native-wide mode on top of that fixture.
constexpr uint32_t kSite = 0x80020000u;
constexpr uint32_t kForward = 0x80030000u;
constexpr uint32_t kQueue = 0x80030010u;
constexpr uint32_t kObject = 0x80030100u;
constexpr uint32_t kSlti = 0x2842006Bu;  // slti v0, v0, 107

void poke16(uint32_t addr, int16_t v) { memcpy(&g_mem.ram[addr & 0x1FFFFF], &v, 2); }

TEST(AspectConeGeometry, WideningBringsTheSideIn) {
  // Looking along +z; cosine 724/1024 is about 45 degrees.
  struct Case {
    int32_t x, z, y, extra;
    int visible;
  } cases[] = {
      {0, 1000, 0, 0, 1},      {900, 1000, 0, 0, 1},   {1100, 1000, 0, 0, 0},   {1100, 1000, 0, 53, 1},
      {-1100, 1000, 0, 53, 1}, {1500, 1000, 0, 53, 0}, {0, 1000, 1200, 53, 0},  {100, -1000, 0, 53, 0},
  };
  // At z = 1000 an x of 900 gives a cosine of about 761/1024, above the threshold of 724, while
  // 1100 gives about 689 and is seen only with the margin of 53. The margin widens sideways only:
  // y = 1200 stays hidden with it, and so does a point behind the viewer.
  for (const Case& c : cases)
    EXPECT_EQ(gpu_aspect_cone_visible(c.x, c.z, c.y, 0, 4096, 0, 724, c.extra), c.visible)
        << c.x << "," << c.z << "," << c.y << " extra " << c.extra;
  EXPECT_EQ(gpu_aspect_cone_visible(0, 1000, 0, 0, 4096, 0, 0, 0), 0) << "threshold outside 1..1023";
  EXPECT_EQ(gpu_aspect_cone_visible(0, 1000, 0, 0, 4096, 0, 724, -1), 0) << "negative margin";
  EXPECT_EQ(gpu_aspect_cone_visible(0, 1000, 0, 0, 0, 4096, 724, 0), 0) << "no horizontal forward";
}

class AspectCone : public ::testing::Test {
 protected:
  CpuContext cpu{};
  void SetUp() override {
    gpu_power_on();
    mdec_reset();
    // The size is set only if nothing has set it yet; the mask relies on it being a power of two.
    if (!g_mem.ram_size) g_mem.ram_size = 2u << 20;
    g_mem.ram_mask = g_mem.ram_size - 1;
    // The margins below are counted in pixels of a 320x240 picture. The two range writes span
    // (0xC60 - 0x260) / 8 = 320 dots and 0x108 - 0x18 = 240 lines.
    gpu_gp1_write(0x08000001u);
    gpu_gp1_write(0x06C60260u);
    gpu_gp1_write(0x07042018u);
    gpu_gp1_write(0x03000000u);
    // The ring test finds this frame number again in the f field of its records.
    host_frame_count = 100;
    poke16(kForward, 0);
    poke16(kForward + 2, 4096);
    poke16(kForward + 4, 0);
    poke16(kQueue, 0);
    // The byte sits at object_type_offset 8, and type 3 selects bit 3 of queue_type_masks[0]. Both
    // have to agree, or the queue limit would not apply to this object.
    g_mem.ram[(kObject + 8) & 0x1FFFFF] = 3;  // object type 3
    const uint32_t addr[1] = {kSite}, word[1] = {kSlti}, cosine[1] = {724};
    const uint32_t obj[1] = {4}, x[1] = {5}, z[1] = {6}, y[1] = {7};
    AspectConeTables t{};
    t.addresses = addr;
    t.expected = word;
    t.cosine_thresholds = cosine;
    t.object_regs = obj;
    t.x_regs = x;
    t.z_regs = z;
    t.y_regs = y;
    t.count = 1;
    t.forward_addr = kForward;
    t.object_type_offset = 8;
    t.hysteresis_pixels = 40;
    t.queue_reserve = 2;
    t.queue_count_addrs[0] = kQueue;
    t.queue_capacities[0] = 10;
    t.queue_type_masks[0] = 1u << 3;
    widescreen_set_aspect_cone(t);
  }
  void TearDown() override {
    widescreen_set_aspect_cone(AspectConeTables{});
    widescreen_set_margin_override(-1);
    widescreen_set_guard_pixels(0);
    host_frame_count = 0;
  }
  // One evaluation of an object at (x, z) with the game's own answer.
  uint32_t eval(int32_t x, int32_t z, uint32_t game, uint32_t object = kObject) {
    cpu.gpr[4] = object;
    cpu.gpr[5] = (uint32_t)x;
    cpu.gpr[6] = (uint32_t)z;
    cpu.gpr[7] = 0;
    // 99 is neither answer, so a call that leaves out unwritten shows up in the caller's
    // comparison.
    uint32_t out = 99;
    EXPECT_EQ(widescreen_apply_aspect_cone(&cpu, kSite, kSlti, game, &out), 1);
    return out;
  }
  // The lookup takes the physical address but hands back the address as it was registered, segment
  // bits included.
  AspectConeCounters counters() {
    AspectConeCounters c{};
    uint32_t a = 0;
    EXPECT_EQ(widescreen_find_aspect_cone_site(kSite & 0x1FFFFFFFu, &a, &c), 1);
    EXPECT_EQ(a, kSite);
    return c;
  }
};

TEST_F(AspectCone, NoMarginReturnsTheGamesAnswer) {
  EXPECT_EQ(eval(3000, 1000, 1), 1u);
  EXPECT_EQ(eval(0, 1000, 0), 0u);
  AspectConeCounters c = counters();
  EXPECT_EQ(c.calls, 2u);
  EXPECT_EQ(c.identity_43, 2u);
  uint32_t out = 0;
  EXPECT_EQ(widescreen_apply_aspect_cone(&cpu, kSite + 4, kSlti, 1, &out), 0) << "not a site";
  EXPECT_EQ(widescreen_apply_aspect_cone(&cpu, kSite, kSlti + 1, 1, &out), 0) << "other instruction";
}

TEST_F(AspectCone, MarginKeepsGuardAndHysteresisButNotOutside) {
  // The guard comes off the margin for the visible cone, 53 - 20 = 33, and the hysteresis of 40
  // goes on top of it, 53 + 40 = 93. The calls below step through these bands with x growing at a
  // fixed z.
  widescreen_set_margin_override(53);
  widescreen_set_guard_pixels(20);
  // Visible cone widened by 33, guard by 53, hysteresis by 93.
  EXPECT_EQ(eval(0, 1000, 0), 0u);        // the game keeps it
  EXPECT_EQ(eval(1100, 1000, 1), 0u);     // inside the widened cone
  EXPECT_EQ(eval(1300, 1000, 1), 0u);     // guard band
  EXPECT_EQ(eval(1500, 1000, 1), 0u);     // hysteresis: same object was visible
  EXPECT_EQ(eval(1500, 1000, 1, kObject + 0x40), 1u) << "a new object there has no history";
  EXPECT_EQ(eval(3000, 1000, 1), 1u);     // outside everything
  EXPECT_EQ(eval(1500, 1000, 1), 1u) << "after an outside reject the flag is clear";
  AspectConeCounters c = counters();
  EXPECT_EQ(c.vanilla_keep, 1u);
  EXPECT_EQ(c.visible_keep, 1u);
  EXPECT_EQ(c.guard_keep, 1u);
  EXPECT_EQ(c.hysteresis_keep, 1u);
  // The three rejects are the new object at 1500, the object at 3000, and the return to 1500 after
  // its flag was cleared.
  EXPECT_EQ(c.outside_reject, 3u);
}

TEST_F(AspectCone, FullQueueRejectsOnlyGuardKeeps) {
  widescreen_set_margin_override(53);
  widescreen_set_guard_pixels(20);
  poke16(kQueue, 8);  // capacity 10 less reserve 2
  EXPECT_EQ(eval(1100, 1000, 1), 0u) << "inside the visible cone the queue is not asked";
  EXPECT_EQ(eval(1300, 1000, 1), 1u);
  EXPECT_EQ(eval(1300, 1000, 1, 0), 1u) << "object 0 rejects at once";
  // With 7 entries the queue is one below the limit of 8, so the same guard-band object is kept
  // again.
  poke16(kQueue, 7);
  EXPECT_EQ(eval(1300, 1000, 1), 0u);
  AspectConeCounters c = counters();
  EXPECT_EQ(c.queue_reject, 2u);
  uint32_t high[3];
  widescreen_aspect_cone_totals(nullptr, high);
  // The high-water mark stays at 8 although the count has since dropped to 7.
  EXPECT_EQ(high[0], 8u);
}

class Backdrop : public AspectCone {
 protected:
  void SetUp() override {
    // The base fixture comes first because it powers up the GPU; TearDown undoes the steps the
    // other way round.
    AspectCone::SetUp();
    widescreen_set_auto_screen(false, true);
    widescreen_set_full_2d(1);
    widescreen_set_aspect(16, 9, 0, 0, 2);
  }
  void TearDown() override {
    widescreen_set_backdrop_margin(0);
    widescreen_set_aspect(4, 3, 0, 0, 0);
    widescreen_set_full_2d(0);
    widescreen_set_auto_screen(false, false);
    widescreen_set_unsquash_funcs(nullptr, 0);
    AspectCone::TearDown();
  }
};

TEST_F(Backdrop, AdjustFollowsTheMarginMode) {
  ASSERT_TRUE(widescreen_backdrop_active());
  widescreen_set_margin_override(53);
  struct Case {
    int margin;
    int32_t a;
    int right;
    int32_t c, expect;
  } cases[] = {
      {0, 100, 1, 40, 100},   {5, 100, 1, 40, 105},      {5, 100, 0, 40, 95},  {-1, 100, 1, 40, 0x7FFF},
      {-1, 100, 0, 40, 0},    {-2, 100, 1, 40, 107},     {-2, 100, 0, -40, 93}, {-2, 3, 0, 40, 0},
      {-2, 100, 1, 0, 100},
  };
  // A margin of 0 or more moves the edge outward by that many pixels, and -1 opens it fully, to
  // 0x7FFF on the right and 0 on the left. With -2 the shift depends on the size of c: 40 and -40
  // both give 7, and 0 gives none. A left edge stops at 0, as 3 - 7 shows.
  for (const Case& c : cases) {
    widescreen_set_backdrop_margin(c.margin);
    EXPECT_EQ(widescreen_backdrop_adjust(c.a, c.right, c.c), c.expect) << c.margin << " " << c.a << " " << c.c;
  }
  widescreen_set_aspect(4, 3, 0, 0, 0);
  widescreen_set_backdrop_margin(-1);
  EXPECT_EQ(widescreen_backdrop_adjust(100, 1, 40), 100) << "inactive outside native wide";
}

TEST_F(Backdrop, RingKeepsTheLast512OldestFirst) {
  // Of 600 records the first 88 are overwritten. The oldest one left is therefore number 88, which
  // appears as pc 00000058.
  for (int i = 0; i < 600; i++) widescreen_backdrop_record((uint32_t)i, 1, 0, i, i, 0, 0, 0, 0, 0);
  static char buf[64 * 1024];
  int n = widescreen_backdrop_ring_json(buf, sizeof buf);
  std::string s(buf, (size_t)n);
  // The text starts with a key and not with a brace, so it is a fragment to be placed inside a
  // JSON object.
  EXPECT_EQ(s.rfind("\"seq\":", 0), 0u);
  EXPECT_NE(s.find("\"n\":512,\"ents\":[{\"f\":100,\"pc\":\"00000058\""), std::string::npos) << s.substr(0, 120);
  EXPECT_EQ(s.back(), ']');
  // A small buffer stops adding records but still closes the array.
  char small[600];
  n = widescreen_backdrop_ring_json(small, sizeof small);
  EXPECT_LT(n, (int)sizeof small);
  EXPECT_EQ(small[n - 1], ']');
}

TEST_F(Backdrop, XStoresMapBackThroughTheSquash) {
  const uint32_t site = 0x80040010u;
  widescreen_set_unsquash_funcs(&site, 1);
  EXPECT_TRUE(widescreen_is_unsquash_func(0x00040010u));
  EXPECT_FALSE(widescreen_is_unsquash_func(0x00040014u));
  widescreen_set_aspect(16, 9, 0, 0, 1);  // squash 3:4 around x = 160
  // The distance from the centre is scaled, not x itself: 160 + (100 - 160) * 3 / 4 = 115.
  EXPECT_EQ(widescreen_unsquash_x(100), 115);
  EXPECT_EQ(widescreen_unsquash_x(160), 160);
  EXPECT_EQ(widescreen_unsquash_x(-1), 39);  // 160 + round(-161 * 3 / 4) = 160 - 121
  widescreen_set_aspect(4, 3, 0, 0, 0);
  EXPECT_EQ(widescreen_unsquash_x(100), 100);
}

}  // namespace
