// Screenshots as PNG files of 8-bit RGB, rows Sub-filtered and deflated by
// zlib at its default level.
#pragma once
#include <cstdint>
#include <cstdio>

// Writes one chunk: length, type, data, CRC-32 over type and data.
void frame_png_chunk(FILE* f, const char type[4], const uint8_t* data, uint32_t length);
// rgb: width*3 bytes per row, rows top to bottom. Returns 1 when the whole
// file was written without a stream error. When the working buffers cannot be
// had nothing at all is written and 0 is returned.
int frame_write_png(FILE* f, const uint8_t* rgb, uint32_t width, uint32_t height);
