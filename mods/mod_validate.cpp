// Selection validation: constraints of one package and requirements across packages.
#include "mods/mod_validate.h"

#include <tuple>

#include "mods/mod_catalog.h"
#include "mods/mod_manifest.h"
#include "mods/mod_selection.h"
#include "mods/mod_version.h"

namespace VeldrunV4 {

namespace {

// Judges one constraint against a selection. `message` may be null, as
// mod_disable_unsatisfied_features passes it; when given, it gets the reason for a false result.
bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& c, std::string* message) {
  // A constraint that names a feature the package does not have counts as met.
  if (!mod_find_feature(package.features, c.feature)) return true;
  // A constraint binds only while its own feature is on.
  if (!mod_selection_feature_enabled(package, selection, c.feature)) return true;
  if (c.kind == kModConstraintRequiresFeature) {
    const ModFeature* required = mod_find_feature(package.features, c.requires_feature);
    // The id stands in when the required feature is missing or has no name.
    const std::string name = required && !required->name.empty() ? required->name : c.requires_feature;
    if (required && mod_selection_feature_enabled(package, selection, c.requires_feature)) {
      if (c.requires_option.empty()) return true;
      // Values are compared as text, so an option holding "8" does not meet a requires_value of
      // "08".
      if (mod_effective_option_value(package, selection, c.requires_feature, c.requires_option) ==
          c.requires_value)
        return true;
      const ModOption* o = mod_find_option(package.options, c.requires_feature, c.requires_option);
      const std::string option_name = o && !o->label.empty() ? o->label : c.requires_option;
      if (message) *message = "requires " + name + " " + option_name + " = " + c.requires_value;
      return false;
    }
    if (message) *message = "requires " + name + " to be enabled";
    return false;
  }
  if (c.kind == kModConstraintOrderedInteger) {
    // Options are looked up under the constraint's own feature, so an ordered constraint compares
    // options of one feature.
    auto lookup = [&](const std::string& option) {
      return mod_effective_option_value(package, selection, c.feature, option);
    };
    return mod_check_ordered_integer(package, c, lookup, message);
  }
  // A kind outside the enum fails, so the constraint is not silently ignored.
  if (message) *message = "unsupported constraint kind";
  return false;
}

}  // namespace

bool mod_check_constraints(const ModPackage& package, const ModSelection& selection, std::string* feature,
                           std::string* message) {
  for (const ModConstraint& c : package.constraints) {
    // A local text keeps the caller's message untouched until a constraint has really failed.
    std::string why;
    if (!runtime_constraint_satisfied(package, selection, c, &why)) {
      if (feature) *feature = c.feature;
      if (message) *message = why;
      return false;
    }
  }
  return true;
}

// Walks the requires_feature constraints depth first. `feature` itself is not switched on here;
// the caller does that. `visiting` holds the features on the current path and starts empty. On
// false, `working` may already hold some of the changes, so pass a copy that can be dropped.
bool mod_enable_required_features(const ModPackage& package, ModSelection& working, const std::string& feature,
                                  std::set<std::string>& visiting, std::string* message) {
  if (visiting.count(feature)) return true;  // a cycle of requirements ends here
  visiting.insert(feature);
  bool ok = true;
  for (const ModConstraint& c : package.constraints) {
    if (c.kind != kModConstraintRequiresFeature || c.feature != feature) continue;
    const ModFeature* required = mod_find_feature(package.features, c.requires_feature);
    // An implicit feature is switched by ModSelection::enabled, not by an entry in `features`, so
    // it cannot be the target here.
    if (!required || required->implicit) {
      if (message) *message = feature + ": has an invalid feature requirement";
      ok = false;
      break;
    }
    ModFeatureSelection& entry = working.features[c.requires_feature];
    entry.enabled = true;
    entry.enabled_set = true;
    // The required value replaces one the player chose. If two constraints ask for different
    // values of one option, the one walked later stays.
    if (!c.requires_option.empty()) entry.values[c.requires_option] = c.requires_value;
    if (!mod_enable_required_features(package, working, c.requires_feature, visiting, message)) {
      ok = false;
      break;
    }
  }
  // Only the current path stays in the set. If A needs B and C, and both need D, then D is walked
  // twice and not taken for a cycle.
  visiting.erase(feature);
  return ok;
}

// Switching one feature off can break another's requirement, hence the repeated passes. Say C
// requires B, B requires A, A is off, and C's constraint is listed first: pass one keeps C and
// switches B off, pass two switches C off, pass three changes nothing. Features are only switched
// off here, so the loop ends.
void mod_disable_unsatisfied_features(const ModPackage& package, ModSelection& working) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (const ModConstraint& c : package.constraints) {
      if (c.kind != kModConstraintRequiresFeature) continue;
      const ModFeature* f = mod_find_feature(package.features, c.feature);
      if (!f || f->implicit || !mod_selection_feature_enabled(package, working, c.feature)) continue;
      if (runtime_constraint_satisfied(package, working, c, nullptr)) continue;
      ModFeatureSelection& entry = working.features[c.feature];
      entry.enabled = false;
      // Without this mark default_enabled would apply: a feature that is on by default would stay
      // on and the loop would not end.
      entry.enabled_set = true;
      changed = true;
    }
  }
}

// Sends one failed requirement to whichever outputs are given; either may be null. Feature x of
// package a needing y of b yields "a/x requires b/y, but ..." and the location "requirement:b/y".
void mod_report_requirement_issue(std::vector<std::string>* messages, std::vector<ModPlanIssue>* issues,
                                  const std::string& package_id, const ModRequirement& r,
                                  const std::string& reason) {
  const std::string message = package_id + "/" + r.feature + " requires " + r.package + "/" +
                              r.requires_feature + ", but " + reason;
  if (messages) messages->push_back(message);
  if (issues) {
    ModPlanIssue issue;
    issue.message = message;
    issue.location = "requirement:" + r.package + "/" + r.requires_feature;
    issue.package = package_id;
    issue.feature = r.feature;
    issue.other_package = r.package;
    issue.other_feature = r.requires_feature;
    issues->push_back(std::move(issue));
  }
}

// Works on a copy, so the manager's own selections do not change. Passes over the catalog repeat
// until one switches nothing on, because a newly enabled feature can bring requirements of its own
// into force.
ModSelections mod_validate_selection(const ModPackageManager& manager,
                                     std::vector<ModImplicitActivation>* activations,
                                     std::vector<ModPlanIssue>* issues, std::vector<std::string>* messages) {
  ModSelections effective = manager.selections;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> settled;
  static const ModSelection kEmpty;
  // Uses find, not operator[], so that merely looking at a package adds no entry to the result.
  auto entry_of = [&](const std::string& id) -> const ModSelection& {
    auto it = effective.find(id);
    return it == effective.end() ? kEmpty : it->second;
  };
  bool switched_on = !manager.catalog.empty();
  while (switched_on) {
    switched_on = false;
    for (const auto& [id, versions] : manager.catalog) {
      const ModPackage* pkg = mod_catalog_find(manager.catalog, id, entry_of(id));
      if (!pkg) continue;
      for (const ModRequirement& r : pkg->requirements) {
        // Re-read the entry: an earlier requirement may have changed it.
        const ModSelection& sel = entry_of(id);
        if (!mod_find_feature(pkg->features, r.feature) || !mod_selection_feature_enabled(*pkg, sel, r.feature))
          continue;
        if (!mod_option_conditions_met(*pkg, sel, r.feature, r.conditions)) continue;
        // Each requirement is settled once, whether met, reported or applied, so later passes do
        // not report it again. The insert comes after the feature and condition tests: a
        // requirement not yet in force stays open for a later pass.
        if (!settled.insert({id, r.feature, r.package, r.requires_feature}).second) continue;

        // A named reference: clang 14 cannot capture a structured binding.
        const std::string& package_id = id;
        auto report = [&](const std::string& reason) {
          mod_report_requirement_issue(messages, issues, package_id, r, reason);
        };
        // The id is looked up first so that an absent package and an absent selected version get
        // different messages.
        auto other = manager.catalog.find(r.package);
        if (other == manager.catalog.end() || other->second.empty()) {
          report("package " + r.package + " is not in this build's mod catalog");
          continue;
        }
        const ModPackage* target = mod_catalog_find(manager.catalog, r.package, entry_of(r.package));
        if (!target) {
          report("the selected version of " + r.package + " is not installed");
          continue;
        }
        // Only the version in use is judged. With 1.4.0 selected, ">=1.5.0" is reported even if
        // 1.6.0 is also installed.
        if (!mod_version_satisfies(target->version, r.version)) {
          report(r.package + " " + target->version + " does not satisfy " + r.version);
          continue;
        }
        const ModFeature* required = mod_find_feature(target->features, r.requires_feature);
        if (!required || required->implicit) {
          report(r.package + " " + target->version + " has no feature " + r.requires_feature);
          continue;
        }
        if (mod_selection_feature_enabled(*target, entry_of(r.package), r.requires_feature)) continue;
        // The changes go to a copy, so a failure halfway through the required features leaves
        // `effective` as it was.
        ModSelection working = entry_of(r.package);
        ModFeatureSelection& fsel = working.features[r.requires_feature];
        fsel.enabled = true;
        fsel.enabled_set = true;
        std::set<std::string> visiting;
        std::string why;
        if (!mod_enable_required_features(*target, working, r.requires_feature, visiting, &why)) {
          report(why);
          continue;
        }
        effective[r.package] = std::move(working);
        // The target may come earlier in catalog order than this package, and its own requirements
        // are then seen only in another pass.
        switched_on = true;
        // Records the directly required feature only, not those its constraints switched on along
        // with it.
        if (activations) activations->push_back({r.package, r.requires_feature, id, r.feature});
      }
    }
  }
  return effective;
}

// Runs the whole validation pass on each call and drops its result, keeping only the activations.
// A feature that is already on without it gives false.
bool mod_feature_enabled_by_requirement(const ModPackageManager& manager, std::string_view id,
                                        std::string_view feature) {
  if (mod_feature_enabled(manager, id, feature)) return false;
  std::vector<ModImplicitActivation> activations;
  mod_validate_selection(manager, &activations, nullptr, nullptr);
  for (const ModImplicitActivation& a : activations)
    if (a.package == id && a.feature == feature) return true;
  return false;
}

}  // namespace VeldrunV4
