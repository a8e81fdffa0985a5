/*
 * Opens a CHD file, decodes its hunk map into memory, then serves metadata and single hunks from
 * it. chd_open reads the fixed header, hands it to the version 4 or 5 parser, refuses files that
 * need a parent, and loads the map in one of three layouts. chd_read looks a hunk up in that map,
 * follows self references back to stored data, decodes it and checks the checksum where there is
 * one. Reads go through read_at, which stays inside the file size taken at open. Reads on one
 * ChdFile share its file position and buffers, so they must not run at the same time.
 */
#include "cdrom/chd_file.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "cdrom/chd_codecs.h"

namespace {

// v5 map entry kinds after decoding.
enum : uint8_t {
  // The value doubles as the index into compressors, so these four must stay 0 to 3.
  MAP_CODEC0 = 0,  // ..MAP_CODEC3 = 3: compressed with compressors[n]
  MAP_NONE = 4,    // stored uncompressed
  MAP_SELF = 5,    // same data as an earlier hunk
  MAP_PARENT = 6,  // data of the parent file
  // Kinds from here on occur only in the packed map. load_v5_compressed_map turns them into runs,
  // MAP_SELF or MAP_PARENT before an entry is stored.
  MAP_RLE_SMALL = 7,
  MAP_RLE_LARGE = 8,
  MAP_SELF_0 = 9,
  MAP_SELF_1 = 10,
  MAP_PARENT_SELF = 11,
  MAP_PARENT_0 = 12,
  MAP_PARENT_1 = 13,
};

// v4 map entry kinds (low four bits of the flags byte).
enum : uint8_t {
  V4_COMPRESSED = 1,
  V4_UNCOMPRESSED = 2,
  V4_MINI = 3,
  V4_SELF_HUNK = 4,
  V4_PARENT_HUNK = 5,
  // Not a kind but a flag above the low four bits, so it is tested in v4_flags; kind has it masked
  // off.
  V4_NO_CRC = 0x10,
};

// Hunks larger than this are not something a CD image holds; refusing them
// keeps a damaged header from asking for absurd allocations.
constexpr uint32_t kMaxHunkBytes = 16u << 20;
// At 16 bytes a hunk this holds the raw version 4 map to 64 MiB.
constexpr uint32_t kMaxHunks = 1u << 22;
// Also keeps the round-up in parse_v5_header from wrapping 64 bits.
constexpr uint64_t kMaxLogicalBytes = 8ull << 30;
constexpr uint32_t kMaxMetadataEntries = 1u << 16;

// Where one hunk's data comes from, for both versions. What kind means depends on header.version:
// 1 is codec slot 1 in a v5 map but V4_COMPRESSED in a v4 map.
struct MapEntry {
  uint8_t kind;
  uint8_t v4_flags;
  // Stored bytes in the file; the compressed v5 map leaves it 0 for self and parent references.
  uint32_t length;
  uint64_t offset;  // file offset, or hunk number for self references
  uint32_t crc;     // CRC-16 (v5) or CRC-32 (v4)
};

// Fields in the file are big-endian. Building them byte by byte works with any host byte order and
// alignment.
uint32_t get_be16(const uint8_t* p) { return ((uint32_t)p[0] << 8) | p[1]; }
uint32_t get_be24(const uint8_t* p) { return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2]; }
uint32_t get_be32(const uint8_t* p) { return ((uint32_t)p[0] << 24) | get_be24(p + 1); }
uint64_t get_be48(const uint8_t* p) { return ((uint64_t)get_be16(p) << 32) | get_be32(p + 2); }
uint64_t get_be64(const uint8_t* p) { return ((uint64_t)get_be32(p) << 32) | get_be32(p + 4); }

// MSB-first bit reader; reads past the end give zero bits and mark overflow.
struct BitReader {
  const uint8_t* data;
  size_t len;
  // Counts bytes taken, including the zero bytes made up past the end, which overflow() relies on.
  size_t pos = 0;
  // Unread bits sit at the top, the next one in bit 31.
  uint32_t buffer = 0;
  int bits = 0;
  BitReader(const uint8_t* d, size_t n) : data(d), len(n) {}
  // Tops the buffer up until n bits are there, without consuming them. n may be at most 24: then
  // no more than 23 bits are held when a byte is added, and the shift by 24 - bits stays valid.
  uint32_t peek(int n) {
    // Shifting by 32 is undefined, so a width of 0, which the map header may give, is answered
    // apart.
    if (n == 0) return 0;
    while (bits < n) {
      uint32_t byte = pos < len ? data[pos] : 0;
      pos++;
      buffer |= byte << (24 - bits);
      bits += 8;
    }
    return buffer >> (32 - n);
  }
  void remove(int n) {
    buffer <<= n;
    bits -= n;
  }
  uint32_t read(int n) {
    if (n > 24) {  // wider fields come in two steps so the buffer never overflows
      uint32_t hi = read(n - 16);
      return (hi << 16) | read(16);
    }
    uint32_t v = peek(n);
    remove(n);
    return v;
  }
  // Whole bytes still unread in the buffer do not count, as peek may load further than is
  // consumed. With len 10 and pos 11, 9 unread bits give 11 - 1 = 10, which is fine; 7 unread bits
  // give 11, an overflow.
  bool overflow() const { return pos - (size_t)(bits / 8) > len; }
};

// Canonical Huffman decoder for the map's kind codes: 16 symbols, at most 8 bits.
struct MapHuffman {
  static constexpr int kCodes = 16, kMaxBits = 8;
  uint8_t numbits[kCodes] = {};
  // Indexed by the next 8 bits; a filled slot holds the symbol shifted left by 5, with the code
  // length in the low five bits.
  uint16_t lookup[1 << kMaxBits] = {};

  // Reads 16 code lengths, assigns the codes and fills the lookup table. Lengths are 4-bit values
  // in which 1 is an escape: 1 1 stands for a single length of 1, and 1 v r for v repeated r + 3
  // times, so 1 4 2 sets five symbols to length 4.
  bool import_rle(BitReader& br) {
    int cur = 0;
    while (cur < kCodes) {
      uint32_t nb = br.read(4);
      if (nb != 1) {
        numbits[cur++] = (uint8_t)nb;
        continue;
      }
      nb = br.read(4);
      if (nb == 1) {
        numbits[cur++] = 1;
        continue;
      }
      int rep = (int)br.read(4) + 3;
      // A run past the sixteenth symbol would write beyond numbits.
      if (cur + rep > kCodes) return false;
      while (rep--) numbits[cur++] = (uint8_t)nb;
    }
    // Canonical codes, longest first.
    uint32_t histo[33] = {};
    for (int c = 0; c < kCodes; c++) {
      // Four bits can say up to 15, but the lookup table only has room for 8-bit codes.
      if (numbits[c] > kMaxBits) return false;
      histo[numbits[c]]++;
    }
    // Turns each count into the first code of that length. With one code of length 1 and two of
    // length 2, length 2 starts at 0 and passes on (0 + 2) / 2 = 1, so the codes are 00, 01 and 1.
    uint32_t start = 0;
    for (int len = 32; len > 0; len--) {
      uint32_t next = (start + histo[len]) >> 1;
      // Codes of one length must pair up into prefixes of the next shorter one, so an odd sum is
      // refused. Length 1 is exempt, which lets a lone one-bit code pass.
      if (len != 1 && next * 2 != start + histo[len]) return false;
      histo[len] = start;
      start = next;
    }
    uint32_t code[kCodes] = {};
    for (int c = 0; c < kCodes; c++)
      if (numbits[c] > 0) code[c] = histo[numbits[c]]++;
    for (int c = 0; c < kCodes; c++) {
      if (numbits[c] == 0) continue;
      int shift = kMaxBits - numbits[c];
      // A short code owns every 8-bit value that begins with it: code 01 of length 2 fills slots
      // 64 to 127.
      uint32_t first = code[c] << shift, last = ((code[c] + 1) << shift) - 1;
      // Too many short codes run off the table: a third code of length 1 would begin at slot 256.
      if (last >= (1u << kMaxBits)) return false;
      for (uint32_t i = first; i <= last; i++) lookup[i] = (uint16_t)((c << 5) | numbits[c]);
    }
    return !br.overflow();
  }
  // Looks at 8 bits but consumes only the length of the code found. An unfilled slot gives symbol
  // 0 and consumes nothing.
  uint8_t decode(BitReader& br) {
    uint16_t v = lookup[br.peek(kMaxBits)];
    br.remove(v & 0x1F);
    return (uint8_t)(v >> 5);
  }
};

}  // namespace

struct ChdFile {
  FILE* fp = nullptr;
  uint64_t file_size = 0;
  // Starts zeroed: parse_v5_header ORs into has_parent, and parse_v4_header leaves the unused
  // codec slots as they are.
  ChdHeader header{};
  std::vector<MapEntry> map;
  std::vector<uint8_t> compressed;  // one hunk's stored bytes
  std::vector<uint8_t> scratch;     // codec working space
};

// Reads exactly len bytes or fails. The offset is compared first so that file_size - offset cannot
// wrap, whereas offset + len could overflow with a damaged 64-bit offset.
static bool read_at(ChdFile* chd, uint64_t offset, void* dest, size_t len) {
  if (offset > chd->file_size || len > chd->file_size - offset) return false;
  if (fseeko(chd->fp, (off_t)offset, SEEK_SET) != 0) return false;
  return std::fread(dest, 1, len, chd->fp) == len;
}

static ChdError parse_v5_header(ChdFile* chd, const uint8_t* h) {
  ChdHeader& hd = chd->header;
  for (int i = 0; i < 4; i++) hd.compressors[i] = get_be32(h + 16 + 4 * i);
  hd.logical_bytes = get_be64(h + 32);
  hd.map_offset = get_be64(h + 40);
  hd.meta_offset = get_be64(h + 48);
  hd.hunk_bytes = get_be32(h + 56);
  hd.unit_bytes = get_be32(h + 60);
  std::memcpy(hd.raw_sha1, h + 64, 20);
  std::memcpy(hd.sha1, h + 84, 20);
  std::memcpy(hd.parent_sha1, h + 104, 20);
  // A parent is recognised by its hash; one nonzero byte is enough.
  for (int i = 0; i < 20; i++) hd.has_parent |= hd.parent_sha1[i] != 0;
  if (hd.hunk_bytes == 0 || hd.hunk_bytes > kMaxHunkBytes || hd.unit_bytes == 0 ||
      hd.hunk_bytes % hd.unit_bytes != 0)
    return CHDERR_INVALID_FILE;
  if (hd.logical_bytes > kMaxLogicalBytes) return CHDERR_INVALID_FILE;
  // Rounds up because the last hunk may be partly filled: 20000 bytes in hunks of 19584 make 2.
  uint64_t hunks = (hd.logical_bytes + hd.hunk_bytes - 1) / hd.hunk_bytes;
  if (hunks > kMaxHunks) return CHDERR_INVALID_FILE;
  hd.hunk_count = (uint32_t)hunks;
  // An unsupported codec in any slot refuses the whole file at open, whether or not a hunk uses
  // it.
  for (int i = 0; i < 4; i++)
    if (hd.compressors[i] != 0 && !chd_codec_supported(hd.compressors[i])) return CHDERR_UNSUPPORTED_FORMAT;
  return CHDERR_NONE;
}

static ChdError parse_v4_header(ChdFile* chd, const uint8_t* h) {
  ChdHeader& hd = chd->header;
  uint32_t flags = get_be32(h + 16);
  uint32_t compression = get_be32(h + 20);
  hd.hunk_count = get_be32(h + 24);
  hd.logical_bytes = get_be64(h + 28);
  hd.meta_offset = get_be64(h + 36);
  hd.hunk_bytes = get_be32(h + 44);
  hd.unit_bytes = hd.hunk_bytes;
  std::memcpy(hd.sha1, h + 48, 20);
  std::memcpy(hd.parent_sha1, h + 68, 20);
  std::memcpy(hd.raw_sha1, h + 88, 20);
  // The v4 map starts right behind the header, so chd_open must have set length before this runs.
  hd.map_offset = hd.length;
  hd.has_parent = (flags & 1) ? 1 : 0;
  // v4 names its one codec by number: 0 none, 1 and 2 deflate.
  if (compression == 1 || compression == 2)
    hd.compressors[0] = CHD_CODEC_ZLIB;
  else if (compression != 0)
    return CHDERR_UNSUPPORTED_FORMAT;
  if (hd.hunk_bytes == 0 || hd.hunk_bytes > kMaxHunkBytes || hd.hunk_count > kMaxHunks ||
      hd.logical_bytes > kMaxLogicalBytes)
    return CHDERR_INVALID_FILE;
  // This hunk count is read from the file, not derived, so it has to cover the logical size. The
  // cast keeps the product from wrapping 32 bits.
  if ((uint64_t)hd.hunk_count * hd.hunk_bytes < hd.logical_bytes) return CHDERR_INVALID_FILE;
  return CHDERR_NONE;
}

static ChdError load_v4_map(ChdFile* chd) {
  const ChdHeader& hd = chd->header;
  // Comes before the allocation, so a false hunk count costs no memory.
  if (hd.map_offset > chd->file_size || (uint64_t)hd.hunk_count * 16 > chd->file_size - hd.map_offset)
    return CHDERR_INVALID_FILE;
  std::vector<uint8_t> raw((size_t)hd.hunk_count * 16);
  if (!read_at(chd, hd.map_offset, raw.data(), raw.size())) return CHDERR_READ_ERROR;
  chd->map.resize(hd.hunk_count);
  for (uint32_t i = 0; i < hd.hunk_count; i++) {
    const uint8_t* e = &raw[(size_t)i * 16];
    MapEntry& m = chd->map[i];
    m.offset = get_be64(e);
    m.crc = get_be32(e + 8);
    // The low 16 bits are big-endian and the high byte follows them: 12 34 01 gives 0x11234.
    m.length = get_be16(e + 12) | ((uint32_t)e[14] << 16);
    m.v4_flags = e[15];
    m.kind = e[15] & 0x0F;
  }
  return CHDERR_NONE;
}

// Map of a file without codecs: one 32-bit position per hunk, counted in hunks, so 3 with
// 19584-byte hunks means offset 58752. An entry of 0 stays 0, which read_v5_hunk takes as a hunk
// of zeros.
static ChdError load_v5_uncompressed_map(ChdFile* chd) {
  const ChdHeader& hd = chd->header;
  if (hd.map_offset > chd->file_size || (uint64_t)hd.hunk_count * 4 > chd->file_size - hd.map_offset)
    return CHDERR_INVALID_FILE;
  std::vector<uint8_t> raw((size_t)hd.hunk_count * 4);
  if (!read_at(chd, hd.map_offset, raw.data(), raw.size())) return CHDERR_READ_ERROR;
  chd->map.resize(hd.hunk_count);
  for (uint32_t i = 0; i < hd.hunk_count; i++) {
    MapEntry& m = chd->map[i];
    m.offset = (uint64_t)get_be32(&raw[(size_t)i * 4]) * hd.hunk_bytes;
    m.kind = MAP_NONE;
    m.length = hd.hunk_bytes;
    m.crc = 0;
  }
  return CHDERR_NONE;
}

// The compressed v5 map: Huffman-coded kinds with run lengths, then the
// per-kind fields, checked against a CRC-16 over the decoded table.
static ChdError load_v5_compressed_map(ChdFile* chd) {
  const ChdHeader& hd = chd->header;
  uint8_t mh[16];
  if (!read_at(chd, hd.map_offset, mh, sizeof mh)) return CHDERR_READ_ERROR;
  uint32_t map_bytes = get_be32(mh);
  uint64_t first_offset = get_be48(mh + 4);
  uint16_t map_crc = (uint16_t)get_be16(mh + 10);
  int length_bits = mh[12], self_bits = mh[13], parent_bits = mh[14];
  // BitReader::read handles at most 32 bits.
  if (length_bits > 32 || self_bits > 32 || parent_bits > 32) return CHDERR_INVALID_FILE;
  if (map_bytes > chd->file_size) return CHDERR_INVALID_FILE;
  std::vector<uint8_t> packed(map_bytes);
  if (!read_at(chd, hd.map_offset + 16, packed.data(), packed.size())) return CHDERR_READ_ERROR;

  BitReader br(packed.data(), packed.size());
  MapHuffman huff;
  if (!huff.import_rle(br)) return CHDERR_INVALID_FILE;
  std::vector<uint8_t> kinds(hd.hunk_count);
  uint8_t last = 0;
  uint32_t repeat = 0;
  // The kinds of all hunks come first in the stream and the per-hunk fields after them, so the map
  // takes two passes over one reader.
  for (uint32_t h = 0; h < hd.hunk_count; h++) {
    if (repeat > 0) {
      kinds[h] = last;
      repeat--;
      continue;
    }
    uint8_t v = huff.decode(br);
    if (v == MAP_RLE_SMALL) {
      kinds[h] = last;
      // The current hunk takes the last kind too: digit 3 gives 2 + 3 = 5 further hunks, 6 in all.
      repeat = 2 + huff.decode(br);
    } else if (v == MAP_RLE_LARGE) {
      kinds[h] = last;
      // Large runs begin where small ones end and take two digits, high one first: 1 then 2 gives
      // 18 + 16 + 2 = 36 further hunks. Separate statements fix the order of the two decode calls.
      repeat = 2 + 16 + (huff.decode(br) << 4);
      repeat += huff.decode(br);
    } else {
      kinds[h] = last = v;
    }
  }

  chd->map.resize(hd.hunk_count);
  std::vector<uint8_t> table((size_t)hd.hunk_count * 12);
  // Stored hunks lie back to back in hunk order, so only their lengths are coded. With
  // first_offset 1000 and lengths 300 and 500, they sit at 1000 and 1300 and cur ends at 1800.
  // References do not move it.
  uint64_t cur = first_offset;
  uint64_t last_self = 0, last_parent = 0;
  for (uint32_t h = 0; h < hd.hunk_count; h++) {
    uint8_t kind = kinds[h];
    uint64_t offset = cur;
    uint32_t length = 0;
    uint16_t crc = 0;
    switch (kind) {
      case MAP_CODEC0:
      case MAP_CODEC0 + 1:
      case MAP_CODEC0 + 2:
      case MAP_CODEC0 + 3:
        length = br.read(length_bits);
        cur += length;
        crc = (uint16_t)br.read(16);
        break;
      case MAP_NONE:
        length = hd.hunk_bytes;
        cur += length;
        crc = (uint16_t)br.read(16);
        break;
      case MAP_SELF: last_self = offset = br.read(self_bits); break;
      case MAP_PARENT: last_parent = offset = br.read(parent_bits); break;
      // Refers to the hunk after the last one referred to, so a copied run needs no numbers of its
      // own.
      case MAP_SELF_1: last_self++; [[fallthrough]];
      case MAP_SELF_0:
        kind = MAP_SELF;
        offset = last_self;
        break;
      case MAP_PARENT_SELF:
        kind = MAP_PARENT;
        // Parent offsets count units: hunk 10 with 19584-byte hunks and 2448-byte units gives 80.
        last_parent = offset = (uint64_t)h * hd.hunk_bytes / hd.unit_bytes;
        break;
      case MAP_PARENT_1: last_parent += hd.hunk_bytes / hd.unit_bytes; [[fallthrough]];
      case MAP_PARENT_0:
        kind = MAP_PARENT;
        offset = last_parent;
        break;
      default: return CHDERR_INVALID_FILE;
    }
    MapEntry& m = chd->map[h];
    m.kind = kind;
    m.length = length;
    m.offset = offset;
    m.crc = crc;
    // The map CRC covers 12 big-endian bytes per hunk: kind, 24-bit length, 48-bit offset and the
    // hunk's CRC. The kind must be the one left by the switch, not the packed one.
    uint8_t* t = &table[(size_t)h * 12];
    t[0] = kind;
    t[1] = (uint8_t)(length >> 16);
    t[2] = (uint8_t)(length >> 8);
    t[3] = (uint8_t)length;
    for (int i = 0; i < 6; i++) t[4 + i] = (uint8_t)(offset >> (40 - 8 * i));
    t[10] = (uint8_t)(crc >> 8);
    t[11] = (uint8_t)crc;
  }
  // Past the end the reader supplies zeros instead of failing, so one check after the loop is
  // enough.
  if (br.overflow()) return CHDERR_INVALID_FILE;
  if (chd_crc16(table.data(), table.size()) != map_crc) return CHDERR_INVALID_FILE;
  return CHDERR_NONE;
}

// On success the caller owns *out and must pass it to chd_close. Once the parameters are accepted,
// *out is null on every failure.
ChdError chd_open(const char* path, ChdFile** out) {
  if (!path || !out) return CHDERR_INVALID_PARAMETER;
  *out = nullptr;
  ChdFile* chd = new (std::nothrow) ChdFile;
  if (!chd) return CHDERR_OUT_OF_MEMORY;
  chd->fp = std::fopen(path, "rb");
  if (!chd->fp) {
    delete chd;
    return CHDERR_FILE_NOT_FOUND;
  }
  struct stat st;
  if (fstat(fileno(chd->fp), &st) != 0 || !S_ISREG(st.st_mode)) {
    chd_close(chd);
    return CHDERR_READ_ERROR;
  }
  chd->file_size = (uint64_t)st.st_size;

  ChdError err = CHDERR_NONE;
  uint8_t h[124];
  std::memset(h, 0, sizeof h);
  // The version decides how many header bytes there are, so the first 16 are read alone.
  if (!read_at(chd, 0, h, 16)) err = CHDERR_INVALID_FILE;
  if (!err && std::memcmp(h, "MComprHD", 8) != 0) err = CHDERR_INVALID_FILE;
  if (!err) {
    chd->header.length = get_be32(h + 8);
    chd->header.version = get_be32(h + 12);
    uint32_t want = chd->header.version == 5 ? 124 : chd->header.version == 4 ? 108 : 0;
    if (want == 0)
      err = CHDERR_UNSUPPORTED_VERSION;
    else if (chd->header.length != want)
      err = CHDERR_INVALID_FILE;
    else if (!read_at(chd, 0, h, want))
      err = CHDERR_INVALID_FILE;
  }
  if (!err) err = chd->header.version == 5 ? parse_v5_header(chd, h) : parse_v4_header(chd, h);
  // Tested before the map is loaded, so a child file gets this error and not one from its map.
  if (!err && chd->header.has_parent) err = CHDERR_REQUIRES_PARENT;
  if (!err) {
    if (chd->header.version == 4)
      err = load_v4_map(chd);
    else if (chd->header.compressors[0] == 0)
      err = load_v5_uncompressed_map(chd);
    else
      err = load_v5_compressed_map(chd);
  }
  if (err) {
    chd_close(chd);
    return err;
  }
  // Room for one hunk to begin with; the read functions grow it when an entry is longer.
  chd->compressed.resize(chd->header.hunk_bytes);
  *out = chd;
  return CHDERR_NONE;
}

// Accepts null and a partly opened ChdFile, so chd_open can use it on its error paths.
void chd_close(ChdFile* chd) {
  if (!chd) return;
  if (chd->fp) std::fclose(chd->fp);
  delete chd;
}

// The pointer leads into the ChdFile and is valid until chd_close.
const ChdHeader* chd_get_header(const ChdFile* chd) { return chd ? &chd->header : nullptr; }

// Walks a chain of entries, each a 16-byte head followed by its data; a next offset of 0 ends it.
// A null `out` asks for the length alone.
ChdError chd_get_metadata(ChdFile* chd, uint32_t tag, uint32_t index, void* out, uint32_t out_len,
                          uint32_t* result_len) {
  if (!chd) return CHDERR_INVALID_PARAMETER;
  uint64_t offset = chd->header.meta_offset;
  // A damaged chain could loop; no real file has this many entries.
  for (uint32_t steps = 0; offset != 0 && steps < kMaxMetadataEntries; steps++) {
    uint8_t e[16];
    if (!read_at(chd, offset, e, sizeof e)) return CHDERR_INVALID_FILE;
    uint32_t entry_tag = get_be32(e);
    uint32_t length = get_be24(e + 5);
    uint64_t next = get_be64(e + 8);
    if (entry_tag == tag) {
      if (index == 0) {
        if (result_len) *result_len = length;
        // An entry of 90 bytes and a 64-byte buffer copy 64 bytes, without a terminator, and
        // report 90.
        uint32_t n = !out ? 0 : length < out_len ? length : out_len;
        if (n && !read_at(chd, offset + 16, out, n)) return CHDERR_INVALID_FILE;
        if (out && n < out_len) ((uint8_t*)out)[n] = 0;
        return CHDERR_NONE;
      }
      index--;
    }
    offset = next;
  }
  // A nonzero offset here means the step limit ended the walk, not the chain.
  return offset == 0 ? CHDERR_METADATA_NOT_FOUND : CHDERR_INVALID_FILE;
}

static ChdError read_v5_hunk(ChdFile* chd, uint32_t hunk, uint8_t* dest) {
  const ChdHeader& hd = chd->header;
  // Self references only point back, so following them always ends.
  for (int depth = 0; depth < 64; depth++) {
    // Each turn examines one entry, so a chain of more than 63 references is refused.
    const MapEntry& m = chd->map[hunk];
    switch (m.kind) {
      case MAP_CODEC0:
      case MAP_CODEC0 + 1:
      case MAP_CODEC0 + 2:
      case MAP_CODEC0 + 3: {
        uint32_t codec = hd.compressors[m.kind];
        if (codec == 0) return CHDERR_INVALID_FILE;
        // Bounds the resize by the real file size before memory is asked for.
        if (m.length > chd->file_size) return CHDERR_INVALID_FILE;
        if (m.length > chd->compressed.size()) chd->compressed.resize(m.length);
        if (!read_at(chd, m.offset, chd->compressed.data(), m.length)) return CHDERR_READ_ERROR;
        ChdError err = chd_codec_decompress(codec, chd->compressed.data(), m.length, dest, hd.hunk_bytes, chd->scratch);
        if (err) return err;
        // The checksum is over decoded bytes, so dest has already been overwritten when this
        // fails.
        if (chd_crc16(dest, hd.hunk_bytes) != m.crc) return CHDERR_DECOMPRESSION_ERROR;
        return CHDERR_NONE;
      }
      case MAP_NONE:
        if (hd.compressors[0] == 0) {
          // Uncompressed files: offset 0 means a hunk of zeros.
          if (m.offset == 0) {
            std::memset(dest, 0, hd.hunk_bytes);
            return CHDERR_NONE;
          }
          return read_at(chd, m.offset, dest, hd.hunk_bytes) ? CHDERR_NONE : CHDERR_READ_ERROR;
        }
        if (!read_at(chd, m.offset, dest, hd.hunk_bytes)) return CHDERR_READ_ERROR;
        return chd_crc16(dest, hd.hunk_bytes) == m.crc ? CHDERR_NONE : CHDERR_DECOMPRESSION_ERROR;
      case MAP_SELF:
        // Pointing strictly back rules out loops and keeps both the cast and the next map index in
        // range.
        if (m.offset >= hunk) return CHDERR_INVALID_FILE;
        hunk = (uint32_t)m.offset;
        continue;
      case MAP_PARENT: return CHDERR_REQUIRES_PARENT;
      default: return CHDERR_INVALID_FILE;
    }
  }
  return CHDERR_INVALID_FILE;
}

static ChdError read_v4_hunk(ChdFile* chd, uint32_t hunk, uint8_t* dest) {
  const ChdHeader& hd = chd->header;
  // Here break leaves the switch for the shared checksum test, while continue goes on to the
  // referenced entry, whose own flags and CRC then apply.
  for (int depth = 0; depth < 64; depth++) {
    const MapEntry& m = chd->map[hunk];
    switch (m.kind) {
      case V4_COMPRESSED: {
        if (hd.compressors[0] == 0) return CHDERR_INVALID_FILE;
        if (m.length > chd->file_size) return CHDERR_INVALID_FILE;
        if (m.length > chd->compressed.size()) chd->compressed.resize(m.length);
        if (!read_at(chd, m.offset, chd->compressed.data(), m.length)) return CHDERR_READ_ERROR;
        if (!chd_inflate_raw(chd->compressed.data(), m.length, dest, hd.hunk_bytes))
          return CHDERR_DECOMPRESSION_ERROR;
        break;
      }
      case V4_UNCOMPRESSED:
        if (m.length != hd.hunk_bytes || !read_at(chd, m.offset, dest, hd.hunk_bytes)) return CHDERR_READ_ERROR;
        break;
      case V4_MINI:
        // The offset field itself is the data, eight bytes repeated from the top one down:
        // 0x0102030405060708 fills the hunk with 01 02 up to 08, then 01 again.
        for (uint32_t i = 0; i < hd.hunk_bytes; i++) dest[i] = (uint8_t)(m.offset >> (56 - 8 * (i % 8)));
        break;
      case V4_SELF_HUNK:
        if (m.offset >= hunk) return CHDERR_INVALID_FILE;
        hunk = (uint32_t)m.offset;
        continue;
      case V4_PARENT_HUNK: return CHDERR_REQUIRES_PARENT;
      default: return CHDERR_INVALID_FILE;
    }
    if (!(m.v4_flags & V4_NO_CRC) && crc32(0, dest, hd.hunk_bytes) != m.crc) return CHDERR_DECOMPRESSION_ERROR;
    return CHDERR_NONE;
  }
  return CHDERR_INVALID_FILE;
}

ChdError chd_read(ChdFile* chd, uint32_t hunk, void* dest) {
  if (!chd || !dest) return CHDERR_INVALID_PARAMETER;
  // Both readers index the map without a check of their own, and it has hunk_count entries.
  if (hunk >= chd->header.hunk_count) return CHDERR_HUNK_OUT_OF_RANGE;
  return chd->header.version == 5 ? read_v5_hunk(chd, hunk, (uint8_t*)dest) : read_v4_hunk(chd, hunk, (uint8_t*)dest);
}

const char* chd_error_string(ChdError err) {
  // Without a default label, compilers can warn about a missing enumerator; values outside the
  // enum reach the last return.
  switch (err) {
    case CHDERR_NONE: return "no error";
    case CHDERR_FILE_NOT_FOUND: return "file not found";
    case CHDERR_READ_ERROR: return "read error";
    case CHDERR_INVALID_FILE: return "invalid file";
    case CHDERR_UNSUPPORTED_VERSION: return "unsupported version";
    case CHDERR_UNSUPPORTED_FORMAT: return "unsupported format";
    case CHDERR_REQUIRES_PARENT: return "requires parent";
    case CHDERR_METADATA_NOT_FOUND: return "metadata not found";
    case CHDERR_DECOMPRESSION_ERROR: return "decompression error";
    case CHDERR_HUNK_OUT_OF_RANGE: return "hunk out of range";
    case CHDERR_INVALID_PARAMETER: return "invalid parameter";
    case CHDERR_OUT_OF_MEMORY: return "out of memory";
  }
  return "unknown error";
}
