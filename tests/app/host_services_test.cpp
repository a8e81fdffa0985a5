// Host services other subsystems call: presentation switches, vsync pacing,
// dynamic resolution while it is off, and the mods' setters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/host_hooks.h"
#include "app/host_services.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_state.h"
#include "present/frame_present.h"
#include "runtime/bus/mdec.h"
#include "tests/app/display_fixture.h"
#include "enhance/widescreen.h"
#include "gpu/gl/gl.h"
#include "runtime/bus/memory.h"

namespace {

TEST(HostServices, ScanlineStrengthOnlyWithinRange) {
  host_set_scanlines(1, 0.3f);
  float s = 0;
  EXPECT_EQ(host_get_scanlines(&s), 1);
  EXPECT_FLOAT_EQ(s, 0.3f);
  host_set_scanlines(0, 0.6f);
  EXPECT_EQ(host_get_scanlines(nullptr), 0);
  host_set_scanlines(1, 1.5f);  // the overlay turns on, the strength stays
  EXPECT_EQ(host_get_scanlines(&s), 1);
  EXPECT_FLOAT_EQ(s, 0.6f);
  host_set_scanlines(1, -0.1f);
  host_get_scanlines(&s);
  EXPECT_FLOAT_EQ(s, 0.6f);
  // The renderer that draws the overlay gets the stored values, not the refused strength.
  float drawn = 0;
  EXPECT_EQ(get_scanlines(&drawn), 1);
  EXPECT_FLOAT_EQ(drawn, 0.6f);
  host_set_scanlines(0, 0.2f);
  EXPECT_EQ(get_scanlines(&drawn), 0);
  EXPECT_FLOAT_EQ(drawn, 0.2f);
}

TEST(HostServices, VsyncPacesTheGuestOnlyNearItsRate) {
  VsyncPacingFacts saved = g_vsync_facts;
  struct {
    int mode, override0;
    double period, hz;
    int mod;
    bool paces;
  } cases[] = {
      {1, 0, 1000.0 / 59.94, 60.0, 0, true},
      {1, 0, 1000.0 / 59.94, 59.94 * 1.021, 0, false},  // beyond 2%
      {1, 0, 20.0, 60.0, 0, false},                     // PAL on a 60 Hz screen
      {1, 0, 20.0, 50.0, 0, true},
      {0, 0, 20.0, 50.0, 0, false},  // vsync off
      {2, 0, 20.0, 50.0, 0, false},
      {1, 1, 20.0, 50.0, 0, false},  // a pacing override
      {1, 0, 20.0, 50.0, 1, false},  // a mod's interpolation
      {1, 0, 20.0, 0.0, 0, false},   // host refresh unknown
      {1, 0, 0.0, 50.0, 0, false},
  };
  for (auto& c : cases) {
    g_vsync_facts = {c.mode, {c.override0, 0}, c.period, c.mod, c.hz};
    EXPECT_EQ(host_vsync_paces_guest(), c.paces) << c.mode << " " << c.period << " " << c.hz;
  }
  g_vsync_facts = saved;
}

TEST(HostServices, LoadRingAnswersOnlyForEntriesItHolds) {
  uint64_t base = host_load_transition_count();
  for (uint32_t i = 0; i < 700; i++) {
    LoadTransition e = {};
    e.frame = i;
    host_load_transition_add(&e);
  }
  LoadTransition out;
  EXPECT_EQ(host_load_transition_count(), base + 700);
  EXPECT_EQ(host_load_transition_get(base + 100, &out), 0) << "overwritten";
  ASSERT_EQ(host_load_transition_get(base + 188, &out), 1);
  EXPECT_EQ(out.frame, 188u);
  EXPECT_EQ(host_load_transition_get(base + 700, &out), 0) << "not written yet";
}

TEST(HostServices, DynamicResolutionIsOffInThisBuild) {
  int32_t on = 5, level = 0, floor = 5, ceiling = 0;
  host_dynres_info(&on, &level, &floor, &ceiling);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(floor, 0);
  EXPECT_EQ(host_dynres_force(3), -1);
  host_dynres_info(nullptr, &level, nullptr, nullptr);
  EXPECT_EQ(level, ceiling) << "forcing changed nothing";
  char buf[2048];
  size_t n = host_dynres_json(buf, sizeof buf, 2);
  std::string j(buf, n);
  EXPECT_EQ(j.rfind("\"enabled\":0,\"requested\":2,", 0), 0u) << j;
  EXPECT_NE(j.find("\"up_blocked\":{}"), std::string::npos);
  char t[10];
  EXPECT_EQ(host_debug_tools_unavailable(0, t, sizeof t), 0);
  EXPECT_STREQ(t, "unavailab");
}

std::vector<int> g_calls;
void cb1() { g_calls.push_back(1); }
void cb2() { g_calls.push_back(2); }

TEST(HostServices, FrameCallbacksRunInRegistrationOrder) {
  host_run_frame_callbacks();  // none yet
  host_register_frame_callback(cb2);
  host_register_frame_callback(nullptr);
  host_register_frame_callback(cb1);
  host_run_frame_callbacks();
  host_run_frame_callbacks();
  EXPECT_EQ(g_calls, (std::vector<int>{2, 1, 2, 1}));
}

TEST(HostServices, ModSetters) {
  EXPECT_EQ(host_allow_hotkey_binding(4), 0);
  EXPECT_EQ(host_allow_hotkey_binding(3), 1);
  EXPECT_EQ(host_allow_hotkey_binding(0), 1);
  EXPECT_EQ(host_hotkey_binding_mask(), 0x9u);
  EXPECT_EQ(host_set_texture_filter(3), 0);
  EXPECT_EQ(host_set_texture_filter(1), 1);
  host_set_savestates_blocked(5);
  EXPECT_EQ(host_savestates_blocked(), 1);
}

TEST(HostSetters, AutoUiProportionalTakesOnlyZeroOrOne) {
  widescreen_set_auto_ui_proportional(0);
  const struct {
    int value, ok, after;
  } cases[] = {{1, 1, 1}, {2, 0, 1}, {-1, 0, 1}, {0, 1, 0}, {7, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(host_set_auto_ui_proportional(c.value), c.ok) << c.value;
    EXPECT_EQ(widescreen_auto_ui_proportional(), c.after) << c.value;
  }
}

// A restored snapshot restarts the movie trackers only inside a movie: with
// the display in 24 bits the restored picture is shown at once (no entry
// blank); with only a CD stream running they start afresh; outside a movie
// they keep what they held.
TEST(HostServices, SnapshotLoadRestartsTheMovieTrackersInsideAMovie) {
  const struct {
    int depth24, streaming;
    int r3, want;  // the next 24-bit frame with MDEC output r3: frames to blank
  } cases[] = {
      {0, 0, 0, 2},  // outside a movie: the pending blank is kept
      {0, 1, 0, 0},  // a CD stream: the trackers start afresh
      {1, 0, 1, 0},  // a 24-bit display: the restored picture counts as seen
      {1, 1, 1, 0},
  };
  for (const auto& c : cases) {
    mdec_reset();
    display_320x240(c.depth24 ? 0x10 : 0);
    // An XA read in progress (before its stream starts playing).
    g_cdrom.reading = c.streaming != 0;
    g_cdrom.mode = c.streaming ? CDROM_MODE_XA_ADPCM : 0;
    // A movie starts: two frames to blank are pending.
    frame_depth24_entry_blank(0, 0, 0);
    ASSERT_EQ(frame_depth24_entry_blank(1, 1, 1), 2);
    host_after_snapshot_load();
    EXPECT_EQ(frame_depth24_entry_blank(1, c.r3, 1), c.want) << c.depth24 << c.streaming;
  }
  g_cdrom.reading = false;
  g_cdrom.mode = 0;
  frame_depth24_entry_blank(0, 0, 0);
}

TEST(LoadAccelReadRam, MasksToRamSize) {
  g_mem.ram_size = 0;
  EXPECT_EQ(app_loadaccel_read_ram(0x80000000, 4), 0u);
  bus_ram_8mb_reset();
  bus_ram_size_apply();
  uint8_t* ram = bus_ram_base();
  ram[16] = 0x11;
  ram[17] = 0x22;
  ram[18] = 0x33;
  ram[19] = 0x44;
  EXPECT_EQ(app_loadaccel_read_ram(0x80200010, 4), 0x44332211u);
  EXPECT_EQ(app_loadaccel_read_ram(0x80200010, 2), 0x2211u);
  EXPECT_EQ(app_loadaccel_read_ram(0x00000011, 1), 0x22u);
  EXPECT_EQ(app_loadaccel_read_ram(0x10, 0), 0u);
}

}  // namespace
