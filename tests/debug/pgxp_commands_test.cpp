// The precision-geometry commands through the command table.
#include <gtest/gtest.h>

#include <string>

#include "debug/dbg_internal.h"
#include "gpu/gpu.h"
#include "gte/pgxp.h"
#include "gte/pgxp_internal.h"
#include "tests/debug/dbg_test_support.h"

namespace {

// Sends the precision-geometry commands through the command table and checks both the reply and
// the engine's own getters. The engine state is global and the fixture sets up only the machine,
// so a test that turns something on must turn it off again. The store ring exists only after the
// first enable, which is why the test for its absence has to run before the others.
struct PgxpCommands : ::testing::Test {
  CpuContext cpu;
  void SetUp() override { dbg_test_machine(&cpu); }
  static bool has(const std::string& reply, const std::string& part) { return reply.find(part) != std::string::npos; }
};

// Runs first in its own program: nothing has armed the engine yet.
TEST_F(PgxpCommands, StoreRingBeforeAnyEnableIsAnError) {
  EXPECT_EQ(dbg_test_run(R"({"cmd":"pgxp_store_ring","id":1})"),
            "{\"id\":1,\"ok\":false,\"error\":\"pgxp store ring not allocated (engine never armed)\"}\n");
}

TEST_F(PgxpCommands, SwitchesAndTolerance) {
  std::string r = dbg_test_run(R"({"cmd":"pgxp","id":2,"geometry":1})");
  EXPECT_TRUE(gte_geometry_correction_enabled());
  EXPECT_TRUE(has(r, "\"enabled\":1")) << r;  // the texture setting was re-applied
  EXPECT_TRUE(has(r, "\"active\":1")) << r;
  dbg_test_run(R"({"cmd":"pgxp","id":3,"tolerance":"0.75"})");
  EXPECT_FLOAT_EQ(pgxp_tolerance(), 0.75f);
  r = dbg_test_run(R"({"cmd":"pgxp","id":4,"tolerance":"abc"})");
  EXPECT_FLOAT_EQ(pgxp_tolerance(), 0.75f) << "a non-number changes nothing";
  // Text that parses as a number is stored even when negative, unlike "abc" above.
  r = dbg_test_run(R"({"cmd":"pgxp","id":5,"tolerance":"-1","culling":1})");
  EXPECT_TRUE(has(r, "\"tolerance\":-1.000")) << r;
  EXPECT_TRUE(has(r, "\"culling\":1")) << r;
  // The store ring exists once the engine was armed.
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"pgxp_store_ring","id":6})"), "\"ok\":true,\"total\":"));
  // Puts the switches back, as they would otherwise stay on for the tests that follow.
  dbg_test_run(R"({"cmd":"pgxp","id":7,"geometry":0,"culling":0})");
  gpu_set_texture_correction(0);
}

TEST_F(PgxpCommands, ShadowListsHiAndLoThenStops) {
  // Starts at key 32, just past the 32 general registers. A count of 5 would reach key 36, but the
  // list ends after 33.
  std::string r = dbg_test_run(R"({"cmd":"pgxp_shadow","id":8,"space":"gpr","index":32,"count":5})");
  EXPECT_TRUE(has(r, "\"key\":\"0x00000020\"")) << r;
  EXPECT_TRUE(has(r, "\"key\":\"0x00000021\"")) << r;
  EXPECT_FALSE(has(r, "\"key\":\"0x00000022\"")) << r;
  EXPECT_EQ(r.substr(r.size() - 3), "]}\n");
}

TEST_F(PgxpCommands, MissRingWithCountZeroListsNothing) {
  // Logs one miss first, so the empty list below comes from count 0 and not from an empty ring.
  // The null value is what the later reply calls "untracked".
  pgxp_note_miss(0x80001000, 0x00100010, nullptr, 1);
  std::string r = dbg_test_run(R"({"cmd":"pgxp_miss_ring","id":9,"count":0})");
  EXPECT_TRUE(has(r, "\"total\":")) << r;
  EXPECT_TRUE(has(r, "\"entries\":[]}")) << r;
  r = dbg_test_run(R"({"cmd":"pgxp_miss_ring","id":10,"count":1})");
  EXPECT_TRUE(has(r, "\"reason\":\"untracked\"")) << r;
}

TEST_F(PgxpCommands, TriangleRingFiltersOnlyWithX0) {
  PgxpTriRecord rec{};
  // The triangle spans 500 to 700, well outside 0 to 10, so it is listed while the filter is off
  // and dropped once "x0" turns it on.
  rec.v[0].x = 500;
  rec.v[1].x = 600;
  rec.v[2].x = 700;
  pgxp_log_triangle(&rec);
  // "x1" alone does not filter.
  std::string r = dbg_test_run(R"({"cmd":"pgxp_tri_ring","id":11,"x1":10,"count":1})");
  EXPECT_TRUE(has(r, "\"count\":1,")) << r;
  r = dbg_test_run(R"({"cmd":"pgxp_tri_ring","id":12,"x0":0,"x1":10,"count":1})");
  EXPECT_TRUE(has(r, "\"count\":0,")) << r;
}

}  // namespace
