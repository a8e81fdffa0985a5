// Guest kernel commands: thread context ring, event control blocks and the
// I_MASK write history.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "debug/dbg.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/core/hle.h"
#include "tests/debug/dbg_test_support.h"

namespace {
// Drives the debug server's kernel commands as text in and JSON text out. Each fixture test starts
// from the state dbg_test_machine sets up, changes the guest through RAM, bus writes or context
// saves, then sends a request with dbg_test_run and looks for fragments of the reply. The ring
// tests read the running total first and expect that total plus their own entries, so they do not
// need to start from an empty history.
struct KernelCommands : ::testing::Test {
  CpuContext cpu;
  void SetUp() override { dbg_test_machine(&cpu); }
};

// The search restarts one character after each hit, so overlapping matches count too.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Takes an offset into RAM, not a guest address with segment bits, and writes the host's byte
// order straight into the array. Nothing checks the range: phys + 4 must stay within RAM.
void put_word(uint32_t phys, uint32_t v) { memcpy(bus_ram_base() + phys, &v, 4); }
}  // namespace

TEST_F(KernelCommands, EmptyTracesAnswerWellFormedZeroReplies) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"restore_trace", "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n"},
      {R"({"cmd":"restore_trace_window","id":3})", "{\"id\":3,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"cmd":"restore_trace_window","byte_seq":-1})", "{\"id\":0,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
      {R"({"cmd":"restore_trace_window","byte_seq":7})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":7,\"entries\":[],\"emitted\":0}\n"},
      {"thread_trace_clear", "{\"id\":0,\"ok\":true}\n"},
      {"sreg_trace_find", "{\"id\":0,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}\n"},
      {"sreg_trace_stats", "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"capacity\":262144}\n"},
      {"evcb_walk_stats",
       "{\"id\":0,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,\"pending_active\":0,"
       "\"ring_cap\":4096,\"max_entries\":32}\n"},
  };
  // A bare command name and a JSON object without an id are both answered with id 0. A byte_seq of
  // -1 gets the same error as a missing one, while 7 is accepted and echoed. Replies are compared
  // whole, so field order and the final newline count.
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.request), c.reply) << c.request;
}

TEST_F(KernelCommands, ThreadContextRingListsNewestOldestFirst) {
  uint64_t before = 0;
  hle_tcb_log(&before);
  // Saves to 0x80100000, 0x801000C0 and 0x80100180, with resume addresses 0x80010000, 0x80010004
  // and 0x80010008. A count of 2 must then drop the first.
  for (uint32_t i = 0; i < 3; i++) save_context_to_tcb(&cpu, 0x80100000u + i * 0xC0, 0x80010000u + i * 4);
  std::string two = dbg_test_run(R"({"cmd":"thread_ctx_ring","count":2})");
  EXPECT_EQ(count_of(two, "\"op\":\"save\""), 2) << two;
  EXPECT_NE(two.find("\"tcb\":\"0x80100180\",\"resume_pc\":\"0x80010008\""), std::string::npos) << two;
  EXPECT_EQ(two.find("0x80100000"), std::string::npos) << two;
  // A smaller position means printed earlier, so the older of the two kept saves comes first.
  EXPECT_LT(two.find("0x801000C0"), two.find("0x80100180")) << two;
  // Count 0 and negatives list nothing but still show the ring.
  std::string none = dbg_test_run(R"({"cmd":"thread_ctx_ring","count":-5})");
  EXPECT_NE(none.find("\"total\":" + std::to_string(before + 3)), std::string::npos) << none;
  EXPECT_NE(none.find("\"entries\":[]}"), std::string::npos) << none;
}

TEST_F(KernelCommands, EvcbSnapshotReadsAtMost32BlocksInsideRam) {
  // The word at 0x120 points to the table as a guest address, 0x80001000, which is offset 0x1000
  // in RAM. The word at 0x124 is the table's size in bytes.
  put_word(0x120, 0x80001000u);
  // 40 blocks of 28 bytes make 1120. The reply still gives that full size, but lists only 32
  // blocks.
  put_word(0x124, 40 * 28);
  put_word(0x1000, 0xF0000001u);  // block 0 class
  // Block 1 starts 28 bytes in, and its handler is the fifth word, at offset 16, after class,
  // status, spec and mode.
  put_word(0x1000 + 28 + 16, 0x80055555u);  // block 1 handler
  std::string snap = dbg_test_run("evcb_snapshot");
  EXPECT_NE(snap.find("\"evcb_base\":\"0x80001000\",\"evcb_total_bytes\":1120,\"entry_count\":32,"), std::string::npos)
      << snap;
  EXPECT_EQ(count_of(snap, "\"fhandler\":"), 32);
  EXPECT_NE(snap.find("{\"i\":0,\"class\":\"0xF0000001\""), std::string::npos) << snap;
  EXPECT_NE(snap.find("\"i\":1,\"class\":\"0x00000000\",\"status\":\"0x00000000\",\"spec\":\"0x00000000\","
                      "\"mode\":\"0x00000000\",\"fhandler\":\"0x80055555\"}"),
            std::string::npos);

  // A table below one block prints none; one running off the end of RAM
  // prints zeros for the blocks outside.
  put_word(0x124, 20);
  EXPECT_NE(dbg_test_run("evcb_snapshot").find("\"entry_count\":0,"), std::string::npos);
  // Block 0 fills the last 28 bytes of RAM, so blocks 1 and 2 of this three-block table start at
  // or past the end.
  put_word(0x120, 0x80000000u + bus_ram_size() - 28);
  put_word(0x124, 3 * 28);
  put_word(bus_ram_size() - 28, 0xABCD0000u);
  std::string edge = dbg_test_run("evcb_snapshot");
  EXPECT_NE(edge.find("{\"i\":0,\"class\":\"0xABCD0000\""), std::string::npos) << edge;
  EXPECT_NE(edge.find("{\"i\":2,\"class\":\"0x00000000\""), std::string::npos) << edge;
}

TEST_F(KernelCommands, ImaskTraceShowsWidthAndFiltersSerialDisables) {
  uint32_t pos = 0, total0 = 0;
  bus_imask_trace(&pos, &total0);
  bus_io_write16(0x1F801074u, 0x0081u);  // vblank + serial on
  // The write is still logged, as an entry whose old and new values are both 0x081, and it counts
  // towards the three.
  bus_io_write16(0x1F801076u, 0x0000u);  // upper half: nothing changes
  bus_io_write32(0x1F801074u, 0x0001u);  // serial off
  std::string all = dbg_test_run(R"({"cmd":"imask_trace","count":3})");
  EXPECT_NE(all.find("\"total\":" + std::to_string(total0 + 3) + ",\"count\":3,"), std::string::npos) << all;
  EXPECT_NE(all.find("{\"old\":\"0x081\",\"new\":\"0x081\",\"func\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"w\":16,\"b7s\":1,\"b7c\":0"), std::string::npos) << all;
  EXPECT_NE(all.find("\"new\":\"0x001\""), std::string::npos) << all;
  std::string off = dbg_test_run(R"({"cmd":"imask_trace","count":3,"only_b7c":1})");
  // Bit 7 goes from 1 to 0 in the last write alone, so the filter leaves one entry of the three.
  EXPECT_EQ(count_of(off, "{\"old\""), 1) << off;
  EXPECT_NE(off.find("\"w\":32,\"b7s\":0,\"b7c\":1"), std::string::npos) << off;
}

// Uses no fixture, because the point is the reply when the context pointer is null. The null stays
// set afterwards, so a later test that needs a CPU has to set its own.
TEST(KernelCommandsNoCpu, EvcbSnapshotNeedsThePublishedCpu) {
  dbg_set_cpu_context(nullptr);
  EXPECT_EQ(dbg_test_run("evcb_snapshot"), "{\"id\":0,\"ok\":false,\"error\":\"no cpu ptr\"}\n");
}
