// Per-frame state digests: what counts, what deliberately does not, and that a
// change in one device is named as that device's part.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "savestate/rollback_digest.h"
#include "sio/sio.h"
#include "spu/spu.h"
#include "tests/savestate/savestate_fixture.h"

namespace {

// Each test starts from a reset machine scribbled with the same seed, and the switch variable is
// cleared on both sides so that no setting leaks between tests in one process.
class RollbackDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PSX_RB_SPU_DIG_REGS_ONLY");
    // Follows the change of the variable, here and in the switch test, so that the next digest
    // goes by the new value.
    rollback_digest_spu_regs_only_reset();
    ss_machine_reset(&cpu_);
    ss_scribble(&cpu_, 3);
  }
  void TearDown() override {
    unsetenv("PSX_RB_SPU_DIG_REGS_ONLY");
    rollback_digest_spu_regs_only_reset();
  }
  RollbackFrameRecord frame() {
    // Zeroed first, so fields the digest call leaves alone are equal in any two records and the
    // whole-record memcmp below can hold.
    RollbackFrameRecord r{};
    rollback_selfcheck_digest_frame(&cpu_, &r);
    return r;
  }
  // Changed parts between the digests before and after `change`.
  template <typename Change>
  std::string parts_after(Change change) {
    RollbackFrameRecord before = frame();
    change();
    RollbackFrameRecord after = frame();
    char names[ROLLBACK_PART_NAMES_SIZE];
    int n = rollback_selfcheck_compare(&before, &after, names);
    // An empty list must go with a count of zero and a non-empty one with a positive count,
    // whatever the change was.
    EXPECT_EQ(n == 0, names[0] == 0);
    return names;
  }
  // Flips one byte of the serial-port chunk and loads it back.
  void flip_sio_byte(size_t offset) {
    // A failed assertion here returns from this helper only; the caller goes on and then sees no
    // changed part.
    std::vector<uint8_t> chunk(sio_savestate_size());
    sio_savestate_save(chunk.data());
    ASSERT_LT(offset, chunk.size());
    chunk[offset] ^= 0x01;
    ASSERT_TRUE(sio_savestate_load(chunk.data(), chunk.size()));
  }
  CpuContext cpu_{};
};

TEST_F(RollbackDigest, SameMachineGivesSameDigestsAndResumePcNeverCounts) {
  RollbackFrameRecord a = frame();
  cpu_.pc ^= 0x00401234u;
  RollbackFrameRecord b = frame();
  char names[ROLLBACK_PART_NAMES_SIZE];
  EXPECT_EQ(rollback_selfcheck_compare(&a, &b, names), 0);
  EXPECT_STREQ(names, "");
  // Stricter than the compare call, since it also covers fields that call ignores, such as core
  // and profile.
  EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
  // Equal digests would prove nothing if both had been left at zero.
  EXPECT_NE(a.ram, 0u);
  EXPECT_NE(a.core, 0u);
}

TEST_F(RollbackDigest, EachChangeIsNamedAsItsOwnPart) {
  // The changes pile up on one machine, but every call takes its own digest first, so only the
  // newest change shows.
  EXPECT_EQ(parts_after([&] { cpu_.gpr[9] ^= 1; }), "cpu");
  EXPECT_EQ(parts_after([&] { cpu_.cop2_ctrl[31] ^= 1; }), "cpu");
  EXPECT_EQ(parts_after([&] { g_irq.i_mask ^= 1; }), "clk");
  EXPECT_EQ(parts_after([&] { bus_ram_base()[0x1234] ^= 0x80; }), "ram");
  EXPECT_EQ(parts_after([&] { bus_scratchpad_base()[1023] ^= 1; }), "spad");
  EXPECT_EQ(parts_after([&] { spu_ram()[0x40000] ^= 1; }), "aux");
  EXPECT_EQ(parts_after([&] { g_dma.ch[2].madr ^= 4; }), "dma");
  if (uint16_t* vram = gpu_vram_base()) {
    // Index 1024 * 511 + 1023 = 524287 is the last pixel of the 1024 by 512 VRAM, so the digest
    // has to reach its very end.
    EXPECT_EQ(parts_after([&] { vram[1024 * 511 + 1023] ^= 1; }), "av");
  }
}

TEST_F(RollbackDigest, SerialPortSectionsAreNamedApart) {
  uint32_t b[5];
  sio_digest_layout(b);
  ASSERT_EQ(b[4], sio_savestate_size());
  struct Case {
    size_t offset;
    // The offsets b[0] and b[2] are the first bytes of their sections, so a boundary that is off
    // by one would name the neighbouring part.
    const char* part;
  } cases[] = {{0, "sioR"}, {b[0], "sioP"}, {b[1] + 8, "sioM"}, {b[2], "sioT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(parts_after([&] { flip_sio_byte(c.offset); }), c.part);
  }
}

TEST_F(RollbackDigest, GpuStateTailDoesNotCount) {
  std::vector<uint8_t> state(gpu_state_size());
  ASSERT_TRUE(gpu_state_save(state.data()));
  ASSERT_GT(state.size(), 12u);
  const uint32_t before = rollback_digest_gpu();
  std::vector<uint8_t> changed = state;
  for (size_t i = changed.size() - 12; i < changed.size(); i++) changed[i] ^= 0x01;
  ASSERT_TRUE(gpu_state_load(changed.data(), (uint32_t)changed.size()));
  // Saving again shows that the load really took in the changed tail; otherwise an equal digest
  // would be no evidence.
  std::vector<uint8_t> reloaded(state.size());
  ASSERT_TRUE(gpu_state_save(reloaded.data()));
  EXPECT_NE(reloaded, state);  // the tail did change
  EXPECT_EQ(rollback_digest_gpu(), before);
  // A change ahead of the tail counts.
  changed = state;
  // Starting again from the unchanged state, this flips the byte just before the last 12, which
  // pins the length of the ignored tail exactly.
  changed[changed.size() - 13] ^= 0x01;
  ASSERT_TRUE(gpu_state_load(changed.data(), (uint32_t)changed.size()));
  EXPECT_NE(rollback_digest_gpu(), before);
}

TEST_F(RollbackDigest, SpuRegsOnlySwitchNeedsExactlyOne) {
  struct Case {
    const char* value;
    // With "1" a change in SPU RAM goes unseen; "10" shows that a value merely beginning with 1
    // does not count.
    const char* expect;
  } cases[] = {{"1", ""}, {"10", "aux"}, {"0", "aux"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("PSX_RB_SPU_DIG_REGS_ONLY", c.value, 1);
    rollback_digest_spu_regs_only_reset();
    EXPECT_EQ(parts_after([&] { spu_ram()[0x1000] ^= 0x10; }), c.expect);
  }
}

TEST(RollbackCompare, ComparesNamedPartsOnly) {
  RollbackFrameRecord a{}, b{};
  char names[ROLLBACK_PART_NAMES_SIZE];
  b.ram = 1;
  b.sioT = 2;
  EXPECT_EQ(rollback_selfcheck_compare(&a, &b, names), 2);
  EXPECT_STREQ(names, "ram,sioT");

  // From equal records again, only fields outside the named parts are made to differ, so the count
  // stays 0.
  b = a;
  b.profile = 7;
  b.core = 9;
  b.sio_rest = 3;
  b.pads[0].buttons = 0x1234;
  EXPECT_EQ(rollback_selfcheck_compare(&a, &b, names), 0);
  EXPECT_STREQ(names, "");

  // Every field now differs from the zeroed record, yet only the 14 named parts are counted, and a
  // null name buffer still gives the count.
  memset(&b, 0xFF, sizeof b);
  EXPECT_EQ(rollback_selfcheck_compare(&a, &b, names), 14);
  EXPECT_STREQ(names, "cpu,clk,tim,ram,dirty,av,aux,cd,spad,dma,sioR,sioP,sioM,sioT");
  EXPECT_EQ(rollback_selfcheck_compare(&a, &b, nullptr), 14);
}

}  // namespace
