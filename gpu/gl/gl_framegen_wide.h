// Frame generation for native-wide presents: the wide-sized target an
// in-between frame is drawn into, the real frame's wide picture it starts
// from, and a backup of the surface the redraw draws over, so that the
// guest's own wide picture is the same after every generated frame. The
// context must be current.
#pragma once
#include <cstdint>

struct FramegenFrameImage;

// The wide-sized target: the wide width x 512 at `scale`, with depth and
// stencil, laid out like the surfaces; made again (and cleared) when the
// scale or the width changes. 0 when it cannot be made.
uint32_t gl_framegen_wide_target(int scale, uint32_t* texture);
// Rows y..y+h, across the whole width, of the surface showing display_x,
// kept in one of two alternating images; null when no surface shows it.
const FramegenFrameImage* gl_framegen_keep_wide_image(int display_x, int y, int h);
// Rows y..y+h (native) of the surface showing display_x as they are now,
// across the whole width (colour, depth and stencil); 0 when no surface
// shows it or the backup cannot be made.
int gl_framegen_wide_backup(int display_x, int y, int h);
// Puts the surface back as the backup took it.
void gl_framegen_wide_restore();
// Frees the target, the images and the backup.
void gl_framegen_wide_release();
