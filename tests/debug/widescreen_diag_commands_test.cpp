// The widescreen diagnostic commands: aspect-cone sites, HUD tag mode, tag
// statistics, native wide, backdrop ring, UI groups, debug stretch, census
// and the bg2d refill switch.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "debug/dbg.h"
#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_backdrop.h"
#include "enhance/widescreen_cone.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu_census.h"
#include "tests/debug/dbg_test_support.h"

namespace {

// The tests set up widescreen state directly or by command, then check that the debug replies
// report it field by field. Replies with a fixed text are compared whole; longer ones are checked
// by prefix or by a fragment. The state is shared by the whole process, so TearDown switches off
// the cone tables, HUD mode, debug stretch, refill and census and clears the output folder.
struct WidescreenDiag : ::testing::Test {
  CpuContext cpu;
  void SetUp() override { dbg_test_machine(&cpu); }
  void TearDown() override {
    // The tables installed by the tests point at local variables of the test body, which are gone
    // by now, so an empty table replaces them.
    widescreen_set_aspect_cone(AspectConeTables{});
    widescreen_set_hud_mode(0);
    widescreen_set_dbg_stretch(0, 0, 0, 0);
    widescreen_set_bg2d_refill(0);
    gpu_set_census(0);
    dbg_set_output_dir(nullptr);
  }
  static bool has(const std::string& reply, const std::string& part) { return reply.find(part) != std::string::npos; }
};

TEST_F(WidescreenDiag, AspectConeSiteByAnyAddressForm) {
  const uint32_t addr = 0x80021000u, word = 0x2842006Bu, cosine = 700;
  AspectConeTables t{};
  // The three tables run in parallel, one entry per site; with a count of 1 the address of a
  // single variable serves as each array.
  t.addresses = &addr;
  t.expected = &word;
  t.cosine_thresholds = &cosine;
  t.count = 1;
  widescreen_set_aspect_cone(t);
  const std::string found =
      "{\"id\":1,\"ok\":true,\"address\":\"0x80021000\",\"calls\":0,\"identity_43\":0,\"vanilla_keep\":0,"
      "\"visible_keep\":0,\"guard_keep\":0,\"hysteresis_keep\":0,\"outside_reject\":0,\"queue_reject\":0}\n";
  // With or without the 0x prefix, and as a cached, physical or uncached address, all four forms
  // name physical 0x00021000. The reply prints the configured address whichever form was sent.
  for (const char* form : {"0x80021000", "80021000", "0x00021000", "0xA0021000"})
    EXPECT_EQ(dbg_test_run(std::string(R"({"cmd":"ws_aspect_cone_site","id":1,"address":")") + form + "\"}"), found)
        << form;
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_aspect_cone_site","id":2})"),
            "{\"id\":2,\"ok\":false,\"error\":\"missing address\"}\n");
  // One instruction further on is already a different site: the lookup wants the exact address.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_aspect_cone_site","id":3,"address":"0x80021004"})"),
            "{\"id\":3,\"ok\":false,\"error\":\"aspect-cone site not configured\"}\n");
}

// With a 4:3 picture (no margin) every evaluation keeps the game's own
// answer; gpu_state's cone block carries the same totals as the site.
TEST_F(WidescreenDiag, GpuStateCarriesTheAspectConeTotals) {
  const uint32_t addr = 0x80021000u, word = 0x2842006Bu, cosine = 700;
  AspectConeTables t{};
  t.addresses = &addr;
  t.expected = &word;
  t.cosine_thresholds = &cosine;
  t.count = 1;
  widescreen_set_aspect_cone(t);
  // Cuts the block out of the long gpu_state reply, up to the first closing brace. That works
  // while the block holds no nested object; its one array is no problem. If the block is missing,
  // the whole reply comes back so that the failure message shows it.
  auto cone = [] {
    const std::string r = dbg_test_run(R"({"cmd":"gpu_state","id":5})");
    const size_t at = r.find("\"aspect_cone\":{");
    return at == std::string::npos ? r : r.substr(at, r.find('}', at) - at + 1);
  };
  EXPECT_EQ(cone(), "\"aspect_cone\":{\"calls\":0,\"identity_43\":0,\"vanilla_keep\":0,\"visible_keep\":0,"
                    "\"guard_keep\":0,\"hysteresis_keep\":0,\"outside_reject\":0,\"queue_reject\":0,"
                    "\"queue_highwater\":[0,0,0]}");
  uint32_t out = 0;
  // The game's own answer passed in is 1 and out starts at 0, so out can only become 1 if the call
  // writes it. The three calls must then show up as calls 3 and identity_43 3, with the other
  // counters still 0.
  for (int i = 0; i < 3; i++) ASSERT_EQ(widescreen_apply_aspect_cone(&cpu, addr, word, 1, &out), 1);
  EXPECT_EQ(out, 1u);
  EXPECT_EQ(cone(), "\"aspect_cone\":{\"calls\":3,\"identity_43\":3,\"vanilla_keep\":0,\"visible_keep\":0,"
                    "\"guard_keep\":0,\"hysteresis_keep\":0,\"outside_reject\":0,\"queue_reject\":0,"
                    "\"queue_highwater\":[0,0,0]}");
}

TEST_F(WidescreenDiag, HudModeAndTagStats) {
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_hud_mode","id":1})"),
            "{\"id\":1,\"ok\":false,\"error\":\"missing tag_rects (0|1)\"}\n");
  // Any doubt about scaling is settled by the 5: it is stored as 1, in the reply and in the
  // setting read back below.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_hud_mode","id":2,"tag_rects":5})"), "{\"id\":2,\"ok\":true,\"tag_rects\":1}\n");
  EXPECT_EQ(widescreen_hud_mode(), 1);
  std::string r = dbg_test_run(R"({"cmd":"ws_tag_stats","id":3})");
  EXPECT_TRUE(has(r, "\"hud\":{\"tag_calls\":0,\"tag_rejected\":0,\"hit\":0,\"stale\":0,\"guard_mismatch\":0,"
                     "\"last_tag_frame\":0,\"last_hit_frame\":0},\"background\":{"))
      << r;
}

TEST_F(WidescreenDiag, RingsAndGroupsAreWholeObjects) {
  // Each argument has its own value where possible, so that swapped fields would show in the
  // reply; the negative one checks that the sign survives.
  widescreen_backdrop_record(0x80012340u, 2, 40, 100, -3, 1, 2, 3, 0x1000, 0x2000);
  std::string ring = dbg_test_run(R"({"cmd":"ws_backdrop_ring","id":1})");
  // rfind with position 0 is a prefix test. The sequence number after the prefix is left out of
  // the comparison.
  EXPECT_EQ(ring.rfind("{\"id\":1,\"ok\":true,\"seq\":", 0), 0u) << ring;
  EXPECT_TRUE(has(ring, "\"pc\":\"80012340\",\"k\":2,\"wc\":40,\"o\":100,\"fin\":-3,\"ext\":1,\"cam\":2,\"cnt\":3,"
                        "\"base\":\"00001000\",\"dl\":\"00002000\"}]}\n"))
      << ring;
  std::string groups = dbg_test_run(R"({"cmd":"ws_ui_groups","id":2})");
  EXPECT_EQ(groups.rfind("{\"id\":2,\"ok\":true,\"active\":0,\"squash\":0,\"dense\":0,\"rank\":-1,\"disp_x\":0,", 0), 0u)
      << groups;
  EXPECT_TRUE(has(groups, "\"join_gap\":24,\"rejected\":{\"opcode\":")) << groups;
  EXPECT_TRUE(has(groups, "\"rank_dropped\":[],\"items\":[]}\n")) << groups;
}

TEST_F(WidescreenDiag, DebugStretchStoresItsFilter) {
  // Both bounds lose their segment bits, with or without 0x: 0x80001000 becomes 00001000 and
  // A0002000 becomes 00002000. The clut loses its bit 16, so 0x17F40 becomes 7f40.
  std::string r = dbg_test_run(R"({"cmd":"ws_dbg_stretch","id":1,"mode":2,"lo":"0x80001000","hi":"A0002000","clut":"0x17F40"})");
  EXPECT_EQ(r,
            "{\"id\":1,\"ok\":true,\"mode\":2,\"on\":1,\"pct\":0,\"lo\":\"00001000\",\"hi\":\"00002000\",\"clut\":\"7f40\","
            "\"matched\":0,\"matched_tagged\":0,\"applied\":0}\n");
  // This setting is not in the reply, so it is read directly; for mode 2 it has to be 1.
  EXPECT_EQ(ws_backdrop_stretch_mode, 1);
}

TEST_F(WidescreenDiag, CensusSwitchesAndWritesItsFileInTheOutputFolder) {
  // A start without an end is no range, and there is no action to fall back on.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_census","id":1,"start":10})"),
            "{\"id\":1,\"ok\":false,\"error\":\"missing start/end (or action on|off)\"}\n");
  // With an action given, the lone negative start does not cause an error.
  std::string on = dbg_test_run(R"({"cmd":"ws_census","id":2,"action":"on","start":-4})");
  EXPECT_EQ(on.rfind("{\"id\":2,\"ok\":true,\"on\":1,\"seq\":", 0), 0u) << on;
  std::string dir = dbg_test_temp_dir("census");
  ASSERT_FALSE(dir.empty());
  // The folder must be set before the dump, because the reply's path and the file opened below are
  // both expected inside it.
  dbg_set_output_dir(dir.c_str());
  // The range lies far beyond the frames a test reaches, so no rows match and the file holds just
  // its header line.
  std::string r = dbg_test_run(R"({"cmd":"ws_census","id":3,"start":5000000,"end":5000001})");
  EXPECT_TRUE(has(r, "\"rows\":0,\"path\":\"" + dir + "/psx_census.csv\"")) << r;
  std::ifstream f(dir + "/psx_census.csv");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n");
  // A path that climbs out of the output folder is refused.
  std::string outside = dbg_test_run(R"({"cmd":"ws_census","id":4,"start":0,"end":1,"out":"../x.csv"})");
  EXPECT_TRUE(has(outside, "\"ok\":false")) << outside;
  EXPECT_EQ(dbg_test_run(R"({"cmd":"ws_census","id":5,"action":"off"})").rfind("{\"id\":5,\"ok\":true,\"on\":0,", 0),
            0u);
}

TEST_F(WidescreenDiag, FreshfixReportsTheRefillSwitch) {
  // While validation has not been asked for, validate_bad reads -1; the request with validate 1
  // below turns it into 0, a real count.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"tarq_freshfix","id":1})"),
            "{\"id\":1,\"ok\":true,\"freshfix\":0,\"last_refill_cols\":0,\"validate_total\":0,\"validate_bad\":-1}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"tarq_freshfix","id":2,"on":1,"validate":1})"),
            "{\"id\":2,\"ok\":true,\"freshfix\":1,\"last_refill_cols\":0,\"validate_total\":0,\"validate_bad\":0}\n");
}

TEST_F(WidescreenDiag, NativeWideReportsItsSwitches) {
  // The switch is sent as 0 and echoed as 0. No geometry has run in this test, so the vertex and
  // rescue counters are expected to be 0.
  std::string r = dbg_test_run(R"({"cmd":"ws_nw","id":1,"projection_correction":0})");
  EXPECT_TRUE(has(r, "\"mode\":0,\"nw_extra\":0,\"projection_correction\":0,\"projection_vertices\":0,"
                     "\"nclip_rescues\":0,"))
      << r;
}

}  // namespace
