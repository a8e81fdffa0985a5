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
#include "savestate/savestate_internal.h"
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
    for (int n = 0; n < 4; n++) savestate_set_disc_identity(n, "");
    savestate_service_reset();
  }
};

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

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

TEST_F(Slots, NamesCarryTheDiscIdentity) {
  struct Case {
    int disc;  // 0: a one-disc title
    const char* identity;
    const char* name;
  } cases[] = {
      {0, "VLDR-00001", "state_80012345_VLDR-00001_slot03.pst"},
      {0, "FIRSTLIGHT-0a1b2c3d4e5f", "state_80012345_FIRSTLIGHT-0a1b2c3d4e5f_slot03.pst"},
      {0, "AB CD/../x", "state_80012345_AB_CD_.._x_slot03.pst"},  // never a path
      {2, "SLUS-00002", "state_80012345_SLUS-00002_disc2_slot03.pst"},
      {0, "", "state_80012345_slot03.pst"},  // unknown disc: the old name
  };
  for (const Case& c : cases) {
    savestate_set_disc_identity(c.disc, c.identity);
    savestate_set_disc_suffix(c.disc);
    savestate_configure(dir.c_str(), kSsBios, 0x80012345u, "openbios", 0);
    char p[600];
    ASSERT_TRUE(savestate_slot_path(3, p, sizeof p));
    EXPECT_EQ(dir + "/openbios/" + c.name, p) << c.identity;
    // The new names never look like the old flat ones.
    if (c.identity[0]) EXPECT_FALSE(savestate_is_legacy_slot_name(c.name)) << c.name;
    savestate_set_disc_identity(c.disc, "");
  }
}

// Two titles whose executables start at the same address: each sees only its
// own slots, and a state renamed into the other's slot is refused with its
// reason and leaves the machine as it was.
TEST_F(Slots, StatesBelongToTheirDisc) {
  savestate_service_enable();
  savestate_set_disc_identity(0, "VLDR-00001");
  savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", 0);
  ss_scribble(&cpu, 1);
  cpu.pc = 0x80010000u;
  ASSERT_TRUE(savestate_request_save(0));
  savestate_service(&cpu, 0x80010000u);
  ASSERT_TRUE(savestate_slot_exists(0));
  char first[600], first_thumb[600];
  savestate_slot_path(0, first, sizeof first);
  savestate_thumb_path(0, first_thumb, sizeof first_thumb);

  savestate_set_disc_identity(0, "VLDR-00002");
  savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", 0);
  EXPECT_FALSE(savestate_slot_exists(0));
  char reason[256];
  EXPECT_FALSE(savestate_check_slot(0, reason, sizeof reason));
  EXPECT_STREQ("missing", reason);

  char second[600];
  savestate_slot_path(0, second, sizeof second);
  ASSERT_EQ(0, rename(first, second));
  EXPECT_FALSE(savestate_check_slot(0, reason, sizeof reason));
  EXPECT_STREQ("disc=VLDR-00001(want VLDR-00002)", reason);
  ss_scribble(&cpu, 2);
  const std::string before = ss_machine_digest(&cpu);
  ASSERT_TRUE(savestate_request_load(0));
  ::testing::internal::CaptureStderr();
  savestate_service(&cpu, 0x80010000u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("boot_state: reject — disc=VLDR-00001(want VLDR-00002)\n")) << err;
  EXPECT_NE(std::string::npos,
            err.find(std::string("savestate: LOAD FAILED slot 0 ") + second + ": disc=VLDR-00001(want VLDR-00002)"))
      << err;
  EXPECT_EQ(before, ss_machine_digest(&cpu));
  EXPECT_TRUE(savestate_take_load_failed());

  // Another title and another disc: both reasons, in the header's order.
  Bytes other = ss_raw_state(&cpu);  // recorded as VLDR-00002
  savestate_set_disc_identity(0, "VLDR-00001");
  EXPECT_FALSE(savestate_check_identity(other.data(), other.size(), kSsBios, 0x80099999u, "VLDR-00001", reason,
                                        sizeof reason));
  char want[128];
  snprintf(want, sizeof want, "entry=%08X(want 80099999),disc=VLDR-00002(want VLDR-00001)", kSsEntry);
  EXPECT_STREQ(want, reason);
  // A state that records no disc, or a run that knows none, passes.
  EXPECT_TRUE(savestate_check_identity(other.data(), other.size(), kSsBios, kSsEntry, "", reason, sizeof reason));
  savestate_set_disc_identity(0, "");
  Bytes unnamed = ss_raw_state(&cpu);
  char recorded[64];
  EXPECT_FALSE(savestate_stream_disc_identity(unnamed.data(), unnamed.size(), recorded, sizeof recorded));
  EXPECT_TRUE(savestate_check_identity(unnamed.data(), unnamed.size(), kSsBios, kSsEntry, "VLDR-00001", reason,
                                       sizeof reason));
}

// Slots named before disc identities take this disc's name when nothing in
// them says they belong to another game or disc.
TEST_F(Slots, OlderSlotNamesAreAdoptedByTheirDisc) {
  const std::string folder = dir + "/openbios/";
  mkdir(folder.c_str(), 0777);
  touch(dir + "/.pst_bios_isolated", "veldrun-pst-bios-isolated-v1\nmoved=0\nskipped=0\n");
  auto put = [&](const std::string& name, const Bytes& b) {
    std::ofstream(folder + name, std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
  };
  Bytes plain = ss_raw_state(&cpu);  // no disc recorded
  savestate_set_disc_identity(0, "VLDR-00002");
  Bytes foreign = ss_raw_state(&cpu);
  savestate_set_disc_identity(0, "");
  Bytes other_game = ss_raw_state(&cpu);
  other_game[12] ^= 1;  // another entry id
  put("state_80010000_slot00.pst", plain);
  touch(folder + "state_80010000_slot00.thumb", "thumb0");
  put("state_80010000_slot01.pst", foreign);
  put("state_80010000_slot02.pst", other_game);
  put("state_80010000_slot03.pst", plain);
  put("state_80010000_VLDR-00001_slot03.pst", foreign);  // the disc's own slot wins
  savestate_set_disc_identity(0, "VLDR-00001");
  ::testing::internal::CaptureStdout();
  savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", kSsBios);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(exists(folder + "state_80010000_VLDR-00001_slot00.pst"));
  EXPECT_EQ("thumb0", slurp(folder + "state_80010000_VLDR-00001_slot00.thumb"));
  EXPECT_FALSE(exists(folder + "state_80010000_slot00.pst"));
  EXPECT_NE(std::string::npos, out.find("savestate slot 0 from before per-disc naming adopted for disc VLDR-00001"))
      << out;
  EXPECT_TRUE(exists(folder + "state_80010000_slot01.pst"));  // another disc's
  EXPECT_FALSE(exists(folder + "state_80010000_VLDR-00001_slot01.pst"));
  EXPECT_TRUE(exists(folder + "state_80010000_slot02.pst"));  // another game's
  EXPECT_TRUE(exists(folder + "state_80010000_slot03.pst"));  // not over the disc's own
  EXPECT_EQ(slurp(folder + "state_80010000_VLDR-00001_slot03.pst"), std::string(foreign.begin(), foreign.end()));
  // The adopted slot loads.
  char reason[256];
  EXPECT_TRUE(savestate_check_slot(0, reason, sizeof reason)) << reason;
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

// The shell's own candidate ranks after the PCs the CPU side knows and
// before ra; the deferral line reports it as "sticky".
TEST_F(Slots, TheShellsResumeCandidateComesBeforeRa) {
  static uint32_t shell_pc;
  SavestateHostHooks hooks{};
  hooks.resume_pc_hint = [] { return shell_pc; };
  savestate_set_host_hooks(&hooks);
  savestate_service_enable();
  savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", 0);
  cpu.pc = 0x80000080u;
  cpu.gpr[31] = 0x80012340u;
  shell_pc = 0x80015000u;
  ASSERT_TRUE(savestate_request_save(2));
  savestate_service(&cpu, 0x80000080u);
  EXPECT_EQ(0x80015000u, savestate_last_saved_pc());
  // An unusable candidate of the shell is passed over for ra.
  shell_pc = 0x80000048u;
  ASSERT_TRUE(savestate_request_save(3));
  savestate_service(&cpu, 0x80000080u);
  EXPECT_EQ(0x80012340u, savestate_last_saved_pc());
  // With nothing usable the save waits and names the shell's candidate.
  cpu.pc = 0;
  cpu.gpr[31] = 0;
  shell_pc = 0x80000080u;
  ASSERT_TRUE(savestate_request_save(4));
  ::testing::internal::CaptureStderr();
  savestate_service(&cpu, 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("sticky=0x80000080 ra=0x00000000")) << err;
  savestate_set_host_hooks(nullptr);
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

// The boot state: written once to its path with the identity words it was
// given, then the path is gone; without a path (the program's case) nothing
// is written; a path that cannot be written leaves no file and is gone too.
TEST_F(Slots, BootStateIsWrittenOnceToItsPath) {
  ss_scribble(&cpu, 3);
  cpu.pc = 0x80010000u;
  const std::string path = dir + "/boot.state";
  snprintf(g_boot_state_request.path, sizeof g_boot_state_request.path, "%s", path.c_str());
  g_boot_state_request.bios_id = kSsBios;
  g_boot_state_request.entry_id = kSsEntry;
  const std::string before = ss_machine_digest(&cpu);
  boot_state_write(&cpu);
  EXPECT_EQ(g_boot_state_request.path[0], 0);
  ss_scribble(&cpu, 4);
  ASSERT_TRUE(boot_state(path.c_str(), kSsBios, kSsEntry, &cpu));
  EXPECT_EQ(before, ss_machine_digest(&cpu));
  // Used once: a second capture writes nothing.
  ASSERT_EQ(0, unlink(path.c_str()));
  boot_state_write(&cpu);
  EXPECT_NE(0, access(path.c_str(), F_OK));
  const std::string lost = dir + "/missing/boot.state";
  snprintf(g_boot_state_request.path, sizeof g_boot_state_request.path, "%s", lost.c_str());
  ::testing::internal::CaptureStderr();
  boot_state_write(&cpu);
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(0, access(lost.c_str(), F_OK));
  EXPECT_EQ(g_boot_state_request.path[0], 0);
}
