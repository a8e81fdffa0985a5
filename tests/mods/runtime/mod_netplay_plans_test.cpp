// Own-view features of a resolved plan.
#include <gtest/gtest.h>

#include "mods/mod_netplay_plans.h"
#include "mods/mod_runtime.h"

using namespace VeldrunV4;

namespace {
// Builds a plugin entry whose role is local view, input, both or none. Plugins are grouped into a
// feature by package and feature together.
ActivePlugin role(const char* id, const char* package, const char* feature, bool local_view, bool input = false) {
  ActivePlugin p;
  p.plugin = id;
  p.package = package;
  p.feature = feature;
  p.local_view = local_view;
  p.input = input;
  return p;
}
}  // namespace

TEST(NetplayOwnView, OnlyFeaturesWhosePluginsAllHaveARoleAndNothingElse) {
  ResolvedModPlan plan;
  // view/hud passes because each of its plugins has a role, and alpha/x shows that input alone is
  // enough. mixed/f fails through plugin d, none/f has no role at all, and the write and the
  // derived disc below rule out the other two.
  plan.ok = true;
  plan.plugins = {role("a", "view", "hud", true),      role("b", "view", "hud", false, true),
                  role("c", "mixed", "f", true),       role("d", "mixed", "f", false),
                  role("e", "writes", "f", true),      role("f", "derived", "f", true),
                  role("g", "none", "f", false),       role("h", "alpha", "x", false, true)};
  ModGuardedWrite w;
  w.package = "writes";
  w.feature = "f";
  plan.writes.push_back(w);
  ModDerivedDiscRecipe d;
  d.package = "derived";
  plan.derived_discs.push_back(d);
  // The result is sorted, since view comes first in the plan.
  EXPECT_EQ(mod_netplay_own_view_features(plan), (std::vector<std::string>{"alpha/x", "view/hud"}));

  ModRuntimeState& s = mod_runtime();
  s.plan = plan;
  s.own_view = false;
  EXPECT_FALSE(mod_own_view_plugins_active());
  s.own_view = true;
  EXPECT_TRUE(mod_own_view_plugins_active());
  EXPECT_TRUE(mod_own_view_input_plugins());
  s.plan.plugins = {role("a", "view", "hud", true)};
  EXPECT_FALSE(mod_own_view_input_plugins());
  // The runtime state is global and this test has no fixture, so it is put back by hand.
  s.own_view = false;
  s.plan = ResolvedModPlan{};
}
