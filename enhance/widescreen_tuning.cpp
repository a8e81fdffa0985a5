// Backdrop settings that the tuning commands change while the game runs.
#include "enhance/enhance.h"

int ws_backdrop_stretch_thresh = 0;
int ws_backdrop_stretch_mode = 0;

static int s_backdrop_margin = 0;
int widescreen_backdrop_margin() { return s_backdrop_margin; }
void widescreen_set_backdrop_margin(int m) { s_backdrop_margin = m; }
