// HD texture residency beside the slot files: a save writes ".hdres", a load
// with the same pack and VRAM brings the tracked uploads back at once, and
// another pack prints the "not restored" line and tracks nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gpu/gpu.h"
#include "savestate/savestate.h"
#include "savestate/savestate_service.h"
#include "savestate/savestate_slots.h"
#include "tests/savestate/savestate_fixture.h"
#include "textures/hdpack_track.h"
#include "textures/texpack.h"
#include "textures/texpack_session.h"

namespace {

constexpr int kX = 320, kY = 64, kW = 8, kH = 8;

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// A pack folder whose only image (its content is not read here) is named by
// the CRC-32 of the VRAM rectangle, plus extra keys.
std::string make_pack(const std::string& dir, uint32_t upload_crc, int extra) {
  mkdir(dir.c_str(), 0755);
  char name[64];
  snprintf(name, sizeof name, "/%08X-00000000.png", upload_crc);
  std::ofstream(dir + name) << "image";
  for (int i = 1; i <= extra; i++) {
    snprintf(name, sizeof name, "/%08X-00000000.png", i);
    std::ofstream(dir + name) << "image";
  }
  return dir;
}

size_t tracked() {
  HdTextureSession* s = texpack_current_session();
  return s ? upload_track_count(s->replacement_context) : 0;
}

class HdResidency : public ::testing::Test {
 protected:
  CpuContext cpu;
  std::string dir;
  void SetUp() override {
    ss_machine_reset(&cpu);
    savestate_service_reset();
    char tmpl[] = "/tmp/ss_hdres.XXXXXX";
    dir = mkdtemp(tmpl);
    savestate_service_enable();
    savestate_configure(dir.c_str(), kSsBios, kSsEntry, "openbios", 0);
    ss_scribble(&cpu, 3);
    cpu.pc = 0x80010000u;
    texpack_bind_vram(gpu_vram_base());
  }
  void TearDown() override {
    texpack_session_close();
    texpack_bind_vram(nullptr);
    savestate_unconfigure();
    savestate_service_reset();
  }
  uint32_t rect_crc() {
    const uint16_t* v = gpu_vram_base();
    std::vector<uint16_t> words;
    for (int r = 0; r < kH; r++)
      for (int c = 0; c < kW; c++) words.push_back(v[(kY + r) * 1024 + kX + c]);
    return crc32_words(words.data(), words.size());
  }
  bool open(const std::string& root) {
    char err[256] = "";
    ::testing::internal::CaptureStdout();
    const bool ok = texpack_session_open(root.c_str(), 1, 0, err, sizeof err);
    ::testing::internal::GetCapturedStdout();
    return ok;
  }
  // What a successful load does after the machine is back (the resume
  // itself needs the guest's scheduler): the restored VRAM arrives as one
  // whole upload, then the after-load hook and the slot's residency.
  std::string after_load(int slot) {
    texpack_note_vram_upload(0, 0, 1024, 512);
    ::testing::internal::CaptureStderr();
    texpack_after_savestate_vram();
    savestate_restore_hd_residency(slot);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(HdResidency, SameVramAndPackRestoreAtOnceOtherPacksSayNotRestored) {
  ASSERT_TRUE(open(make_pack(dir + "/pack", rect_crc(), 0)));
  texpack_note_vram_upload(kX, kY, kW, kH);
  ASSERT_EQ(tracked(), 1u);
  ASSERT_TRUE(savestate_request_save(3));
  ::testing::internal::CaptureStderr();
  savestate_service(&cpu, 0x80010000u);
  ::testing::internal::GetCapturedStderr();
  char hdres[600];
  ASSERT_TRUE(savestate_hdres_path(3, hdres, sizeof hdres));
  ASSERT_TRUE(exists(hdres));

  // Only the residency can bring the upload back: the remembered uploads are
  // forgotten and the game wrote elsewhere since.
  texpack_current_session()->recent_uploads.clear();
  std::string err = after_load(3);
  EXPECT_EQ(err, "");
  EXPECT_EQ(tracked(), 1u) << "tracked on the first frame after the load";

  // Another pack (another key set): the line, and the load itself stands.
  ASSERT_TRUE(open(make_pack(dir + "/other", rect_crc(), 1)));
  err = after_load(3);
  EXPECT_EQ(err, "savestate: slot 3 HD texture residency not restored (different pack or VRAM); replacements "
                 "resume on new uploads\n");
  EXPECT_EQ(tracked(), 0u);

  // A save without an HD asset pack leaves no side file behind.
  texpack_session_close();
  ASSERT_TRUE(savestate_request_save(3));
  ::testing::internal::CaptureStderr();
  savestate_service(&cpu, 0x80010000u);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(savestate_slot_exists(3));
  EXPECT_FALSE(exists(hdres));
}

}  // namespace
