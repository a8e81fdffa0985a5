// Text translation: loads the translations folder, swaps strings at guest
// function entry for translated copies, patches fixed text in RAM and text
// textures in VRAM, and records untranslated strings for translators.
#include "enhance/xlate.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "enhance/enhance.h"
#include "enhance/xlate_text.h"
#include "gpu/gpu_backend.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/config/toml_input.h"
#include "runtime/core/cpu_context.h"

namespace fs = std::filesystem;

namespace {

// How a string ends: a zero byte, the pair FF FF, or "none". Scanning RAM yields only the first
// two; TERM_NONE comes from the "term" key of a translation file.
enum Term { TERM_NUL = 0, TERM_FFFF = 1, TERM_NONE = 2 };

struct XlateEntry {
  std::string text;
  int term;
};
// A message rewritten where it lies in RAM. The job waits until src appears at ram_addr, then sets
// done so that it runs once per load.
struct XlateInplace {
  uint32_t ram_addr;
  std::vector<uint8_t> src;
  std::string text;
  int term;
  bool done;
};
// A label in a fixed-size field of width bytes. One with empty text or zero width stays in the
// list for the report but is not written.
struct XlateGlyphLabel {
  uint32_t addr, width;
  std::vector<uint8_t> src;
  std::string text;
  bool done;
};
// src and dst each hold exactly w * h 16-bit pixels, row by row; read_vram_patches drops any patch
// that breaks this, and the pixel loops index by it.
struct XlateVramPatch {
  int x, y, w, h;
  std::vector<uint16_t> src, dst;
  uint64_t applied;
};
struct XlateSeparator {
  uint32_t addr;
  bool done;
};
// bytes holds at most the first 96 bytes, while len is the full scanned length, so readers must
// take the smaller of the two. xl means the loaded table has an entry for this hash.
struct XlateCapture {
  uint8_t bytes[96];
  uint16_t len;
  uint32_t addr, pc, ra;
  uint64_t count;
  int term;
  bool xl;
};

constexpr size_t kMaxCaptured = 60000;
// Scan limit in bytes. A terminator must be found before this offset, so the longest accepted
// string is 511 bytes.
constexpr uint32_t kMaxScan = 512;
// Distance in bytes from the rounded stack pointer down to a translated copy. The largest copy
// takes 514 bytes, which leaves 1790 bytes between its end and the stack pointer for the called
// function's frames.
constexpr uint32_t kStackGap = 2304;
constexpr int kRecentRing = 32;
// Slightly more than the largest copy, 512 bytes of text plus a two-byte end, so a pointer
// anywhere inside a copy is recognised.
constexpr uint32_t kRecentReach = 516;

// The *_pending counters track jobs whose done flag is still false, which lets the function-entry
// hook skip a list with no work left. Whoever sets done must also decrement the counter.
struct XlateState {
  std::mutex lock;
  std::string lang = "en";
  std::string dir;
  bool capture = false, apply = false;
  uint64_t calls = 0, hits = 0;
  std::unordered_map<uint64_t, XlateEntry> entries;
  std::vector<XlateInplace> inplace;
  int inplace_pending = 0;
  std::vector<XlateGlyphLabel> labels;
  int labels_pending = 0;
  std::vector<XlateVramPatch> patches;
  std::vector<XlateSeparator> seps;
  int seps_pending = 0;
  // Keyed by source hash, so the same text found at several addresses is one record. It survives a
  // reload; only the xl flags are recomputed.
  std::map<uint64_t, XlateCapture> captured;
  // Ring of the guest addresses of the latest translated copies; 0 marks an unused slot.
  uint32_t recent[kRecentRing] = {};
  int recent_next = 0;
};
XlateState s_x;

bool env_opt_in(const char* name) {
  const char* v = getenv(name);
  return v && v[0] == '1';
}
// The variable is read once, on first use; changing the environment later has no effect.
bool little_endian_codes() {
  static const bool on = env_opt_in("PSX_XLATE_LE");
  return on;
}
bool allow_nul_sources() {
  static const bool on = env_opt_in("PSX_XLATE_ALLOW_NUL");
  return on;
}

// When this is false, entries are still loaded so captured strings can be marked as translated,
// but nothing in the guest is changed.
bool language_applies(const std::string& l) { return !l.empty() && l != "off" && l != "jp"; }

// Xor then multiply for each byte, in the manner of FNV-1a, with 64-bit wraparound. Loaded src_hex
// bytes and scanned RAM strings must go through this same function over the same span, without the
// terminator, or lookups miss.
uint64_t source_hash(const uint8_t* p, size_t n) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// ---- guest RAM ----

uint32_t ram_end() { return bus_ram_size(); }
// A guest address inside main RAM (mirrors and other regions are not).
bool in_ram(uint32_t addr, uint32_t* off) {
  // The mask tests bits 23 to 28 and ignores the top three, so 0x80010000 gives offset 0x10000
  // while 0x1F800010 is refused. An address past the RAM size, such as 0x80200000 with 2 MB, fails
  // the comparison below.
  if (addr & 0x1F800000u) return false;
  *off = addr & 0x1FFFFFFFu;
  return *off < ram_end();
}
bool span_in_ram(uint32_t addr, uint32_t len, uint32_t* off) {
  // The sum is done in 64 bits so that a huge len from a translation file cannot wrap around and
  // pass.
  return in_ram(addr, off) && (uint64_t)*off + len <= ram_end();
}

// Shift-JIS ranges. Half-width katakana, A1 to DF, lies between the two lead ranges, so a byte is
// never both.
bool is_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool is_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
bool is_printable(uint8_t b) { return b >= 0x20 && b <= 0x7E; }
bool is_katakana(uint8_t b) { return b >= 0xA1 && b <= 0xDF; }

// ---- text encoding ----

std::vector<uint32_t> utf8_code_points(const std::string& s) {
  std::vector<uint32_t> out;
  const auto* p = (const uint8_t*)s.data();
  size_t n = s.size(), i = 0;
  while (i < n) {
    uint8_t b = p[i];
    // True when byte i + k exists and is a UTF-8 continuation byte, so a sequence cut off at the
    // end of the string is not read past it.
    auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    if (b < 0x80) {
      out.push_back(b);
      i++;
    } else if ((b & 0xE0) == 0xC0 && cont(1)) {
      out.push_back((uint32_t)(b & 0x1F) << 6 | (p[i + 1] & 0x3F));
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      // For example E3 81 82 gives 3 << 12 | 1 << 6 | 2 = 0x3042.
      out.push_back((uint32_t)(b & 0x0F) << 12 | (uint32_t)(p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F));
      i += 3;
    } else {
      // Only one byte is consumed, so a four-byte sequence turns into four spaces.
      out.push_back(' ');  // malformed or beyond three bytes
      i++;
    }
  }
  return out;
}

// Full-width forms map back to ASCII, so U+FF21 becomes 0x41, 'A'. Other characters above 0x7E
// become spaces. Control characters pass through unchanged because the encoders give line feed,
// carriage return and form feed a meaning.
int fold_to_ascii(uint32_t cp) {
  if (cp >= 0xFF01 && cp <= 0xFF5E) return (int)(cp - 0xFF01 + 0x21);
  if (cp == 0x3000 || cp > 0x7E) return ' ';
  return (int)cp;
}

void put_code(std::vector<uint8_t>* out, uint16_t code, bool low_first) {
  uint8_t hi = (uint8_t)(code >> 8), lo = (uint8_t)code;
  out->push_back(low_first ? lo : hi);
  out->push_back(low_first ? hi : lo);
}

// Text for a function-entry copy. `term` decides what line feeds become.
std::vector<uint8_t> encode_entry_text(const std::string& text, int term) {
  std::vector<uint8_t> out;
  for (uint32_t cp : utf8_code_points(text)) {
    int c = fold_to_ascii(cp);
    if (c == '\n') {
      // With any other terminator the line feed is dropped and nothing takes its place.
      if (term == TERM_FFFF) out.insert(out.end(), {0xFE, 0xFF});
    } else if (c == '\r') {
      out.insert(out.end(), {0x10, 0xFC});
    } else if (c == '\f') {
      out.insert(out.end(), {0x30, 0xFC});
    } else {
      // Byte order here follows PSX_XLATE_LE and is high byte first by default, unlike
      // encode_fixed_text, which writes low byte first regardless.
      put_code(&out, xlate_ascii_to_sjis(c), little_endian_codes());
    }
  }
  return out;
}

// Text for in-place messages (control pairs kept) and glyph labels (none):
// every character is two bytes, low byte first.
std::vector<uint8_t> encode_fixed_text(const std::string& text, bool controls) {
  std::vector<uint8_t> out;
  for (uint32_t cp : utf8_code_points(text)) {
    int c = fold_to_ascii(cp);
    if (c == '\n' || c == '\r' || c == '\f') {
      if (!controls) continue;
      if (c == '\n') out.insert(out.end(), {0xFE, 0xFF});
      if (c == '\r') out.insert(out.end(), {0x10, 0xFC});
      if (c == '\f') out.insert(out.end(), {0x30, 0xFC});
    } else if (c < 0x20) {
      continue;
    } else {
      put_code(&out, xlate_ascii_to_sjis(c), true);
    }
  }
  return out;
}

// ---- loading ----

int parse_term(const std::string& t) {
  // A missing or unknown value falls through to TERM_NUL, which translate_argument takes as "use
  // the terminator found in RAM".
  if (t == "ffff" || t == "FFFF") return TERM_FFFF;
  if (t == "none") return TERM_NONE;
  return TERM_NUL;
}

const toml::value* key_of(const toml::value& t, const char* k) {
  if (!t.is_table()) return nullptr;
  const auto& tab = t.as_table();
  auto it = tab.find(k);
  return it == tab.end() ? nullptr : &it->second;
}
bool get_str(const toml::value& t, const char* k, std::string* out) {
  const toml::value* v = key_of(t, k);
  if (!v || !v->is_string()) return false;
  *out = v->as_string().str;
  return true;
}
bool get_int(const toml::value& t, const char* k, int64_t* out) {
  const toml::value* v = key_of(t, k);
  if (!v || !v->is_integer()) return false;
  *out = v->as_integer();
  return true;
}
bool get_hex(const toml::value& t, const char* k, std::vector<uint8_t>* out) {
  std::string s;
  return get_str(t, k, &s) && xlate_parse_hex(s, out);
}
// The text under the language's own key, else under "en".
bool get_text(const toml::value& t, const std::string& lang, const std::string& suffix, std::string* out) {
  // A key that is present but empty counts as found, so it does not fall back to "en". When both
  // keys are missing, out is left untouched.
  return get_str(t, (lang + suffix).c_str(), out) || get_str(t, ("en" + suffix).c_str(), out);
}
const toml::array* array_of(const toml::value& root, const char* k) {
  const toml::value* v = key_of(root, k);
  return v && v->is_array() ? &v->as_array() : nullptr;
}
std::vector<uint16_t> pixels_of(const std::vector<uint8_t>& b) {
  std::vector<uint16_t> px;
  // An odd byte count yields no pixels, which the caller's size check then rejects.
  if (b.size() % 2) return px;
  for (size_t i = 0; i < b.size(); i += 2) px.push_back((uint16_t)(b[i] | b[i + 1] << 8));
  return px;
}

// Entries with no source bytes or no text are skipped. One with a ram_addr is registered twice, as
// an in-place job and in the hash table.
void read_entries(XlateState& x, const toml::array& items) {
  for (const toml::value& e : items) {
    XlateEntry entry;
    std::vector<uint8_t> src;
    std::string term;
    if (!get_hex(e, "src_hex", &src) || src.empty()) continue;
    if (!get_text(e, x.lang, "", &entry.text) || entry.text.empty()) continue;
    get_str(e, "term", &term);
    entry.term = parse_term(term);
    int64_t ram_addr = 0;
    if (get_int(e, "ram_addr", &ram_addr) && ram_addr > 0 && ram_addr <= 0xFFFFFFFF)
      x.inplace.push_back({(uint32_t)ram_addr, src, entry.text, entry.term, false});
    // Assignment replaces an earlier entry with the same source, so the last file in sorted order
    // wins. The move must come after the in-place job has copied entry.text.
    x.entries[source_hash(src.data(), src.size())] = std::move(entry);
  }
}

void read_glyph_labels(XlateState& x, const toml::array& items) {
  for (const toml::value& e : items) {
    XlateGlyphLabel l{};
    int64_t addr = 0, width = 0;
    if (!get_int(e, "addr", &addr) || addr < 0 || addr > 0xFFFFFFFF || !get_hex(e, "src_hex", &l.src)) continue;
    get_text(e, x.lang, "", &l.text);
    // A missing or out-of-range width stays 0, which keeps the label listed but stops
    // patch_glyph_labels from writing it.
    if (get_int(e, "width", &width) && width > 0 && width <= 0xFFFFFFFF) l.width = (uint32_t)width;
    l.addr = (uint32_t)addr;
    x.labels.push_back(std::move(l));
  }
}

void read_vram_patches(XlateState& x, const toml::array& items) {
  for (const toml::value& e : items) {
    std::vector<uint8_t> src, dst;
    int64_t px, py, pw, ph;
    if (!get_hex(e, "src_hex", &src) || !get_int(e, "x", &px) || !get_int(e, "y", &py) || !get_int(e, "w", &pw) ||
        !get_int(e, "h", &ph))
      continue;
    std::string dst_text;
    if (!get_text(e, x.lang, "_hex", &dst_text) || !xlate_parse_hex(dst_text, &dst)) continue;
    // The rectangle must lie wholly within the 1024 by 512 pixels of VRAM.
    if (px < 0 || py < 0 || pw <= 0 || ph <= 0 || px + pw > 1024 || py + ph > 512) continue;
    XlateVramPatch p{(int)px, (int)py, (int)pw, (int)ph, pixels_of(src), pixels_of(dst), 0};
    // Both images must match the rectangle. A 16 by 8 patch needs 128 pixels, so 256 bytes of hex
    // for each image.
    size_t n = (size_t)(pw * ph);
    if (p.src.size() != n || p.dst.size() != n) continue;
    x.patches.push_back(std::move(p));
  }
}

void read_separators(XlateState& x, const toml::array& items) {
  for (const toml::value& e : items) {
    int64_t addr = 0;
    if (get_int(e, "addr", &addr) && addr > 0 && addr <= 0xFFFFFFFF) x.seps.push_back({(uint32_t)addr, false});
  }
}

// Called with the lock held.
void load_locked(XlateState& x) {
  x.entries.clear();
  x.inplace.clear();
  x.labels.clear();
  x.patches.clear();
  x.seps.clear();
  size_t files = 0;
  std::error_code ec;
  std::vector<fs::path> names;
  if (!x.dir.empty() && fs::is_directory(x.dir, ec)) {
    for (fs::directory_iterator it(x.dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() == ".toml" && it->is_regular_file(ec)) names.push_back(p);
    }
  }
  // Directory order is not stable on Linux: a later entry wins, so the order must be.
  std::sort(names.begin(), names.end());
  bool applies = language_applies(x.lang);
  for (const fs::path& p : names) {
    toml::value root;
    try {
      root = config_parse_toml_file(p.string());
    } catch (const std::exception&) {
      // A file that fails to parse is left out and not counted; the remaining files still load.
      continue;
    }
    files++;
    if (const toml::array* a = array_of(root, "entry")) read_entries(x, *a);
    if (!applies) continue;
    if (const toml::array* a = array_of(root, "glyph_label")) read_glyph_labels(x, *a);
    if (const toml::array* a = array_of(root, "vram_patch")) read_vram_patches(x, *a);
    if (const toml::array* a = array_of(root, "msg_sep")) read_separators(x, *a);
  }
  // Fresh jobs all start with done false, so each counter equals the size of its list.
  x.inplace_pending = (int)x.inplace.size();
  x.labels_pending = (int)x.labels.size();
  x.seps_pending = (int)x.seps.size();
  x.apply = applies && (!x.entries.empty() || !x.inplace.empty() || !x.labels.empty() || !x.patches.empty() ||
                        !x.seps.empty());
  // Captures outlive the old table, so their flags are checked again against the new one.
  for (auto& [h, c] : x.captured) c.xl = x.entries.count(h) != 0;
  // Derived from the same two flags the function-entry hook tests, so capture must be set before
  // this function runs.
  xlate_entry_hook_live = x.capture || x.apply;
  fprintf(stderr,
          "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) in %s "
          "(lang=%s apply=%s)\n",
          x.entries.size(), x.labels.size(), x.patches.size(), x.inplace.size(), files, x.dir.c_str(),
          x.lang.c_str(), x.apply ? "on" : "off");
}

// ---- periodic in-place jobs (lock held) ----

void write_ram(uint32_t off, const uint8_t* bytes, uint32_t len) {
  memcpy(bus_ram_base() + off, bytes, len);
  bus_text_image_write(off, bytes, len);
}

// Writes each label once its source bytes are seen in RAM. Until then the label stays pending and
// is tried again on a later pass, which covers data the game loads late.
void patch_glyph_labels(XlateState& x) {
  for (XlateGlyphLabel& l : x.labels) {
    uint32_t off;
    if (l.done || l.text.empty() || l.width == 0 || !span_in_ram(l.addr, l.width, &off)) continue;
    // The source must fit in the field, because only l.width bytes were range-checked for this
    // comparison.
    if (l.src.size() > l.width || memcmp(bus_ram_base() + off, l.src.data(), l.src.size()) != 0) continue;
    std::vector<uint8_t> all = encode_fixed_text(l.text, false);
    // Rounded down to whole two-byte characters: width 7 gives room for 3. Longer text is cut
    // there; shorter text is padded with 40 81, the full-width space 0x8140 stored low byte first.
    // "OK" in width 8 is 4 bytes of text plus two spaces.
    uint32_t room = l.width & ~1u;
    std::vector<uint8_t> out(all.begin(), all.begin() + std::min<size_t>(all.size(), room));
    while (out.size() + 2 <= room) out.insert(out.end(), {0x40, 0x81});
    write_ram(off, out.data(), (uint32_t)out.size());
    l.done = true;
    x.labels_pending--;
  }
}

// Overwrites a message with a translation no longer than its source, then puts the terminator
// after it. With a 10-byte source and "Hi" ending in FF FF, 4 bytes of text are padded with three
// spaces to 10 and the end lands at offsets 10 and 11.
void patch_inplace_messages(XlateState& x) {
  for (XlateInplace& m : x.inplace) {
    uint32_t off;
    // Two extra bytes leave room for the longest terminator, so the write below stays inside the
    // checked range.
    uint32_t span = (uint32_t)m.src.size() + 2;
    if (m.done || m.text.empty() || m.src.empty() || !span_in_ram(m.ram_addr, span, &off)) continue;
    if (memcmp(bus_ram_base() + off, m.src.data(), m.src.size()) != 0) continue;
    std::vector<uint8_t> out = encode_fixed_text(m.text, true);
    while (out.size() > m.src.size()) out.resize(out.size() - 2);  // every character is two bytes
    // With "none" there is neither padding nor terminator, so the source bytes behind a shorter
    // translation stay as they were.
    if (m.term != TERM_NONE)
      while (out.size() + 2 <= m.src.size()) out.insert(out.end(), {0x40, 0x81});
    if (m.term == TERM_NUL) out.push_back(0);
    if (m.term == TERM_FFFF) out.insert(out.end(), {0xFF, 0xFF});
    memcpy(bus_ram_base() + off, out.data(), out.size());
    // Passes the bytes back from RAM rather than from out, since out may be shorter than span and
    // the rest must match what RAM holds.
    bus_text_image_write(off, bus_ram_base() + off, std::min<uint32_t>(span, ram_end() - off));
    m.done = true;
    x.inplace_pending--;
  }
}

// Turns a full-width space at a listed address into the end marker FF FF, cutting the message
// there. Any other bytes at the address mean the text is not there yet, so the separator stays
// pending.
void patch_separators(XlateState& x) {
  static const uint8_t kEnd[2] = {0xFF, 0xFF};
  for (XlateSeparator& s : x.seps) {
    uint32_t off;
    if (s.done || !span_in_ram(s.addr, 2, &off)) continue;
    const uint8_t* p = bus_ram_base() + off;
    if (p[0] != 0x40 || p[1] != 0x81) continue;
    write_ram(off, kEnd, 2);
    s.done = true;
    x.seps_pending--;
  }
}

// ---- function entry ----

struct Scanned {
  uint32_t len;
  int term;  // TERM_NUL or TERM_FFFF
  int dbl, chars;
};

// Measures a candidate string at RAM offset `off`; false when it does not
// end within the scan limit.
bool scan_string(const uint8_t* ram, uint32_t off, Scanned* s) {
  uint32_t end = ram_end();
  *s = {0, TERM_NUL, 0, 0};
  uint32_t i = 0;
  while (i < kMaxScan) {
    if (off + i >= end) break;  // the end of RAM ends the string
    uint8_t b = ram[off + i];
    if (b == 0) break;
    if (b == 0xFF && off + i + 1 < end && ram[off + i + 1] == 0xFF) {
      s->term = TERM_FFFF;
      break;
    }
    if (is_lead(b) && off + i + 1 < end && is_trail(ram[off + i + 1])) {
      s->dbl++;
      s->chars++;
      i += 2;
      continue;
    }
    if (is_printable(b) || is_katakana(b)) s->chars++;
    i++;
  }
  // A two-byte step from offset 511 can land on 513, so the test is >= and not ==.
  if (i >= kMaxScan) return false;
  s->len = i;
  return true;
}

// Decides whether a string is worth recording, so binary data is mostly kept out.
bool looks_japanese(const uint8_t* p, uint32_t len) {
  int d = 0, k = 0, kana = 0;
  for (uint32_t i = 0; i < len;) {
    if (i + 1 < len && is_lead(p[i]) && is_trail(p[i + 1])) {
      uint8_t lead = p[i], trail = p[i + 1];
      d++;
      if ((lead >= 0x81 && lead <= 0x83) || (lead >= 0x88 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xEA)) k++;
      if (lead == 0x83 || (lead == 0x82 && trail > 0x4E)) kana++;
      i += 2;
    } else {
      i++;
    }
  }
  // Needs two kana-range pairs, at least 80 percent of the pairs in the common lead ranges (k),
  // and those pairs filling at least half the length. Four such pairs pass in 12 bytes (16 >= 12)
  // but fail in 20 (16 < 20).
  return kana >= 2 && d > 0 && 5 * k >= 4 * d && 4 * k >= (int)len;
}

// Records an untranslated or translated string under its hash. A repeat raises the count and keeps
// the latest address and callers, while the stored bytes stay those of the first sighting.
void capture_string(XlateState& x, const uint8_t* ram, uint32_t off, const Scanned& s, uint64_t h, uint32_t addr,
                    uint32_t pc, uint32_t ra) {
  // The bytes before the string must end another one, or it must sit at the start of RAM. This
  // keeps pointers into the middle of a text from being recorded as separate strings.
  bool starts = off == 0 || ram[off - 1] == 0 || (off >= 2 && ram[off - 2] == 0xFF && ram[off - 1] == 0xFF);
  if (!starts || s.len < 4 || !looks_japanese(ram + off, s.len)) return;
  auto it = x.captured.find(h);
  if (it != x.captured.end()) {
    it->second.count++;
    it->second.addr = addr;
    it->second.pc = pc;
    it->second.ra = ra;
    return;
  }
  // Checked after the lookup, so known strings are still counted once the table is full.
  if (x.captured.size() >= kMaxCaptured) return;
  XlateCapture c{};
  c.len = (uint16_t)s.len;
  memcpy(c.bytes, ram + off, std::min<uint32_t>(s.len, sizeof c.bytes));
  c.addr = addr;
  c.pc = pc;
  c.ra = ra;
  c.count = 1;
  c.term = s.term;
  c.xl = x.entries.count(h) != 0;
  x.captured.emplace(h, c);
}

// Nul-terminated sources with stray control bytes are likely binary data.
bool plain_text_source(const uint8_t* p, uint32_t len) {
  for (uint32_t i = 0; i < len;) {
    if (i + 1 < len && is_lead(p[i]) && is_trail(p[i + 1])) {
      i += 2;
      continue;
    }
    if (p[i] != 0x0A && p[i] != 0x10 && p[i] < 0x20) return false;
    i++;
  }
  return true;
}

// Finds pointers into text this code wrote itself, as when the game hands a translated copy on to
// another function. Without it the output would be scanned, captured or looked up again.
bool near_recent_output(const XlateState& x, uint32_t addr) {
  for (uint32_t r : x.recent)
    if (r && addr >= r && addr - r < kRecentReach) return true;
  return false;
}

// Builds the translated copy below the guest stack and points the argument register at it. The
// source in RAM is not touched, so it still matches its hash on the next call. On any early return
// the register keeps the original pointer.
void translate_argument(XlateState& x, CpuContext* cpu, int reg, const uint8_t* ram, uint32_t off,
                        const Scanned& s, const XlateEntry& e) {
  if (s.term == TERM_NUL && !allow_nul_sources() && !plain_text_source(ram + off, s.len)) return;
  // An explicit "ffff" or "none" in the file wins; otherwise the copy ends the way the source did.
  int term = e.term == TERM_NUL ? s.term : e.term;
  std::vector<uint8_t> out = encode_entry_text(e.text, term);
  uint32_t sp = cpu->gpr[REG_SP];
  // Rounded down to 8 bytes first: sp 0x801FFF00 gives 0x801FFF00 - 0x900 = 0x801FF600.
  uint32_t f = (sp & ~7u) - kStackGap, foff;
  // The lower bound on sp keeps the subtraction from leaving the 0x80000000 segment downwards. The
  // two extra bytes are for the terminator added next.
  if (sp < 0x80001000u || out.size() > kMaxScan || !span_in_ram(f, (uint32_t)out.size() + 2, &foff)) return;
  if (term == TERM_FFFF) out.insert(out.end(), {0xFF, 0xFF});
  else if (term == TERM_NUL) out.push_back(0);
  else out.push_back(0);  // "none": the copy still needs an end the game can find
  memcpy(bus_ram_base() + foff, out.data(), out.size());
  x.recent[x.recent_next] = f;
  x.recent_next = (x.recent_next + 1) % kRecentRing;
  cpu->gpr[reg] = f;
  x.hits++;
}

}  // namespace


// Runs the pending RAM jobs now and then, and checks the four argument registers for strings on
// each call. The checks go from cheap to costly, since most register values are not text: address
// range, first byte, recent copies, then the full scan and hash.
void xlate_on_function_entry(CpuContext* cpu, uint32_t pc) {
  XlateState& x = s_x;
  if (!x.capture && !x.apply) return;
  uint64_t n = x.calls++;
  std::lock_guard<std::mutex> g(x.lock);
  // Call 0 passes this test too, so the first pass does not wait for 512 calls.
  if (x.apply && n % 512 == 0) {
    if (x.labels_pending > 0) patch_glyph_labels(x);
    if (x.inplace_pending > 0) patch_inplace_messages(x);
    if (x.seps_pending > 0) patch_separators(x);
  }
  const uint8_t* ram = bus_ram_base();
  for (int reg = REG_A0; reg <= REG_A0 + 3; reg++) {
    uint32_t h = cpu->gpr[reg], off;
    if (!in_ram(h, &off)) continue;
    uint8_t b = ram[off];
    if (!is_printable(b) && !is_katakana(b) && !is_lead(b)) continue;
    if (near_recent_output(x, h)) continue;
    Scanned s;
    // Takes two double-byte characters or three characters of any kind, so "ab" is refused and
    // "abc" goes on.
    if (!scan_string(ram, off, &s) || (s.dbl < 2 && s.chars < 3)) continue;
    uint64_t hash = source_hash(ram + off, s.len);
    // Must come before the translation, which replaces the register. It also runs when apply is
    // off, so strings can be collected without any translation.
    if (x.capture) capture_string(x, ram, off, s, hash, h, pc, cpu->gpr[REG_RA]);
    if (!x.apply) continue;
    auto it = x.entries.find(hash);
    if (it != x.entries.end()) translate_argument(x, cpu, reg, ram, off, s, it->second);
  }
}

// PSX_LANG beats the argument, and if both are empty the current language, "en" at start, stays.
// The language, folder and capture flag must all be set before load_locked reads them.
void xlate_init(const char* base_dir, const char* language) {
  XlateState& x = s_x;
  std::lock_guard<std::mutex> g(x.lock);
  const char* env = getenv("PSX_LANG");
  if (env && env[0]) x.lang = env;
  else if (language && language[0]) x.lang = language;
  x.dir = (fs::path(base_dir ? base_dir : "") / "translations").string();
  const char* cap = getenv("PSX_XLATE_CAPTURE");
  if (cap && cap[0] == '0') x.capture = false;
  if (cap && cap[0] == '1') x.capture = true;
  load_locked(x);
}

// While PSX_LANG is set it overrides any request. Unlike in xlate_init, an empty language is
// accepted here and turns translation off. Asking for the current language returns early, so
// finished jobs keep their state.
void xlate_set_language(const char* language) {
  XlateState& x = s_x;
  const char* env = getenv("PSX_LANG");
  std::string want = env && env[0] ? env : (language ? language : "");
  std::lock_guard<std::mutex> g(x.lock);
  if (want == x.lang) return;
  x.lang = want;
  load_locked(x);
}

namespace {

// Draws the patches whose source pixels are in VRAM now and returns how many. The caller holds the
// lock. force skips only the rectangle test, never the pixel comparison.
int apply_vram_locked(XlateState& x, int rx, int ry, int rw, int rh, int force) {
  int applied = 0;
  for (XlateVramPatch& p : x.patches) {
    // The patch must lie wholly inside the uploaded area. An upload at 640,0 of 64 by 256 covers a
    // 16 by 16 patch at 650,10, since 666 <= 704 and 26 <= 256.
    bool inside = p.x >= rx && p.y >= ry && p.x + p.w <= rx + rw && p.y + p.h <= ry + rh;
    if (!force && !inside) continue;
    bool showing = true;
    for (int j = 0; j < p.h && showing; j++)
      for (int i = 0; i < p.w; i++)
        if (gpu_backend_vram_read(p.x + i, p.y + j) != p.src[(size_t)j * p.w + i]) {
          showing = false;
          // Leaves only the inner loop; the showing test in the outer loop ends the comparison.
          break;
        }
    if (!showing) continue;
    for (int j = 0; j < p.h; j++)
      for (int i = 0; i < p.w; i++) gpu_backend_poke(p.x + i, p.y + j, p.dst[(size_t)j * p.w + i]);
    p.applied++;
    applied++;
  }
  return applied;
}

// Bounded appender for the report: never writes past the buffer.
struct Out {
  char* buf;
  size_t size, len;
  size_t room() const { return len < size ? size - len : 0; }
  // The format attribute counts the hidden this pointer as argument 1, hence 2 and 3.
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (room() <= 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, room(), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it wrote. With size 16, len 10 and a
    // 20-byte result, len stops at 15, on the terminating zero.
    if (n > 0) len = std::min(len + (size_t)n, size - 1);
  }
};

// Translator text goes inside a JSON string: quotes, backslashes and control
// characters must not break the reply.
std::string json_escaped(const std::string& s) {
  std::string o;
  // Unsigned, so UTF-8 bytes of 0x80 and up are not negative; they pass through unchanged and do
  // not count as control characters.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += (char)c;
    } else if (c < 0x20) {
      char t[8];
      snprintf(t, sizeof t, "\\u%04x", c);
      o += t;
    } else {
      o += (char)c;
    }
  }
  return o;
}

const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

void xlate_on_vram_upload(int x, int y, int w, int h) {
  XlateState& st = s_x;
  if (!st.apply) return;
  std::lock_guard<std::mutex> g(st.lock);
  if (st.patches.empty()) return;
  apply_vram_locked(st, x, y, w, h, 0);
}

// Writes a JSON reply into buf and returns its length without the final zero. An empty op means
// "stats"; an op that matches no branch lists the captured strings. The lock is held throughout,
// so the lists cannot change while they are printed.
int xlate_report(const char* op_in, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  buf[0] = 0;
  XlateState& x = s_x;
  std::string op = op_in && op_in[0] ? op_in : "stats";
  std::unique_lock<std::mutex> g(x.lock);
  Out o{buf, size, 0};
  if (op == "stats") {
    size_t glyph_patched = 0, msg_patched = 0;
    uint64_t vram_applied = 0;
    for (const auto& l : x.labels) glyph_patched += l.done;
    for (const auto& m : x.inplace) msg_patched += m.done;
    for (const auto& p : x.patches) vram_applied += p.applied;
    o.add("{\"lang\":\"%s\",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,"
          "\"calls\":%llu,\"hits\":%llu,\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,"
          "\"vram_patches\":%zu,\"vram_applied\":%llu,\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,"
          "\"msg_inplace_pending\":%d}",
          json_escaped(x.lang).c_str(), tf(x.apply), tf(x.capture), x.entries.size(), x.captured.size(),
          (unsigned long long)x.calls, (unsigned long long)x.hits, x.labels.size(), glyph_patched,
          x.labels_pending, x.patches.size(), (unsigned long long)vram_applied, x.inplace.size(), msg_patched,
          x.inplace_pending);
  } else if (op == "glyph") {
    o.add("[");
    bool first = true;
    for (const auto& l : x.labels) {
      std::string t = json_escaped(l.text);
      // Stops while there is still room for a whole record and the closing bracket, so a small
      // buffer gives a shorter list and not broken JSON.
      if (o.room() < 256 + t.size()) break;
      o.add("%s{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":\"%s\"}", first ? "" : ",", l.addr, l.width,
            tf(l.done), t.c_str());
      first = false;
    }
    o.add("]");
  } else if (op == "reload") {
    load_locked(x);
    o.add("{\"reloaded\":true,\"entries\":%zu}", x.entries.size());
  } else if (op == "vpatch") {
    // The whole of VRAM with force set, for textures uploaded before their patches were loaded.
    int now = x.apply ? apply_vram_locked(x, 0, 0, 1024, 512, 1) : 0;
    o.add("{\"applied_now\":%d,\"patches\":[", now);
    bool first = true;
    for (const auto& p : x.patches) {
      if (o.room() < 160) break;
      o.add("%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%llu}", first ? "" : ",", p.x, p.y, p.w, p.h,
            (unsigned long long)p.applied);
      first = false;
    }
    o.add("]}");
  } else {
    bool todo = op == "todo";
    o.add("[");
    bool first = true;
    for (const auto& [h, c] : x.captured) {
      if (todo && c.xl) continue;
      // A record takes up to 192 hex digits for its 96 bytes plus its fixed fields, which fits in
      // this margin.
      if (o.room() < 512) break;
      o.add("%s{\"hash\":\"%016llx\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,\"count\":%llu,"
            "\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
            first ? "" : ",", (unsigned long long)h, c.addr, c.pc, c.ra, (unsigned)c.len,
            (unsigned long long)c.count, c.term == TERM_FFFF ? "ffff" : "nul", tf(c.xl));
      for (uint32_t i = 0; i < std::min<uint32_t>(c.len, sizeof c.bytes); i++) o.add("%02x", c.bytes[i]);
      o.add("\"}");
      first = false;
    }
    o.add("]");
  }
  return (int)o.len;
}
