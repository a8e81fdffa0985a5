// Overlay capture files: the capture store "overlay_captures.json" that the
// external compiler reads, a history folder keeping every distinct snapshot by
// content hash, and the optional durable history (addendum log, immutable
// copies). Every file is written under a temporary name, flushed to disk and
// renamed over its target, so a crash leaves the previous file whole.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum : uint32_t {
  OVERLAY_STORE_PATH_MAX = 767,
  OVERLAY_EVIDENCE_WORDS = 65536,  // one bit per RAM word over the 8 MiB window
};
constexpr uint64_t OVERLAY_FNV64_BASIS = 0x14650FB0739D0383ull;

// One snapshot's RAM and evidence bitmaps (live ones or a snapshot's copies).
struct OverlayCaptureView {
  const uint8_t* ram;
  uint32_t ram_size;
  const uint32_t* executed;      // OVERLAY_EVIDENCE_WORDS words
  const uint32_t* dispatch;      // OVERLAY_EVIDENCE_WORDS words
  const uint32_t* dispatch_seg;  // kuseg, kseg0, kseg1: 3 x OVERLAY_EVIDENCE_WORDS words
  const uint32_t* pages;         // one bit per 4 KiB page to write
  uint32_t page_words;
};

// Sets the store file. Null or empty means "overlay_captures.json"; a path
// over OVERLAY_STORE_PATH_MAX characters is refused (0) and the old one stays.
int overlay_capture_set_store_path(const char* path);
const char* overlay_capture_store_path();
// History configuration (game token made safe for file names); prints the
// durable-history line when enabled.
void overlay_capture_configure_history(int enabled, const char* immutable_dir, const char* game_token);

// Writes the snapshot: history file, then the store when no newer snapshot
// replaced it yet, then the addendum. Returns the content hash, or 0 when the
// write failed (the caller retries later).
uint64_t overlay_capture_write_file(const OverlayCaptureView& view, const char* reason, uint64_t sequence);

// The store file's text for a snapshot; floor is the end of the game's static
// text (records never span 64 KiB or the floor).
void overlay_capture_format(const OverlayCaptureView& view, uint32_t floor, std::string* out);

// FNV-1a with this store's own start value; 0 is never a valid hash.
uint64_t overlay_capture_fnv64(const void* data, size_t len);
void overlay_base64_append(const uint8_t* data, size_t len, std::string* out);
// A JSON text with every white space outside strings removed.
std::string overlay_json_compact(const std::string& text);
// "UNKNOWN", or the token with everything but letters, digits and '-' as '_',
// cut to 63 characters.
std::string overlay_history_game_name(const char* token);

// Forgets the store and history configuration (tests).
void overlay_capture_files_reset();
