// What start-up and the netplay front end ask of a disc image before a game
// runs: does it open, is it ISO 9660, its serial and region, whether it holds
// the expected serial, and the fingerprint of its table of contents, which a
// title's netplay requirement may pin down.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct DiscInspection {
  bool image_opened = false;
  bool has_iso9660 = false;
  std::string volume_id;
  std::string serial;  // "ABCD-12345" or empty
  std::string region;  // "PAL", "NTSC-U", "NTSC-J" or empty
  bool expected_serial_given = false;
  bool expected_serial_found = false;
  bool crc_computed = false;
  uint32_t crc32 = 0;
  bool crc_compare = false;
  bool crc_matches = false;
  bool mount_uses_cue = false;
  bool mount_fell_back = false;
  bool mount_found_cue = false;
  bool toc_opened = false;
  int32_t tracks = 0;
  uint32_t leadout = 0;
  std::string toc_fingerprint;  // 64 lowercase hex digits, or empty
  bool netplay_ok = true;
  std::string netplay_message;
  std::string error;
};

struct NetplayDiscRequirement {
  bool require_cue = false;
  int32_t required_tracks = 0;  // 0 or less: no check
  bool check_leadout = false;
  uint32_t required_leadout = 0;
  std::string required_fingerprint;  // empty: no check
};

DiscInspection disc_inspect_image(const std::string& path, const std::string& expected_serial, uint32_t expected_crc,
                                  bool compare_crc, bool compute_crc, const NetplayDiscRequirement* requirement);
void disc_netplay_check(DiscInspection& inspection, const NetplayDiscRequirement& requirement);
std::string disc_region_from_serial(const std::string& serial);
std::string disc_serial_from_text(const uint8_t* bytes, size_t length);
bool disc_bytes_contain(const uint8_t* bytes, size_t length, const std::string& text);
bool disc_text_equal(const std::string& a, const std::string& b);
