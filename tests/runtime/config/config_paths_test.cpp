/*
 * Exercises how the program finds its own folder, resolves configuration, BIOS and disc paths from
 * it, remembers chosen paths in small text files, and asks or warns the user. Most tests build a
 * temporary tree, point the executable folder or the working directory at it through a scope
 * object, and compare the returned paths with that tree. The executable folder, the working
 * directory, the environment and the app_headless and app_hidden_window flags are shared by the
 * whole process, so tests that change them put them back before the next test runs.
 */
#include "runtime/config/config_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

#include "app/fatal.h"
#include "tests/runtime/config/message_box_probe.h"
#include "tests/runtime/config/config1_test_support.h"

using config_test::read_file;
using config_test::TempDir;
using config_test::write_file;

namespace {

// Overrides the executable folder for one test and clears the override with a null pointer at the
// end. Declare it after the TempDir it points into, so that it ends first.
struct ExeDirScope {
  explicit ExeDirScope(const fs::path& p) { config_set_exe_dir_for_tests(p.string().c_str()); }
  ~ExeDirScope() { config_set_exe_dir_for_tests(nullptr); }
};

// Moves the process into another working directory for one test. The member old is initialised
// before the constructor body runs, so it holds the directory from before the move.
struct CwdScope {
  fs::path old = fs::current_path();
  explicit CwdScope(const fs::path& p) { fs::current_path(p); }
  ~CwdScope() { fs::current_path(old); }
};

TEST(ExeDir, SourcesAreTriedInOrder) {
  TempDir t;
  CwdScope cwd(t.path);
  // The first argument wins over the other two whenever it is given, and only its parent folder is
  // returned.
  EXPECT_EQ(config_exe_dir_from("/opt/game/veldrun", "/x/app.AppImage", "/y/veldrun"),
            fs::path("/opt/game"));
  // A relative APPIMAGE is made absolute against the working directory.
  EXPECT_EQ(config_exe_dir_from(nullptr, "sub/app.AppImage", "/y/veldrun"), t.path / "sub");
  // Empty strings count as missing, so the third argument is used and, being relative, is joined
  // to the working directory.
  EXPECT_EQ(config_exe_dir_from("", "", "bin/veldrun"), t.path / "bin");
  EXPECT_EQ(config_exe_dir_from(nullptr, nullptr, nullptr), fs::path("."));
  EXPECT_EQ(config_exe_dir_from(nullptr, "", ""), fs::path("."));
}

TEST(ExeDir, RealExecutableDirectoryIsAbsolute) {
  fs::path d = config_exe_dir(nullptr);
  EXPECT_TRUE(d.is_absolute());
  EXPECT_TRUE(fs::is_directory(d));
}

// An unquoted path with blanks reaches the program as several arguments. They are joined again
// with single blanks until the result names an existing file.
TEST(TakePathArg, RejoinsPathSplitOnBlanks) {
  TempDir t;
  write_file(t / "My Game Disc.cue", "x");
  std::string a = (t / "My").string();
  std::vector<std::string> args = {"veldrun", "--disc", a, "Game", "Disc.cue", "--headless"};
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must not change while argv is in use. No
  // closing null pointer is added, which means the function has to stop at the count.
  for (auto& s : args) argv.push_back(s.data());
  // The index enters at the option itself and leaves at the last argument used up: 1 becomes 4
  // here, so the caller's next step lands on --headless.
  int i = 1;
  const char* v = app_take_path_arg((int)argv.size(), argv.data(), &i);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v), (t / "My Game Disc.cue").string());
  EXPECT_EQ(i, 4);
}

TEST(TakePathArg, ShorterExistingJoinWinsAndOptionsAreNeverTaken) {
  TempDir t;
  write_file(t / "My Game", "x");
  std::string a = (t / "My").string();
  {
    std::vector<std::string> args = {"veldrun", "--disc", a, "Game", "extra", "--bios", "b"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    int i = 1;
    EXPECT_EQ(std::string(app_take_path_arg((int)argv.size(), argv.data(), &i)),
              (t / "My Game").string());
    // Only Game was joined, so the index stops at 3 and extra is left for the caller.
    EXPECT_EQ(i, 3);
  }
  {
    // "--headless" would make "My Game --headless"; it is never joined.
    write_file(t / "My Game --headless", "x");
    std::vector<std::string> args = {"veldrun", "--disc", a, "Game", "--headless"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    int i = 1;
    EXPECT_EQ(std::string(app_take_path_arg((int)argv.size(), argv.data(), &i)),
              (t / "My Game").string());
    EXPECT_EQ(i, 3);
  }
}

TEST(TakePathArg, NothingExistingTakesTheNextArgument) {
  // Neither /no/such nor its join with file exists, so the argument right after the option is
  // returned for the caller to report.
  std::vector<std::string> args = {"veldrun", "--bios", "/no/such", "file", "--x"};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  int i = 1;
  EXPECT_STREQ(app_take_path_arg((int)argv.size(), argv.data(), &i), "/no/such");
  EXPECT_EQ(i, 2);
  // Index 4 is the last argument, so there is no value to take: the result is null and the index
  // stays where it was.
  int last = 4;
  EXPECT_EQ(app_take_path_arg((int)argv.size(), argv.data(), &last), nullptr);
  EXPECT_EQ(last, 4);
}

TEST(ResolvePath, FindsFileInExecutableAncestors) {
  TempDir t;
  write_file(t / "game.toml", "x");
  write_file(t / "beside.toml", "x");
  fs::create_directories(t / "a/b");
  write_file(t / "a/b/own.toml", "x");
  ExeDirScope exe(t / "a/b");
  // The working directory is a different, empty folder, so the hits below can only come from the
  // executable folder a/b or the folders above it.
  TempDir elsewhere;
  CwdScope cwd(elsewhere.path);
  EXPECT_EQ(config_resolve_path("game.toml", nullptr), t / "game.toml");
  EXPECT_EQ(config_resolve_path("own.toml", nullptr), t / "a/b/own.toml");
  EXPECT_EQ(config_resolve_path("", nullptr), fs::path());
  EXPECT_EQ(config_resolve_path("missing.toml", nullptr), fs::path());
  // An absolute path is checked as it stands. Its file name is not looked up in the ancestors,
  // although game.toml exists in one of them.
  EXPECT_EQ(config_resolve_path((t / "nope/game.toml").string(), nullptr), fs::path());
  // The working directory comes before the executable's ancestors, so the same name now resolves
  // here.
  write_file(elsewhere / "game.toml", "here");
  EXPECT_EQ(config_resolve_path("game.toml", nullptr), elsewhere / "game.toml");
}

TEST(PathUnder, JoinsRelativeKeepsAbsolute) {
  EXPECT_EQ(config_path_under("/base", "x/y"), fs::path("/base/x/y"));
  EXPECT_EQ(config_path_under("/base", "/abs/y"), fs::path("/abs/y"));
  ExeDirScope exe("/exe/dir");
  EXPECT_EQ(config_exe_relative_path(nullptr, "cards"), fs::path("/exe/dir/cards"));
  // An empty path stays empty instead of turning into the executable folder, so a caller can still
  // tell that nothing was set.
  EXPECT_EQ(config_exe_relative_path(nullptr, ""), fs::path());
}

// The key is the part of the file name after its last hyphen, without folder and extension, in
// upper case. That is why SCPH-1001.BIN gives just 1001 while psx-scph5501.rom gives SCPH5501.
TEST(BiosLookup, NameKeys) {
  struct {
    const char* file;
    const char* key;
  } cases[] = {
      {"scph1001.bin", "SCPH1001"},
      {"psx-scph5501.rom", "SCPH5501"},
      {"SCPH-1001.BIN", "1001"},
      {"dir/a-b-c.bin", "C"},
  };
  for (auto& c : cases) EXPECT_EQ(config_bios_name_key(c.file), c.key) << c.file;
  EXPECT_TRUE(config_bios_name_matches("scph1001.ROM", "SCPH1001"));
  // The extension has to be that of a dump, compared without regard to case, and an empty key
  // matches nothing.
  EXPECT_FALSE(config_bios_name_matches("scph1001.txt", "SCPH1001"));
  EXPECT_FALSE(config_bios_name_matches("scph1001.bin", ""));
}

TEST(BiosLookup, FindsDifferentlyNamedDumpInBiosSubfolder) {
  TempDir t;
  // The text file has the right key but the wrong extension, so the search has to pass over it and
  // go on to the bios subfolder.
  write_file(t / "scph1001.txt", "no");
  write_file(t / "bios/scph1001.rom", "yes");
  EXPECT_EQ(config_find_bios_file(t / "SCPH1001.BIN"), t / "bios/scph1001.rom");
  // Found in the folder itself before the subfolder.
  write_file(t / "psx-scph1001.bin", "first");
  EXPECT_EQ(config_find_bios_file(t / "SCPH1001.BIN"), t / "psx-scph1001.bin");
  // SCPH-1001.bin looks for the key 1001.
  EXPECT_EQ(config_find_bios_file(t / "SCPH-1001.bin"), t / "SCPH-1001.bin");
  // Keys are compared whole: the dumps written so far have the key SCPH1001, so the request for
  // 1001 came back unchanged until this file appeared.
  write_file(t / "bios/x-1001.bin", "k");
  EXPECT_EQ(config_find_bios_file(t / "SCPH-1001.bin"), t / "bios/x-1001.bin");
  // A directory named like a dump is not a file; an empty path stays empty.
  fs::create_directories(t / "d/scph5501.bin");
  // With no match the requested path itself is returned, not an empty one.
  EXPECT_EQ(config_find_bios_file(t / "d/scph5501.bin"), t / "d/scph5501.bin");
  EXPECT_EQ(config_find_bios_file(""), fs::path());
}

TEST(BiosLookup, ResolveWalksExecutableAncestors) {
  TempDir t;
  fs::create_directories(t / "build/bin");
  write_file(t / "bios/SCPH5501.BIN", "b");
  ExeDirScope exe(t / "build/bin");
  TempDir elsewhere;
  CwdScope cwd(elsewhere.path);
  // Exact relative path in an ancestor.
  EXPECT_EQ(config_resolve_bios_path("bios/SCPH5501.BIN", nullptr), t / "bios/SCPH5501.BIN");
  // A differently named request found by its key while walking upward.
  EXPECT_EQ(config_resolve_bios_path("scph5501.bin", nullptr), t / "bios/SCPH5501.BIN");
  // Under veldrun-v4 in an ancestor.
  write_file(t / "veldrun-v4/openbios.bin", "o");
  EXPECT_EQ(config_resolve_bios_path("openbios.bin", nullptr), t / "veldrun-v4/openbios.bin");
  // A missing absolute path comes back unchanged for the caller to reject.
  EXPECT_EQ(config_resolve_bios_path("/no/such/x.bin", nullptr), fs::path("/no/such/x.bin"));
  // A missing relative name also comes back unchanged, unlike config_resolve_path, which answers
  // with an empty path.
  EXPECT_EQ(config_resolve_bios_path("nothing.bin", nullptr), fs::path("nothing.bin"));
  EXPECT_EQ(config_resolve_bios_path("", nullptr), fs::path());
}

// Where the program keeps its files: beside itself when portable or in a
// build tree, else the XDG folder of the kind (absolute values only), else
// the folder under HOME the base directory rules name.
TEST(UserFolders, XdgOrBesideTheProgram) {
  TempDir t;
  fs::create_directories(t / "opt/bin");
  ExeDirScope exe(t / "opt/bin");
  // The order has to follow the values of ConfigFolder, because the loop below picks the variable
  // with names[c.which].
  const char* names[4] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
  std::string saved[5];
  const char* home_env = getenv("HOME");
  saved[4] = home_env ? home_env : "";
  // The one-byte string marks a variable that was not set, so the end of the test can unset it
  // again instead of leaving it empty. Slot 4 keeps HOME.
  for (int i = 0; i < 4; i++) saved[i] = getenv(names[i]) ? getenv(names[i]) : std::string("\x01");
  // HOME points into the temporary tree, so the folders created by the calls below do not land in
  // the real home directory.
  setenv("HOME", (t / "home").c_str(), 1);
  struct Case {
    ConfigFolder which;
    const char* value;  // the XDG variable, nullptr: unset
    fs::path want;
  } cases[] = {
      {kConfigFolder, nullptr, t / "home/.config/veldrun"},
      {kDataFolder, nullptr, t / "home/.local/share/veldrun"},
      {kCacheFolder, nullptr, t / "home/.cache/veldrun"},
      {kStateFolder, nullptr, t / "home/.local/state/veldrun"},
      {kDataFolder, "/ABS", t / "xdg/veldrun"},
      {kStateFolder, "relative/dir", t / "home/.local/state/veldrun"},
  };
  for (const Case& c : cases) {
    // All four variables are cleared before each case, so a value set by the case before cannot
    // leak into this one.
    for (const char* n : names) unsetenv(n);
    fs::path expect = c.want;
    // A value starting with a slash only stands for an absolute folder; the real one lies in the
    // temporary tree, whose path is known only at run time.
    if (c.value && c.value[0] == '/') setenv(names[c.which], (t / "xdg").c_str(), 1);
    else if (c.value) setenv(names[c.which], c.value, 1);
    EXPECT_FALSE(config_keeps_files_beside_program(nullptr));
    EXPECT_EQ(config_user_folder(nullptr, c.which), expect) << names[c.which];
    // The call also creates the folder, including missing parents, as nothing under home exists
    // beforehand.
    EXPECT_TRUE(fs::is_directory(expect)) << expect;
  }
  // A portable folder, or a build tree above the program: beside it.
  write_file(t / "opt/bin/portable.txt", "");
  EXPECT_EQ(config_user_folder(nullptr, kStateFolder), t / "opt/bin");
  fs::remove(t / "opt/bin/portable.txt");
  // The file lies two levels above the program folder opt/bin, so the check has to walk upward to
  // find it.
  write_file(t / "CMakeCache.txt", "");
  EXPECT_TRUE(config_keeps_files_beside_program(nullptr));
  EXPECT_EQ(config_user_folder(nullptr, kConfigFolder), t / "opt/bin");
  for (int i = 0; i < 4; i++) {
    if (saved[i] == "\x01") unsetenv(names[i]);
    else setenv(names[i], saved[i].c_str(), 1);
  }
  setenv("HOME", saved[4].c_str(), 1);
}

TEST(RememberedPaths, ReadRules) {
  TempDir t;
  ExeDirScope exe(t.path);
  write_file(t / "portable.txt", "");  // remembered beside the program
  EXPECT_EQ(config_read_cfg_path(nullptr, "bios.cfg"), fs::path());
  // Only the first line counts, its carriage return is dropped, and a relative path is taken from
  // the program folder.
  write_file(t / "bios.cfg", "bios/x.bin\r\n\r\nsecond\n");
  EXPECT_EQ(config_read_cfg_path(nullptr, "bios.cfg"), t / "bios/x.bin");
  // An empty first line means that nothing is remembered; the lines after it are not tried.
  write_file(t / "bios.cfg", "\nlater\n");
  EXPECT_EQ(config_read_cfg_path(nullptr, "bios.cfg"), fs::path());
  // The last line need not end with a newline, and an absolute path is returned without joining.
  write_file(t / "disc.cfg", "/abs/game.cue");
  EXPECT_EQ(config_read_cfg_path(nullptr, "disc.cfg"), fs::path("/abs/game.cue"));
  EXPECT_EQ(config_cfg_file_path(nullptr, "disc.cfg"), t / "disc.cfg");
}

TEST(RememberedPaths, WriteIsRelativeInsideAndFullOutsideAndRoundTrips) {
  TempDir t;
  TempDir other;
  ExeDirScope exe(t.path);
  write_file(t / "portable.txt", "");  // remembered beside the program
  write_file(t / "discs/Game One.cue", "c");
  write_file(other / "far.cue", "c");

  ASSERT_EQ(config_write_cfg_path(nullptr, "disc.cfg", t / "discs/Game One.cue"), 1);
  // A file inside the program folder is stored relative to it, so the entry still holds after the
  // whole folder is moved.
  EXPECT_EQ(read_file(t / "disc.cfg"), "discs/Game One.cue\n");
  EXPECT_EQ(config_read_cfg_path(nullptr, "disc.cfg"), t / "discs/Game One.cue");

  ASSERT_EQ(config_write_cfg_path(nullptr, "disc.cfg", other / "far.cue"), 1);
  // A file outside the program folder is stored with its full path, which reads back unchanged.
  EXPECT_EQ(read_file(t / "disc.cfg"), (other / "far.cue").string() + "\n");
  EXPECT_EQ(config_read_cfg_path(nullptr, "disc.cfg"), other / "far.cue");
  // The text goes through a temporary file beside the target, which must be gone after a
  // successful write.
  EXPECT_FALSE(fs::exists(t / "disc.cfg.tmp"));

  // Backslashes of a typed path become forward slashes.
  ASSERT_EQ(config_write_cfg_path(nullptr, "bios.cfg", "C:\\games\\bios.bin"), 1);
  EXPECT_EQ(read_file(t / "bios.cfg"), "C:/games/bios.bin\n");
}

TEST(RememberedPaths, FailedWriteIsReportedAndOldFileKept) {
  TempDir t;
  ExeDirScope exe(t.path);
  write_file(t / "portable.txt", "");  // remembered beside the program
  // A directory where the file should go: the final rename cannot replace it.
  fs::create_directories(t / "disc.cfg/keep");
  testing::internal::CaptureStderr();
  EXPECT_EQ(config_write_cfg_path(nullptr, "disc.cfg", t / "x.cue"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("veldrun: could not remember"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_directory(t / "disc.cfg/keep"));
  // After the failed rename the temporary file is removed too, so nothing is left behind but the
  // old entry.
  EXPECT_FALSE(fs::exists(t / "disc.cfg.tmp"));
}

TEST(SafeWrite, ReplacesWholeFileOrNothing) {
  TempDir t;
  std::string p = (t / "f.txt").string();
  char reason[256];
  // The length is passed separately, so the text needs no terminating zero byte. The result is 1
  // on success and 0 on failure, with the cause in reason.
  ASSERT_EQ(config_write_file_safe(p.c_str(), "old", 3, reason, sizeof reason), 1);
  ASSERT_EQ(config_write_file_safe(p.c_str(), "new text", 8, reason, sizeof reason), 1);
  EXPECT_EQ(read_file(p), "new text");
  // Missing parent folders are not created here; the write fails and says what it could not
  // create.
  std::string missing_dir = (t / "no/such/f.txt").string();
  EXPECT_EQ(config_write_file_safe(missing_dir.c_str(), "x", 1, reason, sizeof reason), 0);
  EXPECT_NE(std::string(reason).find("cannot create"), std::string::npos) << reason;
  EXPECT_EQ(config_write_file_safe("", "x", 1, reason, sizeof reason), 0);
}

// A fake desktop chooser on PATH: records its arguments, answers with the
// given text and exit status.
fs::path fake_chooser(const fs::path& dir, const char* name, const std::string& answer, int status) {
  fs::create_directories(dir);
  fs::path p = dir / name;
  // The script writes one argument per line to a file named after itself with .args added. The
  // answer sits inside single quotes in the script, so it must not contain one. The unnamed stream
  // closes at the end of this statement, so the script is complete before it is run.
  std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
                   << "printf '%s\\n' '" << answer << "'\nexit " << status << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(Prompt, RefusesWithTheCannotPromptLine) {
  // The process number in the name keeps test runs at the same time out of each other's folder.
  const fs::path t = fs::temp_directory_path() / ("veldrun_prompt_" + std::to_string(getpid()));
  const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  const char* saved_display_env = getenv("DISPLAY");
  const std::string saved_display = saved_display_env ? saved_display_env : "";
  // A path that no chooser returns, so each refusal below can show that out was not written.
  fs::path out("/keep/me");
  const std::string line =
      "veldrun: headless \xE2\x80\x94 cannot prompt for 'Select BIOS'.\n"
      "  Supply it on the command line:  --bios <path>   (or set it in game.toml).\n";
  // Headless or hidden, no desktop, or no chooser installed: the line, false.
  fake_chooser(t / "bin", "zenity", "/etc/hostname", 0);
  struct Case {
    int headless, hidden;
    const char* display;
    const char* path;
  } cases[] = {{1, 0, ":99", "bin"}, {0, 1, ":99", "bin"}, {0, 0, "", "bin"}, {0, 0, ":99", "empty"}};
  for (const Case& c : cases) {
    app_headless = c.headless;
    app_hidden_window = c.hidden;
    setenv("DISPLAY", c.display, 1);
    // Without this a Wayland session on the test machine would count as a desktop, even in the
    // case with an empty DISPLAY.
    unsetenv("WAYLAND_DISPLAY");
    fs::create_directories(t / c.path);
    // PATH is replaced, not extended, so a chooser installed on the machine cannot be found. The
    // fake still runs because its first line names /bin/sh in full.
    setenv("PATH", (t / c.path).c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(app_prompt_open_file("Select BIOS", kBiosImageFilters, 2, &out, "--bios"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line) << c.headless << c.hidden << c.display << c.path;
    EXPECT_EQ(out, fs::path("/keep/me"));
  }
  // DISPLAY keeps the :99 of the last case, so clearing the two flags is enough to count as having
  // a desktop from here on.
  app_headless = app_hidden_window = 0;
  // A desktop: the chooser's answer, its arguments from the title and filters.
  fs::path file = t / "scph1001.bin";
  std::ofstream(file) << "x";
  fs::path zenity = fake_chooser(t / "bin", "zenity", file.string(), 0);
  setenv("PATH", (t / "bin").c_str(), 1);
  EXPECT_TRUE(app_prompt_open_file("Select BIOS", kBiosImageFilters, 2, &out, "--bios"));
  EXPECT_EQ(out, file);
  std::ifstream args(zenity.string() + ".args");
  std::string recorded((std::istreambuf_iterator<char>(args)), {});
  // Each filter becomes one argument with its description and pattern, and the catch-all pattern
  // is passed as a single star, which also matches names without a dot.
  EXPECT_EQ(recorded,
            "--file-selection\n--title=Select BIOS\n--file-filter=PlayStation BIOS (*.bin) | *.bin\n"
            "--file-filter=All Files (*.*) | *\n");
  // Cancelled, or an answer that is no file: false, out unchanged, no line.
  for (auto [answer, status] : {std::pair<std::string, int>{"", 1}, {(t / "gone.bin").string(), 0}}) {
    // The first round is a cancel with status 1, the second a success status with a path that does
    // not exist.
    fake_chooser(t / "bin", "zenity", answer, status);
    out = "/keep/me";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(app_prompt_open_file("Select BIOS", kBiosImageFilters, 2, &out, "--bios")) << answer;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out, fs::path("/keep/me"));
  }
  // Only kdialog installed: it is asked instead.
  fs::remove(t / "bin" / "zenity");
  fake_chooser(t / "bin", "kdialog", file.string(), 0);
  out = "/keep/me";
  EXPECT_TRUE(app_prompt_open_file("Select BIOS", kBiosImageFilters, 2, &out, "--bios"));
  EXPECT_EQ(out, file);
  setenv("PATH", saved_path.c_str(), 1);
  if (saved_display_env) setenv("DISPLAY", saved_display.c_str(), 1);
  else unsetenv("DISPLAY");
  fs::remove_all(t);
  app_headless = 0;
  EXPECT_STREQ(kDiscImageFilters[0].description,
               "PS1 Disc Images (*.cue;*.bin;*.img;*.iso;*.car;*.chd)");
  EXPECT_STREQ(kDiscImageFilters[0].pattern, "*.cue;*.bin;*.img;*.iso;*.car;*.chd");
  EXPECT_STREQ(kBiosImageFilters[0].description, "PlayStation BIOS (*.bin)");
}

TEST(ErrorBox, PrintsAndShowsUnlessHeadlessOrHidden) {
  struct {
    int headless, hidden, shown;
  } cases[] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  for (auto& c : cases) {
    app_headless = c.headless;
    app_hidden_window = c.hidden;
    // The probe counts boxes across calls, so it is reset for each case to make the count 0 or 1.
    box_probe_reset();
    testing::internal::CaptureStderr();
    app_error_box("Title", "Body text");
    // The text is printed in all three cases; only the box depends on the two flags.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Title: Body text\n");
    EXPECT_EQ(box_probe_count(), c.shown);
    if (c.shown) {
      EXPECT_STREQ(box_probe_title(), "Title");
      EXPECT_STREQ(box_probe_message(), "Body text");
    }
  }
  app_headless = 0;
  app_hidden_window = 0;
}

}  // namespace
