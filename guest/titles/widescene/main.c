/* Wide Scene: a small test title for the widescreen and draw-distance
   tables. A 3D scene (GTE-projected triangles: one in the middle, one the
   scene culls just past the 4:3 right edge, one beyond the draw distance)
   under a text HUD, then a 2D screen. Each scene holds its still picture
   until a host test releases it (the status block's release word) or for
   1200 frames at most; the run then ends by returning to the BIOS. When
   the host test asks for them (the status block's extra word) more scenes
   follow the 2D screen, for the automatic widescreen gate: 3D gameplay
   whose ground reaches far past the 4:3 edges under a HUD sprite queued
   through the title's sprite routine; an in-game movie the MDEC decodes
   into a panel over that same world; the gameplay again; and a 2D menu
   whose backdrop covers exactly the 4:3 picture. When asked (bit 1 of the
   extra word) a 24-bit still picture is shown next while the same
   gameplay is drawn behind it, and the gameplay once more. The movie and
   the menu stop moving after their first frames, so every scene ends on a
   still picture that a host test finds the same however long it holds. */
#include "guest/titles/firstlight/fl.h"

int ws_edge_visible(s32 screen_x);
int ws_near_enough(s32 depth);

#define SCENE_MIN_FRAMES 60
#define SCENE_MAX_FRAMES 1200

/* What a host test reads, at a fixed address; `scene` is also the word the
   title's game.toml names as its gameplay state (1 = the 3D scene). */
typedef struct WideStatus {
  u32 magic; /* "WSCN" */
  u32 scene; /* 1 3D, 2 2D, 3 done; with extra 4 gameplay, 5 movie, 6 gameplay, 7 menu,
                with its bit 1 also 8 the 24-bit picture, 9 gameplay */
  u32 frame;
  u32 drawn;   /* objects the 3D scene drew in its last frame */
  u32 release; /* written by a host test: 1 ends the 3D scene, 2 the 2D one */
  u32 extra;   /* written by a host test: non-zero adds the scenes 4 to 7, bit 1 also 8 and 9 */
  u32 anchor;  /* the HUD sprite's anchor word (the sprite tag reads it) */
} WideStatus;
#define wide_status ((volatile WideStatus*)0x801F0000u)

#define GTE_RTPS() __asm__ volatile("nop\n\tnop\n\t.word 0x4A180001")
#define MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r ::"r"(v))
#define CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r ::"r"(v))
#define MFC2(v, r) __asm__ volatile("mfc2 %0, $" #r "\n\tnop" : "=r"(v))

typedef struct Object {
  s32 x, y, z, size;
  u32 rgb;
} Object;

/* The edge object lies at screen X 350 by the scene's own projection:
   culled at 4:3, inside the picture once squashed for 16:9. */
static const Object objects[3] = {
    {0, 60, 1000, 60, 0xE04040},
    {792, 0, 1000, 60, 0x40E040},
    {0, -400, 3000, 240, 0x4060F0},
};

static void projection(void) {
  /* Identity rotation, no translation. */
  CTC2(4096, 0);
  CTC2(0, 1);
  CTC2(4096, 2);
  CTC2(0, 3);
  CTC2(4096, 4);
  CTC2(0, 5);
  CTC2(0, 6);
  CTC2(0, 7);
  CTC2((u32)(SCREEN_W / 2) << 16, 24);
  CTC2((u32)(SCREEN_H / 2) << 16, 25);
  CTC2(240, 26);
}

static u32 project(s32 x, s32 y, s32 z) {
  MTC2(((u32)(u16)y << 16) | (u16)x, 0);
  MTC2((u32)z, 1);
  GTE_RTPS();
  u32 sxy;
  MFC2(sxy, 14);
  return sxy;
}

static u32 draw_object(const Object* o) {
  s32 screen_x = SCREEN_W / 2 + o->x * 240 / o->z;
  if (!ws_edge_visible(screen_x) || !ws_near_enough(o->z)) return 0;
  u32 v[3] = {project(o->x - o->size, o->y + o->size, o->z), project(o->x + o->size, o->y + o->size, o->z),
              project(o->x, o->y - o->size, o->z)};
  s16 xy[6];
  for (u32 i = 0; i < 3; i++) {
    xy[i * 2] = (s16)(v[i] & 0xFFFF);
    xy[i * 2 + 1] = (s16)(v[i] >> 16);
  }
  u32 rgb[3] = {o->rgb, o->rgb, 0xFFFFFF};
  draw_tri_gouraud(10, xy, rgb);
  return 1;
}

/* A host test waits for a scene and a frame of it: the frame word is
   cleared before the scene is named, so the previous scene's last frame
   never reads as this one's. */
static void enter_scene(u32 scene) {
  wide_status->frame = 0;
  wide_status->scene = scene;
}

static int held(u32 f, u32 scene) {
  return f < SCENE_MIN_FRAMES || (wide_status->release < scene && f < SCENE_MAX_FRAMES);
}

static void hud(void) {
  draw_text(0, 8, 8, 0x808080, "SCORE 0042");
  draw_text(0, 264, 8, 0x808080, "HI 99");
  draw_text(0, 136, 224, 0x808080, "WIDE");
}

/* The title's message printer: its argument is Shift-JIS text (a
   translation hooks in at this call). */
__attribute__((noinline)) void ws_say(const char* text) { printf("widescene: say %s\n", text); }

/* Shows Shift-JIS text with the title's ASCII font: full-width letters,
   digits and the space map to their ASCII glyphs, anything else (kana) has
   no glyph and is left blank. The message is first copied into a buffer
   with the kernel's memcpy, as games fill their message buffers; a
   translation swaps the source at that call, so the screen shows it. */
#define GREETING_X 120
#define GREETING_Y 140
__attribute__((noinline)) void ws_show(const char* sjis) {
  char text[16];
  u32 len = 0;
  while (sjis[len] && len < sizeof text - 1) len++;
  memcpy(text, sjis, len);
  text[len] = 0;
  char line[16];
  u32 n = 0;
  for (const u8* s = (const u8*)text; s[0] && s[1] && n < sizeof line - 1; s += 2) {
    u32 c = ((u32)s[0] << 8) | s[1];
    char a = ' ';
    if (c >= 0x8260 && c <= 0x8279) a = (char)('A' + (c - 0x8260));
    else if (c >= 0x8281 && c <= 0x829A) a = (char)('A' + (c - 0x8281));
    else if (c >= 0x824F && c <= 0x8258) a = (char)('0' + (c - 0x824F));
    line[n++] = a;
  }
  line[n] = 0;
  draw_text(0, GREETING_X, GREETING_Y, 0x808080, line);
}

/* "あいう" in Shift-JIS. */
static const char greeting[] = "\x82\xa0\x82\xa2\x82\xa4";

/* The title's HUD sprite routine: queues a sprite packet (a0) for the OT.
   The game.toml names it as the routine that queues HUD sprites. */
__attribute__((noinline)) void ws_hud_sprite(u32* packet) { wide_status->anchor = 8 + (packet[0] & 0xFF); }

static void flat_tri(u32 z, s32 x0, s32 y0, s32 x1, s32 y1, s32 x2, s32 y2, u32 rgb) {
  u32* p = prim_alloc(z, 4);
  p[0] = 0x20000000u | (rgb & 0xFFFFFFu);
  p[1] = ((u32)(y0 & 0xFFFF) << 16) | (u32)(x0 & 0xFFFF);
  p[2] = ((u32)(y1 & 0xFFFF) << 16) | (u32)(x1 & 0xFFFF);
  p[3] = ((u32)(y2 & 0xFFFF) << 16) | (u32)(x2 & 0xFFFF);
}

/* A HUD box queued through the sprite routine. */
static void hud_box(s32 x, s32 y, u32 rgb) {
  u32* p = prim_alloc(0, 3);
  p[0] = 0x60000000u | (rgb & 0xFFFFFFu);
  p[1] = ((u32)(y & 0xFFFF) << 16) | (u32)(x & 0xFFFF);
  p[2] = (16u << 16) | 16u;
  ws_hud_sprite(p);
}

/* Gameplay: a ground of GTE-projected strips from far left to far right of
   the 4:3 picture (the world goes on past its edges), the HUD box. */
static void world(void) {
  for (s32 i = 0; i < 4; i++) {
    s32 z = 800 + i * 300, y = 120 + i * 20;
    u32 v[3] = {project(-1600, y, z), project(1600, y, z), project(0, y - 90, z)};
    s16 xy[6];
    for (u32 k = 0; k < 3; k++) {
      xy[k * 2] = (s16)(v[k] & 0xFFFF);
      xy[k * 2 + 1] = (s16)(v[k] >> 16);
    }
    u32 rgb[3] = {0x206020u + (u32)i * 0x100800u, 0x206020u, 0x40A040u};
    draw_tri_gouraud(20 + (u32)i, xy, rgb);
  }
}

static void gameplay_frame(void) {
  frame_begin(0x102030);
  world();
  hud_box(16, 16, 0xE0E020);
  draw_text(0, 40, 20, 0x808080, "PLAY");
  frame_end();
}

/* The in-game movie: each frame the MDEC decodes 8x6 macroblocks (flat
   colour blocks, a pattern that moves with the frame) to 15-bit pixels,
   the title uploads them as a texture and shows it in a panel over the
   world, which keeps being drawn around it. */
#define MOVIE_MB_W 8
#define MOVIE_MB_H 6
#define MOVIE_TX 768
#define MOVIE_TY 256
#define MOVIE_X ((SCREEN_W - MOVIE_MB_W * 16) / 2)
#define MOVIE_Y 64
/* Frames the movie's pattern moves; it then shows its last frame, still decoded every frame. */
#define MOVIE_MOVING 32

/* The IDCT basis (cosines scaled by 2^15, the first row by 1/sqrt 2). */
static const u16 idct_table[64] = {
    0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82,
    0x7D8A, 0x6A6E, 0x471D, 0x18F9, 0xE707, 0xB8E3, 0x9592, 0x8276,
    0x7642, 0x30FC, 0xCF04, 0x89BE, 0x89BE, 0xCF04, 0x30FC, 0x7642,
    0x6A6E, 0xE707, 0x8276, 0xB8E3, 0x471D, 0x7D8A, 0x18F9, 0x9592,
    0x5A82, 0xA57E, 0xA57E, 0x5A82, 0x5A82, 0xA57E, 0xA57E, 0x5A82,
    0x471D, 0x8276, 0x18F9, 0x6A6E, 0x9592, 0xE707, 0x7D8A, 0xB8E3,
    0x30FC, 0x89BE, 0x7642, 0xCF04, 0xCF04, 0x7642, 0x89BE, 0x30FC,
    0x18F9, 0xB8E3, 0x6A6E, 0x8276, 0x7D8A, 0x9592, 0x471D, 0xE707,
};

static void movie_tables(void) {
  MDEC_CTRL = 0x80000000u; /* reset */
  MDEC_CMD = 0x40000000u;  /* quantisation: one table for luma and chroma, all 2 */
  for (u32 i = 0; i < 16; i++) MDEC_CMD = 0x02020202u;
  MDEC_CMD = 0x60000000u; /* the IDCT table */
  for (u32 i = 0; i < 32; i++) MDEC_CMD = (u32)idct_table[i * 2] | ((u32)idct_table[i * 2 + 1] << 16);
}

/* One DC-only block: its DC value (quant scale 1) and the end code. */
static u32 flat_block(s32 dc) { return (1u << 10) | ((u32)dc & 0x3FFu) | (0xFE00u << 16); }

static void movie_decode(u32 f) {
  static u32 pixels[128];
  for (u32 my = 0; my < MOVIE_MB_H; my++)
    for (u32 mx = 0; mx < MOVIE_MB_W; mx++) {
      s32 phase = (s32)((mx + my + (f < MOVIE_MOVING ? f : MOVIE_MOVING) / 4) % 8);
      MDEC_CMD = 0x38000006u; /* decode 6 words to 15-bit colour */
      MDEC_CMD = flat_block(phase * 30 - 100); /* Cr */
      MDEC_CMD = flat_block(100 - phase * 30); /* Cb */
      for (u32 y = 0; y < 4; y++) MDEC_CMD = flat_block(phase * 40 - 140 + (s32)y * 12);
      for (u32 i = 0; i < 128; i++) pixels[i] = MDEC_CMD;
      gpu_upload(MOVIE_TX + mx * 16, MOVIE_TY + my * 16, 16, 16, pixels);
    }
}

static void movie_frame(u32 f) {
  frame_begin(0x102030);
  movie_decode(f);
  draw_sprite(2, MOVIE_X, MOVIE_Y, MOVIE_MB_W * 16, MOVIE_MB_H * 16, 0, 0, tpage(MOVIE_TX, MOVIE_TY, 2, 0), 0,
              0x808080);
  world();
  hud_box(16, 16, 0xE0E020);
  draw_text(0, 40, 20, 0x808080, "MOVIE");
  frame_end();
}

/* The menu: a textured backdrop covering exactly the 4:3 picture, banners
   that run past both edges, a cursor queued through the sprite routine. */
#define MENU_MOVING 60
static void menu_frame(u32 f) {
  frame_begin(0x000000);
  hud_box(96, 100 + (s32)(((f < MENU_MOVING ? f : MENU_MOVING) / 30) % 3) * 20, 0xE0E0E0);
  draw_text(0, 120, 104, 0x808080, "START");
  draw_text(0, 120, 124, 0x808080, "OPTIONS");
  draw_text(0, 120, 144, 0x808080, "QUIT");
  for (s32 i = 0; i < 4; i++)
    flat_tri(10, -80, 40 + i * 8, 400, 40 + i * 8, 160, 46 + i * 8, 0x303080);
  draw_sprite(40, 0, 0, SCREEN_W, SCREEN_H, 0, 0, tpage(FONT_TX, FONT_TY, 0, 0),
              clut(FONT_CLUT_X, FONT_CLUT_Y), 0x404040);
  frame_end();
}

/* The 24-bit still picture: 320x240 pixels of three bytes each (480 VRAM
   words a line) beside the drawing buffers, a gradient no 15-bit picture
   can show. */
#define DEEP_X 320
#define DEEP_Y 256
#define DEEP_WORDS 480

static void deep_picture(void) {
  static u16 row[DEEP_WORDS];
  u8* b = (u8*)row;
  for (u32 y = 0; y < SCREEN_H; y++) {
    for (u32 x = 0; x < SCREEN_W; x++) {
      b[x * 3] = (u8)(x * 255 / (SCREEN_W - 1));
      b[x * 3 + 1] = (u8)y;
      b[x * 3 + 2] = (u8)((x + y) * 3);
    }
    gpu_upload(DEEP_X, DEEP_Y + y, DEEP_WORDS, 1, row);
  }
}

/* A gameplay frame drawn as usual behind the 24-bit picture, which stays
   the display throughout: showing the drawn buffer first, as frame_end does,
   would let a screenshot taken between the two display starts see it. */
static void deep_frame(void) {
  frame_begin(0x102030);
  world();
  hud_box(16, 16, 0xE0E020);
  draw_text(0, 40, 20, 0x808080, "PLAY");
  frame_draw();
  vblank_wait();
  GP1 = 0x05000000u | DEEP_X | (DEEP_Y << 10);
}

int main(void) {
  printf("widescene: start\n");
  ws_say(greeting);
  gpu_init();
  gte_enable();
  projection();
  wide_status->release = 0;
  wide_status->extra = 0;
  wide_status->magic = 0x4E435357u;
  enter_scene(1);
  for (u32 f = 0; held(f, 1); f++) {
    wide_status->frame = f;
    frame_begin(0x203040);
    u32 drawn = 0;
    for (u32 i = 0; i < 3; i++) drawn += draw_object(&objects[i]);
    hud();
    frame_end();
    wide_status->drawn = drawn;
  }
  printf("widescene: 3d drew %u objects\n", wide_status->drawn);
  enter_scene(2);
  for (u32 f = 0; held(f, 2); f++) {
    wide_status->frame = f;
    frame_begin(0x402020);
    draw_rect(20, 40, 40, 240, 160, 0x806040);
    draw_text(0, 120, 116, 0x808080, "2D SCREEN");
    ws_show(greeting);
    frame_end();
  }
  if (wide_status->extra) {
    enter_scene(4);
    for (u32 f = 0; held(f, 4); f++) {
      wide_status->frame = f;
      gameplay_frame();
    }
    enter_scene(5);
    movie_tables();
    for (u32 f = 0; held(f, 5); f++) {
      wide_status->frame = f;
      movie_frame(f);
    }
    enter_scene(6);
    for (u32 f = 0; held(f, 6); f++) {
      wide_status->frame = f;
      gameplay_frame();
    }
    enter_scene(7);
    for (u32 f = 0; held(f, 7); f++) {
      wide_status->frame = f;
      menu_frame(f);
    }
  }
  if (wide_status->extra & 2) {
    deep_picture();
    GP1 = 0x08000011u; /* 320x240, NTSC, 24-bit */
    enter_scene(8);
    for (u32 f = 0; held(f, 8); f++) {
      wide_status->frame = f;
      deep_frame();
    }
    GP1 = 0x08000001u; /* back to 15-bit */
    enter_scene(9);
    for (u32 f = 0; held(f, 9); f++) {
      wide_status->frame = f;
      gameplay_frame();
    }
  }
  enter_scene(3);
  printf("widescene: done\n");
  return 0;
}
