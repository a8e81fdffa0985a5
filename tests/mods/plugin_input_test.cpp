// Input registrations through the plugin host API: accepted from a running
// plugin's code, refused outside it and in own-view sessions, and validated
// by the input layer.
#include <gtest/gtest.h>

#include "input/mouse_policy.h"
#include "input/pad_mod_hooks.h"
#include "mods/mod_runtime.h"
#include "mods/plugin_host_api.h"

namespace {

// Drives the registration calls of the plugin host API by switching the mod runtime between three
// states: no current plugin, a plugin in an own-view session, and a plugin outside one. The stub
// callbacks only fill the registration structs. Accepted registrations are kept by the input
// layer, so teardown clears them there.
int wants(uint32_t, uint64_t, uint64_t) { return 1; }
void on_event(const MousePolicyEvent*) {}
int on_pad(uint64_t, MousePolicyPad*) { return 1; }
int source(int, ModControllerState* s) {
  *s = {28, 0xFFFFu, 0x80, 0x80, 0x80, 0x80, 0};
  return 1;
}
int transform(const ModPadInput*, ModPadFrame*) { return 0; }

class PluginInput : public ::testing::Test {
 protected:
  VeldrunV4::ActivePlugin plugin{"test.input", "pkg", "feature"};
  void TearDown() override {
    // The pointer refers to a fixture member, so it must be cleared before the fixture is
    // destroyed.
    VeldrunV4::mod_runtime().current_plugin = nullptr;
    VeldrunV4::mod_runtime().own_view = false;
    input_mouse_policy_reset();
    pad_clear_mod_sources();
    pad_clear_mod_transforms();
  }
  void running(bool own_view = false) {
    VeldrunV4::mod_runtime().current_plugin = &plugin;
    VeldrunV4::mod_runtime().own_view = own_view;
  }
};

TEST_F(PluginInput, RegistrationsComeFromARunningPluginOutsideOwnView) {
  const LocalMousePolicy policy = {32, 1, wants, on_event, on_pad};
  const ModPadTransformDesc desc = {24, 0x3u, 1u, transform};
  EXPECT_EQ(plugin_register_mouse_policy(&policy), 0) << "no plugin runs";
  EXPECT_EQ(plugin_set_pad_source(0, source), 0);
  EXPECT_EQ(plugin_set_pad_transform(1, &desc), 0);
  running(true);
  EXPECT_EQ(plugin_register_mouse_policy(&policy), 0) << "own view";
  EXPECT_EQ(plugin_set_pad_source(0, source), 0);
  // The refused calls must also have left nothing registered.
  EXPECT_FALSE(input_mouse_policy_registered());
  EXPECT_FALSE(pad_mod_source_registered(0));
  running();
  EXPECT_EQ(plugin_register_mouse_policy(&policy), 1);
  EXPECT_TRUE(input_mouse_policy_registered());
  EXPECT_EQ(plugin_register_mouse_policy(&policy), 0) << "one policy per run";
  EXPECT_EQ(plugin_set_pad_source(0, source), 1);
  EXPECT_TRUE(pad_mod_source_registered(0));
  EXPECT_EQ(plugin_set_pad_transform(1, &desc), 1);
  EXPECT_EQ(pad_mod_transform_initial_type(1), 1);
  // The allowed mask 0x2 has only bit 1 set, so initial type 0 falls outside it; the accepted
  // descriptor pairs mask 0x3 with type 1.
  const ModPadTransformDesc bad = {24, 0x2u, 0u, transform};
  EXPECT_EQ(plugin_set_pad_transform(0, &bad), 0) << "the initial type must be allowed";
  const LocalMousePolicy small = {24, 1, wants, on_event, on_pad};
  // Without this reset the next call would be refused by the one-policy rule, and its smaller
  // first field would go untested.
  input_mouse_policy_reset();
  EXPECT_EQ(plugin_register_mouse_policy(&small), 0);
}

}  // namespace
