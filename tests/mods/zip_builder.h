// Builds ZIP archives in memory for the installer tests, with hooks to break
// any field the reader checks.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/config/hash.h"

namespace modtest {

// Builds a ZIP archive as a byte string, with stored or raw-deflate entries and fields that can be
// falsified one by one. For each item build_zip appends a local header and payload to one string
// and the matching central record to another, then joins them and adds the end record. The
// override fields change what the headers claim, while extra_payload changes the stored bytes
// themselves.
struct ZipItem {
  std::string name;
  std::string data;
  bool deflate = false;
  // Overrides applied after the honest values are computed.
  int64_t crc = -1;
  int64_t uncompressed = -1;
  // A negative value in the three overrides keeps the computed one, so 0 can be used as a false
  // value.
  int64_t compressed = -1;
  uint16_t flags = 0;
  int extra_payload = 0;  // bytes added to (>0) or cut from (<0) the compressed stream
};

// Window bits of -15 give a bare deflate stream without the zlib header and checksum, as ZIP
// stores it. The buffer is sized by deflateBound, so one Z_FINISH call completes the stream.
inline std::string raw_deflate(const std::string& in) {
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, in.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

inline void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
// Writes the low half first, so values are little-endian: 0x04034b50 comes out as the bytes 50 4B
// 03 04.
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// `count_override` replaces the end record's entry count when >= 0.
inline std::string build_zip(const std::vector<ZipItem>& items, const std::string& comment = "",
                             int64_t count_override = -1) {
  std::string body, central;
  for (const ZipItem& it : items) {
    std::string payload = it.deflate ? raw_deflate(it.data) : it.data;
    if (it.extra_payload > 0) payload += std::string(it.extra_payload, '\0');
    // The negative count is added to an unsigned size and wraps to the shorter length: 10 with -3
    // gives 7. It must not cut more than the payload holds.
    if (it.extra_payload < 0) payload.resize(payload.size() + it.extra_payload);
    // Checksum and uncompressed size come from the original data, but the compressed size below is
    // measured after padding or cutting.
    const uint32_t crc = it.crc >= 0 ? static_cast<uint32_t>(it.crc) : crc32(it.data.data(), it.data.size());
    const uint32_t usize = it.uncompressed >= 0 ? static_cast<uint32_t>(it.uncompressed) : it.data.size();
    const uint32_t csize = it.compressed >= 0 ? static_cast<uint32_t>(it.compressed) : payload.size();
    // Taken before the header is appended, because the central record must point at the header's
    // first byte.
    const uint32_t local = body.size();
    put32(body, 0x04034b50);
    put16(body, 20);
    put16(body, it.flags);
    put16(body, it.deflate ? 8 : 0);
    put32(body, 0);
    put32(body, crc);
    put32(body, csize);
    put32(body, usize);
    put16(body, it.name.size());
    put16(body, 0);
    body += it.name + payload;

    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, it.flags);
    put16(central, it.deflate ? 8 : 0);
    put32(central, 0);
    put32(central, crc);
    put32(central, csize);
    put32(central, usize);
    put16(central, it.name.size());
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, local);
    central += it.name;
  }
  std::string out = body + central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  const uint32_t count = count_override >= 0 ? static_cast<uint32_t>(count_override) : items.size();
  put16(out, count);
  // The count is written twice, for this disk and for the whole archive, and an override falsifies
  // both.
  put16(out, count);
  put32(out, central.size());
  // The central directory starts right after the bodies, so their total size is its offset.
  put32(out, body.size());
  put16(out, comment.size());
  return out + comment;
}

}  // namespace modtest
