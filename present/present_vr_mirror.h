// The VR desktop mirror switch: which eye images a stereo present shows in
// the desktop window. Nothing feeds it in this build (no OpenXR runtime).
#pragma once

// 0 off, 1 left eye, 2 both eyes side by side, 3 right eye.
int present_vr_mirror_mode(const char* text);
// PSX_VR_DESKTOP_MIRROR, read once.
int present_vr_mirror();
// 1 when the mirror is on and an OpenXR session runs: never in this build.
int present_vr_mirror_on();
