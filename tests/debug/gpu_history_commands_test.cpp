// GP0 opcode counts, GPU histories, quad capture, GTE registers and the MDEC state.
#include <gtest/gtest.h>

#include <string>

#include "debug/dbg.h"
#include "gpu/gpu.h"
#include "gpu/gpu_debug_records.h"
#include "runtime/bus/mdec.h"
#include "tests/debug/dbg_test_support.h"

namespace {
// Feeds the GPU port, the GTE registers and the movie decoder directly, then compares the text
// replies of the debug commands with what was fed in. Each test gets its own cpu, and SetUp builds
// the machine around it before the body runs. GPU packets go in word by word, command first and
// parameters after, so the order of the writes is part of each test.
struct GpuHistoryCommands : ::testing::Test {
  CpuContext cpu;
  void SetUp() override { dbg_test_machine(&cpu); }
};
}  // namespace

TEST_F(GpuHistoryCommands, OpcodesListOnlyCountedCommandsInOrder) {
  // Read before the fill is sent, as the expected figure is one more than whatever was counted
  // earlier.
  uint32_t fills = gpu_gp0_opcode_count(0x02);
  // A fill takes three words: the opcode in the top byte with a colour below it, the position,
  // here (0, 0), and the size, 16 by 16.
  gpu_gp0_write(0x02FF0000u);
  gpu_gp0_write(0);
  gpu_gp0_write((16u << 16) | 16u);
  std::string ops = dbg_test_run("gpu_opcodes");
  std::string fill = "\"0x02\":" + std::to_string(fills + 1);
  ASSERT_NE(ops.find(fill), std::string::npos) << ops;
  // Two braces at the end: the counts are an object inside the reply object, and nothing follows
  // them.
  EXPECT_EQ(ops.rfind("}}\n"), ops.size() - 3) << ops;
  EXPECT_EQ(ops.find("\"0xE1\""), std::string::npos) << ops;  // never sent: not listed
  // Opcode 0 is listed only if something has sent it, so its place before 0x02 is checked only
  // then.
  if (gpu_gp0_opcode_count(0)) {
    EXPECT_LT(ops.find("\"0x00\":"), ops.find(fill)) << ops;
  }
}

TEST_F(GpuHistoryCommands, GteStateListsControlRegistersBeforeData) {
  // Each register holds its own index under a C or D prefix, so a swapped, shifted or missing
  // register changes the text.
  for (int i = 0; i < 32; i++) {
    cpu.cop2_ctrl[i] = 0xC0000000u + (uint32_t)i;
    cpu.cop2_data[i] = 0xD0000000u + (uint32_t)i;
  }
  std::string s = dbg_test_run(R"({"cmd":"gte_state","id":5})");
  EXPECT_EQ(s.find("{\"id\":5,\"ok\":true,\"gte_exec\":0,\"gte_ctrl\":[\"0xC0000000\",\"0xC0000001\","), 0u) << s;
  // The last control value, 31 or 0x1F, must be followed directly by the data array and its first
  // register.
  size_t ctrl_end = s.find("\"0xC000001F\"],\"gte_data\":[\"0xD0000000\",");
  ASSERT_NE(ctrl_end, std::string::npos) << s;
  EXPECT_NE(s.find("\"0xD000001F\"],\"fov_scale\":1.000}\n"), std::string::npos) << s;
  // With the context taken away the same command has to refuse. This comes last because the checks
  // above need the cpu.
  dbg_set_cpu_context(nullptr);
  EXPECT_EQ(dbg_test_run("gte_state"), "{\"id\":0,\"ok\":false,\"error\":\"no cpu\"}\n");
}

// An empty history still answers ok, with zero counts and an empty list. A frame of -3 or "abc"
// counts as missing, an offset of -4 is reported as 0, and a huge count changes nothing when there
// is nothing to list.
TEST_F(GpuHistoryCommands, UnrecordedHistoriesAnswerEmptyAndCheckArguments) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"gpu_ring_stats",
       "{\"id\":0,\"ok\":true,\"total\":0,\"capacity\":0,\"max_words\":12,\"oldest_frame\":0,\"newest_frame\":0}\n"},
      {"gpu_frame_dump", "{\"id\":0,\"ok\":false,\"error\":\"missing frame\"}\n"},
      {R"({"cmd":"gpu_frame_dump","frame":-3})", "{\"id\":0,\"ok\":false,\"error\":\"missing frame\"}\n"},
      {R"({"cmd":"gpu_frame_dump","frame":"abc"})", "{\"id\":0,\"ok\":false,\"error\":\"missing frame\"}\n"},
      {R"({"cmd":"gpu_frame_dump","frame":40,"count":99999999})",
       "{\"id\":0,\"ok\":true,\"frame\":40,\"count\":0,\"max_words\":12,\"entries\":[]}\n"},
      {"a0_history", "{\"id\":0,\"ok\":true,\"count\":0,\"uploads\":[]}\n"},
      {"c0_history", "{\"id\":0,\"ok\":true,\"count\":0,\"total\":0,\"reads\":[]}\n"},
      {R"({"cmd":"gte_ring_dump","count":-7})", "{\"id\":0,\"ok\":true,\"total\":0,\"emitted\":0,\"entries\":[]}\n"},
      {R"({"cmd":"gte_intpl_dump","offset":-4})",
       "{\"id\":0,\"ok\":true,\"total\":0,\"emitted\":0,\"offset\":0,\"entries\":[]}\n"},
      {R"({"cmd":"gte_frame_stats","frames":2000000000})", "{\"id\":0,\"ok\":true,\"emitted\":0,\"frames\":[]}\n"},
      {"gte_latch_dump", "{\"id\":0,\"ok\":true,\"latch_total\":0,\"emitted\":0,\"entries\":[]}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.request), c.reply) << c.request;
}

namespace {
void send(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gpu_gp0_write(w);
}
// The casts to 16 bits keep a negative x out of the y half: xy(-1, 2) gives 0x0002FFFF.
uint32_t xy(int x, int y) { return ((uint32_t)(uint16_t)y << 16) | (uint16_t)x; }
// A shaded quad at (x, y), 20 x 10, corners red, green, blue, white.
void shaded_quad(int x, int y) {
  // The first colour shares the command word, and each later colour comes just before its vertex.
  // Vertices run top left, top right, bottom left, bottom right.
  send({0x38FF0000u, xy(x, y), 0x0000FF00u, xy(x + 20, y), 0x000000FFu, xy(x, y + 10), 0x00FFFFFFu,
        xy(x + 20, y + 10)});
}
}  // namespace

TEST_F(GpuHistoryCommands, ShadedQuadsAreCapturedWhileArmed) {
  // The first two words set the drawing area from (0, 0) to (319, 239), with y shifted by 10. The
  // offset word shifts y by 11.
  send({0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u | (4u << 11) | 8u});  // offset (8, 4)
  EXPECT_EQ(dbg_test_run("capture_quads"), "{\"id\":0,\"ok\":true}\n");
  // A flat quad and a shaded triangle are not shaded quads.
  send({0x28123456u, xy(0, 0), xy(10, 0), xy(0, 10), xy(10, 10)});
  send({0x30FF0000u, xy(0, 0), 0x0000FF00u, xy(10, 0), 0x000000FFu, xy(0, 10)});
  shaded_quad(30, 40);
  // Captured vertices include the drawing offset: (30, 40) becomes (38, 44), and the opposite
  // corner (50, 50) becomes (58, 54). Colours are listed without the command byte, so 0x38FF0000
  // shows as 0xFF0000.
  const std::string one =
      "{\"id\":0,\"ok\":true,\"count\":1,\"quads\":[{\"v\":[38,44,58,44,38,54,58,54],"
      "\"c\":[\"0xFF0000\",\"0x00FF00\",\"0x0000FF\",\"0xFFFFFF\"]}]}\n";
  EXPECT_EQ(dbg_test_run("get_quads"), one);
  // Reading ends the capture: a later quad is not taken, the last capture stays.
  shaded_quad(100, 100);
  EXPECT_EQ(dbg_test_run("get_quads"), one);
  // At most 32 a capture.
  dbg_test_run("capture_quads");
  // The x position identifies each quad: i = 0 lands at 8, i = 31 at 39 and i = 32 at 40. Finding
  // 8 and 39 but not 40 shows that a full capture keeps the first quads, not the latest.
  for (int i = 0; i < 40; i++) shaded_quad(i, 0);
  const std::string full = dbg_test_run("get_quads");
  EXPECT_EQ(full.find("{\"id\":0,\"ok\":true,\"count\":32,\"quads\":[{\"v\":[8,4,"), 0u) << full;
  EXPECT_NE(full.find("{\"v\":[39,4,"), std::string::npos) << full;  // the 32nd (x 31 + 8)
  EXPECT_EQ(full.find("{\"v\":[40,4,"), std::string::npos) << full;
}

TEST_F(GpuHistoryCommands, TransfersAreListedWithTheirFirstWords) {
  gpu_gp0_write(0xA0000000u);  // upload 3x1 at (4, 2): two words
  gpu_gp0_write((2u << 16) | 4u);
  gpu_gp0_write((1u << 16) | 3u);
  // Pixels are 16 bits, two to a word, so the third pixel sits in the low half of the second word
  // and the high half is padding.
  gpu_gp0_write(0x12345678u);
  gpu_gp0_write(0x00009ABCu);
  std::string up = dbg_test_run("a0_history");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It stops at "func" because that value is not fixed here.
  EXPECT_EQ(up.rfind("{\"id\":0,\"ok\":true,\"count\":1,\"uploads\":[{\"i\":0,\"x\":4,\"y\":2,\"w\":3,\"h\":1,"
                     "\"fw0\":\"0x12345678\",\"fw1\":\"0x00009ABC\",\"words\":2,\"func\":",
                     0),
            0u)
      << up;
  EXPECT_NE(up.find("\"stk\":[\"0x"), std::string::npos) << up;
  EXPECT_EQ(up.substr(up.size() - 6), "\"]}]}\n") << up;
  gpu_gp0_write(0xC0000000u);  // read the same pixels back
  gpu_gp0_write((2u << 16) | 4u);
  gpu_gp0_write((1u << 16) | 3u);
  // Three pixels take two reads, which the reply counts as "reads":2. The first words must equal
  // the ones uploaded above.
  gpu_read_data();
  gpu_read_data();
  std::string rd = dbg_test_run("c0_history");
  EXPECT_EQ(rd.rfind("{\"id\":0,\"ok\":true,\"count\":1,\"total\":1,\"reads\":[{\"i\":0,\"frame\":", 0), 0u) << rd;
  EXPECT_NE(rd.find(",\"x\":4,\"y\":2,\"w\":3,\"h\":1,\"func\":"), std::string::npos) << rd;
  EXPECT_NE(rd.find("\"fw0\":\"0x12345678\",\"fw1\":\"0x00009ABC\",\"reads\":2}]}\n"), std::string::npos) << rd;
}

TEST_F(GpuHistoryCommands, MdecStateShowsTheDecoderAndAnEmptyTrace) {
  mdec_reset();
  mdec_write_data(0x60000000u);  // set the quantisation tables: 16 words follow
  std::string s = dbg_test_run("mdec_state");
  EXPECT_EQ(s.find("{\"id\":0,\"ok\":true,\"command\":\"0x60000000\","), 0u) << s;
  EXPECT_NE(s.find("\"trace_total\":0}\n"), std::string::npos) << s;
  // The requested lower bound is echoed even though the trace is empty.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"mdec_trace","seq_lo":5,"count":99999999})"),
            "{\"id\":0,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":5,\"seq_hi\":0,\"entries\":[],\"emitted\":0}\n");
  EXPECT_EQ(dbg_test_run("mdec_trace_clear"), "{\"id\":0,\"ok\":true}\n");
  // The command above is still waiting for its 16 words, so the decoder is reset, not left halfway
  // through for a later test.
  mdec_reset();
}
