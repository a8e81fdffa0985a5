// Function-trace, dispatch-miss, BIOS-call, TTY and BIOS-image commands.
#include <gtest/gtest.h>

#include <string>

#include "debug/dbg_hooks.h"
#include "debug/dbg_rings.h"
#include "runtime/bus/memory.h"
#include "runtime/core/boot_hooks.h"
#include "tests/debug/dbg_test_support.h"
#include "tests/support/synthetic_bios.h"

namespace {
// These tests send command requests as text through the debug command table and compare the JSON
// reply text, covering function traces, guest TTY output, the BIOS image check, unknown dispatches
// and the CD-ROM history. Tests that need records first feed the recorders directly, through calls
// such as cpu_fn_entry_hook, bus_tty_putc and dbg_unknown_dispatch_record, and then read them back
// by command. The fixture builds a test machine around its own CpuContext and clears the trace
// targets and entries on both sides of a test, because that state outlives the fixture object. The
// CD-ROM test stands outside the fixture and builds its machine itself.
struct TraceCommands : ::testing::Test {
  CpuContext cpu;
  void SetUp() override {
    dbg_test_machine(&cpu);
    fntrace_forget_env();
    fntrace_targets_clear();
    fntrace_clear();
    // The TTY test expects a total of exactly 3, so bytes written by an earlier test must not
    // remain.
    bus_tty_reset();
  }
  void TearDown() override {
    fntrace_targets_clear();
    fntrace_clear();
  }
};

// The search resumes one character after each hit, so overlapping matches would count separately.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}
}  // namespace

TEST_F(TraceCommands, ArmingKeepsDistinctTargetsUpTo32) {
  EXPECT_EQ(dbg_test_run(R"({"cmd":"fntrace_arm","id":1})"), "{\"id\":1,\"ok\":false,\"error\":\"missing target\"}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"fntrace_arm","target":"0x80010000"})"),
            "{\"id\":0,\"ok\":true,\"target\":\"0x80010000\",\"armed\":1}\n");
  // The same address without its 0x prefix is still read as hex and recognised as already armed,
  // so the count stays at 1.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"fntrace_arm","target":"80010000"})"),
            "{\"id\":0,\"ok\":true,\"target\":\"0x80010000\",\"armed\":1}\n");
  // Thirty-one more targets join 0x80010000 and fill the list to 32. The addresses go out as
  // decimal digits, and the count needs them only to differ from one another.
  for (uint32_t i = 1; i < 32; i++)
    dbg_test_run("{\"cmd\":\"fntrace_arm\",\"target\":\"" + std::to_string(0x80020000 + i * 4) + "\"}");
  // The 33rd distinct PC is ignored; trace-all is a flag, not a listed target.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"fntrace_arm","target":"0x80090000"})"),
            "{\"id\":0,\"ok\":true,\"target\":\"0x80090000\",\"armed\":32}\n");
  dbg_test_run(R"({"cmd":"fntrace_arm","target":"0xFFFFFFFF"})");
  std::string armed = dbg_test_run("fntrace_armed");
  EXPECT_NE(armed.find("\"count\":32,\"targets\":[\"0x80010000\","), std::string::npos) << armed;
  EXPECT_EQ(armed.find("0x80090000"), std::string::npos);
  EXPECT_EQ(armed.find("0xFFFFFFFF"), std::string::npos);
  // Target 0 empties the list instead of arming an address, and its reply has neither a target nor
  // an armed field.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"fntrace_arm","target":"0"})"), "{\"id\":0,\"ok\":true}\n");
  EXPECT_EQ(dbg_test_run("fntrace_armed"), "{\"id\":0,\"ok\":true,\"count\":0,\"targets\":[]}\n");
}

TEST_F(TraceCommands, DumpWalksNewestFirstOrARangeWithFilters) {
  dbg_test_run(R"({"cmd":"fntrace_arm","target":"0x80010000"})");
  dbg_test_run(R"({"cmd":"fntrace_arm","target":"0x80020000"})");
  // Entries get seq 0 to 5: the even ones are calls to 0x80010000, the odd ones calls to
  // 0x80020000.
  for (int i = 0; i < 6; i++) {
    cpu.gpr[4] = (uint32_t)i;  // a0 tells the entries apart
    cpu_fn_entry_hook(&cpu, (i & 1) ? 0x80020000 : 0x80010000);
  }
  std::string all = dbg_test_run(R"({"cmd":"fntrace_dump","count":3})");
  // With no range in the request, both seq bounds are reported as 0 and the walk starts at the
  // newest entry, seq 5, stopping after the three asked for.
  EXPECT_NE(all.find("\"total\":6,\"available\":6,\"seq_lo\":0,\"seq_hi\":0,"), std::string::npos) << all;
  EXPECT_NE(all.find("[{\"seq\":5,"), std::string::npos) << all;
  EXPECT_NE(all.find("\"emitted\":3}\n"), std::string::npos) << all;

  // seq_hi beyond the total clips; target_hi is exclusive.
  std::string range = dbg_test_run(
      R"({"cmd":"fntrace_dump","seq_lo":1,"seq_hi":99,"target_lo":"0x80020000","target_hi":"0x80020004"})");
  // The requested 99 is cut to 6, one past the newest seq. Of entries 1 to 5, only 1, 3 and 5 went
  // to 0x80020000, hence the three matches below. Unlike the plain dump, a range is listed oldest
  // first.
  EXPECT_NE(range.find("\"seq_lo\":1,\"seq_hi\":6,"), std::string::npos) << range;
  EXPECT_EQ(count_of(range, "\"target\":\"0x80020000\""), 3) << range;
  EXPECT_EQ(count_of(range, "\"target\":\"0x80010000\""), 0) << range;
  EXPECT_NE(range.find("[{\"seq\":1,"), std::string::npos) << range;

  EXPECT_EQ(dbg_test_run("fntrace_clear"), "{\"id\":0,\"ok\":true}\n");
  // Clearing also sets the running total back to 0, so numbering does not continue from 6.
  EXPECT_NE(dbg_test_run("fntrace_dump").find("\"total\":0,\"available\":0,"), std::string::npos);
}

TEST_F(TraceCommands, TtyDumpReturnsNewestBytesAsHex) {
  // The three characters are the bytes 68, 69 and 0a. Without a tail the reply holds all of them;
  // a tail of 2 drops the oldest.
  for (const char* p = "hi\n"; *p; p++) bus_tty_putc(*p);
  EXPECT_EQ(dbg_test_run("guest_tty_dump"), "{\"id\":0,\"ok\":true,\"total\":3,\"tail\":3,\"hex\":\"68690a\"}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"guest_tty_dump","tail":2})"),
            "{\"id\":0,\"ok\":true,\"total\":3,\"tail\":2,\"hex\":\"690a\"}\n");
  // A zero or negative tail is answered with no bytes, not with an error or the whole buffer,
  // while total still reports the 3 bytes written.
  for (const char* tail : {"0", "-5"})
    EXPECT_EQ(dbg_test_run(std::string("{\"cmd\":\"guest_tty_dump\",\"tail\":") + tail + "}"),
              "{\"id\":0,\"ok\":true,\"total\":3,\"tail\":0,\"hex\":\"\"}\n");
}

TEST_F(TraceCommands, BiosInfoMatchesTheLoadedWordSum) {
  BiosImageInfo* img = synthetic_bios_image();
  synthetic_bios_begin();
  // The expected sum is written after begin and before activate in both rounds, through the
  // pointer fetched once above. Taking it from the loaded image makes the first round match
  // without a fixed constant.
  img->image_wordsum = bus_bios_loaded_wordsum();
  synthetic_bios_activate();
  std::string same = dbg_test_run("bios_info");
  EXPECT_NE(same.find("\"match\":1}"), std::string::npos) << same;
  synthetic_bios_begin();
  // Being off by one is enough to turn match to 0.
  img->image_wordsum = bus_bios_loaded_wordsum() + 1;
  synthetic_bios_activate();
  std::string differs = dbg_test_run("bios_info");
  EXPECT_NE(differs.find("\"match\":0}"), std::string::npos) << differs;
}

TEST_F(TraceCommands, DispatchSummaryIsARead) {
  // The total is checked against this starting value, so dispatches recorded before the test do
  // not disturb it.
  uint64_t before = dbg_unknown_dispatch_total();
  // Three records share one physical address and must fold into a single summary line with count
  // 3.
  for (int i = 0; i < 3; i++) dbg_unknown_dispatch_record(0x80ABC100, 0x00ABC100, 0, 0, 0);
  dbg_unknown_dispatch_record(0x80ABC200, 0x00ABC200, 0, 0, 0);
  std::string first = dbg_test_run("unknown_dispatch_log");
  EXPECT_NE(first.find("{\"phys\":\"0x00ABC100\",\"count\":3}"), std::string::npos) << first;
  // Asking twice must give identical text, which shows that reading the summary neither clears nor
  // adds records.
  EXPECT_EQ(dbg_test_run("unknown_dispatch_log"), first);
  // With a tail the command lists single records: the newest two are the last 0x00ABC100 and the
  // one 0x00ABC200. The total covers all four records made here.
  std::string tail = dbg_test_run(R"({"cmd":"unknown_dispatch_log","tail":2})");
  EXPECT_NE(tail.find("\"total\":" + std::to_string(before + 4)), std::string::npos) << tail;
  EXPECT_NE(tail.find("\"tail\":2,"), std::string::npos) << tail;
  EXPECT_NE(tail.find("\"phys\":\"0x00ABC200\""), std::string::npos) << tail;
}

TEST_F(TraceCommands, EmptyLogsAnswerEmpty) {
  // The command has two reply shapes: counts per call without a tail, and single entries with one.
  // A tail of 5 is reported as 0 when nothing is logged.
  EXPECT_EQ(dbg_test_run("bioscall_dump"), "{\"id\":0,\"ok\":true,\"total\":0,\"unique\":0,\"counts\":[]}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"bioscall_dump","tail":5})"),
            "{\"id\":0,\"ok\":true,\"total\":0,\"tail\":0,\"entries\":[]}\n");
  // Just the presence of these fields is checked, so the test does not depend on which back end is
  // named.
  std::string hle = dbg_test_run("hle_dump");
  EXPECT_NE(hle.find("\"backend\":\""), std::string::npos) << hle;
  EXPECT_NE(dbg_test_run(R"({"cmd":"hle_dump","tail":5})").find("\"entries\":["), std::string::npos);
}

// The CD-ROM history commands over the empty rings of the test machine.
TEST(CdromHistoryCommands, EmptyRingsAnswerEmptyAndBadInputIsRefused) {
  CpuContext cpu;
  dbg_test_machine(&cpu);
  // The cases separate an empty result, which is still ok, from an lba that cannot be parsed,
  // which is refused. Equal lba_lo and lba_hi are accepted as a range.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"id":1,"cmd":"cdrom_sector_history","lba":16})",
       R"({"id":1,"ok":true,"total":0,"oldest":0,"entries":[],"emitted":0})"},
      {R"({"id":2,"cmd":"cdrom_sector_history","lba":"zz"})", R"({"id":2,"ok":false,"error":"bad lba"})"},
      {R"({"id":3,"cmd":"cdrom_sector_history_clear"})", R"({"id":3,"ok":true})"},
      {R"({"id":4,"cmd":"cdrom_timing_dump","lba_lo":16,"lba_hi":16})", R"({"id":4,"ok":true,"total":0,"entries":[]})"},
  };
  for (const Case& c : cases) {
    // Trailing newlines are removed so that the expected replies can be written as plain raw
    // strings.
    std::string r = dbg_test_run(c.request);
    while (!r.empty() && r.back() == '\n') r.pop_back();
    EXPECT_EQ(r, c.reply) << c.request;
  }
  // The offset is echoed as given, while the oversized length comes back as 0 with empty hex.
  const std::string dump = dbg_test_run(R"({"id":5,"cmd":"cdrom_sector_dump","offset":5000,"len":99999})");
  EXPECT_NE(dump.find(R"("offset":5000,"len":0,"hex":""})"), std::string::npos) << dump;
  EXPECT_NE(dbg_test_run(R"({"id":6,"cmd":"cdrom_timing","reset":1})").find(R"({"id":6,"ok":true)"),
            std::string::npos);
  const std::string state = dbg_test_run(R"({"id":7,"cmd":"cdrom_state"})");
  EXPECT_NE(state.find(R"({"id":7,"ok":true,"seq":0,"has_disc":0,)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("i_stat":"0x00000000"})"), std::string::npos) << state;
}
