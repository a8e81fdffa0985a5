// Netplay mod state: the fingerprint a session's peers must share, this
// machine's fingerprint of the same selection, and the clear for a session
// played without mods.
#include <cstdio>

#include "mods/mod_plan.h"
#include "mods/mod_runtime.h"
#include "mods/plugin_dispatch.h"

namespace VeldrunV4 {

// Ties a netplay session to one mod plan by comparing fingerprints. The expected text is stored
// first; the check then resolves this machine's own selection without a disc hash and compares the
// two, passing outright when nothing was stored. For a session without mods, the clear empties the
// plan, sector lists and flags held in the shared runtime state.
static int s_netplay_package_mods = 0;
void mod_set_netplay_package_mods(int value) { s_netplay_package_mods = value; }
int mod_netplay_package_mods() { return s_netplay_package_mods; }

void mod_set_netplay_plan_fingerprint(const std::string& text) { mod_netplay_plan_fingerprint() = text; }

std::string mod_netplay_verified_content_fingerprint() {
  const ModRuntimeState& s = mod_runtime();
  if (!s.initialized) return {};
  // No disc fingerprint: peers' disc images may differ in form, not content.
  const ResolvedModPlan plan = s.manager.resolve(s.game_id, s.exe_fingerprint, "", false);
  if (!plan.ok) return {};
  // A resource without verified bytes goes into the plan text as a path, which can differ between
  // machines, so one such resource leaves no fingerprint fit for comparing peers.
  for (const ModResolvedResource& r : plan.resources)
    if (!r.media || r.sha256.size() != 64) return {};
  return plan.fingerprint;
}

bool mod_netplay_check_plan_fingerprint(std::string* error) {
  const std::string& expected = mod_netplay_plan_fingerprint();
  if (expected.empty()) return true;
  const std::string here = mod_netplay_verified_content_fingerprint();
  // An empty result never counts as a match, so a failed resolution refuses the session.
  if (!here.empty() && here == expected) return true;
  if (error) {
    *error = "this machine resolves the session's mods differently from the host";
    if (!here.empty()) *error += " (host " + expected.substr(0, 16) + ", here " + here.substr(0, 16) + ")";
  }
  return false;
}

bool mod_netplay_clear_for_vanilla(std::string* error) {
  mod_profile_reset();
  ModRuntimeState& s = mod_runtime();
  if (error) error->clear();
  // The profile reset above has already run here, even when the runtime was never initialized.
  if (!s.initialized) return true;
  plugin_hook_tables_clear();
  mod_disc_additions_clear();
  s.plan = ResolvedModPlan{};
  s.raw_write_sectors.clear();
  s.user_write_sectors.clear();
  s.raw_overlay_sectors.clear();
  s.user_overlay_sectors.clear();
  s.private_disc_path.clear();
  s.boot_writes_done = s.boot_rejected = s.disc_hooks_enabled = s.disc_plan_rejected = s.own_view = false;
  s.error.clear();
  mod_boot_writes_live_update();
  printf("veldrun: mods cleared for netplay (vanilla session)\n");
  fflush(stdout);
  return true;
}

}  // namespace VeldrunV4
