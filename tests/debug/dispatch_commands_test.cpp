// Dispatch counters, segment misses, the function-trace filter and the
// instruction watch commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "runtime/core/boot_hooks.h"
#include "runtime/core/insn_freeze.h"
#include "runtime/core/interpreter.h"
#include "tests/debug/dbg_test_support.h"

namespace {
// The segment misses and the call-return window live outside the fixture and survive from one test
// to the next. SetUp clears both so that the exact totals and the armed flags below do not depend
// on test order.
struct DispatchCommands : ::testing::Test {
  CpuContext cpu;
  void SetUp() override {
    dbg_test_machine(&cpu);
    dispatch_segment_miss_clear();
    dbg_test_run(R"({"cmd":"callret_watch","disarm":true})");
  }
};

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}
}  // namespace

// Walks one window through its states: refused as empty, armed, left alone by a half request, read
// back, then stopped in two ways.
TEST_F(DispatchCommands, CallReturnWindowArmsOnlyWithBothEnds) {
  // The rows must keep their order, because each request acts on the window left by the row
  // before. The third and fourth rows show the range that the second one armed. A lo of 0 stops
  // the watch even without hi, while any other lo shown without hi is an error, and disarm wins
  // over a valid lo and hi in the same request.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"callret_watch","lo":"0x80010000","hi":"0x80010000"})",
       "{\"id\":0,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80010000\",\"armed\":false,"
       "\"note\":\"empty window (hi <= lo) - NOT recording\"}\n"},
      {R"({"cmd":"callret_watch","lo":"0x80010000","hi":"0x80020000"})",
       "{\"id\":0,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\",\"armed\":true}\n"},
      // lo alone leaves the window as it was.
      {R"({"cmd":"callret_watch","lo":"0x80030000"})",
       "{\"id\":0,\"ok\":false,\"error\":\"lo without hi\",\"armed\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\","
       "\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged\"}\n"},
      {R"({"cmd":"callret_watch"})",
       "{\"id\":0,\"ok\":true,\"armed\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\",\"total\":0,\"entries\":[]}\n"},
      {R"({"cmd":"callret_watch","lo":"0"})",
       "{\"id\":0,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\","
       "\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"}\n"},
      {R"({"cmd":"callret_watch","lo":"0x10","hi":"0x20","disarm":1})",
       "{\"id\":0,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.request), c.reply) << c.request;
}

TEST_F(DispatchCommands, DispatchHistoryAndTracesAnswerEmpty) {
  // These totals of 0 hold only while nothing has been recorded. A check without addr answers just
  // as address 0 does, which counts as found even then. Text that is no number and a value of 33
  // bits such as 0x1FFFFFFFF are both refused, while oversized and negative counts are accepted
  // and simply list nothing.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"dispatch_check","addr":0})", "{\"id\":0,\"ok\":true,\"addr\":\"0x00000000\",\"found\":true,\"total\":0}\n"},
      {"dispatch_check", "{\"id\":0,\"ok\":true,\"addr\":\"0x00000000\",\"found\":true,\"total\":0}\n"},
      {R"({"cmd":"dispatch_check","addr":"0x80010000"})",
       "{\"id\":0,\"ok\":true,\"addr\":\"0x80010000\",\"found\":false,\"total\":0}\n"},
      {R"({"cmd":"dispatch_check","addr":"zz"})", "{\"id\":0,\"ok\":false,\"error\":\"invalid addr\"}\n"},
      {R"({"cmd":"dispatch_check","addr":"0x1FFFFFFFF"})", "{\"id\":0,\"ok\":false,\"error\":\"invalid addr\"}\n"},
      {R"({"cmd":"dispatch_tail","count":99999999})", "{\"id\":0,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[]}\n"},
      {R"({"cmd":"fn_entry_dump","seq_lo":5,"count":2000000000})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":5,\"seq_hi\":0,\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"fn_entry_tail","count":-1})", "{\"id\":0,\"ok\":true,\"total\":0,\"entries\":[],\"emitted\":0}\n"},
      {"card_mgr_trace", "{\"id\":0,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.request), c.reply) << c.request;
}

TEST_F(DispatchCommands, SegmentMissTailIsBoundedByTheRing) {
  // 4100 misses over three PCs, 4 bytes apart, with i as a changing argument. Since 4100 is 3 *
  // 1366 + 2, the first two PCs get 1367 misses each and the third gets 1366, which produces the
  // tie that the summary check needs.
  for (uint32_t i = 0; i < 4100; i++) dispatch_segment_miss_note(0x80040000u + (i % 3) * 4, 0x80040000u, 0, 0, i, 0);
  // Asks for far more than was stored. The total still counts all 4100 notes, but only the newest
  // 4096 are left to list.
  std::string tail = dbg_test_run(R"({"cmd":"segment_misses","tail":100000})");
  EXPECT_NE(tail.find("\"total\":4100,\"unique\":3,\"tail\":4096,\"entries\":["), std::string::npos)
      << tail.substr(0, 200);
  // Counts the entries really written, so the "tail" number in the header cannot disagree with the
  // list.
  EXPECT_EQ(count_of(tail, "\"seq\":"), 4096);
  // Without a tail the same command groups the misses by PC instead of listing them.
  std::string summary = dbg_test_run("segment_misses");
  // Most frequent first, equal counts by PC.
  EXPECT_NE(summary.find("\"summary\":[{\"pc\":\"0x80040000\",\"home\":\"0x80040000\",\"count\":1367,\"kind\":\"game\"},"
                         "{\"pc\":\"0x80040004\""),
            std::string::npos)
      << summary;
  EXPECT_NE(dbg_test_run("dispatch_stats").find("\"segment_miss_total\":4100,\"segment_miss_unique\":3}"),
            std::string::npos);
}

TEST_F(DispatchCommands, WatchSettersStoreAndReport) {
  // The address comes back without its top segment bit, 0x80012340 as 0x00012340, and the checks
  // further down must pass that shorter form to match.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"insn_freeze","addr":"0x80012340","nth":3})"),
            "{\"id\":0,\"ok\":true,\"freeze_addr\":\"0x00012340\",\"nth\":3}\n");
  // The dispatcher offers the armed address three times, 100 instructions
  // apart: the third freezes the instruction log at its sequence.
  const uint64_t base = insns_run;
  // The instruction counter stands at base + 100, base + 200 and base + 300 on the three offers,
  // so with nth 3 the freeze falls at base + 300. Working from base keeps the test independent of
  // what ran earlier.
  for (int i = 1; i <= 3; i++) {
    insns_run += 100;
    insn_freeze_check(0x00012340u);
  }
  // Instructions run after the freeze must not move the logged sequence, so the status has to say
  // base + 300 and not base + 350.
  insns_run += 50;
  char want[160];
  // The cast matches %llu on platforms where uint64_t is a plain unsigned long.
  snprintf(want, sizeof want,
           "{\"id\":0,\"ok\":true,\"freeze_addr\":\"0x00012340\",\"nth\":3,\"count\":3,\"frozen\":1,"
           "\"insn_log_seq\":%llu}\n",
           (unsigned long long)(base + 300));
  EXPECT_EQ(dbg_test_run("insn_freeze_status"), want);
  // Re-armed: the log goes on from where it stood.
  dbg_test_run(R"({"cmd":"insn_freeze","nth":5})");
  insns_run += 20;
  // Only the 20 instructions after re-arming are added to base + 300. The 50 that ran while the
  // log was frozen are left out, and the hit count starts again at 0.
  EXPECT_NE(dbg_test_run("insn_freeze_status").find("\"count\":0,\"frozen\":0,\"insn_log_seq\":" +
                                                   std::to_string(base + 320) + "}"),
            std::string::npos);
  // Takes the watched address away again, since this setting outlives the request.
  dbg_test_run(R"({"cmd":"insn_freeze","addr":"0"})");
  // Unlike the call-return window, the filter accepts lo alone and leaves the upper end open at
  // 0xFFFFFFFF.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"fn_filter","lo":"0x80010000"})"),
            "{\"id\":0,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0xFFFFFFFF\",\"active\":1}\n");
  EXPECT_NE(dbg_test_run("fn_stats").find("\"entry_capacity\":262144,\"exit_capacity\":262144,"
                                          "\"filter_lo\":\"0x80010000\",\"filter_hi\":\"0xFFFFFFFF\",\"active\":1,"),
            std::string::npos);
  EXPECT_EQ(dbg_test_run("fn_disable"), "{\"id\":0,\"ok\":true,\"active\":0}\n");
  // The gate fills in the other side: with hi alone, the lower end is 0.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"dirty_insn_gate","hi":"0x80020000"})"),
            "{\"id\":0,\"ok\":true,\"gate_lo\":\"0x00000000\",\"gate_hi\":\"0x80020000\"}\n");
  std::string s3 = dbg_test_run(R"({"cmd":"s3_smear_watch","lo":"0x80010000","hi":"0x80010100"})");
  // A find result of 0 means the reply starts with this text; what follows is left unchecked. The
  // exclusion was not given and reads as 0.
  EXPECT_EQ(s3.find("{\"id\":0,\"ok\":true,\"armed\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80010100\",\"excl\":\"0x00000000\""),
            0u)
      << s3;
  std::string snap = dbg_test_run(R"({"cmd":"insn_freeze_snapshot"})");
  EXPECT_NE(snap.find("\"regs\":{\"zero\":\"0x00000000\",\"at\":"), std::string::npos) << snap;
  // The closing braces in the pattern pin ra as the last register and the register block as the
  // last part of the reply.
  EXPECT_NE(snap.find("\"fp\":\"0x00000000\",\"ra\":\"0x00000000\"}}\n"), std::string::npos) << snap;
  std::string ra = dbg_test_run(R"({"cmd":"ra_load_watch","value":"0x8001ABCD"})");
  EXPECT_EQ(ra.find("{\"id\":0,\"ok\":true,\"watch\":\"0x8001ABCD\",\"valid\":0,"), 0u) << ra;
}
