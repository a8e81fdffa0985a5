// The title netplay profile as the mod runtime reads it, and the plan of a
// profile session: the profile's plugins plus the shared settings feature
// whose identity the peers compare. The shell owns the installed profile and
// lends it through the ops below; with none set no profile is installed.
#pragma once
#include <filesystem>
#include <string>

#include "mods/mod_plan.h"

struct NetplayHostOffer;

namespace VeldrunV4 {

struct ModTitleProfile {
  std::string id;
  std::string simulation_plugin;
  std::string renderer_plugin;        // optional
  std::string settings_package;       // with settings_feature, or neither
  std::string settings_feature;
  std::string renderer_option;        // with renderer_option_value, or neither
  std::string renderer_option_value;
  unsigned variant = 0;               // the selected variant, 0..2
};

struct ModTitleProfileOps {
  const ModTitleProfile* (*get)();              // null: none installed
  bool (*set_settings_identity)(const char*);
  void (*set_active)(bool);
  bool (*is_active)();
  bool (*digest)(const char* identity, char out[65]);
};
// Null removes the ops (no profile installed).
void mod_set_title_profile_ops(const ModTitleProfileOps* ops);
const ModTitleProfile* mod_title_profile();
bool mod_title_profile_active();

// The settings identity text of a package version's feature with its option
// values (sorted by option id inside), and its SHA-256 as 64 lowercase digits.
std::string mod_netplay_settings_identity_text(const std::string& package, const std::string& version,
                                               const std::string& feature,
                                               const std::map<std::string, std::string>& values);
std::string mod_netplay_settings_identity(const std::string& package, const std::string& version,
                                          const std::string& feature,
                                          const std::map<std::string, std::string>& values);

bool mod_netplay_apply_title_profile(const std::filesystem::path& disc, std::string* error);
bool mod_netplay_apply_title_profile_offer(const NetplayHostOffer& offer, const std::filesystem::path& disc,
                                           std::string* error);
// `offer` may be null.
bool mod_netplay_title_settings_identity(const ModTitleProfile& profile, const NetplayHostOffer* offer,
                                         ResolvedModPlan& plan, std::string& identity, std::string* error);
bool mod_netplay_check_title_settings_offer(const NetplayHostOffer& offer, std::string& identity,
                                            std::string* error);

}  // namespace VeldrunV4
