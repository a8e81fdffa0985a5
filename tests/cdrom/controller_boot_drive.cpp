// A boot loader's conversation with the CD-ROM controller, at register level,
// against discs made by the disc builder (.iso, .cue/.bin with a CD audio
// track, .chd): GetStat, Init, Setmode, Setloc and ReadN, then the primary
// volume descriptor, SYSTEM.CNF and the EXE it names, read through the data
// FIFO and the DMA side, byte-equal to the files that went in, with the
// sector timing of single and double speed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/cdrom/fixtures/cdrom_driver.h"
#include "tests/cdrom/fixtures/disc_fixture.h"
#include "tools/mkdisc/mkdisc.h"

using namespace cdtest;
using Bytes = std::vector<uint8_t>;

namespace {

// Keeps the bytes that went into the disc beside the path of what came out, so that tests can
// compare what the drive returns with its source. gtest's ASSERT macros can't be used in a
// constructor, so a failed build is kept as text in error, and SetUp fails on it.
struct BuiltDisc {
  fixture::TempDir dir;
  std::string base;
  Bytes system_cnf, exe, iso;
  std::string error;
  BuiltDisc() {
    const std::string in = dir / "in";
    std::filesystem::create_directories(in);
    const std::string cnf = "BOOT = cdrom:\\MAIN.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n";
    system_cnf.assign(cnf.begin(), cnf.end());
    // 10940 bytes: the drive hands over six whole sectors (12288 bytes), and the test cuts them
    // back to the size the directory gives before comparing.
    exe.resize(2048 * 5 + 700);  // ends inside its sixth sector
    fixture::fill_noise(exe.data(), exe.size(), 77);
    std::memcpy(exe.data(), "PS-X EXE", 8);
    fixture::write_file(in + "/SYSTEM.CNF", system_cnf);
    fixture::write_file(in + "/MAIN.EXE", exe);
    Bytes pcm(2352 * 20);
    fixture::fill_pattern(pcm.data(), pcm.size(), 9);
    fixture::write_file(dir / "track2.pcm", pcm);
    MkdiscOptions o;
    o.input_dir = in;
    o.output_base = dir / "game";
    o.audio_pcm = dir / "track2.pcm";
    o.make_chd = true;
    MkdiscResult r;
    char reason[512] = "";
    if (!mkdisc_build(o, r, reason, sizeof reason)) error = reason;
    base = o.output_base;
    iso = fixture::read_file(base + ".iso");
  }
};

// Built on first use and then shared by the tests in all their parameter cases, so no test may
// change it.
BuiltDisc& built() {
  static BuiltDisc d;
  return d;
}

// The top byte is widened before its shift because a promoted int would overflow on values of 0x80
// and up. 00 08 00 00 gives 2048.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

struct BootCase {
  const char* ext;
  bool double_speed;
};

class BootDrive : public ::testing::TestWithParam<BootCase> {
 protected:
  // Expected gaps in cycles: 451584 is one sector at 75 a second on the 33.8688 MHz clock, halved
  // at double speed; the first sector takes two periods.
  uint64_t first_period = 0, period = 0;

  void SetUp() override {
    ASSERT_EQ(built().error, "");
    reset_machine((built().base + GetParam().ext).c_str());
    ASSERT_TRUE(cdrom_has_disc());
    first_period = GetParam().double_speed ? 451584 : 903168;
    period = GetParam().double_speed ? 225792 : 451584;
  }

  // A wrong code is recorded without stopping the test, so later answers are still taken in order;
  // the bytes go back to the caller to check.
  Answer expect_answer(uint8_t code, uint64_t limit) {
    Answer a = next_answer(limit);
    EXPECT_EQ(a.code, code);
    return a;
  }

  // Setloc, ReadN, `count` sectors taken as the guest gets them (FIFO or
  // DMA words), then Pause. Checks every DATA_READY's cycle.
  Bytes read_sectors(uint32_t lba, uint32_t count, bool dma) {
    setloc(lba);
    expect_answer(CDROM_IRQ_ACKNOWLEDGE, 10000);
    command(CDROM_CMD_READN);
    // Taken before the acknowledge is awaited, so the first period is measured from the command
    // itself.
    const uint64_t t0 = now();
    expect_answer(CDROM_IRQ_ACKNOWLEDGE, 10000);
    Bytes out;
    uint64_t last = t0;
    for (uint32_t i = 0; i < count; i++) {
      uint64_t at = 0;
      EXPECT_EQ(wait_response(2000000, &at), CDROM_IRQ_DATA_READY) << "sector " << i;
      EXPECT_EQ(at - last, i == 0 ? first_period : period) << "sector " << i;
      last = at;
      EXPECT_EQ(response(), Bytes({0x22}));
      if (dma) {
        select(0);
        cdrom_write_register(kFlags, 0x80);
        const uint32_t words = cdrom_dma_sector_words();
        EXPECT_EQ(words, 512u);
        for (uint32_t w = 0; w < words && cdrom_dma_data_ready(); w++) {
          const uint32_t v = cdrom_dma_read_word();
          for (int b = 0; b < 4; b++) out.push_back((uint8_t)(v >> (8 * b)));
        }
        cdrom_write_register(kFlags, 0x00);
      } else {
        const Bytes s = read_data(2048);
        out.insert(out.end(), s.begin(), s.end());
      }
      ack();
    }
    command(CDROM_CMD_PAUSE);
    // Pause answers twice, and both must be taken here, or the next command would be checked
    // against a leftover answer.
    expect_answer(CDROM_IRQ_ACKNOWLEDGE, 10000);
    expect_answer(CDROM_IRQ_COMPLETE, 4000000);
    return out;
  }

  // The directory record named `name` in a directory's bytes.
  bool find(const Bytes& dir, const std::string& name, uint32_t* lba, uint32_t* size) {
    size_t off = 0;
    while (off < dir.size()) {
      const uint8_t len = dir[off];
      // The rest of this sector is padding, so the search goes on at the next one: offset 2100
      // leads to 4096.
      if (len == 0) {  // records never cross a sector end
        off = (off / 2048 + 1) * 2048;
        continue;
      }
      // 33 fixed bytes and a name of at least one make 34 the shortest record. A shorter or
      // cut-off one ends the search, which also keeps the reads below inside dir.
      if (off + len > dir.size() || len < 34) return false;
      const uint8_t n = dir[off + 32];
      if (33u + n <= len && std::string((const char*)&dir[off + 33], n) == name) {
        *lba = le32(&dir[off + 2]);
        *size = le32(&dir[off + 10]);
        return true;
      }
      off += len;
    }
    return false;
  }
};

TEST_P(BootDrive, ReadsVolumeDescriptorSystemCnfAndExe) {
  command(CDROM_CMD_GETSTAT);
  EXPECT_EQ(expect_answer(CDROM_IRQ_ACKNOWLEDGE, 10000).bytes, Bytes({0x02}));
  command(CDROM_CMD_INIT);
  expect_answer(CDROM_IRQ_ACKNOWLEDGE, 10000);
  EXPECT_EQ(expect_answer(CDROM_IRQ_COMPLETE, 200000).bytes, Bytes({0x02}));
  // Must follow the same parameter as the periods set in SetUp, or the cycle checks in
  // read_sectors fail.
  command(CDROM_CMD_SETMODE, {(uint8_t)(GetParam().double_speed ? 0x80 : 0x00)});
  expect_answer(CDROM_IRQ_ACKNOWLEDGE, 10000);

  const Bytes pvd = read_sectors(16, 1, false);
  ASSERT_EQ(pvd.size(), 2048u);
  EXPECT_EQ(pvd, Bytes(built().iso.begin() + 16 * 2048, built().iso.begin() + 17 * 2048));
  ASSERT_EQ(std::string((const char*)&pvd[1], 5), "CD001");
  // The root directory's own record is embedded at byte 156 of the descriptor, with the same
  // offsets 2 and 10 that find uses.
  const uint32_t root_lba = le32(&pvd[156 + 2]), root_size = le32(&pvd[156 + 10]);

  const Bytes root = read_sectors(root_lba, (root_size + 2047) / 2048, false);
  uint32_t cnf_lba = 0, cnf_size = 0;
  ASSERT_TRUE(find(root, "SYSTEM.CNF;1", &cnf_lba, &cnf_size));
  Bytes cnf = read_sectors(cnf_lba, (cnf_size + 2047) / 2048, false);
  cnf.resize(cnf_size);
  EXPECT_EQ(cnf, built().system_cnf);

  const std::string text(cnf.begin(), cnf.end());
  const size_t at = text.find("cdrom:\\");
  ASSERT_NE(at, std::string::npos);
  // With "BOOT = " ahead, at is 7, the name starts at 14 and the carriage return is at 24. That
  // leaves 10 characters, version suffix included, as the directory records spell it.
  const std::string exe_name = text.substr(at + 7, text.find('\r', at) - at - 7);
  EXPECT_EQ(exe_name, "MAIN.EXE;1");
  uint32_t exe_lba = 0, exe_size = 0;
  ASSERT_TRUE(find(root, exe_name, &exe_lba, &exe_size));
  Bytes exe = read_sectors(exe_lba, (exe_size + 2047) / 2048, true);
  exe.resize(exe_size);
  EXPECT_EQ(exe, built().exe);
}

TEST_P(BootDrive, TableOfContentsAndIdentity) {
  command(CDROM_CMD_GETTN);
  const uint8_t tracks = std::string(GetParam().ext) == ".iso" ? 0x01 : 0x02;
  EXPECT_EQ(expect_answer(CDROM_IRQ_ACKNOWLEDGE, 10000).bytes, Bytes({0x02, 0x01, tracks}));
  command(CDROM_CMD_GETID);
  expect_answer(CDROM_IRQ_ACKNOWLEDGE, 10000);
  EXPECT_EQ(expect_answer(CDROM_IRQ_COMPLETE, 40000).bytes,
            Bytes({0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}));
  command(CDROM_CMD_READTOC);
  expect_answer(CDROM_IRQ_ACKNOWLEDGE, 10000);
  expect_answer(CDROM_IRQ_COMPLETE, 31000000);
  command(CDROM_CMD_GETTD, {0x01});
  // Track 1 starts at 00:02 because disc time runs 150 sectors ahead of the LBA.
  EXPECT_EQ(expect_answer(CDROM_IRQ_ACKNOWLEDGE, 10000).bytes, Bytes({0x02, 0x00, 0x02}));
}

TEST_P(BootDrive, PlaysTheAudioTrackWhereThereIsOne) {
  // No Setmode is sent, so the wait for the end is counted in single-speed sectors in both speed
  // cases: thirty periods for twenty sectors of audio.
  command(CDROM_CMD_PLAY, {0x02});
  if (std::string(GetParam().ext) == ".iso") {
    EXPECT_EQ(expect_answer(CDROM_IRQ_ERROR, 10000).bytes, Bytes({0x03, 0x10}));
    return;
  }
  EXPECT_EQ(expect_answer(CDROM_IRQ_ACKNOWLEDGE, 10000).bytes, Bytes({0x82}));
  // Twenty sectors of audio, then the end of the disc.
  const Answer end = expect_answer(CDROM_IRQ_DATA_END, 0x6E400 * 30);
  EXPECT_EQ(end.bytes, Bytes({0x02}));
}

INSTANTIATE_TEST_SUITE_P(Images, BootDrive,
                         ::testing::Values(BootCase{".iso", false}, BootCase{".iso", true}, BootCase{".cue", false},
                                           BootCase{".cue", true}, BootCase{".chd", false}, BootCase{".chd", true}),
                         [](const ::testing::TestParamInfo<BootCase>& i) {
                           // Skips the dot, which gtest test names can't hold: ".iso" at double
                           // speed becomes iso_double.
                           return std::string(i.param.ext + 1) + (i.param.double_speed ? "_double" : "_single");
                         });

}  // namespace
