/*
 * Installs a mod package from a ZIP archive and removes installed versions, changing the folder on
 * disk before the catalog in memory. An install reads the archive into memory, unpacks it into a
 * staging folder, checks the manifest there, and renames the folder to its final place before the
 * catalog entry is made. If a step after the creation of the staging folder fails, that folder is
 * deleted and the first error is reported. Removal first refuses versions that the current
 * selection uses or needs.
 */
#include "mods/mod_install.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include "mods/mod_catalog.h"
#include "mods/mod_selection.h"
#include "mods/mod_validate.h"
#include "mods/mod_version.h"
#include "mods/mod_zip.h"
#include "runtime/config/hash.h"
#include "platform/file_io.h"

namespace fs = std::filesystem;

namespace VeldrunV4 {

static bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

static bool write_entry(const fs::path& target, const uint8_t* bytes, size_t len) {
  FILE* f = platform_fopen_for_write(target.c_str(), PLATFORM_WRITE_TRUNCATE, nullptr, 0);
  if (!f) return false;
  bool ok = len == 0 || fwrite(bytes, 1, len, f) == len;
  // Buffered data may reach the disk only at close, so a failed close counts as a failed write.
  if (fclose(f) != 0) ok = false;
  return ok;
}

static bool extract(const std::vector<uint8_t>& archive, const std::vector<ZipEntry>& entries,
                    const fs::path& staging, std::string* error) {
  std::vector<uint8_t> scratch;
  for (const ZipEntry& e : entries) {
    const fs::path target = staging / e.name;
    std::error_code ec;
    if (e.is_directory) {
      fs::create_directories(target, ec);
      if (ec) return fail(error, "cannot create archive directory: " + ec.message());
      continue;
    }
    const uint8_t* bytes = nullptr;
    if (!mod_zip_entry_payload(archive.data(), archive.size(), e, &scratch, &bytes, error)) return false;
    // An archive may list a file without an entry for its folder, so the parent is created here as
    // well.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(error, "cannot create archive parent directory: " + ec.message());
    if (!write_entry(target, bytes, e.uncompressed_size)) return fail(error, "cannot extract archive entry: " + e.name);
  }
  return true;
}

// The version becomes a folder name: it must be one plain path element.
static bool is_folder_name(const std::string& s) {
  // "." and ".." contain no separator but would still lead to another folder. A name such as
  // "1.2.0" passes.
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

static bool publish(ModPackageManager& manager, const fs::path& staging, std::string* id, std::string* version,
                    std::string* error) {
  ModPackage pkg;
  if (!ModPackageManager::read_manifest(staging / "manifest.toml", pkg, error)) return false;
  // Where developer features are disabled they are dropped from the package, and a package left
  // with nothing is refused.
  if (!manager.developer_features_enabled && !mod_package_drop_developer_features(pkg))
    return fail(error, "this package contains only developer-channel features, which are not available in this build");
  if (!is_folder_name(pkg.version)) return fail(error, "package version is not a safe folder name");
  const fs::path destination = mod_installed_root(manager) / pkg.id / pkg.version;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as already installed.
  if (fs::exists(fs::symlink_status(destination, ec))) return fail(error, "package version is already installed");
  // Creates just the ID folder; the version folder itself comes from the rename.
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return fail(error, "cannot create package directory: " + ec.message());
  // The complete folder appears in one step. If this fails, staging is still there for
  // mod_install_zip to delete.
  fs::rename(staging, destination, ec);
  if (ec) return fail(error, "cannot publish installed package: " + ec.message());
  // Read again where it now lives, so every path the reader resolved
  // (overlay files, derived-disc deltas) names the published folder.
  ModPackage published;
  std::string reason;
  if (!ModPackageManager::read_manifest(destination / "manifest.toml", published, &reason)) {
    // The files are already published, so a failed second read does not fail the install; the
    // first result is used with its root changed.
    published = std::move(pkg);
    published.package_root = destination;
  } else if (!manager.developer_features_enabled) {
    // The second read brought the developer features back, so they are dropped again.
    mod_package_drop_developer_features(published);
  }
  published.source = kModSourceInstalled;
  if (id) *id = published.id;
  if (version) *version = published.version;
  // The keys are copied because published is moved from in the next statement.
  const std::string key_id = published.id, key_version = published.version;
  manager.catalog[key_id][key_version] = std::move(published);
  return true;
}

bool mod_install_zip(ModPackageManager& manager, const fs::path& archive_path, std::string* installed_id,
                     std::string* installed_version, std::string* error) {
  std::vector<uint8_t> archive;
  if (!mod_read_file_capped(archive_path, archive, error)) return false;
  std::vector<ZipEntry> entries;
  if (!mod_zip_read_directory(archive.data(), archive.size(), &entries, error)) return false;

  std::error_code ec;
  const fs::path staging_root = manager.root / ".staging";
  fs::create_directories(staging_root, ec);
  if (ec) return fail(error, "cannot create install staging root: " + ec.message());
  // The name comes from the CRC-32 of the archive, so installing the same file again after an
  // interrupted run meets the leftover folder, which is reported rather than deleted.
  const fs::path staging = staging_root / ("install-" + std::to_string(crc32(archive.data(), archive.size())));
  if (fs::exists(fs::symlink_status(staging, ec)))
    return fail(error, "install staging path already exists; remove " + staging.string());
  fs::create_directory(staging, ec);
  if (ec) return fail(error, "cannot create staging directory: " + ec.message());

  if (extract(archive, entries, staging, error) &&
      publish(manager, staging, installed_id, installed_version, error))
    return true;
  // A separate error code keeps a cleanup failure from replacing the message already in error.
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  return false;
}

bool mod_remove_package_version(ModPackageManager& manager, const std::string& id, const std::string& version,
                                std::string* error) {
  std::vector<ModImplicitActivation> activations;
  // Works on the validated selection, and also collects the activations that other packages'
  // features caused.
  const ModSelections effective = mod_validate_selection(manager, &activations, nullptr, nullptr);
  // Static because entry_of returns a reference to it, which must outlive the call.
  static const ModSelection kEmpty;
  auto entry_of = [&](const std::string& pid) -> const ModSelection& {
    auto it = effective.find(pid);
    return it == effective.end() ? kEmpty : it->second;
  };
  auto any_enabled = [&](const ModPackage& pkg, const ModSelection& sel) {
    for (const ModFeature& f : pkg.features)
      if (mod_selection_feature_enabled(pkg, sel, f.id)) return true;
    return false;
  };

  const ModPackage* active = mod_catalog_find(manager.catalog, id, entry_of(id));
  if (active && active->version == version && any_enabled(*active, entry_of(id))) {
    // An implicit activation gives a more useful message, since it names the feature that needs
    // the package.
    for (const ModImplicitActivation& a : activations)
      if (a.package == id) return fail(error, "cannot remove a version required by " + a.by_package + "/" + a.by_feature);
    return fail(error, "cannot remove an active package version");
  }
  // Looks at the chosen version of each other package, if it has an enabled feature. A dependency
  // that accepts this version blocks the removal, even if another installed version would also
  // satisfy it.
  for (const auto& [other_id, versions] : manager.catalog) {
    if (other_id == id) continue;
    const ModPackage* other = mod_catalog_find(manager.catalog, other_id, entry_of(other_id));
    if (!other || !any_enabled(*other, entry_of(other_id))) continue;
    for (const ModDependency& d : other->dependencies)
      if (d.id == id && mod_version_satisfies(version, d.version))
        return fail(error, "cannot remove a version required by " + other_id);
  }
  auto pkgs = manager.catalog.find(id);
  if (pkgs == manager.catalog.end() || !pkgs->second.count(version))
    return fail(error, "package version is not installed");
  const ModPackage& pkg = pkgs->second.at(version);
  if (pkg.source == kModSourceBundled) return fail(error, "cannot remove a bundled package; it ships with the game");
  std::error_code ec;
  // The disk goes first: if deletion fails, the catalog entry stays. A folder that is already gone
  // is no error, so its entry can still be removed.
  fs::remove_all(pkg.package_root, ec);
  if (ec) return fail(error, "cannot remove package version: " + ec.message());
  // Ends the life of pkg, which refers into this map. An ID without versions is then dropped as
  // well.
  pkgs->second.erase(version);
  if (pkgs->second.empty()) manager.catalog.erase(pkgs);
  return true;
}

}  // namespace VeldrunV4
