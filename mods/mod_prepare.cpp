// Media preparation. Outputs are accepted only for declared, verified
// (sha256-carrying) resources of the feature, so a preparer cannot point the
// plan at files that resolution would not check.
#include "mods/mod_prepare.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "app/host_hooks.h"
#include "mods/mod_catalog.h"
#include "mods/mod_version.h"
#include "mods/mod_runtime.h"
#include "mods/mod_selection.h"
#include "mods/mod_validate.h"

namespace fs = std::filesystem;

namespace VeldrunV4 {

// Keeps a process-wide table of media preparers by id and runs them for the enabled features of
// selected packages that target the running game. mod_prepare_resources picks the imports folder
// and calls mod_prepare_media, which walks the catalog and hands each enabled feature to
// prepare_feature. Outputs collect in a working copy of the selections, which replaces the
// manager's own only once the whole walk has succeeded; a Failure thrown on the way leaves the old
// selections in place. Registration has to come before the run, since a package naming an id that
// is not in the table fails it.
static std::map<std::string, std::pair<MediaPreparer, MediaPreparer>>& preparers() {
  static std::map<std::string, std::pair<MediaPreparer, MediaPreparer>> registry;
  return registry;
}

// An empty second callable is accepted. prepare_feature tests the callable before using it, so a
// run with use_second then fails with a message instead of throwing std::bad_function_call.
bool mod_register_media_preparer(const std::string& id, MediaPreparer first, MediaPreparer second) {
  if (!mod_is_valid_id(id) || !first || preparers().count(id)) return false;
  preparers().emplace(id, std::make_pair(std::move(first), std::move(second)));
  return true;
}

void mod_clear_media_preparers() { preparers().clear(); }

// dst must hold 64 bytes: 63 characters and the terminator. A 64-character id therefore loses its
// last character and sets the flag, which is not reset here so that several labels can share it.
static void copy_label(char* dst, const std::string& src, uint32_t* truncated) {
  snprintf(dst, 64, "%s", src.c_str());
  if (src.size() >= 64) *truncated = 1;
}

namespace {
struct Failure {
  std::string text;
};
}  // namespace

static void prepare_feature(ModPackageManager& manager, const ModPackage& p, const std::string& id,
                            const std::string& feature, const fs::path& disc, const fs::path& imports,
                            bool use_second, ModSelections& working) {
  const auto found = preparers().find(p.prepare);
  if (found == preparers().end()) throw Failure{p.name + ": media preparer is not installed"};
  MediaPreparationRequest request{p, feature, disc, imports, manager.root.parent_path(), {}};
  for (const ModResource& r : p.resources) {
    if (r.feature != feature || !r.input_only) continue;
    const fs::path path = mod_selected_resource_path(manager, id, feature, r.id);
    if (path.empty() && r.required) throw Failure{p.name + ": select " + r.label};
    request.inputs[r.id] = path;
  }
  std::map<std::string, fs::path> outputs;
  std::string why;
  LaunchTimingRecord span{};
  app_phase_begin(&span, 5);  // "media_provider"
  copy_label(span.package, id, &span.labels_truncated);
  copy_label(span.feature, feature, &span.labels_truncated);
  const MediaPreparer& call = use_second ? found->second.second : found->second.first;
  const bool ok = call && call(request, outputs, why);
  // The record is closed before the result is examined, so a preparer that returns false is timed
  // as well.
  span.ok = ok ? 1 : 0;
  app_phase_mark(&span);
  if (!ok) throw Failure{p.name + ": " + why};
  for (const auto& [resource, path] : outputs) {
    const ModResource* r = mod_find_resource(p.resources, feature, resource);
    if (!r || r->input_only || r->sha256.empty()) throw Failure{"preparer returned an undeclared or unverified output"};
    // A new feature entry leaves the feature's enable state as it was.
    working[id].features[feature].resources[resource] = path.string();
  }
  // Optional resources may be left out, but a missing required one fails the whole run, including
  // features prepared before this one.
  for (const ModResource& r : p.resources)
    if (r.feature == feature && !r.input_only && r.required && !outputs.count(r.id))
      throw Failure{p.name + ": preparer omitted " + r.label};
}

bool mod_prepare_media(ModPackageManager& manager, const std::string& game_id, const fs::path& disc,
                       const fs::path& imports_folder, std::string* error, bool use_second) {
  try {
    // The validated copy only decides which features are enabled. Outputs go into a copy of the
    // manager's own selections, so what validation changed is not written back with them.
    const ModSelections validated = mod_validate_selection(manager, nullptr, nullptr, nullptr);
    ModSelections working = manager.selections;
    for (const auto& [id, versions] : manager.catalog) {
      const ModPackage* p = mod_manager_selected_package(manager, id);
      if (!p || p->prepare.empty()) continue;
      bool targeted = false;
      for (const ModTarget& t : p->targets) targeted = targeted || t.game_id == game_id || t.game_id == "*";
      if (!targeted) continue;
      const auto sel = validated.find(id);
      const ModSelection selection = sel == validated.end() ? ModSelection{} : sel->second;
      for (const ModFeature& f : p->features)
        if (mod_selection_feature_enabled(*p, selection, f.id))
          prepare_feature(manager, *p, id, f.id, disc, imports_folder, use_second, working);
    }
    manager.selections = std::move(working);
    return true;
  } catch (const Failure& f) {
    if (error) *error = f.text;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  return false;
}

static fs::path s_imports_dir;

void mod_set_imports_dir(const fs::path& dir) { s_imports_dir = dir; }

bool mod_prepare_resources(const fs::path& disc, std::string* error) {
  LaunchTimingRecord span{};
  app_phase_begin(&span, 4);  // "prepare_resources"
  ModRuntimeState& s = mod_runtime();
  bool ok = true;
  // Without a successful mod_runtime_init there is no catalog to prepare for; the step then counts
  // as a success and its phase is still closed.
  if (s.initialized) {
    const char* base = getenv("XDG_DATA_HOME");
    const char* home = getenv("HOME");
    fs::path imports = s_imports_dir;
    // A folder set through mod_set_imports_dir wins over the environment. Variables that are set
    // but empty count as unset, and with neither one usable the temporary directory serves.
    if (!imports.empty()) {
    } else if (base && *base)
      imports = fs::path(base) / "veldrun/imports";
    else if (home && *home)
      imports = fs::path(home) / ".local/share/veldrun/imports";
    else
      imports = fs::temp_directory_path() / "veldrun/imports";
    ok = mod_prepare_media(s.manager, s.game_id, disc, imports, &s.error, false);
    if (!ok && error) *error = s.error;
  }
  span.ok = ok ? 1 : 0;
  app_phase_mark(&span);
  return ok;
}

}  // namespace VeldrunV4
