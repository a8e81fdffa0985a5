// Overlay capture files: the capture store's text made from guest RAM and
// the execution evidence (both the guest's doing), written through the store
// and its history folder, where a file of the same name but other bytes may
// already lie. Input: 4 bytes of region floor, 4 of capture window, then
// bytes spread over RAM and the evidence bitmaps.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "overlay/capture_files.h"
#include "overlay/capture_store.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
constexpr uint32_t kRam = 2u << 20;
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

bool json_balanced(const std::string& text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      depth++;
    } else if (c == ']' || c == '}') {
      if (--depth < 0) return false;
    }
  }
  return depth == 0 && !in_string;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  static std::vector<uint8_t> ram(kRam);
  static std::vector<uint32_t> executed(OVERLAY_EVIDENCE_WORDS), dispatch(OVERLAY_EVIDENCE_WORDS),
      seg(3 * OVERLAY_EVIDENCE_WORDS);
  std::fill(ram.begin(), ram.end(), 0);
  std::fill(executed.begin(), executed.end(), 0);
  std::fill(dispatch.begin(), dispatch.end(), 0);
  std::fill(seg.begin(), seg.end(), 0);
  const uint32_t floor = rd32(data), window = rd32(data + 4);
  data += 8, size -= 8;
  // Each 8-byte step: a RAM offset, then a word stored there and marked as
  // executed, dispatched or both, in one of the three segments.
  for (; size >= 8; data += 8, size -= 8) {
    const uint32_t off = (rd32(data) & (kRam - 1)) & ~3u;
    memcpy(&ram[off], data + 4, 4);
    const uint32_t word = off >> 2, bit = 1u << (word & 31);
    if (data[7] & 1) executed[word >> 5] |= bit;
    if (data[7] & 2) dispatch[word >> 5] |= bit;
    if (data[7] & 4) seg[(size_t)(data[6] % 3) * OVERLAY_EVIDENCE_WORDS + (word >> 5)] |= bit;
  }
  const uint32_t start = (window & 0xFFFF) << 5, end = start + ((window >> 16) << 6);
  std::vector<uint32_t> pages(((kRam >> 12) + 31) >> 5);
  overlay_capture_page_list(pages.data(), (uint32_t)pages.size(), executed.data(), kRam, start, end, window & 1);
  OverlayCaptureView view{ram.data(), kRam, executed.data(), dispatch.data(), seg.data(), pages.data(),
                          (uint32_t)pages.size()};
  std::string text;
  overlay_capture_format(view, floor, &text);
  if (!json_balanced(text)) fuzz_fail("the capture text is not balanced JSON");
  const std::string compact = overlay_json_compact(text);
  if (!json_balanced(compact)) fuzz_fail("compacting broke the capture text");

  static bool configured = false;
  if (!configured) {
    configured = true;
    overlay_capture_set_store_path((fuzz_temp_dir() + "/overlay_captures.json").c_str());
  }
  // One history file per distinct text: the folder is emptied each time so
  // a long run does not fill the disk; the store file stays.
  std::error_code ec;
  std::filesystem::remove_all(fuzz_temp_dir() + "/overlay_captures.json.d", ec);
  static uint64_t sequence = 0;
  if (overlay_capture_write_file(view, "fuzz", ++sequence) == 0) fuzz_fail("the capture write failed");
  return 0;
}
