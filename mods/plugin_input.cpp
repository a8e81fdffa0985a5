// Input a plugin takes part in: a controller source, a pad transform and the
// local mouse policy, registered from the plugin's own code while it runs
// (its activate callback). The input layer validates what it is given. A
// session in which plugins keep features for one player's view alone must
// not have its shared input changed, so there they are refused.
#include "input/mouse_policy.h"
#include "input/pad_mod_hooks.h"
#include "mods/mod_runtime.h"
#include "mods/plugin_host_api.h"

namespace {

bool may_register() {
  const VeldrunV4::ModRuntimeState& s = VeldrunV4::mod_runtime();
  return s.current_plugin != nullptr && !s.own_view;
}

}  // namespace

int plugin_set_pad_source(int player, ModControllerSource source) {
  return may_register() ? pad_set_mod_source(player, source) : 0;
}

int plugin_set_pad_transform(int player, const ModPadTransformDesc* desc) {
  return may_register() ? pad_set_mod_transform(player, desc) : 0;
}

int plugin_register_mouse_policy(const LocalMousePolicy* policy) {
  return may_register() && input_mouse_register_policy(policy) ? 1 : 0;
}
