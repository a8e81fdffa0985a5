// Selection operations: the player's changes, each with its checks and refusals.
#include <system_error>

#include "mods/mod_catalog.h"
#include "mods/mod_manifest.h"
#include "mods/mod_selection.h"
#include "mods/mod_validate.h"
#include "mods/mod_version.h"

namespace fs = std::filesystem;

namespace VeldrunV4 {

static bool refuse(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Such a package keeps its switch and values on the ModSelection itself, the others keep them per
// feature; mod_select_package and mod_select_package_option therefore accept no other kind.
static bool is_legacy(const ModPackage& pkg) { return pkg.features.size() == 1 && pkg.features[0].implicit; }

// A declared feature that is not the implicit one, in the selected version.
static const ModPackage* package_with_feature(const ModPackageManager& manager, const std::string& id,
                                              const std::string& feature) {
  const ModPackage* pkg = mod_manager_selected_package(manager, id);
  if (!pkg) return nullptr;
  const ModFeature* f = mod_find_feature(pkg->features, feature);
  return f && !f->implicit ? pkg : nullptr;
}

// Checks the working copy against every constraint and commits it, or leaves
// the manager's entry as it was.
static bool commit(ModPackageManager& manager, const ModPackage& pkg, const std::string& id,
                   const std::string& feature, ModSelection& working, std::string* error) {
  std::string constraint_feature, message;
  // If constraint_feature is still empty after a failed check, the feature being changed stands
  // in, so the message reads like "pack/hud: ..." either way.
  if (!mod_check_constraints(pkg, working, &constraint_feature, &message)) {
    if (constraint_feature.empty()) constraint_feature = feature;
    return refuse(error, id + "/" + constraint_feature + ": " + message);
  }
  // The copy is moved from here, so callers must not use working after a successful commit.
  manager.selections[id] = std::move(working);
  return true;
}

bool mod_select_package(ModPackageManager& manager, const std::string& id, bool enabled, std::string* error) {
  if (!manager.catalog.count(id)) return refuse(error, "package is not installed");
  const ModPackage* pkg = mod_manager_selected_package(manager, id);
  if (!pkg) return refuse(error, "package/version is not installed");
  if (!is_legacy(*pkg)) return refuse(error, "feature-style packages must be enabled per feature");
  // Creates the entry on a first choice. This is the field mod_selection_feature_enabled reads for
  // an implicit feature; no constraint check is made on this path.
  manager.selections[id].enabled = enabled;
  return true;
}

bool mod_select_version(ModPackageManager& manager, const std::string& id, const std::string& version,
                        std::string* error) {
  auto it = manager.catalog.find(id);
  if (it == manager.catalog.end() || !it->second.count(version))
    return refuse(error, "package version is not installed");
  // Only the version text changes. Feature choices, values and paths stored for the id stay, and
  // the reads apply them to the newly selected version from then on.
  manager.selections[id].version = version;
  return true;
}

bool mod_select_package_option(ModPackageManager& manager, const std::string& id, const std::string& option,
                               const std::string& value, std::string* error) {
  const ModPackage* pkg = mod_manager_selected_package(manager, id);
  if (!pkg) return refuse(error, "package/version is not installed");
  if (!is_legacy(*pkg)) return refuse(error, "feature-style package options must name a feature");
  // The options of the implicit feature are looked up under the feature name "legacy".
  const ModOption* o = mod_find_option(pkg->options, "legacy", option);
  if (!o) return refuse(error, "unknown package option");
  if (!mod_option_value_valid(*o, value)) return refuse(error, "invalid option value");
  manager.selections[id].values[option] = value;
  return true;
}

bool mod_select_feature(ModPackageManager& manager, const std::string& id, const std::string& feature,
                        bool enabled, std::string* error) {
  const ModPackage* pkg = package_with_feature(manager, id, feature);
  if (!pkg) return refuse(error, "unknown package feature");
  // Edits go to a copy because one switch can change several features; a refusal on the way then
  // leaves the stored choices alone.
  ModSelection working = manager.selections[id];
  if (enabled) {
    std::set<std::string> visiting;
    std::string message;
    if (!mod_enable_required_features(*pkg, working, feature, visiting, &message)) return refuse(error, message);
  }
  ModFeatureSelection& entry = working.features[feature];
  entry.enabled = enabled;
  // Marks the choice as stated. Without the flag, switching off a feature whose default is on
  // would have no effect, as mod_selection_feature_enabled would still return the default.
  entry.enabled_set = true;
  // Runs after the feature's own entry is set, since it works on the working copy and has to see
  // the feature off.
  if (!enabled) mod_disable_unsatisfied_features(*pkg, working);
  return commit(manager, *pkg, id, feature, working, error);
}

bool mod_select_feature_option(ModPackageManager& manager, const std::string& id, const std::string& feature,
                               const std::string& option, const std::string& value, std::string* error) {
  const ModPackage* pkg = package_with_feature(manager, id, feature);
  const ModOption* o = pkg ? mod_find_option(pkg->options, feature, option) : nullptr;
  if (!o) return refuse(error, "unknown feature option");
  if (!mod_option_value_valid(*o, value)) return refuse(error, "invalid feature option value");
  ModSelection working = manager.selections[id];
  // May create the feature's entry without setting enabled_set, so choosing a value alone does not
  // state whether the feature is on or off.
  working.features[feature].values[option] = value;
  // A changed value can break a constraint that asks for a particular value:
  // that feature goes off rather than the change being refused.
  mod_disable_unsatisfied_features(*pkg, working);
  return commit(manager, *pkg, id, feature, working, error);
}

bool mod_select_feature_resource(ModPackageManager& manager, const std::string& id, const std::string& feature,
                                 const std::string& resource, const fs::path& path, std::string* error) {
  const ModPackage* pkg = package_with_feature(manager, id, feature);
  const ModResource* r = pkg ? mod_find_resource(pkg->resources, feature, resource) : nullptr;
  if (!r) return refuse(error, "unknown feature resource");
  // An empty stored path would read as no choice in mod_resolve_resource_path.
  if (path.empty()) return refuse(error, "resource path is empty");
  const bool folder = r->format == "folder" || r->format == "directory";
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (folder && (ec || !fs::is_directory(st))) return refuse(error, "selected resource path is not a directory");
  if (!folder && (ec || !fs::is_regular_file(st))) return refuse(error, "selected resource path is not a file");
  // A shared resource is bound once for its shared name: if two packages declare the same
  // shared_source, setting the path through one changes it for both, and this package's selection
  // is not touched.
  if (r->shared_source.empty())
    manager.selections[id].features[feature].resources[resource] = path.string();
  else
    manager.sources[r->shared_source] = path;
  return true;
}

}  // namespace VeldrunV4
