// The render-pass, stereo and OpenXR commands: every reply is one valid JSON
// object; argument errors, the forced refusal, the last failure before and
// after a refused pass, and the OpenXR front end without a runtime.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "debug/dbg.h"
#include "debug/dbg_internal.h"
#include "gpu/gl/gl_pass.h"
#include "present/openxr.h"
#include "present/render_pass.h"

namespace {
// Runs render-pass, stereo and OpenXR requests through the real command table and checks the
// replies both as exact text and as well-formed JSON. A small recursive reader walks each reply
// with one shared index and accepts it only if a single value fills the line. The fixture resets
// the pass, refusal and OpenXR state around each test and supplies a temporary output folder,
// which the dump commands need because they refuse paths outside it.
std::string run(const std::string& line) {
  g_dbg.table = dbg_commands;
  dbg_reply_begin();
  dbg_run_request(line.c_str());
  // The id is read from the same request line, with 0 when it is absent, and goes in when the
  // reply is closed, after the handler has run.
  dbg_reply_end(dbg_arg_int(line.c_str(), "id", 0));
  return g_dbg_reply.length ? std::string(g_dbg_reply.data, g_dbg_reply.length) : std::string();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A strict JSON reader that only says whether the text is one value.
struct Json {
  // Holds a reference, not a copy, so the text must outlive the reader. Reading s[i] at the very
  // end is defined for a const string and gives a zero character, which matches none of the
  // expected ones.
  const std::string& s;
  size_t i = 0;
  void ws() {
    while (i < s.size() && isspace((unsigned char)s[i])) i++;
  }
  // Moves the index only on a full match.
  bool lit(const char* t) {
    size_t n = strlen(t);
    if (s.compare(i, n, t) != 0) return false;
    i += n;
    return true;
  }
  // Expects the index on the opening quote and leaves it just past the closing one. Raw control
  // characters below 0x20 are refused, and a backslash must be followed by a known escape letter
  // or by u and four hex digits. Text that ends before the closing quote fails.
  bool str() {
    if (s[i] != '"') return false;
    for (i++; i < s.size(); i++) {
      unsigned char c = (unsigned char)s[i];
      if (c == '"') {
        i++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        i++;
        if (i >= s.size()) return false;
        if (s[i] == 'u') {
          for (int k = 0; k < 4; k++)
            if (++i >= s.size() || !isxdigit((unsigned char)s[i])) return false;
        } else if (!strchr("\"\\/bfnrt", s[i])) {
          return false;
        }
      }
    }
    return false;
  }
  // Takes the longest run of number characters and requires it to end in a digit. So 0.0 passes,
  // while a lone minus sign fails, as does -inf, where the run stops after the sign.
  bool num() {
    size_t st = i;
    if (s[i] == '-') i++;
    while (i < s.size() && (isdigit((unsigned char)s[i]) || s[i] == '.' || s[i] == 'e' || s[i] == 'E' ||
                            s[i] == '+' || s[i] == '-'))
      i++;
    return i > st && isdigit((unsigned char)s[i - 1]);
  }
  // Skips leading space, reads one value and leaves the index just after it, calling itself for
  // members and elements. For {"a":[1]} it reads the key and colon, enters the array, reads 1,
  // then closes the bracket and the brace in turn.
  bool value() {
    ws();
    if (i >= s.size()) return false;
    char c = s[i];
    bool ok;
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      i++;
      ws();
      // Empty containers are settled here because the loop below demands a member. That is also
      // why [1,] fails: after the comma a value must follow, and a bracket is none.
      if (s[i] == close) {
        i++;
        return true;
      }
      for (;;) {
        if (close == '}') {
          ws();
          if (!str()) return false;
          ws();
          if (s[i++] != ':') return false;
        }
        if (!value()) return false;
        ws();
        if (s[i] == ',') {
          i++;
          continue;
        }
        if (s[i] != close) return false;
        i++;
        return true;
      }
    }
    if (c == '"') ok = str();
    else if (c == 't') ok = lit("true");
    else if (c == 'f') ok = lit("false");
    else if (c == 'n') ok = lit("null");
    else ok = num();
    return ok;
  }
};
// The reply must end in a newline and hold no other. After the value only space may remain, so a
// second object on the same line is refused.
bool one_json_line(const std::string& reply) {
  if (reply.empty() || reply.back() != '\n') return false;
  const std::string body = reply.substr(0, reply.size() - 1);
  if (body.find('\n') != std::string::npos) return false;
  Json j{body};
  if (!j.value()) return false;
  j.ws();
  return j.i == body.size();
}

struct RenderPassCommands : ::testing::Test {
  // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
  // string literal.
  char dir[64] = "/tmp/veldrun-rp-XXXXXX";
  void SetUp() override {
    // A failed assertion leaves SetUp at once, so the output folder is not set to a name that was
    // never created.
    ASSERT_NE(mkdtemp(dir), nullptr);
    dbg_set_output_dir(dir);  // dump folders are made inside it
    render_pass_reset();
    pass_force_refuse(0);
    openxr_reset();
  }
  void TearDown() override {
    pass_force_refuse(0);
    render_pass_reset();
    dbg_set_output_dir("");
    const std::string d = dir;
    // rmdir removes only empty folders, so the subfolders go before their parent. The results are
    // ignored, since a test may have created neither.
    for (const char* sub : {"/passes", "/pairs"}) rmdir((d + sub).c_str());
    rmdir(dir);
  }
};
}  // namespace

TEST_F(RenderPassCommands, EveryReplyIsOneJsonObject) {
  const char* lines[] = {
      R"({"id":1,"cmd":"render_pass_stats"})",        R"({"id":2,"cmd":"render_pass_dump","path":"passes"})",
      R"({"id":3,"cmd":"render_pass_refuse","on":0})", R"({"id":4,"cmd":"stereo_stats"})",
      R"({"id":5,"cmd":"stereo_dump","path":"pairs","count":3})", R"({"id":6,"cmd":"openxr_stats"})",
      R"({"id":7,"cmd":"openxr_views"})",             R"({"id":8,"cmd":"openxr_control","recenter":1})",
      R"({"id":9,"cmd":"openxr_input"})",             R"({"id":10,"cmd":"openxr_hands"})",
  };
  for (const char* line : lines) {
    const std::string r = run(line);
    EXPECT_TRUE(one_json_line(r)) << line << "\n" << r;
    EXPECT_TRUE(has(r, "\"ok\":true")) << r;
  }
}

TEST_F(RenderPassCommands, LastFailureIsNullUntilAPassIsRefused) {
  std::string r = run(R"({"id":1,"cmd":"render_pass_stats"})");
  EXPECT_TRUE(has(r, "\"last_failure\":null")) << r;
  EXPECT_TRUE(has(r, "\"last_abort_detail\":\"\"")) << r;
  // The first field comes back as struct_size 15 in the failure record. The rectangle there stays
  // all zero, although 8 by 8 was passed.
  RenderPassArgs bad{15, 100, 0, 0, 8, 8};
  EXPECT_EQ(render_pass_run_any(nullptr, &bad, nullptr, nullptr), 0);
  r = run(R"({"id":2,"cmd":"render_pass_stats"})");
  EXPECT_TRUE(one_json_line(r)) << r;
  // The counters were reset in SetUp, so this refused call is attempt 1.
  EXPECT_TRUE(has(r, "\"last_failure\":{\"reason\":\"arguments\",\"attempt\":1,")) << r;
  EXPECT_TRUE(has(r, "\"struct_size\":15,\"rect\":{\"x\":0,\"y\":0,\"w\":0,\"h\":0},\"gl\":{\"reason\":\"\"")) << r;
  EXPECT_TRUE(has(r, "\"pass_attempts\":1,\"argument_refused\":1,")) << r;
}

TEST_F(RenderPassCommands, RefuseDumpAndArgumentErrors) {
  // With no "on" argument the command turns the forced refusal on. TearDown clears it again.
  std::string r = run(R"({"id":1,"cmd":"render_pass_refuse"})");
  EXPECT_TRUE(has(r, "\"on\":1,\"status\":")) << r;
  EXPECT_FALSE(has(r, "\"status\":0}")) << r;
  EXPECT_EQ(pass_forced_refusal(), 1);
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"id":2,"cmd":"render_pass_dump"})", "{\"id\":2,\"ok\":false,\"error\":\"missing path\"}\n"},
      {R"({"id":3,"cmd":"render_pass_dump","path":"/tmp/p","count":0})", "{\"id\":3,\"ok\":true,\"count\":0}\n"},
      {R"({"id":8,"cmd":"render_pass_dump","path":"/etc/passes","count":2})",
       "{\"id\":8,\"ok\":false,\"error\":\"path outside the state directory\"}\n"},
      {R"({"id":9,"cmd":"stereo_dump","path":"../pairs","count":2})",
       "{\"id\":9,\"ok\":false,\"error\":\"path outside the state directory\"}\n"},
      {R"({"id":4,"cmd":"stereo_dump","path":"/tmp/p","count":0})",
       "{\"id\":4,\"ok\":false,\"error\":\"count must be 1..100\"}\n"},
      {R"({"id":5,"cmd":"stereo_dump","count":0})", "{\"id\":5,\"ok\":false,\"error\":\"missing path\"}\n"},
      {R"({"id":6,"cmd":"stereo_dump","path":"/tmp/p","count":101})",
       "{\"id\":6,\"ok\":false,\"error\":\"count must be 1..100\"}\n"},
      {R"({"id":7,"cmd":"stereo_dump","path":"pairs","count":100})", "{\"id\":7,\"ok\":true,\"count\":100}\n"},
  };
  // The rows also fix the order of the checks in stereo_dump. Without a path and with count 0 the
  // missing path is reported, and with a path outside the folder and count 0 the count is. The
  // bounds are tried on both sides, with 0 and 101 refused and 100 accepted. For render_pass_dump
  // a count of 0 is valid and is answered before the folder matters.
  for (const Case& c : cases) EXPECT_EQ(run(c.line), c.want) << c.line;
}

TEST_F(RenderPassCommands, OpenXrWithoutARuntime) {
  std::string r = run(R"({"id":1,"cmd":"openxr_stats"})");
  EXPECT_TRUE(has(r, "\"stage\":\"off\"")) << r;
  EXPECT_EQ(run(R"({"id":2,"cmd":"openxr_control","enable":1})"),
            "{\"id\":2,\"ok\":false,\"error\":\"OpenXR enable refused (not compiled or rendering)\"}\n");
  // Switching off succeeds where switching on was refused, and the stage then reads "not_compiled"
  // instead of "off".
  r = run(R"({"id":3,"cmd":"openxr_control","enable":0})");
  EXPECT_TRUE(has(r, "\"compiled\":0,\"enabled\":0,")) << r;
  EXPECT_TRUE(has(r, "\"stage\":\"not_compiled\"")) << r;
  r = run(R"({"id":4,"cmd":"openxr_hands"})");
  // This is the largest unsigned 32-bit value, reported as the age when no runtime has delivered
  // hand data.
  EXPECT_TRUE(has(r, "\"age_ms\":4294967295")) << r;
  r = run(R"({"id":5,"cmd":"openxr_input"})");
  EXPECT_TRUE(has(r, "\"p1_source\":0}")) << r;
}

TEST_F(RenderPassCommands, StereoStatsListsCaptures) {
  // The fixture does not reset the stereo state, so the test does so at both ends.
  stereo_reset();
  // Two captures are armed but only one pair is published, so one is still outstanding until the
  // final reset.
  stereo_dump_arm("/tmp/pairs", 2);
  const int32_t view[2][3] = {{-3, 0, 0}, {3, 0, 0}};
  // Both eyes are marked with the same 16 by 8 size before publishing, and that size is what the
  // capture reports.
  stereo_stage_mark(0, 16, 8, 0, 0);
  stereo_stage_mark(1, 16, 8, 0, 0);
  // An assertion, because the checks that follow mean nothing without a published pair.
  ASSERT_TRUE(stereo_publish(7, 99, view));
  const std::string r = run(R"({"id":1,"cmd":"stereo_stats"})");
  EXPECT_TRUE(one_json_line(r)) << r;
  EXPECT_TRUE(has(r, "\"captures\":[{\"pair_id\":7,\"guest_cycle\":99,\"width\":16,\"height\":8,\"left_eye\":0,"
                     "\"right_eye\":1,\"view_offset\":[[-3,0,0],[3,0,0]]}]}"))
      << r;
  EXPECT_TRUE(has(r, "\"published\":{\"valid\":1,\"pair_id\":7,")) << r;
  EXPECT_TRUE(has(r, "\"last_failure\":\"\"")) << r;
  stereo_reset();
}
