// The disc side of the device start: the CD-ROM with the chosen disc, the
// title's disc roster and warm CD routes, the disc's region, and the CD speed.
#pragma once
#include <string>

struct GameConfig;

// disc: the mount path ("" for an empty drive); disc_number: the settings'
// 1-based disc. Returns 0 after the "Disc Could Not Be Mounted" box when a
// chosen disc cannot be mounted (the start-up then ends with status 1).
int app_start_disc(const GameConfig& game, const std::string& disc, int disc_number);

// The CD speed divisor a disc-speed setting asks for: "instant" 0, "4x" 4,
// "2x" 2, anything else 1.
int app_disc_speed_divisor(const std::string& setting);

// The CD-ROM region string for a disc's region text ("PAL" -> "SCEE",
// "NTSC-J" -> "SCEI", "NTSC-U" -> "SCEA"), or null to keep the current one.
const char* app_region_string(const std::string& region);
