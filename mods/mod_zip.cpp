/*
 * Reads a ZIP archive held in memory. mod_zip_read_directory finds the end record, then walks the
 * central directory and checks the entries; mod_zip_entry_payload takes one of those entries with
 * the same buffer and yields its bytes. Offsets from the archive are added in 64 bits and compared
 * with the buffer size before they are followed. An inflated payload is limited to the size the
 * directory declares.
 */
#include "mods/mod_zip.h"

#include <zlib.h>

#include "mods/mod_manifest.h"
#include "runtime/config/hash.h"

namespace VeldrunV4 {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndRecordSize = 22;
// The end record is followed by a comment with a 16-bit length, so it starts at most this far from
// the end of the file.
constexpr size_t kEndSearchWindow = 22 + 65535;

static uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Built byte by byte, so neither alignment nor the host's byte order matters. The casts come
// before the shifts because a promoted int could overflow at << 24.
static uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Bytes from 0x80 up pass, which lets UTF-8 names through.
static bool has_control_byte(const std::string& s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// Control bytes would make the message itself misleading.
static std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// On false, `entries` may hold those read before the failure; use it only after true.
bool mod_zip_read_directory(const uint8_t* data, size_t size, std::vector<ZipEntry>* entries,
                            std::string* error) {
  entries->clear();
  if (size < kEndRecordSize) return fail(error, "not a ZIP archive");
  // The end record nearest the end of the file, within the comment window.
  size_t end = SIZE_MAX;
  // An archive without a comment has its end record exactly here, so the search is skipped.
  if (rd32(data + size - kEndRecordSize) == kEndSignature) {
    end = size - kEndRecordSize;
  } else {
    size_t lowest = size > kEndSearchWindow ? size - kEndSearchWindow : 0;
    // The last position was tested above. The decrement happens after the comparison, so for size
    // 100 the search runs from 77 down to 0 inclusive.
    for (size_t pos = size - kEndRecordSize; pos-- > lowest;)
      if (rd32(data + pos) == kEndSignature) {
        end = pos;
        break;
      }
  }
  if (end == SIZE_MAX) return fail(error, "ZIP end record is missing");
  const uint32_t count = rd16(data + end + 10);
  // Held in 64 bits so that the sum of two 32-bit values cannot wrap past the bounds check.
  const uint64_t cd_size = rd32(data + end + 12), cd_offset = rd32(data + end + 16);
  if (count > kZipMaxEntries || cd_offset + cd_size > size) return fail(error, "ZIP central directory is invalid");
  if (count == 0) return fail(error, "archive root does not contain manifest.toml");

  uint64_t offset = cd_offset, expanded = 0;
  bool has_manifest = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (offset + 46 > size || rd32(data + offset) != kCentralSignature)
      return fail(error, "ZIP entry record is invalid");
    const uint8_t* h = data + offset;
    ZipEntry e;
    const uint16_t flags = rd16(h + 8);
    e.method = rd16(h + 10);
    e.crc = rd32(h + 16);
    e.compressed_size = rd32(h + 20);
    e.uncompressed_size = rd32(h + 24);
    const uint64_t name_len = rd16(h + 28), extra_len = rd16(h + 30), comment_len = rd16(h + 32);
    e.local_header_offset = rd32(h + 42);
    // Bit 0 of the flags marks an encrypted entry.
    if (flags & 1) return fail(error, "encrypted ZIP entries are not supported");
    // Method 0 is stored, 8 is DEFLATE.
    if (e.method != 0 && e.method != 8) return fail(error, "ZIP compression method is not supported");
    const uint64_t next = offset + 46 + name_len + extra_len + comment_len;
    if (next > size) return fail(error, "ZIP entry name is truncated");
    e.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    // Done before the path check, so that "..\x" is judged as "../x".
    for (char& c : e.name)
      if (c == '\\') c = '/';
    std::string path = e.name;
    // A trailing slash marks a directory. It is dropped only from the copy to be checked; e.name
    // keeps it.
    if (!path.empty() && path.back() == '/') {
      e.is_directory = true;
      path.pop_back();
    }
    if (has_control_byte(e.name) || !mod_is_safe_relative_path(path))
      return fail(error, "unsafe ZIP path: " + printable(e.name));
    expanded += e.uncompressed_size;
    if (expanded > kZipMaxExpanded) return fail(error, "expanded archive exceeds the size limit");
    // The whole name must match, so a manifest.toml inside a folder does not count.
    if (!e.is_directory && e.name == "manifest.toml") has_manifest = true;
    entries->push_back(std::move(e));
    offset = next;
  }
  if (!has_manifest) return fail(error, "archive root does not contain manifest.toml");
  return true;
}

// Raw DEFLATE into exactly out_len bytes, ending at the stream's final block.
static bool zip_inflate(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  uint8_t dummy = 0;
  z_stream s{};
  // Negative window bits tell zlib to expect raw DEFLATE without a zlib header, which is how ZIP
  // stores it.
  if (inflateInit2(&s, -15) != Z_OK) return false;
  s.next_in = const_cast<Bytef*>(in ? in : &dummy);
  s.avail_in = static_cast<uInt>(in_len);
  // An empty entry may come with a null buffer, and inflate refuses a null next_out even when
  // avail_out is 0.
  s.next_out = out_len ? out : &dummy;
  s.avail_out = static_cast<uInt>(out_len);
  const int rc = inflate(&s, Z_FINISH);
  // Only a stream that ends exactly at the declared size is accepted; output
  // room running out first means the stream is longer than declared.
  const bool ok = rc == Z_STREAM_END && s.total_out == out_len;
  inflateEnd(&s);
  return ok;
}

// On success `*out` points into `data` for a stored entry and into `scratch` for a deflated one.
// Reusing `scratch` for the next entry therefore ends the life of the earlier payload.
bool mod_zip_entry_payload(const uint8_t* data, size_t size, const ZipEntry& e, std::vector<uint8_t>* scratch,
                           const uint8_t** out, std::string* error) {
  const uint64_t local = e.local_header_offset;
  if (local + 30 > size || rd32(data + local) != kLocalSignature) return fail(error, "ZIP local entry is invalid");
  // The local header has its own name and extra lengths, which may differ from the directory's.
  // With local 100, a 13-byte name and no extra field, the payload starts at 143.
  const uint64_t start = local + 30 + rd16(data + local + 26) + rd16(data + local + 28);
  if (start + e.compressed_size > size) return fail(error, "ZIP entry payload is invalid");
  const uint8_t* payload = data + start;
  if (e.method == 0) {
    // The bounds check above covered compressed_size, but the checksum below reads
    // uncompressed_size bytes; unequal sizes could send it past the buffer.
    if (e.compressed_size != e.uncompressed_size) return fail(error, "stored ZIP entry has inconsistent size");
  } else {
    scratch->assign(e.uncompressed_size, 0);
    if (!zip_inflate(payload, e.compressed_size, scratch->data(), scratch->size()))
      return fail(error, "cannot inflate ZIP entry: " + e.name);
    payload = scratch->data();
  }
  if (crc32(payload, e.uncompressed_size) != e.crc) return fail(error, "ZIP entry checksum failed: " + e.name);
  *out = payload;
  return true;
}

}  // namespace VeldrunV4
