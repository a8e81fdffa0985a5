// Media preparation: compiled-in preparers produce, on the player's machine,
// the verified files a package cannot carry (from media the player owns).
// Nothing in this build registers one.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "mods/mod_types.h"

namespace VeldrunV4 {

struct MediaPreparationRequest {
  const ModPackage& package;
  std::string feature;
  std::filesystem::path disc;
  std::filesystem::path imports_folder;
  std::filesystem::path program_folder;
  std::map<std::string, std::filesystem::path> inputs;  // resource id -> path (empty: not selected)
};
using MediaPreparer = std::function<bool(const MediaPreparationRequest&, std::map<std::string, std::filesystem::path>&,
                                         std::string&)>;

// First registration of an id stands; the first callable is required.
bool mod_register_media_preparer(const std::string& id, MediaPreparer first, MediaPreparer second);
void mod_clear_media_preparers();

// Runs the preparer of every enabled feature that names one and records the
// outputs as the features' selected resources; on failure the selections
// stay as they were.
bool mod_prepare_media(ModPackageManager& manager, const std::string& game_id, const std::filesystem::path& disc,
                       const std::filesystem::path& imports_folder, std::string* error, bool use_second);
// The activation step: mod_prepare_media on the running game's manager.
bool mod_prepare_resources(const std::filesystem::path& disc, std::string* error);
// The folder imported media go to; empty (the default): "imports" in
// $XDG_DATA_HOME/veldrun, else ~/.local/share/veldrun. Start-up names the
// program's data folder.
void mod_set_imports_dir(const std::filesystem::path& dir);

}  // namespace VeldrunV4
