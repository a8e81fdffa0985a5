/*
 * Puts mods into the form a netplay start needs and hands the title's profile to the mod runtime
 * through a table of functions. Activation first records the package-mods flag, then takes one
 * branch: an installed profile wins over that flag, and the flag then picks between shared mods
 * and the player's own view. The host offer feeds two of these choices, the profile variant and
 * whether the host's plan is used. Failure is printed here and returned, so the caller decides
 * what happens next.
 */
#include "app/netplay_mods.h"

#include <cstdio>

#include "app/netplay.h"
#include "mods/mod_netplay_plans.h"
#include "mods/mod_netplay_profile.h"
#include "mods/mod_runtime.h"

namespace {

const char* text_or_empty(const char* s) { return s ? s : ""; }

// The installed profile as the mod runtime reads it.
const VeldrunV4::ModTitleProfile* lent_profile() {
  // One static object is refilled on each call, so the returned pointer outlives the call but its
  // contents change with the next one.
  static VeldrunV4::ModTitleProfile m;
  const NetplayProfile* p = netplay_profile_get();
  if (!p) return nullptr;
  m.id = p->id;
  m.simulation_plugin = text_or_empty(p->simulation_plugin);
  m.renderer_plugin = text_or_empty(p->renderer_plugin_id);
  m.settings_package = text_or_empty(p->offer_key);
  m.settings_feature = text_or_empty(p->offer_value);
  m.renderer_option = text_or_empty(p->offer_extra);
  m.renderer_option_value = text_or_empty(p->offer_fingerprint);
  m.variant = netplay_profile_variant();
  return &m;
}

const VeldrunV4::ModTitleProfileOps kTitleProfileOps = {lent_profile, netplay_profile_set_settings_identity,
                                                        netplay_profile_set_active, netplay_profile_is_active,
                                                        netplay_profile_digest};

}  // namespace

void app_lend_title_profile() { VeldrunV4::mod_set_title_profile_ops(&kTitleProfileOps); }

uint32_t app_netplay_offer_aspect_class(const NetplayHostOffer* offer) {
  if (!offer || !offer->has_aspect || offer->aspect_w <= 0 || offer->aspect_h <= 0) return 0;
  // Cross-multiplying in 64 bits avoids both rounding and a 32-bit overflow. 1920x1080 gives 17280
  // on both sides, so class 1; 2560x1080 gives 23040 against 22680, so it is not an exact 21:9 and
  // answers 0.
  const int64_t a = offer->aspect_w, b = offer->aspect_h;
  if (9 * a == 21 * b) return 2;
  if (9 * a == 16 * b) return 1;
  return 0;
}

bool app_netplay_activate_mods(bool package_mods, const std::string& disc) {
  using namespace VeldrunV4;
  mod_set_netplay_package_mods(package_mods ? 1 : 0);
  const NetplayHostOffer* offer = netplay_host_offer();
  std::string error;
  bool ok;
  if (netplay_profile_get()) {
    // A variant the profile does not accept falls back to variant 0, so an unusual host aspect
    // does not fail the start.
    if (!netplay_profile_select_variant(app_netplay_offer_aspect_class(offer))) netplay_profile_select_variant(0);
    ok = mod_netplay_apply_title_profile(disc, &error);
  } else if (package_mods) {
    ok = offer && offer->valid ? mod_netplay_apply_host_plan(disc, &error) : mod_netplay_apply_lan_mods(disc, &error);
  } else {
    ok = mod_netplay_apply_own_view(disc, &error);
  }
  if (!ok)
    fprintf(stderr, package_mods ? "veldrun: cannot apply netplay mods: %s\n" : "veldrun: cannot clear mods for netplay: %s\n",
            error.c_str());
  return ok;
}
