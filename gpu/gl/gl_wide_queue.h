// How a flushed batch reaches the native-wide view and the high-resolution
// windows: drawn a second time into the native-wide surface of its tag, or
// copied into the wide queue that is replayed there later. Pure, no GL.
#pragma once

// PSX_GL_WIDE_QUEUE: on unless the text begins with "0" (unset: on).
int gl_parse_wide_queue(const char* text);

struct GlWideRoute {
  int queue;        // copied into the wide queue
  int record;       // recorded for its tag: the queue replay draws it there
  int draw_second;  // drawn a second time into its tag's native-wide surface now
};

// The route of a batch that took the widescreen path. windows: the number of
// high-resolution windows (0 outside that mode); triangles: a triangle batch
// (not lines); ablation: the debug ablation level; meets_window: the draw
// area meets a window.
GlWideRoute gl_wide_route(int windows, int triangles, int wide_queue_on, int ablation, int meets_window);
