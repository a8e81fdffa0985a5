// The plan's disc side: sector patches and overlays as sectors are read, the
// guard that rejects the disc side, sectors and tracks plugins add, and the
// stock-range check of overlays.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "mods/mod_derived.h"
#include "mods/mod_runtime.h"
#include "mods/mods.h"
#include "mods/plugin_host_api.h"
#include "mods/plugin_registry.h"
#include "mods/plugin_start.h"
#include "runtime/config/hash.h"
#include "../mod_test_util.h"

using namespace VeldrunV4;
namespace fs = std::filesystem;

namespace {

// The address is a byte offset into the whole track in the target's own layout, LBA * 2352 +
// offset for raw and LBA * 2048 + offset for user data. Package p and feature f are what a failed
// guard names on stderr.
ModGuardedWrite disc_write(uint32_t target, int64_t address, std::vector<uint8_t> expected,
                           std::vector<uint8_t> replace) {
  ModGuardedWrite w;
  w.target = target;
  w.address = address;
  w.expected = std::move(expected);
  w.replace = std::move(replace);
  w.package = "p";
  w.feature = "f";
  return w;
}

// Leaves expected_sha256 empty, so a plan with such an overlay activates without the test naming a
// disc image. The stock-range test fills the digest in itself.
ModDiscOverlay overlay(uint32_t target, int64_t offset, std::vector<uint8_t> payload) {
  ModDiscOverlay o;
  o.target = target;
  o.offset = offset;
  o.payload = std::move(payload);
  o.package = "p";
  o.feature = "f";
  return o;
}

// A raw mode 2 sector; form 1 unless `form2`.
std::vector<uint8_t> raw_sector(bool form2, uint8_t fill) {
  std::vector<uint8_t> s(2352, fill);
  // Byte 15 is the mode. Bytes 18 and 22 are the two copies of the submode byte, where 0x20 marks
  // form 2 and 0x08 marks data. User data of a form 1 sector then starts at byte 24, after 12
  // sync, 4 header and 8 subheader bytes.
  s[15] = 2;
  s[18] = s[22] = form2 ? 0x20 : 0x08;
  return s;
}

std::string hex_sha256(const std::vector<uint8_t>& bytes) {
  uint8_t d[32];
  sha256(bytes.data(), bytes.size(), d);
  return mod_digest_hex(d);
}

struct ModDiscTest : ::testing::Test {
  modtest::TempDir dir;
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(mod_runtime_init(dir.path / "mods", "VLDR-00001", 0x80010000, {}, &error)) << error;
    // mod_disc_patch_sector does nothing while the hooks are off, so the reads in these tests
    // depend on this call.
    mod_disc_hooks_enable();
  }
  // Registered activate callbacks live in a process-wide registry and would otherwise still be
  // there for the next test.
  void TearDown() override { plugin_registry_clear(); }
  // Takes the plan by value, so a test can apply the same plan twice. A plan without a fingerprint
  // gets "fp", the name that shows up in the rejection message.
  bool apply(ResolvedModPlan plan, std::string* error) {
    plan.ok = true;
    if (plan.fingerprint.empty()) plan.fingerprint = "fp";
    return mod_apply_plan(std::move(plan), false, false, error);
  }
};

}  // namespace

TEST_F(ModDiscTest, SectorIndexesCoverEveryTouchedSector) {
  ResolvedModPlan plan;
  // Byte 11770 of the raw track, and 11770 / 2352 gives sector 5.
  plan.writes.push_back(disc_write(kModTargetDiscRaw, 2352 * 5 + 10, {1}, {2}));
  // Covers user bytes 2047 to 6142: the last byte of sector 0, the whole of sector 1, and sector 2
  // up to its byte 2046. The index therefore needs three entries for one overlay.
  plan.overlays.push_back(overlay(kModTargetDiscUser, 2047, std::vector<uint8_t>(4096, 7)));
  // Offset 9000 falls in sector 4, so an entry made for the empty payload would show up as a
  // fourth key and as the last one.
  plan.overlays.push_back(overlay(kModTargetDiscUser, 9000, {}));  // covers nothing
  std::string error;
  ASSERT_TRUE(apply(plan, &error)) << error;
  const ModRuntimeState& s = mod_runtime();
  ASSERT_EQ(s.raw_write_sectors.size(), 1u);
  EXPECT_EQ(s.raw_write_sectors.begin()->first, 5u);
  ASSERT_EQ(s.user_overlay_sectors.size(), 3u);
  EXPECT_EQ(s.user_overlay_sectors.begin()->first, 0u);
  EXPECT_EQ(s.user_overlay_sectors.rbegin()->first, 2u);
}

TEST_F(ModDiscTest, RawFormOneReadsGetRawThenUserPatches) {
  ResolvedModPlan plan;
  // LBA 3: one raw write in the subheader area, one user write and an
  // overlay that starts in the middle of the user data.
  plan.writes.push_back(disc_write(kModTargetDiscRaw, 2352 * 3 + 100, {0xAA, 0xAA}, {0x01, 0x02}));
  plan.writes.push_back(disc_write(kModTargetDiscUser, 2048 * 3 + 4, {0xAA}, {0x55}));
  // Sixteen bytes from 2040 split into bytes 2040 to 2047 of LBA 3 and bytes 0 to 7 of LBA 4.
  plan.overlays.push_back(overlay(kModTargetDiscUser, 2048 * 3 + 2040, std::vector<uint8_t>(16, 0xEE)));
  std::string error;
  ASSERT_TRUE(apply(plan, &error)) << error;

  // The 0xAA fill doubles as the stock data that the guards of both writes expect.
  std::vector<uint8_t> form1 = raw_sector(false, 0xAA);
  mod_disc_patch_sector(3, 1, form1.data(), 2352);
  EXPECT_EQ(form1[100], 0x01);
  EXPECT_EQ(form1[101], 0x02);
  EXPECT_EQ(form1[24 + 4], 0x55);
  EXPECT_EQ(form1[24 + 2039], 0xAA);
  EXPECT_EQ(form1[24 + 2040], 0xEE);
  EXPECT_EQ(form1[24 + 2047], 0xEE);
  EXPECT_EQ(form1[24 + 2048], 0xAA);  // the overlay's tail belongs to the next sector

  // Same LBA and same plan as before. The raw write goes by its position in the 2352 bytes and
  // still lands, while the user write is skipped without counting as a failed guard.
  std::vector<uint8_t> form2 = raw_sector(true, 0xAA);
  mod_disc_patch_sector(3, 1, form2.data(), 2352);
  EXPECT_EQ(form2[100], 0x01);
  EXPECT_EQ(form2[24 + 4], 0xAA);  // no user layout on a form 2 sector

  std::vector<uint8_t> user(2048, 0xAA);
  // A cooked read passes 0 and a 2048-byte buffer, so user offsets apply without the 24-byte
  // shift. LBA 4 has no write of its own and gets just the overlay's last 8 bytes.
  mod_disc_patch_sector(4, 0, user.data(), 2048);
  EXPECT_EQ(user[0], 0xEE);
  EXPECT_EQ(user[7], 0xEE);
  EXPECT_EQ(user[8], 0xAA);

  // Hooks off: nothing through the gated call, the ISO reader's call still patches.
  mod_runtime().disc_hooks_enabled = false;
  std::vector<uint8_t> gated(2048, 0xAA);
  EXPECT_EQ(mod_disc_patch_sector(3, 0, gated.data(), 2048), 0);
  EXPECT_EQ(gated[4], 0xAA);
  // The gated call left the buffer stock, so the 0xAA guard still matches here.
  mod_disc_patch_sector_apply(3, 0, gated.data(), 2048);
  EXPECT_EQ(gated[4], 0x55);
}

TEST_F(ModDiscTest, AFailedGuardLeavesLaterSectorsStockUntilANewPlan) {
  ResolvedModPlan plan;
  plan.writes.push_back(disc_write(kModTargetDiscUser, 2048 * 2 + 10, {0x11}, {0x22}));
  // This guard would pass on the data read later for LBA 7. That sector stays stock because the
  // failure at LBA 2 turns off the whole disc side.
  plan.writes.push_back(disc_write(kModTargetDiscUser, 2048 * 7, {0x11}, {0x22}));
  std::string error;
  ASSERT_TRUE(apply(plan, &error)) << error;
  std::vector<uint8_t> sector(2048, 0x00);
  testing::internal::CaptureStderr();
  mod_disc_patch_sector(2, 0, sector.data(), 2048);
  std::vector<uint8_t> later(2048, 0x11);
  mod_disc_patch_sector(7, 0, later.data(), 2048);
  // The text is compared whole, so the read of LBA 7 after the rejection must not print anything
  // more. "2+10" is the LBA and the byte within its user data.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "veldrun: disc mod plan fp rejected at LBA 2+10 (expected-byte guard failed; disc overlay disabled)\n"
            "veldrun: the failed guard belongs to package p, feature f\n");
  EXPECT_EQ(sector[10], 0x00);
  EXPECT_EQ(later[0], 0x11);
  EXPECT_TRUE(mod_disc_plan_rejected());
  // A newly activated plan starts with its disc side live again.
  ASSERT_TRUE(apply(plan, &error)) << error;
  EXPECT_FALSE(mod_disc_plan_rejected());
  // The buffer still holds 0x11 from the skipped read, so the guard passes once the plan has been
  // applied anew.
  mod_disc_patch_sector(7, 0, later.data(), 2048);
  EXPECT_EQ(later[0], 0x22);
}

TEST_F(ModDiscTest, RegionsStartAt150AndStopAt98) {
  ModRuntimeState& s = mod_runtime();
  // Starts at 1 so that the 0 written by a refused call can be told from an untouched variable.
  uint32_t start = 1;
  EXPECT_FALSE(mod_disc_add_region(10, 0, nullptr, &start));  // closed outside the activate callbacks
  EXPECT_EQ(start, 0u);
  // Opens by hand the window in which regions may be added, so the limits can be tested without a
  // plugin.
  s.disc_additions_open = true;
  // A region of zero sectors is refused even while additions are open.
  EXPECT_FALSE(mod_disc_add_region(0, 0, nullptr, &start));
  ASSERT_TRUE(mod_disc_add_region(10, 500, nullptr, &start));
  EXPECT_EQ(start, 150u);
  // Adds 97 regions to the first one. With the data track as track 1, 98 regions take up tracks 2
  // to 99.
  for (int i = 1; i < 98; ++i) ASSERT_TRUE(mod_disc_add_region(1, 0, nullptr, &start)) << i;
  EXPECT_FALSE(mod_disc_add_region(1, 0, nullptr, &start));  // the 99th
  mod_disc_additions_clear();
  // Regions begin at 150 and may end at 449849 at the latest, which leaves room for 449699
  // sectors. One sector more is refused, and the exact fit on the next line is accepted.
  EXPECT_FALSE(mod_disc_add_region(449849 - 150 + 1, 0, nullptr, &start));
  EXPECT_TRUE(mod_disc_add_region(449849 - 150, 0, nullptr, &start));
  s.disc_additions_open = false;

  // The count includes the data track. Index 0 asks for the lead-out, which is where the last
  // region ends, and index 1 is the data track at LBA 0.
  EXPECT_EQ(mod_disc_track_count(), 2);
  EXPECT_EQ(mod_disc_track_start(0), 449849u);
  EXPECT_EQ(mod_disc_track_start(1), 0u);
  EXPECT_EQ(mod_disc_track_start(2), 150u);
  uint8_t buf[2352];
  uint32_t source = 0;
  // The region starts at 150 and its source at 0, so LBA 160 maps to source sector 160 - 150 + 0 =
  // 10. LBA 100 lies before the first region and returns 0.
  EXPECT_EQ(mod_disc_read_remapped(160, buf, sizeof buf, &source), 2);
  EXPECT_EQ(source, 10u);
  EXPECT_EQ(mod_disc_read_remapped(100, buf, sizeof buf, &source), 0);
  // TearDown clears the plugin registry but not the regions, so they are removed here.
  mod_disc_additions_clear();
}

// Plugins that extend the disc from their activate callbacks.
namespace {
std::vector<PluginDiscTrackSpec> g_specs;
// Activate callbacks take no arguments and return nothing, so their inputs and results pass
// through globals. -1 means the callback has not run, as opposed to 0 for a refused call.
int g_append_ok = -1, g_second_ok = -1, g_tracks_ok = -1;
uint32_t g_first = 0, g_second = 0, g_starts[4], g_counts[4];

void append_activate() {
  g_append_ok = plugin_disc_append_sectors("sectors", 0, 2, &g_first);
  // The second argument is a byte offset into the resource. 2336 * 2 skips the two sectors
  // appended above and takes the third.
  g_second_ok = plugin_disc_append_sectors("sectors", 2336 * 2, 1, &g_second);
}
void tracks_activate() {
  // The callee fills one start and one count per spec, so g_specs must not grow past the four
  // entries of these arrays.
  g_tracks_ok = plugin_disc_add_tracks(g_specs.data(), (uint32_t)g_specs.size(), g_starts, g_counts);
}
}  // namespace

TEST_F(ModDiscTest, AppendedSectorsFollowTheLeadOut) {
  // A sparse 2048-byte image of 0x4000 sectors: the first appended LBA is 0x4000.
  const fs::path iso = dir.path / "disc.iso";
  { std::ofstream(iso, std::ios::binary); }
  fs::resize_file(iso, 0x4000ull * 2048);
  // Three 2336-byte sector bodies, which lack the 16 bytes of sync and header, plus one spare byte
  // that neither append call reaches.
  auto media = std::make_shared<std::vector<uint8_t>>(2336 * 3 + 1);
  for (int i = 0; i < 3; ++i) {
    uint8_t* body = media->data() + 2336 * i;
    // File 1, channel 0, submode 0x08 (data, form 1), coding 0. The subheader is stored twice in a
    // row, hence the two copies.
    const uint8_t sub[4] = {1, 0, 8, 0};
    memcpy(body, sub, 4);
    memcpy(body + 4, sub, 4);
    // The fill tells the sectors apart: 0x40, 0x41 and 0x42.
    memset(body + 8, 0x40 + i, 2048);
  }
  ResolvedModPlan plan;
  plan.plugins.push_back({"test.append", "p", "f"});
  ModResolvedResource r;
  r.package = "p", r.feature = "f", r.resource = "sectors", r.media = media;
  plan.resources.push_back(r);
  std::string error;
  ASSERT_TRUE(apply(plan, &error)) << error;
  // Must be set before plugin_start_all, because the first appended LBA is taken from the size of
  // this image: 0x4000 * 2048 bytes / 2048.
  mod_runtime().disc_path = iso;
  ASSERT_EQ(plugin_register_activate("test.append", append_activate), 1);
  plugin_start_all();
  ASSERT_EQ(g_append_ok, 1);
  ASSERT_EQ(g_second_ok, 1);
  EXPECT_EQ(g_first, 0x4000u);
  EXPECT_EQ(g_second, 0x4002u);
  EXPECT_EQ(mod_disc_appended_start_lba(), 0x4000u);
  // The lead-out of the 0x4000-sector disc moves up by the three appended sectors.
  EXPECT_EQ(mod_disc_leadout_lba(0x4000), 0x4003u);

  uint8_t raw[2352];
  ASSERT_EQ(mod_disc_read_appended(0x4000, 1, raw, sizeof raw), 1);
  // The resource holds no sync or header, so bytes 0 to 15 of a raw read are built from the LBA.
  // The time counts 150 sectors of lead-in: 0x4000 + 150 = 16534.
  EXPECT_EQ(raw[0], 0x00);
  EXPECT_EQ(raw[1], 0xFF);
  EXPECT_EQ(raw[12], 0x03);  // LBA 16534 is 03:40:34
  EXPECT_EQ(raw[13], 0x40);
  EXPECT_EQ(raw[14], 0x34);
  EXPECT_EQ(raw[15], 2);
  EXPECT_EQ(raw[24], 0x40);
  uint8_t user[2048];
  // The last appended sector, read as user data: the subheader is stripped and the 0x42 fill of
  // the third body comes first. The next LBA is the lead-out and yields nothing.
  ASSERT_EQ(mod_disc_read_appended(0x4002, 0, user, sizeof user), 1);
  EXPECT_EQ(user[0], 0x42);
  EXPECT_EQ(mod_disc_read_appended(0x4003, 0, user, sizeof user), 0);

  // Outside an activate callback the plugin calls answer 0.
  uint32_t lba = 7;
  EXPECT_EQ(plugin_disc_append_sectors("sectors", 0, 1, &lba), 0);
  EXPECT_EQ(lba, 0u);
}

TEST_F(ModDiscTest, TracksAreAddedAllOrNothing) {
  // Data track, then two audio tracks at 00:01:00 and 00:02:00.
  const fs::path bin = dir.path / "disc.bin";
  { std::ofstream(bin, std::ios::binary); }
  fs::resize_file(bin, 300ull * 2352);
  // At 75 sectors a second the audio tracks start at sectors 75 and 150. Track 2 is 75 sectors
  // long, and track 3 runs to the end of the 300-sector bin, which makes 150.
  modtest::write_file(dir.path / "disc.cue",
                      "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                      "  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n  TRACK 03 AUDIO\n    INDEX 01 00:02:00\n");
  ResolvedModPlan plan;
  plan.plugins.push_back({"test.tracks", "p", "f"});
  std::string error;
  ASSERT_TRUE(apply(plan, &error)) << error;
  mod_runtime().disc_path = dir.path / "disc.cue";
  ASSERT_EQ(plugin_register_activate("test.tracks", tracks_activate), 1);

  // The last field of a spec is the disc track to copy. The first two specs are valid on their
  // own, and the third makes the call refuse them as well.
  g_specs = {{nullptr, 0, 0, 2}, {nullptr, 0, 0, 3}, {nullptr, 0, 0, 1}};  // track 1 is data
  plugin_start_all();
  EXPECT_EQ(g_tracks_ok, 0);
  EXPECT_EQ(g_starts[0] | g_starts[1] | g_counts[0] | g_counts[1], 0u);
  // Without added tracks the count is 0, not 1 for the data track.
  EXPECT_EQ(mod_disc_track_count(), 0);

  g_specs = {{nullptr, 0, 0, 2}, {nullptr, 0, 0, 3}};
  // Starting the plugins again runs the callback a second time, now with the shorter spec list.
  plugin_start_all();
  ASSERT_EQ(g_tracks_ok, 1);
  // The tracks are laid end to end from 150: 150 + 75 = 225 for the second, and 225 + 150 = 375
  // for the lead-out.
  EXPECT_EQ(g_starts[0], 150u);
  EXPECT_EQ(g_counts[0], 75u);
  EXPECT_EQ(g_starts[1], 225u);
  EXPECT_EQ(g_counts[1], 150u);
  EXPECT_EQ(mod_disc_track_count(), 3);
  EXPECT_EQ(mod_disc_track_start(0), 375u);
  uint8_t buf[2352];
  uint32_t source = 0;
  // LBA 226 is one sector into the second added track, whose source is disc track 3 at sector 150,
  // so 151 is read.
  EXPECT_EQ(mod_disc_read_remapped(226, buf, sizeof buf, &source), 2);
  EXPECT_EQ(source, 151u);
}

TEST_F(ModDiscTest, OverlaysAreCheckedAgainstTheStockBytes) {
  // The same user data as a 2048-byte image and inside a raw bin.
  std::vector<uint8_t> iso(2048 * 4), bin(2352 * 4);
  // i * 7 alone repeats every 256 bytes and would make the four sectors identical. Adding the
  // sector number makes them differ, so a read from the wrong sector changes the digest.
  for (size_t i = 0; i < iso.size(); ++i) iso[i] = uint8_t(i * 7 + i / 2048);
  for (int s = 0; s < 4; ++s) {
    std::vector<uint8_t> sec = raw_sector(false, 0);
    // With the zero fill this gives the sync pattern 00, ten FF, 00 that opens a raw sector.
    memset(sec.data() + 1, 0xFF, 10);
    memcpy(sec.data() + 24, iso.data() + 2048 * s, 2048);
    memcpy(bin.data() + 2352 * s, sec.data(), 2352);
  }
  modtest::write_file(dir.path / "d.iso", std::string(iso.begin(), iso.end()));
  modtest::write_file(dir.path / "d.bin", std::string(bin.begin(), bin.end()));
  // 3000 user bytes from 1000 cross a sector boundary in both layouts.
  const std::vector<uint8_t> stock(iso.begin() + 1000, iso.begin() + 4000);
  // Bytes 1000 to 3999 cover sector 0 from byte 1000 and sector 1 up to byte 1951. In the bin, the
  // 304 bytes between the two user areas must be left out of the digest.
  ModDiscOverlay o = overlay(kModTargetDiscUser, 1000, std::vector<uint8_t>(3000, 1));
  o.expected_sha256 = hex_sha256(stock);
  for (const char* image : {"d.iso", "d.bin"}) {
    mod_runtime().disc_path = dir.path / image;
    std::string digest, why;
    ASSERT_TRUE(mod_overlay_stock_sha256(o, digest, why)) << why;
    EXPECT_EQ(digest, o.expected_sha256) << image;
  }
  // The loop left disc_path on d.bin, which is 9408 bytes long. The range starts at 9398 and ends
  // 10 bytes past that.
  ModDiscOverlay past = overlay(kModTargetDiscRaw, 2352 * 4 - 10, std::vector<uint8_t>(20, 1));
  std::string digest, why;
  EXPECT_FALSE(mod_overlay_stock_sha256(past, digest, why));
  EXPECT_EQ(why, "overlay expected range exceeds stock image");

  // Activation refuses a plan whose stock range changed, keeping the previous plan.
  ResolvedModPlan good;
  // A name of its own keeps apply from filling in "fp", so the last check can tell which of the
  // two plans is active.
  good.fingerprint = "good";
  std::string error;
  ASSERT_TRUE(apply(good, &error));
  ResolvedModPlan plan;
  // Changes one hex digit, so the digest keeps its form but no longer matches the image.
  o.expected_sha256[0] = o.expected_sha256[0] == '0' ? '1' : '0';
  plan.overlays.push_back(o);
  EXPECT_FALSE(apply(plan, &error));
  EXPECT_EQ(error, "p/f: stock overlay range checksum failed");
  EXPECT_EQ(mod_active_plan_name(), "good");
}
