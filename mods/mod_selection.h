// The player's selection as every consumer reads it (selected version,
// effective feature state, option values, resource paths with shared source
// bindings) and the operations that change it in memory.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mods/mod_types.h"

namespace VeldrunV4 {

// ---- reads on one package under one selection ----
const ModFeatureSelection* mod_selection_find_feature(const ModPackage& package, const ModSelection& selection,
                                                      std::string_view feature);
// Implicit feature: the package-level switch; else a stated choice; else the default.
bool mod_selection_feature_enabled(const ModPackage& package, const ModSelection& selection,
                                   std::string_view feature);
std::string mod_effective_option_value(const ModPackage& package, const ModSelection& selection,
                                       std::string_view feature, std::string_view option);
bool mod_option_conditions_met(const ModPackage& package, const ModSelection& selection,
                               std::string_view feature, const ModConditions& conditions);
const ModResource* mod_find_resource(const std::vector<ModResource>& resources, std::string_view feature,
                                     std::string_view id);
// Empty when unresolved, or when a default path leaves the package root.
std::filesystem::path mod_resolve_resource_path(const ModPackage& package, const ModSelection& selection,
                                                std::string_view feature, std::string_view resource);

// ---- reads on the manager ----
const ModPackage* mod_manager_selected_package(const ModPackageManager& manager, std::string_view id);
bool mod_feature_enabled(const ModPackageManager& manager, std::string_view id, std::string_view feature);
std::string mod_manager_option_value(const ModPackageManager& manager, std::string_view id,
                                     std::string_view feature, std::string_view option);
std::filesystem::path mod_selected_resource_path(const ModPackageManager& manager, std::string_view id,
                                                 std::string_view feature, std::string_view resource);
// Selected package ids the catalog no longer holds.
std::vector<std::string> mod_inactive_selections(const ModPackageManager& manager);

// ---- changes (in memory; saving state.toml is the caller's decision) ----
bool mod_select_package(ModPackageManager& manager, const std::string& id, bool enabled, std::string* error);
bool mod_select_version(ModPackageManager& manager, const std::string& id, const std::string& version,
                        std::string* error);
bool mod_select_package_option(ModPackageManager& manager, const std::string& id, const std::string& option,
                               const std::string& value, std::string* error);
bool mod_select_feature(ModPackageManager& manager, const std::string& id, const std::string& feature,
                        bool enabled, std::string* error);
bool mod_select_feature_option(ModPackageManager& manager, const std::string& id, const std::string& feature,
                               const std::string& option, const std::string& value, std::string* error);
bool mod_select_feature_resource(ModPackageManager& manager, const std::string& id, const std::string& feature,
                                 const std::string& resource, const std::filesystem::path& path,
                                 std::string* error);

}  // namespace VeldrunV4
