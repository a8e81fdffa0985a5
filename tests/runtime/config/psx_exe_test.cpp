/*
 * Builds PS-X EXE images in memory, a 2048-byte header followed by the payload, and checks which
 * ones the parser takes and what it says about them. ExeSpec describes an image, make_exe() turns
 * it into bytes, and the tests change a few fields of a valid default so that a failure points at
 * that change. The err string has three outcomes: empty for a plain success, a warning alongside a
 * valid image, or the reason for a refusal. TempFile puts the same bytes on disk for the loader.
 */
#include "runtime/config/psx_exe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stores v least significant byte first: 0x80010000 becomes 00 00 01 80. There is no bounds check,
// so b must already reach off + 4.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = (uint8_t)(v >> (8 * i));
}

// The defaults form a valid image: 16 payload bytes at 0x80010000, entry at the first of them and
// no BSS. Tests rely on this when they change a single field.
struct ExeSpec {
  uint32_t load = 0x80010000;
  uint32_t entry = 0x80010000;
  uint32_t text = 16;
  uint32_t bss = 0;
  uint32_t bss_size = 0;
  uint8_t fill = 0x11;  // payload byte
  int extra = 0;        // bytes added to (or taken from) the file size
};

// A whole file: header with the given words, payload of `text` bytes.
std::vector<uint8_t> make_exe(const ExeSpec& s) {
  // The header keeps s.text while extra changes only the real length. With text 16 and extra -4
  // the file has 2060 bytes but its header implies 2064.
  std::vector<uint8_t> b(2048 + (size_t)s.text + s.extra, 0);
  memcpy(b.data(), "PS-X EXE", 8);
  put32(b, 0x10, s.entry);
  put32(b, 0x18, s.load);
  put32(b, 0x1C, s.text);
  put32(b, 0x28, s.bss);
  put32(b, 0x2C, s.bss_size);
  for (size_t i = 2048; i < b.size(); i++) b[i] = s.fill;
  return b;
}

// The expectation is non-fatal, so the text is still returned and compared when an image is
// wrongly accepted.
std::string parse_error(const std::vector<uint8_t>& b) {
  std::string err;
  auto exe = exe_parse(b.data(), b.size(), err);
  EXPECT_FALSE(exe.has_value()) << "unexpectedly accepted";
  return err;
}

struct TempFile {
  std::string path;
  explicit TempFile(const std::vector<uint8_t>& data) {
    char tmpl[] = "/tmp/veldrun_exe_XXXXXX";
    int fd = mkstemp(tmpl);
    // mkstemp replaces the X characters in tmpl in place, so the name can be copied only after the
    // call.
    path = tmpl;
    EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
  }
  ~TempFile() { unlink(path.c_str()); }
};

TEST(PsxExe, SmallestImageParses) {
  ExeSpec s;
  // Four payload bytes after the 2048-byte header give 2052, the minimum named in the refusal
  // texts.
  s.text = 4;
  std::vector<uint8_t> b = make_exe(s);
  ASSERT_EQ(b.size(), 2052u);
  // The old text must be gone after a success, which shows that exe_parse resets err itself.
  std::string err = "stale";
  auto exe = exe_parse(b.data(), b.size(), err);
  ASSERT_TRUE(exe.has_value()) << err;
  EXPECT_EQ(err, "");
  EXPECT_TRUE(exe->valid);
  EXPECT_EQ(exe->payload, std::vector<uint8_t>(4, 0x11));
  EXPECT_EQ(exe_entry(*exe), 0x80010000u);
  EXPECT_EQ(exe_load_address(*exe), 0x80010000u);
  EXPECT_EQ(exe_text_size(*exe), 4u);
  EXPECT_EQ(exe->exe_guard_len, 0u);
}

TEST(PsxExe, RefusalsCarryTheirExactTexts) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  auto with = [](auto change) {
    ExeSpec s;
    change(s);
    return make_exe(s);
  };
  std::vector<uint8_t> bad_magic = make_exe(ExeSpec{});
  memcpy(bad_magic.data(), "PS-X EXF", 8);
  // The size word is patched after the image is built, so the file length disagrees with the
  // header as well. The expected text names the size, which means that the range check on the size
  // comes before the length comparison.
  std::vector<uint8_t> no_text = make_exe(ExeSpec{});  // 2064 bytes, header says 0
  put32(no_text, 0x1C, 0);
  std::vector<uint8_t> huge_text = make_exe(ExeSpec{});
  // 0x800004 is 8388612, four bytes above 8 MiB.
  put32(huge_text, 0x1C, 0x800004);

  // The addresses sit close to the limits. 0x00800000 is the first address past the KUSEG window,
  // and 0x807FF800 + 0x1000 ends at 0x80800800, 0x800 bytes beyond RAM. Load and entry move
  // together in the load cases, and the load address is the one reported. A BSS at 0x80010008
  // starts halfway into the 16 payload bytes, which are 0x11 and therefore count as data.
  const Case cases[] = {
      {"too small", std::vector<uint8_t>(2051, 0),
       "Buffer too small: 2051 bytes (minimum 2052 bytes)"},
      {"magic", bad_magic, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'"},
      {"load outside RAM", with([](ExeSpec& s) { s.load = s.entry = 0x00800000; }),
       "Invalid load address 0x00800000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, "
       "KSEG0 0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
      {"load in KSEG2", with([](ExeSpec& s) { s.load = s.entry = 0xC0010000; }),
       "Invalid load address 0xC0010000. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, "
       "KSEG0 0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF"},
      {"text size 0", no_text, "Invalid file size: 0 bytes"},
      {"text size > 8 MiB", huge_text,
       "Suspicious file size: 8388612 bytes (> 8 MiB main-RAM window)"},
      {"overflows RAM", with([](ExeSpec& s) { s.load = s.entry = 0x807FF800; s.text = 0x1000; }),
       "Load region overflows RAM: 0x807FF800-0x80800800 (beyond 0x80800000)"},
      {"entry outside RAM", with([](ExeSpec& s) { s.load = 0x00010000; s.entry = 0x00900000; }),
       "Invalid entry point 0x00900000. Must be in main RAM (KUSEG, KSEG0 or KSEG1)"},
      {"segments differ", with([](ExeSpec& s) { s.entry = 0xA0010000; }),
       "Entry point 0xA0010000 (KSEG1) and load address 0x80010000 (KSEG0) are in different "
       "segments; an image has one link segment"},
      {"segments differ (KUSEG)", with([](ExeSpec& s) { s.entry = 0x00010000; }),
       "Entry point 0x00010000 (KUSEG) and load address 0x80010000 (KSEG0) are in different "
       "segments; an image has one link segment"},
      {"file longer than header says", with([](ExeSpec& s) { s.text = 8; s.extra = 4; }),
       "File size mismatch: header specifies 2056 bytes total (2048 + 8), got 2060"},
      {"file shorter than header says", with([](ExeSpec& s) { s.text = 16; s.extra = -4; }),
       "File size mismatch: header specifies 2064 bytes total (2048 + 16), got 2060"},
      {"BSS before code", with([](ExeSpec& s) { s.bss = 0x80000000; s.bss_size = 0x100; }),
       "BSS section [0x80000000, 0x80000100) begins before code [0x80010000, 0x80010010)"},
      {"BSS over data", with([](ExeSpec& s) { s.bss = 0x80010008; s.bss_size = 0x100; }),
       "BSS section [0x80010008, 0x80010108) overlaps non-zero code/data [0x80010000, "
       "0x80010010)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_error(c.bytes), c.message);
  }
}

TEST(PsxExe, RamEdgeAndBssPlacementsThatPass) {
  struct Case {
    const char* what;
    ExeSpec spec;
  };
  auto spec = [](auto change) {
    ExeSpec s;
    change(s);
    return s;
  };
  // Region ends are exclusive: 0x807FF800 + 0x800 is exactly 0x80800000 and passes. Unlike the
  // entry point, the BSS may use another segment, since 0x00010020 is the same RAM as 0x80010020,
  // 16 bytes past the end of the code. A BSS over payload is accepted while the shared bytes are
  // zero. With size 0 the BSS address is not judged: 0x80000000 lies before the code and is
  // refused in the other table, where the size is 0x100.
  const Case cases[] = {
      {"last 2 KiB of KSEG0", spec([](ExeSpec& s) { s.load = s.entry = 0x807FF800; s.text = 0x800; })},
      {"KUSEG image", spec([](ExeSpec& s) { s.load = s.entry = 0x00010000; })},
      {"KSEG1 image", spec([](ExeSpec& s) { s.load = s.entry = 0xA0010000; })},
      {"BSS right after code", spec([](ExeSpec& s) { s.bss = 0x80010010; s.bss_size = 0x40; })},
      {"BSS via another segment alias", spec([](ExeSpec& s) { s.bss = 0x00010020; s.bss_size = 4; })},
      {"BSS over zero tail", spec([](ExeSpec& s) { s.bss = 0x80010008; s.bss_size = 0x100; s.fill = 0; })},
      {"empty BSS inside code", spec([](ExeSpec& s) { s.bss = 0x80000000; s.bss_size = 0; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = make_exe(c.spec);
    std::string err;
    auto exe = exe_parse(b.data(), b.size(), err);
    EXPECT_TRUE(exe.has_value()) << err;
    EXPECT_EQ(err, "");
  }
  // Zero bytes before the BSS start do not matter, a non-zero byte inside it does.
  ExeSpec s;
  s.fill = 0;
  s.bss = 0x80010008;
  s.bss_size = 8;
  std::vector<uint8_t> b = make_exe(s);
  // Payload byte 7 loads at 0x80010007, one below the BSS start.
  b[2048 + 7] = 0xFF;
  std::string err;
  EXPECT_TRUE(exe_parse(b.data(), b.size(), err).has_value()) << err;
  // Byte 8 is the first one inside the BSS, so the same image is now refused.
  b[2048 + 8] = 0xFF;
  EXPECT_FALSE(exe_parse(b.data(), b.size(), err).has_value());
}

TEST(PsxExe, EntryOutsideLoadedRangeIsAcceptedWithWarning) {
  ExeSpec s;
  // The loaded range ends at 0x80010010, yet this entry is in RAM and in the same segment. Success
  // therefore has to be read from the returned optional, because err is not empty here.
  s.entry = 0x80020000;
  std::vector<uint8_t> b = make_exe(s);
  std::string err;
  auto exe = exe_parse(b.data(), b.size(), err);
  ASSERT_TRUE(exe.has_value()) << err;
  EXPECT_TRUE(exe->valid);
  EXPECT_EQ(err,
            "Warning: Entry point 0x80020000 is outside loaded range [0x80010000, 0x80010010). "
            "This may indicate overlay-based loading.");
  // The end of the range is exclusive.
  s.entry = 0x80010010;
  b = make_exe(s);
  EXPECT_TRUE(exe_parse(b.data(), b.size(), err).has_value());
  EXPECT_NE(err.find("Warning: Entry point 0x80010010"), std::string::npos) << err;
}

TEST(PsxExe, PayloadCheckRefusesASizeMismatch) {
  std::vector<uint8_t> b = make_exe(ExeSpec{});
  std::string err;
  auto exe = exe_parse(b.data(), b.size(), err);
  ASSERT_TRUE(exe.has_value()) << err;
  // The header inside exe still says 16 bytes; only the payload vector shrinks, a state that
  // exe_parse itself would refuse as a file size mismatch.
  exe->payload.resize(12);
  EXPECT_FALSE(exe_payload_check(*exe, err));
  EXPECT_EQ(err, "Code data size mismatch: header specifies 16 bytes, got 12");
}

TEST(PsxExe, GuardRecord) {
  struct Case {
    const char* tag;
    uint32_t guard_len, text, want;
  };
  // Pairs of rows straddle the limits: length 8 needs 12 text bytes, so 12 passes and 8 fails,
  // while 4096 passes with exactly 4100. Length 4100 fails on the cap although 8192 bytes of text
  // would hold it.
  const Case cases[] = {
      {"VELDGRD1", 8, 12, 8},      {"VELDGRD1", 8, 8, 0},       // needs text >= g + 4
      {"VELDGRD1", 4096, 4100, 4096}, {"VELDGRD1", 4100, 8192, 0},  // at most 4096
      {"VELDGRD1", 6, 64, 0},      {"VELDGRD1", 0, 64, 0},      // multiple of 4, non-zero
      {"VELDGRD2", 8, 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tag << " g=" << c.guard_len << " text=" << c.text);
    ExeSpec s;
    s.text = c.text;
    std::vector<uint8_t> b = make_exe(s);
    // The record lies near the end of the header, the tag at offset 2016 and the length right
    // after it at 2024, so the payload is not touched.
    memcpy(b.data() + 2016, c.tag, 8);
    put32(b, 2024, c.guard_len);
    EXPECT_EQ(exe_guard_trailer(b.data(), c.text), c.want);
    std::string err;
    auto exe = exe_parse(b.data(), b.size(), err);
    // An unusable guard record does not refuse the image; it just yields length 0.
    ASSERT_TRUE(exe.has_value()) << err;
    EXPECT_EQ(exe->exe_guard_len, c.want);
  }
}

TEST(PsxExe, LoadFileReadsAndReportsFileErrors) {
  ExeSpec s;
  s.text = 0x800;
  TempFile good(make_exe(s));
  std::string err;
  auto exe = exe_load_file(good.path.c_str(), err);
  ASSERT_TRUE(exe.has_value()) << err;
  EXPECT_EQ(exe->payload.size(), 0x800u);

  // The wording differs from the parser's "Buffer too small" for the same 2051 bytes, so the
  // loader reports short files itself.
  TempFile small(std::vector<uint8_t>(2051, 0));
  EXPECT_FALSE(exe_load_file(small.path.c_str(), err).has_value());
  EXPECT_EQ(err, "File too small: 2051 bytes (minimum 2052 bytes)");

  EXPECT_FALSE(exe_load_file("/nonexistent/game.exe", err).has_value());
  EXPECT_EQ(err, "Failed to open file: /nonexistent/game.exe");

  // Parse errors come through unchanged.
  s.entry = 0xA0010000;
  TempFile mixed(make_exe(s));
  EXPECT_FALSE(exe_load_file(mixed.path.c_str(), err).has_value());
  EXPECT_NE(err.find("different segments"), std::string::npos) << err;
}

}  // namespace
