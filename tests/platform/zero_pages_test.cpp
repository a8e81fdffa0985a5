// platform_zero: the bytes asked for read as zero afterwards, the bytes beside
// them are untouched, and mappings whose pages the kernel would refill with
// something other than zeros (a private file mapping refills from the file, a
// shared one keeps its contents) are written instead of handed back.
#include "platform/zero_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kBig = 4u << 20;
alignas(4096) uint8_t s_static_table[kBig + 8192];

// Fills the whole area, zeroes [off, off+len) and checks both sides.
void check_zeroes(uint8_t* area, size_t area_len, size_t off, size_t len, const char* what) {
  memset(area, 0xA5, area_len);
  platform_zero(area + off, len);
  size_t bad_inside = 0, bad_outside = 0;
  for (size_t i = 0; i < area_len; i++) {
    bool inside = i >= off && i < off + len;
    if (inside && area[i] != 0) bad_inside++;
    if (!inside && area[i] != 0xA5) bad_outside++;
  }
  EXPECT_EQ(bad_inside, 0u) << what;
  EXPECT_EQ(bad_outside, 0u) << what;
}

TEST(ZeroPages, StaticHeapAndAnonymousAreasAtAnyAlignment) {
  std::vector<uint8_t> heap(kBig + 8192);
  uint8_t* anon = (uint8_t*)mmap(nullptr, kBig + 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(anon, MAP_FAILED);
  struct Case {
    const char* what;
    uint8_t* area;
    size_t off, len;
  } cases[] = {
      {"static, aligned", s_static_table, 0, kBig},
      {"static, ragged edges", s_static_table, 3, kBig + 4000},
      {"static, small", s_static_table, 100, 5000},
      {"heap, ragged edges", heap.data(), 17, kBig + 1},
      {"anonymous mapping, inside", anon, 4096 + 5, kBig - 4096},
      {"nothing", s_static_table, 10, 0},
  };
  for (const Case& c : cases) check_zeroes(c.area, kBig + 8192, c.off, c.len, c.what);
  munmap(anon, kBig + 8192);
}

TEST(ZeroPages, FileBackedAndSharedMappingsAreWrittenNotHandedBack) {
  char path[] = "/tmp/veldrun_zero_pages_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> fill(kBig, 0x5A);
  ASSERT_EQ(write(fd, fill.data(), fill.size()), (ssize_t)fill.size());
  uint8_t* file_private = (uint8_t*)mmap(nullptr, kBig, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  uint8_t* shared = (uint8_t*)mmap(nullptr, kBig, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(file_private, MAP_FAILED);
  ASSERT_NE(shared, MAP_FAILED);
  check_zeroes(file_private, kBig, 4096, kBig - 8192, "private file mapping");
  check_zeroes(shared, kBig, 0, kBig, "shared anonymous mapping");
  munmap(file_private, kBig);
  munmap(shared, kBig);
  close(fd);
  unlink(path);
}

}  // namespace
