// Reader for MAME's compressed hunks of data (CHD) files, versions 4 and 5,
// read-only and without parent files. Enough of the format for CD images:
// header, metadata by tag and index, and hunk reads through the zlib, LZMA,
// zstd and FLAC based codecs (plain and CD forms).
#pragma once
#include <cstddef>
#include <cstdint>

enum ChdError : int {
  CHDERR_NONE = 0,
  CHDERR_FILE_NOT_FOUND,
  CHDERR_READ_ERROR,
  CHDERR_INVALID_FILE,           // malformed header, map or hunk entry
  CHDERR_UNSUPPORTED_VERSION,
  CHDERR_UNSUPPORTED_FORMAT,     // a codec this reader does not decode
  CHDERR_REQUIRES_PARENT,
  CHDERR_METADATA_NOT_FOUND,
  CHDERR_DECOMPRESSION_ERROR,    // a codec failed or a checksum differs
  CHDERR_HUNK_OUT_OF_RANGE,
  CHDERR_INVALID_PARAMETER,
  CHDERR_OUT_OF_MEMORY,
};

constexpr uint32_t chd_tag(char a, char b, char c, char d) {
  return ((uint32_t)(uint8_t)a << 24) | ((uint32_t)(uint8_t)b << 16) | ((uint32_t)(uint8_t)c << 8) | (uint8_t)d;
}
constexpr uint32_t CHD_CODEC_ZLIB = chd_tag('z', 'l', 'i', 'b');
constexpr uint32_t CHD_CODEC_LZMA = chd_tag('l', 'z', 'm', 'a');
constexpr uint32_t CHD_CODEC_ZSTD = chd_tag('z', 's', 't', 'd');
constexpr uint32_t CHD_CODEC_HUFF = chd_tag('h', 'u', 'f', 'f');
constexpr uint32_t CHD_CODEC_FLAC = chd_tag('f', 'l', 'a', 'c');
constexpr uint32_t CHD_CODEC_CD_ZLIB = chd_tag('c', 'd', 'z', 'l');
constexpr uint32_t CHD_CODEC_CD_LZMA = chd_tag('c', 'd', 'l', 'z');
constexpr uint32_t CHD_CODEC_CD_ZSTD = chd_tag('c', 'd', 'z', 's');
constexpr uint32_t CHD_CODEC_CD_FLAC = chd_tag('c', 'd', 'f', 'l');

constexpr uint32_t CHD_CDROM_TRACK_METADATA = chd_tag('C', 'H', 'T', 'R');
constexpr uint32_t CHD_CDROM_TRACK_METADATA2 = chd_tag('C', 'H', 'T', '2');

// CD frames in a CHD: 2352 bytes of sector then 96 bytes of subcode.
constexpr uint32_t CHD_CD_FRAME_BYTES = 2448;
constexpr uint32_t CHD_CD_SECTOR_BYTES = 2352;
constexpr uint32_t CHD_CD_SUBCODE_BYTES = 96;

struct ChdHeader {
  uint32_t version;
  uint32_t length;
  uint32_t compressors[4];  // codec tags, 0 for none (v4: the one codec in [0])
  uint64_t logical_bytes;
  uint64_t map_offset;
  uint64_t meta_offset;
  uint32_t hunk_bytes;
  uint32_t unit_bytes;
  uint32_t hunk_count;
  uint8_t sha1[20];
  uint8_t raw_sha1[20];
  uint8_t parent_sha1[20];
  uint8_t has_parent;
};

struct ChdFile;

// Opens a CHD read-only. A file that needs a parent is refused.
ChdError chd_open(const char* path, ChdFile** out);
void chd_close(ChdFile* chd);
const ChdHeader* chd_get_header(const ChdFile* chd);
// Entry `index` (0-based) among the metadata entries with `tag`. The data is
// copied (truncated to out_len) and NUL-terminated when room remains;
// `result_len` receives the full length. CHDERR_METADATA_NOT_FOUND when there
// are fewer entries with that tag.
ChdError chd_get_metadata(ChdFile* chd, uint32_t tag, uint32_t index, void* out, uint32_t out_len,
                          uint32_t* result_len);
// Decodes hunk `hunk` into `dest` (hunk_bytes long) and checks its checksum.
ChdError chd_read(ChdFile* chd, uint32_t hunk, void* dest);
const char* chd_error_string(ChdError err);
