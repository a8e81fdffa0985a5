// Installing a package version from a ZIP archive and removing an installed
// version. Nothing in the program calls these yet; they keep the catalog and
// the installed/ folder in step.
#pragma once
#include <filesystem>
#include <string>

#include "mods/mod_types.h"

namespace VeldrunV4 {

// Unpacks into root/.staging, then publishes installed/ID/VERSION with one rename.
bool mod_install_zip(ModPackageManager& manager, const std::filesystem::path& archive, std::string* installed_id,
                     std::string* installed_version, std::string* error);
bool mod_remove_package_version(ModPackageManager& manager, const std::string& id, const std::string& version,
                                std::string* error);

}  // namespace VeldrunV4
