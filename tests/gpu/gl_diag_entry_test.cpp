// The GL back end's display aspect and report entry points without a context:
// stored values, the present ring's window and take-and-zero counters.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "gpu/gl/gl_diag_entry.h"
#include "gpu/gl/gl_frame_perf.h"

// Checks the values and counters behind the report calls. They belong to the process, not to a
// fixture, so the ring, pass and upload checks read a baseline first and compare differences,
// while the probe test resets its counters. The split and batch-break checks compare absolute
// counts and need a process where nothing has been noted before. The frame aggregate takes its
// samples as an argument and needs no baseline.
TEST(GlDiagEntry, DisplayAspectKeepsPositiveTermsElseFourThree) {
  struct Case {
    int num, den, reply, want_num, want_den;
  } cases[] = {
      {16, 9, 16, 16, 9}, {16, 0, 4, 4, 3}, {-21, 9, 4, 4, 3}, {0, 0, 4, 4, 3}, {21, 9, 21, 21, 9},
  };
  for (const Case& c : cases) {
    // A known 7:5 goes in first, so a refused pair such as 16:0 must be seen to store 4:3 and not
    // merely keep the earlier value.
    set_display_aspect(7, 5);
    EXPECT_EQ(set_display_aspect(c.num, c.den), c.reply) << c.num << ":" << c.den;
    int n = 0, d = 0;
    get_display_aspect(&n, &d);
    EXPECT_EQ(n, c.want_num) << c.num << ":" << c.den;
    EXPECT_EQ(d, c.want_den) << c.num << ":" << c.den;
  }
}

TEST(GlDiagEntry, PresentRingKeepsTheLast4096) {
  const uint64_t base = pres_total();
  // Four more records than the ring holds, so the first four, base to base + 3, are overwritten.
  // Each record's frame is its distance from base, which lets a read prove it got the right slot.
  const uint64_t count = GL_PRESENT_RING_SIZE + 4;
  for (uint64_t i = 0; i < count; i++) {
    GlPresentRecord r{};
    r.frame = (uint32_t)i;
    r.path = (uint8_t)(i % 6);
    r.src[2] = 320;
    gl_present_ring_push(&r);
  }
  ASSERT_EQ(pres_total(), base + count);
  struct Case {
    uint64_t index;
    int ok;
  } cases[] = {{base + 3, 0}, {base + 4, 1}, {base + count - 1, 1}, {base + count, 0}, {~0ull, 0}};
  for (const Case& c : cases) {
    GlPresentRecord r{};
    r.frame = 0xDEADu;
    EXPECT_EQ(pres_get(c.index, &r), c.ok) << c.index - base;
    if (c.ok) {
      EXPECT_EQ(r.frame, (uint32_t)(c.index - base));
      EXPECT_EQ(r.path, (c.index - base) % 6);
      EXPECT_EQ(r.src[2], 320);
    } else {
      EXPECT_EQ(r.frame, 0xDEADu) << "a refused read leaves the entry alone";
    }
  }
  EXPECT_EQ(pres_get(base + 4, nullptr), 0);
}

TEST(GlDiagEntry, PresentProbeTakeZeroesCountsButKeepsForce) {
  present_probe_reset();
  // A non-zero first argument counts as a skip and a non-zero second one as a swap, independently:
  // these four calls give 2 skips and 3 swaps.
  gl_note_present_probe(1, 0);
  gl_note_present_probe(1, 1);
  gl_note_present_probe(0, 1);
  gl_note_present_probe(0, 1);
  gl_set_present_probe_force(5);
  uint64_t skip = 9, swap = 9, marks = 9;
  int force = 9;
  present_probe_take(&skip, &swap, &marks, &force);
  EXPECT_EQ(skip, 2u);
  EXPECT_EQ(swap, 3u);
  EXPECT_EQ(marks, 0u);
  EXPECT_EQ(force, 1);
  present_probe_take(&skip, &swap, &marks, &force);
  EXPECT_EQ(skip + swap + marks, 0u);
  EXPECT_EQ(force, 1);
  gl_note_present_probe(1, 1);
  present_probe_reset();
  present_probe_take(&skip, &swap, nullptr, nullptr);
  EXPECT_EQ(skip + swap, 0u);
  // Taking the counts leaves force set, so it is cleared by hand for later tests.
  gl_set_present_probe_force(0);
}

TEST(GlDiagEntry, CountersAndNeutralReports) {
  const uint64_t aa = post_aa_stats(), chroma = fmv_chroma_stats();
  gl_note_post_aa_pass();
  gl_note_fmv_chroma_present();
  gl_note_fmv_chroma_present();
  EXPECT_EQ(post_aa_stats(), aa + 1);
  EXPECT_EQ(fmv_chroma_stats(), chroma + 2);

  double agg[18];
  // The non-zero filler shows that an aggregate without frames still writes 0 to all 18 fields.
  for (double& v : agg) v = 3.5;
  EXPECT_EQ(perf_aggregate(-1, agg), 0);
  for (double v : agg) EXPECT_EQ(v, 0.0);

  double share = -1;
  EXPECT_EQ(perf_prim_split(&share), 0u);
  EXPECT_EQ(share, 0.0) << "no triangles: no share";
  for (int t : {1, 0, 1, 1}) gl_note_prim_split(t);
  EXPECT_EQ(perf_prim_split(&share), 4u);
  EXPECT_DOUBLE_EQ(share, 0.75);

  // Only reasons 0 to 7 have a slot; 8 and -1 must not land in a neighbouring one. Reason i is
  // reported at diag[1 + i], so the two 3s appear in diag[4].
  for (int reason : {0, 3, 3, 7, 8, -1}) gl_note_batch_break(reason);
  uint64_t diag[9];
  batch_diag(diag);
  const uint64_t want[8] = {1, 0, 0, 2, 0, 0, 0, 1};
  for (int i = 0; i < 8; i++) EXPECT_EQ(diag[1 + i], want[i]) << "reason " << i;
}

TEST(GlDiagEntry, UploadStatisticsSwitchAndSums) {
  // The outcomes follow the first character: none or a 0 means off, anything else on. So 0x1 is
  // off, while a 0 behind a space is on.
  struct Case {
    const char* text;
    int on;
  } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"0x1", 0}, {"1", 1}, {"yes", 1}, {" 0", 1}};
  for (const Case& c : cases) EXPECT_EQ(gl_parse_perf_diag(c.text), c.on) << (c.text ? c.text : "(unset)");

  GlUploadCounters before{}, after{};
  gl_vram_upload_counters(&before);
  const GlUploadCounters d{1, 3, 640, 10, 20, 30};
  gl_upload_stats_add(&d);
  gl_upload_stats_add(&d);
  // A null pointer adds nothing, so the sums below are exactly two batches, such as 2 * 3 = 6
  // rectangles.
  gl_upload_stats_add(nullptr);
  gl_vram_upload_counters(&after);
  EXPECT_EQ(after.flushes - before.flushes, 2u);
  EXPECT_EQ(after.rects - before.rects, 6u);
  EXPECT_EQ(after.pixels - before.pixels, 1280u);
  EXPECT_EQ(after.convert_ns - before.convert_ns, 20u);
  EXPECT_EQ(after.texture_ns - before.texture_ns, 40u);
  EXPECT_EQ(after.draw_ns - before.draw_ns, 60u);
}

// The frame_perf aggregates: averages over the selected frames (all, wide,
// 4:3), maxima of the total and GPU times, and the fields this build never
// measures left 0.
TEST(GlDiagEntry, FramePerfAggregatesSelectWideAnd43Frames) {
  const GlPerfSample s[] = {
      {0, 10.0, 4.0, 1.0, 3.0, 0.5, 100, 4, 0, 0.2},
      {1, 20.0, 6.0, 2.0, 7.0, 1.5, 300, 8, 2, 0.0},
      {0, 30.0, 8.0, 3.0, 5.0, 2.5, 200, 6, 0, 0.4},
  };
  // The total and emu averages are 20 and 6 for every selector, so the other columns tell the
  // selections apart: selector 0 takes the first and last sample and averages (100 + 200) / 2 =
  // 150 primitives.
  struct Case {
    int selector, n;
    double total_avg, total_max, emu_avg, scene_max, present_gpu_max, prims_avg, batches_avg, fbo_avg;
  } cases[] = {
      {-1, 3, 20.0, 30.0, 6.0, 7.0, 2.5, 200, 6, 2.0 / 3},
      {1, 1, 20.0, 20.0, 6.0, 7.0, 1.5, 300, 8, 2},
      {0, 2, 20.0, 30.0, 6.0, 5.0, 2.5, 150, 5, 0},
  };
  for (const Case& c : cases) {
    double out[18];
    EXPECT_EQ(gl_frame_perf_aggregate(s, 3, c.selector, out), c.n) << c.selector;
    EXPECT_EQ(out[0], c.n);
    EXPECT_DOUBLE_EQ(out[1], c.total_avg) << c.selector;
    EXPECT_DOUBLE_EQ(out[2], c.total_max) << c.selector;
    EXPECT_DOUBLE_EQ(out[3], c.emu_avg) << c.selector;
    EXPECT_DOUBLE_EQ(out[6], c.scene_max) << c.selector;
    EXPECT_DOUBLE_EQ(out[8], c.present_gpu_max) << c.selector;
    EXPECT_DOUBLE_EQ(out[9], c.prims_avg) << c.selector;
    EXPECT_DOUBLE_EQ(out[15], c.batches_avg) << c.selector;
    EXPECT_DOUBLE_EQ(out[17], c.fbo_avg) << c.selector;
    for (int k : {10, 11, 12, 14, 16}) EXPECT_EQ(out[k], 0.0) << k;
  }
  double out[18];
  // With no samples the average must be 0, not the result of dividing by zero.
  EXPECT_EQ(gl_frame_perf_aggregate(s, 0, -1, out), 0);
  EXPECT_EQ(out[1], 0.0);
}
