// The native overlay control commands added beside the loader: event
// granularity, the comparison switch and its reports, the selection probe.
#include <gtest/gtest.h>

#include <string>

#include "debug/dbg_internal.h"
#include "overlay/native_modules.h"
#include "overlay/native_shadow.h"
#include "overlay/overlay.h"
#include "tests/debug/dbg_test_support.h"

namespace {

// Covers the native overlay switches and reports: event granularity, comparison mode, the shadow
// reports and the selection probe. Each test sends a request and compares the complete reply, and
// for the two mode switches it also reads the value the rest of the program would see. The native
// state is reset before and after each test, since the reports expect counters at zero and native
// execution on.
struct OverlayNativeCommands : ::testing::Test {
  CpuContext cpu;
  void SetUp() override {
    dbg_test_machine(&cpu);
    overlay_native_reset_for_test();
  }
  void TearDown() override {
    overlay_native_reset_for_test();
    // The granularity flag is a plain global and is put back by hand, because the last test to
    // touch it leaves it at 1.
    overlay_event_granularity = 0;
  }
};

}  // namespace

TEST_F(OverlayNativeCommands, EventGranularityTakesOnlyTheExactWord) {
  struct Case {
    const char* request;
    const char* reply;
    int flag;
  } cases[] = {
      {R"({"cmd":"overlay_native_event_granularity","id":1,"mode":"conservative"})",
       "{\"id\":1,\"ok\":true,\"event_granularity\":\"conservative\"}\n", 1},
      {R"({"cmd":"overlay_native_event_granularity","id":2,"mode":"Conservative"})",
       "{\"id\":2,\"ok\":true,\"event_granularity\":\"normal\"}\n", 0},
      {R"({"cmd":"overlay_native_event_granularity","id":3,"mode":"normal"})",
       "{\"id\":3,\"ok\":true,\"event_granularity\":\"normal\"}\n", 0},
  };
  // The order matters: the capitalised word comes while the flag is 1, so a result of 0 shows that
  // an unknown word selects normal and does not merely keep the old value.
  for (const Case& c : cases) {
    EXPECT_EQ(dbg_test_run(c.request), c.reply);
    EXPECT_EQ(overlay_event_granularity, c.flag) << c.request;
  }
  // Starting from 1 makes a change visible if the refused request fell back to normal.
  overlay_event_granularity = 1;
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_native_event_granularity","id":4})"),
            "{\"id\":4,\"ok\":false,\"error\":\"missing mode (conservative|normal)\"}\n");
  EXPECT_EQ(overlay_event_granularity, 1);  // a refused request changes nothing
}

TEST_F(OverlayNativeCommands, DiffSwitchAndEmptyReports) {
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_diff_on","id":1})"), "{\"id\":1,\"ok\":true,\"diff_mode\":1}\n");
  EXPECT_EQ(overlay_diff_mode(), 1);
  // Switched off before the dump, which expects diff_mode 0.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_diff_off","id":2})"), "{\"id\":2,\"ok\":true,\"diff_mode\":0}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_shadow_dump","id":3})"),
            "{\"id\":3,\"ok\":true,\"shadow\":{\"diff_mode\":0,\"shadow_calls\":0,\"divergences\":0,"
            "\"skipped_device\":0,\"interior_gated\":0,\"in_shadow\":0,\"native_exec\":1,\"escapes\":0,"
            "\"escapes_native\":0,\"records\":[]}}\n");
  // With nothing captured the register list is empty, but hi and lo are still written, as zeros.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_shadow_detail","id":4})"),
            "{\"id\":4,\"ok\":true,\"detail\":{\"captured\":0,\"addr\":\"0x00000000\",\"regs\":[],\"hi\":{\"native\":"
            "\"0x00000000\",\"interp\":\"0x00000000\"},\"lo\":{\"native\":\"0x00000000\",\"interp\":\"0x00000000\"}}}\n");
}

TEST_F(OverlayNativeCommands, ProbeArmsForAPcAndReportsUndecided) {
  // The probe address is reported without its segment bits, 0x80100008 as 0x00100008. Count 0 and
  // the negative fields are what the reply holds before any selection has been recorded.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"overlay_cps_probe","id":1,"addr":"0x80100008"})"),
            "{\"id\":1,\"ok\":true,\"probe_pc\":\"0x00100008\",\"count\":0,\"chosen_addr\":\"0x00000000\",\"ci\":-2,"
            "\"chosen_nranges\":-1,\"cands_in_range\":0,\"crc_matched\":-1,\"outcome\":-1}\n");
}
