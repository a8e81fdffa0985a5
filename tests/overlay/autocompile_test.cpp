// The compile pipeline: command checks, the child run with its output
// protocol, failure accounting and back-off, and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "overlay/autocompile.h"
#include "overlay/native_modules.h"
#include "overlay/overlay.h"
#include "platform/clock.h"
#include "tests/overlay/overlay_test_support.h"

namespace fs = std::filesystem;

namespace {

// Exercises the overlay compile pipeline, from pure text helpers to real child processes started
// through sh. run_once configures a command, starts it and keeps calling the service function
// until the run ends; the tests then search the status JSON for counters and captured output.
// Pipeline state is global, so the fixture resets it after each test and run_once resets it before
// each run. The result line protocol decides success together with the exit code.
std::string status() {
  char buf[8192];
  overlay_autocompile_status_json(buf, sizeof buf);
  return buf;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A killed process whose parent died waits as a zombie until init reaps it.
bool process_is_zombie(int pid) {
  // The process name stands in parentheses and may itself contain one, so the last closing one is
  // sought. The state letter follows two characters on: in 123 (sh) Z the parenthesis is at 7 and
  // Z at 9.
  std::string stat = overlay_test_read("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Runs the command once to its end, serving as the frame loop would.
std::string run_once(const std::string& command, const std::string& work_dir) {
  // The reset zeroes the counters, so a fails count of 1 in the returned status belongs to this
  // run.
  overlay_autocompile_reset();
  overlay_autocompile_configure(command.c_str(), work_dir.c_str());
  EXPECT_EQ(overlay_autocompile_start_run(), 1);
  // Gives up after 2000 rounds of 5 ms, about ten seconds, so a stuck run fails the test and does
  // not hang it. The run moves forward through the service call.
  for (int i = 0; i < 2000 && overlay_autocompile_running(); i++) {
    overlay_autocompile_service();
    platform_sleep_ms(5);
  }
  EXPECT_FALSE(overlay_autocompile_running());
  return status();
}

class Autocompile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = overlay_test_temp_dir("ac");
  }
  // The timeout is put back because a test may have shortened it, and the pipeline is reset before
  // its working directory is deleted.
  void TearDown() override {
    overlay_autocompile_set_run_timeout_ms(OVERLAY_RUN_TIMEOUT_MS);
    overlay_autocompile_reset();
    fs::remove_all(dir_);
  }
  std::string dir_;
};

}  // namespace

TEST(AutocompileText, CommandSplitting) {
  // Quotes are dropped and keep blanks and semicolons inside one word; quoted text joins the
  // letters touching it, so one row yields ab cd. Runs of blanks separate words without creating
  // empty ones.
  const struct {
    const char* command;
    std::vector<std::string> words;
  } cases[] = {
      {"python3 a.py --x 1", {"python3", "a.py", "--x", "1"}},
      {"\"/opt/my tools/python3\" \"a b.py\"", {"/opt/my tools/python3", "a b.py"}},
      {"  sh   -c \"echo hi; exit 0\"  ", {"sh", "-c", "echo hi; exit 0"}},
      {"a\"b c\"d", {"ab cd"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_split_command(c.command), c.words) << c.command;
}

TEST(AutocompileText, ResultLineGrammar) {
  // The line must start at column 0 with three decimal counts, after which further fields need
  // both a key and a number. 99999999999 is refused because it exceeds the 32-bit maximum of
  // 4294967295.
  const struct {
    const char* line;
    int ok;
  } cases[] = {
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=2", 1},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=2 elapsed_ms=120", 1},
      {"PSX_SHARD_RESULT ok=3 failed=1 skipped=2\t mods_2=7 \r", 1},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=2 done", 0},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=2 x=", 0},
      {"PSX_SHARD_RESULT ok=3 failed=0 skipped=2 =5", 0},
      {"PSX_SHARD_RESULT ok=3 failed=0", 0},
      {"PSX_SHARD_RESULT ok=x failed=0 skipped=0", 0},
      {" PSX_SHARD_RESULT ok=1 failed=0 skipped=0", 0},
      {"PSX_SHARD_RESULT ok=99999999999 failed=0 skipped=0", 0},
  };
  for (const auto& c : cases) {
    uint32_t ok = 0, failed = 0, skipped = 0;
    EXPECT_EQ(overlay_parse_result_line(c.line, &ok, &failed, &skipped), c.ok) << c.line;
  }
  uint32_t ok = 0, failed = 0, skipped = 0;
  ASSERT_TRUE(overlay_parse_result_line("PSX_SHARD_RESULT ok=3 failed=1 skipped=2", &ok, &failed, &skipped));
  EXPECT_EQ(ok, 3u);
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(skipped, 2u);
}

TEST(AutocompileText, JsonEscapeAndBackendNames) {
  char out[64];
  const char in[] = "a\"b\\c\td\ne\rf\x01\xc3";
  // The length leaves out the terminator. Tab and newline become short escapes, the carriage
  // return vanishes, and the control byte and the byte above ASCII turn into four-digit escapes.
  overlay_autocompile_json_escape(in, sizeof in - 1, out, sizeof out);
  EXPECT_STREQ(out, "a\\\"b\\\\c\\td\\nef\\u0001\\u00c3");
  // Escaping stops when fewer than 8 bytes of room remain.
  overlay_autocompile_json_escape("abcdefghij", 10, out, 10);
  EXPECT_STREQ(out, "abc");
  EXPECT_STREQ(overlay_backend_name(1), "gcc");
  EXPECT_STREQ(overlay_backend_name(3), "tcc");
  EXPECT_STREQ(overlay_backend_name(4), "auto-no-gcc");
  EXPECT_STREQ(overlay_backend_name(0), "auto");
}

TEST(AutocompileText, BackendResolution) {
  unsetenv("PSX_OVERLAY_BACKEND");
  // A recognised environment value overrides the setting, and bogus is ignored. Plain auto picks
  // gcc when the toolchain is there and tcc when it is not.
  const struct {
    const char* setting;
    const char* env;
    int gcc;
    int kind;
    const char* text;
  } cases[] = {
      {"tcc", nullptr, 1, OVERLAY_BACKEND_TCC, "want=tcc effective=tcc (gcc_toolchain=1)"},
      {"", nullptr, 1, OVERLAY_BACKEND_GCC, "want=auto effective=gcc"},
      {"auto", nullptr, 0, OVERLAY_BACKEND_TCC, "want=auto effective=tcc (gcc_toolchain=0)"},
      {"auto-no-gcc", nullptr, 1, OVERLAY_BACKEND_TCC, "want=auto-no-gcc effective=tcc"},
      {"gcc", "tcc", 1, OVERLAY_BACKEND_TCC, "want=tcc effective=tcc"},
      {"tcc", "auto", 1, OVERLAY_BACKEND_GCC, "want=auto effective=gcc"},
      {"tcc", "bogus", 1, OVERLAY_BACKEND_TCC, "want=tcc"},
  };
  for (const auto& c : cases) {
    if (c.env) setenv("PSX_OVERLAY_BACKEND", c.env, 1);
    else unsetenv("PSX_OVERLAY_BACKEND");
    EXPECT_EQ(overlay_autocompile_resolve_backend(c.setting, c.gcc), c.kind) << c.setting;
    EXPECT_TRUE(has(overlay_autocompile_backend_text(), c.text)) << overlay_autocompile_backend_text();
  }
  unsetenv("PSX_OVERLAY_BACKEND");
}

TEST_F(Autocompile, CommandLengthLimit) {
  // The word true and its blank take five characters, so the padding brings the command to exactly
  // the limit. One more character must disable it.
  std::string ok_cmd = "true " + std::string(OVERLAY_COMMAND_MAX - 5, 'x');
  overlay_autocompile_configure(ok_cmd.c_str(), nullptr);
  EXPECT_EQ(overlay_autocompile_configured(), 1);
  overlay_autocompile_reset();
  testing::internal::CaptureStderr();
  overlay_autocompile_configure((ok_cmd + "x").c_str(), nullptr);
  EXPECT_TRUE(has(testing::internal::GetCapturedStderr(),
                  "overlay autocompile command is 8192 chars, over the 8191-char limit; autocompile DISABLED."));
  EXPECT_EQ(overlay_autocompile_configured(), 0);
  EXPECT_EQ(overlay_autocompile_start_run(), 0);
}

TEST_F(Autocompile, MissingInterpreterAndToolPathsAreDegradedReasons) {
  testing::internal::CaptureStdout();
  // The tool path is relative, and the expected message shows it resolved against the working
  // directory passed here.
  overlay_autocompile_configure("no-such-python-veldrun x.py --recompiler=tools/none", dir_.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(out, "overlay autocompile interpreter 'no-such-python-veldrun' does not resolve on PATH \u2014 every "
                       "compile run will fail."));
  EXPECT_TRUE(has(out, "overlay autocompile --recompiler \"tools/none\" does not exist (resolved to \"" + dir_ +
                           "/tools/none\")"));
  // The first reason wins; the command stays configured.
  EXPECT_TRUE(has(overlay_autocompile_degraded_reason(), "does not resolve on PATH"));
  EXPECT_EQ(overlay_autocompile_configured(), 1);
  // Its runs fail and leave the output of the failed start.
  overlay_autocompile_reset();
  std::string s = run_once("no-such-python-veldrun x.py", dir_);
  EXPECT_TRUE(has(s, "\"fails\":1")) << s;
  EXPECT_TRUE(has(s, "cannot start no-such-python-veldrun")) << s;
}

TEST_F(Autocompile, SuccessfulRunSeesTheResultAndTheEnvironment) {
  // The shell in the child expands the variables, so the echoed values show the environment the
  // pipeline gave it.
  std::string s = run_once(
      "sh -c \"pwd; echo abi=$PSX_OVERLAY_ARCH_ABI live=$PSX_OVERLAY_LIVE_AUTOCOMPILE; "
      "echo PSX_SHARD_RESULT ok=2 failed=0 skipped=1 elapsed_ms=5\"",
      dir_);
  EXPECT_TRUE(has(s, "\"state\":\"idle\",\"runs\":1,\"fails\":0")) << s;
  EXPECT_TRUE(has(s, "\"last_exit\":0,\"consecutive_fails\":0,\"retry_ms\":0,\"shard_ok\":2,\"shard_fail\":0,"
                     "\"shard_skipped\":1"))
      << s;
  EXPECT_TRUE(has(s, "\"shard_result_seen\":1")) << s;
  EXPECT_TRUE(has(s, "abi=linux-x64 live=1")) << s;
  // Compared in canonical form because the temporary path may contain symbolic links that pwd
  // resolves.
  EXPECT_TRUE(has(s, fs::canonical(dir_).string())) << s;  // the working directory
}

TEST_F(Autocompile, PublishedModulesAreLoadedAndInstalledOneAtATime) {
  // Two real modules under the cache root (only such files are ever loaded).
  overlay_native_reset_for_test();
  overlay_native_init(dir_.c_str(), "GAME", 0);
  const std::string a = dir_ + "/80100000_00000001.so", b = dir_ + "/80100000_00000002.so";
  for (const std::string& lib : {a, b}) {
    // Both files get the same module bytes and differ in name alone, yet they must count as two
    // candidates.
    overlay_test_write(lib, overlay_test_read(NATIVE_FIXTURE_good));
    // Cuts the three characters of .so, so each module's ranges file lies beside it under the same
    // stem.
    overlay_test_write(lib.substr(0, lib.size() - 3) + ".ranges", "F 80100000 0\nR 80100000 8\n");
  }
  std::string s = run_once("sh -c \"echo PSX_SHARD_PUBLISHED " + a + "; echo PSX_SHARD_PUBLISHED " + b +
                               "; echo PSX_SHARD_RESULT ok=2 failed=0 skipped=0\"",
                           dir_);
  EXPECT_EQ(overlay_candidate_count(), 2) << overlay_last_message();
  EXPECT_TRUE(has(s, "\"fails\":0")) << s;
  // A high-water mark of 1 after two publications shows that no two modules were ever ready at
  // once.
  EXPECT_TRUE(has(s, "\"publish_ready_highwater\":1,\"publish_preparing\":0,\"publish_prepare_count\":2,"
                     "\"publish_prepare_fail\":0"))
      << s;
  // A publication that cannot be loaded fails the run after three attempts.
  s = run_once("sh -c \"echo PSX_SHARD_PUBLISHED " + dir_ + "/missing.so; echo PSX_SHARD_RESULT ok=1 failed=0 skipped=0\"",
               dir_);
  EXPECT_TRUE(has(s, "\"fails\":1")) << s;
  // Three attempts are one first try and two retries, then a single give-up, counted as one failed
  // preparation.
  EXPECT_TRUE(has(s, "\"publish_prepare_fail\":1,\"publish_prepare_retry\":2,\"publish_prepare_giveup\":1")) << s;
  // The native module state is global and would carry the two candidates into later tests.
  overlay_native_reset_for_test();
}

TEST_F(Autocompile, FailedRunsTable) {
  // Result lines of exactly 1,023 and 1,024 characters.
  const std::string head = "PSX_SHARD_RESULT ok=1 failed=0 skipped=0 x=";
  // Pads the last field with digits, so the line keeps its valid grammar at exactly 1023
  // characters.
  std::string pad1023 = head + std::string(1023 - head.size(), '1');
  ASSERT_EQ(pad1023.size(), 1023u);
  uint32_t a, b, c;
  // Proves that the long line parses on its own, so a failure with one more digit is due to length
  // alone.
  ASSERT_TRUE(overlay_parse_result_line(pad1023.c_str(), &a, &b, &c));
  // A run succeeds when it exits with 0, shows a valid result line with no failed shards and loses
  // no line. The failing rows each break one of these.
  const struct {
    std::string command;
    int failed;
    const char* seen;
  } cases[] = {
      {"sh -c \"echo PSX_SHARD_RESULT ok=1 failed=0 skipped=0; exit 1\"", 1, "\"last_exit\":1"},
      {"sh -c \"echo PSX_SHARD_RESULT ok=1 failed=0 skipped=0 done\"", 1, "\"shard_result_seen\":0"},
      {"sh -c \"echo PSX_SHARD_RESULT ok=1 failed=2 skipped=0\"", 1, "\"shard_fail_total\":2"},
      {"sh -c \"printf '%s\\n' '" + pad1023 + "'\"", 0, "\"shard_result_seen\":1"},
      // The dropped line fails the run even though the tail still shows a result.
      {"sh -c \"printf '%s\\n' '" + pad1023 + "1'\"", 1, "\"last_exit\":0"},
      {"sh -c \"echo ok\"", 1, "\"shard_result_seen\":0"},
  };
  for (const auto& t : cases) {
    std::string s = run_once(t.command, dir_);
    EXPECT_TRUE(has(s, t.failed ? "\"fails\":1" : "\"fails\":0")) << t.command.substr(0, 80) << "\n" << s;
    EXPECT_TRUE(has(s, t.seen)) << t.command.substr(0, 80) << "\n" << s;
  }
}

TEST_F(Autocompile, HangingChildIsKilledWithItsGroup) {
  // Long enough for the shell to start and write both pids on a busy machine.
  overlay_autocompile_set_run_timeout_ms(2000);
  std::string pids = dir_ + "/pids";
  // The shell writes the pid of its background sleep first and its own second, so the test can
  // check a grandchild as well as the direct child.
  std::string s = run_once("sh -c \"sleep 30 & echo $! > " + pids + "; echo $$ >> " + pids + "; sleep 30\"", dir_);
  EXPECT_TRUE(has(s, "\"fails\":1")) << s;
  // A killed child has no exit code of its own, so -1 is reported.
  EXPECT_TRUE(has(s, "\"last_exit\":-1")) << s;
  EXPECT_TRUE(has(s, "killed after the 2000 ms limit")) << s;
  std::string text = overlay_test_read(pids);
  int first = 0, second = 0;
  ASSERT_EQ(sscanf(text.c_str(), "%d %d", &first, &second), 2) << text;
  for (int pid : {first, second}) {
    bool gone = false;
    for (int i = 0; i < 100 && !gone; i++) {
      // Signal 0 delivers nothing and just asks whether the pid exists. A zombie still answers, so
      // it is accepted as gone by its state letter.
      gone = (kill(pid, 0) != 0 && errno == ESRCH) || process_is_zombie(pid);
      if (!gone) platform_sleep_ms(10);
    }
    EXPECT_TRUE(gone) << pid;
  }
}

TEST_F(Autocompile, ShutdownKillsARunningChild) {
  overlay_autocompile_configure("sh -c \"sleep 30\"", dir_.c_str());
  ASSERT_EQ(overlay_autocompile_start_run(), 1);
  EXPECT_EQ(overlay_autocompile_start_run(), 0);  // one run at a time
  uint64_t t0 = platform_clock_ms();
  overlay_autocompile_shutdown();
  // The child would sleep for 30 seconds, so finishing within 5 shows that it was killed and not
  // waited for.
  EXPECT_LT(platform_clock_ms() - t0, 5000u);
  EXPECT_FALSE(overlay_autocompile_running());
}

TEST_F(Autocompile, FourFailuresBackOffAndWarnOnce) {
  // The command is never run here; failures are reported directly, which keeps the test fast and
  // leaves the last exit at -1.
  overlay_autocompile_configure("true", dir_.c_str());
  // The delay doubles with each consecutive failure.
  const uint64_t expected[] = {1000, 2000, 4000, 8000};
  int warnings = 0;
  std::string printed;
  for (uint64_t delay : expected) {
    testing::internal::CaptureStdout();
    overlay_autocompile_note_failure();
    std::string out = testing::internal::GetCapturedStdout();
    warnings += has(out, "WARNING: overlay autocompile has failed");
    printed += out;
    std::string s = status();
    size_t at = s.find("\"retry_ms\":");
    ASSERT_NE(at, std::string::npos);
    // Eleven is the length of the key with its quotes and colon, so parsing starts at the number.
    uint64_t left = strtoull(s.c_str() + at + 11, nullptr, 10);
    EXPECT_LE(left, delay);
    // The remaining time may already have shrunk a little; up to 200 ms is allowed, so after the
    // first failure it must lie above 800 and at most at 1000.
    EXPECT_GT(left + 200, delay);
  }
  // The warning appears when the third failure is noted and the fourth does not repeat it. The
  // degraded reason keeps the count of 3 while consecutive_fails goes on to 4.
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(has(printed, "WARNING: overlay autocompile has failed 3 consecutive runs (last exit -1)"));
  EXPECT_TRUE(has(printed, "(no output captured)"));
  EXPECT_TRUE(has(status(), "\"consecutive_fails\":4"));
  EXPECT_TRUE(has(overlay_autocompile_degraded_reason(), "overlay autocompile failed 3 consecutive runs"));
  // While the back-off runs no run starts.
  EXPECT_EQ(overlay_autocompile_start_run(), 0);
}
