// The local mouse policy (capture, release, per-frame update). Not built yet:
// mouse_policy_unbuilt.cpp answers until it is.
#pragma once

// Releases mouse capture; safe to call repeatedly.
void input_mouse_release();
