// Not built yet: the local mouse policy. The mouse is never captured, so there
// is nothing to release; the issue that builds the policy deletes this file.
#include "input/mouse_policy.h"

void input_mouse_release() {}
