// Which disc image start-up mounts, and whether it can be used: the mount
// path of a chosen file, the disc of a given number in the game's list, the
// mod plan's private disc, the validation with its two boxes, and arming the
// compiled-text guard from the game's executable.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The image file to mount for a chosen path (a bare track file gives the cue
// sheet beside it).
std::string config_choose_disc_mount_path(const std::string& chosen);
// The path for disc number n (1-based) of the game's list. A current path of
// the same disc (equal stem, any case) is kept; a list of fewer than two
// discs or an n out of range keeps the current path.
std::string config_disc_path_for_number(const std::vector<std::string>& discs, int n,
                                        const std::string& current);
// Index of the list entry whose stem equals the path's (any case), or -1.
int config_find_disc_in_list(const std::vector<std::string>& discs, const std::string& path);
// The mod plan's private disc when it prepared one, else the stock path.
std::string config_mod_cache_disc(const std::string& stock);
// The expected game ID of a disc image: the default ID while the disc-serial
// map is empty, else the ID mapped to the path's stem (upper-cased), or ""
// when the stem is not listed.
std::string app_map_disc_serial(const char* disc_path, const char* default_id);
// The disc-serial map (stem in upper case -> ID); nothing fills it yet.
void app_disc_serial_map_clear();
void app_disc_serial_map_add(const char* stem_upper, const char* id);
// True when the image can be used. A readable image without the expected ID
// or without an ISO 9660 header is used after a warning; an image that
// cannot be opened is refused with "Disc Image Not Found".
bool config_validate_disc_image(const std::string& image, const std::string& default_id);
// Arms the compiled-text guard with the text of the local executable, else
// with the boot executable of the disc; prints which source armed it.
void config_arm_text_image_guard(const std::string& local_exe, uint32_t load_address,
                                 const std::string& disc_path);
// The boot executable's file name from SYSTEM.CNF text ("" when none).
std::string config_system_cnf_boot_name(const char* text);
