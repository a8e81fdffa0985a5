// Own-view selection of a plan: a feature stays for this player alone only
// when nothing it does can reach the shared simulation.
#include "mods/mod_netplay_plans.h"

#include <map>

#include "mods/mod_runtime.h"

namespace VeldrunV4 {

std::vector<std::string> mod_netplay_own_view_features(const ResolvedModPlan& plan) {
  std::map<std::string, bool> qualifies;
  auto key = [](const std::string& package, const std::string& feature) { return package + "/" + feature; };
  for (const ActivePlugin& p : plan.plugins) {
    const bool role = p.local_view || p.input || p.host_output;
    // The first plugin of a feature sets the result and later ones can only lower it: a local_view
    // plugin followed by one without a role gives false.
    auto [it, fresh] = qualifies.emplace(key(p.package, p.feature), role);
    if (!fresh) it->second = it->second && role;
  }
  // Runs after the plugins, so a single write or overlay overrides whatever roles they declared.
  for (const ModGuardedWrite& w : plan.writes) qualifies[key(w.package, w.feature)] = false;
  for (const ModDiscOverlay& o : plan.overlays) qualifies[key(o.package, o.feature)] = false;
  // A derived disc is recorded for the whole package, under a feature name of "*".
  for (const ModDerivedDiscRecipe& d : plan.derived_discs) qualifies[d.package + "/*"] = false;
  std::vector<std::string> keys;
  for (const auto& [k, ok] : qualifies) {
    if (!ok) continue;
    const std::string package = k.substr(0, k.find('/'));
    // That marker rules out all features of the package, even those with qualifying plugins.
    if (qualifies.count(package + "/*")) continue;
    keys.push_back(k);
  }
  return keys;
}

bool mod_own_view_plugins_active() {
  const ModRuntimeState& s = mod_runtime();
  return s.own_view && s.plan.ok && !s.plan.plugins.empty();
}

// Asks the active plan, so input plugins that run outside own view give false.
bool mod_own_view_input_plugins() {
  const ModRuntimeState& s = mod_runtime();
  if (!s.own_view || !s.plan.ok) return false;
  for (const ActivePlugin& p : s.plan.plugins)
    if (p.input) return true;
  return false;
}

}  // namespace VeldrunV4
