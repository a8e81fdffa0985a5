// The capture store: the DMA hooks (loaded-block table, preservation of code
// about to be overwritten) and the automatic capture's sampling, retry and
// back-off decisions.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "overlay/autocompile.h"
#include "overlay/capture_files.h"
#include "overlay/capture_store.h"
#include "platform/clock.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"
#include "tests/overlay/overlay_test_support.h"
#include "tests/support/fake_hooks.h"
#include "tests/support/test_machine.h"

namespace fs = std::filesystem;

namespace {

// Takes a RAM offset and sets the word bit and its page's bit together. Offset 0x101000 is page
// 257: element 8, bit 1 of exec_page_bitmap.
void mark_exec(uint32_t off) {
  exec_word_bits[off >> 7] |= 1u << ((off >> 2) & 31);
  exec_page_bitmap[off >> 17] |= 1u << ((off >> 12) & 31);
}
// Marks a kseg0 entry and leaves the executed bits alone, so a test can have dispatch evidence
// without executed code.
void mark_entry(uint32_t off) {
  block_entry_bits[off >> 7] |= 1u << ((off >> 2) & 31);
  block_entry_seg_bits[1][off >> 7] |= 1u << ((off >> 2) & 31);
}
// A 4 KiB page holds 1024 instruction words, which is 32 bitmap elements starting at page * 32.
bool page_has_evidence(uint32_t page) {
  for (uint32_t i = 0; i < 32; i++)
    if (exec_word_bits[page * 32 + i] || block_entry_bits[page * 32 + i]) return true;
  return false;
}

// Gives up silently after about five seconds, leaving the assertions that follow to report the
// failure.
void wait_preserve_drained() {
  for (int i = 0; i < 500 && overlay_capture_preserve_pending(); i++) platform_sleep_ms(10);
}

// Ticks until the periodic writer's snapshot was joined.
void wait_written(uint64_t frame, uint64_t now_ms) {
  int state = 1;
  for (int i = 0; i < 500; i++) {
    // State 2 means the writer has finished but has not been joined. The tick below does the
    // joining, so callers pass a time just after the last sample to avoid taking a new one.
    overlay_autocapture_writer_state(nullptr, &state, nullptr, nullptr, nullptr, nullptr);
    if (state == 2) break;
    platform_sleep_ms(5);
  }
  // A failed ASSERT in a helper returns from the helper only; the calling test carries on.
  ASSERT_EQ(state, 2);
  overlay_autocapture_tick(frame, now_ms, 0);
}

class CaptureStore : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay_test_quiet_store();
    overlay_capture_files_reset();
    overlay_autocompile_reset();
    test_machine_reset(&cpu_);
    fake_set_boot_state_captured(1);
    // The evidence bitmaps and the two counters below are globals of the runtime, so marks from an
    // earlier test would show up in this one's snapshots.
    memset(exec_word_bits, 0, sizeof exec_word_bits);
    memset(exec_page_bitmap, 0, sizeof exec_page_bitmap);
    memset(block_entry_bits, 0, sizeof block_entry_bits);
    memset(block_entry_seg_bits, 0, sizeof block_entry_seg_bits);
    g_hostd.dirty_entries = 0;
    insns_run = 0;
    dir_ = overlay_test_temp_dir("store");
    store_ = dir_ + "/overlay_captures.json";
    ASSERT_EQ(overlay_capture_set_store_path(store_.c_str()), 1);
    overlay_capture_set_enabled(1);
    // The first DMA block after the boot state switches capture on.
    const uint8_t byte = 1;
    // Capture needs the enable switch and the captured boot state first, so this call comes last.
    // It also puts one block into the table, which is why the table test counts from a base.
    overlay_capture_note_block(0x1F0000, 1, &byte);
  }
  void TearDown() override {
    overlay_autocompile_reset();
    overlay_test_quiet_store();
    overlay_capture_files_reset();
    fake_set_boot_state_captured(0);
    fs::remove_all(dir_);
  }
  int write_state() {
    int s = 0;
    overlay_autocapture_writer_state(nullptr, &s, nullptr, nullptr, nullptr, nullptr);
    return s;
  }
  CpuContext cpu_{};
  std::string dir_, store_;
};

}  // namespace

TEST_F(CaptureStore, BlockTableKeepsIdenticalBlocksAndReplacesChangedOnes) {
  // The set-up already added a block, so counts are relative.
  int base = overlay_capture_entry_count();
  uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {1, 2, 3, 4, 5, 6, 7, 9};
  overlay_capture_note_block(0x100000, 8, a);
  overlay_capture_note_block(0x100000, 8, a);
  EXPECT_EQ(overlay_capture_entry_count(), base + 1);
  // The last byte differs, so the entry at this address is replaced, not added. The shorter block
  // that follows replaces it again.
  overlay_capture_note_block(0x100000, 8, b);
  overlay_capture_note_block(0x100000, 4, b);
  EXPECT_EQ(overlay_capture_entry_count(), base + 1);
  overlay_capture_note_block(0x104000, 8, b);
  EXPECT_EQ(overlay_capture_entry_count(), base + 2);
  // A block of zero length is ignored.
  overlay_capture_note_block(0x108000, 0, b);
  EXPECT_EQ(overlay_capture_entry_count(), base + 2);
}

TEST_F(CaptureStore, CaptureStaysOffUntilTheBootStateExists) {
  // Undoes the activation done by the set-up, so that the first block arrives without a boot
  // state.
  overlay_test_quiet_store();
  overlay_capture_set_enabled(1);
  fake_set_boot_state_captured(0);
  uint8_t a[4] = {};
  overlay_capture_note_block(0x100000, 4, a);
  EXPECT_EQ(overlay_capture_entry_count(), 0);
  int active = 1;
  overlay_autocapture_writer_state(&active, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(active, 0);
}

TEST_F(CaptureStore, TransferOverPlainRamQueuesNothing) {
  mark_entry(0x120000);  // dispatch evidence but no executed word
  overlay_capture_preserve_outgoing(0x120000, 0x800);
  EXPECT_EQ(overlay_capture_preserve_pending(), 0);
  // With nothing preserved, the dispatch evidence must stay where it is.
  EXPECT_TRUE(page_has_evidence(0x120));
  wait_preserve_drained();
  EXPECT_FALSE(fs::exists(store_));
}

TEST_F(CaptureStore, OverwrittenCodeIsPreservedOnceAndItsEvidenceCleared) {
  // Old overlay code at 0x100000..0x101FFF; the DMA rewrites the first page.
  memcpy(g_mem.ram + 0x100000, "\x08\x00\xe0\x03\x00\x00\x00\x00", 8);
  mark_exec(0x100000);
  mark_entry(0x100000);
  mark_exec(0x101000);
  // The transfer address is given in its kseg0 form while the marks use plain RAM offsets, so the
  // hook has to reduce it.
  overlay_capture_preserve_outgoing(0x80100000u, 0x1000);
  // The evidence is gone as soon as the call returns, yet the file written later still lists both
  // words. The snapshot must therefore be copied before the bits are cleared.
  EXPECT_FALSE(page_has_evidence(0x100));
  EXPECT_TRUE(page_has_evidence(0x101));  // outside the transfer
  EXPECT_EQ((exec_page_bitmap[0x100 >> 5] >> (0x100 & 31)) & 1u, 0u);
  wait_preserve_drained();
  std::string text = overlay_test_read(store_);
  // One record: the affected page widened by its executed neighbour.
  EXPECT_NE(text.find("\"load_addr\": \"0x80100000\",\n    \"size\": 8196,"), std::string::npos) << text.substr(0, 300);
  EXPECT_NE(text.find("\"executed_pcs\": [\"0x80100000\", \"0x80101000\"]"), std::string::npos);
  std::error_code ec;
  size_t history = 0;
  // Only the .json files are counted, so anything else in the folder does not matter.
  for (auto& f : fs::directory_iterator(store_ + ".d", ec)) history += f.path().extension() == ".json";
  EXPECT_EQ(history, 1u);
}

TEST_F(CaptureStore, PageListWidensOnlyIntoRam) {
  uint32_t ram_size = 0x200000, words = (ram_size >> 12) >> 5;
  std::vector<uint32_t> exec(OVERLAY_EVIDENCE_WORDS), out(words);
  auto mark = [&](uint32_t off) { exec[off >> 7] |= 1u << ((off >> 2) & 31); };
  mark(0x0000);
  mark(0x1000);
  mark(0x1FF000);
  // The end is exclusive, so the range covers page 1. Widening by one adds page 0, which has
  // executed code, but not page 2, which has none: bits 0 and 1 give 0x3.
  overlay_capture_page_list(out.data(), words, exec.data(), ram_size, 0x1000, 0x2000, 1);
  EXPECT_EQ(out[0], 0x3u);
  // The range runs past RAM and is clipped to the last page, 511: element 15, bit 31.
  overlay_capture_page_list(out.data(), words, exec.data(), ram_size, 0x1FF000, 0x300000, 1);
  EXPECT_EQ(out[words - 1], 0x80000000u);
  // An empty range selects nothing, and the bits left in the output by the previous call must be
  // cleared.
  overlay_capture_page_list(out.data(), words, exec.data(), ram_size, 0x5000, 0x5000, 1);
  for (uint32_t w : out) EXPECT_EQ(w, 0u);
}

TEST_F(CaptureStore, SamplingFollowsIntervalAndPressure) {
  overlay_autocapture_set_enabled(1);
  // First sample at frame 100.
  overlay_autocapture_tick(100, 10000, 0);
  EXPECT_EQ(overlay_autocapture_gate(), OVERLAY_GATE_NONE);
  struct {
    uint64_t frames, ms;
    uint64_t dispatches, insns;
    int gate;
    int snapshot;
  } cases[] = {
      {60, 1500, 0, 0, OVERLAY_GATE_INTERVAL, 0},     // neither 120 frames nor 2 s
      {60, 2500, 127, 99999, OVERLAY_GATE_NONE, 0},   // sampled, too little pressure
      {120, 0, 0, 0, OVERLAY_GATE_NONE, 0},           // 120 frames are enough
      {60, 2500, 0, 100000, OVERLAY_GATE_NONE, 1},    // instructions alone pass
  };
  uint64_t frame = 100, ms = 10000;
  for (const auto& c : cases) {
    // Rows advance from the last sample taken. The second row stays one below both limits, with
    // 127 dispatches and 99999 instructions.
    frame += c.frames;
    ms += c.ms;
    g_hostd.dirty_entries += c.dispatches;
    insns_run += c.insns;
    overlay_autocapture_tick(frame, ms, 0);
    EXPECT_EQ(overlay_autocapture_gate(), c.gate) << frame;
    EXPECT_EQ(write_state() != 0, c.snapshot != 0) << frame;
    if (c.gate == OVERLAY_GATE_INTERVAL) {
      // The skipped frame did not count as a sample.
      frame -= c.frames;
      ms -= c.ms;
    }
  }
  uint64_t pressure = 0;
  overlay_autocapture_get_status(nullptr, nullptr, &pressure);
  // Exactly the last row's 100000 and not the 199999 run in total, so pressure is counted from the
  // previous sample.
  EXPECT_EQ(overlay_autocapture_insns_pressure(), 100000u);
  EXPECT_EQ(overlay_autocapture_ms_since_sample(ms + 40), 40u);
  wait_written(frame + 1, ms + 1);
  // No compile command: the written snapshot waits for the provider.
  int provider = 0;
  overlay_autocapture_writer_state(nullptr, nullptr, nullptr, nullptr, &provider, nullptr);
  EXPECT_EQ(provider, 1);
}

TEST_F(CaptureStore, DispatchPressureOf128PassesAndTheEvidenceIsCleared) {
  overlay_autocapture_set_enabled(1);
  overlay_autocapture_tick(200, 10000, 0);
  mark_exec(0x120000);
  g_hostd.dirty_entries += 128;
  // A CD-ROM load in progress holds the snapshot back.
  overlay_autocapture_tick(400, 20000, 1);
  EXPECT_EQ(write_state(), 0);
  // Another 128 is enough by itself, so the next tick does not rely on what the held-back one left
  // over.
  g_hostd.dirty_entries += 128;
  overlay_autocapture_tick(600, 30000, 0);
  EXPECT_NE(write_state(), 0);
  // Cleared by the tick itself, without waiting for the writer. The store still shows the page
  // afterwards because the writer works from a copy.
  EXPECT_FALSE(page_has_evidence(0x120));
  wait_written(601, 30001);
  EXPECT_NE(overlay_test_read(store_).find("0x80120000"), std::string::npos);
}

TEST_F(CaptureStore, SevenFutileCompileRequestsBackOffToSixtyFour) {
  // A command that compiles nothing: every request after the first sees the
  // same content and no new valid module.
  overlay_autocompile_configure("true", dir_.c_str());
  overlay_autocapture_set_enabled(1);
  uint64_t frame = 1000, ms = 100000;
  for (int round = 0; round < 8; round++) {
    // A snapshot clears the evidence, so the same word is marked again to make each round's
    // content identical.
    mark_exec(0x130000);
    g_hostd.dirty_entries += 1000;
    // The steps of 100000 frames and 10000 seconds exceed even 64 times the normal 120 frames and
    // 2 seconds, so a growing wait cannot hold up a round.
    frame += 100000;
    ms += 10000000;
    overlay_autocapture_tick(frame, ms, 0);
    ASSERT_NE(write_state(), 0) << round;
    wait_written(frame + 1, ms + 1);
    // The running command has to be finished and serviced before the next round makes its request.
    for (int i = 0; i < 500 && overlay_autocompile_running(); i++) {
      overlay_autocompile_service();
      platform_sleep_ms(5);
    }
  }
  uint32_t mult = 0, futile = 0, triggers = 0;
  overlay_autocapture_backoff(&mult, &futile);
  overlay_autocapture_get_status(nullptr, &triggers, nullptr);
  EXPECT_EQ(triggers, 1u);
  // Eight rounds make one real trigger and seven futile repeats.
  EXPECT_EQ(futile, 7u);
  EXPECT_EQ(mult, 64u);
}

TEST_F(CaptureStore, ManualSnapshotWritesTheWholeRam) {
  mark_exec(0x150000);
  // Needs neither automatic capture nor pressure, and the store can be read as soon as the call
  // returns.
  EXPECT_NE(overlay_capture_snapshot_manual(), 0u);
  EXPECT_NE(overlay_test_read(store_).find("\"load_addr\": \"0x80150000\""), std::string::npos);
  EXPECT_TRUE(page_has_evidence(0x150));  // a manual snapshot keeps the evidence
  EXPECT_STREQ(overlay_autocapture_gate_name(6), "interval");
  // An unknown gate number gives "none" instead of reading outside the names.
  EXPECT_STREQ(overlay_autocapture_gate_name(99), "none");
}

TEST(CaptureStoreExit, ExitWithoutTeardownIsClean) {
  // A start-up failure returns from main while the preserve writer waits.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    overlay_capture_set_store_path("/tmp/veldrun_exit_test_store.json");
    // The command sleeps for a second, so it is still running when the child exits.
    overlay_autocompile_configure("sh -c \"sleep 1\"", nullptr);
    overlay_autocompile_start_run();
    // exit, unlike _exit, runs static destructors and exit handlers, and their behaviour with work
    // still running is what this test checks.
    exit(3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A thread object destroyed while still joinable would end the child by a signal, and this check
  // would fail before the exit code matters.
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
}
