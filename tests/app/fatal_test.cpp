// The fatal stop, the crash handlers and the run report, in child processes
// (death tests) that write their report into a scratch working directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/fatal.h"
#include "runtime/core/cpu_context.h"

namespace fs = std::filesystem;

namespace {

class RunReport : public testing::Test {
 protected:
  fs::path dir, old;
  void SetUp() override {
    testing::FLAGS_gtest_death_test_style = "fast";
    old = fs::current_path();
    dir = fs::temp_directory_path() / ("veldrun_report_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  void TearDown() override {
    fs::current_path(old);
    fs::remove_all(dir);
  }
  std::string report() {
    std::ifstream f(dir / "psx_last_run_report.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The report must be JSON: Python's parser is the judge.
  bool parses(const std::string& text) {
    std::ofstream(dir / "r.json") << text;
    std::string cmd = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + (dir / "r.json").string();
    return system(cmd.c_str()) == 0;
  }
};

TEST_F(RunReport, FatalWithoutTextRecordsPlaceholderAndExitsOne) {
  EXPECT_EXIT(
      {
        app_install_crash_handlers();
        app_fatal(nullptr);
      },
      testing::ExitedWithCode(1), "");
  std::string r = report();
  EXPECT_NE(r.find("\"reason\": \"(fatal)\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"cpu\": null,"), std::string::npos);
  EXPECT_TRUE(parses(r)) << r;
}

TEST_F(RunReport, QuitSignalThenNormalExitWritesAtexitReport) {
  EXPECT_EXIT(
      {
        app_install_crash_handlers();
        raise(SIGTERM);
        // The handler only records the request; the program leaves normally.
        exit(app_quit_requested() == APP_EXIT_SIGTERM ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
  std::string r = report();
  EXPECT_NE(r.find("\"reason\": \"atexit\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"exit_origin\": \"signal_sigterm\""), std::string::npos) << r;
  EXPECT_TRUE(parses(r)) << r;
}

TEST_F(RunReport, InvalidAccessWritesFaultAndGuestRegisters) {
  EXPECT_EXIT(
      {
        app_install_crash_handlers();
        static CpuContext cpu;
        cpu.pc = 0x80012345;
        cpu.gpr[31] = 0x80010000;
        app_report_cpu = &cpu;
        volatile int* bad = (volatile int*)(uintptr_t)0x10;
        *bad = 1;
      },
      testing::KilledBySignal(SIGSEGV), "");
  std::string r = report();
  EXPECT_NE(r.find("\"reason\": \"signal_11\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"seh\": {"), std::string::npos) << r;
  EXPECT_NE(r.find("\"access\": \"write\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"fault_addr\": \"0x0000000000000010\""), std::string::npos) << r;
  // The crash was in this program's code: the scan and the native stack find it.
  EXPECT_NE(r.find("\"stack_scan\": [\n      {\"module\": "), std::string::npos) << r;
  EXPECT_EQ(r.find("\"native_stack\": null"), std::string::npos) << r;
  EXPECT_NE(r.find("\"dirty_block_tail\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"pc\": \"0x80012345\""), std::string::npos) << r;
  EXPECT_TRUE(parses(r)) << r;
}

TEST_F(RunReport, ReasonIsEscaped) {
  app_set_exit_origin("quit_command");
  app_write_run_report("bad \"quote\" and \\ slash\n", nullptr);
  std::string r = report();
  EXPECT_NE(r.find("\"reason\": \"bad \\\"quote\\\" and \\\\ slash\""), std::string::npos) << r;
  EXPECT_TRUE(parses(r)) << r;
}

}  // namespace
