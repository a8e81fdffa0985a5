// Netplay mod plans: how the mod runtime enters a session (the host's plan,
// LAN mods, own view or a title profile), the way back to the player's own
// selection, and which features of a plan may stay on for this player alone.
// The session layer that fills the host offer is not part of this build;
// the *_offer forms take the offer explicitly.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/mod_plan.h"

struct NetplayHostOffer;

namespace VeldrunV4 {

// The offer as the mod runtime reads it: at most 12 entries, each text cut at
// its field's end when the writer left no terminator.
struct NetplayOfferEntry {
  std::string package_id, version, options;
};
struct NetplayOfferView {
  bool valid = false;
  std::string fingerprint;
  int32_t package_count = 0;  // may be 0 or negative: no package mods
  std::vector<NetplayOfferEntry> packages;  // the first min(count, 12)
};
NetplayOfferView mod_netplay_offer_view(const NetplayHostOffer& offer);

bool mod_netplay_apply_host_plan(const std::filesystem::path& disc, std::string* error);
bool mod_netplay_apply_host_plan_offer(const NetplayHostOffer& offer, const std::filesystem::path& disc,
                                       std::string* error);
bool mod_netplay_apply_lan_mods(const std::filesystem::path& disc, std::string* error);
// True unless the title profile path fails; unusable own-view mods leave a vanilla session.
bool mod_netplay_apply_own_view(const std::filesystem::path& disc, std::string* error);
// Back to the player's own selection after an abandoned set-up; activates nothing.
void mod_netplay_restore_plan();
// The player's manager kept while a host plan or LAN mods are active (null: none).
const ModPackageManager* mod_netplay_saved_manager();

// "package/feature" keys, byte-wise sorted, of features whose plugins all
// declare a netplay role and that bring no write, overlay or derived disc.
std::vector<std::string> mod_netplay_own_view_features(const ResolvedModPlan& plan);
bool mod_own_view_plugins_active();
bool mod_own_view_input_plugins();

}  // namespace VeldrunV4
