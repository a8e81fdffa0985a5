// PS-X EXE images: the 2048-byte header, the payload and the optional guard
// record, parsed and checked with a precise text for every way an image can
// be unusable.
//
// Operations return an executable (or true) on success and nothing (or
// false) on failure, with the reason in `error`. A success may still carry a
// warning in `error` (an entry point outside the loaded range); an empty
// `error` means no warning. Nothing is printed here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr size_t kExeHeaderSize = 2048;
constexpr size_t kExeMinFileSize = kExeHeaderSize + 4;

// Header word offsets (32-bit little-endian).
constexpr uint32_t kExeEntryOffset = 0x10;
constexpr uint32_t kExeLoadAddressOffset = 0x18;
constexpr uint32_t kExeTextSizeOffset = 0x1C;
constexpr uint32_t kExeBssAddressOffset = 0x28;
constexpr uint32_t kExeBssSizeOffset = 0x2C;
// Guard record: the tag "VELDGRD1" at 2016 and its data length at 2024.
constexpr uint32_t kExeGuardTagOffset = 2016;
constexpr uint32_t kExeGuardLenOffset = 2024;

struct PsxExe {
  uint8_t header[kExeHeaderSize];
  std::vector<uint8_t> payload;  // text-size bytes after the header
  uint32_t exe_guard_len;        // guard data length when the record is valid, else 0
  bool valid;
};

// Little-endian word of a 2048-byte header at a byte offset (offset + 4 <= 2048).
uint32_t exe_header_word(const uint8_t* header, uint32_t offset);
inline uint32_t exe_entry(const PsxExe& e) { return exe_header_word(e.header, kExeEntryOffset); }
inline uint32_t exe_load_address(const PsxExe& e) {
  return exe_header_word(e.header, kExeLoadAddressOffset);
}
inline uint32_t exe_text_size(const PsxExe& e) {
  return exe_header_word(e.header, kExeTextSizeOffset);
}
inline uint32_t exe_bss_address(const PsxExe& e) {
  return exe_header_word(e.header, kExeBssAddressOffset);
}
inline uint32_t exe_bss_size(const PsxExe& e) {
  return exe_header_word(e.header, kExeBssSizeOffset);
}

// Reads the file and parses it.
std::optional<PsxExe> exe_load_file(const char* path, std::string& error);
// Parses a buffer that holds a whole file.
std::optional<PsxExe> exe_parse(const uint8_t* data, size_t size, std::string& error);
// Checks a 2048-byte header; true also when only a warning was produced.
bool exe_header_validate(const uint8_t* header, std::string& error);
// Checks the header and the payload (sizes, BSS placement) against each other.
bool exe_payload_check(const PsxExe& exe, std::string& error);
// The guard length when the header's guard record is valid for a payload of
// payload_len bytes, else 0.
uint32_t exe_guard_trailer(const uint8_t* header, size_t payload_len);
