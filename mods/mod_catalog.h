// The package catalog: the manager's folders, the scan of bundled and
// installed packages (with the one-way move of the old "packages" folder),
// the developer-channel filter and the catalog lookup.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mods/mod_types.h"

namespace VeldrunV4 {

void mod_manager_init(ModPackageManager& manager, std::filesystem::path root);
// Empties catalog, selections and sources; scan messages and the flag stay.
void mod_manager_set_root(ModPackageManager& manager, std::filesystem::path root);
std::filesystem::path mod_bundled_root(const ModPackageManager& manager);
std::filesystem::path mod_installed_root(const ModPackageManager& manager);

// Rebuilds the catalog: legacy migration, then bundled (source 0), then
// installed (source 1, replacing the same id and version).
bool mod_catalog_scan(ModPackageManager& manager, std::string* error);
void mod_catalog_migrate_legacy(ModPackageManager& manager);
bool mod_catalog_scan_root(ModPackageManager& manager, const std::filesystem::path& root, int32_t source,
                           std::string* error);

// The package the selection names: its exact version, or the highest one
// when the selection's version is empty. Valid until the next scan.
const ModPackage* mod_catalog_find(const ModCatalog& catalog, std::string_view id,
                                   const ModSelection& selection);
// Removes developer-channel features and what they own; true while a feature remains.
bool mod_package_drop_developer_features(ModPackage& package);

}  // namespace VeldrunV4
