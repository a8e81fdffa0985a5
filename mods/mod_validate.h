// Whether a selection is acceptable: constraint evaluation, the feature
// changes constraints force, and the cross-package pass that applies
// requirements before resolution.
#pragma once
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mods/mod_types.h"

namespace VeldrunV4 {

// First failing constraint: its feature and message; both outs untouched when all hold.
bool mod_check_constraints(const ModPackage& package, const ModSelection& selection, std::string* feature,
                           std::string* message);
// Switches on, in `working`, every feature that `feature` requires, transitively.
bool mod_enable_required_features(const ModPackage& package, ModSelection& working, const std::string& feature,
                                  std::set<std::string>& visiting, std::string* message);
// Switches off, until nothing changes, every enabled feature whose requires_feature constraint fails.
void mod_disable_unsatisfied_features(const ModPackage& package, ModSelection& working);
// The manager's selections with the features other packages require switched on.
ModSelections mod_validate_selection(const ModPackageManager& manager,
                                     std::vector<ModImplicitActivation>* activations,
                                     std::vector<ModPlanIssue>* issues, std::vector<std::string>* messages);
void mod_report_requirement_issue(std::vector<std::string>* messages, std::vector<ModPlanIssue>* issues,
                                  const std::string& package_id, const ModRequirement& requirement,
                                  const std::string& reason);
bool mod_feature_enabled_by_requirement(const ModPackageManager& manager, std::string_view id,
                                        std::string_view feature);

}  // namespace VeldrunV4
