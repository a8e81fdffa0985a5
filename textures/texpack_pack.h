// The texture pack record: index, tracking, caches, dump state and the pack
// worker's members, shared by the modules of the texture-pack layer.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/thread.h"
#include "textures/texture_key.h"

struct TexturePackSession;

// An RGBA8 picture: dump images and loaded replacement images.
struct Image {
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
};

// One palette use recorded inside a Source for dumping.
struct TextureUse {
  uint32_t x, y, w, h;  // relative to the Source origin
  uint16_t palette[256];
  uint64_t palette_hash;
  uint16_t palette_count;
  int16_t palette_x, palette_y;
  uint16_t page_x, page_y;
  uint8_t format;
  uint8_t semi_transparent;
};

// A captured VRAM rectangle with its hash.
struct Source {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  uint64_t hash = 0;
  std::vector<uint16_t> pixels;
  std::vector<TextureUse> records;
  TexturePackSession* owner = nullptr;
  uint8_t kind = 0;  // 0 upload, 1 texture page
  uint8_t sampled = 0;
  uint8_t dirty = 0;
};

struct TrackedUpload {
  std::shared_ptr<Source> source;
  uint32_t x, y, w, h;
  uint32_t splits;
};

struct TrackedPage {
  std::shared_ptr<Source> source;
  uint8_t format;
  uint16_t palette_x, palette_y;
};

struct CopyCarry {
  uint32_t src[4];
  uint32_t rect[4];
  uint32_t splits;
};

// Names of textures already dumped or queued, oldest first.
struct DumpHistory {
  std::unordered_set<std::string> names;
  std::deque<std::string> order;
};
enum { DUMP_HISTORY_CAPACITY = 8192 };

struct DumpJob {
  std::string path;
  std::shared_ptr<Image> image;
};

struct ReplacementEntry {
  TextureKey key;
  std::string path;
  uint8_t ambiguous;
};

struct ReplacementCandidate {
  TextureKey key;
  uint64_t entry;  // position in entries + 1
  const char* name;
  int32_t origin_x, origin_y;
  uint16_t key_width, key_height;
  int32_t clipped_x, clipped_y;
  uint16_t clipped_width, clipped_height;
};

struct RectHashEntry {
  uint32_t x, y, w, h;
  uint64_t hash;
  const uint16_t* vram;
};

struct CandidateCacheEntry {
  uint16_t page_x, page_y;
  uint8_t format, u_min, u_max, v_min, v_max;
  uint16_t palette_x, palette_y;
  const uint16_t* vram;
  uint64_t vram_words;
  uint8_t semi;
  int result;
  std::vector<ReplacementCandidate> candidates;
};

enum { IMAGE_QUEUED = 0, IMAGE_LOADING = 1, IMAGE_READY = 2, IMAGE_FAILED = 3 };
struct ImageLoadEntry {
  uint32_t state = IMAGE_QUEUED;
  std::string path;
  std::shared_ptr<Image> image;
  uint64_t last_use = 0;
};

// The config.yaml values.
struct TexpackConfig {
  uint16_t max_vram_write_splits;
  uint16_t max_vram_write_coalesce_width;
  uint16_t max_vram_write_coalesce_height;
  uint16_t dump_texture_width_threshold;
  uint16_t dump_texture_height_threshold;
  uint16_t dump_vram_write_width_threshold;
  uint16_t dump_vram_write_height_threshold;
  uint8_t dump_texture_pages;
  uint8_t dump_full_texture_pages;
  uint8_t dump_texture_force_alpha;
  uint8_t dump_vram_write_force_alpha;
  uint8_t dump_c16_textures;
  uint8_t reduce_palette_range;
  uint8_t convert_copies_to_writes;
  uint8_t replacement_scale_linear_filter;
  uint32_t max_hash_cache_entries;
  uint64_t source_budget;  // MaxHashCacheVRAMUsageMB in bytes
  uint64_t image_budget;   // MaxReplacementCacheVRAMUsage in bytes
};

// Page rectangle key: x in bits 48-63, y 32-47, width 16-31, height 0-15.
typedef std::unordered_map<uint64_t, std::vector<uint32_t>> HashToEntries;

struct TexturePackSession {
  // ---- index ----
  std::string root, warnings, status_text, replacement_dir, dump_dir;
  std::vector<ReplacementEntry> entries;
  HashToEntries upload_index[3];
  std::unordered_map<uint64_t, HashToEntries> page_index[3];
  std::unordered_map<std::string, uint32_t> name_index;
  TexpackConfig config{};
  uint64_t warning_count = 0, ambiguous_count = 0;
  // ---- tracking ----
  std::vector<TrackedUpload> uploads;
  std::vector<TrackedPage> pages;
  std::deque<std::shared_ptr<Source>> pending;
  uint64_t sources_bytes = 0;
  std::vector<CopyCarry> copies;
  uint8_t copy_pending = 0;
  uint64_t tracking_generation = 1;
  // ---- candidate look-up caches ----
  std::deque<RectHashEntry> rect_hash_cache;
  std::deque<CandidateCacheEntry> candidate_cache;
  uint8_t budget_warned = 0;
  // ---- dump capture (emulation/drawing thread) ----
  uint64_t records_total = 0;
  uint64_t jobs_queued_total = 0;
  std::string dump_error;
  uint32_t draw_counter = 0;
  int64_t next_checkpoint = 0;
  std::shared_ptr<DumpHistory> history;
  // ---- pack worker: everything below is guarded by lock ----
  PsxLock lock;
  PsxCond cond;
  std::deque<DumpJob> dump_queue;
  uint64_t queued_bytes = 0;
  uint8_t writer_busy = 0;
  std::string writer_error;
  uint8_t stop = 0;
  PsxThread thread{};
  uint8_t worker_started = 0;
  std::unordered_map<uint64_t, ImageLoadEntry> image_cache;
  std::deque<uint64_t> image_requests;
  uint64_t image_budget = 0, image_bytes = 0, use_clock = 0;
  uint64_t images_loaded = 0, images_evicted = 0;

  TexturePackSession();
  ~TexturePackSession();
  TexturePackSession(const TexturePackSession&) = delete;
  TexturePackSession& operator=(const TexturePackSession&) = delete;
};
