// Self-check settings clamps and the input masher's word.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "savestate/rollback_settings.h"

namespace {

// The fixture unsets these names before and after each of its tests. A setting left off this list
// could leak in from the shell or an earlier test and upset the expected defaults.
const char* const kVars[] = {"PSX_RB_SELFCHECK",       "PSX_RB_SELFCHECK_INTERVAL",  "PSX_RB_SELFCHECK_SPAN",
                             "PSX_RB_SELFCHECK_FAULT", "PSX_RB_SELFCHECK_PRIME",     "PSX_RB_SELFCHECK_MASH",
                             "PSX_RB_SELFCHECK_MASH_RATE", "PSX_RB_SELFCHECK_MASH_SEED"};

class RollbackSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : kVars) unsetenv(v);
  }
  static RollbackSettings read() {
    // Zeroed first, so a field the reader left alone would show up as 0 and not as stack garbage.
    RollbackSettings s{};
    rollback_settings_read(&s);
    return s;
  }
};

TEST_F(RollbackSettingsTest, DefaultsAndSwitch) {
  RollbackSettings s = read();
  EXPECT_EQ(s.enabled, 0);
  EXPECT_EQ(s.interval, 600u);
  EXPECT_EQ(s.span, 32u);
  EXPECT_EQ(s.prime, 1u);
  EXPECT_EQ(s.mash_rate, 75u);
  EXPECT_EQ(s.mash_seed, 12648430u);
  struct Case {
    const char* value;
    // The text decides, not its numeric value: "01" is off although it equals 1, and "yes" is on
    // although it is no number.
    int on;
  } cases[] = {{"", 0}, {"0", 0}, {"01", 0}, {"1", 1}, {"yes", 1}};
  for (const Case& c : cases) {
    setenv("PSX_RB_SELFCHECK", c.value, 1);
    EXPECT_EQ(read().enabled, c.on) << c.value;
  }
}

TEST_F(RollbackSettingsTest, ValuesAreClamped) {
  struct Case {
    const char* var;
    const char* value;
    // A pointer to member lets one loop check whichever field the row's variable feeds. SPAN=2
    // rises to 4, 500 drops to 120, and 5 passes unchanged.
    uint32_t RollbackSettings::*field;
    uint32_t expect;
  } cases[] = {
      {"PSX_RB_SELFCHECK_SPAN", "2", &RollbackSettings::span, 4},
      {"PSX_RB_SELFCHECK_SPAN", "500", &RollbackSettings::span, 120},
      {"PSX_RB_SELFCHECK_SPAN", "5", &RollbackSettings::span, 5},
      {"PSX_RB_SELFCHECK_INTERVAL", "60", &RollbackSettings::interval, 120},
      {"PSX_RB_SELFCHECK_INTERVAL", "121", &RollbackSettings::interval, 121},
      {"PSX_RB_SELFCHECK_INTERVAL", "5000000", &RollbackSettings::interval, 1000000},
      {"PSX_RB_SELFCHECK_PRIME", "9", &RollbackSettings::prime, 4},
      {"PSX_RB_SELFCHECK_PRIME", "0", &RollbackSettings::prime, 0},
      {"PSX_RB_SELFCHECK_MASH_RATE", "0", &RollbackSettings::mash_rate, 1},
      {"PSX_RB_SELFCHECK_MASH_RATE", "250", &RollbackSettings::mash_rate, 100},
      {"PSX_RB_SELFCHECK_MASH_SEED", "0", &RollbackSettings::mash_seed, 1},
      // Malformed numbers keep the default.
      {"PSX_RB_SELFCHECK_SPAN", "12abc", &RollbackSettings::span, 32},
      {"PSX_RB_SELFCHECK_INTERVAL", "-5", &RollbackSettings::interval, 600},
  };
  for (const Case& c : cases) {
    // Without this, values set by earlier rows would still be in force.
    clear();
    setenv(c.var, c.value, 1);
    EXPECT_EQ(read().*c.field, c.expect) << c.var << "=" << c.value;
  }
}

// Resets the masher, then collects one word per frame from 0 up. The masher keeps its final state,
// so callers can read its counters afterwards.
std::vector<uint16_t> run(uint32_t seed, uint32_t rate, uint32_t frames, RollbackMasher* m) {
  rollback_masher_reset(m, seed, rate);
  std::vector<uint16_t> words;
  for (uint32_t f = 0; f < frames; f++) {
    uint16_t w = rollback_masher_word(m, f);
    EXPECT_EQ(rollback_masher_word(m, f), w);  // same within one boundary
    words.push_back(w);
  }
  return words;
}

TEST(RollbackMasher, OnlyTableBitsAndStartAreEverPressed) {
  RollbackMasher m;
  // A pressed button is a clear bit, so the low three bits must stay set.
  for (uint16_t w : run(12648430, 75, 5000, &m)) EXPECT_EQ(w & 0x0007, 0x0007) << std::hex << w;
  // A masher that never pressed would pass the mask check with 0xFFFF throughout; the edge count
  // rules that out.
  EXPECT_GT(m.edges, 100u);
}

TEST(RollbackMasher, RateHundredPressesAtEveryDecision) {
  RollbackMasher m;
  for (uint16_t w : run(7, 100, 2000, &m)) EXPECT_NE(w, 0xFFFF);
}

TEST(RollbackMasher, FixedSeedGivesFixedSequence) {
  RollbackMasher a, b, c;
  EXPECT_EQ(run(99, 75, 500, &a), run(99, 75, 500, &b));
  // This restarts a with seed 99, so its edge count below again covers the same 500 frames as b's.
  EXPECT_NE(run(99, 75, 500, &a), run(100, 75, 500, &c));
  EXPECT_EQ(a.edges, b.edges);
}

}  // namespace
