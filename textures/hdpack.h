// HD asset packs: a folder of replacement images named "<upload CRC-32>-<palette
// CRC-32>.png", optionally named by a Hashes.ini, loaded into one
// ReplacementContext that also carries the tracking of the game's VRAM uploads
// (textures/hdpack_track.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/thread.h"

// The key of a replacement: upload CRC-32 in the high half, palette CRC-32 in
// the low half.
inline uint64_t hdpack_key(uint32_t upload_crc, uint32_t palette_crc) {
  return ((uint64_t)upload_crc << 32) | palette_crc;
}

struct HdReplacementEntry {
  uint32_t upload_crc;
  uint32_t palette_crc;
  std::string path;
  std::string name;  // from Hashes.ini, empty when it names none
  uint8_t ambiguous;  // a second file with the same key was found
};

// A part of an upload that nothing has overwritten yet. u, v: where the
// piece's top-left word lies inside the whole upload.
struct HdUploadPiece {
  uint32_t x, y, width, height;
  uint32_t u, v;
};

struct HdTrackedUpload {
  uint64_t id;
  uint32_t upload_crc;
  uint16_t width, height;  // of the whole upload
  uint32_t bounds[4];      // x, y, w, h of the union of the pieces
  std::vector<HdUploadPiece> pieces;
  std::vector<uint16_t> cells;
};

// A decoded replacement image, shared by the decode cache and every view
// handed to a draw.
struct DecodedImage {
  std::vector<uint8_t> pixels;  // RGBA8, rows of exactly width * 4 bytes
  int32_t width = 0, height = 0;
};

enum { HD_DECODE_QUEUED = 0, HD_DECODE_BUSY = 1, HD_DECODE_READY = 2, HD_DECODE_FAILED = 3 };

struct HdDecodeEntry {
  int32_t state = HD_DECODE_QUEUED;
  std::string path;
  std::shared_ptr<DecodedImage> image;  // set while ready
  uint64_t size = 0;                    // pixel bytes, counted in decode_bytes while ready
  uint64_t last_use = 0;
};

struct ReplacementContext {
  std::string root;
  std::string replacement_dir;
  std::unordered_map<uint64_t, HdReplacementEntry> replacements;
  std::unordered_set<uint32_t> upload_hashes;
  uint32_t context_id = 0;
  uint64_t png_count = 0;
  uint64_t ambiguous_count = 0;
  uint64_t name_count = 0;

  // Upload tracking.
  uint64_t next_upload_id = 1;
  std::vector<HdTrackedUpload> uploads;
  std::vector<uint64_t> cells[512];
  std::unordered_map<uint64_t, size_t> upload_index;
  uint32_t tracked_bounds[4] = {0, 0, 0, 0};

  // Decode state: every field below is guarded by decode_lock; decode_cond
  // wakes the worker.
  PsxLock decode_lock;
  PsxCond decode_cond;
  std::unordered_map<uint64_t, HdDecodeEntry> decode_cache;
  std::deque<uint64_t> decode_queue;
  PsxThread worker = {};
  uint64_t decode_budget = 64ull << 20;
  uint64_t decode_bytes = 0;
  uint64_t use_clock = 0;
  uint64_t decoded_images = 0, decode_evictions = 0;  // for the session's diagnostics
  uint8_t worker_started = 0;
  uint8_t stop = 0;

  ReplacementContext() {
    psx_lock_init(&decode_lock);
    psx_cond_init(&decode_cond);
    decode_cache.max_load_factor(1.0f);
  }
  ~ReplacementContext() {
    psx_cond_destroy(&decode_cond);
    psx_lock_destroy(&decode_lock);
  }
  ReplacementContext(const ReplacementContext&) = delete;
  ReplacementContext& operator=(const ReplacementContext&) = delete;
};

struct HdPackStats {
  const char* root;
  const char* replacement_dir;
  uint64_t png_files;
  uint64_t replacements;  // usable: keys minus ambiguous ones
  uint64_t ambiguous;
  uint64_t names;
};

// What hdpack_find reports of one entry.
struct HdPackEntryInfo {
  uint32_t upload_crc;
  uint32_t palette_crc;
  const char* path;
  const char* name;
};

// Loads the pack at root (null or empty: $VELDRUN_HD_TEXTURE_ROOT). On failure
// *out_pack is null and err holds the reason.
bool HdPackLoad(const char* root, ReplacementContext** out_pack, char* err, size_t errlen);
void hdpack_free(ReplacementContext* ctx);
void hdpack_get_stats(const ReplacementContext* ctx, HdPackStats* out);
uint32_t hdpack_context_id(const ReplacementContext* ctx);
bool hdpack_has_upload_hash(const ReplacementContext* ctx, uint32_t upload_crc);
// -1 without a context, 0 unknown key, 1 found, 2 found but ambiguous.
int hdpack_find(const ReplacementContext* ctx, uint32_t upload_crc, uint32_t palette_crc, HdPackEntryInfo* out);

// "U-P.png" (extension in any letter case, 1 to 8 hex digits a side).
bool hdpack_is_numeric_png(const std::string& path, uint32_t* upload_crc, uint32_t* palette_crc);
bool hdpack_parse_key(const std::string& text, uint32_t* upload_crc, uint32_t* palette_crc);
std::string hdpack_trim(const std::string& text);
