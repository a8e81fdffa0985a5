// gpu_state: display geometry, GP0 counters and drawing state in one object.
#include <cstdio>
#include <cstdlib>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "gpu/gpu.h"
#include "app/host_hooks.h"

void cmd_gpu_state(int id, const char*) {
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  uint32_t x1, x2, y1, y2, hres1, hres2;
  gpu_display_ranges(&x1, &x2, &y1, &y2, &hres1, &hres2);
  uint32_t stat = gpu_read_status();
  uint64_t writes = gpu_gp0_write_count();
  uint64_t nop, fill, draw, env, copy;
  gpu_gp0_class_counts(&nop, &fill, &draw, &env, &copy);
  int32_t area[6];
  gpu_draw_area_offset(area);
  int left_age, right_age;
  gpu_vertical_split_ages(&left_age, &right_age);

  const size_t cap = 8192;
  char* buf = (char*)malloc(cap);
  if (!buf) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  int n = snprintf(
      buf, cap,
      "{\"id\":%d,\"ok\":true,\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,\"screen_offset_y\":%d,"
      "\"depth\":%d,\"depth24\":%d,\"disabled\":%d,\"h_display\":[%u,%u],\"v_display\":[%u,%u],\"hres1\":%u,"
      "\"hres2\":%u,\"gpustat\":\"0x%08X\",\"gp0_writes\":%llu,\"gp0_nop\":%llu,\"gp0_fill\":%llu,\"gp0_draw\":%llu,"
      "\"gp0_env\":%llu,\"gp0_copy\":%llu,\"draw_area\":[%u,%u,%u,%u],\"draw_offset\":[%d,%d],"
      "\"vertical_split\":{\"active\":%d,\"left_age\":%d,\"right_age\":%d},",
      id, g.display_x, g.display_y, g.width, g.height, g.screen_offset_y, g.depth24 ? 24 : 15, g.depth24, g.disabled,
      x1, x2, y1, y2, hres1, hres2, stat, (unsigned long long)writes, (unsigned long long)nop,
      (unsigned long long)fill, (unsigned long long)draw, (unsigned long long)env, (unsigned long long)copy,
      (unsigned)area[0], (unsigned)area[1], (unsigned)area[2], (unsigned)area[3], area[4], area[5], 0, left_age,
      right_age);
  // The widescreen engine is not in this build: its status keeps its shape with zero values.
  if (n > 0 && (size_t)n < cap)
    snprintf(buf + n, cap - (size_t)n,
             "\"ws\":{\"configured\":0,\"active\":0,\"game_mode\":0,\"present_native_43\":0,\"x_margin\":0,"
             "\"activation_margin\":0,\"squash\":[0,0],\"mode\":0,\"nw_extra\":0,\"view_anchor\":0,\"view_left\":0,"
             "\"view_right\":0,\"view_shift\":0,\"view_padding\":[0,0],\"bg2d_generations\":0,\"cur_frame\":%llu,"
             "\"last_tag_frame\":0,\"last_3d_frame\":%u,\"gte_verts\":0,\"last_world3d_frame\":0,\"ovh_prims\":0,"
             "\"last_ovh_frame\":0,\"auto_ui\":{\"configured\":0,\"in_place\":0,\"dense\":0,\"ot_rank\":0,"
             "\"candidates\":0,\"transforms\":0},\"aspect_cone\":{\"calls\":0,\"identity_43\":0,\"vanilla_keep\":0,"
             "\"visible_keep\":0,\"guard_keep\":0,\"hysteresis_keep\":0,\"outside_reject\":0,\"queue_reject\":0,"
             "\"queue_highwater\":[0,0,0]},\"terrain_angle\":{\"calls\":0,\"identity_43\":0,\"max_vanilla\":0,"
             "\"max_widened\":0},\"backdrop\":{\"veto\":0,\"eval_frame\":0,\"rects\":0,\"full\":0,\"short\":0,"
             "\"x\":[0,0],\"reveal\":0,\"canon_pct\":0,\"left_pct\":0,\"right_pct\":0,\"last_short\":0,"
             "\"evaluations\":0,\"short_frames\":0}}}",
             (unsigned long long)host_frame_count, gpu_last_3d_frame());
  dbg_reply_append(buf);
  free(buf);
}
