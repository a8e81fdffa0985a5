// Bezel artwork at start-up: the image a mod (or the player) chose is
// decoded and handed to the OpenGL renderer, which draws it around the
// picture wherever the picture leaves the window uncovered.
#pragma once
#include <filesystem>
#include <string>

// Loads `path` (taken under the program's folder `exe_dir`) as the bezel;
// nothing for an empty path. Prints "veldrun: bezel artwork WxH from PATH"
// or "veldrun: bezel artwork not loaded: PATH". 1 loaded, 0 not.
int app_load_bezel_artwork(const std::filesystem::path& exe_dir, const std::string& path);
