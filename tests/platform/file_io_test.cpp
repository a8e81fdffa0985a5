#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/veldrun_fileio_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    chmod(path.c_str(), 0755);
    fs::remove_all(path);
  }
  std::string operator/(const char* name) const { return path + "/" + name; }
};

std::string read_text(const std::string& path) {
  std::vector<uint8_t> v;
  char err[256];
  if (!platform_read_file(path.c_str(), &v, err, sizeof err)) return std::string("<error: ") + err + ">";
  return std::string(v.begin(), v.end());
}

TEST(FileIo, WriteThenReadRoundTrip) {
  TempDir d;
  std::string p = d / "a.bin";
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 13);
  char err[256] = "";
  ASSERT_EQ(platform_write_file(p.c_str(), data.data(), data.size(), err, sizeof err), 1) << err;
  std::vector<uint8_t> back = {1, 2, 3};
  ASSERT_EQ(platform_read_file(p.c_str(), &back, err, sizeof err), 1) << err;
  EXPECT_EQ(back, data);
  // Files that report size 0 still deliver their contents.
  ASSERT_EQ(platform_read_file("/proc/self/status", &back, err, sizeof err), 1) << err;
  EXPECT_FALSE(back.empty());
}

TEST(FileIo, ReadFailuresNameThePathAndReason) {
  TempDir d;
  std::vector<uint8_t> v = {9};
  char err[256] = "";
  std::string missing = d / "missing.bin";
  EXPECT_EQ(platform_read_file(missing.c_str(), &v, err, sizeof err), 0);
  EXPECT_TRUE(v.empty());
  EXPECT_NE(strstr(err, missing.c_str()), nullptr) << err;
  EXPECT_NE(strstr(err, "No such file or directory"), nullptr) << err;
  EXPECT_EQ(platform_read_file(d.path.c_str(), &v, err, sizeof err), 0);
  EXPECT_NE(strstr(err, "Is a directory"), nullptr) << err;
}

TEST(FileIo, ReplaceInstallsNewContentAndLeavesNoTemporary) {
  TempDir d;
  std::string p = d / "settings.toml";
  char err[256] = "";
  ASSERT_EQ(platform_replace_file(p.c_str(), "first", 5, err, sizeof err), 1) << err;
  EXPECT_EQ(read_text(p), "first");
  ASSERT_EQ(chmod(p.c_str(), 0600), 0);
  ASSERT_EQ(platform_replace_file(p.c_str(), "second!", 7, err, sizeof err), 1) << err;
  EXPECT_EQ(read_text(p), "second!");
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "permissions of the replaced file are kept";
}

TEST(FileIo, FailedReplaceKeepsOldContent) {
  TempDir d;
  std::string p = d / "port.ini";
  char err[256] = "";
  ASSERT_EQ(platform_write_file(p.c_str(), "old", 3, err, sizeof err), 1) << err;

  // The temporary name is taken by a directory: creating it fails.
  fs::create_directory(p + ".tmp");
  EXPECT_EQ(platform_replace_file(p.c_str(), "new", 3, err, sizeof err), 0);
  EXPECT_NE(strstr(err, (p + ".tmp").c_str()), nullptr) << err;
  EXPECT_EQ(read_text(p), "old");
  fs::remove(p + ".tmp");

  // The target is a directory: the rename fails and the temporary is removed.
  std::string dir_target = d / "sub";
  fs::create_directory(dir_target);
  EXPECT_EQ(platform_replace_file(dir_target.c_str(), "new", 3, err, sizeof err), 0);
  EXPECT_NE(strstr(err, "cannot rename"), nullptr) << err;
  EXPECT_TRUE(fs::is_directory(dir_target));
  EXPECT_FALSE(fs::exists(dir_target + ".tmp"));
}

TEST(FileIo, ReplaceInUnwritableDirectoryKeepsOldContent) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir d;
  std::string p = d / "bios.cfg";
  char err[256] = "";
  ASSERT_EQ(platform_write_file(p.c_str(), "old", 3, err, sizeof err), 1) << err;
  ASSERT_EQ(chmod(d.path.c_str(), 0555), 0);
  EXPECT_EQ(platform_replace_file(p.c_str(), "new", 3, err, sizeof err), 0);
  EXPECT_NE(strstr(err, "Permission denied"), nullptr) << err;
  EXPECT_EQ(read_text(p), "old");
}

}  // namespace
