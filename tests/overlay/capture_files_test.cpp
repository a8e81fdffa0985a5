// Capture store files: the byte-exact record layout, record splitting, the
// history folder, the addendum and the crash-safe replacement.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "overlay/capture_files.h"
#include "tests/overlay/overlay_test_support.h"

namespace fs = std::filesystem;

namespace {

// Owns a RAM image and the evidence bitmaps that describe it. The seg vector holds three bitmaps
// back to back, in the order kuseg, kseg0, kseg1. The pages vector has one bit per 4 KiB page,
// rounded up to whole words: 0x200000 bytes give 512 pages in 16 words.
struct Evidence {
  std::vector<uint8_t> ram;
  std::vector<uint32_t> executed, dispatch, seg, pages;
  explicit Evidence(uint32_t ram_size)
      : ram(ram_size), executed(OVERLAY_EVIDENCE_WORDS), dispatch(OVERLAY_EVIDENCE_WORDS),
        seg(3 * OVERLAY_EVIDENCE_WORDS), pages(((ram_size >> 12) + 31) >> 5) {}
  // One bit stands for one 4-byte instruction word. Offset 0x1004 lands in element 32 (0x1004 >>
  // 7), bit 1. The base selects one of the bitmaps inside seg.
  static void set(std::vector<uint32_t>& bits, uint32_t off, size_t base = 0) {
    bits[base + (off >> 7)] |= 1u << ((off >> 2) & 31);
  }
  void exec(uint32_t off) { set(executed, off); }
  // Sets both the overall bit and the segment bit, because the writer ignores a segment bit that
  // stands alone.
  void entry(uint32_t off, int segment) {
    set(dispatch, off);
    set(seg, off, (size_t)segment * OVERLAY_EVIDENCE_WORDS);
  }
  // Takes a page number, not an address. Marking a word does not list its page, so tests have to
  // call this as well.
  void page(uint32_t p) { pages[p >> 5] |= 1u << (p & 31); }
  // The view borrows pointers into the vectors, so the Evidence must outlive it and the vectors
  // must not be resized meanwhile.
  OverlayCaptureView view() const {
    return {ram.data(),  (uint32_t)ram.size(), executed.data(), dispatch.data(),
            seg.data(), pages.data(),        (uint32_t)pages.size()};
  }
};

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace

TEST(CaptureFormat, OneRecordIsByteExact) {
  Evidence e(0x200000);
  e.exec(0x1000);
  e.exec(0x1004);
  // Segment 1 is kseg0, hence the 0x8 prefix in the expected entry. The word at 0x1004 is executed
  // but is no entry, so it is missing from the seeds.
  e.entry(0x1000, 1);
  e.page(1);
  std::string out;
  overlay_capture_format(e.view(), 0x98000, &out);
  // 4096 zero bytes plus the 4-byte guard: 1366 groups and one padded group.
  std::string expected =
      "[\n  {\n    \"schema\": \"veldrun overlay capture v3\",\n    \"load_addr\": \"0x80001000\",\n"
      "    \"size\": 4100,\n    \"guard_bytes\": 4,\n    \"bytes_b64\": \"" +
      repeat("AAAA", 1366) +
      "AAA=\",\n    \"executed_pcs\": [\"0x80001000\", \"0x80001004\"],\n"
      "    \"dispatch_entry_pcs\": [\"0x80001000\"],\n"
      "    \"dispatch_entry_segments\": {\"kuseg\": [], \"kseg0\": [\"0x80001000\"], \"kseg1\": []},\n"
      "    \"function_entry_pcs\": [],\n    \"seeds\": [\"0x80001000\"]\n  }\n]\n";
  EXPECT_EQ(out, expected);
}

TEST(CaptureFormat, SegmentsNeedTheOverallDispatchBit) {
  Evidence e(0x200000);
  e.exec(0x2000);
  e.entry(0x2000, 0);
  // This word has no executed bit, yet it is listed: dispatch evidence is enough for an entry.
  e.entry(0x2008, 2);
  // A segment bit without the overall dispatch bit is not listed.
  Evidence::set(e.seg, 0x200C, 2 * OVERLAY_EVIDENCE_WORDS);
  e.page(2);
  std::string out;
  overlay_capture_format(e.view(), 0x98000, &out);
  EXPECT_NE(out.find("{\"kuseg\": [\"0x00002000\"], \"kseg0\": [], \"kseg1\": [\"0xA0002008\"]}"), std::string::npos)
      << out.substr(0, 200);
}

TEST(CaptureFormat, RecordsSplitAtSpansGuardAtRamEndAndSkipEmptyRuns) {
  // 128 KiB of RAM: pages 0..31.
  Evidence e(0x20000);
  // Pages 14 to 17 are contiguous but straddle 0x10000, where the run is cut. Each half is two
  // pages plus the guard: 2 * 4096 + 4 = 8196 bytes.
  for (uint32_t p = 14; p <= 17; p++) {
    e.page(p);
    e.exec(p << 12);
  }
  // Page 31 ends exactly at 0x20000, the end of this RAM, so there are no bytes behind it to serve
  // as a guard.
  e.page(31);
  e.exec(31u << 12);
  e.page(20);  // listed but holds no evidence
  std::string out;
  overlay_capture_format(e.view(), 0x98000, &out);
  EXPECT_EQ(count_of(out, "\"schema\""), 3u);
  EXPECT_NE(out.find("\"load_addr\": \"0x8000E000\",\n    \"size\": 8196,\n    \"guard_bytes\": 4"),
            std::string::npos);
  EXPECT_NE(out.find("\"load_addr\": \"0x80010000\",\n    \"size\": 8196,\n    \"guard_bytes\": 4"),
            std::string::npos);
  // The run ending at the end of RAM has no guard.
  EXPECT_NE(out.find("\"load_addr\": \"0x8001F000\",\n    \"size\": 4096,\n    \"guard_bytes\": 0"),
            std::string::npos);
  // 0x80014000 would be the start of page 20.
  EXPECT_EQ(out.find("0x80014000"), std::string::npos);
}

TEST(CaptureFormat, EmptySnapshotHasNoRecords) {
  Evidence e(0x200000);
  e.page(5);
  std::string out;
  overlay_capture_format(e.view(), 0x98000, &out);
  // A snapshot without records still has to be a valid JSON array.
  EXPECT_EQ(out, "[\n\n]\n");
}

TEST(CaptureFormat, Base64PaddingAndHashBasis) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    std::string out;
    // The length comes from strlen, so inputs cannot contain zero bytes. The 0xFF 0xFE row checks
    // that high bytes are treated as unsigned: 63, 63, 56 become "//4".
    overlay_base64_append((const uint8_t*)c.in, strlen(c.in), &out);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // Empty input returns the start value unchanged. The hash also names the history files, so
  // another start value would give known content a new name.
  EXPECT_EQ(overlay_capture_fnv64("", 0), 0x14650FB0739D0383ull);
  EXPECT_EQ(overlay_capture_fnv64("a", 1), 0x44BD8AD473CD9906ull);
}

TEST(CaptureFormat, HistoryGameNamesAndCompaction) {
  EXPECT_EQ(overlay_history_game_name(nullptr), "UNKNOWN");
  EXPECT_EQ(overlay_history_game_name(""), "UNKNOWN");
  // The space and the exclamation mark become underscores, while the hyphen and the digit stay.
  // Longer names are cut to 63 characters.
  EXPECT_EQ(overlay_history_game_name("My Game!-2"), "My_Game_-2");
  EXPECT_EQ(overlay_history_game_name(std::string(70, 'x').c_str()), std::string(63, 'x'));
  // Whitespace is dropped outside strings only. The escaped quote must not end the string, or the
  // space after it would be lost.
  EXPECT_EQ(overlay_json_compact("[\n  {\"a b\": [1, 2],\n \"c\\\" d\": \"x\"}\n]\n"),
            "[{\"a b\":[1,2],\"c\\\" d\":\"x\"}]");
}

class CaptureWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // History settings are process-wide, so those of an earlier test must go before this test sets
    // its own store path.
    overlay_capture_files_reset();
    dir_ = overlay_test_temp_dir("files");
    store_ = dir_ + "/overlay_captures.json";
    ASSERT_EQ(overlay_capture_set_store_path(store_.c_str()), 1);
  }
  void TearDown() override {
    overlay_test_quiet_store();
    overlay_capture_files_reset();
    fs::remove_all(dir_);
  }
  // Lists the folder beside the store. With the error_code a missing folder yields an empty list
  // instead of an exception. Directory order is unspecified, so tests compare a single name or the
  // count.
  std::vector<std::string> history_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& f : fs::directory_iterator(store_ + ".d", ec)) out.push_back(f.path().filename().string());
    return out;
  }
  std::string dir_, store_;
};

TEST_F(CaptureWrite, SameContentKeepsOneHistoryFileAndOneAddendumLine) {
  testing::internal::CaptureStdout();
  overlay_capture_configure_history(1, nullptr, "Title One");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("durable overlay capture history enabled (" + dir_ + "/overlay_captures.addendum.jsonl)"),
            std::string::npos);
  Evidence e(0x200000);
  e.exec(0x3000);
  e.page(3);
  uint64_t h1 = overlay_capture_write_file(e.view(), "autocap", 1);
  // The sequence number differs but the bytes do not. Files are named by content hash, so the
  // second write adds neither a file nor a log line, and still returns the hash rather than 0.
  uint64_t h2 = overlay_capture_write_file(e.view(), "autocap", 2);
  ASSERT_NE(h1, 0u);
  EXPECT_EQ(h1, h2);
  std::string store = overlay_test_read(store_);
  EXPECT_EQ(overlay_capture_fnv64(store.data(), store.size()), h1);
  char name[32];
  // Sixteen upper-case hex digits, zero-padded, plus the extension. The first 16 characters are
  // reused below as the logged fnv64 value.
  snprintf(name, sizeof name, "%016llX.json", (unsigned long long)h1);
  EXPECT_EQ(history_files(), std::vector<std::string>{name});
  std::string log = overlay_test_read(dir_ + "/overlay_captures.addendum.jsonl");
  EXPECT_EQ(count_of(log, "\n"), 1u);
  EXPECT_EQ(log.rfind("{\"schema\":\"veldrun overlay capture addendum v1\",\"game\":\"Title_One\",", 0), 0u);
  EXPECT_NE(log.find("\"sequence\":1,\"reason\":\"autocap\",\"fnv64\":\"" + std::string(name, 16) + "\""),
            std::string::npos);
  EXPECT_NE(log.find("\"captures\":[{\"schema\":\"veldrun overlay capture v3\",\"load_addr\":\"0x80003000\""),
            std::string::npos);
  // No temporary file is left behind.
  for (auto& f : fs::directory_iterator(dir_)) EXPECT_NE(f.path().extension(), ".tmp") << f.path();
}

TEST_F(CaptureWrite, ImmutableCopyUsesAVersionTwoLine) {
  std::string imm = dir_ + "/imm";
  fs::create_directories(imm);
  testing::internal::CaptureStdout();
  overlay_capture_configure_history(1, imm.c_str(), "T");
  testing::internal::GetCapturedStdout();
  Evidence e(0x200000);
  e.exec(0x3000);
  e.page(3);
  // A null reason is logged as "snapshot".
  uint64_t h = overlay_capture_write_file(e.view(), nullptr, 4);
  ASSERT_NE(h, 0u);
  std::string log = overlay_test_read(dir_ + "/overlay_captures.addendum.jsonl");
  EXPECT_NE(log.find("addendum v2"), std::string::npos);
  EXPECT_NE(log.find("\"reason\":\"snapshot\""), std::string::npos);
  std::vector<fs::path> copies;
  for (auto& f : fs::directory_iterator(imm)) copies.push_back(f.path());
  ASSERT_EQ(copies.size(), 1u);
  // The closing brace in the pattern pins the copy's path as the last field of the line.
  EXPECT_NE(log.find("\"snapshot\":\"" + copies[0].string() + "\"}"), std::string::npos);
  EXPECT_EQ(overlay_test_read(copies[0].string()), overlay_test_read(store_));
}

TEST_F(CaptureWrite, OlderSnapshotFinishingLateKeepsTheNewerStore) {
  Evidence a(0x200000), b(0x200000);
  a.exec(0x3000);
  a.page(3);
  b.exec(0x5000);
  b.page(5);
  // Sequence 6 is written before 5, as when two writers finish out of order.
  ASSERT_NE(overlay_capture_write_file(a.view(), "autocap", 6), 0u);
  std::string newer = overlay_test_read(store_);
  // The late snapshot still counts as a success: it goes into the history, and just the
  // replacement of the store is skipped.
  ASSERT_NE(overlay_capture_write_file(b.view(), "preserve-outgoing", 5), 0u);
  EXPECT_EQ(overlay_test_read(store_), newer);
  EXPECT_EQ(history_files().size(), 2u);
}

TEST_F(CaptureWrite, AFailedStoreMoveIsAFailedWrite) {
  Evidence e(0x200000);
  e.exec(0x3000);
  e.page(3);
  // The store's name is taken by a folder with content: the move cannot happen.
  fs::create_directories(store_ + "/occupied");
  testing::internal::CaptureStderr();
  EXPECT_EQ(overlay_capture_write_file(e.view(), "autocap", 1), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("latest capture write failed"), std::string::npos);
  for (auto& f : fs::directory_iterator(dir_)) EXPECT_NE(f.path().extension(), ".tmp") << f.path();
}

TEST_F(CaptureWrite, LongStorePathsAreRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(overlay_capture_set_store_path(std::string(768, 'a').c_str()), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("overlay capture path is too long (768 bytes)"),
            std::string::npos);
  // A refused path leaves the previous one in force. 767 characters is the longest that is
  // accepted.
  EXPECT_EQ(std::string(overlay_capture_store_path()), store_);
  EXPECT_EQ(overlay_capture_set_store_path(std::string(767, 'a').c_str()), 1);
}

TEST_F(CaptureWrite, KilledWriterLeavesTheLastStoreWhole) {
  // After fork only the calling thread lives on in the child. A lock held by another thread at
  // that moment would stay locked there, so the store is quieted first.
  overlay_test_quiet_store();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes different snapshots back to back until it is killed.
    overlay_capture_set_store_path(store_.c_str());
    Evidence e(0x200000);
    // The loop has no exit, so the child never runs on into the parent's checks.
    for (uint64_t seq = 1;; seq++) {
      e.exec((uint32_t)(seq % 256) << 12);
      e.page((uint32_t)(seq % 256));
      e.ram[seq % e.ram.size()] = (uint8_t)seq;
      overlay_capture_write_file(e.view(), "autocap", seq);
    }
  }
  // Waits up to two seconds for a first store, then 150 ms more, so that the kill lands somewhere
  // in a stream of replacements.
  for (int i = 0; i < 400 && !fs::exists(store_); i++) usleep(5000);
  usleep(150000);
  // SIGKILL cannot be caught, so the child gets no chance to finish or clean up a write.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  std::string text = overlay_test_read(store_);
  // Five bytes is the length of a store without records. The check also keeps size() - 3 from
  // wrapping around.
  ASSERT_GE(text.size(), 5u);
  EXPECT_EQ(text.rfind("[\n  {\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 3), "\n]\n");
  // The store is one of the snapshots the history kept, byte for byte.
  char name[32];
  // The store's own hash gives the name to look up. This holds at whatever moment the kill lands
  // only if the history copy is in place before the store is replaced.
  snprintf(name, sizeof name, "/%016llX.json",
           (unsigned long long)overlay_capture_fnv64(text.data(), text.size()));
  EXPECT_EQ(overlay_test_read(store_ + ".d" + name), text);
}
