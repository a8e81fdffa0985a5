/* 3D: a textured cube turning in front of a light. The GTE transforms and
   projects each face (RTPT for three corners, RTPS for the fourth), rejects
   faces turned away (NCLIP), sorts them into the ordering table (AVSZ4) and
   lights them from their normals (NCDS). */
#include "guest/titles/firstlight/fl.h"

void textures_make(void);

#define GTE_RTPS() __asm__ volatile("nop\n\tnop\n\t.word 0x4A180001")
#define GTE_RTPT() __asm__ volatile("nop\n\tnop\n\t.word 0x4A280030")
#define GTE_NCLIP() __asm__ volatile("nop\n\tnop\n\t.word 0x4B400006")
#define GTE_AVSZ4() __asm__ volatile("nop\n\tnop\n\t.word 0x4B68002E")
#define GTE_NCDS() __asm__ volatile("nop\n\tnop\n\t.word 0x4AE80413")
#define MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r ::"r"(v))
#define CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r ::"r"(v))
#define MFC2(v, r) __asm__ volatile("mfc2 %0, $" #r "\n\tnop" : "=r"(v))

#define S 90
static const s16 corners[8][3] = {
    {-S, -S, -S}, {S, -S, -S}, {-S, S, -S}, {S, S, -S}, {-S, -S, S}, {S, -S, S}, {-S, S, S}, {S, S, S},
};
/* Corners in "Z" order (0,1,2 then 1,3,2 as the GPU splits a quad) and the
   outward normal in Q12. */
static const u8 faces[6][4] = {
    {0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 6, 2}, {1, 5, 3, 7}, {4, 5, 0, 1}, {2, 3, 6, 7},
};
static const s16 normals[6][3] = {
    {0, 0, -4096}, {0, 0, 4096}, {-4096, 0, 0}, {4096, 0, 0}, {0, -4096, 0}, {0, 4096, 0},
};
static const u32 face_tint[6] = {0x808080, 0x80A0FF, 0xFF8080, 0x80FF80, 0xFFFF80, 0x80FFFF};

static u32 drawn_faces;

static u32 pack(s32 lo, s32 hi) { return ((u32)(u16)lo) | ((u32)(u16)hi << 16); }

static void enter(void) {
  textures_make();
  /* Projection: screen centre, focal distance, OT depth scale, no fog. */
  CTC2((u32)(SCREEN_W / 2) << 16, 24);
  CTC2((u32)(SCREEN_H / 2) << 16, 25);
  CTC2(240, 26);
  CTC2(0, 27);
  CTC2(0, 28);
  CTC2(256 * 4 / 3, 29);
  CTC2(256, 30);
  /* Light 1 white (the first column of the light colour matrix), ambient a
     quarter. */
  CTC2(pack(4096, 0), 16);
  CTC2(pack(0, 4096), 17);
  CTC2(pack(0, 0), 18);
  CTC2(pack(4096, 0), 19);
  CTC2(0, 20);
  CTC2(1024, 13);
  CTC2(1024, 14);
  CTC2(1024, 15);
  CTC2(0, 21);
  CTC2(0, 22);
  CTC2(0, 23);
}

/* The cube at time t plus frac/65536 of a frame, and the scene's lines. */
static u32 draw(u32 t, u32 frac) {
  /* Chosen so that the still picture (t = 90) shows three faces. */
  const int slow = (title_status->options & OPTION_SLOW_CUBE) != 0;
  s32 ay = (s32)(t * 24 + 2400 + (frac * 24 >> 16)), ax = (s32)(t * 14 + 2500 + (frac * 14 >> 16));
  if (slow) {
    ay = (s32)(t * 6 + 2400 + (frac * 6 >> 16));
    ax = (s32)(t * 3 + 2500 + (frac * 3 >> 16));
  }
  s32 sy = isin(ay), cy = icos(ay), sx = isin(ax), cx = icos(ax);
  /* R = Ry * Rx in Q12. */
  s32 r[3][3] = {
      {cy, (sy * sx) >> 12, (sy * cx) >> 12},
      {0, cx, -sx},
      {-sy, (cy * sx) >> 12, (cy * cx) >> 12},
  };
  CTC2(pack(r[0][0], r[0][1]), 0);
  CTC2(pack(r[0][2], r[1][0]), 1);
  CTC2(pack(r[1][1], r[1][2]), 2);
  CTC2(pack(r[2][0], r[2][1]), 3);
  CTC2((u32)r[2][2], 4);
  CTC2(0, 5);
  CTC2(0, 6);
  CTC2(520, 7);
  /* Light from the upper left front, taken into object space (L * R). */
  static const s32 light[3] = {-2365, -2365, -2365};
  s32 l[3];
  for (int j = 0; j < 3; j++) l[j] = (light[0] * r[0][j] + light[1] * r[1][j] + light[2] * r[2][j]) >> 12;
  CTC2(pack(l[0], l[1]), 8);
  CTC2(pack(l[2], 0), 9);
  CTC2(0, 10);
  CTC2(0, 11);
  CTC2(0, 12);

  u16 tp = tpage(TEX15_TX, TEX15_TY, 2, 0);
  drawn_faces = 0;
  for (int f = 0; f < 6; f++) {
    const s16* v0 = corners[faces[f][0]];
    const s16* v1 = corners[faces[f][1]];
    const s16* v2 = corners[faces[f][2]];
    const s16* v3 = corners[faces[f][3]];
    MTC2(pack(v0[0], v0[1]), 0);
    MTC2((u32)v0[2], 1);
    MTC2(pack(v1[0], v1[1]), 2);
    MTC2((u32)v1[2], 3);
    MTC2(pack(v2[0], v2[1]), 4);
    MTC2((u32)v2[2], 5);
    GTE_RTPT();
    GTE_NCLIP();
    s32 nclip;
    MFC2(nclip, 24);
    if (nclip <= 0) continue;
    u32 xy0, xy1, xy2, xy3;
    MFC2(xy0, 12);
    MFC2(xy1, 13);
    MFC2(xy2, 14);
    MTC2(pack(v3[0], v3[1]), 0);
    MTC2((u32)v3[2], 1);
    GTE_RTPS();
    MFC2(xy3, 14);
    GTE_AVSZ4();
    s32 otz;
    MFC2(otz, 7);
    if (otz < 8) otz = 8;
    if (otz > OT_LEN - 2) otz = OT_LEN - 2;
    /* Light the face: its normal in V0, the tint in RGBC. */
    MTC2(pack(normals[f][0], normals[f][1]), 0);
    MTC2((u32)normals[f][2], 1);
    MTC2(0x2C000000u | (face_tint[f] >> 1 & 0x7F7F7F), 6);
    GTE_NCDS();
    u32 lit;
    MFC2(lit, 22);
    u32* p = prim_alloc((u32)otz, 9);
    p[0] = 0x2C000000u | (lit & 0xFFFFFFu);
    p[1] = xy0;
    p[2] = 0 | (0u << 8);
    p[3] = xy1;
    p[4] = ((u32)tp << 16) | 63;
    p[5] = xy2;
    p[6] = 63u << 8;
    p[7] = xy3;
    p[8] = 63 | (63u << 8);
    drawn_faces++;
  }
  if (slow) {
    u32* m = prim_alloc(1, 4);
    m[0] = 0x20404040u;
    m[1] = pack((s32)(t & 255), 228);
    m[2] = pack((s32)(t & 255) + 2, 228);
    m[3] = pack((s32)(t & 255), 230);
  }
  if (title_status->options & OPTION_SHADED_QUAD) {
    u32* q = prim_alloc(1, 8);
    q[0] = 0x38FF0000u; /* shaded quad: red, green, blue, white corners */
    q[1] = pack(280, 10);
    q[2] = 0x0000FF00u;
    q[3] = pack(310, 10);
    q[4] = 0x000000FFu;
    q[5] = pack(280, 40);
    q[6] = 0x00FFFFFFu;
    q[7] = pack(310, 40);
  }
  draw_text(0, 8, 20, 0x808080, "GTE: RTPT NCLIP AVSZ4 NCDS");
  draw_textf_u32(0, 8, 30, 0x80C080, "FACES DRAWN ", drawn_faces, 0);
  return drawn_faces;
}

static int frame(u32 t, u32 buttons, u32 pressed) {
  (void)buttons;
  (void)pressed;
  title_status->result = draw(t, 0);
  return 0;
}

/* For the host's render passes, which call it while the title waits for
   VBlank after a 3D frame: draws that frame again, at once and into the same
   buffer, with the cube frac_q16/65536 of a frame further on (not while the
   picture holds still). Returns the faces drawn. */
u32 scene_3d_extra_view(u32 frac_q16) {
  frame_begin(0x201008);
  frame_header(title_status->scene, scene_3d.name);
  const u32 faces = draw(scene_time, scene_holding ? 0 : frac_q16);
  frame_draw();
  return faces;
}

static void leave(void) {}

const Scene scene_3d = {"3D", enter, frame, leave};
