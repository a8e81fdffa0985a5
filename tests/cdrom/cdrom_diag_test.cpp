// The CD-ROM's register trace and command history.
#include <gtest/gtest.h>

#include "cdrom/cdrom_diag.h"
#include "cdrom/disc_interface.h"
#include "tests/cdrom/fixtures/cdrom_driver.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace cdtest;

namespace {

fixture::TestDisc& disc() {
  static fixture::TestDisc d;
  return d;
}

class CdromDiag : public ::testing::Test {
 protected:
  void SetUp() override {
    cdrom_set_active_speed_divisor(1);
    cdrom_set_instant_max_per_frame(32);
    reset_machine(disc().cue.c_str());
    cdrom_trace_clear();
    cdrom_command_history_clear();
  }
};

TEST_F(CdromDiag, CommandsAndSectorsAreRecordedInOrder) {
  setloc(20);
  run(100000);
  ack();
  command(CDROM_CMD_READN);
  run(3000000);
  const CdromCommandRecord* cmds = nullptr;
  uint64_t n = cdrom_command_history_ring(&cmds);
  ASSERT_GE(n, 2u);
  EXPECT_EQ(cmds[0].kind, 'C');
  EXPECT_EQ(cmds[0].cmd, CDROM_CMD_SETLOC);
  ASSERT_EQ(cmds[0].param_count, 3);
  EXPECT_EQ(cmds[0].params[2], bcd(170 % 75));
  bool read_seen = false;
  for (uint64_t i = 1; i < n; i++) read_seen |= cmds[i].cmd == CDROM_CMD_READN && cmds[i].kind == 'C';
  EXPECT_TRUE(read_seen);

  const CdromTraceEntry* trace = nullptr;
  uint64_t total = cdrom_trace_ring(&trace);
  ASSERT_GT(total, 0u);
  int32_t first_sector = -1;
  for (uint64_t i = 0; i < total && i < CDROM_TRACE_ENTRIES; i++) {
    EXPECT_EQ(trace[i].seq, i);
    if (trace[i].kind == 'S' && first_sector < 0) first_sector = (int32_t)trace[i].val;
  }
  EXPECT_EQ(first_sector, 20);
  EXPECT_EQ(trace[0].kind, 'W');
  EXPECT_STREQ(cdrom_trace_kind_name('S'), "sector");
  EXPECT_EQ(cdrom_trace_kind_name('Q'), nullptr);
}

TEST_F(CdromDiag, TraceWrapsAndTheOldSlotShowsTheNewSequence) {
  for (uint32_t i = 0; i < CDROM_TRACE_ENTRIES + 5; i++) cdrom_trace_event('N', i, 0, 0);
  const CdromTraceEntry* trace = nullptr;
  EXPECT_EQ(cdrom_trace_ring(&trace), CDROM_TRACE_ENTRIES + 5ull);
  EXPECT_EQ(trace[4].seq, CDROM_TRACE_ENTRIES + 4ull);
  EXPECT_EQ(trace[5].seq, 5u);
  cdrom_trace_clear();
  EXPECT_EQ(cdrom_trace_ring(nullptr), 0u);
}

}  // namespace
