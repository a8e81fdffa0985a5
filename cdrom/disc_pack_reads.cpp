// Read access to a prepared pack, the guest-range hash check, the ring of pack
// read events and the two JSON outputs of the debug server.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/host_hooks.h"
#include "cdrom/disc_pack.h"
#include "mods/plugin_host_api.h"
#include "runtime/bus/sched.h"
#include "runtime/config/hash.h"

namespace {
// Answers lookups into a finished pack by file, LBA or derived record, returning pointers into its
// data that last as long as the pack. Separately, a fixed ring holds the latest read events, with
// the newest overwriting the oldest once it is full. The JSON functions build their whole reply as
// a string from the status list or the ring, then copy it out only if it fits. The ring and its
// counter are plain statics without locking, so recording and reporting must not run at the same
// time.
DiscFileReadEvent s_events[kDiscPackEventCapacity];
// Events recorded since start, not those still held. It also gives the next sequence number, and
// its remainder by the capacity is the next slot.
uint64_t s_event_count;

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// One call adds at most 127 characters and cuts the rest, so it suits numbers and short fixed
// text; strings of unknown length go through json_append_quoted.
void appendf(std::string& out, const char* fmt, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, which may exceed the buffer, hence the cap.
  if (n > 0) out.append(buf, (size_t)std::min<int>(n, (int)sizeof buf - 1));
}

// Length of the valid UTF-8 sequence at p (at most `left` bytes), or 0.
size_t utf8_sequence(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  size_t n;
  uint32_t cp;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (left < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: C3 A9 starts at 3 and becomes 3 * 64 + 0x29 = 0xE9.
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Copies the text with its ending zero or nothing at all, so 10 characters need a capacity of 11
// and cut-off JSON is not handed out.
int finish(const std::string& text, char* out, size_t capacity) {
  if (!out || text.size() >= capacity) return 0;
  memcpy(out, text.c_str(), text.size() + 1);
  return 1;
}
}  // namespace

uint32_t disc_pack_file_count(const DiscFilePack* pack) { return pack ? (uint32_t)pack->files.size() : 0; }

// size is the file's real length and stored its length in whole sectors. On a bad index both
// outputs keep their old values.
const uint8_t* disc_pack_file_data(const DiscFilePack* pack, uint32_t index, uint32_t* size, uint32_t* stored) {
  if (!pack || index >= pack->files.size()) return nullptr;
  const DiscFileRecord& r = pack->files[index];
  if (size) *size = r.size;
  if (stored) *stored = r.stored_bytes;
  return pack->data.data() + pack->blobs[r.blob].offset;
}

uint32_t disc_pack_file_lba(const DiscFilePack* pack, uint32_t index) {
  return pack && index < pack->files.size() ? pack->files[index].first_lba : 0;
}

uint32_t disc_pack_file_unchanged(const DiscFilePack* pack, uint32_t index) {
  return pack && index < pack->files.size() ? pack->files[index].unchanged : 0;
}

uint32_t disc_pack_modified_count(const DiscFilePack* pack) { return pack ? pack->modified_count : 0; }

const uint8_t* disc_pack_find_lba(const DiscFilePack* pack, uint32_t lba, uint32_t bytes, uint32_t* file_index) {
  // An index of the wrong length means disc_pack_build_index has not run for these files, so the
  // search is refused.
  if (!pack || pack->files.empty() || pack->lba_index.size() != pack->files.size()) return nullptr;
  // The last file whose extent starts at or before the LBA.
  auto after = std::upper_bound(pack->lba_index.begin(), pack->lba_index.end(), lba,
                                [&](uint32_t l, uint32_t i) { return l < pack->files[i].first_lba; });
  // The LBA lies before the first file, and stepping back from here would leave the index.
  if (after == pack->lba_index.begin()) return nullptr;
  uint32_t index = *(after - 1);
  const DiscFileRecord& r = pack->files[index];
  uint64_t offset = (uint64_t)(lba - r.first_lba) * 2048;
  // The whole request must lie inside this one file. For a file at LBA 100 with 6144 stored bytes,
  // LBA 102 gives offset 4096, so 2048 bytes are served and 4096 are not. Testing the offset first
  // keeps the subtraction from wrapping.
  if (offset > r.stored_bytes || r.stored_bytes - offset < bytes) return nullptr;
  if (file_index) *file_index = index;
  return pack->data.data() + pack->blobs[r.blob].offset + offset;
}

uint32_t disc_pack_derived_count(const DiscFilePack* pack) { return pack ? (uint32_t)pack->derived.size() : 0; }

const uint8_t* disc_pack_derived_data(const DiscFilePack* pack, uint32_t index, uint32_t* file_index, int32_t* tag,
                                      uint8_t key[16], uint32_t* size) {
  if (!pack || index >= pack->derived.size()) return nullptr;
  const DiscDerivedRecord& r = pack->derived[index];
  const DiscBlobRecord& b = pack->blobs[r.blob];
  if (file_index) *file_index = r.file_index;
  if (tag) *tag = r.tag;
  if (key) memcpy(key, r.key, 16);
  if (size) *size = b.size;
  return pack->data.data() + b.offset;
}

// Hashes the ranges as one run of bytes in the order given, with each end exclusive and nothing
// marking the borders. The expected text must be 64 lowercase hex digits.
int guest_ranges_sha256_equal(const GuestRange* ranges, uint32_t count, const char* expected) {
  if (!ranges || !expected || count == 0) return 0;
  Sha256Context c;
  sha256_init(&c);
  for (uint32_t i = 0; i < count; i++) {
    // A reversed range would make the loop below run on through the address wrap before meeting
    // its end.
    if (ranges[i].end < ranges[i].start) return 0;
    uint8_t piece[256];
    size_t n = 0;
    for (uint32_t a = ranges[i].start; a != ranges[i].end; a++) {
      piece[n++] = (uint8_t)machine_hooks.plugin_read8(a);
      if (n == sizeof piece) {
        sha256_update(&c, piece, n);
        n = 0;
      }
    }
    // Hashes what is left below a full 256-byte piece; a 300-byte range leaves 44.
    if (n) sha256_update(&c, piece, n);
  }
  uint8_t d[32];
  sha256_final(&c, d);
  char text[65];
  for (int i = 0; i < 32; i++) snprintf(text + 2 * i, 3, "%02x", d[i]);
  return strlen(expected) == 64 && memcmp(expected, text, 64) == 0;
}

int disc_pack_record_event(const char* op, int32_t file, uint32_t lba, uint32_t bytes, uint32_t served) {
  uint64_t seq = s_event_count++;
  DiscFileReadEvent& e = s_events[seq % kDiscPackEventCapacity];
  e.seq = seq;
  e.frame = host_frame_count;
  e.cycle = sched_now();
  // The text is kept by pointer and read again when the events are printed, so callers should pass
  // string literals.
  e.op = op && *op ? op : "?";
  e.file = file;
  e.lba = lba;
  e.bytes = bytes;
  e.served = served ? 1 : 0;
  return served ? 1 : 0;
}

void json_append_quoted(std::string& out, const char* text) {
  out += '"';
  const unsigned char* p = (const unsigned char*)(text ? text : "");
  size_t left = strlen((const char*)p);
  while (left > 0) {
    unsigned char c = *p;
    size_t n = 1;
    if (c < 0x20) {
      appendf(out, "\\u%04x", c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x80) {
      out += (char)c;
    } else if ((n = utf8_sequence(p, left)) != 0) {
      out.append((const char*)p, n);
    } else {
      // A stray byte would make the whole reply invalid JSON: name it.
      n = 1;
      appendf(out, "\\u%04x", c);
    }
    p += n;
    left -= n;
  }
  out += '"';
}

int resident_status_json(char* out, size_t capacity) {
  std::string s = "[";
  bool first = true;
  for (const DiscFilePackStatus& e : disc_pack_statuses()) {
    if (!first) s += ',';
    first = false;
    s += "{\"title\":";
    json_append_quoted(s, e.title.c_str());
    s += ",\"format\":";
    json_append_quoted(s, e.format.c_str());
    s += ",\"state\":";
    json_append_quoted(s, e.state.c_str());
    s += ",\"error\":";
    json_append_quoted(s, e.error.c_str());
    s += ",\"path\":";
    json_append_quoted(s, e.path.c_str());
    // A failed entry has no pack; the count functions return 0 for null, and the blob and byte
    // figures test for it themselves.
    const DiscFilePack* p = e.pack.get();
    appendf(s, ",\"files\":%u,\"modified\":%u,\"derived\":%u", disc_pack_file_count(p), disc_pack_modified_count(p),
            disc_pack_derived_count(p));
    appendf(s, ",\"blobs\":%u,\"bytes\":%llu,\"ms\":%.1f}", p ? (uint32_t)p->blobs.size() : 0u,
            p ? (unsigned long long)p->data.size() : 0ull, e.ms);
  }
  s += ']';
  return finish(s, out, capacity);
}

int resident_events_json(char* out, size_t capacity, uint64_t frame_lo, uint64_t frame_hi, uint32_t max_events) {
  uint64_t live = std::min<uint64_t>(s_event_count, kDiscPackEventCapacity);
  std::vector<const DiscFileReadEvent*> picked;
  // Walks back from the newest event, so when more match than max_events allows, the latest ones
  // are kept.
  for (uint64_t k = 1; k <= live && picked.size() < max_events; k++) {
    const DiscFileReadEvent& e = s_events[(s_event_count - k) % kDiscPackEventCapacity];
    if (e.frame >= frame_lo && e.frame <= frame_hi) picked.push_back(&e);
  }
  std::string s;
  appendf(s, "{\"total\":%llu,\"capacity\":%u,\"entries\":[", (unsigned long long)s_event_count,
          kDiscPackEventCapacity);
  // The picks are newest first, so walking them backwards prints the oldest first. The first one
  // printed has the highest i, which is why the comma test compares with the size.
  for (size_t i = picked.size(); i-- > 0;) {
    const DiscFileReadEvent& e = *picked[i];
    if (i + 1 != picked.size()) s += ',';
    appendf(s, "{\"seq\":%llu,\"frame\":%llu,\"cycle\":%llu,\"op\":", (unsigned long long)e.seq,
            (unsigned long long)e.frame, (unsigned long long)e.cycle);
    json_append_quoted(s, e.op);
    appendf(s, ",\"file\":%d,\"lba\":%u,\"bytes\":%u,\"served\":%u}", e.file, e.lba, e.bytes, e.served);
  }
  s += "]}";
  return finish(s, out, capacity);
}
