// Disc-file packs: chosen files of the game disc (whole sectors, as the mod
// plan presents them) plus byte blobs derived from them, held in memory and
// cached on disk as "<format>-<identity>.pack" files (magic "PSXRES01").
// Preparation tries the cached pack for exactly this specification and mod
// plan, else builds from the disc and publishes the file crash-safely. Nothing
// in the program prepares packs yet; the debug server reports their status.
// Main thread only: the status list, counters and event ring take no locks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

constexpr char kDiscPackMagic[9] = "PSXRES01";
constexpr uint32_t kDiscPackVersion = 1;
constexpr size_t kDiscPackHeaderSize = 64;
constexpr size_t kDiscPackFileRecordSize = 20;
constexpr size_t kDiscPackDerivedRecordSize = 28;
constexpr size_t kDiscPackBlobRecordSize = 48;
constexpr uint64_t kDiscPackMaxData = 2147483648ull;  // data area and file size limit (2 GiB)
constexpr uint32_t kDiscPackDefaultSizeLimit = 737280000u;
constexpr uint32_t kDiscPackDefaultKeep = 3;
constexpr uint32_t kDiscPackSpecMinSize = 72;

struct DiscFileRecord {
  uint32_t first_lba;
  uint32_t size;
  uint32_t stored_bytes;
  uint32_t unchanged;
  uint32_t blob;
};

struct DiscDerivedRecord {
  uint32_t file_index;
  int32_t tag;
  uint8_t key[16];
  uint32_t blob;
};

struct DiscBlobRecord {
  uint64_t offset;
  uint32_t size;
  uint8_t digest[32];
};

struct DiscFilePack {
  std::vector<uint8_t> data;
  std::vector<DiscFileRecord> files;
  std::vector<DiscDerivedRecord> derived;
  std::vector<DiscBlobRecord> blobs;
  std::vector<uint32_t> lba_index;  // file indices by ascending first_lba
  uint32_t modified_count = 0;
};

struct DiscFileSpec {
  const char* path;             // ISO 9660 path
  uint32_t expected_size;       // 0 = any
  const char* expected_sha256;  // null, or 64 lowercase hex digits over the whole sectors
};

struct DiscFilePackBuilder;
// Called once per file with its stored bytes; adds derived blobs only through
// disc_pack_add_derived on the builder given. Non-zero on success.
using DiscFileDeriveFn = int (*)(DiscFilePackBuilder* builder, uint32_t file_index, const uint8_t* bytes,
                                 size_t length, uint32_t unchanged, void* user);

struct DiscFilePackSpec {
  uint32_t struct_size;  // sizeof as the caller built it; below 72 is refused
  const char* title;     // cache subfolder; no '.', '/', ':' or '\'
  const char* format;    // file-name prefix; ASCII letters, digits, '.', '_', '-'
  const DiscFileSpec* files;
  uint32_t file_count;
  uint32_t strict;      // 1: every file with an expected hash must match it
  uint32_t size_limit;  // largest file; 0 = 737,280,000
  DiscFileDeriveFn derive;
  void* derive_user;
  uint32_t keep_packs;  // older packs of the format kept by pruning; 0 = 3
};

struct DiscFilePackBuilder {
  std::unique_ptr<DiscFilePack> pack;
  std::map<std::string, uint32_t> blob_by_digest;  // 32 digest bytes -> blob index
  uint32_t file_count = 0;
  std::string error;
};

struct DiscFilePackStatus {
  std::string title, format, state, error, path;
  std::unique_ptr<DiscFilePack> pack;
  double ms = 0;
};

// ---- Format (disc_pack_format.cpp)
// SHA-256 identity of a specification under a mod plan name.
void disc_pack_identity(const DiscFilePackSpec& spec, const std::string& plan_name, uint8_t out[32]);
// Header, tables and table digest of a complete pack (the data area follows).
std::vector<uint8_t> disc_pack_head_bytes(const DiscFilePack& pack, const uint8_t identity[32]);
// Reads and checks a pack file; 0 with the reason when it is not accepted
// (nothing of it is then used).
int disc_pack_read_file(const char* path, uint32_t file_count, const uint8_t identity[32], DiscFilePack* out,
                        std::string* reason);
void disc_pack_build_index(DiscFilePack* pack);

// ---- Preparation (disc_pack_prepare.cpp)
// The pack (owned by its status entry until the next preparation of the same
// title and format), or null when refused or failed.
const DiscFilePack* disc_pack_prepare(const DiscFilePackSpec* spec);
// Blob index of the bytes (shared when already present); throws
// std::runtime_error("pack size limit") past the 2 GiB data area.
uint32_t disc_pack_add_blob(DiscFilePackBuilder* builder, const uint8_t* bytes, size_t length);
// 1 when a derived record was added; a null key stores 16 zero bytes.
int disc_pack_add_derived(DiscFilePackBuilder* builder, uint32_t file_index, int32_t tag, const uint8_t* key,
                          const uint8_t* bytes, size_t length);
// Deletes the older packs of the format beside pack_path beyond the `keep`
// most recently written (only files named "<format>-<32 hex>.pack").
void disc_pack_prune(const std::string& pack_path, const std::string& format, uint32_t keep);
// The process-wide status list, in order of first preparation.
const std::vector<DiscFilePackStatus>& disc_pack_statuses();
// Tests only: empties the status list.
void disc_pack_statuses_clear();

// ---- Reads, events and status (disc_pack_reads.cpp)
uint32_t disc_pack_file_count(const DiscFilePack* pack);
const uint8_t* disc_pack_file_data(const DiscFilePack* pack, uint32_t index, uint32_t* size, uint32_t* stored);
uint32_t disc_pack_file_lba(const DiscFilePack* pack, uint32_t index);
uint32_t disc_pack_file_unchanged(const DiscFilePack* pack, uint32_t index);
uint32_t disc_pack_modified_count(const DiscFilePack* pack);
const uint8_t* disc_pack_find_lba(const DiscFilePack* pack, uint32_t lba, uint32_t bytes, uint32_t* file_index);
uint32_t disc_pack_derived_count(const DiscFilePack* pack);
const uint8_t* disc_pack_derived_data(const DiscFilePack* pack, uint32_t index, uint32_t* file_index, int32_t* tag,
                                      uint8_t key[16], uint32_t* size);

struct GuestRange {
  uint32_t start, end;  // end excluded
};
// 1 when the SHA-256 of the guest bytes of all ranges, in order, written as
// 64 lowercase hex digits, equals `expected`.
int guest_ranges_sha256_equal(const GuestRange* ranges, uint32_t count, const char* expected);

constexpr uint32_t kDiscPackEventCapacity = 8192;
struct DiscFileReadEvent {
  uint64_t seq, frame, cycle;
  const char* op;  // must outlive the ring
  int32_t file;
  uint32_t lba, bytes, served;
};
// Appends an event; returns 1 when `served` is non-zero.
int disc_pack_record_event(const char* op, int32_t file, uint32_t lba, uint32_t bytes, uint32_t served);

// The two debug outputs: 1 when the whole text (with its zero) fit the
// buffer, else 0 and the buffer is untouched.
int resident_status_json(char* out, size_t capacity);
int resident_events_json(char* out, size_t capacity, uint64_t frame_lo, uint64_t frame_hi, uint32_t max_events);
// A JSON string of `text`: control bytes as \u00xx, quote and backslash
// escaped, valid UTF-8 unchanged and each byte of invalid UTF-8 as \u00XX.
void json_append_quoted(std::string& out, const char* text);
