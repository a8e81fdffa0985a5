// A slot write killed with SIGKILL: the child (this program run again) saves
// over an existing slot and stalls between its complete temporary file and
// the rename; the parent kills it there. The old slot must stay whole and
// loadable, and the leftover temporary file must never count as a slot.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/process.h"
#include "savestate/savestate.h"
#include "savestate/savestate_format.h"
#include "savestate/savestate_service.h"
#include "savestate/savestate_slots.h"
#include "tests/savestate/savestate_fixture.h"

extern char** environ;

namespace {

constexpr const char* kChildEnv = "VELDRUN_SLOT_KILL_CHILD";
constexpr int kSlot = 3;

// The thumbnail is written before the state: only the state's write stalls.
void stall_forever(const char* tmp_path) {
  const size_t n = strlen(tmp_path);
  if (n < 8 || strcmp(tmp_path + n - 8, ".pst.tmp") != 0) return;
  printf("stalled %s\n", tmp_path);
  fflush(stdout);
  for (;;) pause();
}

// Saves slot kSlot of a machine in the given state through the service.
void save_slot(CpuContext* cpu, int seed) {
  ss_scribble(cpu, seed);
  cpu->pc = 0x80010000u;
  ASSERT_TRUE(savestate_request_save(kSlot));
  savestate_service(cpu, 0x80010000u);
}

// Loads slot kSlot's file over an unrelated machine. (A load through the
// service resumes the guest, which needs a running machine.)
std::string load_slot_digest(CpuContext* cpu) {
  ss_scribble(cpu, 7);
  char path[600];
  if (!savestate_slot_path(kSlot, path, sizeof path)) return "no path";
  if (!boot_state(path, kSsBios, kSsEntry, cpu)) return "not loaded";
  return ss_machine_digest(cpu);
}

struct Watch {
  std::atomic<int> cancel{0};
  std::string tmp;
};

void on_line(void* user, const char* line, size_t len) {
  Watch* w = (Watch*)user;
  std::string text(line, len);
  if (text.rfind("stalled ", 0) == 0) {
    w->tmp = text.substr(8);
    w->cancel = 1;  // the process layer kills the child's group with SIGKILL
  }
}

}  // namespace

// Only runs as the child the test below starts.
TEST(SlotKill, ChildStallsInsideItsSlotWrite) {
  const char* dir = getenv(kChildEnv);
  if (!dir) GTEST_SKIP() << "started by SlotKill.OldSlotSurvivesAKilledWrite";
  CpuContext cpu;
  ss_machine_reset(&cpu);
  savestate_service_reset();
  savestate_service_enable();
  savestate_configure(dir, kSsBios, kSsEntry, "openbios", 0);
  platform_replace_file_set_test_hook(stall_forever);
  save_slot(&cpu, 2);
  ADD_FAILURE() << "the write finished instead of stalling";
}

TEST(SlotKill, OldSlotSurvivesAKilledWrite) {
  char tmpl[] = "/tmp/ss_kill.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  CpuContext cpu;
  ss_machine_reset(&cpu);
  savestate_service_reset();
  savestate_service_enable();
  savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", 0);
  save_slot(&cpu, 1);
  ASSERT_TRUE(savestate_slot_exists(kSlot));
  std::vector<uint8_t> old_bytes;
  char slot_path[600];
  ASSERT_TRUE(savestate_slot_path(kSlot, slot_path, sizeof slot_path));
  ASSERT_TRUE(platform_read_file(slot_path, &old_bytes, nullptr, 0));
  // The machine the old slot holds, as a load gives it back.
  const std::string old_digest = load_slot_digest(&cpu);

  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const char* argv[] = {self, "--gtest_filter=SlotKill.ChildStallsInsideItsSlotWrite", nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e; e++) env_text.push_back(*e);
  env_text.push_back(std::string(kChildEnv) + "=" + dir);
  std::vector<const char*> envp;
  for (const std::string& e : env_text) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  Watch watch;
  ProcessOptions opt{};
  opt.argv = argv;
  opt.timeout_ms = 60000;
  opt.on_line = on_line;
  opt.user = &watch;
  opt.envp = envp.data();
  opt.cancel = &watch.cancel;
  ProcessResult result{};
  char err[256];
  ASSERT_TRUE(platform_run_process(&opt, &result, err, sizeof err)) << err;
  ASSERT_EQ(1, result.cancelled) << "the child never stalled";
  EXPECT_EQ(SIGKILL, result.signal);
  EXPECT_EQ(std::string(slot_path) + ".tmp", watch.tmp);

  // The killed write left its complete temporary file, the slot its old bytes.
  std::vector<uint8_t> tmp_bytes, now_bytes;
  ASSERT_TRUE(platform_read_file(watch.tmp.c_str(), &tmp_bytes, nullptr, 0));
  EXPECT_NE(old_bytes, tmp_bytes);
  ASSERT_TRUE(platform_read_file(slot_path, &now_bytes, nullptr, 0));
  EXPECT_EQ(old_bytes, now_bytes);

  // A new run: the leftover is no slot, the old slot checks and loads.
  savestate_unconfigure();
  savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", 0);
  for (int s = 0; s < SAVESTATE_SLOTS; s++) EXPECT_EQ(s == kSlot, savestate_slot_exists(s) != 0) << "slot " << s;
  EXPECT_FALSE(savestate_is_legacy_slot_name(watch.tmp.substr(watch.tmp.rfind('/') + 1).c_str()));
  char reason[256];
  EXPECT_TRUE(savestate_check_slot(kSlot, reason, sizeof reason)) << reason;
  EXPECT_EQ(old_digest, load_slot_digest(&cpu));

  // The next save of that slot takes the leftover's name and leaves none.
  save_slot(&cpu, 3);
  EXPECT_NE(0, access(watch.tmp.c_str(), F_OK));
  ASSERT_TRUE(platform_read_file(slot_path, &now_bytes, nullptr, 0));
  EXPECT_NE(old_bytes, now_bytes);
  savestate_unconfigure();
  savestate_service_reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
