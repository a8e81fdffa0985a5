/*
 * Checks how command-line arguments, environment variables and the port ini turn into settings.
 * The argument tests go through parse, which resets the global mode flags and runs app_parse_args
 * on a list led by a program name. They set and clear PSX variables in the test process itself, so
 * each test first removes the ones it depends on or cleans up after itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_args.h"
#include "app/fatal.h"

namespace {


// The program's arguments live for the whole run, and the parse keeps
// pointers into them: so do these.
AppArgs parse(std::vector<std::string> list) {
  // A deque does not move its elements when it grows at the end, so pointers handed out by earlier
  // calls stay valid; a vector could move the strings.
  static std::deque<std::string> kept;
  list.insert(list.begin(), "veldrun");
  std::vector<char*> argv;
  for (auto& s : list) argv.push_back(kept.emplace_back(s).data());
  argv.push_back(nullptr);
  // These flags are globals that would otherwise carry over from one parse to the next.
  app_headless = app_headless_opengl = app_hidden_window = 0;
  AppArgs a;
  app_parse_args((int)list.size(), argv.data(), &a);
  return a;
}

TEST(AppArgs, BiosSelection) {
  unsetenv("PSX_HEADLESS");
  AppArgs a = parse({"--bios"});
  EXPECT_STREQ(a.bios_path, "bios/OpenBIOS.BIN") << "--bios as the last argument is skipped";
  EXPECT_EQ(a.bios_given, 0);

  // An explicit --bios replaces a positional path given before it; the next case shows that a
  // positional path after it is refused with a message.
  a = parse({"first.bin", "--bios", "second.bin"});
  EXPECT_STREQ(a.bios_path, "second.bin");

  testing::internal::CaptureStderr();
  a = parse({"--bios", "chosen.bin", "stray.bin"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(a.bios_path, "chosen.bin");
  EXPECT_EQ(err, "veldrun: ignoring unexpected positional argument after BIOS selection: stray.bin\n");

  a = parse({""});
  EXPECT_STREQ(a.bios_path, "") << "an empty argument is positional";
  EXPECT_EQ(a.bios_given, 1);
}

TEST(AppArgs, OptionsAndValues) {
  unsetenv("PSX_HEADLESS");
  struct Case {
    std::vector<std::string> argv;
    int renderer;
  } cases[] = {
      {{"--renderer", "software"}, 0}, {{"--renderer", "opengl"}, 1}, {{"--renderer", "vulkan"}, 2},
      {{"--renderer", "metal"}, -1},   {{"--renderer"}, -1},
  };
  for (auto& c : cases) {
    AppArgs a = parse(c.argv);
    EXPECT_EQ(a.renderer_request, c.renderer) << c.argv.back();
    EXPECT_EQ(a.bios_given, 0) << "an unknown renderer value is not positional";
  }
  // --headless-opengl is expected to set app_headless as well, and the unknown --what must not be
  // taken for a BIOS path.
  AppArgs a = parse({"--headless-opengl", "--hidden-window", "--what", "--launcher"});
  EXPECT_EQ(app_headless, 1);
  EXPECT_EQ(app_headless_opengl, 1);
  EXPECT_EQ(app_hidden_window, 1);
  EXPECT_EQ(a.bios_given, 0);
}

TEST(AppArgs, PsxHeadlessOnlyTurnsOn) {
  // Empty text and text beginning with 0 leave headless mode off, even "0yes".
  const char* values[] = {"", "0", "0yes", "1", "yes"};
  int expect[] = {0, 0, 0, 1, 1};
  for (int i = 0; i < 5; i++) {
    setenv("PSX_HEADLESS", values[i], 1);
    parse({});
    EXPECT_EQ(app_headless, expect[i]) << "'" << values[i] << "'";
  }
  unsetenv("PSX_HEADLESS");
}

TEST(AppArgs, SplitDiscPathIsJoinedWhenItExists) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("veldrun_args_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string joined = (dir / "my game disc.cue").string();
  std::ofstream(joined) << "x";
  std::string first = (dir / "my").string();
  // The path contains spaces and arrives as three arguments, as it would from an unquoted shell
  // command; the file created above is what allows the parts to be joined.
  AppArgs a = parse({"--disc", first, "game", "disc.cue", "--headless"});
  EXPECT_EQ(std::string(a.disc_path), joined);
  EXPECT_EQ(app_headless, 1) << "the option after the joined path is read";
  fs::remove_all(dir);
}

TEST(AppArgs, Netplay) {
  for (const char* v : {"PSX_NETPLAY", "PSX_NET_DELAY", "PSX_NET_TRANSPORT", "PSX_NET_PEER"}) unsetenv(v);
  AppArgs a = parse({});
  EXPECT_EQ(a.netplay.enabled, 0);
  EXPECT_EQ(a.netplay.slots, 2);
  EXPECT_EQ(a.netplay.input_player, -1);
  EXPECT_EQ(a.netplay.input_delay, 2);
  EXPECT_EQ(a.netplay.prediction, 4);
  EXPECT_EQ(a.netplay.session_id, 1u);
  EXPECT_STREQ(a.netplay.bind_addr, "0.0.0.0:7777");
  EXPECT_STREQ(a.netplay.peer_addr, "");

  // The transport name is case-sensitive: "Lan" gives the default 0, "lan" gives 2.
  setenv("PSX_NET_TRANSPORT", "Lan", 1);
  EXPECT_EQ(parse({}).netplay.transport, 0);
  setenv("PSX_NET_TRANSPORT", "lan", 1);
  EXPECT_EQ(parse({}).netplay.transport, 2);
  unsetenv("PSX_NET_TRANSPORT");

  setenv("PSX_NET_DELAY", "5", 1);
  a = parse({"--net-delay", "7"});
  EXPECT_EQ(a.netplay.input_delay, 7) << "the command line beats the environment";
  EXPECT_EQ(a.netplay.enabled, 1);
  unsetenv("PSX_NET_DELAY");

  std::string peer(100, 'p');
  a = parse({"--net-peer", peer});
  // Peer addresses are cut to 63 characters, here from 100.
  EXPECT_EQ(std::string(a.netplay.peer_addr), std::string(63, 'p'));
}

}  // namespace

#include "app/host_services.h"
#include "runtime/config/port_ini.h"

TEST(PortIniInt, WholeTextInRangeOrDefault) {
  // The default 7 marks rejected text: a value below -1, one above 32767, trailing letters or
  // nothing at all. Leading space is accepted.
  struct Case {
    const char* text;
    int expect;
  } cases[] = {{"1280", 1280}, {"-1", -1}, {"32767", 32767}, {"40000", 7}, {"12abc", 7},
               {"", 7},        {"-2", 7},  {" 5", 5}};
  for (auto& c : cases) {
    g_port_ini.values["width"] = c.text;
    EXPECT_EQ(app_port_ini_int("width", 7), c.expect) << "'" << c.text << "'";
  }
  // Clearing the shared map tests a missing key and leaves nothing behind for other tests.
  g_port_ini.values.clear();
  EXPECT_EQ(app_port_ini_int("width", 9), 9);
}
