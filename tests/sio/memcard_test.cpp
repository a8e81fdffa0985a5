// Memory-card image files and the card protocol at register level.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/file_io.h"
#include "tests/sio/sio_driver.h"

namespace fs = std::filesystem;
namespace {

using Bytes = std::vector<uint8_t>;

// A path that can't be opened gives an empty result, not an error, so callers check the size
// before indexing into it. The extra parentheses keep the line from being parsed as a function
// declaration.
Bytes read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Each test gets its own temporary directory, so card files from one test can't satisfy another.
// The writer override is global state, which is why both SetUp and TearDown clear it.
class MemcardTest : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/veldrun_mc_XXXXXX";
    dir = mkdtemp(tmpl);
    drv_reset();
    memcard_set_file_writer(nullptr);
  }
  void TearDown() override {
    memcard_set_file_writer(nullptr);
    fs::remove_all(dir);
  }
  // File names count from 1 while ports count from 0: card(1) backs port 0 and card(2) backs port
  // 1.
  std::string card(int n) { return dir + "/cards/card" + std::to_string(n) + ".mcd"; }
};

// The packet is 10 header bytes, 128 data slots and 2 closing slots, 140 in all. In the reply the
// sector data therefore starts at index 10, the checksum is at 138 and the end status at 139.
// Tests index by these positions.
Bytes read_packet(int port, uint16_t sector) {
  Bytes out = {0x81, 'R', 0, 0, (uint8_t)(sector >> 8), (uint8_t)sector, 0, 0, 0, 0};
  out.resize(out.size() + 128 + 2, 0);
  return drv_packet(port, out);
}

// The packet has 6 header bytes, 128 data bytes, the checksum and 3 zero bytes that clock out the
// reply's last three, so the final status is back(). A non-zero chk_delta spoils the checksum
// while the rest stays well formed.
Bytes write_packet(int port, uint16_t sector, const Bytes& data, int chk_delta = 0) {
  // The checksum covers the sector number as well as the data. Sector 0x3FF starts it at 0x03 ^
  // 0xFF = 0xFC, and each data byte is then XORed in.
  uint8_t chk = (uint8_t)(sector >> 8) ^ (uint8_t)sector;
  for (uint8_t b : data) chk ^= b;
  Bytes out = {0x81, 'W', 0, 0, (uint8_t)(sector >> 8), (uint8_t)sector};
  out.insert(out.end(), data.begin(), data.end());
  out.push_back((uint8_t)(chk + chk_delta));
  out.insert(out.end(), {0, 0, 0});
  return drv_packet(port, out);
}

// The step of 7 is odd, so all 128 bytes differ (modulo 256), and a shifted or repeated byte shows
// up in a comparison. pattern(0x33) begins 0x33, 0x3A, 0x41.
Bytes pattern(uint8_t seed) {
  Bytes d(128);
  for (int i = 0; i < 128; i++) d[i] = (uint8_t)(seed + i * 7);
  return d;
}

TEST_F(MemcardTest, OpenCreatesDirectoryAndFormattedCards) {
  memcard_open_slots((dir + "/cards").c_str(), nullptr);
  for (int n : {1, 2}) {
    Bytes img = read_file(card(n));
    ASSERT_EQ(img.size(), 131072u);
    // Sector 63, at offset 0x1F80, is a copy of sector 0.
    EXPECT_TRUE(std::equal(img.begin(), img.begin() + 128, img.begin() + 63 * 128));
    EXPECT_EQ(img[0], 'M');
    EXPECT_EQ(img[1], 'C');
    // The last byte of the sector is the XOR of those before it: 'M' ^ 'C' = 0x4D ^ 0x43 = 0x0E.
    EXPECT_EQ(img[0x7F], 0x0E);
    EXPECT_EQ(img[0x80], 0xA0);
    EXPECT_EQ(img[0x88], 0xFF);
    EXPECT_EQ(img[0x89], 0xFF);
    // The same rule applies in sector 1: the two 0xFF bytes cancel, leaving 0xA0.
    EXPECT_EQ(img[0xFF], 0xA0);
    EXPECT_EQ(img[0x800], 0xFF);
    EXPECT_EQ(img[0x2000], 0xFF);
    EXPECT_EQ(img[0x1FFFF], 0xFF);
  }
  EXPECT_TRUE(memcard_present(0));
  EXPECT_TRUE(memcard_present(1));
  uint8_t buf[64];
  // The read is clipped at the end of the image: 0x20000 - 0x1FFF0 = 16 bytes, though 64 were
  // asked for. Starting exactly at the end gives 0.
  EXPECT_EQ(memcard_read_image(0, 0x1FFF0, 64, buf), 16u);
  EXPECT_EQ(memcard_read_image(0, 0x20000, 1, buf), 0u);
}

TEST_F(MemcardTest, ConfigSelectsPathsAndSlots) {
  std::string explicit1 = dir + "/mine.mcd";
  // The fields are a path and an enable flag for each slot in turn: slot 1 uses the explicit file,
  // slot 2 is off.
  MemcardConfig cfg{explicit1.c_str(), true, nullptr, false};
  memcard_open_slots((dir + "/cards").c_str(), &cfg);
  EXPECT_TRUE(fs::exists(explicit1));
  EXPECT_FALSE(fs::exists(card(2)));
  // An explicit path replaces the directory default, so no card1.mcd is made next to it.
  EXPECT_FALSE(fs::exists(card(1)));
  EXPECT_TRUE(memcard_present(0));
  EXPECT_FALSE(memcard_present(1));
}

TEST_F(MemcardTest, ShortFileLeavesSlotAbsentAndUntouched) {
  fs::create_directories(dir + "/cards");
  { std::ofstream(card(1), std::ios::binary) << "MC-short"; }
  // The stream above was closed at the end of its block, so all 8 bytes of "MC-short" are on disk
  // before the slots open.
  memcard_open_slots((dir + "/cards").c_str(), nullptr);
  EXPECT_FALSE(memcard_present(0));
  EXPECT_EQ(read_file(card(1)).size(), 8u);
}

// Only a raw 128 KiB image is a card. Any other file is refused with a
// message naming it and its size, the port has no card, and nothing that
// would write a card (a sector write, a replaced image, flushes, a reload)
// changes a byte of it.
TEST_F(MemcardTest, CardFilesOfOtherSizesAreRefusedAndNeverWritten) {
  // Builds a non-uniform image, so a changed byte can be noticed, and puts the "MC" marker at the
  // given header offset when it fits. The headered case has its marker at 3904, which shows that a
  // valid marker further in doesn't make the file a card.
  auto image_of = [](size_t size, size_t header) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = (uint8_t)(i * 131 >> 3);
    if (size >= header + 2) b[header] = 'M', b[header + 1] = 'C';
    return b;
  };
  const struct {
    const char* name;
    size_t size;    // SIZE_MAX: a folder
    size_t header;  // where the card's "MC" starts
    bool read;
    const char* message;
  } cases[] = {
      {"empty.mcd", 0, 0, false, "empty.mcd is 0 bytes, not a raw 131072-byte card image"},
      {"half.mcd", 65536, 0, false, "half.mcd is 65536 bytes, not a raw 131072-byte card image"},
      {"raw.mcd", 131072, 0, true, nullptr},
      {"plus1.mcd", 131073, 0, false, "plus1.mcd is 131073 bytes, not a raw 131072-byte card image"},
      {"double.mcd", 262144, 0, false, "double.mcd is 262144 bytes, not a raw 131072-byte card image"},
      {"headered.gme", 3904 + 131072, 3904, false, "headered.gme is 134976 bytes, not a raw 131072-byte card image"},
      {"folder.mcd", SIZE_MAX, 0, false, "folder.mcd is a folder, not a card image"},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    // A folder has no bytes of its own, so a three-byte file inside it serves as the content that
    // must survive.
    const Bytes bytes = c.size == SIZE_MAX ? Bytes{1, 2, 3} : image_of(c.size, c.header);
    if (c.size == SIZE_MAX) {
      fs::create_directories(path);
      std::ofstream(path + "/inside", std::ios::binary).write((const char*)bytes.data(), 3);
    } else {
      std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    }
    auto on_disk = [&] { return c.size == SIZE_MAX ? read_file(path + "/inside") : read_file(path); };
    // The explicit path supplies slot 1 and slot 2 is off, which is why no cards directory has to
    // be passed.
    MemcardConfig cfg{path.c_str(), true, nullptr, false};
    // Capture wraps just the open call, so the accepted raw image can be required to print nothing
    // at all.
    testing::internal::CaptureStderr();
    memcard_open_slots(nullptr, &cfg);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(memcard_present(0), c.read ? 1 : 0) << c.name;
    if (c.read) {
      EXPECT_EQ(err, "") << c.name;
      EXPECT_EQ(memcmp(g_memcard_slots[0].image, bytes.data(), MEMCARD_SIZE), 0) << c.name;
    } else {
      EXPECT_NE(err.find("memory card 1: " + dir + "/" + c.message), std::string::npos) << c.name << ": " << err;
      EXPECT_NE(err.find("port 1 has no card"), std::string::npos) << c.name;
      // The 0xA5 fill differs from the files' contents, so a sector that slipped through to disk
      // would fail the comparison below.
      const Bytes blank(MEMCARD_SIZE, 0xA5);
      EXPECT_EQ(memcard_write_sector(0, 1, blank.data()), -1) << c.name;
      memcard_flush_all();
    }
    EXPECT_EQ(on_disk(), bytes) << c.name;
    EXPECT_EQ(fs::is_directory(path), c.size == SIZE_MAX) << c.name;
  }
  // Nothing else appeared beside the files (no temporary of a write-back).
  size_t entries = 0;
  // The iterator isn't recursive and the files of all cases pile up in dir, so the count must
  // equal the number of cases. The file inside the folder isn't counted.
  for (const auto& e : fs::directory_iterator(dir)) entries += !e.path().empty();
  EXPECT_EQ(entries, std::size(cases));
}

TEST_F(MemcardTest, IdentifyFlagChangesAfterFirstWrite) {
  memcard_open_slots((dir + "/cards").c_str(), nullptr);
  Bytes id = {0x81, 'S', 0, 0, 0, 0, 0, 0};
  std::vector<bool> acks;
  EXPECT_EQ(drv_packet(0, id, &acks), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
  // The final byte of a packet gets no acknowledge, since nothing follows it.
  EXPECT_EQ(acks, (std::vector<bool>{true, true, true, true, true, true, true, false}));
  Bytes w = write_packet(0, 5, pattern(1));
  EXPECT_EQ(w.back(), 'G');
  // Byte 1 is the card's flag byte: 0x08 on a freshly opened card, 0x00 once a write has
  // succeeded.
  EXPECT_EQ(drv_packet(0, id)[1], 0x00);
  EXPECT_EQ(drv_packet(1, id)[1], 0x08);  // the other card keeps its flag
}

TEST_F(MemcardTest, ReadFreshSectorZero) {
  memcard_open_slots((dir + "/cards").c_str(), nullptr);
  Bytes in = read_packet(0, 0);
  ASSERT_EQ(in.size(), 140u);
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 10), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x00}));
  EXPECT_EQ(in[10], 'M');
  EXPECT_EQ(in[11], 'C');
  EXPECT_EQ(in[10 + 127], 0x0E);
  // The sector number contributes 0 ^ 0, and the data cancels itself because its last byte, 0x0E,
  // is the XOR of the others.
  EXPECT_EQ(in[138], 0x00);  // checksum
  EXPECT_EQ(in[139], 'G');
}

TEST_F(MemcardTest, WrittenSectorIsOnDiskAndReadsBack) {
  memcard_open_slots((dir + "/cards").c_str(), nullptr);
  Bytes data = pattern(0x33);
  std::vector<bool> acks;
  Bytes w = write_packet(1, 0x3FF, data);
  // Bytes 4 to 6 of the reply repeat what was sent one exchange earlier: the zero filler, then
  // 0x03 and 0xFF of the sector number.
  Bytes expect_head = {0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x03, 0xFF};
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 7), expect_head);
  EXPECT_EQ(w[w.size() - 3], 0x5C);
  EXPECT_EQ(w[w.size() - 2], 0x5D);
  EXPECT_EQ(w.back(), 'G');
  Bytes img = read_file(card(2));
  // 0x3FF is the last of 1024 sectors, at byte offset 130944, so this also covers the upper edge
  // of the valid range.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), img.begin() + 0x3FF * 128));
  EXPECT_FALSE(fs::exists(card(2) + ".tmp"));
  // Starts at the wrong value so that a status call that doesn't fill it in fails the test.
  int dirty = 1;
  memcard_slot_status(1, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 0);
  Bytes r = read_packet(1, 0x3FF);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), r.begin() + 10));
}

TEST_F(MemcardTest, BadChecksumAndOutOfRangeSectors) {
  memcard_open_slots((dir + "/cards").c_str(), nullptr);
  Bytes before = read_file(card(1));
  // The two refusals differ: a wrong checksum ends in 'N', while a sector number past the end
  // (0x400) ends in 0xFF. Neither may touch the file.
  EXPECT_EQ(write_packet(0, 7, pattern(9), +1).back(), 'N');
  EXPECT_EQ(write_packet(0, 0x400, pattern(9)).back(), 0xFF);
  EXPECT_EQ(read_file(card(1)), before);
  Bytes r = read_packet(0, 0x400);
  EXPECT_TRUE(std::all_of(r.begin() + 10, r.begin() + 138, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(r[138], 0x04 ^ 0x00);  // 128 x 0xFF cancel out; msb ^ lsb remains
  EXPECT_EQ(r.back(), 0xFF);
}

TEST_F(MemcardTest, MissingCardAnswersNothing) {
  MemcardConfig cfg{nullptr, true, nullptr, false};
  memcard_open_slots((dir + "/cards").c_str(), &cfg);
  std::vector<bool> acks;
  EXPECT_EQ(drv_packet(1, {0x81, 'S'}, &acks), (Bytes{0xFF, 0xFF}));
  // No acknowledge for the very first byte is how an empty port shows itself.
  EXPECT_FALSE(acks[0]);
}

TEST_F(MemcardTest, AbortedReadThenPadOnSameSelection) {
  memcard_open_slots((dir + "/cards").c_str(), nullptr);
  // drv_reset leaves the ports without pads, so one has to be connected for the second half of the
  // test.
  pad_set_connected(0, 1);
  drv_select(0);
  Bytes head = {0x81, 'R', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // through data byte 1
  Bytes got;
  for (uint8_t b : head) got.push_back(drv_byte(b).rx);
  EXPECT_EQ(got[10], 'M');
  EXPECT_EQ(got[11], 'C');
  drv_deselect();  // the guest gives up mid-sector
  // Deselecting drops the transfer, so the next packet starts from its first byte instead of
  // resuming mid-sector.
  EXPECT_EQ(g_sio.card_proto.state, 0u);
  // A finished identify followed by 0x01 on the same selection reaches the pad.
  drv_select(0);
  // All 8 identify bytes are sent without a deselect, so the following 0x01 tests whether a
  // finished card exchange frees the selection for another device.
  for (uint8_t b : Bytes{0x81, 'S', 0, 0, 0, 0, 0, 0}) drv_byte(b);
  EXPECT_EQ(drv_byte(0x01).rx, 0xFF);
  EXPECT_EQ(g_sio.selected_device, (uint32_t)SIO_DEV_PAD);
  EXPECT_EQ(drv_byte(0x42).rx, 0x41);
  drv_deselect();
  // A complete read after both interruptions starts at sector byte 0 again.
  EXPECT_EQ(read_packet(0, 0)[10], 'M');
}

// A write-back that cannot complete keeps the previous file intact, keeps the
// sector in memory and succeeds on a later flush.
TEST_F(MemcardTest, FailedWriteBackKeepsOldCardAndRetries) {
  memcard_open_slots((dir + "/cards").c_str(), nullptr);
  Bytes before = read_file(card(1));
  fs::create_directory(card(1) + ".tmp");  // the temporary file cannot be created
  Bytes data = pattern(0x55);
  EXPECT_EQ(write_packet(0, 3, data).back(), 'G');  // the guest's write is accepted
  // 'G' answers the guest while the file is still old: acceptance depends on the image in memory,
  // and the dirty flag records that the disk lags behind.
  EXPECT_EQ(read_file(card(1)), before);
  int dirty = 0;
  memcard_slot_status(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 1);
  uint8_t copy[128];
  ASSERT_EQ(memcard_read_sector(0, 3, copy), 0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), copy));
  EXPECT_EQ(memcard_flush(0), -1);  // failure is reported

  // With the obstacle gone, the flush retries from the image in memory. The guest doesn't have to
  // send the sector again.
  fs::remove(card(1) + ".tmp");
  memcard_flush_all();
  memcard_slot_status(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 0);
  Bytes after = read_file(card(1));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + 3 * 128));
}

// The process dies after the temporary image is written and before the
// rename: the card file is still the complete old image.
int write_then_die(const char* path, const void* data, size_t len, char*, size_t) {
  std::string tmp = std::string(path) + ".tmp";
  // Just half the data reaches the temporary file, so what is left behind is visibly incomplete.
  platform_write_file(tmp.c_str(), data, len / 2, nullptr, 0);
  // SIGKILL can't be caught, so no cleanup code runs and the return below exists for the signature
  // alone.
  raise(SIGKILL);
  return 0;
}

TEST_F(MemcardTest, KilledDuringWriteLeavesOldImage) {
  memcard_open_slots((dir + "/cards").c_str(), nullptr);
  Bytes before = read_file(card(1));
  // The child gets copies of the open slots and the writer setting. Its override and its changed
  // sector never reach the parent, which keeps the old image and the normal writer.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    memcard_set_file_writer(write_then_die);
    write_packet(0, 9, pattern(0x77));
    // Reached only if the writer never ran. _exit skips the fixture's TearDown, which would delete
    // the directory under the parent, and the normal exit then fails the WIFSIGNALED check.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file(card(1)), before);
  // The real write path after such a crash replaces the card whole.
  Bytes data = pattern(0x78);
  // The half-written temporary file from the child is still there, so this write also has to cope
  // with a leftover.
  EXPECT_EQ(write_packet(0, 9, data).back(), 'G');
  Bytes after = read_file(card(1));
  ASSERT_EQ(after.size(), 131072u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + 9 * 128));
}

}  // namespace

namespace {

// An existing card that cannot be opened for reading is left alone (not
// replaced by a blank card). Runs the open as an unprivileged user, since
// permission bits do not stop root.
TEST_F(MemcardTest, UnreadableCardIsNotReplaced) {
  std::string cards = dir + "/cards";
  fs::create_directories(cards);
  // The size is exactly right, so the file can't be refused for its length and the permission is
  // what is being tested.
  Bytes old(131072, 0x5A);
  {
    std::ofstream f(card(1), std::ios::binary);
    f.write((const char*)old.data(), (std::streamsize)old.size());
  }
  chmod(card(1).c_str(), 0200);  // write-only
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0) {
      const uid_t nobody = 65534;
      // Ownership moves first because only root can give files away, and mkdtemp made dir
      // accessible to its owner alone. The group is dropped before the user, since after setuid
      // the process could no longer change it.
      if (chown(dir.c_str(), nobody, nobody) || chown(cards.c_str(), nobody, nobody) ||
          chown(card(1).c_str(), nobody, nobody) || setgid(nobody) || setuid(nobody))
        _exit(3);
    }
    memcard_open_slots(cards.c_str(), nullptr);
    // Exit codes carry the result to the parent: 0 for an absent card, 1 for a present one, 3 when
    // the switch of user failed.
    _exit(memcard_present(0) ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read permission has to come back before the parent can compare the contents.
  chmod(card(1).c_str(), 0600);
  EXPECT_EQ(read_file(card(1)), old);
}

}  // namespace
