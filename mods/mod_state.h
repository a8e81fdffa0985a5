// state.toml in the mods root: the player's selections and shared source
// bindings, loaded after the catalog scan and written whole on activation.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "mods/mod_types.h"

namespace VeldrunV4 {

// The folder state.toml is kept in; empty (the default): the mods root.
// Start-up points an installed program, whose mods folder may be read-only,
// at its settings folder. A state.toml still in the mods root is read there
// until the first save writes the new place.
void mod_set_state_dir(const std::filesystem::path& dir);
// The file a save writes.
std::filesystem::path mod_state_path(const ModPackageManager& manager);
// Replaces selections and sources with the file's; a missing file selects nothing.
bool mod_state_load(ModPackageManager& manager, std::string* error);
// Writes state.toml crash-safely: the old file stays whole until the new one replaces it.
bool mod_state_save(const ModPackageManager& manager, std::string* error);
// The text as a TOML basic string, quotes included; control bytes escaped.
std::string mod_toml_quote(std::string_view text);

}  // namespace VeldrunV4
