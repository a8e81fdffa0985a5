/* Camera: a floor grid with boxes seen by a camera that moves and turns
   slowly, at 30 frames per second (each picture shown for two vertical
   blanks). Every world vertex is projected once per frame by the GTE (RTPS)
   at one call site, so it keeps its identity from frame to frame; shaded
   triangles are built from the projected points. A fixed HUD panel and a
   sprite that slides across the screen are drawn in screen space on top.
   The world and the camera path are in camera_path.h. */
#include "guest/titles/firstlight/fl.h"
#include "guest/titles/firstlight/camera_path.h"

#define GTE_RTPS() __asm__ volatile("nop\n\tnop\n\t.word 0x4A180001")
#define MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r ::"r"(v))
#define CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r ::"r"(v))
#define MFC2(v, r) __asm__ volatile("mfc2 %0, $" #r "\n\tnop" : "=r"(v))

static u32 screen_xy[CAM_VERTICES];
static u16 screen_z[CAM_VERTICES];
static u32 drawn;

static u32 pack(s32 lo, s32 hi) { return ((u32)(u16)lo) | ((u32)(u16)hi << 16); }

static void enter(void) {
  CTC2((u32)CAM_OFX << 16, 24);
  CTC2((u32)CAM_OFY << 16, 25);
  CTC2(CAM_H, 26);
  CTC2(0, 27);
  CTC2(0, 28);
  CTC2(256 * 4 / 3, 29);
  CTC2(256, 30);
}

/* One call site for every vertex: the GTE's record of a projected point is
   keyed by where it was projected from and the point itself. */
static void __attribute__((noinline)) project_all(void) {
  for (int i = 0; i < CAM_VERTICES; i++) {
    short v[3];
    cam_vertex(i, v);
    MTC2(pack(v[0], v[1]), 0);
    MTC2((u32)(s32)v[2], 1);
    GTE_RTPS();
    u32 xy, z;
    MFC2(xy, 14);
    MFC2(z, 19);
    screen_xy[i] = xy;
    screen_z[i] = (u16)z;
  }
}

static s32 sx_of(u32 xy) { return (s32)(s16)(xy & 0xFFFF); }
static s32 sy_of(u32 xy) { return (s32)(s16)(xy >> 16); }

static void draw_world(void) {
  drawn = 0;
  for (int i = 0; i < CAM_TRIANGLES; i++) {
    int t[3];
    cam_triangle(i, t);
    u32 zsum = 0;
    int skip = 0;
    for (int k = 0; k < 3; k++) {
      u32 xy = screen_xy[t[k]];
      if (screen_z[t[k]] < CAM_NEAR) skip = 1;
      if (sx_of(xy) < -600 || sx_of(xy) > 900 || sy_of(xy) < -500 || sy_of(xy) > 700) skip = 1;
      zsum += screen_z[t[k]];
    }
    if (skip) continue;
    /* Back faces of the boxes go (the floor is seen from above only). */
    s32 ax = sx_of(screen_xy[t[1]]) - sx_of(screen_xy[t[0]]), ay = sy_of(screen_xy[t[1]]) - sy_of(screen_xy[t[0]]);
    s32 bx = sx_of(screen_xy[t[2]]) - sx_of(screen_xy[t[0]]), by = sy_of(screen_xy[t[2]]) - sy_of(screen_xy[t[0]]);
    if (i >= CAM_FLOOR_TRIANGLES && ax * by - ay * bx <= 0) continue;
    u32 otz = zsum / 48 + 8;
    if (otz > OT_LEN - 2) otz = OT_LEN - 2;
    u32* p = prim_alloc(otz, 6);
    for (int k = 0; k < 3; k++) {
      p[k * 2] = (k == 0 ? 0x30000000u : 0) | (cam_vertex_rgb(t[k]) & 0xFFFFFFu);
      p[k * 2 + 1] = screen_xy[t[k]];
    }
    drawn++;
  }
}

static int frame(u32 t, u32 buttons, u32 pressed) {
  (void)buttons;
  (void)pressed;
  /* 30 frames per second: one more vertical blank before the frame's own,
     so every picture stays up for two. */
  vblank_wait();
  int yaw, pos[3];
  cam_pose(t, &yaw, pos);
  s32 s = isin((u32)yaw), c = icos((u32)yaw);
  /* View = R * (world - camera), R a turn about the vertical axis. */
  s32 r[3][3] = {{c, 0, -s}, {0, 4096, 0}, {s, 0, c}};
  CTC2(pack(r[0][0], r[0][1]), 0);
  CTC2(pack(r[0][2], r[1][0]), 1);
  CTC2(pack(r[1][1], r[1][2]), 2);
  CTC2(pack(r[2][0], r[2][1]), 3);
  CTC2((u32)r[2][2], 4);
  u32 tr[3];
  for (int j = 0; j < 3; j++) {
    s32 rc = r[j][0] * pos[0] + r[j][1] * pos[1] + r[j][2] * pos[2];
    tr[j] = (u32)(-((rc + 2048) >> 12));
  }
  CTC2(tr[0], 5);
  CTC2(tr[1], 6);
  CTC2(tr[2], 7);
  project_all();
  draw_world();

  /* HUD panel (fixed) and the sliding sprite, nearest in the ordering table. */
  draw_rect(2, CAM_HUD_X, CAM_HUD_Y, CAM_HUD_W, CAM_HUD_H, 0x302018);
  draw_text(0, CAM_HUD_X + 6, CAM_HUD_Y + 6, 0x80C080, "CAMERA");
  draw_textf_u32(0, CAM_HUD_X + 6, CAM_HUD_Y + 20, 0x808080, "T ", t, 0);
  s32 x = CAM_SPRITE_X + (s32)t * CAM_SPRITE_STEP;
  u32* q = prim_alloc(1, 5);
  q[0] = 0x28000000u | CAM_SPRITE_RGB;
  q[1] = pack(x, CAM_SPRITE_Y);
  q[2] = pack(x + CAM_SPRITE_SIZE, CAM_SPRITE_Y);
  q[3] = pack(x, CAM_SPRITE_Y + CAM_SPRITE_SIZE);
  q[4] = pack(x + CAM_SPRITE_SIZE, CAM_SPRITE_Y + CAM_SPRITE_SIZE);
  title_status->result = drawn;
  return 0;
}

static void leave(void) {}

const Scene scene_camera = {"CAMERA", enter, frame, leave};
