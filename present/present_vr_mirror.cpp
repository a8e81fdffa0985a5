// The VR desktop mirror switch.
#include "present/present_vr_mirror.h"

#include <cstdlib>
#include <cstring>

int present_vr_mirror_mode(const char* t) {
  if (!t || !*t) return 1;
  if (t[0] == '0') return 0;
  if (!strcmp(t, "sbs") || !strcmp(t, "both") || !strcmp(t, "2")) return 2;
  if (!strcmp(t, "right") || !strcmp(t, "3") || !strcmp(t, "r")) return 3;
  return 1;
}

int present_vr_mirror() {
  static int mode = -2;
  if (mode == -2) mode = present_vr_mirror_mode(getenv("PSX_VR_DESKTOP_MIRROR"));
  return mode;
}

// Without an OpenXR runtime no session ever runs.
int present_vr_mirror_on() { return 0; }
