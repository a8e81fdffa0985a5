// Plugin audit: every "manifest.toml" under the folders, at any depth, read
// with the manifest reader; problems are collected, never fatal.
#include "mods/plugin_audit.h"

#include <cstdio>
#include <set>
#include <system_error>

#include "mods/mod_types.h"
#include "mods/plugin_registry.h"

namespace fs = std::filesystem;

namespace VeldrunV4 {

// A manifest that can't be read adds its error and none of its ids, so a registered id declared
// just there is also reported as undeclared. The count covers the manifests that were read.
static void audit_file(const fs::path& path, std::set<std::string>& declared, PluginAuditReport& report) {
  ModPackage package;
  std::string error;
  if (!ModPackageManager::read_manifest(path, package, &error)) {
    report.errors.push_back(error);
    return;
  }
  report.manifest_count++;
  for (const ModPlugin& p : package.plugins) declared.insert(p.id);
}

PluginAuditReport mod_plugin_audit(const std::vector<fs::path>& folders) {
  PluginAuditReport report;
  // Shared by all folders, so a declaration in one folder covers an id wherever it is looked for;
  // the set also sorts the ids and drops duplicates.
  std::set<std::string> declared;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
      report.errors.push_back(folder.string() + ": not a directory");
      continue;
    }
    fs::recursive_directory_iterator it(folder, fs::directory_options::follow_directory_symlink, ec), end;
    // If opening or advancing the iterator fails, ec ends the walk; manifests read before that
    // stay in the report.
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // The name is tested first, so type_ec can be set only for an entry called manifest.toml.
      // Such a failure is copied into ec, which ends this folder's walk and gets reported below
      // it.
      if (it->path().filename() != "manifest.toml" || !it->is_regular_file(type_ec)) {
        if (type_ec) {
          ec = type_ec;
          break;
        }
        continue;
      }
      audit_file(it->path(), declared, report);
    }
    if (ec) report.errors.push_back(folder.string() + ": " + ec.message());
  }
  report.declared.assign(declared.begin(), declared.end());
  for (const std::string& id : plugin_registered_ids())
    if (!declared.count(id)) report.undeclared.push_back(id);
  return report;
}

int mod_plugin_audit_run(const std::vector<fs::path>& folders) {
  const PluginAuditReport r = mod_plugin_audit(folders);
  printf("mod plugin audit: %zu manifest(s), %zu declared id(s), %zu registered id(s)\n", (size_t)r.manifest_count,
         r.declared.size(), plugin_registered_ids().size());
  for (const std::string& e : r.errors) printf("  manifest error: %s\n", e.c_str());
  for (const std::string& id : r.undeclared) printf("  UNDECLARED (can never run): %s\n", id.c_str());
  // An empty folder list fails even with nothing registered.
  const bool pass = !folders.empty() && r.errors.empty() && r.undeclared.empty();
  printf("mod plugin audit: %s\n", pass ? "PASS" : "FAIL");
  fflush(stdout);
  return pass ? 0 : 1;
}

}  // namespace VeldrunV4
