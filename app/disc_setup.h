// Start-up's side of the disc: the image file to mount for a chosen path, the
// mod plan's private disc, the validation with its two boxes, and arming the
// compiled-text guard from the game's executable. The list and ID decisions
// these use are configuration's (runtime/config/disc_choice.h).
#pragma once
#include <cstdint>
#include <string>

// The image file to mount for a chosen path (a bare track file gives the cue
// sheet beside it).
std::string config_choose_disc_mount_path(const std::string& chosen);
// The mod plan's private disc when it prepared one, else the stock path.
std::string config_mod_cache_disc(const std::string& stock);
// True when the image can be used. A readable image without the expected ID
// or without an ISO 9660 header is used after a warning; an image that
// cannot be opened is refused with "Disc Image Not Found".
bool config_validate_disc_image(const std::string& image, const std::string& default_id);
// Arms the compiled-text guard with the text of the local executable, else
// with the boot executable of the disc; prints which source armed it.
void config_arm_text_image_guard(const std::string& local_exe, uint32_t load_address,
                                 const std::string& disc_path);
