// The dispatch and stack-switch rings, the mods' named counters, the
// presented-image ring's commands and the renderer diagnostics that answer
// "off" while the renderer lacks the feature.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "debug/dbg.h"
#include "mods/plugin_host_api.h"
#include "present/present_stats.h"
#include "runtime/core/boot_hooks.h"
#include "tests/debug/dbg_test_support.h"

namespace {
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// There is no TearDown here, so a test that changes the output folder or the counters has to put
// them back itself.
struct FamilyRings : ::testing::Test {
  CpuContext cpu;
  void SetUp() override { dbg_test_machine(&cpu); }
};
}  // namespace

// Feeds the entry hook by hand and reads two rings back: one gets a record for each function
// entry, the other only when the stack moves to another region.
TEST_F(FamilyRings, DispatchAndStackRingsListTheNewestOldestFirst) {
  // Register 29 is the stack pointer on MIPS, and the hook compares it with the one from the entry
  // before.
  cpu.gpr[29] = 0x801FFF00u;
  cpu_fn_entry_hook(&cpu, 0x80010000u);  // the hook's last stack is now this one
  // Both rings may already hold records from earlier tests, so the expected totals are built on
  // these starting values. They are read after the first hook call, which may itself have recorded
  // a switch.
  const uint64_t entries0 = fn_entry_ring_seq(), stacks0 = stack_region_ring_seq();
  // 130 entries are more than the 128 that one reply lists, and they share one stack, so they must
  // add nothing to the stack ring.
  for (uint32_t i = 0; i < 130; i++) cpu_fn_entry_hook(&cpu, 0x80010000u + 4 * i);
  // Two entries on a stack in another 64 KiB region: one switch there, one back.
  cpu.gpr[29] = 0x800F0000u;
  cpu_fn_entry_hook(&cpu, 0x80020000u);
  cpu.gpr[29] = 0x801FFF00u;
  cpu_fn_entry_hook(&cpu, 0x80020004u);
  // 130 entries from the loop plus the two on the changed stacks.
  const uint64_t total = entries0 + 132;

  std::string d = dbg_test_run(R"({"cmd":"disp_ring","count":500})");
  EXPECT_TRUE(has(d, "\"total\":" + std::to_string(total) + ",")) << d;
  EXPECT_EQ(count_of(d, "{\"seq\":"), 128) << "at most the ring";
  EXPECT_TRUE(has(d, "\"target\":\"0x80020004\",\"ra\":")) << d;
  EXPECT_TRUE(d.rfind("\"target\":\"0x80020004\"") > d.rfind("\"target\":\"0x80020000\"")) << "oldest first";
  // A negative count is raised to 1 and gives just the newest entry. Sequences start at 0, so that
  // entry has the number total - 1.
  std::string one = dbg_test_run(R"({"cmd":"disp_ring","count":-3})");
  EXPECT_EQ(count_of(one, "{\"seq\":"), 1) << one;
  EXPECT_TRUE(has(one, "{\"seq\":" + std::to_string(total - 1) + ",")) << one;

  std::string s = dbg_test_run(R"({"cmd":"sp_ring","count":2})");
  // Exactly two more than before: the 130 entries on an unchanged stack left no record.
  EXPECT_TRUE(has(s, "\"total\":" + std::to_string(stacks0 + 2) + ",")) << s;
  EXPECT_TRUE(has(s, "\"prev_sp\":\"0x801FFF00\",\"new_sp\":\"0x800F0000\",\"target\":\"0x80020000\"")) << s;
  EXPECT_TRUE(has(s, "\"prev_sp\":\"0x800F0000\",\"new_sp\":\"0x801FFF00\",\"target\":\"0x80020004\"")) << s;
}

// Drives the counters past their limit of 128 names and checks how a name is cleaned and shortened
// on the way.
TEST_F(FamilyRings, ModCountersCleanNamesAndStopAt128) {
  // The counters are shared by the whole process, so they are emptied before and after.
  mod_counters_reset_for_tests();
  // Static storage keeps the character pointers valid after the test ends, whether or not the
  // counters copy the names. For the same reason all names are pushed before the first add: a
  // growing vector moves its strings, and pointers taken earlier could go stale.
  static std::vector<std::string> names;
  names.clear();
  // The quote, the backslash, the tab and the control character have to go, which leaves "quote"
  // and keeps the JSON reply well formed.
  names.push_back("q\"u\\o\tte\x01");
  names.push_back(std::string(200, 'n'));
  // Adds counter2 to counter129, which makes 130 names in all. Those up to counter127 get a place;
  // counter128 and counter129 come too late, and their 3 + 3 gives the overflow of 6.
  for (int i = 2; i < 130; i++) names.push_back("counter" + std::to_string(i));
  for (const std::string& n : names) mod_counter_add(n.c_str(), 3);
  std::string r = dbg_test_run("mod_counters");
  EXPECT_TRUE(has(r, "\"counters\":[{\"name\":\"quote\",\"count\":3,\"last_frame\":")) << r.substr(0, 200);
  EXPECT_EQ(count_of(r, "{\"name\":"), 128);
  EXPECT_TRUE(has(r, "{\"name\":\"" + std::string(94, 'n') + "\",")) << "names are cut at 94 characters";
  // The two names past the 128th add their amounts to the overflow.
  EXPECT_TRUE(has(r, "],\"overflow\":6}")) << r.substr(r.size() - 80);
  mod_counters_reset_for_tests();
  EXPECT_TRUE(has(dbg_test_run("mod_counters"), "\"counters\":[],\"overflow\":0}"));
}

// Stores one image and then fetches it by frame and by sequence, with refused requests in between.
TEST_F(FamilyRings, PresentedImagesAreWrittenInsideTheStateFolderOnly) {
  std::string dir = dbg_test_temp_dir("present_ring");
  dbg_set_output_dir(dir.c_str());
  // One flat colour is enough, because the test checks names, sizes and files but no pixels.
  std::vector<uint32_t> pixels(320 * 240, 0x00FF8040u);
  // Stored under frame 77. The ring keeps images 120 lines high, so 320 x 240 is halved to the 160
  // x 120 that the last row expects.
  present_image_ring_store_scaled(77, pixels.data(), 320, 240, 320);
  int oldest_seq = 0, newest_seq = 0;
  // The sequence number depends on how many images were stored before, so it is asked for instead
  // of assumed.
  present_image_ring_sequences(&oldest_seq, &newest_seq);
  std::string stats = dbg_test_run("present_image_ring_stats");
  EXPECT_TRUE(has(stats, "\"capacity\":600,\"height\":120}")) << stats;
  EXPECT_TRUE(has(stats, "\"newest_sequence\":" + std::to_string(newest_seq) + ",")) << stats;

  // The members are std::string because the last row is put together at run time from newest_seq.
  // A request needs a path and also a frame or a sequence. The third row names a frame that is in
  // the ring, so only its absolute path can be the reason for the refusal.
  const struct {
    std::string request, reply;
  } cases[] = {
      {R"({"cmd":"present_image_ring_get","frame":77})", "need frame or sequence and path"},
      {R"({"cmd":"present_image_ring_get","path":"x.png"})", "need frame or sequence and path"},
      {R"({"cmd":"present_image_ring_get","frame":77,"path":"/etc/never.png"})", "path outside the state directory"},
      {R"({"cmd":"present_image_ring_get","frame":78,"path":"missing.png"})", "image not in presented-image ring"},
      // The sequence wins over the frame; the reply names the image's frame.
      {R"({"cmd":"present_image_ring_get","frame":5,"sequence":)" + std::to_string(newest_seq) +
           R"(,"path":"shot.png"})",
       "\"ok\":true,\"frame\":77,\"sequence\":" + std::to_string(newest_seq) + ",\"width\":160,\"height\":120}"},
  };
  // Looks for a fragment, so the expected text can be an error message alone or the end of a full
  // reply.
  for (const auto& c : cases) EXPECT_TRUE(has(dbg_test_run(c.request), c.reply)) << c.request;
  struct stat st {};
  // The relative path was resolved against the output folder set above.
  EXPECT_EQ(stat((dir + "/shot.png").c_str(), &st), 0);
  EXPECT_NE(stat((dir + "/missing.png").c_str(), &st), 0) << "a refused request writes nothing";
  // Without a TearDown in the fixture, this stops later tests from writing to this test's folder.
  dbg_set_output_dir("");
}

TEST_F(FamilyRings, RendererFeaturesNotInThisBuildReportOff) {
  // Whole replies are compared, final newline included, so a field that is added, renamed or moved
  // in one of these commands needs the same change here. The bloom rows must keep their order: the
  // second shows the strength stored by the first. The last one resets the strength only, and the
  // threshold stays at 0.700 afterwards.
  const struct {
    const char* request;
    const char* reply;
  } cases[] = {
      // The render thread exists, but nothing started it: every counter 0.
      {"render_thread",
       "{\"id\":0,\"ok\":true,\"active\":0,\"held\":0,\"max_frames\":0,\"records\":0,\"bytes\":0,"
       "\"frames_produced\":0,\"frames_consumed\":0,\"presents\":0,\"presents_stale\":0,\"acquires\":0,"
       "\"releases\":0,\"oversize\":0,\"backpressure_waits\":0,\"backpressure_ms\":0.000,\"ring_full_waits\":0,"
       "\"ring_full_ms\":0.000,\"acquire_ms\":0.000,\"render_busy_ms\":0.000,\"render_idle_ms\":0.000,"
       "\"ring_high_water\":0,\"recent_acquires\":[],\"present_thread\":{\"active\":0,\"slots\":0,"
       "\"submits\":0,\"presents\":0,\"waits\":0,\"wait_ms\":0.000,\"swap_ms_avg\":0.000,\"swap_ms_max\":0.000,"
       "\"queued_high\":0}}\n"},
      // Frame generation was never switched on: off, nothing planned.
      {"frame_gen",
       "{\"id\":0,\"ok\":true,\"enabled\":0,\"active\":0,\"forced\":0,\"generated\":0,\"real\":0,\"flips\":0,"
       "\"dups\":0,\"flushed\":0,\"not_planned\":0,\"last_n\":0,\"slots\":0,\"flip_vblanks\":1,\"refresh_hz\":0.0,"
       "\"real_ms\":0.000,\"gen_ms\":0.000,\"gen_cpu_ms\":0.000,\"gen_gpu_ms\":0.000,\"swap_ms\":0.000,"
       "\"match_ms\":0.000,\"prims\":0,\"views\":0,\"pairs\":0,\"inliers\":0,\"src_triangles\":0,\"breaker_s\":0.00,"
       "\"trips\":0,\"last_trip\":\"\",\"held_s\":0.00,\"last_hold\":\"\",\"swaps\":0,\"gen_samples\":0,"
       "\"gen_cold\":0,\"gen_probes\":0,\"ignored_late\":0,\"ignored_bp\":0,\"real_cpu_ms\":0.000,"
       "\"real_gpu_ms\":0.000,\"ceiling\":15,\"trips_late\":0,\"trips_backed_up\":0,\"trips_behind\":0,"
       "\"place_camera\":0,\"place_object\":0,\"place_neighbour\":0,\"place_unchanged\":0,\"cam_angle_deg\":0.000,"
       "\"cam_shift\":0.0,\"clamped\":0,\"guessed\":0,\"verdict_ok\":0,\"rejected\":0,\"reject_why\":\"\","
       "\"noplan_why\":\"\",\"rp_ms\":[0.000,0.000,0.000],\"rp_zn\":0,\"reprojected\":0,\"reproject_fallback\":0,"
       "\"reproject\":0,\"np\":[0,0,0,0],\"end_ahead\":0,\"end_bp\":0,\"end_phase\":0,\"generated_shots\":0}\n"},
      {"gl_interp",
       "{\"id\":0,\"ok\":true,\"enabled\":0,\"suspended\":0,\"history\":0,\"host_hz\":0.000,\"target_hz\":0.000,"
       "\"swaps\":0,\"source\":\"vblank\",\"flip_period\":0,\"captures\":0,\"duplicates\":0}\n"},
      // Strength and threshold are stored; no bloom pass has run, so the
      // counters stay 0. A strength out of 0..2 leaves the stored one; 0 turns
      // bloom off again for the tests that follow.
      {R"({"cmd":"bloom","strength":1.5,"threshold":0.7})",
       "{\"id\":0,\"ok\":true,\"strength\":1.500,\"threshold\":0.700,\"passes\":0,\"timed\":0,\"us_mean\":0.0,"
       "\"gen_timed\":0,\"gen_us_mean\":0.0,\"reused\":0}\n"},
      {R"({"cmd":"bloom","strength":3})",
       "{\"id\":0,\"ok\":true,\"strength\":1.500,\"threshold\":0.700,\"passes\":0,\"timed\":0,\"us_mean\":0.0,"
       "\"gen_timed\":0,\"gen_us_mean\":0.0,\"reused\":0}\n"},
      {R"({"cmd":"bloom","strength":0})",
       "{\"id\":0,\"ok\":true,\"strength\":0.000,\"threshold\":0.700,\"passes\":0,\"timed\":0,\"us_mean\":0.0,"
       "\"gen_timed\":0,\"gen_us_mean\":0.0,\"reused\":0}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dbg_test_run(c.request), c.reply) << c.request;
}
