// Block interpreter counters, the page bitmaps and the empty log files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "debug/dbg.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "tests/debug/dbg_test_support.h"

namespace {
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Resumes the search one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A file that cannot be opened gives an empty string, the same as a file with no content.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct DirtyCommands : ::testing::Test {
  CpuContext cpu;
  void SetUp() override { dbg_test_machine(&cpu); }
  // The output folder outlives the fixture, so it is replaced after each test, also after one that
  // stopped at a failed ASSERT.
  void TearDown() override { dbg_set_output_dir(nullptr); }
};
}  // namespace

TEST_F(DirtyCommands, StatsListEveryBitmapWordAndClampTheSkip) {
  // Sets bits 0 and 2 of the first bitmap word by hand, so the reply has a known value to show.
  g_pages.dirty_pages[0] = 0x00000005u;
  std::string r = dbg_test_run(R"({"cmd":"dirty_ram_stats","lo":"0x80010000","hi":"0x80020000","skip":1000000})");
  EXPECT_TRUE(has(r, "\"dirty_bitmap\":\"0x00000005\",\"per_pc\":[]")) << r;
  // A skip past every match: skipped equals matching.
  size_t m = r.find("\"per_pc_matching\":");
  ASSERT_NE(m, std::string::npos) << r;
  // The key with its quotes and colon is 18 characters long, so the value starts at m + 18 and
  // runs to the next comma. It is kept as text because the next check pastes it back into the
  // expected reply.
  std::string matching = r.substr(m + 18, r.find(',', m) - m - 18);
  EXPECT_TRUE(has(r, "\"per_pc_skipped\":" + matching + ",\"per_pc_emitted\":0,")) << r;
  uint32_t words = bus_dirty_word_count();
  // One word holds 32 pages of 4096 bytes, which is 128 KiB; a RAM of 2 MiB would need 16 words.
  EXPECT_EQ(words, bus_ram_size() / (4096u * 32u));
  // The first dirty word, the two last-mismatch addresses, three bitmaps.
  EXPECT_EQ(count_of(r, "\"0x"), 3 + 3 * (int)words) << r;
  EXPECT_TRUE(has(r, "\"text_diverged_bitmap_words\":[\"0x")) << r;
  EXPECT_EQ(r.substr(r.size() - 3), "]}\n");
  // The page bitmaps are global, so the bits set above would otherwise be seen by later tests.
  g_pages.dirty_pages[0] = 0;
}

TEST_F(DirtyCommands, UnsupportedAndLogsBeforeAnyStop) {
  std::string u = dbg_test_run("dirty_ram_unsupported");
  EXPECT_TRUE(has(u, "\"reason\":\"")) << u;
  // The replies are compared whole. A bound left out is reported as 0x00000000 or 0xFFFFFFFF, a
  // huge count is accepted while the log is empty, and changed_only 7 comes back as 1.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"dirty_block_log","target_lo":"0x80010000","count":99999999})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"target_lo\":\"0x80010000\",\"target_hi\":\"0xFFFFFFFF\","
       "\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"dirty_flow_log"})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"target_lo\":\"0x00000000\",\"target_hi\":\"0xFFFFFFFF\","
       "\"entries\":[],\"emitted\":0}\n"},
      {R"({"cmd":"dirty_insn_log","pc_hi":"0x80020000","changed_only":7})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"available\":0,\"pc_lo\":\"0x00000000\",\"pc_hi\":\"0x80020000\","
       "\"changed_only\":1,\"entries\":[],\"emitted\":0}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.request), c.reply) << c.request;
}

TEST_F(DirtyCommands, DumpFilesStayInTheOutputFolder) {
  std::string dir = dbg_test_temp_dir("dirty");
  ASSERT_FALSE(dir.empty());
  dbg_set_output_dir(dir.c_str());
  // Without a path the command picks its own file name and puts the file in the output folder.
  EXPECT_EQ(dbg_test_run("dirty_insn_dump_file"),
            "{\"id\":0,\"ok\":true,\"file\":\"dirty_insn_log.json\",\"entries\":0}\n");
  // An empty log is still written as a valid JSON array rather than as a file of no bytes.
  EXPECT_EQ(read_file(dir + "/dirty_insn_log.json"), "[]\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"dirty_block_dump_file","path":"b.json"})"),
            "{\"id\":0,\"ok\":true,\"file\":\"b.json\",\"entries\":0}\n");
  EXPECT_EQ(read_file(dir + "/b.json"), "[]\n");
  std::string outside = dbg_test_run(R"({"cmd":"dirty_block_dump_file","path":"../escape.json"})");
  EXPECT_TRUE(has(outside, "\"ok\":false")) << outside;
  // This looks beside the output folder, where the refused path would have landed; a missing file
  // reads as empty.
  EXPECT_TRUE(read_file(dir + "/../escape.json").empty());
}
