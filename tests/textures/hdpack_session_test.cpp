// The texture session with an HD asset pack: opening both layouts and the
// refusals, uploads fed to tracking, the draw lookup's HD branch,
// recent_uploads, the after-save-state hook and residency blobs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/textures/texture_test_support.h"
#include "textures/hdpack_track.h"
#include "textures/texpack.h"
#include "textures/texpack_session.h"

namespace fs = std::filesystem;

namespace {

constexpr int kX = 640, kY = 0, kW = 16, kH = 16;  // a direct-colour texture of 16 x 16 words
constexpr int kPage = (kX / 64) | (2 << 7);

struct HdSession {
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);
  std::string dir = tex_temp_dir("hd_session");
  HdSession() {
    for (size_t i = 0; i < vram.size(); i++) vram[i] = (uint16_t)(i * 7919u);
    texpack_on_backend_init(vram.data());
  }
  ~HdSession() {
    texpack_session_close();
    texpack_bind_vram(nullptr);
  }
  uint32_t rect_crc(int x, int y, int w, int h) {
    std::vector<uint16_t> words;
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++) words.push_back(vram[(size_t)((y + r) & 511) * 1024 + ((x + c) & 1023)]);
    return crc32_words(words.data(), words.size());
  }
  // A flat pack naming the texture at (kX, kY) with a 4x image.
  void make_flat_pack(const std::string& root, uint32_t rgba = 0x20C040FFu) {
    fs::create_directories(root);
    char name[64];
    snprintf(name, sizeof name, "/%08X-00000000.png", rect_crc(kX, kY, kW, kH));
    tex_write_file(root + name, tex_png_filled(kW * 4, kH * 4, rgba));
  }
  bool open(const std::string& root, int repl, int dump, std::string* err = nullptr) {
    char e[256] = "";
    const bool ok = texpack_session_open(root.c_str(), repl, dump, e, sizeof e);
    if (err) *err = e;
    return ok;
  }
  HdTextureSession* session() { return texpack_current_session(); }
  // Looks the whole texture up until its image is decoded (up to 20 s).
  int draw(TexpackDrawResult* r) {
    const int bounds[4] = {0, 0, kW - 1, kH - 1};
    for (int i = 0; i < 4000; i++) {
      const uint64_t matched = session()->matched_draws;
      if (texpack_lookup_draw(kPage, 0, 480, bounds, 0, 0, r, 0)) return 1;
      if (session()->matched_draws == matched) return 0;  // no match: nothing to wait for
      usleep(5000);
    }
    return 0;
  }
};

TEST(HdSession, BothLayoutsOpenAndCountUsableKeys) {
  HdSession s;
  // Layout A: numeric PNGs in the folder, Hashes.ini beside it.
  const std::string flat = s.dir + "/flat";
  s.make_flat_pack(flat);
  tex_write_file(flat + "/00000001-00000002.png", tex_png_filled(4, 4, 0xFFFFFFFFu));
  tex_write_file(flat + "/1-2.PNG", tex_png_filled(4, 4, 0xFFFFFFFFu));  // the same key: ambiguous
  tex_write_text(s.dir + "/Hashes.ini", "1-2 = Logo\n");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(s.open(flat, 1, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "veldrun: texture pack '" + flat + "': 1 replacements, 1 ambiguous, 0 ignored\n");
  TexpackDiag d;
  hd_diag(&d);
  EXPECT_EQ(d.format, 1);
  EXPECT_EQ(d.replacement_count, 1u);
  EXPECT_FALSE(fs::exists(flat + "/dumps")) << "an HD asset pack gets no dump folders";

  // Layout B: Hashes.ini and one "*-texture-replacements" folder.
  const std::string nested = s.dir + "/nested";
  s.make_flat_pack(nested + "/game-texture-replacements");
  tex_write_text(nested + "/Hashes.ini", "");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(s.open(nested, 1, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "veldrun: texture pack '" + nested + "': 1 replacements, 0 ambiguous, 0 ignored\n");
}

TEST(HdSession, BadPacksAreRefusedAndTheOpenSessionStays) {
  HdSession s;
  const std::string good = s.dir + "/good";
  s.make_flat_pack(good);
  ASSERT_TRUE(s.open(good, 1, 0));
  struct Case {
    const char* folder;
    std::vector<const char*> dirs;
    bool hashes;
    const char* error;
  } cases[] = {
      {"two", {"a-texture-replacements", "b-texture-replacements"}, true,
       "pack root must contain exactly one *-texture-replacements directory"},
      {"none", {}, true, "pack root must contain exactly one *-texture-replacements directory"},
      {"empty", {"a-texture-replacements"}, true, "replacement directory has no numeric PNGs"},
      {"x-texture-replacements", {}, false, "no numeric PNGs or Hashes.ini + replacement directory found"},
  };
  for (const Case& c : cases) {
    const std::string root = s.dir + "/bad/" + c.folder;
    fs::create_directories(root);
    for (const char* d : c.dirs) fs::create_directories(root + "/" + d);
    if (c.hashes) tex_write_text(root + "/Hashes.ini", "");
    std::string err;
    EXPECT_FALSE(s.open(root, 1, 0, &err)) << c.folder;
    EXPECT_EQ(err, c.error) << c.folder;
    TexpackDiag d;
    hd_diag(&d);
    EXPECT_EQ(d.root, good) << c.folder;
  }
}

TEST(HdSession, UploadsFeedTrackingAndDrawsGetTheDecodedImage) {
  HdSession s;
  s.make_flat_pack(s.dir);
  ASSERT_TRUE(s.open(s.dir, 1, 0));
  TexpackDrawResult r;
  EXPECT_EQ(s.draw(&r), 0) << "nothing uploaded yet";
  texpack_note_vram_upload(kX, kY, kW, kH);
  ASSERT_EQ(s.draw(&r), 1);
  EXPECT_EQ(r.kind, 1u);
  EXPECT_EQ(r.width, (uint32_t)kW * 4);
  EXPECT_EQ(r.stride, (uint32_t)kW * 16);
  EXPECT_EQ(r.texel_width, (uint32_t)kW);
  EXPECT_EQ(r.texel_height, (uint32_t)kH);
  EXPECT_EQ(r.origin_u, 0);
  EXPECT_EQ(r.identity, (uint64_t)s.rect_crc(kX, kY, kW, kH) << 32);
  EXPECT_EQ(r.pixels[1], 0xC0);
  texpack_release_draw(&r);

  // A draw of the lower right quarter lies inside the same upload.
  const int quarter[4] = {8, 8, 15, 15};
  ASSERT_EQ(texpack_lookup_draw(kPage, 0, 480, quarter, 0, 0, &r, 0), 1);
  EXPECT_EQ(r.origin_u, 0);
  EXPECT_EQ(r.origin_v, 0);
  texpack_release_draw(&r);

  // A fill over one sampled word ends the match; a whole-VRAM upload drops
  // all tracking while 1024 x 511 is tracked.
  texpack_invalidate_vram_rect(kX + 3, kY + 3, 1, 1);
  EXPECT_EQ(texpack_lookup_draw(kPage, 0, 480, quarter, 0, 0, &r, 0), 1) << "the quarter misses the fill";
  texpack_release_draw(&r);
  EXPECT_EQ(s.draw(&r), 0);
  texpack_note_vram_upload(0, 0, 1024, 511);
  EXPECT_EQ(upload_track_count(s.session()->replacement_context), 1u);
  texpack_note_vram_upload(0, 0, 1024, 512);
  EXPECT_EQ(upload_track_count(s.session()->replacement_context), 0u);
  TexpackDiag d;
  hd_diag(&d);
  EXPECT_GE(d.decoded_images, 1u);
  EXPECT_EQ(d.decoded_bytes, (uint64_t)kW * 4 * kH * 4 * 4);
}

TEST(HdSession, RecentUploadsKeepTheLatestWithinTheirLimits) {
  HdSession s;
  s.make_flat_pack(s.dir);
  ASSERT_TRUE(s.open(s.dir, 1, 0));
  HdTextureSession* hs = s.session();
  for (uint32_t i = 0; i < 300; i++) texpack_remember_upload(hs, i, 0, 2, 2);
  ASSERT_EQ(hs->recent_uploads.size(), 256u);
  EXPECT_EQ(hs->recent_uploads.front() & 0xFFFF, 44u);
  texpack_remember_upload(hs, 299, 0, 2, 2);  // already listed
  EXPECT_EQ(hs->recent_uploads.size(), 256u);
  // 600 x 500 words: the area pushes out older ones; a lone huge one stays.
  texpack_remember_upload(hs, 0, 0, 600, 500);
  texpack_remember_upload(hs, 0, 0, 600, 400);
  EXPECT_EQ(hs->recent_uploads.size(), 1u);
  texpack_remember_upload(hs, 0, 0, 1024, 512);
  EXPECT_EQ(hs->recent_uploads.size(), 1u);

  // Only uploads the pack has a replacement for are remembered.
  hs->recent_uploads.clear();
  texpack_note_vram_upload(0, 100, 8, 8);
  EXPECT_TRUE(hs->recent_uploads.empty());
  texpack_note_vram_upload(kX, kY, kW, kH);
  ASSERT_EQ(hs->recent_uploads.size(), 1u);
  EXPECT_EQ(hs->recent_uploads[0], (uint64_t)kX | (uint64_t)kW << 32 | (uint64_t)kH << 48);
}

TEST(HdSession, SaveStateHookAndResidencyBringReplacementsBack) {
  HdSession s;
  s.make_flat_pack(s.dir);
  ASSERT_TRUE(s.open(s.dir, 1, 0));
  texpack_note_vram_upload(kX, kY, kW, kH);
  TexpackDrawResult r;
  ASSERT_EQ(s.draw(&r), 1);
  texpack_release_draw(&r);
  uint8_t* blob = nullptr;
  size_t size = 0;
  ASSERT_TRUE(texpack_residency_save(&blob, &size));
  EXPECT_EQ(size, 16u + 24 + 20 + 12);

  // A load replaces VRAM whole: tracking goes, the hook finds the remembered
  // upload again in the restored words.
  texpack_note_vram_upload(0, 0, 1024, 512);
  EXPECT_EQ(s.draw(&r), 0);
  texpack_after_savestate_vram();
  ASSERT_EQ(s.draw(&r), 1);
  texpack_release_draw(&r);

  // Residency: same pack and VRAM applies; changed VRAM or another pack not.
  texpack_note_vram_upload(0, 0, 1024, 512);
  EXPECT_TRUE(texpack_residency_load(blob, size));
  ASSERT_EQ(s.draw(&r), 1);
  texpack_release_draw(&r);
  // Any flipped bit of the header (magic, version, VRAM CRC-32, pack id)
  // refuses the blob and leaves the tracking as it is.
  HdTextureSession* hs = s.session();
  for (size_t bit = 0; bit < 16 * 8; bit++) {
    std::vector<uint8_t> bad(blob, blob + size);
    bad[bit / 8] ^= (uint8_t)(1u << (bit % 8));
    EXPECT_FALSE(texpack_residency_load(bad.data(), bad.size())) << bit;
    ASSERT_EQ(upload_track_count(hs->replacement_context), 1u) << bit;
  }
  texpack_note_vram_upload(0, 0, 1024, 512);
  s.vram[5000] ^= 1;
  EXPECT_FALSE(texpack_residency_load(blob, size));
  EXPECT_EQ(s.draw(&r), 0) << "nothing applied";
  s.vram[5000] ^= 1;
  const std::string other = s.dir + "/other";
  s.make_flat_pack(other);
  tex_write_file(other + "/00000009-00000000.png", tex_png_filled(4, 4, 0xFFFFFFFFu));
  ASSERT_TRUE(s.open(other, 1, 0));
  EXPECT_FALSE(texpack_residency_load(blob, size));
  for (size_t len : {(size_t)0, (size_t)15, size - 1}) EXPECT_FALSE(texpack_residency_load(blob, len)) << len;
  free(blob);
  texpack_session_close();
  EXPECT_FALSE(texpack_residency_save(&blob, &size));
  EXPECT_EQ(size, 0u);
}

TEST(HdSession, ReloadKeepsTrackedUploads) {
  HdSession s;
  s.make_flat_pack(s.dir);
  ASSERT_TRUE(s.open(s.dir, 1, 0));
  texpack_note_vram_upload(kX, kY, kW, kH);
  char err[256] = "";
  ASSERT_TRUE(texpack_session_reload(err, sizeof err)) << err;
  TexpackDrawResult r;
  ASSERT_EQ(s.draw(&r), 1) << "uploaded before the reload, replaced after it";
  texpack_release_draw(&r);
  EXPECT_EQ(s.session()->recent_uploads.size(), 1u);
}

}  // namespace
