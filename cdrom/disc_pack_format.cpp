// The pack file: 64-byte header, file/derived/blob tables, a digest of all of
// that, then the data area. A file is accepted only whole: any failed check
// rejects it and the caller rebuilds.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cdrom/disc_pack.h"
#include "runtime/config/hash.h"

namespace {

// Turns a pack in memory into little-endian header and table bytes, and reads a stored pack back
// with its checks. Writer and reader walk the same layout field by field, so a change on one side
// needs the same change on the other, plus a new version number so that older files are turned
// away. The identity hash ties a file to the spec and plan it was built from. The LBA index is not
// stored; it is rebuilt once the records and data have been read.
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}
void put64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 0; i < 8; i++) v.push_back((uint8_t)(x >> (8 * i)));
}
uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
// Joins two little-endian halves, low word first, which mirrors the byte order put64 writes.
uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32; }

// The zero byte ends the text inside the hash, so the pairs "ab", "c" and "a", "bc" give different
// digests although their letters run together the same way.
void hash_text(Sha256Context* c, const std::string& s) {
  sha256_update(c, s.data(), s.size());
  uint8_t zero = 0;
  sha256_update(c, &zero, 1);
}

// Returns 0 so that a failed check can set the reason and leave the reader in one statement; a
// null reason is allowed.
int reject(std::string* reason, const char* why) {
  if (reason) *reason = why;
  return 0;
}

// Closes the file on every path out of the reader.
struct File {
  FILE* f = nullptr;
  ~File() {
    if (f) fclose(f);
  }
};

// A zero count succeeds without touching the buffer, since an empty vector may hand over a null
// pointer.
bool read_exact(FILE* f, void* buf, size_t n) { return n == 0 || fread(buf, 1, n, f) == n; }

}  // namespace

// Null texts hash like empty ones. The derive callback and keep_packs are not hashed, so a
// callback that starts producing different data needs a new format name, or packs cached earlier
// still match.
void disc_pack_identity(const DiscFilePackSpec& spec, const std::string& plan_name, uint8_t out[32]) {
  Sha256Context c;
  sha256_init(&c);
  hash_text(&c, kDiscPackMagic);
  hash_text(&c, plan_name);
  hash_text(&c, spec.title ? spec.title : "");
  hash_text(&c, spec.format ? spec.format : "");
  // The limit as given: 0 and its default value are different identities.
  hash_text(&c, std::to_string(spec.strict) + "/" + std::to_string(spec.size_limit));
  for (uint32_t i = 0; spec.files && i < spec.file_count; i++) {
    const DiscFileSpec& f = spec.files[i];
    hash_text(&c, f.path ? f.path : "");
    hash_text(&c, std::to_string(f.expected_size));
    hash_text(&c, f.expected_sha256 ? f.expected_sha256 : "");
  }
  sha256_final(&c, out);
}

// Layout by offset: magic 0, version 8, three counts 12 to 23, identity 24, data size 56, tables
// from 64. Records take 20, 28 and 48 bytes, so two files, one derived record and two blobs give
// 64 + 40 + 28 + 96 = 228 bytes, then 32 of digest.
std::vector<uint8_t> disc_pack_head_bytes(const DiscFilePack& pack, const uint8_t identity[32]) {
  std::vector<uint8_t> v;
  v.reserve(96 + kDiscPackFileRecordSize * pack.files.size() + kDiscPackDerivedRecordSize * pack.derived.size() +
            kDiscPackBlobRecordSize * pack.blobs.size());
  v.insert(v.end(), kDiscPackMagic, kDiscPackMagic + 8);
  put32(v, kDiscPackVersion);
  put32(v, (uint32_t)pack.files.size());
  put32(v, (uint32_t)pack.derived.size());
  put32(v, (uint32_t)pack.blobs.size());
  v.insert(v.end(), identity, identity + 32);
  put64(v, pack.data.size());
  for (const DiscFileRecord& r : pack.files) {
    put32(v, r.first_lba);
    put32(v, r.size);
    put32(v, r.stored_bytes);
    put32(v, r.unchanged);
    put32(v, r.blob);
  }
  for (const DiscDerivedRecord& r : pack.derived) {
    put32(v, r.file_index);
    put32(v, (uint32_t)r.tag);
    v.insert(v.end(), r.key, r.key + 16);
    put32(v, r.blob);
  }
  for (const DiscBlobRecord& r : pack.blobs) {
    put64(v, r.offset);
    put32(v, r.size);
    // Four zero bytes bring the blob record to 48; the reader skips them by taking the digest from
    // offset 16.
    put32(v, 0);
    v.insert(v.end(), r.digest, r.digest + 32);
  }
  uint8_t digest[32];
  // Must run after the last table byte is appended. The data area is not hashed here, as the blob
  // records already carry digests of their contents.
  sha256(v.data(), v.size(), digest);
  v.insert(v.end(), digest, digest + 32);
  return v;
}

// Fills a local pack and moves it to out at the very end, so a rejected file leaves the caller's
// pack untouched. The identity must point to 32 bytes.
int disc_pack_read_file(const char* path, uint32_t file_count, const uint8_t identity[32], DiscFilePack* out,
                        std::string* reason) {
  if (!path || !out) return reject(reason, "no pack");
  File file;
  file.f = fopen(path, "rb");
  if (!file.f) return reject(reason, "cannot open");
  if (fseeko(file.f, 0, SEEK_END) != 0) return reject(reason, "cannot size");
  off_t end = ftello(file.f);
  if (end < 0 || fseeko(file.f, 0, SEEK_SET) != 0) return reject(reason, "cannot size");
  uint64_t file_size = (uint64_t)end;
  if (file_size < kDiscPackHeaderSize || file_size > kDiscPackMaxData) return reject(reason, "bad file size");

  uint8_t head[kDiscPackHeaderSize];
  if (!read_exact(file.f, head, sizeof head)) return reject(reason, "read error");
  if (memcmp(head, kDiscPackMagic, 8) != 0) return reject(reason, "bad magic");
  if (get32(head + 8) != kDiscPackVersion) return reject(reason, "bad version");
  uint32_t f_count = get32(head + 12), d_count = get32(head + 16), b_count = get32(head + 20);
  if (f_count != file_count) return reject(reason, "file count differs");
  if (memcmp(head + 24, identity, 32) != 0) return reject(reason, "identity differs");
  uint64_t data_size = get64(head + 56);
  // 64-bit sums: counts of up to 2^32 each cannot overflow them.
  uint64_t tables = 96 + kDiscPackFileRecordSize * (uint64_t)f_count + kDiscPackDerivedRecordSize * (uint64_t)d_count +
                    kDiscPackBlobRecordSize * (uint64_t)b_count;
  // The first test keeps the subtraction from wrapping. Equality is required, so a cut-off file
  // and one with extra bytes at the end both fail, and the table allocation below cannot exceed
  // the file's size.
  if (tables > file_size || data_size != file_size - tables) return reject(reason, "size does not match the tables");

  // The header goes back in front of the tables because the stored digest covers both.
  std::vector<uint8_t> block(head, head + sizeof head);
  block.resize(tables);
  if (!read_exact(file.f, block.data() + kDiscPackHeaderSize, tables - kDiscPackHeaderSize))
    return reject(reason, "read error");
  uint8_t digest[32];
  sha256(block.data(), tables - 32, digest);
  if (memcmp(digest, block.data() + tables - 32, 32) != 0) return reject(reason, "table digest differs");

  DiscFilePack pack;
  const uint8_t* p = block.data() + kDiscPackHeaderSize;
  pack.files.resize(f_count);
  for (DiscFileRecord& r : pack.files) {
    r = {get32(p), get32(p + 4), get32(p + 8), get32(p + 12), get32(p + 16)};
    p += kDiscPackFileRecordSize;
  }
  pack.derived.resize(d_count);
  for (DiscDerivedRecord& r : pack.derived) {
    r.file_index = get32(p);
    r.tag = (int32_t)get32(p + 4);
    memcpy(r.key, p + 8, 16);
    r.blob = get32(p + 24);
    p += kDiscPackDerivedRecordSize;
  }
  pack.blobs.resize(b_count);
  for (DiscBlobRecord& r : pack.blobs) {
    r.offset = get64(p);
    r.size = get32(p + 8);
    memcpy(r.digest, p + 16, 32);
    p += kDiscPackBlobRecordSize;
    // Comparing the remaining room avoids adding offset and size, which could wrap. With 100 data
    // bytes, offset 96 and size 8, only 4 bytes remain and the blob is refused.
    if (r.offset > data_size || data_size - r.offset < r.size) return reject(reason, "blob outside the data area");
  }
  for (const DiscFileRecord& r : pack.files) {
    // The index has to be checked before the next test uses it to reach the blob.
    if (r.blob >= b_count) return reject(reason, "file names a missing blob");
    // Stored bytes are the size rounded up to whole 2048-byte sectors: 5000 needs 6144, a surplus
    // of 1144, while 8192 would carry a needless sector and fail.
    if (pack.blobs[r.blob].size != r.stored_bytes || r.stored_bytes % 2048 != 0 || r.stored_bytes < r.size ||
        r.stored_bytes - r.size >= 2048)
      return reject(reason, "file sizes do not fit its blob");
  }
  for (const DiscDerivedRecord& r : pack.derived)
    if (r.blob >= b_count || r.file_index >= f_count) return reject(reason, "derived record out of range");

  pack.data.resize(data_size);
  if (!read_exact(file.f, pack.data.data(), data_size)) return reject(reason, "read error");
  for (const DiscBlobRecord& r : pack.blobs) {
    sha256(pack.data.data() + r.offset, r.size, digest);
    if (memcmp(digest, r.digest, 32) != 0) return reject(reason, "blob digest differs");
  }
  disc_pack_build_index(&pack);
  *out = std::move(pack);
  return 1;
}

// Must run again whenever files are added or changed, because disc_pack_find_lba searches this
// order and the modified count is a cached total.
void disc_pack_build_index(DiscFilePack* pack) {
  if (!pack) return;
  pack->lba_index.resize(pack->files.size());
  for (uint32_t i = 0; i < pack->lba_index.size(); i++) pack->lba_index[i] = i;
  // Sorts positions and leaves the records in place, since derived records refer to files by
  // position. Start LBAs 300, 100, 200 give the index 1, 2, 0.
  std::sort(pack->lba_index.begin(), pack->lba_index.end(),
            [&](uint32_t a, uint32_t b) { return pack->files[a].first_lba < pack->files[b].first_lba; });
  pack->modified_count = 0;
  for (const DiscFileRecord& r : pack->files) pack->modified_count += r.unchanged == 0;
}
