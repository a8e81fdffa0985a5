// The 8x8 bitmap font of the host's own pictures: " " to "Z" (lower case is
// drawn as upper case, anything else as "?").
#pragma once
#include <cstdint>

// Draws text into a width x height image of 32-bit pixels, each glyph pixel a
// scale x scale block, clipped to the image.
void font8x8_draw_text(uint32_t* image, int width, int height, int x, int y, const char* text, uint32_t colour,
                       int scale);
