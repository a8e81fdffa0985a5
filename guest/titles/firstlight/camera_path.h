/* The camera scene's world and camera path, shared by the title and the host
   tests that check what frame generation recovers from it: a floor grid with
   four boxes standing on it, seen by a camera that moves forward and sideways
   while it turns slowly. Plain C with no title types, so host C++ can include
   it. Angles are GTE units (4096 = one turn); positions are world units. */
#ifndef FIRSTLIGHT_CAMERA_PATH_H
#define FIRSTLIGHT_CAMERA_PATH_H

#define CAM_H 240      /* projection distance */
#define CAM_OFX 160    /* projection centre */
#define CAM_OFY 120
#define CAM_NEAR 120   /* triangles with a nearer vertex are not drawn */

/* Floor: CAM_GRID x CAM_GRID points at y = CAM_FLOOR_Y, spaced CAM_STEP. */
#define CAM_GRID 17
#define CAM_STEP 150
#define CAM_X0 (-1200)
#define CAM_Z0 0
#define CAM_FLOOR_Y 300
/* Boxes: eight corners each, six faces of two triangles. */
#define CAM_BOXES 4
#define CAM_BOX_HALF 90
#define CAM_FLOOR_VERTICES (CAM_GRID * CAM_GRID)
#define CAM_VERTICES (CAM_FLOOR_VERTICES + 8 * CAM_BOXES)
#define CAM_FLOOR_TRIANGLES (2 * (CAM_GRID - 1) * (CAM_GRID - 1))
#define CAM_TRIANGLES (CAM_FLOOR_TRIANGLES + 12 * CAM_BOXES)

/* Camera at guest frame t (30 frames per second): position start + t * step,
   turned by yaw start + t * yaw step about the vertical axis. Between two
   frames the camera therefore turns CAM_YAW_STEP and moves |step|. */
#define CAM_START_X 0
#define CAM_START_Y 0
#define CAM_START_Z (-700)
#define CAM_STEP_X 4
#define CAM_STEP_Y 0
#define CAM_STEP_Z 12
#define CAM_YAW_START 4000
#define CAM_YAW_STEP 6

/* The HUD (fixed) and the sprite (moves CAM_SPRITE_STEP pixels a frame). */
#define CAM_HUD_X 210
#define CAM_HUD_Y 190
#define CAM_HUD_W 100
#define CAM_HUD_H 40
#define CAM_SPRITE_X 20
#define CAM_SPRITE_Y 160
#define CAM_SPRITE_SIZE 16
#define CAM_SPRITE_STEP 3
#define CAM_SPRITE_RGB 0x20C0F0

static const short cam_box_centre[CAM_BOXES][3] = {
    {-450, CAM_FLOOR_Y - CAM_BOX_HALF, 900},
    {380, CAM_FLOOR_Y - CAM_BOX_HALF, 1300},
    {-150, CAM_FLOOR_Y - CAM_BOX_HALF, 1800},
    {600, CAM_FLOOR_Y - CAM_BOX_HALF, 600},
};

/* World position of vertex i. */
static inline void cam_vertex(int i, short out[3]) {
  if (i < CAM_FLOOR_VERTICES) {
    out[0] = (short)(CAM_X0 + (i % CAM_GRID) * CAM_STEP);
    out[1] = CAM_FLOOR_Y;
    out[2] = (short)(CAM_Z0 + (i / CAM_GRID) * CAM_STEP);
    return;
  }
  i -= CAM_FLOOR_VERTICES;
  const short* c = cam_box_centre[i / 8];
  out[0] = (short)(c[0] + ((i & 1) ? CAM_BOX_HALF : -CAM_BOX_HALF));
  out[1] = (short)(c[1] + ((i & 2) ? CAM_BOX_HALF : -CAM_BOX_HALF));
  out[2] = (short)(c[2] + ((i & 4) ? CAM_BOX_HALF : -CAM_BOX_HALF));
}

/* Colour (0xBBGGRR) of vertex i: a gradient over the floor, a tint per box. */
static inline unsigned cam_vertex_rgb(int i) {
  if (i < CAM_FLOOR_VERTICES) {
    unsigned gx = (unsigned)(i % CAM_GRID), gz = (unsigned)(i / CAM_GRID);
    unsigned r = 40 + (gx * 37u) % 160u, g = 40 + (gz * 53u) % 160u, b = ((gx + gz) & 1) ? 150u : 60u;
    return r | (g << 8) | (b << 16);
  }
  i -= CAM_FLOOR_VERTICES;
  static const unsigned tint[CAM_BOXES] = {0x3030E0, 0x30D030, 0xE06030, 0x20C0C0};
  return (i & 3) == 0 ? 0xF0F0F0u : tint[i / 8] >> ((i & 4) ? 1 : 0) & 0x7F7F7Fu;
}

/* Vertices of triangle i. */
static inline void cam_triangle(int i, int out[3]) {
  if (i < CAM_FLOOR_TRIANGLES) {
    int cell = i / 2, cx = cell % (CAM_GRID - 1), cz = cell / (CAM_GRID - 1);
    int a = cz * CAM_GRID + cx, b = a + 1, c = a + CAM_GRID, d = c + 1;
    if (i & 1) {
      out[0] = b, out[1] = d, out[2] = c;
    } else {
      out[0] = a, out[1] = b, out[2] = c;
    }
    return;
  }
  i -= CAM_FLOOR_TRIANGLES;
  static const unsigned char face[12][3] = {
      {0, 1, 2}, {1, 3, 2}, {5, 4, 7}, {4, 6, 7}, {4, 0, 6}, {0, 2, 6},
      {1, 5, 3}, {5, 7, 3}, {4, 5, 0}, {5, 1, 0}, {2, 3, 6}, {3, 7, 6},
  };
  int base = CAM_FLOOR_VERTICES + 8 * (i / 12);
  for (int k = 0; k < 3; k++) out[k] = base + face[i % 12][k];
}

static inline void cam_pose(unsigned t, int* yaw, int pos[3]) {
  *yaw = (int)((CAM_YAW_START + t * CAM_YAW_STEP) & 4095u);
  pos[0] = CAM_START_X + (int)t * CAM_STEP_X;
  pos[1] = CAM_START_Y + (int)t * CAM_STEP_Y;
  pos[2] = CAM_START_Z + (int)t * CAM_STEP_Z;
}
#endif
