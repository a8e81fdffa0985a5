// Hunk decompressors of the CHD reader (internal to cdrom/).
#pragma once
#include <cstdint>
#include <vector>

#include "cdrom/chd_file.h"

bool chd_codec_supported(uint32_t codec);
// Decodes one compressed hunk of `dest_len` bytes. `scratch` is reused
// between calls for the CD codecs' separated sector and subcode streams.
ChdError chd_codec_decompress(uint32_t codec, const uint8_t* src, uint32_t src_len, uint8_t* dest,
                              uint32_t dest_len, std::vector<uint8_t>& scratch);
// Raw deflate (no zlib header), as every zlib-based CHD codec stores it.
bool chd_inflate_raw(const uint8_t* src, uint32_t src_len, uint8_t* dest, uint32_t dest_len);
// CRC-16/CCITT (initial 0xFFFF) as the CHD map and hunk checks use it.
uint16_t chd_crc16(const uint8_t* data, size_t len);
