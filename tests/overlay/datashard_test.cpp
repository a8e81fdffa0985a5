// Recorded guest results: what a capture records, what poisons it, replay,
// and the refusal of damaged .dss files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "overlay/datashard.h"
#include "runtime/bus/memory.h"
#include "tests/overlay/overlay_test_support.h"
#include "tests/support/test_machine.h"

namespace fs = std::filesystem;

namespace {

// Drives the recorder of guest function results by hand, with no guest code running. An enter call
// that returns 0 arms a capture, the noted reads and writes fill it, and exit either stores a
// shard or leaves a poisoned capture that stores none. A later enter at the same address returns 1
// if the recorded inputs still match, with the outputs written back. Outcomes are read from
// counters in the JSON text; the store behind them is global, so the fixture empties it around
// each test.
std::string stats() {
  char buf[1024];
  datashard_stats_json(buf, sizeof buf);
  return buf;
}
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Range lengths must add up to the byte vectors: 2 + 1 covers the three input bytes and 4 covers
// the four output bytes. Stretching one length is enough to have the file refused.
Datashard sample_shard() {
  Datashard s{};
  s.key = 0x80012340u;
  s.args[0] = 7;
  s.input_ranges = {{0x1000, 2}, {0x800010, 1}};
  s.input_bytes = {1, 2, 3};
  s.output_ranges = {{0x2000, 4}};
  s.output_bytes = {9, 9, 9, 9};
  for (int i = 0; i < 19; i++) s.regs[i] = 100 + i;
  s.cycles = 0xF0000002ull;
  return s;
}

class Datashards : public ::testing::Test {
 protected:
  void SetUp() override {
    test_machine_reset(&cpu_);
    datashard_reset();
    datashard_set_enabled(1);
    cpu_.gpr[29] = 0x801FFF00u;
    cpu_.gpr[31] = 0x80010100u;
    cpu_.gpr[4] = 5;
  }
  void TearDown() override { datashard_reset(); }
  CpuContext cpu_{};
};

}  // namespace

TEST(DatashardFile, RoundTripAndRefusals) {
  Datashard s = sample_shard();
  std::vector<uint8_t> bytes;
  datashard_serialize(s, &bytes);
  // A 124-byte header, two input ranges of 8 bytes each, 3 input bytes, one 8-byte output range
  // and 4 output bytes make 155. The patches below depend on this layout: 124 is the first input
  // range's offset, 128 its length.
  ASSERT_EQ(bytes.size(), 124u + 16 + 3 + 8 + 4);
  Datashard back{};
  char why[128];
  ASSERT_EQ(datashard_parse(bytes.data(), bytes.size(), s.key, &back, why, sizeof why), 1) << why;
  EXPECT_EQ(back.cycles, s.cycles);
  EXPECT_EQ(back.input_bytes, s.input_bytes);
  EXPECT_EQ(back.output_ranges[0].offset, 0x2000u);
  EXPECT_EQ(back.regs[18], 118u);

  // Damages one word of a copy. Nothing checks the bounds, so at + 4 must stay within the 155
  // bytes.
  auto patched = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> b = bytes;
    memcpy(b.data() + at, &v, 4);
    return b;
  };
  const struct {
    std::vector<uint8_t> data;
    uint32_t key;
    const char* why;
  } cases[] = {
      {std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), s.key, "truncated"},
      {std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100), s.key, "truncated header"},
      {bytes, s.key + 4, "another function"},
      {patched(0, 0x12345678u), s.key, "not a datashard"},
      {patched(24, 0xFFFFFFF0u), s.key, "sizes beyond"},
      {patched(124, 0x800400u), s.key, "ranges outside"},        // first input range past the space
      {patched(128, 3), s.key, "ranges outside"},                // lengths no longer add up
      {patched(16, 0x40000000u), s.key, "sizes beyond"},          // absurd range count
      {patched(12, 1), s.key, "more cycles than any capture"},     // a replay would hold the guest for ages
  };
  for (const auto& c : cases) {
    Datashard out = sample_shard();
    // Differs from the sample's value, so a parser that filled its output before it finished
    // checking would show.
    out.cycles = 42;
    EXPECT_EQ(datashard_parse(c.data.data(), c.data.size(), c.key, &out, why, sizeof why), 0) << c.why;
    EXPECT_TRUE(has(why, c.why)) << why;
    EXPECT_EQ(out.cycles, 42u);  // untouched
  }
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_EQ(datashard_parse(longer.data(), longer.size(), s.key, &back, why, sizeof why), 0);
}

TEST_F(Datashards, ReadAfterWriteIsNotAnInputAndByteAccessesCount) {
  ASSERT_EQ(datashard_enter(&cpu_, 0x80050000u), 0);
  EXPECT_EQ(datashard_capture_armed, 1);
  // The note calls carry an address and a size but no value, so the test puts the written byte
  // into RAM itself before the capture ends.
  g_mem.ram[0x3000] = 0x11;
  datashard_note_write(0x80003000u, 4);
  datashard_note_read(0x80003000u, 4);  // read back what it wrote
  // The same RAM byte as 0x80003004, which is why changing ram[0x3004] below breaks the match.
  datashard_note_read(0x00003004u, 1);  // a byte read through kuseg
  datashard_note_read(0x1F800010u, 2);  // scratchpad
  datashard_note_read(0xBFC00000u, 4);  // ROM is ignored
  datashard_exit(&cpu_);
  EXPECT_EQ(datashard_capture_armed, 0);
  EXPECT_TRUE(has(stats(), "\"captures_ok\":1,\"captures_poisoned\":0")) << stats();
  // The stored shard replays: outputs written back, registers restored.
  g_mem.ram[0x3000] = 0;
  // Enter must still replay with v0 changed, so v0 is no part of what a shard is matched on.
  cpu_.gpr[2] = 0xDEAD;
  ASSERT_EQ(datashard_enter(&cpu_, 0x80050000u), 1);
  EXPECT_EQ(g_mem.ram[0x3000], 0x11);
  EXPECT_EQ(cpu_.pc, 0x80010100u);
  EXPECT_TRUE(has(stats(), "\"replays\":1")) << stats();
  // A changed input byte is a verification failure and a new capture.
  g_mem.ram[0x3004] ^= 0xFF;
  EXPECT_EQ(datashard_enter(&cpu_, 0x80050000u), 0);
  EXPECT_TRUE(has(stats(), "\"verify_fail\":1")) << stats();
}

TEST_F(Datashards, PoisonKinds) {
  const struct {
    void (*touch)();
    const char* counter;
  } cases[] = {
      {[] { datashard_note_read(0x1F801070u, 4); }, "\"poison_mmio\":1"},
      {[] { datashard_note_write(0x1F801810u, 4); }, "\"poison_mmio\":1"},
      {datashard_poison_dma, "\"poison_dma\":1"},
      {datashard_poison_thread_switch, "\"poison_thread\":1"},
  };
  for (const auto& c : cases) {
    // Without a fresh store per case the counters would add up, and the two MMIO cases could not
    // both expect 1.
    datashard_reset();
    datashard_set_enabled(1);
    datashard_enter(&cpu_, 0x80060000u);
    c.touch();
    datashard_exit(&cpu_);
    std::string s = stats();
    EXPECT_TRUE(has(s, c.counter)) << s;
    EXPECT_TRUE(has(s, "\"captures_ok\":0,\"captures_poisoned\":1")) << s;
    EXPECT_TRUE(has(s, "\"shards\":0")) << s;
  }
  // The armed function entered again poisons its own capture.
  datashard_reset();
  datashard_set_enabled(1);
  datashard_enter(&cpu_, 0x80060000u);
  datashard_enter(&cpu_, 0x80070000u);  // nested call: part of the capture
  datashard_enter(&cpu_, 0x80060000u);
  // Poisoning is counted at the moment of re-entry, before any exit, and the nested entry added
  // nothing to it.
  EXPECT_TRUE(has(stats(), "\"poison_stale\":1")) << stats();
}

TEST_F(Datashards, TrackingBudget) {
  // Only the 8 MiB RAM holds enough distinct bytes.
  g_mem.ram_size = RAM_SIZE_8MB;
  g_mem.ram_mask = RAM_SIZE_8MB - 1;
  datashard_enter(&cpu_, 0x80080000u);
  // Each read covers four new bytes, so the loop ends with the budget exactly used and not yet
  // exceeded; the single byte after it tips it over.
  for (uint32_t off = 0; off < DSS_TRACK_BUDGET; off += 4) datashard_note_read(0x80000000u + off, 4);
  EXPECT_TRUE(has(stats(), "\"poison_budget\":0")) << stats();
  datashard_note_read(0x80000000u + DSS_TRACK_BUDGET, 1);
  EXPECT_TRUE(has(stats(), "\"poison_budget\":1")) << stats();
  datashard_exit(&cpu_);
  EXPECT_TRUE(has(stats(), "\"shards\":0")) << stats();
  // g_mem is global, so the size and mask are put back together; the checks above are EXPECTs,
  // which do not leave the test early.
  g_mem.ram_size = RAM_SIZE_2MB;
  g_mem.ram_mask = RAM_SIZE_2MB - 1;
}

TEST_F(Datashards, FilesAreWrittenAndLoadedPerKey) {
  std::string root = overlay_test_temp_dir("dss");
  datashard_init_dir(root.c_str(), "TOKEN");
  ASSERT_TRUE(fs::is_directory(root + "/TOKEN/datashards"));
  datashard_enter(&cpu_, 0x80090000u);
  datashard_note_write(0x80004000u, 2);
  datashard_exit(&cpu_);
  size_t files = 0;
  for (auto& f : fs::directory_iterator(root + "/TOKEN/datashards")) {
    files++;
    EXPECT_EQ(f.path().filename().string().rfind("80090000_", 0), 0u);
  }
  EXPECT_EQ(files, 1u);
  // A fresh run loads the file on first sight of the key; a damaged file
  // beside it is skipped.
  overlay_test_write(root + "/TOKEN/datashards/80090000_FFFFFFFF.dss", "PDS1 broken");
  // Drops the shard held in memory, so the replay below has to come from the file.
  datashard_reset();
  datashard_set_enabled(1);
  datashard_init_dir(root.c_str(), "TOKEN");
  EXPECT_EQ(datashard_enter(&cpu_, 0x80090000u), 1);
  EXPECT_TRUE(has(stats(), "\"shards\":1")) << stats();
  datashard_reset();
  fs::remove_all(root);
}

TEST_F(Datashards, DisabledStoreDoesNothing) {
  datashard_set_enabled(0);
  EXPECT_EQ(datashard_enter(&cpu_, 0x80050000u), 0);
  EXPECT_EQ(datashard_capture_armed, 0);
  // Enters stays 0 although enter was called: a disabled store does not even count the attempt.
  EXPECT_TRUE(has(stats(), "\"enabled\":0,\"enters\":0")) << stats();
}
