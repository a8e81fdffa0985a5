/*
 * Reads a PS-X EXE image and refuses one whose header, size or BSS placement does not fit main RAM
 * or its own payload. exe_load_file reads the whole file and hands the bytes to exe_parse, which
 * validates the header, copies the payload, looks for a guard trailer and then runs
 * exe_payload_check. Failures are told by the return value, with the reason in error. A successful
 * result can also leave a warning in error, so its text alone does not mean failure.
 */
#include "runtime/config/psx_exe.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kRamWindow = 0x800000;  // 8 MiB main-RAM window of each segment

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a stack buffer first; vsnprintf returns the full length, so a longer message gets a
// string of exactly that size and a second pass. The argument list has to be restarted because the
// first pass consumed it.
std::string format(const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if ((size_t)n < sizeof small) return std::string(small, (size_t)n);
  std::string out((size_t)n, '\0');  // long paths
  va_start(ap, fmt);
  vsnprintf(out.data(), (size_t)n + 1, fmt, ap);
  va_end(ap);
  return out;
}

// KUSEG, KSEG0 or KSEG1, each limited to the first 8 MiB (bits 23..28 clear).
bool in_main_ram(uint32_t addr) {
  bool segment_ok = addr < 0x20000000u || (addr >= 0x80000000u && addr <= 0xBFFFFFFFu);
  return segment_ok && (addr & 0x1F800000u) == 0;
}

// Meaningful only for addresses that in_main_ram accepted, as whatever is neither KUSEG nor KSEG0
// is called KSEG1.
const char* segment_name(uint32_t addr) {
  if (addr < 0x20000000u) return "KUSEG";
  if (addr >= 0x80000000u && addr <= 0x9FFFFFFFu) return "KSEG0";
  return "KSEG1";
}

}  // namespace

// Assembles the little-endian word byte by byte, so neither host byte order nor alignment matters.
// The caller keeps offset + 4 within the header.
uint32_t exe_header_word(const uint8_t* header, uint32_t offset) {
  const uint8_t* p = header + offset;
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Needs a complete header in memory. The checks run in order, and later ones rely on the ranges
// set by earlier ones.
bool exe_header_validate(const uint8_t* header, std::string& error) {
  error.clear();
  if (memcmp(header, "PS-X EXE", 8) != 0) {
    error = format("Invalid magic identifier. Expected 'PS-X EXE', got '%.8s'",
                   (const char*)header);
    return false;
  }
  uint32_t load = exe_header_word(header, kExeLoadAddressOffset);
  uint32_t text = exe_header_word(header, kExeTextSizeOffset);
  uint32_t entry = exe_header_word(header, kExeEntryOffset);
  if (!in_main_ram(load)) {
    error = format(
        "Invalid load address 0x%08X. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
        "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF",
        load);
    return false;
  }
  if (text == 0) {
    error = "Invalid file size: 0 bytes";
    return false;
  }
  // Bounding text here also keeps the sum in the next check from wrapping around 32 bits.
  if (text > kRamWindow) {
    error = format("Suspicious file size: %u bytes (> 8 MiB main-RAM window)", text);
    return false;
  }
  // Load 0x80010000 lies 0x10000 into the window, so a text size of 0x7F0000 ends exactly at 8 MiB
  // and passes, while one byte more is refused.
  if (text + (load & 0x7FFFFFu) > kRamWindow) {
    error = format("Load region overflows RAM: 0x%08X-0x%08X (beyond 0x%08X)", load, load + text,
                   (load & 0xE0000000u) + kRamWindow);
    return false;
  }
  if (!in_main_ram(entry)) {
    error = format("Invalid entry point 0x%08X. Must be in main RAM (KUSEG, KSEG0 or KSEG1)",
                   entry);
    return false;
  }
  // The top three bits name the segment: 0x80010000 gives 4 and 0xA0010000 gives 5, so that pair
  // is refused although both reach the same RAM.
  if ((entry >> 29) != (load >> 29)) {
    error = format(
        "Entry point 0x%08X (%s) and load address 0x%08X (%s) are in different segments; an "
        "image has one link segment",
        entry, segment_name(entry), load, segment_name(load));
    return false;
  }
  // Only a warning: error is filled but the function goes on to return true.
  if (entry < load || entry >= load + text) {
    error = format(
        "Warning: Entry point 0x%08X is outside loaded range [0x%08X, 0x%08X). This may indicate "
        "overlay-based loading.",
        entry, load, load + text);
  }
  return true;
}

// Validates the header again, so it also works on a PsxExe that did not come from exe_parse; this
// clears error and puts back any entry point warning.
bool exe_payload_check(const PsxExe& exe, std::string& error) {
  if (!exe_header_validate(exe.header, error)) return false;
  uint32_t load = exe_load_address(exe);
  uint32_t text = exe_text_size(exe);
  if (exe.payload.size() != text) {
    error = format("Code data size mismatch: header specifies %u bytes, got %zu", text,
                   exe.payload.size());
    return false;
  }
  uint32_t bss = exe_bss_address(exe);
  uint32_t bss_size = exe_bss_size(exe);
  if (bss_size == 0) return true;
  // Dropping the segment bits lets a BSS address in one segment be compared with code in another.
  // With load 0x80010000 and text 0x8000, a BSS at 0x00018000 counts as directly after the code.
  uint32_t b = bss & 0x1FFFFFFFu;
  uint32_t t = load & 0x1FFFFFFFu;
  if (b >= ((load + text) & 0x1FFFFFFFu)) return true;  // after the code
  if (b < t) {
    error = format("BSS section [0x%08X, 0x%08X) begins before code [0x%08X, 0x%08X)", bss,
                   bss + bss_size, load, load + text);
    return false;
  }
  // A BSS that starts inside the payload is zero-filled at load time, so the
  // bytes it covers must already be zero or the image would lose data.
  for (size_t i = b - t; i < text; i++) {
    if (exe.payload[i] != 0) {
      error = format("BSS section [0x%08X, 0x%08X) overlaps non-zero code/data [0x%08X, 0x%08X)",
                     bss, bss + bss_size, load, load + text);
      return false;
    }
  }
  return true;
}

// Returns the guard length, or 0 when the tag is absent or the length is unusable. A length of 16
// needs a payload of at least 20 bytes, since four more must fit beside it.
uint32_t exe_guard_trailer(const uint8_t* header, size_t payload_len) {
  if (memcmp(header + kExeGuardTagOffset, "VELDGRD1", 8) != 0) return 0;
  uint32_t g = exe_header_word(header, kExeGuardLenOffset);
  if (g < 1 || g > 4096 || g % 4 != 0) return 0;
  if (payload_len < (size_t)g + 4) return 0;
  return g;
}

std::optional<PsxExe> exe_parse(const uint8_t* data, size_t size, std::string& error) {
  error.clear();
  if (size < kExeMinFileSize) {
    error = format("Buffer too small: %zu bytes (minimum 2052 bytes)", size);
    return std::nullopt;
  }
  PsxExe exe{};
  memcpy(exe.header, data, kExeHeaderSize);
  if (!exe_header_validate(exe.header, error)) return std::nullopt;
  uint32_t text = exe_text_size(exe);
  // The size must match exactly, so trailing bytes are refused as well as a truncated payload.
  if (size != kExeHeaderSize + text) {
    error = format("File size mismatch: header specifies %zu bytes total (2048 + %u), got %zu",
                   kExeHeaderSize + text, text, size);
    return std::nullopt;
  }
  exe.payload.assign(data + kExeHeaderSize, data + size);
  exe.exe_guard_len = exe_guard_trailer(exe.header, text);
  if (!exe_payload_check(exe, error)) return std::nullopt;
  // Set last, once every check has passed.
  exe.valid = true;
  return exe;
}

std::optional<PsxExe> exe_load_file(const char* path, std::string& error) {
  error.clear();
  // Keeps a null pointer away from fopen and from the message's %s.
  if (!path) path = "";
  FILE* f = fopen(path, "rb");
  if (!f) {
    error = format("Failed to open file: %s", path);
    return std::nullopt;
  }
  struct stat st;
  // Asks the open handle rather than the path, so the size belongs to the file actually being
  // read.
  if (fstat(fileno(f), &st) != 0) {
    fclose(f);
    error = "Failed to read file";
    return std::nullopt;
  }
  if (st.st_size < (off_t)kExeMinFileSize) {
    fclose(f);
    error = format("File too small: %lld bytes (minimum 2052 bytes)", (long long)st.st_size);
    return std::nullopt;
  }
  std::vector<uint8_t> bytes((size_t)st.st_size, 0);
  // A short read (the file shrank meanwhile, or a directory) is a read error,
  // not a zero-padded image.
  size_t got = fread(bytes.data(), 1, bytes.size(), f);
  bool failed = got != bytes.size() || ferror(f);
  fclose(f);
  if (failed) {
    error = "Failed to read file";
    return std::nullopt;
  }
  return exe_parse(bytes.data(), bytes.size(), error);
}
