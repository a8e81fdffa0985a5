/*
 * Runs the file reading, writing, replacing and clean-up functions against real files in throwaway
 * folders under /tmp. A test builds the state it needs, calls the function, then checks the return
 * value, the reason text and what is left on disk. A replace goes through a neighbour named
 * "<target>.tmp", so many checks look at that name as well as at the target. The link tests use a
 * second folder to show that nothing outside the target's folder is changed, and the last test
 * covers temporaries left by earlier runs.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Owns one scratch folder for the length of a test. The folder and its contents go away in the
// destructor, also when an ASSERT leaves the test early.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/veldrun_fileio_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // A test may have taken away write permission on the folder, and without it remove_all could
    // not delete the entries inside.
    chmod(path.c_str(), 0755);
    fs::remove_all(path);
  }
  std::string operator/(const char* name) const { return path + "/" + name; }
};

// A failed read comes back as "<error: ...>" text, so a comparison with the expected content fails
// and prints the reason.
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
  // The vector starts with other bytes, so the comparison below also shows that a read replaces
  // old content and does not append to it.
  std::vector<uint8_t> back = {1, 2, 3};
  ASSERT_EQ(platform_read_file(p.c_str(), &back, err, sizeof err), 1) << err;
  EXPECT_EQ(back, data);
  // Files that report size 0 still deliver their contents.
  ASSERT_EQ(platform_read_file("/proc/self/status", &back, err, sizeof err), 1) << err;
  EXPECT_FALSE(back.empty());
}

TEST(FileIo, ReadFailuresNameThePathAndReason) {
  TempDir d;
  // Starts non-empty so that the check below proves a failed read clears the vector.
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
  // The mode is set on the first file, and the second replace has to carry it over to the file
  // that takes its place.
  ASSERT_EQ(chmod(p.c_str(), 0600), 0);
  ASSERT_EQ(platform_replace_file(p.c_str(), "second!", 7, err, sizeof err), 1) << err;
  EXPECT_EQ(read_text(p), "second!");
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "permissions of the replaced file are kept";
}

// Two programs replacing one file at once (two runs from one folder write
// the same report files): every replace succeeds and the file is always one
// writer's whole text, never a mix of both.
TEST(FileIo, ConcurrentReplacesNeverPublishAMix) {
  TempDir d;
  const std::string p = d / "psx_freeze_heartbeat.json";
  // The two texts differ in both letter and length, so a file with bytes of both writers, or one
  // cut short, equals neither of them.
  const std::string mine(30000, 'b'), theirs(40000, 'a');
  const int rounds = 150;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips destructors. A normal return would run the child's
  // copy of TempDir and delete the folder while the parent still writes there. Its exit status, 1
  // after a failed replace and 0 otherwise, is how the parent learns the outcome.
  if (child == 0) {
    char err[256];
    for (int i = 0; i < rounds; i++)
      if (platform_replace_file(p.c_str(), theirs.data(), theirs.size(), err, sizeof err) != 1) _exit(1);
    _exit(0);
  }
  char err[256] = "";
  int failed = 0, mixed = 0;
  for (int i = 0; i < rounds; i++) {
    if (platform_replace_file(p.c_str(), mine.data(), mine.size(), err, sizeof err) != 1) failed++;
    const std::string now = read_text(p);
    // Either text is right here, because the child may have replaced the file between our replace
    // and our read. A failed read counts as mixed too, since its error text equals neither.
    if (now != mine && now != theirs) mixed++;
  }
  int status = 0;
  // The child must have ended before the final checks. While it still runs, its own temporary file
  // may exist for a moment.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other writer's replace failed";
  EXPECT_EQ(failed, 0) << err;
  EXPECT_EQ(mixed, 0) << "reads of a file mixed from both writers";
  const std::string last = read_text(p);
  EXPECT_TRUE(last == mine || last == theirs);
  EXPECT_FALSE(fs::exists(p + ".tmp"));
}

TEST(FileIo, FailedReplaceKeepsOldContent) {
  TempDir d;
  std::string p = d / "port.ini";
  char err[256] = "";
  ASSERT_EQ(platform_write_file(p.c_str(), "old", 3, err, sizeof err), 1) << err;

  // The temporary name is taken by a directory: creating it fails.
  fs::create_directory(p + ".tmp");
  EXPECT_EQ(platform_replace_file(p.c_str(), "new", 3, err, sizeof err), 0);
  // The reason has to name the temporary file, which is the path that failed, and not just the
  // target.
  EXPECT_NE(strstr(err, (p + ".tmp").c_str()), nullptr) << err;
  EXPECT_EQ(read_text(p), "old");
  fs::remove(p + ".tmp");

  // The target is a directory: refused before anything is written.
  std::string dir_target = d / "sub";
  fs::create_directory(dir_target);
  EXPECT_EQ(platform_replace_file(dir_target.c_str(), "new", 3, err, sizeof err), 0);
  EXPECT_NE(strstr(err, "not a regular file"), nullptr) << err;
  EXPECT_TRUE(fs::is_directory(dir_target));
  EXPECT_FALSE(fs::exists(dir_target + ".tmp"));
}

TEST(FileIo, ReplaceInUnwritableDirectoryKeepsOldContent) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir d;
  std::string p = d / "bios.cfg";
  char err[256] = "";
  ASSERT_EQ(platform_write_file(p.c_str(), "old", 3, err, sizeof err), 1) << err;
  // Without write permission on the folder no new name can be created in it, although the old file
  // itself is still writable. A replace needs such a new name, so it must fail here.
  ASSERT_EQ(chmod(d.path.c_str(), 0555), 0);
  EXPECT_EQ(platform_replace_file(p.c_str(), "new", 3, err, sizeof err), 0);
  EXPECT_NE(strstr(err, "Permission denied"), nullptr) << err;
  EXPECT_EQ(read_text(p), "old");
}

// Every writer, with a link in the way of the target or of its temporary
// name: the file outside the folder keeps its bytes, the writer says why.
TEST(FileIo, WritersNeverFollowALinkOutOfTheirFolder) {
  TempDir outside_dir, d;
  const std::string outside = outside_dir / "precious.txt";
  // One common shape for five different calls: 1 when the bytes were written, 0 with a reason in
  // err when not. The lambdas below capture nothing, which is what lets them convert to this plain
  // function pointer.
  typedef int (*Writer)(const std::string& target, char* err, size_t errlen);
  static const char kNew[] = "new bytes";
  struct Family {
    const char* name;
    Writer write;
  } families[] = {
      {"write", [](const std::string& t, char* e, size_t n) { return platform_write_file(t.c_str(), kNew, 9, e, n); }},
      {"replace",
       [](const std::string& t, char* e, size_t n) { return platform_replace_file(t.c_str(), kNew, 9, e, n); }},
      {"publish",
       [](const std::string& t, char* e, size_t n) {
         // The length 9 covers "new bytes" without its closing zero.
         PlatformFilePart part = {kNew, 9};
         int step = 0;
         return platform_publish_file(t.c_str(), (t + ".tmp").c_str(), &part, 1, &step, e, n);
       }},
      {"stream",
       [](const std::string& t, char* e, size_t n) {
         FILE* f = platform_fopen_for_write(t.c_str(), PLATFORM_WRITE_TRUNCATE, e, n);
         if (!f) return 0;
         fputs(kNew, f);
         return fclose(f) == 0 ? 1 : 0;
       }},
      {"append",
       [](const std::string& t, char* e, size_t n) {
         FILE* f = platform_fopen_for_write(t.c_str(), PLATFORM_WRITE_APPEND, e, n);
         if (!f) return 0;
         fputs(kNew, f);
         return fclose(f) == 0 ? 1 : 0;
       }},
  };
  // What stands in the way: a link at the target, a link at "<target>.tmp",
  // a link that points nowhere yet, a second hard link of the outside file.
  enum Way { LINK_TARGET, LINK_TMP, DANGLING_TARGET, DANGLING_TMP, HARD_TARGET };
  // Pairs an obstacle with the words that the writer's reason must contain.
  struct Case {
    Way way;
    const char* reason;
  } cases[] = {{LINK_TARGET, "symbolic link"},
               {LINK_TMP, "symbolic link"},
               {DANGLING_TARGET, "symbolic link"},
               {DANGLING_TMP, "symbolic link"},
               {HARD_TARGET, "hard link"}};
  for (const Family& f : families) {
    for (const Case& c : cases) {
      const bool via_tmp = c.way == LINK_TMP || c.way == DANGLING_TMP;
      const bool uses_tmp = !strcmp(f.name, "replace") || !strcmp(f.name, "publish");
      // Just replace and publish go through a temporary name, so a link there is no obstacle for
      // the other three. With the next skip that leaves 17 combinations: four ways for each of the
      // two that rename, and three ways for each of write, stream and append.
      if (via_tmp && !uses_tmp) continue;
      // Renames replace the hard-linked name itself, which leaves the outside file alone.
      if (c.way == HARD_TARGET && uses_tmp) continue;
      // Both folders are put back to a known state for each combination, so a link or file from
      // the previous one cannot decide the result.
      fs::remove_all(d.path);
      fs::create_directory(d.path);
      fs::remove(outside);
      const std::string target = d / "card.mcd";
      const std::string way = via_tmp ? target + ".tmp" : target;
      const bool dangling = c.way == DANGLING_TARGET || c.way == DANGLING_TMP;
      const std::string pointed = dangling ? outside_dir / "new.txt" : outside;
      // For a dangling link this clears whatever an earlier writer may have created at the far
      // end, so that the link really points at nothing. In the other cases it is the outside file
      // again, which is written anew just below.
      fs::remove(pointed);
      if (c.way != DANGLING_TARGET && c.way != DANGLING_TMP) {
        char e[256];
        ASSERT_EQ(platform_write_file(outside.c_str(), "precious", 8, e, sizeof e), 1) << e;
      }
      if (c.way == HARD_TARGET)
        ASSERT_EQ(link(outside.c_str(), way.c_str()), 0);
      else
        ASSERT_EQ(symlink(pointed.c_str(), way.c_str()), 0);
      char err[512] = "";
      EXPECT_EQ(f.write(target, err, sizeof err), 0) << f.name << " " << c.way;
      EXPECT_NE(strstr(err, "refused to write"), nullptr) << f.name << " " << c.way << ": " << err;
      EXPECT_NE(strstr(err, c.reason), nullptr) << f.name << " " << c.way << ": " << err;
      // Opening a dangling link for writing could create the file it points at, so here the proof
      // is that no such file appeared. In the other cases the outside file exists and must still
      // hold its old bytes.
      if (c.way == DANGLING_TARGET || c.way == DANGLING_TMP)
        EXPECT_FALSE(fs::exists(pointed)) << f.name << " " << c.way << " created a file outside";
      else
        EXPECT_EQ(read_text(outside), "precious") << f.name << " " << c.way;
      std::error_code ec;
      // To is_symlink a hard link is an ordinary file, so that case is let through by the second
      // condition.
      EXPECT_TRUE(fs::is_symlink(way, ec) || c.way == HARD_TARGET) << "the link is left as it was";
    }
  }
  // A writer without a reason buffer still says why, on standard error.
  fs::remove_all(d.path);
  fs::create_directory(d.path);
  // The outside file exists at this point because the last combination above, append with a hard
  // link, wrote "precious" to it. A table that ended with a dangling case would leave it missing
  // and break the final check.
  ASSERT_EQ(symlink(outside.c_str(), (d / "x.json.tmp").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(platform_replace_file((d / "x.json").c_str(), "z", 1, nullptr, 0), 0);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("veldrun: refused to write " + (d / "x.json.tmp")), std::string::npos) << said;
  EXPECT_EQ(read_text(outside), "precious");
}

TEST(FileIo, AStaleTemporaryFileIsReusedWhenItIsOurs) {
  TempDir d;
  const std::string p = d / "settings.toml";
  char err[256] = "";
  // The leftover is 32 bytes and the new text 5. If the temporary file were reused without being
  // cut to zero length, 27 old bytes would follow "fresh".
  ASSERT_EQ(platform_write_file((p + ".tmp").c_str(), "left by a killed run, and longer", 32, err, sizeof err), 1);
  ASSERT_EQ(platform_replace_file(p.c_str(), "fresh", 5, err, sizeof err), 1) << err;
  EXPECT_EQ(read_text(p), "fresh");
  EXPECT_FALSE(fs::exists(p + ".tmp"));
}

TEST(FileIo, StartUpRemovesOnlyStaleTemporariesOfOurOwnNames) {
  TempDir d, outside_dir;
  const std::string outside = outside_dir / "keep.png";
  char err[256];
  ASSERT_EQ(platform_write_file(outside.c_str(), "x", 1, err, sizeof err), 1);
  // Creates a one-byte file and, when old is set, moves its access and modification times to long
  // before this run started. Files left with their current time stand for those of another running
  // copy.
  auto make = [&](const char* name, bool old) {
    std::string p = d / name;
    EXPECT_EQ(platform_write_file(p.c_str(), "x", 1, err, sizeof err), 1) << err;
    if (old) {
      struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
  };
  // Expected outcome for each name. A partial name goes only with something before ".partial-" and
  // nothing but digits after it: "c.png.partial-" lacks the digits, "c.png.partial-9x" has a
  // letter too many and ".partial-5" has nothing in front, so all three stay even though they are
  // old.
  struct Case {
    const char* name;
    bool old, removed;
  } cases[] = {
      {"slot03.state.tmp", true, true},     {"card1.mcd.tmp", true, true},
      {"a.png.partial-17", true, true},     {"b.png.partial-3.partial-4", true, true},
      {"slot04.state.tmp", false, false},   // written since this run started: another copy's
      {"c.png.partial-9", false, false},    {"c.png.partial-", true, false},
      {"c.png.partial-9x", true, false},    {".partial-5", true, false},
      {"notes.txt", true, false},           {"card1.mcd", true, false},
      {"x.tmp.bak", true, false},
  };
  for (const Case& c : cases) make(c.name, c.old);
  fs::create_directory(d / "sub.tmp");  // a folder is never removed
  ASSERT_EQ(symlink(outside.c_str(), (d / "link.png.partial-2").c_str()), 0);
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  // AT_SYMLINK_NOFOLLOW ages the link itself. Without it the old time would go to the outside
  // file, and the link would look as if it were written during this run.
  ASSERT_EQ(utimensat(AT_FDCWD, (d / "link.png.partial-2").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  // Five are the four rows marked as removed plus the symbolic link.
  EXPECT_EQ(platform_remove_stale_temporaries(d.path.c_str()), 5);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(d / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(d / "sub.tmp"));
  EXPECT_FALSE(fs::is_symlink(d / "link.png.partial-2"));
  EXPECT_EQ(read_text(outside), "x") << "a link is removed, not what it points at";
  // One name beside a file in a shared folder.
  make("settings.toml", true);
  make("settings.toml.tmp", true);
  make("other.tmp", true);
  // The call is given the name of the real file and looks only at its ".tmp" neighbour, so
  // other.tmp stays although it is just as old.
  EXPECT_EQ(platform_remove_stale_temporary_of((d / "settings.toml").c_str()), 1);
  EXPECT_FALSE(fs::exists(d / "settings.toml.tmp"));
  EXPECT_TRUE(fs::exists(d / "other.tmp"));
  EXPECT_TRUE(fs::exists(d / "settings.toml"));
}

}  // namespace
