// The built program, copied into a temporary executable directory (with or
// without its built-in BIOS image) and run as a child process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the built program as a child process and judges it by its exit status, its two output
// streams and the files it leaves. The fixture gives each test a private directory with a copy of
// the program; run starts that copy in a work folder, optionally ends it with SIGTERM, and returns
// the result as a ChildRun. Environment variables are set in the test process and reach the child
// through fork, so tests clear or restore them after the run. Tests that need a BIOS call add_bios
// before run.
struct ChildRun {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out, err;
};

// A file that cannot be opened yields an empty string, so polling a log the child has not created
// yet is harmless.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ProgramDir : public testing::Test {
 protected:
  fs::path dir, exe;
  void SetUp() override {
    // Process id and test name together keep parallel runs and the tests of one run from sharing a
    // directory.
    dir = fs::temp_directory_path() /
          ("veldrun_prog_" + std::to_string(getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an interrupted earlier run with the same process id may have left, since stale
    // files would upset the file listings.
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    exe = dir / "bin" / "veldrun";
    fs::copy_file(VELDRUN_EXE, exe);
    std::ofstream(dir / "bin" / "portable.txt").close();  // its files stay beside the copy
  }
  void TearDown() override { fs::remove_all(dir); }
  // Optional, because the absence of the image is itself tested. The name and place matter: the
  // program looks for its built-in BIOS under bios beside the executable.
  void add_bios() {
    fs::create_directories(dir / "bin" / "bios");
    fs::copy_file(OPENBIOS_IMAGE, dir / "bin" / "bios" / "openbios.bin");
  }
  // Starts the program in dir/work; with term_after_ms, sends SIGTERM once
  // stderr contains wait_for (or the time passes) and waits for the end.
  ChildRun run(std::vector<std::string> args, int term_after_ms = 0, const char* wait_for = nullptr) {
    fs::create_directories(dir / "work");
    // The captured streams live in the child's working folder and are deleted before run returns,
    // so listings taken later do not show them.
    fs::path out = dir / "work" / ".out", err = dir / "work" / ".err";
    // The strings must outlive the argv pointers built from them in the child, which point into
    // its own copy of this vector.
    std::vector<std::string> all = {exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
      // The child leaves through _exit so that it does not run the test program's exit handlers or
      // flush its buffered output a second time. 127 makes a failed start differ from the statuses
      // 0 and 1 the tests expect.
      if (chdir((dir / "work").c_str()) != 0) _exit(127);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // After these two calls the program's stdout and stderr go to the files, which the parent
      // can read while the child is still running.
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv;
      for (auto& s : all) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int st = 0;
    // A limit of 0 means the program is expected to end on its own, and the parent simply waits
    // for it.
    if (term_after_ms) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(term_after_ms);
      while (std::chrono::steady_clock::now() < until) {
        // The child may end before the signal is due; it has then been reaped and st is filled in,
        // so the signalling below must be skipped.
        if (waitpid(pid, &st, WNOHANG) == pid) goto done;
        // The text is looked for in stderr only, and the file is read again on each pass, every 50
        // ms.
        if (wait_for && slurp(err).find(wait_for) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Reached when the text has appeared or the time is up; in both cases the program is asked
      // to quit, so running out of time is not a failure by itself.
      kill(pid, SIGTERM);
      // A quit request must be honoured promptly; a stuck child is killed
      // so the test cannot hang.
      for (int i = 0; i < 200 && waitpid(pid, &st, WNOHANG) != pid; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (kill(pid, 0) == 0) {
        // Comes after about ten seconds without an exit. A child ended this way has no exit
        // status, so r.status becomes -1 and a test expecting 0 fails.
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
      }
    } else {
      waitpid(pid, &st, 0);
    }
  done:
    ChildRun r;
    // Death by a signal, such as a crash, is reported as -1 and so cannot be mistaken for an
    // ordinary failure status.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    fs::remove(out);
    fs::remove(err);
    return r;
  }
  // Lists files and folders at any depth, relative to d. Sorting is needed because directory
  // iteration has no fixed order and the lists are compared as a whole.
  std::vector<std::string> files_in(const fs::path& d) {
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(d)) names.push_back(e.path().lexically_relative(d).string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The newline is part of the pattern: regex_match then demands that this line is the entire
// output, while regex_search picks it out of a longer one.
const std::regex kBuildLine("PS1_CORVALE_BUILD:[0-9a-f]{64}\n");

TEST_F(ProgramDir, RuntimeInfoPrintsOnlyTheBuildLine) {
  // The ini has a value that the settings listing would print, so its absence from the output
  // shows that the runtime info request wins over the settings request.
  std::ofstream(dir / "bin" / "corvale-port.ini") << "fill=1\n";
  auto before = files_in(dir);
  for (auto args : {std::vector<std::string>{"--corvale-runtime-info"},
                    std::vector<std::string>{"--headless", "--corvale-settings-info", "--corvale-runtime-info"}}) {
    ChildRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, kBuildLine)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // run creates this folder itself, so it must go before the listing is compared with the earlier
  // one.
  fs::remove(dir / "work");
  EXPECT_EQ(files_in(dir), before) << "nothing is written";
}

// Help is answered before anything starts: no folder of the user's is made
// (the copy is not portable here), nothing beside the program, no run.
TEST_F(ProgramDir, HelpPrintsTheUsageAndStartsNothing) {
  // Without portable.txt the program may use the user's folders, so the variables that locate them
  // are all pointed into the test directory, where any new folder would show up in the listing.
  fs::remove(dir / "bin" / "portable.txt");
  fs::create_directories(dir / "home");
  const char* vars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* v : vars) {
    // The old value is copied before setenv, which may invalidate the pointer returned by getenv.
    if (const char* old = getenv(v)) saved.emplace_back(v, old);
    setenv(v, (dir / "home").c_str(), 1);
  }
  auto before = files_in(dir);
  for (auto args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
                    std::vector<std::string>{"--headless", "--disc", "none.cue", "--help", "--bogus"}}) {
    ChildRun r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    // Searching backwards from position 0 can only match at the very start, so this checks that
    // the output begins with the usage line.
    EXPECT_EQ(r.out.rfind("Usage: veldrun [options] [BIOS]\n", 0), 0u) << r.out;
    // The space after --headless keeps that entry from being satisfied by --headless-opengl.
    for (const char* option : {"--disc PATH", "--bios PATH", "--game PATH", "--memcard-dir PATH", "--renderer NAME",
                               "--window-title TEXT", "--headless ", "--headless-opengl", "--hidden-window",
                               "--debug-port PORT", "--netplay", "--help"})
      EXPECT_NE(r.out.find(option), std::string::npos) << option << " missing from\n" << r.out;
    EXPECT_EQ(r.out.find("PS1_CORVALE_BUILD"), std::string::npos) << "help starts no run";
    EXPECT_EQ(r.err, "");
  }
  // All are removed first, so a variable that was not set before the test ends up unset again
  // instead of empty.
  for (const char* v : vars) unsetenv(v);
  for (auto& [k, v] : saved) setenv(k.c_str(), v.c_str(), 1);
  fs::remove(dir / "work");
  EXPECT_EQ(files_in(dir), before) << "nothing is written";
}

TEST_F(ProgramDir, SettingsInfoListsThePortIniSorted) {
  // A value inherited from the tester's shell could change the effective fill setting.
  unsetenv("PS1_CORVALE_FILL_SCREEN");
  ChildRun r = run({"--corvale-settings-info"});
  EXPECT_EQ(r.status, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, kBuildLine));
  // The match refers into r.out, so the text must be copied before r is assigned again below.
  std::string head = m.str();
  // Filling the screen is the configuration's default when nothing sets it.
  EXPECT_EQ(r.out, head + "PS1_PGXP_HOOKS:1\nPS1_NATIVE_SETTINGS:1\neffective_fill=1\n");

  // The port ini reaches the environment before the fill value is read.
  std::ofstream(dir / "bin" / "corvale-port.ini") << "width=1280\naspect=16:9\nfill=0\n";
  r = run({"--corvale-settings-info"});
  EXPECT_EQ(r.status, 0);
  // The build line has a fixed length, so cutting off head.size() characters leaves the settings.
  // The keys come back sorted, aspect, fill, width, although the file lists width first.
  EXPECT_EQ(r.out.substr(head.size()),
            "PS1_PGXP_HOOKS:1\nPS1_NATIVE_SETTINGS:1\naspect=16:9\nfill=0\nwidth=1280\neffective_fill=0\n");
}

TEST_F(ProgramDir, PluginAuditWithoutPathsFails) {
  // With no paths given the audit has nothing that could declare the registered plugins, and it
  // must fail and not report success for an empty check.
  ChildRun r = run({"--audit-mod-plugins", "--headless"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("mod plugin audit: FAIL\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("loading BIOS"), std::string::npos) << "the audit ends the run";
  // Registering or removing a plugin id changes this number.
  EXPECT_NE(r.out.find("6 registered id(s)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  UNDECLARED (can never run): psx.hd-textures\n"), std::string::npos) << r.out;
  const std::string missing = (dir / "no-such-mods").string();
  r = run({"--audit-mod-plugins", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  manifest error: " + missing + ": not a directory\n"), std::string::npos) << r.out;
}

TEST_F(ProgramDir, StartupFailuresEndWithStatusOne) {
  add_bios();
  // A regular file in the middle of a path makes creating the directory fail for any user, root
  // included, which file permissions would not.
  std::ofstream(dir / "blocker") << "a file, not a directory";
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--headless", "--game", (dir / "missing" / "game.toml").string()}, "veldrun: failed to load --game "},
      {{"--headless", "--memcard-dir", (dir / "blocker" / "cards").string()}, "veldrun: cannot create --memcard-dir "},
  };
  for (auto& c : cases) {
    // The limit only matters if the program starts up after all: it is then told to quit and the
    // checks below fail without the test hanging.
    ChildRun r = run(c.args, 20000);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("executing from"), std::string::npos);
  }
}

TEST_F(ProgramDir, NoBuiltinImageMeansNoBios) {
  // add_bios is left out on purpose; the copy has no image beside it and no other BIOS is named.
  ChildRun r = run({"--headless"}, 20000);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Bundled BIOS Missing: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("veldrun: no BIOS selected; exiting.\n"), std::string::npos) << r.err;
}

TEST_F(ProgramDir, HeadlessBootRunsTheBuiltinBiosUntilSigterm) {
  add_bios();
  // The boot screen text shows that the BIOS is really running, so the signal arrives during
  // emulation and not during startup.
  ChildRun r = run({"--headless"}, 60000, "tty: Boot screen");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("tty: Veldrun open BIOS"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("veldrun: quit requested (signal_sigterm)"), std::string::npos) << r.err;
  const char* order[] = {
      "PS1_CORVALE_BUILD:",
      "PS1_PGXP_HOOKS:1\n",
      "PS1_NATIVE_SETTINGS:1\n",
      "veldrun runtime: loading BIOS from ",
      "veldrun: renderer backend requested: software (headless)\n",
      "CORVALE_PRECISION geometry=",
      "veldrun: headless frontend enabled\n",
      "veldrun: bios_backend=",
      "veldrun runtime: executing from PC=0xBFC00000\n",
  };
  size_t at = 0;
  for (const char* line : order) {
    // Each search starts at the previous match, so a line that is printed too early is not found
    // and the test stops there.
    size_t p = r.out.find(line, at);
    ASSERT_NE(p, std::string::npos) << line << "\n" << r.out;
    at = p;
  }
  // Both launcher lines describe the window: a headless run prints neither.
  EXPECT_EQ(r.out.find("CORVALE_DISPLAY"), std::string::npos) << "no window, no display line";
  EXPECT_EQ(r.out.find("CORVALE_RENDERER"), std::string::npos) << "no window, no renderer line";
  EXPECT_NE(r.out.find("/bin/bios/openbios.bin\n"), std::string::npos) << "the image beside the program";
  // Position 0 makes this the very first thing written to stderr.
  EXPECT_EQ(r.err.find("veldrun: main() entered\n"), 0u);
  // A portable program keeps its report beside itself, none in the working directory.
  std::string report = slurp(dir / "bin" / "psx_last_run_report.json");
  // The report must name both the way the process ended and what asked for it; a SIGTERM still
  // goes through the normal exit path.
  EXPECT_NE(report.find("\"reason\": \"atexit\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"exit_origin\": \"signal_sigterm\""), std::string::npos) << report;
  EXPECT_FALSE(fs::exists(dir / "work" / "psx_last_run_report.json"));
  EXPECT_FALSE(fs::exists(dir / "bin" / "psx_cps_exit_trace.json")) << "a quit is not a return of the run loop";
}

TEST_F(ProgramDir, HeadlessFrameReportsFromTheEnvironment) {
  add_bios();
  setenv("PSX_RENDER_THREAD", "1", 1);
  setenv("PSX_FRAME_GEN", "1", 1);
  setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
  // The window covers frames 10 up to 20, which is why the report below must say frames=10.
  setenv("PSX_BENCH_WINDOW", "10:20", 1);
  setenv("PSX_RUMBLE_TRACE", "1", 1);
  // Headless frames are not paced: a few seconds run far past frame 20.
  ChildRun r = run({"--headless"}, 4000);
  for (const char* name :
       {"PSX_RENDER_THREAD", "PSX_FRAME_GEN", "PSX_RUNTIME_PERF_DIAG", "PSX_BENCH_WINDOW", "PSX_RUMBLE_TRACE"})
    unsetenv(name);
  EXPECT_EQ(r.status, 0) << r.err;
  // Counts occurrences, because these messages must appear once for the whole run, not merely be
  // present.
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
  };
  // The software renderer cannot have a render thread: said once, not every frame.
  EXPECT_EQ(count(r.out, "veldrun: render thread requested but not started (needs the OpenGL backend without "
                         "netplay, frame interpolation or a 24-bit display)\n"),
            1u)
      << r.out;
  // Frame generation depends on the render thread, which was just refused, so this message follows
  // from the one above.
  EXPECT_EQ(count(r.out, "veldrun: Smooth motion (frame generation) needs the render thread; off\n"), 1u);
  EXPECT_EQ(count(r.out, "veldrun: runtime perf diagnostics enabled: interval=5000 ms, bench=10:20\n"), 1u);
  EXPECT_EQ(count(r.out, "[BENCH] window=10:20 frames=10 "), 1u) << r.out;
  // Headless pads have no gamepad: the first frame's motors are traced as hostless.
  EXPECT_EQ(count(r.out, "veldrun rumble: slot=1 small=0 large=0 host=none\n"), 1u) << r.out;
}

TEST_F(ProgramDir, HiddenWindowOpensTheWindowAndQuitsOnSigterm) {
  add_bios();
  // SDL's offscreen driver: a real window and software renderer without a display.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  // The GL driver libraries SDL loads keep allocations past exit; under the
  // sanitizers that would turn the child's status into 1.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  // The window is never shown, but the program takes the windowed path, including the choice of a
  // renderer.
  ChildRun r = run({"--hidden-window", "--window-title", "Test Title"}, 60000, "tty: Boot screen");
  unsetenv("SDL_VIDEODRIVER");
  unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(r.status, 0) << r.err;
  // The OpenGL back end when the driver gives a 3.3 core context, else the
  // software one.
  bool gl = r.out.find("veldrun: OpenGL context created (") != std::string::npos;
  // The expected line depends on the machine. The OpenGL text stops at drawable= because the size
  // after it is not fixed by the test.
  size_t display = r.out.find(gl ? "CORVALE_DISPLAY renderer=opengl requested_scale=1 effective_scale=1 drawable="
                                 : "CORVALE_DISPLAY renderer=0 requested_scale=1\n");
  ASSERT_NE(display, std::string::npos) << r.out << r.err;
  EXPECT_LT(display, r.out.find("veldrun runtime: executing from PC=0xBFC00000\n"));
  EXPECT_EQ(r.out.find("headless frontend"), std::string::npos);
}

TEST_F(ProgramDir, WindowedVideoFollowsTheSettingsAndTheEnvironment) {
  add_bios();
  // The file asks for a renderer that is not offered here and for an unusual scale; the run must
  // replace the first with OpenGL and keep the second.
  std::ofstream(dir / "bin" / "settings.toml") << "[video]\nrenderer = \"vulkan\"\nsupersampling = 9\n";
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  setenv("PSX_SCANLINE_STRENGTH", "1.5", 1);
  ChildRun r = run({"--hidden-window"}, 60000, "tty: Boot screen");
  // Removed right after the run so that later tests in this process start without them.
  for (const char* n : {"SDL_VIDEODRIVER", "ASAN_OPTIONS", "PSX_SCANLINE_STRENGTH"}) unsetenv(n);
  EXPECT_EQ(r.status, 0) << r.err;
  // The OpenGL back end takes scales up to 32; without a 3.3 core context
  // the software one draws instead.
  bool gl = r.out.find("veldrun: OpenGL context created (") != std::string::npos;
  // The expected order follows startup: settings are resolved and reported first, then the display
  // is opened, and only then does execution begin.
  const char* order[] = {
      "veldrun: settings requested Vulkan, but this game does not offer Vulkan in the launcher; using OpenGL.\n",
      "veldrun: renderer backend requested: opengl\n",
      "CORVALE_PRECISION geometry=0 perspective=0 cpu_tracking=0 culling=0\n",
      "veldrun: supersampling 9x (antialiasing on, texture filter nearest)\n",
      gl ? "CORVALE_DISPLAY renderer=opengl requested_scale=9 effective_scale=9 drawable="
         : "CORVALE_DISPLAY renderer=0 requested_scale=9\n",
      "CORVALE_RENDERER geometry=0 ",
      "veldrun runtime: executing from PC=0xBFC00000\n",
  };
  size_t at = 0;
  for (const char* line : order) {
    size_t p = r.out.find(line, at);
    ASSERT_NE(p, std::string::npos) << line << "\n" << r.out;
    at = p;
  }
}

TEST_F(ProgramDir, BrokenSettingsFileIsMovedAsideAndIgnored) {
  add_bios();
  // The unclosed bracket is a syntax error, while the next line would be valid by itself; its
  // setting must still not be applied.
  std::ofstream(dir / "bin" / "settings.toml") << "[video\nsupersampling = 2\n";
  // An earlier rejected file already has the target name, so the move has to replace it; the
  // content check below tells the two apart.
  std::ofstream(dir / "bin" / "settings.toml.bad") << "older";
  ChildRun r = run({"--headless"}, 4000, "veldrun runtime: executing");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Settings file ignored: settings.toml has a TOML syntax error"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("The broken file was preserved as:\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "bin" / "settings.toml"));
  EXPECT_EQ(slurp(dir / "bin" / "settings.toml.bad"), "[video\nsupersampling = 2\n");
  EXPECT_EQ(r.out.find("supersampling"), std::string::npos) << "nothing of the file applies";
}

TEST_F(ProgramDir, TitleGameOptionsAreArmedInTheStateDirectory) {
  add_bios();
  fs::path bin = dir / "bin";
  // Only the id and the file names matter to this test: the id becomes the name of the options
  // file, and the executable and seeds files are created next.
  std::ofstream(bin / "game.toml") << "[game]\nname = \"T\"\nid = \"TEST-00001\"\nexe = \"MAIN.EXE\"\n"
                                      "[recompiler]\nout_dir = \"gen\"\nout_stem = \"t\"\nseeds = \"seeds.txt\"\n";
  std::ofstream(bin / "seeds.txt");
  // A PS-X EXE header (load address 0x80010000) and one empty page.
  std::string exe_image(4096, '\0');
  exe_image.replace(0, 8, "PS-X EXE");
  // Four little-endian words from offset 0x10: entry point 0x80010000, a zero, load address
  // 0x80010000 and size 0x800.
  const unsigned char words[] = {0x00, 0x00, 0x01, 0x80, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0x80, 0x00, 0x08, 0, 0};
  exe_image.replace(0x10, sizeof words, (const char*)words, sizeof words);
  std::ofstream(bin / "MAIN.EXE", std::ios::binary) << exe_image;
  // The single option here is the one field counted in the message below.
  std::ofstream(bin / "game_options.toml") << "[[option]]\nname = \"difficulty\"\naddr = \"0x800A0010\"\nsize = 1\n";
  ChildRun r = run({"--headless", "--memcard-dir", "st", "--bios", (bin / "bios" / "openbios.bin").string()}, 20000,
                   "veldrun runtime: executing");
  EXPECT_EQ(r.status, 0) << r.err;
  // The relative name st is expected under the program's folder, not under work, where the child
  // was started.
  fs::path st = (bin / "st").lexically_normal();
  EXPECT_NE(r.out.find("veldrun: CLI writable-state directory = " + st.string() + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("veldrun: game options persistence armed (1 field(s)) -> " + (st / "TEST-00001.options").string() +
                       "\n"),
            std::string::npos)
      << r.out;
}

TEST_F(ProgramDir, WindowFailureEndsWithStatusOne) {
  add_bios();
  // SDL refuses a driver name it does not know, which makes initialisation fail on any machine,
  // with or without a display.
  setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
  ChildRun r = run({"--hidden-window"}, 20000);
  unsetenv("SDL_VIDEODRIVER");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("SDL_Init failed: "), std::string::npos) << r.err;
}

}  // namespace
