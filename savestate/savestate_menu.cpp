// Drawing of the save-state menu image.
#include <ctime>
#include <cstdio>
#include <cstring>

#include "input/host_keymap.h"
#include "savestate/savestate_menu.h"

#include "platform/font8x8.h"
#include "savestate/savestate_slots.h"

namespace {
// Kept between calls, since savestate_menu_render hands out a pointer to it instead of a copy.
// Pixel (x, y) sits at y * SAVESTATE_MENU_W + x.
uint32_t s_image[SAVESTATE_MENU_W * SAVESTATE_MENU_H];
uint32_t s_thumbs[SAVESTATE_SLOTS][SAVESTATE_THUMB_W * SAVESTATE_THUMB_H];
int s_thumb_present[SAVESTATE_SLOTS];

// Each colour has alpha FF. The SDL path blends the menu texture by alpha, so a lower value would
// let the picture behind show through.
enum : uint32_t {
  kBackground = 0xFF0F1118u,
  kBand = 0xFF171B25u,
  kAccent = 0xFFFFD24Du,
  kSubtitle = 0xFFB8BDC8u,
  kCaption = 0xFF7F8796u,
  kRowSelected = 0xFF2B2830u,
  kRow = 0xFF191D27u,
  kFrame = 0xFF303746u,
  kLabel = 0xFFE2E5EBu,
  kEmptyFill = 0xFF242A35u,
  kEmptyFrame = 0xFF3A4352u,
  kEmptyText = 0xFF707887u,
  kDateSelected = 0xFFFFFFFFu,
  kDate = 0xFFB2B8C2u,
  kIconCross = 0xFFD7DCE6u,
  kIconX = 0xFF5FA8FFu,
  kIconSquare = 0xFFFF7EB6u,
  kIconRing = 0xFFFF6B6Bu,
};


// Rectangles, frames and icons reach the image through this bounds check, so their callers may
// pass coordinates outside it.
void put(int x, int y, uint32_t c) {
  if (x >= 0 && y >= 0 && x < SAVESTATE_MENU_W && y < SAVESTATE_MENU_H) s_image[y * SAVESTATE_MENU_W + x] = c;
}

// Inclusive rectangle, clipped.
void fill(int x0, int y0, int x1, int y1, uint32_t c) {
  for (int y = y0; y <= y1; y++)
    for (int x = x0; x <= x1; x++) put(x, y, c);
}

// s is the slot and row its place on screen, 0 to 2. Rows are 108 pixels high and 114 apart, so
// row 2 covers y 286 to 393 and ends above the footer at 410.
void draw_slot(int s, int row) {
  const int y0 = 114 * row;
  const bool sel = s == savestate_menu_selected();
  fill(28, 58 + y0, 611, 165 + y0, sel ? kRowSelected : kRow);
  savestate_menu_draw_frame(28, 58 + y0, 584, 108, sel ? kAccent : kFrame);
  char text[32];
  snprintf(text, sizeof text, "SLOT %02d", s + 1);
  savestate_menu_draw_text(46, 76 + y0, text, sel ? kAccent : kLabel, 1);
  if (s_thumb_present[s]) {
    // Nearest-pixel enlargement from 128 x 96 to 136 x 102: column 135 reads source column 127 and
    // row 101 reads source row 95. The literal 128 is also the source stride, so it must agree
    // with SAVESTATE_THUMB_W. Alpha is forced to opaque.
    for (int j = 0; j < 102; j++)
      for (int i = 0; i < 136; i++)
        put(146 + i, 61 + y0 + j, s_thumbs[s][((j * 96) / 102) * 128 + (i * 128) / 136] | 0xFF000000u);
  } else {
    fill(146, 61 + y0, 146 + 135, 61 + y0 + 101, kEmptyFill);
    savestate_menu_draw_frame(146, 61 + y0, 136, 102, kEmptyFrame);
    savestate_menu_draw_text(197, 104 + y0, "NEW", kEmptyText, 1);
  }
  time_t when;
  // The date is looked up apart from the thumbnail, so a slot with a date but no readable
  // thumbnail shows both the date and the "NEW" box.
  if (savestate_slot_mtime(s, &when)) {
    struct tm local;
    localtime_r(&when, &local);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  } else {
    snprintf(text, sizeof text, "NEW SLOT");
  }
  savestate_menu_draw_text(306, 100 + y0, text, sel ? kDateSelected : kDate, 1);
  if (sel) savestate_menu_draw_text(524, 140 + y0, "SELECT", kAccent, 1);
}

// Paints from back to front, because later drawing simply overwrites earlier pixels. Thumbnails
// are fetched again for every slot, not just the three shown, which makes a redraw costly enough
// to be worth skipping.
void redraw() {
  fill(0, 0, SAVESTATE_MENU_W - 1, SAVESTATE_MENU_H - 1, kBackground);
  fill(0, 0, SAVESTATE_MENU_W - 1, 45, kBand);
  savestate_menu_draw_text(24, 14, "SAVE STATES", kAccent, 2);
  char key[64] = "";
  host_keymap_binding_text(HOST_ACTION_SAVE_STATE_MENU, key, sizeof key);
  char text[96];
  snprintf(text, sizeof text, "%s MENU", key[0] ? key : "F7");
  savestate_menu_draw_text(432, 18, text, kSubtitle, 1);
  for (int s = 0; s < SAVESTATE_SLOTS; s++)
    s_thumb_present[s] = savestate_read_thumbnail(s, s_thumbs[s], SAVESTATE_THUMB_W, SAVESTATE_THUMB_H);
  const int sel = savestate_menu_selected();
  // Keeps the selection in the middle row except at the ends: slot 5 gives first 4, slot 0 gives 0
  // and slot 11 gives 9. The limit of 10 keeps first + 2 within twelve slots.
  const int first = (sel < 1 ? 1 : sel > 10 ? 10 : sel) - 1;
  snprintf(text, sizeof text, "%02d-%02d / %02d", first + 1, first + 3, SAVESTATE_SLOTS);
  savestate_menu_draw_text(24, 42, text, kCaption, 1);
  for (int r = 0; r < 3; r++) draw_slot(first + r, r);
  fill(0, 410, SAVESTATE_MENU_W - 1, SAVESTATE_MENU_H - 1, kBand);
  savestate_menu_draw_icon(32, 'd');
  savestate_menu_draw_text(56, 428, "SLOT", kLabel, 1);
  savestate_menu_draw_icon(132, 'x');
  savestate_menu_draw_text(156, 428, "LOAD", kLabel, 1);
  savestate_menu_draw_icon(230, 's');
  savestate_menu_draw_text(254, 428, "SAVE", kLabel, 1);
  savestate_menu_draw_icon(328, 'o');
  savestate_menu_draw_text(352, 428, "BACK", kLabel, 1);
  savestate_menu_draw_text(32, 454, "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK", kSubtitle, 1);
  // Comes last, so later renders reuse the finished image until the selection changes or the menu
  // is invalidated.
  savestate_menu_mark_drawn();
}
}  // namespace

void savestate_menu_draw_text(int x, int y, const char* text, uint32_t colour, int scale) {
  font8x8_draw_text(s_image, SAVESTATE_MENU_W, SAVESTATE_MENU_H, x, y, text, colour, scale);
}

void savestate_menu_draw_frame(int x, int y, int width, int height, uint32_t colour) {
  // Without this test a width of 0 would still draw two vertical lines, at x and x - 1.
  if (width <= 0 || height <= 0) return;
  fill(x, y, x + width - 1, y, colour);
  fill(x, y + height - 1, x + width - 1, y + height - 1, colour);
  fill(x, y, x, y + height - 1, colour);
  fill(x + width - 1, y, x + width - 1, y + height - 1, colour);
}

void savestate_menu_draw_icon(int x, char kind) {
  const int y = 424;  // on the footer text row
  switch (kind) {
    case 'd':  // directional cross
      fill(x + 6, y, x + 10, y + 16, kIconCross);
      fill(x, y + 6, x + 16, y + 10, kIconCross);
      break;
    case 'x':  // diagonal cross, two pixels thick
      for (int i = 0; i < 17; i++) {
        fill(x + i, y + i, x + i + 1, y + i, kIconX);
        fill(x + 15 - i, y + i, x + 16 - i, y + i, kIconX);
      }
      break;
    case 's':  // hollow square
      // Two nested one-pixel frames make a border two pixels thick.
      savestate_menu_draw_frame(x + 1, y + 1, 15, 15, kIconSquare);
      savestate_menu_draw_frame(x + 2, y + 2, 13, 13, kIconSquare);
      break;
    case 'o':  // ring of radius 8
      for (int j = -8; j <= 8; j++)
        for (int i = -8; i <= 8; i++) {
          const int d = i * i + j * j;
          // Compares squared distances to avoid a root. Along an axis, offsets 7 and 8 (49 and 64)
          // pass while 6 (36) does not.
          if (d <= 64 && d >= 42) put(x + 8 + i, y + 8 + j, kIconRing);
        }
      break;
    default: break;
  }
}

// Each output pointer may be null and is then skipped. The pixels stay owned by this file and must
// not be freed.
int savestate_menu_render(const uint32_t** pixels, int* width, int* height) {
  if (!savestate_menu_is_open()) {
    if (pixels) *pixels = nullptr;
    if (width) *width = 0;
    if (height) *height = 0;
    return 0;
  }
  if (savestate_menu_needs_redraw()) redraw();
  if (pixels) *pixels = s_image;
  if (width) *width = SAVESTATE_MENU_W;
  if (height) *height = SAVESTATE_MENU_H;
  return 1;
}
