// A picture of the title's camera scene drawn through the OpenGL back end's
// direct slots the way the title draws it (a clear, the shaded world
// triangles each after the GTE's view of its vertices, the HUD panel and the
// sliding sprite), every record also fed to a frame-generation capture.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_framegen_capture.h"
#include "tests/present/camera_scene.h"

namespace camscene {

constexpr uint16_t kClearColour = 0x0842, kHudColour = 0x2108 | (20 << 10), kSpriteColour = 0x03FF;

inline uint16_t rgb15(unsigned bgr) {
  return (uint16_t)(((bgr & 0xFF) >> 3) | (((bgr >> 8) & 0xFF) >> 3) << 5 | (((bgr >> 16) & 0xFF) >> 3) << 10);
}

inline void gl_picture(FramegenCapture* c, unsigned t, int width = 320, int height = 240) {
  auto rec = [&](uint16_t kind, const std::vector<int32_t>& w) {
    framegen_capture_record(c, kind, 0, (const uint8_t*)w.data(), (uint32_t)(w.size() * 4));
  };
  rec(GL_CMD_DRAW_AREA, {0, 0, width - 1, height - 1});
  gl_set_draw_area(0, 0, width - 1, height - 1);
  rec(GL_CMD_DRAW_OFFSET, {0, 0});
  gl_set_draw_offset(0, 0);
  rec(GL_CMD_FILL, {0, 0, width, height, kClearColour});
  gl_fill(0, 0, width, height, kClearColour);
  for (const ProjectedPrim& p : frame(t)) {
    if (!p.ids[0]) continue;
    FramegenProjection q{};
    std::vector<int32_t> w(9);
    for (int k = 0; k < 3; ++k) {
      q.ids[k] = p.ids[k];
      q.sx[k] = nearbyintf(p.sx[k]);
      q.sy[k] = nearbyintf(p.sy[k]);
      for (int a = 0; a < 3; ++a) q.view[k][a] = p.view[k][a];
      q.h[k] = p.h[k];
      w[3 * k] = (int32_t)q.sx[k];
      w[3 * k + 1] = (int32_t)q.sy[k];
      w[3 * k + 2] = rgb15(cam_vertex_rgb((int)p.ids[k] - 1));
    }
    framegen_capture_record(c, GL_CMD_FRAMEGEN_PROJECTION, 0, (const uint8_t*)&q, sizeof q);
    rec(GL_CMD_SHADED_TRIANGLE, w);
    gl_draw_shaded_triangle(w[0], w[1], (uint16_t)w[2], w[3], w[4], (uint16_t)w[5], w[6], w[7], (uint16_t)w[8]);
  }
  rec(GL_CMD_RECT, {CAM_HUD_X, CAM_HUD_Y, CAM_HUD_W, CAM_HUD_H, kHudColour});
  gl_draw_rect(CAM_HUD_X, CAM_HUD_Y, CAM_HUD_W, CAM_HUD_H, kHudColour);
  const int x0 = CAM_SPRITE_X + (int)t * CAM_SPRITE_STEP, x1 = x0 + CAM_SPRITE_SIZE;
  const int y0 = CAM_SPRITE_Y, y1 = y0 + CAM_SPRITE_SIZE;
  rec(GL_CMD_FLAT_TRIANGLE, {x0, y0, x1, y0, x0, y1, kSpriteColour});
  gl_draw_flat_triangle(x0, y0, x1, y0, x0, y1, kSpriteColour);
  rec(GL_CMD_FLAT_TRIANGLE, {x1, y0, x1, y1, x0, y1, kSpriteColour});
  gl_draw_flat_triangle(x1, y0, x1, y1, x0, y1, kSpriteColour);
  gl_flush_batches(1);
  gl_flush_vram_uploads();
}

}  // namespace camscene
