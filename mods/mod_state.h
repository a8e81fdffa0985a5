// state.toml in the mods root: the player's selections and shared source
// bindings, loaded after the catalog scan and written whole on activation.
#pragma once
#include <string>
#include <string_view>

#include "mods/mod_types.h"

namespace VeldrunV4 {

// Replaces selections and sources with the file's; a missing file selects nothing.
bool mod_state_load(ModPackageManager& manager, std::string* error);
// Writes state.toml crash-safely: the old file stays whole until the new one replaces it.
bool mod_state_save(const ModPackageManager& manager, std::string* error);
// The text as a TOML basic string, quotes included; control bytes escaped.
std::string mod_toml_quote(std::string_view text);

}  // namespace VeldrunV4
