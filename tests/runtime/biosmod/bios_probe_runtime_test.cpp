// The kernel-call probe program on the real machine: booted from a disc by
// the compiled-in BIOS through the real CD-ROM controller, with a digital pad
// in port 1 and a memory card in slot 1. The probe checks its own results
// and reports each failed check on the TTY.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/core/hle_tier.h"
#include "sio/pad_state.h"
#include "tests/runtime/biosmod/guest_runtime.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/veldrun_probe_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Once with every kernel call in the translated BIOS, once with the event
// calls served natively by the HLE tier.
class BiosProbeRuntime : public testing::TestWithParam<bool> {};

TEST_P(BiosProbeRuntime, KernelCallsPassOnTheRealMachine) {
  TempDir dir;
  std::vector<uint8_t> pattern(8192);
  for (size_t i = 0; i < pattern.size(); i++) pattern[i] = (uint8_t)(i * 7);
  std::string why;
  std::string disc = guest_make_disc(dir.path.string(), BIOS_PROBE_EXE, {{"DATA/PATTERN.BIN", pattern}}, &why);
  ASSERT_FALSE(disc.empty()) << why;
  std::string card = (dir.path / "card1.mcd").string();

  GuestRunOptions opt;
  opt.disc = disc.c_str();
  opt.card1 = card.c_str();
  opt.done_text = "probe: done";
  opt.kernel_hle = GetParam();
  opt.setup = [] {
    pad_set_connected(0, 1);
    pad_set_type(0, PAD_DIGITAL, 0x80, 0x80, 0x80, 0x80);
    pad_set_buttons(0, 0xFFFE);  // SELECT held
  };
  GuestRunResult r = guest_run_disc(opt);
  EXPECT_TRUE(r.done) << r.tty;
  EXPECT_NE(r.tty.find("probe: done, 0 failures"), std::string::npos) << r.tty;
  if (GetParam()) {
    uint64_t handled = 0;
    for (uint64_t s = 0; s < hle_log_count(); s++) handled += hle_log_entry(s)->kind == HLE_LOG_HANDLED;
    EXPECT_GT(handled, 0u) << "the event calls did not reach the tier";
  }
  // The card file on disk holds what the probe wrote through the BIOS.
  EXPECT_EQ(fs::file_size(card), 131072u);
}

// Root counters 0 to 2 with their target interrupts, delivered by the kernel
// as events, on the machine's real timers.
TEST_P(BiosProbeRuntime, RootCounterEvents) {
  TempDir dir;
  std::string why;
  std::string disc = guest_make_disc(dir.path.string(), RCNT_EXE, {}, &why);
  ASSERT_FALSE(disc.empty()) << why;
  GuestRunOptions opt;
  opt.disc = disc.c_str();
  opt.done_text = "rcnt: done";
  opt.kernel_hle = GetParam();
  GuestRunResult r = guest_run_disc(opt);
  EXPECT_TRUE(r.done) << r.tty;
  EXPECT_NE(r.tty.find("rcnt: done, 0 failures"), std::string::npos) << r.tty;
}

INSTANTIATE_TEST_SUITE_P(Tiers, BiosProbeRuntime, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "KernelHle" : "Translated"; });

}  // namespace
