// One opened disc image (.chd, .cue with its .bin files, or a single
// .bin/.img/.iso/.car file) seen as a drive would see it: LBAs from 0 read as
// 2352-byte raw sectors or 2048 bytes of user data, and a track table.
// Nothing here prints; every failure is a false result.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct ChdFile;

struct DiscTrack {
  uint32_t number = 0;
  uint8_t is_audio = 0;
  uint32_t start_lba = 0;   // INDEX 01, what the table of contents reports
  uint32_t pregap_lba = 0;  // where the pregap begins (start_lba when none)
};

struct DiscFile {
  std::string path;
  FILE* stream = nullptr;
  uint32_t start_lba = 0;
  uint32_t sector_count = 0;
  uint8_t raw = 0;  // 2352-byte sectors; 0 for 2048-byte sectors
};

struct DiscRange {
  uint32_t first_lba = 0;
  uint32_t count = 0;
  int32_t file_index = -1;  // -1: silence
  uint32_t file_sector = 0;
};

enum ChdTrackType : uint32_t {
  CHD_TRACK_MODE1 = 0,
  CHD_TRACK_MODE1_RAW = 1,
  CHD_TRACK_MODE2 = 2,
  CHD_TRACK_MODE2_FORM1 = 3,
  CHD_TRACK_MODE2_FORM2 = 4,
  CHD_TRACK_MODE2_FORM_MIX = 5,
  CHD_TRACK_MODE2_RAW = 6,
  CHD_TRACK_AUDIO = 7,
};

struct ChdRange {
  uint32_t first_lba = 0;
  uint32_t count = 0;
  uint64_t chd_frame = 0;
  uint32_t track_type = CHD_TRACK_MODE1;
  uint8_t stored = 0;  // 0: silence not held by the file
};

struct ChdReader {
  ChdFile* file = nullptr;
  uint32_t hunk_bytes = 0;
  uint32_t frames_per_hunk = 0;
  int32_t cached_hunk = -1;
  uint32_t total_lbas = 0;
  std::vector<uint8_t> hunk;
  std::vector<ChdRange> ranges;
  ~ChdReader();
};

struct DiscImage {
  uint8_t open = 0;
  std::string label;
  std::string first_file_path;
  uint32_t root_dir_lba = 0;
  uint32_t root_dir_size = 0;
  std::vector<DiscTrack> tracks;
  std::vector<DiscFile> files;
  std::vector<DiscRange> ranges;
  uint32_t total_sectors = 0;
  std::unique_ptr<ChdReader> chd;
};

void disc_image_init(DiscImage* image);
bool disc_image_open(DiscImage* image, const char* path);
void disc_image_close(DiscImage* image);
void disc_image_destroy(DiscImage* image);

bool disc_image_read_raw(DiscImage* image, uint32_t lba, uint8_t* buffer);   // 2352 bytes
bool disc_image_read_user(DiscImage* image, uint32_t lba, uint8_t* buffer);  // 2048 bytes
uint32_t disc_image_leadout(const DiscImage* image);

uint32_t disc_image_track_count(const DiscImage* image);
uint32_t disc_image_track_start(const DiscImage* image, uint32_t track);
uint32_t disc_image_track_pregap(const DiscImage* image, uint32_t track);
uint8_t disc_image_track_is_audio(const DiscImage* image, uint32_t track);

bool disc_image_read_volume_label(DiscImage* image);
// Sector geometry of one data file: size_hint 0 unknown, 2352/2048 from the
// cue sheet, -1 when the sheet's tracks in the file disagree.
bool disc_image_detect_raw(FILE* stream, int64_t file_size, int32_t size_hint, uint8_t* out_raw);
bool disc_image_probe_raw(const char* path, uint8_t* out_raw);
const DiscRange* disc_image_find_range(const DiscImage* image, uint32_t lba);
