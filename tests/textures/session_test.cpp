// The texture session: open, reload, close, the dump switch, hd_diag and
// the GPU hooks on a plain pack.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/textures/texture_test_support.h"
#include "textures/texpack.h"
#include "textures/texpack_pack.h"

namespace fs = std::filesystem;

namespace {

struct Session {
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);
  std::string dir = tex_temp_dir("session");
  Session() {
    for (size_t i = 0; i < vram.size(); i++) vram[i] = (uint16_t)(i * 7919u);
    texpack_on_backend_init(vram.data());
  }
  ~Session() {
    texpack_session_close();
    texpack_bind_vram(nullptr);
  }
  bool open(int repl, int dump, std::string* err = nullptr) {
    char e[256] = "";
    bool ok = texpack_session_open(dir.c_str(), repl, dump, e, sizeof e);
    if (err) *err = e;
    return ok;
  }
  TexturePackSession* pack() { return texpack_session_pack(); }
  // A 64 x 32 upload at (64, 0) drawn whole as an 8-bit texture.
  void upload_and_draw() {
    texpack_note_vram_upload(64, 0, 64, 32);
    const int rect[4] = {0, 0, 127, 31};
    texpack_dump_note_draw(1 | (1 << 7), 0, 500, rect, 0, 0);
  }
};

TEST(TextureSession, OpenCreatesFoldersAndReportsFlags) {
  Session s;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(s.open(0, 1));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "veldrun: texture pack '" + s.dir + "': 0 replacements, 0 ambiguous, 0 ignored\n");
  EXPECT_TRUE(fs::is_directory(s.dir + "/replacements"));
  EXPECT_TRUE(fs::is_directory(s.dir + "/dumps"));
  EXPECT_EQ(texpack_active(), 1);
  EXPECT_EQ(texpack_dump_enabled(), 1);
  EXPECT_EQ(texpack_replacements_enabled(), 0);
  TexpackDiag d;
  hd_diag(&d);
  EXPECT_EQ(d.root, s.dir);
  EXPECT_EQ(d.active, 1);
  EXPECT_EQ(d.dump, 1);
  EXPECT_EQ(d.format, 2);
}

TEST(TextureSession, EmptyRootClosesOrRefuses) {
  Session s;
  ASSERT_TRUE(s.open(1, 0));
  char err[128];
  EXPECT_FALSE(texpack_session_open("", 0, 1, err, sizeof err));
  EXPECT_STREQ(err, "Select an external texture-pack directory.");
  EXPECT_EQ(texpack_active(), 1);
  EXPECT_TRUE(texpack_session_open("", 0, 0, err, sizeof err));
  EXPECT_EQ(texpack_active(), 0);
  EXPECT_FALSE(texpack_session_reload(err, sizeof err));
  EXPECT_STREQ(err, "No texture-pack session is active.");
  // An HD asset pack folder is refused and the session stays closed.
  tex_write_text(s.dir + "/Hashes.ini", "");
  EXPECT_FALSE(s.open(1, 0));
  EXPECT_EQ(texpack_session_pack(), nullptr);
}

TEST(TextureSession, HooksTrackUploadsAndDropEverythingOnWholeVram) {
  Session s;
  ASSERT_TRUE(s.open(0, 1));
  texpack_note_vram_upload(0, 0, 1024, 511);
  EXPECT_EQ(s.pack()->uploads.size(), 1u);
  texpack_note_vram_upload(0, 0, 1024, 512);
  EXPECT_TRUE(s.pack()->uploads.empty());
  s.upload_and_draw();
  ASSERT_EQ(s.pack()->uploads.size(), 1u);
  texpack_invalidate_vram_rect(64, 0, 0, 5);  // width 0: nothing
  EXPECT_EQ(s.pack()->uploads.size(), 1u);
  texpack_note_vram_copy(0, 0, 200, 200, 0, 4);  // a copy 0 wide drops all tracking
  EXPECT_TRUE(s.pack()->uploads.empty());
  s.upload_and_draw();
  texpack_invalidate_vram_rect(0, 0, 1025, 1);
  EXPECT_TRUE(s.pack()->uploads.empty());
  ASSERT_TRUE(hd_set_dump(0));
  EXPECT_EQ(s.pack()->pending.size(), 0u);
  // Two distinct textures were drawn: both written, each once.
  EXPECT_EQ(tex_list(s.dir + "/dumps").size(), 1u);  // the same content was uploaded twice: one name
  TexpackDiag d;
  hd_diag(&d);
  EXPECT_EQ(d.dump, 0);
  EXPECT_EQ(d.dumped_textures, 1u);
  EXPECT_EQ(d.draw_queries, 2u);
}

TEST(TextureSession, ReloadKeepsTrackingAndHistory) {
  Session s;
  ASSERT_TRUE(s.open(0, 1));
  s.upload_and_draw();
  TexturePackSession* before = s.pack();
  char err[256];
  ASSERT_TRUE(texpack_session_reload(err, sizeof err)) << err;
  EXPECT_NE(s.pack(), before);
  ASSERT_EQ(s.pack()->uploads.size(), 1u);  // still tracked after the reload
  EXPECT_EQ(tex_list(s.dir + "/dumps").size(), 1u);  // the old pack's dumps were finalised
  const int rect[4] = {0, 0, 127, 31};
  texpack_dump_note_draw(1 | (1 << 7), 0, 500, rect, 0, 0);
  texpack_session_close();
  EXPECT_EQ(tex_list(s.dir + "/dumps").size(), 1u);  // the shared history held the name back
}

TEST(TextureSession, DumpSwitchRetriesAfterAWriterError) {
  Session s;
  ASSERT_TRUE(s.open(0, 1));
  s.pack()->writer_error = "cannot write texture dump PNG";
  s.upload_and_draw();
  TexpackDiag d;
  hd_diag(&d);
  EXPECT_EQ(d.dump, 0);  // recording failed and stopped
  EXPECT_NE(d.diagnostic.find("cannot write texture dump PNG"), std::string::npos);
  ASSERT_TRUE(hd_set_dump(0));  // the finalisation reports the error: still on, marked failed
  EXPECT_EQ(texpack_dump_enabled(), 1);
  s.pack()->writer_error.clear();
  ASSERT_TRUE(hd_set_dump(0));
  EXPECT_EQ(texpack_dump_enabled(), 0);
  s.pack()->writer_error = "cannot write texture dump PNG";
  ASSERT_TRUE(hd_set_dump(1));  // switching on again clears the latched errors
  s.upload_and_draw();
  hd_diag(&d);
  EXPECT_EQ(d.dump, 1);
}

}  // namespace
