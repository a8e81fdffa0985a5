// Donor media: files, N64 ROMs in their three byte orders and PlayStation
// disc images whose data track is hashed.
#include <gtest/gtest.h>

#include "mods/mod_donor.h"
#include "mods/mod_version.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace VeldrunV4;

namespace {

// The test ROM is filled so that a misplaced byte shows up. Neighbouring bytes differ, so any swap
// changes the content, and the shifted term keeps 256-byte blocks from repeating: byte 0 of the
// pattern is 0, byte 256 is 1792 + 8, which truncates to 8.
std::vector<uint8_t> big_endian_rom() {
  std::vector<uint8_t> rom(4096);
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
  // 80 37 12 40 is the first word of a big-endian N64 ROM, and the byte order is recognised from
  // this word. It must be set after the fill, which would overwrite it.
  rom[0] = 0x80, rom[1] = 0x37, rom[2] = 0x12, rom[3] = 0x40;
  return rom;
}

std::string hex(const std::vector<uint8_t>& b) { return mod_sha256_hex(b.data(), b.size()); }

// A 2048-byte-block volume: the descriptor's logical block size set.
fixture::TestVolume volume(uint32_t sectors) {
  // Sector 16 holds the ISO9660 primary volume descriptor, and its bytes 128 to 131 store the
  // logical block size twice: 00 08 is 2048 in little-endian, 08 00 the same in big-endian.
  fixture::TestVolume vol(sectors);
  static const uint8_t kBlock[4] = {0x00, 0x08, 0x08, 0x00};
  memcpy(vol.user[16].data() + 128, kBlock, 4);
  return vol;
}

// A cue sheet: the volume as a raw data track, then an audio track with a
// two-sector pregap in its file. Returns the cue path.
std::string write_disc(const fixture::TempDir& dir, const fixture::TestVolume& vol) {
  fixture::Bytes data, audio;
  // Each 2048-byte user block is wrapped into a raw 2352-byte sector, so data.bin differs from the
  // cooked image although both carry the same volume.
  for (uint32_t l = 0; l < vol.total; l++) fixture::append(data, fixture::raw_mode2_form1(l, vol.user[l]));
  for (uint32_t i = 0; i < 20; i++) fixture::append(audio, fixture::audio_sector(i));
  fixture::write_file(dir / "data.bin", data);
  fixture::write_file(dir / "audio.bin", audio);
  fixture::write_text(dir / "disc.cue",
                      "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                      "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:00:02\n");
  // The cooked image goes beside the cue sheet so that a test can load the same volume either way.
  fixture::write_file(dir / "disc.iso", vol.iso());
  return dir / "disc.cue";
}

}  // namespace

TEST(ModDonor, N64RomInEveryByteOrder) {
  fixture::TempDir dir;
  const std::vector<uint8_t> z64 = big_endian_rom();
  std::vector<uint8_t> v64 = z64, n64 = z64;
  // Swapping pairs turns 80 37 12 40 into 37 80 40 12, and reversing each group of four below
  // gives 40 12 37 80. The 4096-byte length is a multiple of four, so neither loop indexes past
  // the end.
  for (size_t i = 0; i < z64.size(); i += 2) std::swap(v64[i], v64[i + 1]);
  for (size_t i = 0; i < z64.size(); i += 4) {
    std::swap(n64[i], n64[i + 3]);
    std::swap(n64[i + 1], n64[i + 2]);
  }
  fixture::write_file(dir / "a.z64", z64);
  fixture::write_file(dir / "a.v64", v64);
  fixture::write_file(dir / "a.n64", n64);
  for (const char* name : {"a.z64", "a.v64", "a.n64"}) {
    ModMediaBytes bytes;
    std::string error;
    // Size and hash are those of the big-endian ROM for all three files, so the bytes have to be
    // reordered before they are hashed. Reordering leaves the size unchanged.
    ASSERT_TRUE(mod_verify_donor_media(dir / name, "n64-rom", z64.size(), hex(z64), bytes, &error)) << name << error;
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, z64) << name;
  }
  // The same file as a plain "file" is hashed as it lies.
  ModMediaBytes bytes;
  std::string error;
  EXPECT_TRUE(mod_verify_donor_media(dir / "a.v64", "file", v64.size(), hex(v64), bytes, &error)) << error;
}

TEST(ModDonor, Refusals) {
  fixture::TempDir dir;
  const std::vector<uint8_t> rom = big_endian_rom();
  fixture::write_file(dir / "rom", rom);
  // Sixty bytes keep a valid first word and a multiple of four, and the row passes their true size
  // and hash, so the ROM size rule is what refuses them.
  std::vector<uint8_t> small(rom.begin(), rom.begin() + 60), odd = rom;
  odd[0] = 0x12;
  fixture::write_file(dir / "small", small);
  fixture::write_file(dir / "odd", odd);
  const std::string good = hex(rom);
  // Each row breaks one rule. 536870913 is 512 MiB plus one, a 63-digit or upper-case hash is
  // refused as malformed, and format names are case-sensitive. The 4096-byte file ends long before
  // sector 16, hence the volume sector message.
  struct Row {
    std::string file, format;
    uint64_t size;
    std::string sha, message;
  } rows[] = {
      {"rom", "file", 0, good, "invalid donor size or SHA-256"},
      {"rom", "file", 536870913, good, "invalid donor size or SHA-256"},
      {"rom", "file", rom.size(), good.substr(1), "invalid donor size or SHA-256"},
      {"rom", "file", rom.size(), "A" + good.substr(1), "invalid donor size or SHA-256"},
      {"rom", "PSX-disc", rom.size(), good, "unsupported donor media format"},
      {"rom", "file", rom.size() - 1, good, "donor file size does not match"},
      {"small", "n64-rom", 60, hex(small), "invalid N64 ROM size"},
      {"odd", "n64-rom", odd.size(), hex(odd), "unrecognized N64 ROM byte order"},
      {"rom", "file", rom.size(), std::string(64, '0'), "donor SHA-256 does not match"},
      {"missing", "psx-disc", rom.size(), good, "cannot open donor disc"},
      {"rom", "psx-disc", rom.size(), good, "cannot read donor volume sector"},
  };
  for (const Row& r : rows) {
    // Both outputs start with old content, so the row also proves that a refusal resets the bytes
    // and replaces the error text.
    ModMediaBytes bytes = std::make_shared<std::vector<uint8_t>>(1);
    std::string error = "stale";
    EXPECT_FALSE(mod_verify_donor_media(dir / r.file, r.format, r.size, r.sha, bytes, &error)) << r.message;
    EXPECT_EQ(error, r.message);
    EXPECT_FALSE(bytes);
  }
  ModMediaBytes bytes;
  std::string error;
  EXPECT_FALSE(mod_verify_donor_media(dir / "missing", "file", 4, good, bytes, &error));
  EXPECT_FALSE(error.empty());  // the file system's own text
}

TEST(ModDonor, DiscHashesOnlyTheDataTrack) {
  fixture::TempDir dir;
  const fixture::TestVolume vol = volume(40);
  const std::string cue = write_disc(dir, vol);
  const fixture::Bytes iso = vol.iso();
  const std::string sha = mod_sha256_hex(iso.data(), iso.size());
  // The cue sheet with an audio track, and the cooked image of the data track alone.
  for (const std::string& path : {cue, dir / "disc.iso"}) {
    ModMediaBytes bytes;
    std::string error;
    ASSERT_TRUE(mod_verify_donor_media(path, "psx-disc", iso.size(), sha, bytes, &error)) << path << ": " << error;
    EXPECT_EQ(bytes->size(), iso.size());
    EXPECT_TRUE(*bytes == iso);
  }
  ModMediaBytes bytes;
  std::string error;
  // The expected size is one 2048-byte block too large while the hash is right.
  EXPECT_FALSE(mod_verify_donor_media(cue, "psx-disc", iso.size() + 2048, sha, bytes, &error));
  EXPECT_EQ(error, "donor data-track size does not match");
  // Without its block size the descriptor is not one of 2048-byte blocks.
  const fixture::TestVolume plain(40);
  fixture::write_file(dir / "plain.iso", plain.iso());
  EXPECT_FALSE(mod_verify_donor_media(dir / "plain.iso", "psx-disc", iso.size(), sha, bytes, &error));
  EXPECT_EQ(error, "donor disc is not a 2048-byte ISO9660 volume");

  // A volume whose two size words disagree.
  fixture::TestVolume odd = volume(40);
  // Bytes 84 to 87 are the big-endian copy of the volume's sector count. Size and hash are taken
  // from the altered image, so they cannot cause the refusal.
  fixture::put_be32(odd.user[16].data() + 84, 39);
  const fixture::Bytes bad = odd.iso();
  fixture::write_file(dir / "bad.iso", bad);
  EXPECT_FALSE(mod_verify_donor_media(dir / "bad.iso", "psx-disc", bad.size(), mod_sha256_hex(bad.data(), bad.size()),
                                      bytes, &error));
  EXPECT_EQ(error, "donor data-track size does not match");
}
