// The display layout: the display aspect, the native-wide switch and the
// widescreen clamp turned into the GTE squash and the widescreen state. The
// per-frame frontend calls it every frame; a cache keeps repeats free.
#pragma once

// Applies the layout; nothing happens when the result equals the last one.
// Before the boot state exists the picture is held at 4:3.
void host_apply_display_layout();
// The next apply recomputes and calls through even when nothing changed.
void host_display_layout_invalidate();
void host_set_native_wide(int flag);
int host_native_wide();
// Netplay's vertical-split view drawn by the projection method cannot show
// native wide: with both flags set the switch counts as off.
void host_display_layout_set_split_projection(int vertical_split, int projection);
