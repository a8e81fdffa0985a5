// The controller's save-state chunk: layout size, deadlines carried as
// cycles to go, the lid rebuilt, repaired buffer fields, and the post-load
// boost that caps long waits.
#include <gtest/gtest.h>

#include "cdrom/cdrom_savestate.h"
#include "tests/cdrom/fixtures/cdrom_driver.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace cdtest;
using Bytes = std::vector<uint8_t>;

namespace {

// One image for the whole file, built at the first call. reset_machine mounts it again for each
// test, so a loaded state meets the same disc.
fixture::TestDisc& disc() {
  static fixture::TestDisc d;
  return d;
}

// Asks for the size first, because the save call takes only a pointer and relies on the buffer
// being large enough.
Bytes save() {
  Bytes b(cdrom_savestate_size());
  cdrom_savestate_save(b.data());
  return b;
}

class Savestate : public ::testing::Test {
 protected:
  void SetUp() override {
    cdrom_set_active_speed_divisor(1);
    reset_machine(disc().cue.c_str());
  }
  // A far seek whose second response is `left` cycles away at the save.
  Bytes save_during_seek(uint64_t left) {
    setloc(400);
    next_answer(10000);
    command(CDROM_CMD_SEEKL);
    const uint64_t t0 = now();
    next_answer(10000);
    // The second response comes 0x1B9000 = 1,806,336 cycles after the command. With left =
    // 1,000,000 the save falls 806,336 cycles after t0, less whatever the first answer already
    // used. A left beyond the remaining wait would wrap the unsigned subtraction.
    run(0x1B9000 - left - (now() - t0));
    return save();
  }
};

TEST_F(Savestate, SizeIsFixedAndSavingTwiceGivesTheSameBytes) {
  EXPECT_EQ(cdrom_savestate_size(), 4935u);
  setloc(16);
  next_answer(10000);
  command(CDROM_CMD_READN);
  next_answer(10000);
  next_answer(2000000);
  // Saved in the middle of a read, where the state is busiest. Equal bytes also show that saving
  // does not disturb the controller.
  EXPECT_EQ(save(), save());
  Bytes b = save();
  // One byte short is refused, and so is a null pointer with the right length.
  EXPECT_EQ(cdrom_savestate_load(b.data(), 4934), 0);
  EXPECT_EQ(cdrom_savestate_load(nullptr, 4935), 0);
}

// A payload of the wrong length changes nothing; the good one, loaded into a
// controller that has since moved on or been reset, saves back byte for byte.
TEST_F(Savestate, ARefusedPayloadChangesNothingAndAGoodOneRoundTrips) {
  setloc(16);
  next_answer(10000);
  command(CDROM_CMD_READN);
  next_answer(10000);
  next_answer(2000000);
  const Bytes good = save();
  next_answer(2000000);  // another sector
  const Bytes before = save();
  // Without a real difference between the two states, the checks below would pass even if a
  // refused load had been applied.
  ASSERT_NE(before, good);
  for (int extra : {-1, 1}) {
    Bytes bad = good;
    // One byte is cut off or one filler byte added; the rest stays valid, so the length alone must
    // cause the refusal.
    bad.resize(bad.size() + extra, 0x5A);
    EXPECT_EQ(cdrom_savestate_load(bad.data(), (uint32_t)bad.size()), 0) << extra;
    EXPECT_EQ(save(), before) << extra;
  }
  // The first pass loads over the controller that has read another sector, the second over a
  // freshly reset one.
  for (bool reset : {false, true}) {
    if (reset) reset_machine(disc().cue.c_str());
    ASSERT_EQ(cdrom_savestate_load(good.data(), (uint32_t)good.size()), 1);
    EXPECT_EQ(save(), good) << reset;
  }
}

TEST_F(Savestate, SecondResponseKeepsItsCyclesToGoAndTheBoostCapsThem) {
  for (bool boost : {false, true}) {
    reset_machine(disc().cue.c_str());
    Bytes b = save_during_seek(1000000);
    reset_machine(disc().cue.c_str());
    // Moves the clock so that a deadline restored as an absolute time would come out wrong. Only
    // the cycles still to go may count.
    g_sched.counter += 5000000;  // loaded at another moment
    ASSERT_EQ(cdrom_savestate_load(b.data(), (uint32_t)b.size()), 1);
    if (boost) cdrom_arm_post_load_boost();
    EXPECT_EQ(cdrom_post_load_boost_active(), boost);
    const uint64_t t0 = now();
    Answer a = next_answer(2000000);
    EXPECT_EQ(a.code, CDROM_IRQ_COMPLETE);
    // The saved wait is 1,000,000 cycles. The boost, armed after the load, cuts it to 4096.
    EXPECT_EQ(a.at - t0, boost ? 4096u : 1000000u) << boost;
  }
}

TEST_F(Savestate, ReadInProgressCarriesOnFromTheCurrentBuffer) {
  setloc(21);
  next_answer(10000);
  command(CDROM_CMD_READN);
  next_answer(10000);
  ASSERT_EQ(next_answer(2000000).code, CDROM_IRQ_DATA_READY);
  Bytes b = save();
  reset_machine(disc().cue.c_str());
  ASSERT_EQ(cdrom_savestate_load(b.data(), (uint32_t)b.size()), 1);
  // The reset emptied the controller, so sector 21 has to come from the saved buffer. Sector 22
  // then shows that the drive goes on reading.
  EXPECT_EQ(read_data(2048), disc().vol.user[21]);
  Answer next = next_answer(1000000);
  EXPECT_EQ(next.code, CDROM_IRQ_DATA_READY);
  EXPECT_EQ(read_data(2048), disc().vol.user[22]);
}

TEST_F(Savestate, OpenLidIsRebuiltAndClosesTwoSecondsAfterTheLoad) {
  cdrom_reinsert_disc();
  next_answer(10000);
  Bytes b = save();
  reset_machine(disc().cue.c_str());
  ASSERT_EQ(cdrom_savestate_load(b.data(), (uint32_t)b.size()), 1);
  // The reset put the disc back in, so the open lid can only come from the loaded state.
  EXPECT_FALSE(cdrom_has_disc());
  // Two seconds at 33,868,800 cycles per second.
  run(67737600);
  EXPECT_TRUE(cdrom_has_disc());
  command(CDROM_CMD_GETSTAT);
  // Bit 0x10 records that the lid was open. The first GETSTAT reports it and clears it, so the
  // second gives 0x02.
  EXPECT_EQ(next_answer(10000).bytes, Bytes({0x12}));
  command(CDROM_CMD_GETSTAT);
  EXPECT_EQ(next_answer(10000).bytes, Bytes({0x02}));
}

TEST_F(Savestate, ImpossibleBufferFieldsAreRepaired) {
  Bytes b = save();
  // Little-endian: 0x0BB8 is 3000, more than a whole 2352-byte raw sector.
  b[2413] = 0xB8;  // size 3000
  b[2414] = 0x0B;
  b[37] = 200;     // parameter count beyond the FIFO
  b[61] = 99;      // response length beyond the FIFO
  ASSERT_EQ(cdrom_savestate_load(b.data(), (uint32_t)b.size()), 1);
  EXPECT_EQ(g_cdrom.buffers[0].size, 0);
  EXPECT_EQ(g_cdrom.buffers[0].read_pos, 0);
  EXPECT_EQ(g_cdrom.param_count, 0);
  EXPECT_EQ(g_cdrom.response_length, 0);
  select(0);
  cdrom_write_register(kFlags, 0x80);
  // Goes through the guest's registers: an emptied buffer must give 0 and not bytes from beyond
  // its end.
  EXPECT_EQ(cdrom_read_register(kData), 0u);
}

TEST_F(Savestate, VolumesAreNotPartOfTheState) {
  Bytes b = save();
  select(2);
  // Volumes take two steps: this write stages the value and the 0x20 write below applies it. The
  // save was taken before both, so a load that restored volumes would undo 0x33.
  cdrom_write_register(kData, 0x33);
  select(3);
  cdrom_write_register(kFlags, 0x20);
  ASSERT_EQ(cdrom_savestate_load(b.data(), (uint32_t)b.size()), 1);
  EXPECT_EQ(g_cdrom.volume_applied[0], 0x33);
}

}  // namespace
