// Not built yet: mod pad transforms. Neutral answers until the real code
// links; the issue that builds it deletes this file.
#include "mods/mods.h"

// No pad transform.
int pad_mod_transform_initial_type(int) { return -1; }
