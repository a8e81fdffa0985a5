// Start-up's tier choice against images with and without their anchors:
// the lines it prints (with the image id) and what it switches on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/core/bios_module.h"
#include "runtime/core/hle_tier.h"

namespace {

// Each case activates a descriptor carrying just an image id and the two anchors, then compares
// everything start-up prints, so a missing, extra or reordered line fails as well as a wrong one.
TEST(HleTierStartupLines, AnchorsSettingsAndLines) {
  struct Case {
    const char* what;
    // Zero stands for an anchor the image lacks.
    uint32_t deliver_event_ret, shell_entry_phys;
    // Filled by position; the cases show the order as kernel tier, keep intro, fast_boot and entry
    // address. With {1, 0, 1, 0} the entry is 0, so even fast_boot prints no boot-skip line.
    HleTierSettings settings;
    int kernel_on, skip_on;
    const char* lines;
  } cases[] = {
      {"both anchors", 0x1234, 0x30000, {1, 0, 0, 0x80010000u}, 1, 1,
       "veldrun: bios_backend=HLE (LLE fallback)  bios_boot=HLE (shell skipped)  image=TESTIMG\n"},
      {"no anchors", 0, 0, {1, 0, 0, 0x80010000u}, 0, 0,
       "veldrun: bios_hle kernel-call tier unavailable on TESTIMG (no DeliverEvent anchor); kernel calls stay LLE\n"
       "veldrun: BIOS boot-skip unavailable on TESTIMG (no shell entry anchor); playing the real intro\n"
       "veldrun: bios_backend=LLE (recompiled BIOS)  bios_boot=LLE (real intro)  image=TESTIMG\n"},
      {"no shell anchor, skip asked by fast_boot", 0x1234, 0, {0, 0, 1, 0x80010000u}, 0, 0,
       "veldrun: BIOS boot-skip unavailable on TESTIMG (no shell entry anchor); playing the real intro\n"
       "veldrun: bios_backend=LLE (recompiled BIOS)  bios_boot=LLE (real intro)  image=TESTIMG\n"},
      {"no entry: the skip is never considered", 0, 0, {1, 0, 1, 0}, 0, 0,
       "veldrun: bios_hle kernel-call tier unavailable on TESTIMG (no DeliverEvent anchor); kernel calls stay LLE\n"
       "veldrun: bios_backend=LLE (recompiled BIOS)  bios_boot=LLE (real intro)  image=TESTIMG\n"},
      {"keep_intro", 0x1234, 0x30000, {1, 1, 0, 0x80010000u}, 1, 0,
       "veldrun: bios_backend=HLE (LLE fallback)  bios_boot=LLE (real intro)  image=TESTIMG\n"},
  };
  // Cleared because the environment takes precedence over settings, and a value inherited from the
  // shell would change the outcome.
  unsetenv("PSX_BIOS_HLE");
  unsetenv("PSX_BIOS_HLE_KEEP_INTRO");
  for (const Case& c : cases) {
    BiosImageInfo info{};
    info.image_id = "TESTIMG";
    info.deliver_event_ret = c.deliver_event_ret;
    info.shell_entry_phys = c.shell_entry_phys;
    BiosModuleDescriptor desc{};
    desc.image = &info;
    ASSERT_TRUE(bios_module_activate(&desc)) << c.what;
    // Capture starts after activation, so only the output of the start-up call is compared.
    testing::internal::CaptureStdout();
    HleTierDecision d = hle_tier_startup(&c.settings);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.lines) << c.what;
    EXPECT_EQ(d.kernel_hle_on, c.kernel_on) << c.what;
    // The returned decision and the live switch are checked separately, as one could be right
    // without the other.
    EXPECT_EQ(hle_kernel_calls_enabled(), c.kernel_on) << c.what;
    EXPECT_EQ(hle_shell_skip_enabled(), c.skip_on) << c.what;
  }
  // The switches are global to the process, so both are turned off for whatever test runs next.
  hle_bios_configure(0, 0);
}

}  // namespace
