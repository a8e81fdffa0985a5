// The wide-queue switch and the routing of batches in the native-wide view.
#include "gpu/gl/gl_wide_queue.h"

int gl_parse_wide_queue(const char* text) { return !(text && text[0] == '0'); }

GlWideRoute gl_wide_route(int windows, int triangles, int wide_queue_on, int ablation, int meets_window) {
  GlWideRoute r = {0, 0, 0};
  if (windows <= 0) {
    // Lines keep their order against the queue by being drawn at once.
    r.queue = r.record = triangles && wide_queue_on && ablation == 0;
  } else if (ablation == 0) {
    r.queue = r.record = 1;
  } else {
    // Debug ablation: the windows still get what is drawn over them.
    r.queue = meets_window != 0;
  }
  r.draw_second = !r.record;
  return r;
}
