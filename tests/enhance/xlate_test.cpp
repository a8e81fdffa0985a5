// Translation tables from a small translations folder, applied at function
// entry, in place in RAM, and reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "enhance/enhance.h"
#include "enhance/xlate.h"
#include "runtime/bus/memory.h"
#include "runtime/core/cpu_context.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSp = 0x801FF000u;
// The hook puts its translated copy 2304 (0x900) bytes under the stack pointer: 0x801FF000 - 0x900
// = 0x801FE700.
constexpr uint32_t kCopy = kSp - 2304;

// Each test writes table files with file(), loads them with init(), places guest bytes with put()
// and then calls the entry hook on a made-up CPU state. Tables and settings outlive a test, so
// SetUp and TearDown both reset the environment.
class Xlate : public ::testing::Test {
 protected:
  fs::path base;
  void SetUp() override {
    // PSX_LANG overrides the language passed to init(), so a value inherited from the shell would
    // change the results.
    unsetenv("PSX_LANG");
    unsetenv("PSX_XLATE_CAPTURE");
    g_mem.ram_size = RAM_SIZE_2MB;
    g_mem.ram_mask = RAM_SIZE_2MB - 1;
    // Zeroed RAM also ends strings: a test that puts bytes without a terminator relies on the 0
    // that follows.
    memset(g_mem.ram, 0, RAM_SIZE_2MB);
    // The process id keeps test processes running side by side out of each other's folders.
    base = fs::temp_directory_path() / ("xlate_test_" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "translations");
  }
  void TearDown() override {
    // The folder must go before init() below, which would otherwise load the same tables again.
    fs::remove_all(base);
    unsetenv("PSX_LANG");
    setenv("PSX_XLATE_CAPTURE", "0", 1);
    init("en");  // no folder: nothing applies to later tests
    unsetenv("PSX_XLATE_CAPTURE");
  }
  void file(const char* name, const std::string& text) { std::ofstream(base / "translations" / name) << text; }
  // Returns what xlate_init printed to stderr, so a test can compare the whole load summary.
  std::string init(const char* lang) {
    testing::internal::CaptureStderr();
    xlate_init(base.string().c_str(), lang);
    return testing::internal::GetCapturedStderr();
  }
  // The arguments follow the printed order: entries, glyph labels, VRAM patches, in-place
  // messages, files.
  std::string summary(size_t e, size_t g, size_t v, size_t m, size_t files, const char* lang, const char* apply) {
    char b[512];
    snprintf(b, sizeof b,
             "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) in "
             "%s (lang=%s apply=%s)\n",
             e, g, v, m, files, (base / "translations").string().c_str(), lang, apply);
    return b;
  }
  // The mask turns a guest address into a RAM offset, 0x80100000 into 0x100000. Only the start is
  // masked, so the bytes must not run past the end of the 2 MB.
  static void put(uint32_t addr, const std::vector<uint8_t>& bytes) {
    memcpy(g_mem.ram + (addr & 0x1FFFFF), bytes.data(), bytes.size());
  }
  static std::vector<uint8_t> at(uint32_t addr, size_t n) {
    const uint8_t* p = g_mem.ram + (addr & 0x1FFFFF);
    return std::vector<uint8_t>(p, p + n);
  }
  static CpuContext cpu_with(uint32_t a0, uint32_t sp = kSp) {
    CpuContext c{};
    c.gpr[REG_A0] = a0;
    c.gpr[REG_SP] = sp;
    return c;
  }
  // The returned length sets the string's size, so the result doesn't depend on a terminator in
  // the buffer.
  static std::string report(const char* op) {
    static char buf[1 << 16];
    int n = xlate_report(op, buf, sizeof buf);
    return std::string(buf, (size_t)n);
  }
};

// Source "あいう" (three double-byte characters) and its hex form.
const std::vector<uint8_t> kAiu = {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4};
const char* kAiuHex = "82a082a282a4";

TEST_F(Xlate, LoadsFilesInNameOrderAndSkipsBadInput) {
  // Written before a.toml, so creation order can't explain why b wins.
  file("b.toml", std::string("[[entry]]\nsrc_hex = \"") + kAiuHex + "\"\nen = \"B\"\n");
  file("a.toml", std::string("[[entry]]\nsrc_hex = \"") + kAiuHex + "\"\nen = \"A\"\n" +
                     "[[entry]]\nsrc_hex = \"82a0\"\n"                    // no text
                     "[[entry]]\nsrc_hex = \"82a\"\nen = \"x\"\n"         // truncated source
                     "[[entry]]\nsrc_hex = \"8140\"\nen = \"x\"\nram_addr = 0x80010000\n"
                     "[[vram_patch]]\nsrc_hex = \"\"\nen_hex = \"\"\nx = 1016\ny = 0\nw = 16\nh = 16\n"
                     "[[vram_patch]]\nsrc_hex = \"0100\"\nen_hex = \"0200\"\nx = 0\ny = 0\nw = 1\nh = 1\n"
                     "[[glyph_label]]\naddr = 0x80020000\nsrc_hex = \"8140\"\nen = \"Hi\"\nwidth = 4\n"
                     "[[msg_sep]]\naddr = 0x80030000\n");
  file("c.toml", "[[entry]\nbroken");
  file("notes.txt", "[[entry]]\nsrc_hex = \"8140\"\nen = \"x\"\n");
  // Two entries remain: the source shared by a and b counts once, and 8140 is the other. Two files
  // count, because c.toml doesn't parse and notes.txt has another extension.
  EXPECT_EQ(init("en"), summary(2, 1, 1, 1, 2, "en", "on"));
  // The later file (b) wins for the shared source.
  put(0x80100000u, kAiu);
  CpuContext c = cpu_with(0x80100000u);
  // The first call points A0 at the copy. The second gets that copy as its argument and must leave
  // it alone.
  for (int i = 0; i < 2; i++) xlate_on_function_entry(&c, 0x80050000u);
  ASSERT_EQ(c.gpr[REG_A0], kCopy);
  // 82 61 is full-width B, one past A at 82 60.
  EXPECT_EQ(at(kCopy, 3), (std::vector<uint8_t>{0x82, 0x61, 0}));

  // Japanese and "off" load the entries only and never apply.
  EXPECT_EQ(init("jp"), summary(2, 0, 0, 1, 2, "jp", "off"));
  EXPECT_EQ(xlate_entry_hook_live, 0);
  // The variable beats the "en" argument, and the summary names "off" as the language.
  setenv("PSX_LANG", "off", 1);
  EXPECT_EQ(init("en"), summary(2, 0, 0, 1, 2, "off", "off"));
}

TEST_F(Xlate, FunctionEntryWritesTheEncodedCopyBelowTheStack) {
  file("t.toml", std::string("[[entry]]\nsrc_hex = \"") + kAiuHex +
                     "\"\nen = \"\xEF\xBD\x81#\"\n"  // U+FF41 then '#'
                     "[[entry]]\nsrc_hex = \"82a482a282a0\"\nen = \"a\\nb\"\nterm = \"FFFF\"\n"
                     "[[entry]]\nsrc_hex = \"41424302\"\nen = \"x\"\n"
                     "[[entry]]\nsrc_hex = \"82a682a8\"\nde = \"D\"\nen = \"E\"\n");
  init("de");
  struct Case {
    const char* what;
    std::vector<uint8_t> src;
    uint32_t sp;
    bool replaced;
    std::vector<uint8_t> copy;
  } cases[] = {
      {"full-width letter and a number sign", {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0}, kSp, true,
       {0x82, 0x81, 0x81, 0x40, 0}},
      {"ffff term turns the line feed into FE FF", {0x82, 0xA4, 0x82, 0xA2, 0x82, 0xA0, 0}, kSp, true,
       {0x82, 0x81, 0xFE, 0xFF, 0x82, 0x82, 0xFF, 0xFF}},
      {"language key before en", {0x82, 0xA6, 0x82, 0xA8, 0xFF, 0xFF}, kSp, true, {0x82, 0x63, 0xFF, 0xFF}},
      {"control byte in a nul source", {'A', 'B', 'C', 0x02, 0}, kSp, false, {}},
      {"stack pointer too low", {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0}, 0x80000800u, false, {}},
  };
  uint32_t src = 0x80100000u;
  for (const Case& k : cases) {
    // Fills the last 64 KB of RAM, which holds kCopy, so bytes left by the previous case can't
    // satisfy this one. For the low stack pointer, 0x80000800 - 0x900 would fall below the start
    // of RAM.
    memset(g_mem.ram + 0x1F0000, 0xEE, 0x10000);
    src += 0x1000;  // away from earlier copies
    put(src, k.src);
    CpuContext c = cpu_with(src, k.sp);
    xlate_on_function_entry(&c, 0x80050000u);
    if (!k.replaced) {
      EXPECT_EQ(c.gpr[REG_A0], src) << k.what;
      continue;
    }
    ASSERT_EQ(c.gpr[REG_A0], kCopy) << k.what;
    // The copy ends as its source did, with 0 or FF FF, unless the entry has a term: the second
    // case has a nul source but ends in FF FF.
    EXPECT_EQ(at(kCopy, k.copy.size()), k.copy) << k.what;
  }
  // A string just after a copy written at entry is not translated again.
  put(kCopy + 100, kAiu);
  // The loop left 0xEE here, so the string needs its own nul after six bytes. Without one, an
  // unchanged A0 could merely mean that no string was recognised.
  g_mem.ram[(kCopy + 100 + 6) & 0x1FFFFF] = 0;
  CpuContext c = cpu_with(kCopy + 100);
  xlate_on_function_entry(&c, 0x80050000u);
  EXPECT_EQ(c.gpr[REG_A0], kCopy + 100);
}

TEST_F(Xlate, PeriodicJobsPatchRamOnceTheSourceShows) {
  file("t.toml",
       "[[entry]]\nsrc_hex = \"82a082a282a482a6\"\nen = \"Hi\"\nram_addr = 0x80010000\n"
       "[[glyph_label]]\naddr = 0x80020000\nsrc_hex = \"82a0\"\nen = \"ABC\"\nwidth = 5\n"
       "[[msg_sep]]\naddr = 0x80030000\n");
  init("en");
  // The jobs run from inside the entry hook, and 512 calls are enough to reach them. A0 is 0,
  // where RAM holds only zeros, so no table string is passed.
  auto tick = [] {
    CpuContext c = cpu_with(0);
    for (int i = 0; i < 512; i++) xlate_on_function_entry(&c, 0x80050000u);
  };
  tick();  // nothing showing yet: all stay pending
  EXPECT_NE(report("stats").find("\"glyph_pending\":1,"), std::string::npos);
  put(0x80010000u, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x82, 0xA6, 0});
  // The source is only the first two bytes, but width 5 rounds down to 4: A and B also overwrite
  // 11 22, C is dropped and 33 stays.
  put(0x80020000u, {0x82, 0xA0, 0x11, 0x22, 0x33});
  put(0x80030000u, {0x40, 0x81});
  // H is 0x8267 and i is 0x8289, stored as 67 82 89 82. Two spaces of 40 81 fill the eight source
  // bytes.
  tick();
  // Message: low byte first, padded with full-width spaces, then its nul.
  EXPECT_EQ(at(0x80010000u, 9), (std::vector<uint8_t>{0x67, 0x82, 0x89, 0x82, 0x40, 0x81, 0x40, 0x81, 0}));
  // Label: only whole characters within the even width; the odd byte is kept.
  EXPECT_EQ(at(0x80020000u, 5), (std::vector<uint8_t>{0x60, 0x82, 0x61, 0x82, 0x33}));
  EXPECT_EQ(at(0x80030000u, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
  std::string s = report("");
  // rfind with position 0 matches only at the start, so this checks the report's opening fields
  // and their order.
  EXPECT_EQ(s.rfind("{\"lang\":\"en\",\"apply\":true,\"capture\":false,\"table_entries\":1,", 0), 0u) << s;
  EXPECT_NE(s.find("\"glyph_patched\":1,\"glyph_pending\":0,"), std::string::npos) << s;
  EXPECT_NE(s.find("\"msg_inplace\":1,\"msg_inplace_patched\":1,\"msg_inplace_pending\":0}"), std::string::npos);
}

TEST_F(Xlate, ReportsEscapeTextAndListCapturedStrings) {
  file("t.toml", "[[glyph_label]]\naddr = 0x80020000\nsrc_hex = \"82a0\"\nen = \"say \\\"hi\\\" \\\\ now\"\nwidth = 4\n");
  // Capture has to be set before init() for this test.
  setenv("PSX_XLATE_CAPTURE", "1", 1);
  init("en");
  EXPECT_EQ(report("glyph"), "[{\"addr\":\"80020000\",\"width\":4,\"patched\":false,\"en\":\"say \\\"hi\\\" \\\\ now\"}]");
  // Katakana "アイウ" after a nul is captured once with its count.
  put(0x80100001u, {0x83, 0x41, 0x83, 0x43, 0x83, 0x45, 0});
  CpuContext c = cpu_with(0x80100001u);
  c.gpr[REG_RA] = 0x80040010u;
  xlate_on_function_entry(&c, 0x80050000u);
  xlate_on_function_entry(&c, 0x80050000u);
  std::string list = report("todo");
  // Two identical calls give one record with count 2. The length and hex leave out the nul, and
  // the closing bracket shows that this record is the last.
  EXPECT_NE(list.find("\"addr\":\"80100001\",\"pc\":\"80050000\",\"ra\":\"80040010\",\"len\":6,\"count\":2,"
                      "\"term\":\"nul\",\"xl\":false,\"hex\":\"834183438345\"}]"),
            std::string::npos)
      << list;
  // The table file holds just a glyph label, so a successful reload still reports zero entries.
  EXPECT_EQ(report("reload").rfind("{\"reloaded\":true,\"entries\":0}", 0), 0u);
  EXPECT_EQ(report("vpatch"), "{\"applied_now\":0,\"patches\":[]}");
}

}  // namespace
