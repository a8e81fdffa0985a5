// Slot files and their names, thumbnails, the legacy-file move, and the
// request side and safe-point work of the service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "gpu/gpu.h"
#include "runtime/core/hle.h"
#include "savestate/savestate.h"
#include "savestate/savestate_format.h"
#include "savestate/savestate_menu.h"
#include "savestate/savestate_service.h"
#include "savestate/savestate_slots.h"
#include "tests/savestate/savestate_fixture.h"

using Bytes = std::vector<uint8_t>;

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/ss_slots.XXXXXX";
  return mkdtemp(tmpl);
}

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

void touch(const std::string& p, const std::string& text = "x") { std::ofstream(p) << text; }

class Slots : public ::testing::Test {
 protected:
  CpuContext cpu;
  std::string dir;
  void SetUp() override {
    ss_machine_reset(&cpu);
    savestate_service_reset();
    savestate_set_disc_suffix(0);
    dir = temp_dir();
  }
  void TearDown() override {
    savestate_unconfigure();
    savestate_set_disc_suffix(0);
    savestate_service_reset();
  }
};

TEST_F(Slots, Names) {
  char p[600];
  EXPECT_FALSE(savestate_slot_path(3, p, sizeof p));  // not configured
  savestate_configure(dir.c_str(), kSsBios, 0x80012345u, "openbios", 0);
  ASSERT_TRUE(savestate_slot_path(3, p, sizeof p));
  EXPECT_EQ(dir + "/openbios/state_80012345_slot03.pst", p);
  savestate_set_disc_suffix(2);
  ASSERT_TRUE(savestate_thumb_path(3, p, sizeof p));
  EXPECT_EQ(dir + "/openbios/state_80012345_disc2_slot03.thumb", p);
  savestate_set_disc_suffix(-1);
  ASSERT_TRUE(savestate_slot_path(11, p, sizeof p));
  EXPECT_EQ(dir + "/openbios/state_80012345_slot11.pst", p);
  EXPECT_FALSE(savestate_slot_path(12, p, sizeof p));
  EXPECT_FALSE(savestate_slot_path(0, nullptr, 10));
  // An empty folder leaves the name bare.
  savestate_configure("", kSsBios, 0x80012345u, "openbios", 0);
  ASSERT_TRUE(savestate_slot_path(3, p, sizeof p));
  EXPECT_STREQ("state_80012345_slot03.pst", p);
}

TEST_F(Slots, LegacyNames) {
  for (const char* n : {"state_1_slot07.pst", "state_ABCDEF01_slot11.pst", "state_abc_slot00.pst"})
    EXPECT_TRUE(savestate_is_legacy_slot_name(n)) << n;
  for (const char* n : {"state_80012345_disc1_slot00.pst", "state_123456789_slot00.pst", "state_80012345_slot7.pst",
                        "State_1_slot07.pst", "state_1_slot07.pst.tmp", "state__slot07.pst"})
    EXPECT_FALSE(savestate_is_legacy_slot_name(n)) << n;
}

TEST_F(Slots, LegacyFilesMoveOnceIntoTheirBiosFolder) {
  // A built-in BIOS state, a foreign one, one whose target exists, and a
  // name that is not a legacy slot.
  Bytes builtin = ss_raw_state(&cpu);  // carries kSsBios
  std::ofstream(dir + "/state_80010000_slot00.pst", std::ios::binary)
      .write((const char*)builtin.data(), 12);
  touch(dir + "/state_80010000_slot01.pst", "not a state");
  touch(dir + "/state_80010000_slot02.pst");
  mkdir((dir + "/scph1001").c_str(), 0777);
  touch(dir + "/scph1001/state_80010000_slot02.pst");
  touch(dir + "/state_80010000_disc1_slot00.pst");
  savestate_configure(dir.c_str(), kSsBios, 0x80010000u, "openbios", kSsBios);
  EXPECT_TRUE(exists(dir + "/openbios/state_80010000_slot00.pst"));
  EXPECT_TRUE(exists(dir + "/scph1001/state_80010000_slot01.pst"));
  EXPECT_TRUE(exists(dir + "/state_80010000_slot02.pst"));  // skipped: target exists
  EXPECT_TRUE(exists(dir + "/state_80010000_disc1_slot00.pst"));
  std::ifstream marker(dir + "/.pst_bios_isolated");
  std::string text((std::istreambuf_iterator<char>(marker)), {});
  EXPECT_EQ("veldrun-pst-bios-isolated-v1\nmoved=2\nskipped=1\n", text);
  // Once marked, nothing moves again.
  touch(dir + "/state_80010000_slot05.pst");
  savestate_configure(dir.c_str(), kSsBios, 0x80010000u, "openbios", kSsBios);
  EXPECT_TRUE(exists(dir + "/state_80010000_slot05.pst"));
}

TEST_F(Slots, ThumbnailOfAnOffDisplayAndItsReader) {
  savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", 0);
  ASSERT_TRUE(savestate_write_thumbnail(0));
  char p[600];
  savestate_thumb_path(0, p, sizeof p);
  struct stat st;
  ASSERT_EQ(0, stat(p, &st));
  EXPECT_EQ(49164, st.st_size);
  static uint32_t px[128 * 96];
  ASSERT_TRUE(savestate_read_thumbnail(0, px, 128, 96));
  for (uint32_t v : px) ASSERT_EQ(0xFF000000u, v & 0xFF000000u);
  EXPECT_FALSE(savestate_read_thumbnail(0, px, 64, 96));
  // A short file is not shown.
  truncate(p, 100);
  EXPECT_FALSE(savestate_read_thumbnail(0, px, 128, 96));
  EXPECT_FALSE(savestate_write_thumbnail(12));
}

TEST_F(Slots, RequestRefusals) {
  EXPECT_FALSE(savestate_request_save(0));  // not configured
  EXPECT_STREQ("Save states are not available yet", savestate_last_refusal());
  savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", 0);
  EXPECT_FALSE(savestate_request_save(12));
  EXPECT_FALSE(savestate_request_load(12));
  EXPECT_FALSE(savestate_request_pending());
  hle_scheduler_default_set(0);
  if (!hle_scheduler_enabled()) {
    EXPECT_FALSE(savestate_request_load(1));
    EXPECT_STREQ("Cannot load: this run uses the legacy thread scheduler", savestate_last_refusal());
    EXPECT_TRUE(savestate_request_save(1));  // saves still work
  }
  hle_scheduler_default_set(1);
  // Blocking cancels what is pending and marks it failed.
  ASSERT_TRUE(savestate_request_save(2));
  ASSERT_TRUE(savestate_request_load(3));
  savestate_set_blocked(1);
  EXPECT_FALSE(savestate_request_pending());
  EXPECT_TRUE(savestate_take_save_failed());
  EXPECT_TRUE(savestate_take_load_failed());
  EXPECT_FALSE(savestate_request_save(0));
  EXPECT_STREQ("Save states are unavailable in this game mode", savestate_last_refusal());
  savestate_set_blocked(0);
  char json[256];
  savestate_status_json(json, sizeof json);
  EXPECT_STREQ("\"generation\":0,\"pending\":0,\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":3", json);
}

TEST_F(Slots, ResumePcRules) {
  for (uint32_t pc : {0u, 0x80000048u, 0x80000080u, 0xBFC00180u, 0x80000000u, 0x80010002u})
    EXPECT_FALSE(savestate_resume_pc_usable(pc)) << std::hex << pc;
  EXPECT_TRUE(savestate_resume_pc_usable(0x80010000u));
}

TEST_F(Slots, SaveAtASafePointWritesSlotAndThumbnail) {
  savestate_service_enable();
  savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", 0);
  ss_scribble(&cpu, 1);
  cpu.pc = 0x80000080u;  // an exception vector is never the resume PC
  cpu.gpr[31] = 0x80012340u;
  ASSERT_TRUE(savestate_request_save(4));
  savestate_service(&cpu, 0x80000080u);
  EXPECT_EQ(0x80012340u, savestate_last_saved_pc());
  EXPECT_TRUE(savestate_slot_exists(4));
  EXPECT_FALSE(savestate_slot_exists(5));
  char reason[256];
  EXPECT_TRUE(savestate_check_slot(4, reason, sizeof reason)) << reason;
  EXPECT_FALSE(savestate_check_slot(5, reason, sizeof reason));
  EXPECT_STREQ("missing", reason);
  static uint32_t px[128 * 96];
  EXPECT_TRUE(savestate_read_thumbnail(4, px, 128, 96));
  // The state resumes at the chosen PC, not at the context's.
  uint8_t* data;
  size_t size;
  ASSERT_TRUE(savestate_read_slot_file(4, &data, &size));
  std::vector<SsChunk> chunks = ss_parse(Bytes(data, data + size));
  free(data);
  EXPECT_EQ(0x80012340u, ss_u32(chunks[0].payload, 32 * 4));
}

TEST_F(Slots, SaveWaitsWhileAKernelCallIsUnderWay) {
  savestate_service_enable();
  savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", 0);
  cpu.pc = 0xB0u;
  cpu.gpr[31] = 0x80012340u;
  ASSERT_TRUE(savestate_request_save(4));
  ::testing::internal::CaptureStderr();
  savestate_service(&cpu, 0xB0u);
  savestate_service(&cpu, 0x80012300u);  // a stale hint from the caller's last check
  cpu.pc = 0;                            // translated code keeps no pc
  savestate_service(&cpu, 0xB0u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(savestate_request_pending());
  EXPECT_FALSE(savestate_slot_exists(4));
  EXPECT_NE(std::string::npos, err.find("savestate: deferring slot 4")) << err;
  cpu.pc = 0x80012340u;
  savestate_service(&cpu, 0x80012340u);
  EXPECT_FALSE(savestate_request_pending());
  EXPECT_EQ(0x80012340u, savestate_last_saved_pc());
  EXPECT_TRUE(savestate_slot_exists(4));
}

TEST_F(Slots, SaveWithoutAResumePcGivesUpAfterTwoSeconds) {
  savestate_service_enable();
  savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", 0);
  cpu.pc = 0;
  cpu.gpr[31] = 0;
  ASSERT_TRUE(savestate_request_save(0));
  ASSERT_TRUE(savestate_request_load(1));
  savestate_service(&cpu, 0);
  EXPECT_TRUE(savestate_request_pending());  // deferred; the load waits with it
  std::this_thread::sleep_for(std::chrono::milliseconds(SAVESTATE_DEFER_LIMIT_MS + 50));
  ::testing::internal::CaptureStderr();
  savestate_service(&cpu, 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("savestate: SAVE FAILED slot 0 — no safe resume PC")) << err;
  EXPECT_TRUE(savestate_take_save_failed());
  EXPECT_FALSE(savestate_slot_exists(0));
  // The load then ran: slot 1 is empty.
  EXPECT_NE(std::string::npos, err.find("savestate: LOAD FAILED slot 1 ")) << err;
}

TEST_F(Slots, LoadOfANullResumePcPutsTheMachineBack) {
  savestate_service_enable();
  savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", 0);
  ss_scribble(&cpu, 1);
  CpuContext bad = cpu;
  bad.pc = 0;
  char p[600];
  savestate_slot_path(2, p, sizeof p);
  ASSERT_TRUE(savestate_write_file(&bad, kSsBios, kSsEntry, p));
  ss_scribble(&cpu, 2);
  cpu.pc = 0x80010000u;
  // The backup is taken after the devices catch up; compare from there.
  Bytes settle = ss_raw_state(&cpu);
  const std::string before = ss_machine_digest(&cpu);
  ASSERT_TRUE(savestate_request_load(2));
  ::testing::internal::CaptureStderr();
  savestate_service(&cpu, 0x80010000u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("savestate: LOAD FAILED slot 2 — resume pc=0x00000000 (null/undispatchable)"))
      << err;
  EXPECT_EQ(before, ss_machine_digest(&cpu));
  EXPECT_TRUE(savestate_take_load_failed());
  // A file from another title is refused with its reason, nothing applied.
  ASSERT_TRUE(savestate_write_file(&cpu, kSsBios, 0x80099999u, p));
  ASSERT_TRUE(savestate_request_load(2));
  ::testing::internal::CaptureStderr();
  savestate_service(&cpu, 0x80010000u);
  err = ::testing::internal::GetCapturedStderr();
  char want[96];
  snprintf(want, sizeof want, "boot_state: reject — entry=80099999(want %08X)", kSsEntry);
  EXPECT_NE(std::string::npos, err.find(want)) << err;
  EXPECT_NE(std::string::npos, err.find(std::string("savestate: LOAD FAILED slot 2 ") + p)) << err;
  EXPECT_EQ(before, ss_machine_digest(&cpu));
}

TEST_F(Slots, MenuSelectionAndImage) {
  EXPECT_EQ(11, savestate_menu_set(1, 15));
  EXPECT_EQ(0, savestate_menu_set(1, -3));
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  ASSERT_TRUE(savestate_menu_render(&px, &w, &h));
  EXPECT_EQ(640, w);
  EXPECT_EQ(480, h);
  EXPECT_EQ(0xFF171B25u, px[0]);  // header band
  savestate_menu_set(0, 0);
  EXPECT_FALSE(savestate_menu_render(&px, &w, &h));
  EXPECT_EQ(nullptr, px);
  EXPECT_EQ(0, w);
}

}  // namespace
