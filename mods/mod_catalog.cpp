/*
 * Keeps the in-memory package catalog in step with the folders under the manager's root. A scan
 * clears the catalog and its messages, moves packages out of the old folder, then reads manifests
 * from the bundled and installed trees, both laid out as id/version/manifest.toml. A single bad
 * package is noted in scan_messages and skipped, while a folder that cannot be listed ends the
 * scan with an error. Lookups hand out pointers into the catalog's maps, so they must not be kept
 * across a scan or a change of root.
 */
#include "mods/mod_catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include "mods/mod_version.h"

namespace fs = std::filesystem;

namespace VeldrunV4 {

// Assigning a fresh manager resets everything, including the scan messages and the developer flag
// that mod_manager_set_root keeps.
void mod_manager_init(ModPackageManager& manager, fs::path root) {
  manager = ModPackageManager{};
  manager.root = std::move(root);
}

// Drops what was loaded from the old root; the catalog stays empty until mod_catalog_scan runs.
void mod_manager_set_root(ModPackageManager& manager, fs::path root) {
  manager.root = std::move(root);
  manager.catalog.clear();
  manager.selections.clear();
  manager.sources.clear();
}

fs::path mod_bundled_root(const ModPackageManager& manager) { return manager.root / "bundled"; }
fs::path mod_installed_root(const ModPackageManager& manager) { return manager.root / "installed"; }

// An entry whose type cannot be read counts as no folder, so the loops below pass over it instead
// of failing.
static bool is_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);  // follows links
}

// Looks at the link itself, so a dangling link still counts as a taken place during migration.
static bool exists_any(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// Relative path -> size of every entry below `dir` (folders end in '/' and
// count 0); false on any error.
static bool list_tree(const fs::path& dir, std::map<std::string, uintmax_t>& out) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (it->is_directory(ec)) {
      out[rel + "/"] = 0;
      continue;
    }
    uintmax_t size = it->file_size(ec);
    if (ec) return false;
    out[rel] = size;
  }
  // A failing increment can leave the iterator at the end, which skips the check inside the loop,
  // so ec is tested once more here.
  return !ec;
}

// Compares block by block. A block shorter than the buffer ends the loop: a 70000-byte file takes
// one read of 65536 and one of 4464. A short read may also be an error, so ferror decides after
// the loop.
static bool same_file(const fs::path& a, const fs::path& b) {
  FILE* fa = fopen(a.c_str(), "rb");
  FILE* fb = fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<uint8_t> ba(65536), bb(65536);
  while (same) {
    size_t na = fread(ba.data(), 1, ba.size(), fa), nb = fread(bb.data(), 1, bb.size(), fb);
    if (na != nb || memcmp(ba.data(), bb.data(), na) != 0) same = false;
    if (na < ba.size()) break;
  }
  if (same && (ferror(fa) || ferror(fb))) same = false;
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

// Same names, sizes and bytes; any error counts as different.
static bool same_tree(const fs::path& a, const fs::path& b) {
  std::map<std::string, uintmax_t> ta, tb;
  // Comparing the two listings first means file contents are read only when names and sizes
  // already agree.
  if (!list_tree(a, ta) || !list_tree(b, tb) || ta != tb) return false;
  for (const auto& [rel, size] : ta)
    if (rel.back() != '/' && !same_file(a / rel, b / rel)) return false;
  return true;
}

// Moves each packages/id/version folder to installed/id/version. Trouble is reported through
// scan_messages alone, so the scan that follows still runs. The old folder is deleted only when
// nothing failed and each listing ran to its end; otherwise it stays and the next scan tries
// again.
void mod_catalog_migrate_legacy(ModPackageManager& manager) {
  const fs::path legacy = manager.root / "packages";
  std::error_code ec;
  if (!fs::exists(legacy, ec)) return;
  const fs::path bundled = mod_bundled_root(manager), installed = mod_installed_root(manager);
  int failed = 0;
  bool stopped = false;
  fs::directory_iterator ids(legacy, ec), end;
  if (ec) stopped = true;
  for (; !stopped && ids != end; ids.increment(ec)) {
    if (!is_dir(*ids)) continue;
    const std::string id = ids->path().filename().string();
    std::error_code vec;
    fs::directory_iterator versions(ids->path(), vec);
    if (vec) {
      stopped = true;
      break;
    }
    for (; versions != end; versions.increment(vec)) {
      if (!is_dir(*versions)) continue;
      const fs::path from = versions->path();
      const std::string version = from.filename().string();
      const fs::path in_bundled = bundled / id / version, in_installed = installed / id / version;
      // The bundled copy is looked at first, so a version present in both trees is compared with
      // the bundled one.
      const fs::path* existing = exists_any(in_bundled) ? &in_bundled
                                 : exists_any(in_installed) ? &in_installed
                                                            : nullptr;
      std::error_code ignored;
      if (existing) {
        // A copy that differs may hold the player's only edit of the package: keep it.
        if (same_tree(from, *existing)) {
          fs::remove_all(from, ignored);
        } else {
          // A kept copy counts as a failure, because a count of zero would let the final
          // remove_all delete it with the old folder.
          ++failed;
          manager.scan_messages.push_back(from.string() + ": kept; it differs from " + existing->string());
        }
        continue;
      }
      std::error_code mk;
      fs::create_directories(installed / id, mk);
      if (mk) {
        ++failed;
        continue;
      }
      std::error_code mv;
      // A rename is tried first; it cannot cross file systems, so a full copy followed by removal
      // of the source is the fallback.
      fs::rename(from, in_installed, mv);
      if (!mv) continue;
      std::error_code cp;
      fs::copy(from, in_installed, fs::copy_options::recursive, cp);
      if (cp) {
        ++failed;
        continue;
      }
      fs::remove_all(from, ignored);
    }
    // Catches an increment that failed partway through the versions: the folder was not fully
    // seen, so the old catalog must not be deleted.
    if (vec) {
      stopped = true;
      break;
    }
  }
  if (ec) stopped = true;
  if (failed || stopped) {
    manager.scan_messages.push_back(legacy.string() + ": could not migrate " + std::to_string(failed) +
                                    " package version(s) to " + installed.string() +
                                    "; the old catalog was left in place");
    return;
  }
  std::error_code ignored;
  // Reached only after a complete pass with no failures; this also clears the emptied id folders
  // and any source whose own removal failed.
  fs::remove_all(legacy, ignored);
}

// Adds the packages of one tree to the catalog without clearing it, so a later call replaces equal
// id and version pairs. On failure, entries added before the error remain.
bool mod_catalog_scan_root(ModPackageManager& manager, const fs::path& root, int32_t source,
                           std::string* error) {
  std::error_code ec;
  fs::file_status st = fs::status(root, ec);
  // A root that does not exist is an empty tree, not an error: a fresh setup may have no installed
  // folder.
  if (ec || !fs::exists(st)) return true;
  auto fail = [&](const std::error_code& e) {
    if (error) *error = "cannot scan packages: " + e.message();
    return false;
  };
  fs::directory_iterator ids(root, ec), end;
  if (ec) return fail(ec);
  for (; ids != end; ids.increment(ec)) {
    if (!is_dir(*ids)) continue;
    std::error_code vec;
    fs::directory_iterator versions(ids->path(), vec);
    if (vec) return fail(vec);
    for (; versions != end; versions.increment(vec)) {
      if (!is_dir(*versions)) continue;
      const fs::path manifest = versions->path() / "manifest.toml";
      std::error_code mec;
      if (!fs::exists(manifest, mec)) continue;
      ModPackage pkg;
      std::string reason;
      if (!ModPackageManager::read_manifest(manifest, pkg, &reason)) {
        manager.scan_messages.push_back(reason);
        continue;
      }
      // The folder names must repeat the manifest's id and version, which keeps the catalog keys,
      // the package fields and the path on disk in agreement.
      if (pkg.id != ids->path().filename().string() || pkg.version != versions->path().filename().string()) {
        manager.scan_messages.push_back(manifest.string() + ": package path does not match manifest id/version");
        continue;
      }
      // With developer features off, a package left without features is dropped silently, and so
      // is one that listed none to begin with.
      if (!manager.developer_features_enabled && !mod_package_drop_developer_features(pkg)) continue;
      pkg.source = source;
      std::string id = pkg.id, version = pkg.version;
      manager.catalog[id][version] = std::move(pkg);
    }
    if (vec) return fail(vec);
  }
  if (ec) return fail(ec);
  return true;
}

bool mod_catalog_scan(ModPackageManager& manager, std::string* error) {
  // Messages are cleared before the migration, since the migration adds its own. It runs ahead of
  // both scans so that moved packages are found in this same pass.
  manager.catalog.clear();
  manager.scan_messages.clear();
  mod_catalog_migrate_legacy(manager);
  if (!mod_catalog_scan_root(manager, mod_bundled_root(manager), kModSourceBundled, error)) return false;
  return mod_catalog_scan_root(manager, mod_installed_root(manager), kModSourceInstalled, error);
}

const ModPackage* mod_catalog_find(const ModCatalog& catalog, std::string_view id,
                                   const ModSelection& selection) {
  auto it = catalog.find(std::string(id));
  if (it == catalog.end() || it->second.empty()) return nullptr;
  if (!selection.version.empty()) {
    // A named version that is missing gives null; there is no fallback to another version.
    auto v = it->second.find(selection.version);
    return v == it->second.end() ? nullptr : &v->second;
  }
  const ModPackage* best = nullptr;
  for (const auto& [version, pkg] : it->second)
    if (!best || mod_compare_versions(version, best->version) > 0) best = &pkg;
  return best;
}

bool mod_package_drop_developer_features(ModPackage& package) {
  std::set<std::string> dropped;
  for (const ModFeature& f : package.features)
    if (f.channel == kModChannelDeveloper) dropped.insert(f.id);
  if (!dropped.empty()) {
    // Works for each list below because their entries all carry the id of their feature in a
    // member of the same name.
    auto owned = [&](const auto& entry) { return dropped.count(entry.feature) != 0; };
    std::erase_if(package.features, [&](const ModFeature& f) { return dropped.count(f.id) != 0; });
    std::erase_if(package.options, owned);
    std::erase_if(package.constraints, owned);
    std::erase_if(package.requirements, owned);
    std::erase_if(package.patches, owned);
    std::erase_if(package.overlays, owned);
    std::erase_if(package.plugins, owned);
    std::erase_if(package.resources, owned);
  }
  return !package.features.empty();
}

}  // namespace VeldrunV4
