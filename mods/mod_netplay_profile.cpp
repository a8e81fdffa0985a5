// Title netplay profile sessions: the profile's plugins and one shared
// settings feature replace package mods. All selection work happens on a
// copy of the manager; the player's selection is never changed.
#include "mods/mod_netplay_profile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/netplay.h"
#include "mods/mod_netplay_plans.h"
#include "mods/mod_netplay_text.h"
#include "mods/mod_runtime.h"
#include "mods/mod_selection.h"
#include "mods/mod_version.h"
#include "mods/plugin_registry.h"

namespace VeldrunV4 {

namespace {

// Borrowed, not owned: the table passed to mod_set_title_profile_ops must outlive its use here.
// Null means the title has no profile.
const ModTitleProfileOps* s_ops = nullptr;

// 23 printable characters and a line feed; the same on every peer.
constexpr char kSettingsDomainTag[] = "veldrun netplay setting\n";
static_assert(sizeof kSettingsDomainTag - 1 == 24);

bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

// Tests for non-zero, so a negative count also goes down the host path. Its package list is then
// empty and the identity check refuses it.
bool host_values(const NetplayOfferView* offer) { return offer && offer->valid && offer->package_count != 0; }

}  // namespace

void mod_set_title_profile_ops(const ModTitleProfileOps* ops) { s_ops = ops; }
// With no table, or a table without this callback, there is no profile and the callers fall back
// to package mods.
const ModTitleProfile* mod_title_profile() { return s_ops && s_ops->get ? s_ops->get() : nullptr; }
bool mod_title_profile_active() { return s_ops && s_ops->is_active && s_ops->is_active(); }

// Package p, version 1.0, feature f with a=1 and b=2 gives the tag followed by
// "p\n1.0\nf\na=1\nb=2\n". Peers compare a hash of this text, so line order and separators must
// stay the same on all of them.
std::string mod_netplay_settings_identity_text(const std::string& package, const std::string& version,
                                               const std::string& feature,
                                               const std::map<std::string, std::string>& values) {
  std::string text = kSettingsDomainTag;
  text += package + "\n" + version + "\n" + feature + "\n";
  for (const auto& [option, value] : values) text += option + "=" + value + "\n";  // map order: byte-wise
  return text;
}

std::string mod_netplay_settings_identity(const std::string& package, const std::string& version,
                                          const std::string& feature,
                                          const std::map<std::string, std::string>& values) {
  return mod_sha256_hex(mod_netplay_settings_identity_text(package, version, feature, values));
}

// Works out the settings values in force, stores them in plan.selections and hashes them into
// identity. A profile without a settings package succeeds with an empty identity. The record may
// be null, in which case the player's own values are used.
bool mod_netplay_title_settings_identity(const ModTitleProfile& profile, const NetplayHostOffer* record,
                                         ResolvedModPlan& plan, std::string& identity, std::string* error) {
  ModRuntimeState& s = mod_runtime();
  if (!s.initialized) return fail(error, "Title netplay settings catalog is not initialized");
  identity.clear();
  if (profile.settings_package.empty()) return true;
  const std::string& id = profile.settings_package;
  const std::string& feature = profile.settings_feature;
  const ModPackage* package = mod_manager_selected_package(s.manager, id);
  if (!package || std::none_of(package->features.begin(), package->features.end(),
                               [&](const ModFeature& f) { return f.id == feature; }))
    return fail(error, "Title netplay settings feature is not installed");
  const ModPackage selected = *package;
  // Selections below go into this copy, so the player's manager stays as it was even when a step
  // fails.
  ModPackageManager copy = s.manager;
  std::string local;
  if (!mod_select_feature(copy, id, feature, true, &local)) {
    if (error) *error = local;
    return false;
  }
  NetplayOfferView offer;
  if (record) offer = mod_netplay_offer_view(*record);
  const bool from_host = host_values(record ? &offer : nullptr);
  if (from_host) {
    const NetplayOfferEntry* e = offer.packages.empty() ? nullptr : &offer.packages[0];
    // The offer must name exactly one package, with the id and the version selected here, since
    // another version could have other options or defaults.
    if (offer.package_count != 1 || !e || e->package_id != id || e->version != selected.version)
      return fail(error, "Title netplay profile accepts only its declared settings package");
    std::string key, value;
    mod_netplay_split_item(e->options, key, value);
    // A comma would mean a second item, so exactly one feature can be offered.
    if (key != feature || e->options.find(',') != std::string::npos)
      return fail(error, "Title netplay profile accepts only its declared settings feature");
  }
  for (const ModOption& o : selected.options) {
    if (o.feature != feature) continue;
    // Under a host offer each option starts from its default, not from the player's value. An
    // option the host does not mention then has the same value on both sides, and the identities
    // can match.
    const std::string value = from_host ? o.default_value : mod_manager_option_value(s.manager, id, feature, o.id);
    if (!mod_select_feature_option(copy, id, feature, o.id, value, &local)) {
      if (error) *error = local;
      return false;
    }
  }
  if (from_host && !mod_netplay_apply_plan_options(copy, id, feature, offer.packages[0].options.c_str(), error))
    return false;
  ModSelection sel;
  sel.version = selected.version;
  ModFeatureSelection& fs = sel.features[feature];
  fs.enabled = fs.enabled_set = true;
  // Values are read back from the copy after all selections are done, so the hash covers what the
  // selection layer holds and not what was asked for.
  for (const ModOption& o : selected.options)
    if (o.feature == feature) fs.values[o.id] = mod_manager_option_value(copy, id, feature, o.id);
  plan.selections[id] = sel;
  identity = mod_netplay_settings_identity(id, selected.version, feature, fs.values);
  return true;
}

bool mod_netplay_apply_title_profile(const std::filesystem::path& disc, std::string* error) {
  return mod_netplay_apply_title_profile_offer(*netplay_host_offer(), disc, error);
}

// Builds the plan by hand from the profile instead of resolving packages. All checks come before
// s.plan is replaced, so a refusal leaves the session cleared by the first line.
bool mod_netplay_apply_title_profile_offer(const NetplayHostOffer& record, const std::filesystem::path& disc,
                                           std::string* error) {
  mod_netplay_clear_for_vanilla(error);
  const ModTitleProfile* profile = mod_title_profile();
  if (!profile) return true;
  ModRuntimeState& s = mod_runtime();
  if (!s.initialized || !plugin_is_registered(profile->simulation_plugin))
    return fail(error, "Title netplay simulation plugin is not registered");
  ResolvedModPlan plan;
  std::string identity;
  if (!mod_netplay_title_settings_identity(*profile, &record, plan, identity, error)) return false;
  const NetplayOfferView offer = mod_netplay_offer_view(record);
  const bool offered = offer.valid && offer.package_count != 0;
  // The identity computed from local files and the host's values must equal the host's
  // fingerprint; any difference in version, feature or value shows up here.
  if (!profile->settings_package.empty() && offered && offer.fingerprint != identity)
    return fail(error, "Title netplay settings fingerprint does not match the host offer");
  // A non-zero variant asks for the renderer outright. With variant 0 the option value in the plan
  // decides, which is why the settings identity has to be worked out first.
  bool renderer_wanted = profile->variant != 0;
  if (!renderer_wanted && !profile->renderer_option.empty())
    renderer_wanted = mod_plan_option_value(s.manager, plan, profile->settings_package, profile->settings_feature,
                                            profile->renderer_option) == profile->renderer_option_value;
  // If the renderer is wanted but the profile names no plugin for it, the session runs with the
  // simulation plugin alone.
  const bool with_renderer = renderer_wanted && !profile->renderer_plugin.empty();
  if (with_renderer && !plugin_is_registered(profile->renderer_plugin))
    return fail(error, "Title netplay renderer plugin is not registered");
  if (profile->settings_package.empty() && offered)
    return fail(error, "Title netplay profile does not accept package mod plans");
  // s_ops cannot be null here, because a non-null profile came through its get callback. The
  // setter is required even for a profile without settings.
  if (!s_ops->set_settings_identity || !s_ops->set_settings_identity(identity.c_str()))
    return fail(error, "Title netplay settings identity is invalid");
  plan.ok = true;
  plan.fingerprint = profile->id;
  if (!identity.empty()) {
    // Room for 64 characters and a terminator. With settings in force, this digest replaces the
    // profile id as the plan's fingerprint.
    char digest[65] = "";
    if (!s_ops->digest || !s_ops->digest("", digest)) return false;
    plan.fingerprint = digest;
  }
  ActivePlugin sim;
  sim.plugin = profile->simulation_plugin;
  sim.package = profile->settings_package;
  sim.feature = profile->settings_feature;
  // The simulation plugin goes in first and the optional renderer after it, without a package or
  // feature of its own.
  plan.plugins.push_back(sim);
  if (with_renderer) {
    ActivePlugin renderer;
    renderer.plugin = profile->renderer_plugin;
    plan.plugins.push_back(renderer);
  }
  s.disc_path = disc;
  s.plan = std::move(plan);
  mod_set_netplay_plan_fingerprint("");
  if (s_ops->set_active) s_ops->set_active(true);
  printf("veldrun: title netplay profile %s (%s)\n", profile->id.c_str(), profile->simulation_plugin.c_str());
  fflush(stdout);
  return true;
}

// Checks an offer without entering a session: the plan is a throwaway and nothing is activated. It
// does not compare the result with the offer's fingerprint; the caller gets the identity to do so.
bool mod_netplay_check_title_settings_offer(const NetplayHostOffer& record, std::string& identity,
                                            std::string* error) {
  identity.clear();
  const ModTitleProfile* profile = mod_title_profile();
  if (profile && !profile->settings_package.empty() && record.valid && record.package_count == 1) {
    ResolvedModPlan scratch;
    return mod_netplay_title_settings_identity(*profile, &record, scratch, identity, error);
  }
  return fail(error, "Title netplay settings offer is missing");
}

}  // namespace VeldrunV4
