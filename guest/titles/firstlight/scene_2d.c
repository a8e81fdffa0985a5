/* 2D: text from the font texture, sprites from 4-, 8- and 15-bit textures,
   flat rectangles, gouraud lines and a triangle, and the four
   semi-transparency modes over a striped background. */
#include "guest/titles/firstlight/fl.h"

static u16 texbuf[64 * 64];

static u16 rgb15(u32 r, u32 g, u32 b) { return (u16)((r & 31) | ((g & 31) << 5) | ((b & 31) << 10)); }

/* 16-step colour wheel used by the palettes. */
static u16 wheel(u32 i) {
  i &= 15;
  u32 s = (i % 6) * 6;
  switch (i / 6 + (i % 3)) {
    case 0: return rgb15(31, s, 4);
    case 1: return rgb15(31 - s, 31, 4);
    case 2: return rgb15(4, 31, s);
    case 3: return rgb15(4, 31 - s, 31);
    default: return rgb15(s, 4, 31);
  }
}

void textures_make(void) {
  /* 4-bit: 32x32, four pixels per halfword. */
  for (u32 y = 0; y < 32; y++)
    for (u32 x = 0; x < 32; x += 4) {
      u32 hw = 0;
      for (u32 k = 0; k < 4; k++) {
        u32 px = x + k;
        u32 idx = (((px >> 2) ^ (y >> 2)) & 1) ? ((px + y) >> 2) & 15 : 0;
        hw |= idx << (k * 4);
      }
      texbuf[y * 8 + x / 4] = (u16)hw;
    }
  gpu_upload(TEX4_TX, TEX4_TY, 8, 32, texbuf);
  for (u32 i = 0; i < 16; i++) texbuf[i] = i == 0 ? 0 : wheel(i);
  gpu_upload(TEX4_CLUT_X, TEX4_CLUT_Y, 16, 1, texbuf);

  /* 8-bit: 32x32 rings, two pixels per halfword, and a 256-entry ramp. */
  for (u32 y = 0; y < 32; y++)
    for (u32 x = 0; x < 32; x += 2) {
      s32 dx0 = (s32)x - 16, dx1 = (s32)x - 15, dy = (s32)y - 16;
      u32 a = (u32)(dx0 * dx0 + dy * dy) & 255, b = (u32)(dx1 * dx1 + dy * dy) & 255;
      texbuf[y * 16 + x / 2] = (u16)(a | (b << 8));
    }
  gpu_upload(TEX8_TX, TEX8_TY, 16, 32, texbuf);
  for (u32 i = 0; i < 256; i++) texbuf[i] = rgb15(i >> 3, (i * 3) >> 3, 31 - (i >> 3)) | 0x8000u;
  gpu_upload(TEX8_CLUT_X, TEX8_CLUT_Y, 256, 1, texbuf);

  /* 15-bit: 64x64 gradient with a border, also the cube's faces. */
  for (u32 y = 0; y < 64; y++)
    for (u32 x = 0; x < 64; x++) {
      int edge = x < 3 || y < 3 || x > 60 || y > 60;
      int mark = (x >= 24 && x < 40 && y >= 24 && y < 40);
      texbuf[y * 64 + x] = edge ? rgb15(31, 31, 31) : mark ? rgb15(31, 24, 0) : rgb15(x / 2, y / 2, 31 - x / 2);
    }
  gpu_upload(TEX15_TX, TEX15_TY, 64, 64, texbuf);
}

static void enter(void) { textures_make(); }

static int frame(u32 t, u32 buttons, u32 pressed) {
  (void)buttons;
  (void)pressed;
  draw_text(2, 8, 20, 0x808080, "TEXT FROM A 4-BIT FONT TEXTURE");
  draw_text(2, 8, 30, 0x40A0FF, "0123456789 !?#%&*+-=/()[]<>@");

  /* Sprites from each texture depth. */
  draw_text(2, 8, 46, 0x808080, "4-BIT   8-BIT   15-BIT");
  draw_sprite(4, 8, 56, 32, 32, 0, 0, tpage(TEX4_TX, TEX4_TY, 0, 0), clut(TEX4_CLUT_X, TEX4_CLUT_Y), 0x808080);
  draw_sprite(4, 72, 56, 32, 32, 0, 0, tpage(TEX8_TX, TEX8_TY, 1, 0), clut(TEX8_CLUT_X, TEX8_CLUT_Y), 0x808080);
  draw_sprite(4, 136, 56, 32, 32, 16, 16, tpage(TEX15_TX, TEX15_TY, 2, 0), 0, 0x808080);
  /* A tinted copy that travels with time. */
  draw_sprite(3, 8 + (s32)(t % 120), 96, 32, 32, 0, 0, tpage(TEX8_TX, TEX8_TY, 1, 0),
              clut(TEX8_CLUT_X, TEX8_CLUT_Y), 0x40C080);

  /* Flat rectangles. */
  static const u32 colours[5] = {0x0000FF, 0x00FF00, 0xFF0000, 0x00FFFF, 0xFFFFFF};
  for (u32 i = 0; i < 5; i++) draw_rect(5, 196 + (s32)i * 24, 56, 20, 32, colours[i]);

  /* Semi-transparency: each mode over light and dark stripes. */
  static const char* const modes[4] = {"AVG", "ADD", "SUB", "+1/4"};
  for (u32 abr = 0; abr < 4; abr++) {
    draw_text(2, 8 + (s32)abr * 48, 138, 0x808080, modes[abr]);
    draw_rect_semi(6, 8 + (s32)abr * 48, 150, 40, 32, 0x3060E0, abr);
  }
  for (u32 i = 0; i < 12; i++) draw_rect(8, 8 + (s32)i * 16, 146, 8, 40, 0xC0C0C0);

  /* Gouraud lines: a fan turning with time, and a triangle. */
  s32 cx = 256, cy = 140;
  for (u32 i = 0; i < 12; i++) {
    u32 a = (i * 4096 / 12 + t * 8) & 4095;
    draw_line(5, cx, cy, cx + isin(a) * 36 / 4096, cy + icos(a) * 36 / 4096, 0xFFFFFF, 0xFF0000 >> (i & 8));
  }
  static const s16 tri[6] = {180, 232, 312, 232, 246, 192};
  static const u32 tri_rgb[3] = {0x0000FF, 0x00FF00, 0xFF0000};
  draw_tri_gouraud(7, tri, tri_rgb);
  return 0;
}

static void leave(void) {}

const Scene scene_2d = {"2D", enter, frame, leave};
