// Netplay mod plans, the parts that need no session layer: which features of
// a resolved plan may stay on for this player's own view, and the two
// own-view queries. The host-plan, LAN and title-profile entries need the
// netplay host offer and profile records this build does not have yet.
#pragma once
#include <string>
#include <vector>

#include "mods/mod_plan.h"

namespace VeldrunV4 {

// "package/feature" keys, byte-wise sorted, of features whose plugins all
// declare a netplay role and that bring no write, overlay or derived disc.
std::vector<std::string> mod_netplay_own_view_features(const ResolvedModPlan& plan);
bool mod_own_view_plugins_active();
bool mod_own_view_input_plugins();

}  // namespace VeldrunV4
