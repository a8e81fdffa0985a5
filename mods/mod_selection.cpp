// Selection queries: what every consumer reads of the player's choices.
#include <system_error>

#include "mods/mod_catalog.h"
#include "mods/mod_selection.h"
#include "mods/mod_version.h"

namespace fs = std::filesystem;

namespace VeldrunV4 {

static const ModSelection& empty_selection() {
  static const ModSelection empty;
  return empty;
}

static const ModSelection& selection_of(const ModPackageManager& manager, std::string_view id) {
  auto it = manager.selections.find(std::string(id));
  return it == manager.selections.end() ? empty_selection() : it->second;
}

// Null means the package does not declare the feature, the feature is implicit, or no entry is
// stored. An implicit feature keeps its choices on the ModSelection itself, so an entry filed
// under its name is passed over.
const ModFeatureSelection* mod_selection_find_feature(const ModPackage& package, const ModSelection& selection,
                                                      std::string_view feature) {
  const ModFeature* f = mod_find_feature(package.features, feature);
  if (!f || f->implicit) return nullptr;
  auto it = selection.features.find(std::string(feature));
  return it == selection.features.end() ? nullptr : &it->second;
}

bool mod_selection_feature_enabled(const ModPackage& package, const ModSelection& selection,
                                   std::string_view feature) {
  const ModFeature* f = mod_find_feature(package.features, feature);
  if (!f) return false;
  if (f->implicit) return selection.enabled;
  auto it = selection.features.find(std::string(feature));
  // An entry can exist just because an option value or a resource path was set. The flag tells a
  // stated choice from that case: with enabled_set false and a default of on, the feature is on
  // even if the entry's enabled is false.
  if (it != selection.features.end() && it->second.enabled_set) return it->second.enabled;
  return f->default_enabled;
}

// A stored value wins over the declared default and is returned without a validity check. An
// undeclared option with nothing stored gives an empty string, which looks the same as an option
// whose value is empty.
std::string mod_effective_option_value(const ModPackage& package, const ModSelection& selection,
                                       std::string_view feature, std::string_view option) {
  const ModFeature* f = mod_find_feature(package.features, feature);
  const std::string key(option);
  // For an implicit feature the lookup below returns null, so its stored values have to be read
  // here; without a hit it goes on to the default.
  if (f && f->implicit) {
    auto it = selection.values.find(key);
    if (it != selection.values.end()) return it->second;
  }
  if (const ModFeatureSelection* fs_ = mod_selection_find_feature(package, selection, feature)) {
    auto it = fs_->values.find(key);
    if (it != fs_->values.end()) return it->second;
  }
  if (const ModOption* o = mod_find_option(package.options, feature, option)) return o->default_value;
  return {};
}

// Conditions name options of the same feature, and each must match as exact text, so "1" does not
// meet "true". An empty list is met.
bool mod_option_conditions_met(const ModPackage& package, const ModSelection& selection,
                               std::string_view feature, const ModConditions& conditions) {
  for (const auto& [option, value] : conditions)
    if (mod_effective_option_value(package, selection, feature, option) != value) return false;
  return true;
}

const ModResource* mod_find_resource(const std::vector<ModResource>& resources, std::string_view feature,
                                     std::string_view id) {
  for (const ModResource& r : resources)
    if (r.feature == feature && r.id == id) return &r;
  return nullptr;
}

static bool is_folder_format(const std::string& format) { return format == "folder" || format == "directory"; }

fs::path mod_resolve_resource_path(const ModPackage& package, const ModSelection& selection,
                                   std::string_view feature, std::string_view resource) {
  const ModFeature* f = mod_find_feature(package.features, feature);
  if (!f || f->implicit) return {};
  if (const ModFeatureSelection* fs_ = mod_selection_find_feature(package, selection, feature)) {
    auto it = fs_->resources.find(std::string(resource));
    // The player's path is returned as stored, with no look at the disk; an empty one counts as no
    // choice.
    if (it != fs_->resources.end() && !it->second.empty()) return fs::path(it->second);
  }
  const ModResource* r = mod_find_resource(package.resources, feature, resource);
  if (!r || r->default_path.empty() || package.package_root.empty()) return {};
  // Joining with an absolute default_path drops the root, and ".." parts stay in the result; the
  // containment test further down turns such paths away when they end outside.
  const fs::path candidate = package.package_root / r->default_path;
  std::error_code ec;
  fs::file_status st = fs::status(candidate, ec);
  if (ec) return {};
  if (is_folder_format(r->format) ? !fs::is_directory(st) : !fs::is_regular_file(st)) return {};
  // The default must stay inside the package, also through links.
  fs::path real = fs::canonical(candidate, ec);
  if (ec) return {};
  fs::path real_root = fs::canonical(package.package_root, ec);
  if (ec) return {};
  // Both sides are canonical, so comparing path parts is enough. With the root /mods/a,
  // /mods/a/tex gives "tex" and passes, while /mods/b/tex gives "../b/tex" and is refused. The
  // root itself gives "." and passes.
  fs::path rel = real.lexically_relative(real_root);
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return {};
  return candidate;
}

const ModPackage* mod_manager_selected_package(const ModPackageManager& manager, std::string_view id) {
  return mod_catalog_find(manager.catalog, id, selection_of(manager, id));
}

bool mod_feature_enabled(const ModPackageManager& manager, std::string_view id, std::string_view feature) {
  const ModPackage* pkg = mod_manager_selected_package(manager, id);
  return pkg && mod_selection_feature_enabled(*pkg, selection_of(manager, id), feature);
}

std::string mod_manager_option_value(const ModPackageManager& manager, std::string_view id,
                                     std::string_view feature, std::string_view option) {
  const ModPackage* pkg = mod_manager_selected_package(manager, id);
  return pkg ? mod_effective_option_value(*pkg, selection_of(manager, id), feature, option) : std::string();
}

fs::path mod_selected_resource_path(const ModPackageManager& manager, std::string_view id,
                                    std::string_view feature, std::string_view resource) {
  const ModPackage* pkg = mod_manager_selected_package(manager, id);
  if (!pkg) return {};
  const ModResource* r = mod_find_resource(pkg->resources, feature, resource);
  // The binding belongs to the shared name, so it wins over a path stored for this package and is
  // returned unchecked.
  if (r && !r->shared_source.empty()) {
    auto bound = manager.sources.find(r->shared_source);
    if (bound != manager.sources.end()) return bound->second;
    // No binding yet: the first package in id order whose resource of the
    // same binding resolves supplies the path.
    for (const auto& [other_id, versions] : manager.catalog) {
      auto sel = manager.selections.find(other_id);
      // A package without a selection entry supplies no path, even when the catalog holds it;
      // whether a selected one is enabled plays no part.
      if (sel == manager.selections.end()) continue;
      const ModPackage* other = mod_catalog_find(manager.catalog, other_id, sel->second);
      if (!other) continue;
      for (const ModResource& o : other->resources) {
        if (o.shared_source != r->shared_source) continue;
        fs::path p = mod_resolve_resource_path(*other, sel->second, o.feature, o.id);
        if (!p.empty()) return p;
      }
    }
    return {};
  }
  return mod_resolve_resource_path(*pkg, selection_of(manager, id), feature, resource);
}

std::vector<std::string> mod_inactive_selections(const ModPackageManager& manager) {
  std::vector<std::string> out;
  for (const auto& [id, sel] : manager.selections) {
    auto it = manager.catalog.find(id);
    // An id whose version list is empty counts as gone. A chosen version that is missing while the
    // id still has others is not reported.
    if (it == manager.catalog.end() || it->second.empty()) out.push_back(id);
  }
  return out;
}

}  // namespace VeldrunV4
