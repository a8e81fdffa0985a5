// Resolution: the catalog and the player's selection become one plan for a
// given game and disc image, or the list of reasons why there is none.
#include <algorithm>
#include <set>

#include "mods/mod_catalog.h"
#include "mods/mod_donor.h"
#include "mods/mod_manifest.h"
#include "mods/mod_plan.h"
#include "mods/mod_selection.h"
#include "mods/mod_validate.h"
#include "mods/mod_version.h"
#include "mods/plugin_registry.h"

namespace VeldrunV4 {

namespace {

// Turns the manager's catalog and the validated selections into a ResolvedModPlan, with a
// Resolution carrying the working state from stage to stage. choose_active picks the packages,
// check_active tests their dependencies, conflicts and options, and visit puts dependencies ahead
// of the packages that need them. Only when no message has been recorded by then does
// collect_package gather the effects in that order, after which mod_check_plan examines the
// result. Problems are appended to plan.messages instead of ending the run at once, so one attempt
// can report several, and a plan with messages is returned without effects.
struct Resolution {
  const ModPackageManager& manager;
  ModSelections selections;
  std::map<std::string, const ModPackage*> active;
  std::map<std::string, int> visit;  // 1 visiting, 2 done
  ResolvedModPlan plan;

  // The reference points into selections or at one shared empty selection, so it stays usable
  // after the call as long as selections itself is not changed.
  const ModSelection& selection_of(const std::string& id) const {
    static const ModSelection empty;
    auto it = selections.find(id);
    return it == selections.end() ? empty : it->second;
  }
  void fail(std::string message) { plan.messages.push_back(std::move(message)); }
};

// All three tests must hold for the same target entry. An empty hash in the target accepts any
// image, while a target that names a hash does not match an empty fingerprint, which is what a
// failed hash calculation leaves behind.
bool targets_image(const ModPackage& package, const std::string& game_id, const std::string& exe_sha256,
                   const std::string& disc_sha256) {
  for (const ModTarget& t : package.targets)
    if ((t.game_id == game_id || t.game_id == "*") && (t.exe_sha256.empty() || t.exe_sha256 == exe_sha256) &&
        (t.disc_sha256.empty() || t.disc_sha256 == disc_sha256))
      return true;
  return false;
}

void choose_active(Resolution& r, const std::string& game_id, const std::string& exe_sha256,
                   const std::string& disc_sha256) {
  for (const auto& [id, versions] : r.manager.catalog) {
    const ModSelection& selection = r.selection_of(id);
    const ModPackage* package = mod_catalog_find(r.manager.catalog, id, selection);
    if (!package) {
      // Only an id with a selection is worth a message. The loop runs over the catalog, so a
      // selection whose id is not in the catalog is not reported here.
      if (r.selections.count(id)) r.fail("selected package/version is not installed: " + id);
      continue;
    }
    bool any = false;
    for (const ModFeature& f : package->features)
      if (mod_selection_feature_enabled(*package, selection, f.id)) {
        any = true;
        break;
      }
    // Packages with nothing enabled drop out before their targets are looked at, so installed
    // packages for other games raise no message while they are off.
    if (!any) continue;
    if (targets_image(*package, game_id, exe_sha256, disc_sha256))
      r.active[id] = package;
    else
      r.fail("package does not target this game/image: " + id);
  }
}

void check_active(Resolution& r) {
  for (const auto& [id, package] : r.active) {
    const ModSelection& selection = r.selection_of(id);
    for (const ModDependency& d : package->dependencies) {
      // The lookup is among the active packages, not the catalog: an installed package without an
      // enabled feature does not satisfy a dependency.
      auto dep = r.active.find(d.id);
      if (dep == r.active.end())
        r.fail(id + " requires enabled package " + d.id);
      else if (!mod_version_satisfies(dep->second->version, d.version))
        r.fail(id + " requires " + d.id + " " + d.version);
    }
    for (const std::string& c : package->conflicts)
      if (r.active.count(c)) r.fail(id + " conflicts with " + c);
    std::string feature, message;
    if (!mod_check_constraints(*package, selection, &feature, &message)) r.fail(id + "/" + feature + ": " + message);
    if (r.selections.count(id)) {
      for (const ModOption& o : package->options) {
        const ModFeature* f = mod_find_feature(package->features, o.feature);
        if (!f || !mod_selection_feature_enabled(*package, selection, o.feature)) continue;
        // An implicit feature keeps its option values on the selection itself, other features in
        // an entry of their own. An enabled feature without such an entry has no stored values to
        // test.
        const std::map<std::string, std::string>* values = nullptr;
        if (f->implicit)
          values = &selection.values;
        else if (const ModFeatureSelection* fs = mod_selection_find_feature(*package, selection, o.feature))
          values = &fs->values;
        if (!values) continue;
        auto v = values->find(o.id);
        if (v != values->end() && !mod_option_value_valid(o, v->second))
          r.fail(id + "/" + o.feature + ": invalid value for " + o.id);
      }
    }
    // The prefix is eight characters long, so "builtin:abc" looks up "abc". Reporting an unknown
    // resolver here ends the resolution before collect_package needs it.
    if (package->resolver.rfind("builtin:", 0) == 0) {
      const std::string resolver = package->resolver.substr(8);
      if (!mod_find_builtin_resolver(resolver)) r.fail(id + ": built-in resolver is unavailable: " + resolver);
    }
  }
}

// Depth-first walk that appends a package after its dependencies. If A requires B and B requires
// A, visiting A marks A and then B as 1, and the second entry to A finds the 1, reports the cycle
// and returns. Without that test the recursion would not end.
void visit(Resolution& r, const std::string& id) {
  int& state = r.visit[id];
  if (state == 2) return;
  if (state == 1) {
    r.fail("dependency cycle includes " + id);
    return;
  }
  state = 1;
  const ModPackage* package = r.active.at(id);
  std::vector<std::string> deps;
  // check_active has already reported dependencies that are not active. Leaving them out here
  // keeps at() in the recursive call from throwing.
  for (const ModDependency& d : package->dependencies)
    if (r.active.count(d.id)) deps.push_back(d.id);
  // Sorting makes the package order independent of the order in which a manifest lists its
  // dependencies.
  std::sort(deps.begin(), deps.end());
  for (const std::string& d : deps) visit(r, d);
  r.visit[id] = 2;
  r.plan.packages.push_back(package);
}

// The sort is stable, so items of equal order keep their manifest sequence: orders 5, 1, 5 become
// 1, 5, 5 with the two fives as they stood.
template <class Item>
std::vector<const Item*> sorted_by_order(std::vector<const Item*> items) {
  std::stable_sort(items.begin(), items.end(), [](const Item* a, const Item* b) { return a->order < b->order; });
  return items;
}

// An inactive package or an undeclared feature counts as off, so an overlay that asks for the
// disabled state also applies when the other package is not active at all.
bool when_feature_state(const Resolution& r, const ModOverlay& o) {
  auto it = r.active.find(o.when_feature_package);
  if (it == r.active.end() || !mod_find_feature(it->second->features, o.when_feature_id)) return false;
  return mod_selection_feature_enabled(*it->second, r.selection_of(o.when_feature_package), o.when_feature_id);
}

void collect_package(Resolution& r, const ModPackage& package, bool skip_prepared_resources) {
  const ModSelection& selection = r.selection_of(package.id);
  ResolvedModPlan& plan = r.plan;
  const auto enabled = [&](const std::string& feature) {
    return mod_find_feature(package.features, feature) && mod_selection_feature_enabled(package, selection, feature);
  };
  if (package.resolver == "declarative") {
    // Derived discs are taken only from a package whose first feature is implicit, and only while
    // the selection as a whole is enabled. Their conditions are evaluated under the feature name
    // "legacy".
    const bool legacy = !package.features.empty() && package.features.front().implicit;
    if (legacy && selection.enabled)
      for (const ModDerivedDisc& d : package.derived_discs)
        if (mod_option_conditions_met(package, selection, "legacy", d.conditions))
          plan.derived_discs.push_back({d.kind, d.patch, d.patch_sha256, d.output_size, d.output_sha256, package.id});
    mod_collect_patches(package, selection, plan);
  } else if (const ModBuiltinResolver* resolver = mod_find_builtin_resolver(package.resolver.substr(8))) {
    const ModResolverContext context{r.active, r.selections};
    // A resolver is expected to give its reasons through plan.messages; the general message is
    // added only if no message is there at all, since one is enough to refuse the plan.
    if (!(*resolver)(package, selection, context, plan.writes, plan.messages) && plan.messages.empty())
      r.fail(package.id + ": built-in resolver failed");
  }

  std::vector<const ModOverlay*> overlays;
  for (const ModOverlay& o : package.overlays)
    if (enabled(o.feature) && mod_option_conditions_met(package, selection, o.feature, o.conditions) &&
        (!o.has_when_feature || when_feature_state(r, o) == o.when_feature_enabled))
      overlays.push_back(&o);
  for (const ModOverlay* o : sorted_by_order(std::move(overlays))) {
    const std::string prefix = package.id + "/" + o->feature;
    std::vector<uint8_t> bytes;
    std::string error;
    if (!mod_read_file_capped(o->file, bytes, &error)) {
      r.fail(prefix + ": " + error);
      continue;
    }
    // The payload is read anew at each resolution and compared with the recorded size and hash, so
    // a file edited since then stops the plan. The size goes first because it spares hashing a
    // file of the wrong length.
    if (bytes.size() != o->size || mod_sha256_hex(bytes.data(), bytes.size()) != o->sha256) {
      r.fail(prefix + ": overlay payload changed after installation");
      continue;
    }
    plan.overlays.push_back(
        {(uint32_t)o->target, o->offset, std::move(bytes), o->sha256, o->expected_sha256, package.id, o->feature});
  }

  std::vector<const ModPlugin*> plugins;
  for (const ModPlugin& p : package.plugins)
    if (enabled(p.feature) && mod_option_conditions_met(package, selection, p.feature, p.conditions))
      plugins.push_back(&p);
  for (const ModPlugin* p : sorted_by_order(std::move(plugins))) {
    if (plugin_is_registered(p->id))
      plan.plugins.push_back(
          {p->id, package.id, p->feature, p->netplay_local_view, p->netplay_input, p->netplay_host_output});
    else
      r.fail(package.id + "/" + p->feature + ": trusted plugin is unavailable: " + p->id);
  }

  // With the flag set, a package that names a preparer contributes no resources, so outputs that
  // have not been produced yet do not fail the resolution. Its patches, overlays and plugins are
  // collected regardless.
  if (skip_prepared_resources && !package.prepare.empty()) return;
  for (const ModResource& res : package.resources) {
    if (res.input_only || !enabled(res.feature)) continue;
    const std::string prefix = package.id + "/" + res.feature;
    const std::filesystem::path path = mod_resolve_resource_path(package, selection, res.feature, res.id);
    if (path.empty()) {
      if (res.required) r.fail(prefix + ": required resource not selected: " + res.id);
      continue;
    }
    ModResolvedResource out{package.id, res.feature, res.id, path, res.format, res.sha256, nullptr};
    // A resource without a hash enters the plan unverified and with null media; mod_apply_plan
    // refuses such an entry when it checks netplay media.
    if (!res.sha256.empty()) {
      std::string error;
      if (!mod_verify_donor_media(path, res.format, (uint64_t)res.size, res.sha256, out.media, &error)) {
        r.fail(prefix + ": " + res.id + ": " + error);
        continue;
      }
    }
    plan.resources.push_back(std::move(out));
  }
}

// The messages, issues and implicit activations stay, because the caller still has to show why
// there is no plan.
void clear_effects(ResolvedModPlan& plan) {
  plan.packages.clear();
  plan.writes.clear();
  plan.overlays.clear();
  plan.derived_discs.clear();
  plan.plugins.clear();
  plan.resources.clear();
}

}  // namespace

ResolvedModPlan mod_resolve(const ModPackageManager& manager, const std::string& game_id,
                            const std::string& exe_sha256, const std::string& disc_sha256,
                            bool skip_prepared_resources) {
  Resolution r{manager, {}, {}, {}, {}};
  r.selections = mod_validate_selection(manager, &r.plan.implicit_activations, &r.plan.issues, &r.plan.messages);
  choose_active(r, game_id, exe_sha256, disc_sha256);
  check_active(r);
  for (const auto& [id, package] : r.active) visit(r, id);
  // Stopping here avoids reading overlay files and running resolvers for a set of packages that is
  // already refused.
  if (!r.plan.messages.empty()) {
    clear_effects(r.plan);
    return r.plan;
  }
  // The loop runs over a copy of the list, so its iterators do not depend on what collect_package
  // does to the plan it fills.
  for (const ModPackage* package : std::vector<const ModPackage*>(r.plan.packages))
    collect_package(r, *package, skip_prepared_resources);
  mod_check_plan(r.plan, r.selections, disc_sha256);
  if (r.plan.messages.empty()) {
    r.plan.selections = r.selections;
    r.plan.ok = true;
  } else {
    r.plan.fingerprint.clear();
    clear_effects(r.plan);
  }
  return r.plan;
}

ResolvedModPlan ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                           const std::string& disc_sha256, bool skip_prepared_resources) const {
  return mod_resolve(*this, game_id, exe_sha256, disc_sha256, skip_prepared_resources);
}

// The package comes from the manager's present selection, the values from the plan's. A package
// the plan has no selection for is evaluated with an empty one, and an id without a selected
// package gives an empty string.
std::string mod_plan_option_value(const ModPackageManager& manager, const ResolvedModPlan& plan,
                                  std::string_view package, std::string_view feature, std::string_view option) {
  const ModPackage* p = mod_manager_selected_package(manager, package);
  if (!p) return {};
  static const ModSelection empty;
  auto it = plan.selections.find(std::string(package));
  return mod_effective_option_value(*p, it == plan.selections.end() ? empty : it->second, feature, option);
}

}  // namespace VeldrunV4
