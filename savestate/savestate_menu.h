// The in-game save-state menu: three of the twelve slots at a time with their
// thumbnails and dates, drawn in software into one 640 x 480 image and only
// when something changed. The frame hook handles the keys.
#pragma once
#include <cstdint>

struct SDL_Renderer;

enum : int { SAVESTATE_MENU_W = 640, SAVESTATE_MENU_H = 480 };

// Opens or closes the menu and selects a slot (clamped to 0..11); returns the
// slot selected.
int savestate_menu_set(int open, int slot);
void savestate_menu_invalidate();
int savestate_menu_is_open();
int savestate_menu_selected();
// Whether the image must be drawn again before it is shown.
int savestate_menu_needs_redraw();
void savestate_menu_mark_drawn();

// The image (0xAARRGGBB, rows from the top) while the menu is open, redrawn
// first when needed; 0 with null and 0 x 0 when closed.
int savestate_menu_render(const uint32_t** pixels, int* width, int* height);
// Drawing into the image, clipped to it.
void savestate_menu_draw_text(int x, int y, const char* text, uint32_t colour, int scale);
void savestate_menu_draw_frame(int x, int y, int width, int height, uint32_t colour);
// Footer pictograms: 'd' directional cross, 'x' cross, 's' square, 'o' ring.
void savestate_menu_draw_icon(int x, char kind);

// Draws the bottom host overlay and the menu over an SDL renderer's output
// (the software present path).
void savestate_menu_present_sdl(SDL_Renderer* renderer);
struct SavestateMenuTexture;
void savestate_menu_blit_sdl(SDL_Renderer* renderer, SavestateMenuTexture* cache, const uint32_t* pixels, int width,
                             int height, int y, int out_width, int out_height);
