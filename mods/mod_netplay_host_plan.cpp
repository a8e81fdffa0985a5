// Entering a netplay session with mods: the host's plan brought into the
// selection, LAN mods with their content fingerprint, own-view features, and
// the way back. Every path that changes the manager keeps a copy to restore.
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "app/netplay.h"
#include "mods/mod_netplay_plans.h"
#include "mods/mod_netplay_profile.h"
#include "mods/mod_netplay_text.h"
#include "mods/mod_runtime.h"
#include "mods/mod_selection.h"

namespace VeldrunV4 {

namespace {

// Owns the player's manager while a host plan or LAN mods are in force. Null means nothing is
// saved, and the entry paths test for that before storing a copy.
std::unique_ptr<ModPackageManager>& saved_manager() {
  static std::unique_ptr<ModPackageManager> m;
  return m;
}

void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// A field's text up to its terminator or its end.
template <size_t N>
std::string field_text(const char (&field)[N]) {
  // strnlen stops at N, so a field filled to its last byte without a terminator is still read
  // within bounds.
  return std::string(field, strnlen(field, N));
}

// A legacy package has exactly one feature and that feature is implicit, so it is switched as a
// whole package and not feature by feature.
bool legacy_package(const ModPackage& p) { return p.features.size() == 1 && p.features[0].implicit; }

// Returns the first entry with this id, or null when the host does not offer the package. The
// pointer refers into offer.packages and is good only while that vector stays unchanged.
const NetplayOfferEntry* offered(const NetplayOfferView& offer, const std::string& id) {
  for (const NetplayOfferEntry& e : offer.packages)
    if (e.package_id == id) return &e;
  return nullptr;
}

// Splits at commas. "a,b" gives a and b, "a,,b" keeps the empty middle item, and "a," gives just a
// because the loop stops when nothing follows the last comma.
std::vector<std::string> items_of(const std::string& options) {
  std::vector<std::string> items;
  if (options.empty()) return items;
  size_t start = 0;
  for (;;) {
    const size_t at = options.find(',', start);
    if (at == std::string::npos) {
      items.push_back(options.substr(start));
      break;
    }
    items.push_back(options.substr(start, at - start));
    start = at + 1;
    if (start == options.size()) break;
  }
  return items;
}

// Versions of the offered packages.
bool select_versions(ModPackageManager& m, const NetplayOfferView& offer, std::string* error) {
  for (const NetplayOfferEntry& e : offer.packages) {
    if (e.package_id.empty() || e.version.empty()) continue;
    std::string local;
    // Versions selected before a failing entry stay selected here; the caller puts its backup of
    // the manager back.
    if (!mod_select_version(m, e.package_id, e.version, &local)) {
      set_error(error, !local.empty() ? local : e.package_id + " " + e.version + " is not installed");
      return false;
    }
  }
  return true;
}

// Switches features and legacy packages to the host's wish, again while a
// pass changed something: the selection layer may switch others along.
bool match_enablement(ModPackageManager& m, const NetplayOfferView& offer, std::string* error) {
  // Switching one feature may change another that this pass has already visited, so passes repeat
  // until one changes nothing. The cap of 8 ends the loop even if two choices keep undoing each
  // other.
  for (int pass = 0; pass < 8; pass++) {
    bool changed = false;
    std::vector<std::string> ids;
    // The ids are copied first so that the loop holds no iterator into the catalog while the calls
    // below modify the manager.
    for (const auto& [id, versions] : m.catalog) ids.push_back(id);
    for (const std::string& id : ids) {
      const ModPackage* p = mod_manager_selected_package(m, id);
      if (!p) continue;
      const NetplayOfferEntry* entry = offered(offer, id);
      if (legacy_package(*p)) {
        // For a legacy package, being in the offer is the whole wish: offered means on, absent
        // means off.
        const bool want = entry != nullptr;
        if (mod_feature_enabled(m, id, p->features[0].id) == want) continue;
        std::string local;
        if (!mod_select_package(m, id, want, &local) && want) {
          set_error(error, local);
          return false;
        }
        changed = true;
        continue;
      }
      // A copy, because p points into the manager that the selection calls below modify.
      const std::vector<ModFeature> features = p->features;
      for (const ModFeature& f : features) {
        // A package the host did not offer has no entry, so want is false for each of its features
        // and they are switched off.
        const bool want = entry && mod_netplay_plan_lists_feature(entry->options, f.id);
        if (mod_feature_enabled(m, id, f.id) == want) continue;
        std::string local;
        // Failing to switch an unwanted feature off is tolerated and does not count as a change;
        // failing to switch a wanted one on ends the whole match.
        if (mod_select_feature(m, id, f.id, want, &local)) {
          changed = true;
        } else if (want) {
          set_error(error, local);
          return false;
        }
      }
    }
    if (!changed) break;
  }
  return true;
}

// Option values of the offered packages.
bool apply_options(ModPackageManager& m, const NetplayOfferView& offer, std::string* error) {
  for (const NetplayOfferEntry& e : offer.packages) {
    if (e.package_id.empty()) continue;
    const ModPackage* p = mod_manager_selected_package(m, e.package_id);
    if (!p) {
      set_error(error, e.package_id + " is not installed");
      return false;
    }
    std::string local;
    if (legacy_package(*p)) {
      if (!mod_select_package(m, e.package_id, true, &local)) {
        set_error(error, local);
        return false;
      }
      continue;
    }
    std::set<std::string> ids;
    for (const ModFeature& f : p->features) ids.insert(f.id);
    // All items are checked against the installed features before any feature of this package is
    // touched, so a feature unknown here is reported by name and not silently skipped.
    for (const std::string& item : items_of(e.options)) {
      std::string key, value;
      mod_netplay_split_item(item, key, value);
      if (!ids.count(key)) {
        set_error(error, e.package_id + ": unknown netplay feature " + key);
        return false;
      }
    }
    const std::vector<ModFeature> features = p->features;
    // Sets each feature again before its values, so listed features are on when the host's options
    // are applied to them.
    for (const ModFeature& f : features) {
      const bool listed = mod_netplay_plan_lists_feature(e.options, f.id);
      if (!mod_select_feature(m, e.package_id, f.id, listed, &local) && listed) {
        set_error(error, local);
        return false;
      }
      if (listed && !mod_netplay_apply_plan_options(m, e.package_id, f.id, e.options.c_str(), error)) return false;
    }
  }
  return true;
}

}  // namespace

// Copies the fixed-size record into strings, so the result does not depend on the record's
// lifetime. package_count keeps the raw number while the list is clamped: a count of 20 gives
// package_count 20 with 12 entries, and -1 gives -1 with none. Callers must therefore not index
// packages by package_count.
NetplayOfferView mod_netplay_offer_view(const NetplayHostOffer& offer) {
  NetplayOfferView v;
  v.valid = offer.valid != 0;
  v.fingerprint = field_text(offer.fingerprint);
  v.package_count = offer.package_count;
  // The record holds 12 entries; a larger count cannot name more.
  const int32_t n = offer.package_count < 0 ? 0 : offer.package_count > 12 ? 12 : offer.package_count;
  for (int32_t i = 0; i < n; i++) {
    const NetplayOfferPackage& p = offer.packages[i];
    v.packages.push_back({field_text(p.package_id), field_text(p.version), field_text(p.options)});
  }
  return v;
}

// The manager stays owned here. The pointer is dead once mod_netplay_restore_plan has run.
const ModPackageManager* mod_netplay_saved_manager() { return saved_manager().get(); }

bool mod_netplay_apply_host_plan(const std::filesystem::path& disc, std::string* error) {
  return mod_netplay_apply_host_plan_offer(*netplay_host_offer(), disc, error);
}

// Chooses the way into the session in a fixed order: a title profile wins over everything, an
// invalid offer means LAN mods, and a count of zero or less means no package mods. Only then is a
// fingerprint required and the host's plan brought into the manager. On failure from that point
// the manager and the fingerprint are both put back.
bool mod_netplay_apply_host_plan_offer(const NetplayHostOffer& record, const std::filesystem::path& disc,
                                       std::string* error) {
  if (mod_title_profile()) return mod_netplay_apply_title_profile_offer(record, disc, error);
  const NetplayOfferView offer = mod_netplay_offer_view(record);
  if (!offer.valid) return mod_netplay_apply_lan_mods(disc, error);
  if (offer.package_count <= 0) {
    mod_set_netplay_plan_fingerprint("");
    return mod_netplay_clear_for_vanilla(error);
  }
  if (offer.fingerprint.empty()) {
    set_error(error, "Netplay mod plan is missing its fingerprint.");
    return false;
  }
  ModRuntimeState& s = mod_runtime();
  // Taken before the first change, since selection and activation both work on s.manager directly.
  ModPackageManager backup = s.manager;
  const std::string backup_fingerprint = mod_netplay_plan_fingerprint();
  mod_set_netplay_plan_fingerprint(offer.fingerprint);
  bool ok = true;
  if (s.initialized)
    ok = select_versions(s.manager, offer, error) && match_enablement(s.manager, offer, error) &&
         apply_options(s.manager, offer, error);
  ok = ok && mod_activate(disc, error, false);
  if (!ok) {
    s.manager = std::move(backup);
    mod_set_netplay_plan_fingerprint(backup_fingerprint);
    return false;
  }
  // Only the first entry saves a copy. If a second plan is applied without a restore in between,
  // the backup already holds the first host's choices, and storing it would lose the player's own
  // selection.
  if (!saved_manager()) saved_manager() = std::make_unique<ModPackageManager>(std::move(backup));
  return true;
}

// Activates the player's current selection as it is and publishes a fingerprint of its content.
// Without an initialized runtime there is nothing to activate, so it succeeds with an empty
// fingerprint.
bool mod_netplay_apply_lan_mods(const std::filesystem::path& disc, std::string* error) {
  if (mod_title_profile()) return mod_netplay_apply_title_profile(disc, error);
  ModRuntimeState& s = mod_runtime();
  if (!s.initialized) {
    mod_set_netplay_plan_fingerprint("");
    return true;
  }
  ModPackageManager backup = s.manager;
  const std::string backup_fingerprint = mod_netplay_plan_fingerprint();
  mod_set_netplay_plan_fingerprint("");
  // Copies the backup back instead of moving it, as the success path below still needs to move it
  // into saved_manager.
  auto restore = [&] {
    s.manager = backup;
    mod_set_netplay_plan_fingerprint(backup_fingerprint);
  };
  if (!mod_activate(disc, error, false)) {
    restore();
    return false;
  }
  const std::string fingerprint = mod_netplay_verified_content_fingerprint();
  // A usable fingerprint is exactly 64 characters long; any other length counts as failure, so no
  // session starts on an empty one.
  if (fingerprint.size() != 64) {
    restore();
    set_error(error, "LAN mods did not produce a verified content fingerprint.");
    return false;
  }
  mod_set_netplay_plan_fingerprint(fingerprint);
  if (!saved_manager()) saved_manager() = std::make_unique<ModPackageManager>(std::move(backup));
  return true;
}

// Keeps only features that mod_netplay_own_view_features accepts. The plan is resolved twice: once
// in full to find those features, then again with the others switched off.
bool mod_netplay_apply_own_view(const std::filesystem::path& disc, std::string* error) {
  if (mod_title_profile()) return mod_netplay_apply_title_profile(disc, error);
  std::string local;
  // Clearing first means that each early return below leaves a session without mods, not the plan
  // that was active before.
  mod_netplay_clear_for_vanilla(&local);
  ModRuntimeState& s = mod_runtime();
  if (!s.initialized) return true;
  // The stored fingerprint belongs to the old disc, so a new path needs a new one. If it cannot be
  // computed, an empty fingerprint is stored instead of the stale one.
  if (disc != s.disc_path) {
    std::string fingerprint, ignored;
    if (!mod_image_fingerprint(disc, fingerprint, &ignored)) fingerprint.clear();
    s.disc_path = disc;
    s.disc_fingerprint = fingerprint;
  }
  const ResolvedModPlan full = s.manager.resolve(s.game_id, s.exe_fingerprint, s.disc_fingerprint, false);
  if (!full.ok) return true;
  const std::vector<std::string> keys = mod_netplay_own_view_features(full);
  if (keys.empty()) return true;
  const std::set<std::string> kept(keys.begin(), keys.end());
  ModSelections restricted = s.manager.selections;
  for (const auto& [id, versions] : s.manager.catalog) {
    const ModPackage* p = mod_manager_selected_package(s.manager, id);
    if (!p) continue;
    for (const ModFeature& f : p->features) {
      if (f.implicit || kept.count(id + "/" + f.id)) continue;
      // Indexing creates the selection entry when the player never made a choice, so the feature
      // is explicitly off in the restricted set.
      ModFeatureSelection& fs = restricted[id].features[f.id];
      fs.enabled = false;
      fs.enabled_set = true;
    }
  }
  // Resolve the restricted choice without touching the player's selection.
  ModSelections player = std::move(s.manager.selections);
  // resolve reads the manager's own selections, so the restricted set is swapped in for this one
  // call. Nothing may return between here and the line that moves the player's set back.
  s.manager.selections = std::move(restricted);
  ResolvedModPlan plan = s.manager.resolve(s.game_id, s.exe_fingerprint, s.disc_fingerprint, false);
  s.manager.selections = std::move(player);
  if (mod_apply_plan(std::move(plan), false, false, &local)) {
    // Set only after the plan was applied; the own-view queries in mod_netplay_plans.cpp answer
    // false without it.
    s.own_view = true;
    for (const std::string& k : keys) printf("veldrun: netplay keeps %s for this player's own view only\n", k.c_str());
    fflush(stdout);
    if (error) error->clear();
  } else {
    fprintf(stderr, "veldrun: netplay own-view mods unavailable (%s)\n", local.c_str());
    mod_netplay_clear_for_vanilla(error);
  }
  return true;
}

void mod_netplay_restore_plan() {
  // A title profile never changes the manager and so saves no copy. It has to be cleared before
  // the early return below.
  if (mod_title_profile_active()) mod_netplay_clear_for_vanilla(nullptr);
  if (!saved_manager()) return;
  mod_netplay_clear_for_vanilla(nullptr);
  mod_runtime().manager = std::move(*saved_manager());
  // The pointer must go back to null: it now holds a moved-from manager, and the next session
  // would otherwise see it as a saved selection and store none.
  saved_manager().reset();
  mod_set_netplay_plan_fingerprint("");
}

}  // namespace VeldrunV4
