// gpu_state: display geometry, GP0 counters and drawing state in one object.
#include <cstdio>
#include <cstdlib>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "enhance/enhance.h"
#include "enhance/widescreen_cone.h"
#include "gpu/gpu.h"
#include "enhance/gpu_ws_coverage.h"
#include "app/host_hooks.h"

// Reports display, GPU and widescreen state as one JSON object, built in two halves inside a
// single malloc'd buffer. The GPU getters run first and fill locals, which the first format call
// prints. That half opens the object and ends in a comma; the second adds the "ws" member and
// closes the object, so neither half is valid JSON alone. The joined text goes out through
// dbg_reply_append and the buffer is then freed.
void cmd_gpu_state(int id, const char*) {
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  uint32_t x1, x2, y1, y2, hres1, hres2;
  gpu_display_ranges(&x1, &x2, &y1, &y2, &hres1, &hres2);
  uint32_t stat = gpu_read_status();
  uint64_t writes = gpu_gp0_write_count();
  uint64_t nop, fill, draw, env, copy;
  gpu_gp0_class_counts(&nop, &fill, &draw, &env, &copy);
  // Entries 0 to 3 are printed unsigned as "draw_area"; entries 4 and 5 are printed signed as
  // "draw_offset", so a negative offset reads correctly.
  int32_t area[6];
  gpu_draw_area_offset(area);
  // Only the two ages come from here. The "active" flag beside them in the reply is asked from
  // widescreen_local_viewport_state_active().
  int left_age, right_age;
  gpu_vertical_split_ages(&left_age, &right_age);

  const size_t cap = 8192;
  char* buf = (char*)malloc(cap);
  if (!buf) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  // The result is kept because it is the position where the second half starts. Arguments must
  // follow the format exactly, with 64-bit counters cast to match %llu. "depth" is derived from
  // the depth24 flag: 24 when set, otherwise 15.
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
      (unsigned)area[0], (unsigned)area[1], (unsigned)area[2], (unsigned)area[3], area[4], area[5], widescreen_local_viewport_state_active(), left_age,
      right_age);
  WidescreenStatus ws;
  widescreen_get_status(&ws);
  // This reference, cone_high and cov point into ws and copy nothing, so ws must stay in scope
  // until the second snprintf has run.
  const auto& cone = ws.aspect_cone;
  const uint32_t* cone_high = cone.queue_highwater;
  const auto& cov = ws.backdrop;
  // snprintf returns a negative value on error and the full wanted length when it had to cut, so n
  // may reach cap or more. The test keeps buf + n inside the buffer and stops cap - n from
  // wrapping. With n = 700, writing starts on the first half's terminator with 7492 bytes left.
  // "squash" lists squash_den before squash_num.
  if (n > 0 && (size_t)n < cap)
    snprintf(buf + n, cap - (size_t)n,
             "\"ws\":{\"configured\":%d,\"active\":%d,\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,"
             "\"activation_margin\":%d,\"squash\":[%d,%d],\"mode\":%d,\"nw_extra\":%d,\"view_anchor\":%d,"
             "\"view_left\":%d,\"view_right\":%d,\"view_shift\":%d,\"view_padding\":[%d,%d],"
             "\"bg2d_generations\":%u,\"cur_frame\":%llu,\"last_tag_frame\":%d,\"last_3d_frame\":%d,"
             "\"gte_verts\":%d,\"last_world3d_frame\":%d,\"ovh_prims\":%d,\"last_ovh_frame\":%d,"
             "\"auto_ui\":{\"configured\":%d,\"in_place\":%d,\"dense\":%d,\"ot_rank\":%d,\"candidates\":%llu,"
             "\"transforms\":%llu},\"aspect_cone\":{\"calls\":%llu,\"identity_43\":%llu,\"vanilla_keep\":%llu,"
             "\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,\"outside_reject\":%llu,"
             "\"queue_reject\":%llu,\"queue_highwater\":[%u,%u,%u]},\"terrain_angle\":{\"calls\":%llu,\"identity_43\":%llu,"
             "\"max_vanilla\":%u,\"max_widened\":%u},\"backdrop\":{\"veto\":%d,\"eval_frame\":%u,\"rects\":%u,"
             "\"full\":%d,\"short\":%d,\"x\":[%d,%d],\"reveal\":%d,\"canon_pct\":%d,\"left_pct\":%d,"
             "\"right_pct\":%d,\"last_short\":%u,\"evaluations\":%llu,\"short_frames\":%llu}}}",
             ws.configured, ws.active, ws.game_mode, ws.present_native_43, ws.x_margin, ws.activation_margin,
             ws.squash_den, ws.squash_num, ws.mode, ws.nw_extra, ws.view_anchor, ws.view_left, ws.view_right,
             ws.view_shift, ws.view_padding[0], ws.view_padding[1], ws.bg2d_generations,
             (unsigned long long)ws.cur_frame, ws.last_tag_frame, ws.last_3d_frame, ws.gte_verts,
             ws.last_world3d_frame, ws.ovh_prims, ws.last_ovh_frame, ws.auto_ui.configured, ws.auto_ui.in_place,
             ws.auto_ui.dense, ws.auto_ui.ot_rank, (unsigned long long)ws.auto_ui.candidates,
             (unsigned long long)ws.auto_ui.transforms, (unsigned long long)cone.calls,
             (unsigned long long)cone.identity_43, (unsigned long long)cone.vanilla_keep,
             (unsigned long long)cone.visible_keep, (unsigned long long)cone.guard_keep,
             (unsigned long long)cone.hysteresis_keep, (unsigned long long)cone.outside_reject,
             (unsigned long long)cone.queue_reject, cone_high[0], cone_high[1], cone_high[2],
             (unsigned long long)ws.terrain_angle.calls,
             (unsigned long long)ws.terrain_angle.identity_43, ws.terrain_angle.max_vanilla,
             ws.terrain_angle.max_widened, cov.veto, cov.eval_frame, cov.rects, cov.full, cov.is_short, cov.x[0],
             cov.x[1], cov.reveal, cov.canon_pct, cov.left_pct, cov.right_pct, cov.last_short,
             (unsigned long long)cov.evaluations, (unsigned long long)cov.short_frames);
  dbg_reply_append(buf);
  free(buf);
}
