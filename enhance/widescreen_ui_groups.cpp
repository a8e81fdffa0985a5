// The auto-UI grouping of the GPU front end as JSON for the ws_ui_groups command.
#include <cstdio>

#include "enhance/enhance.h"
#include "enhance/widescreen_backdrop.h"
#include "gpu/gpu.h"
#include "enhance/gpu_capture.h"

// Writes a run of JSON members without the enclosing braces, which the caller has to supply. A
// null buffer or a size of 0 or less yields 0.
int widescreen_ui_groups_json(char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const GpuAutoUiState& u = *gpu_auto_ui_state();
  WidescreenStatus st;
  widescreen_get_status(&st);
  // configured means a squash factor other than 1:1, which widescreen_set_aspect sets up in mode 1
  // alone, so active is 0 in native-wide mode.
  int active = st.configured && !st.present_native_43;
  int disp_x = widescreen_nw_view_x(), disp_w = widescreen_nw_base_width();
  if (disp_w <= 0) disp_w = 320;
  int len = snprintf(buf, (size_t)size,
                     "\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":%d,"
                     "\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,"
                     "\"rank\":%u,\"stale\":%u},\"stale_why\":[%u,%u,%u,%u,%u],\"stale_addr\":\"0x%08X\","
                     "\"backing_panels\":%u,\"enclosed_parts\":%u,\"n\":%u,",
                     active, widescreen_auto_ui_configured(), u.dense, u.rank == 0xFFFF ? -1 : (int)u.rank, disp_x,
                     disp_w, 24, u.rejected.opcode, u.rejected.not_axis, u.rejected.degenerate, u.rejected.too_big,
                     u.rejected.cap, u.rejected.rank, u.rejected.stale, u.stale_why[0], u.stale_why[1],
                     u.stale_why[2], u.stale_why[3], u.stale_why[4], u.stale_addr, u.backing_panels, u.enclosed_parts,
                     (unsigned)u.count);
  // snprintf returns the length it wanted, not the length it wrote. A value at or above size means
  // the text was cut at size - 1 characters.
  if (len >= size) return size - 1;
  len += snprintf(buf + len, (size_t)(size - len), "\"rank_dropped\":[");
  // An entry is started only with 120 bytes left, so it is not cut in the middle.
  for (int i = 0; i < u.dropped_count && size - len >= 120; i++) {
    const GpuUiDropped& d = u.dropped[i];
    len += snprintf(buf + len, (size_t)(size - len), "%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}",
                    i ? "," : "", d.op, d.rank, d.x, d.w, d.y, d.h);
  }
  if (size - len >= 12) len += snprintf(buf + len, (size_t)(size - len), "],\"items\":[");
  // The same rule with 240 bytes for the longer entries. With a small buffer the list can
  // therefore hold fewer entries than n reports.
  for (int i = 0; i < u.count && size - len >= 240; i++) {
    const GpuUiCandidate& c = u.items[i];
    int centre = c.x + c.w / 2;
    // Bands are 24 pixels wide and wrap after 32: a centre of 100 gives band 4, and 800 gives 33,
    // which wraps to 1. A negative centre goes to band 0 before the unsigned conversion could turn
    // it into a huge number.
    unsigned band = centre < 0 ? 0u : (unsigned)(centre / 24) % 32u;
    len += snprintf(buf + len, (size_t)(size - len),
                    "%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d,"
                    "\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
                    i ? "," : "", (unsigned)i, c.op, c.key, (unsigned)c.root, c.x, c.w, c.y, c.h, band,
                    c.op < 0x60 ? 1u : 2u, c.anchor, c.src);
  }
  if (size - len >= 2) len += snprintf(buf + len, (size_t)(size - len), "]");
  return len;
}
