// Random request lines against the dispatcher: every reply must be one
// well-formed line, and nothing may crash (run under the sanitizers too).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "debug/dbg_internal.h"
#include "tests/debug/dbg_test_support.h"

namespace {

// A small JSON checker: one value, nothing after it but the final newline.
struct JsonCheck {
  const char* p;
  void ws() {
    while (*p == ' ') p++;
  }
  bool str() {
    if (*p != '"') return false;
    for (p++; *p && *p != '"'; p++) {
      if ((unsigned char)*p < 0x20) return false;
      if (*p == '\\' && !*++p) return false;
    }
    return *p++ == '"';
  }
  bool val() {
    ws();
    if (*p == '"') return str();
    if (*p == '{' || *p == '[') {
      char close = *p == '{' ? '}' : ']';
      bool obj = *p == '{';
      p++;
      ws();
      if (*p == close) return ++p, true;
      for (;;) {
        if (obj) {
          ws();
          if (!str()) return false;
          ws();
          if (*p++ != ':') return false;
        }
        if (!val()) return false;
        ws();
        if (*p == ',') {
          p++;
          continue;
        }
        return *p++ == close;
      }
    }
    const char* s = p;
    while (*p == '-' || *p == '.' || (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z')) p++;
    return p > s;
  }
};

bool one_json_line(const std::string& r) {
  if (r.empty()) return true;
  if (r.back() != '\n' || r.find('\n') != r.size() - 1) return false;
  JsonCheck c{r.c_str()};
  return c.val() && *c.p == '\n';
}

// A failure names its reason under "error" and nowhere else.
bool one_error_key(const std::string& r) {
  if (r.find("\"err\":") != std::string::npos) return false;
  return r.find("\"ok\":false") == std::string::npos || r.find("\"error\":\"") != std::string::npos;
}

}  // namespace

TEST(DebugFuzz, RandomRequestLines) {
  CpuContext cpu;
  dbg_test_machine(&cpu);
  std::string dir = dbg_test_temp_dir("fuzz");
  dbg_set_output_dir(dir.c_str());
  std::vector<std::string> names;
  for (const DbgCommand* c = dbg_commands; c->name; c++)
    if (std::string(c->name) != "quit" && std::string(c->name).find("screenshot") == std::string::npos)
      names.push_back(c->name);
  const char* keys[] = {"cmd", "id", "addr", "len", "val", "count", "x", "y", "w", "h", "path"};
  const char* values[] = {"0", "-1", "4096", "\"4096\"", "\"0x1F801070\"", "\"zz\"", "99999999999999999999",
                          "\"\"", "\"\\\"\"", "true", "{\"a\":[1,2]}", "\"\\u0000\"", "-2147483648", "\"0xFFFFFFFF\"",
                          "\"%s%n%s\"", "\"0x1FC00000\""};
  std::mt19937 rng(1234);
  auto pick = [&](int n) { return (int)(rng() % (uint32_t)n); };
  for (int iter = 0; iter < 50000; iter++) {
    std::string line;
    int kind = pick(4);
    if (kind == 0) {
      // Random bytes, any length up to the line limit.
      int n = pick(64);
      for (int i = 0; i < n; i++) line += (char)(1 + pick(255));
    } else {
      line = "{";
      int fields = pick(6);
      bool with_cmd = kind != 3;
      if (with_cmd) line += "\"cmd\":\"" + names[(size_t)pick((int)names.size())] + "\"";
      for (int f = 0; f < fields; f++) {
        if (line.size() > 1) line += ",";
        line += "\"" + std::string(keys[pick(11)]) + "\":" + values[pick(16)];
      }
      if (pick(8)) line += "}";
      if (kind == 2 && !line.empty()) line.resize((size_t)pick((int)line.size()) + 1);  // cut anywhere
      // Flip a few bytes into JSON punctuation or random values.
      static const char punct[] = "\"\\{}[],: -0x";
      for (int flips = pick(4); flips > 0 && !line.empty(); flips--) {
        size_t at = (size_t)pick((int)line.size());
        line[at] = pick(2) ? punct[pick((int)sizeof punct - 1)] : (char)(1 + pick(255));
      }
      if (pick(50) == 0) line += std::string((size_t)pick(8192), pick(2) ? '\\' : '"');
      if (line.size() > DBG_LINE_MAX) line.resize(DBG_LINE_MAX);
    }
    std::string r = dbg_test_run(line);
    ASSERT_TRUE(one_json_line(r)) << "request: " << line << "\nreply: " << r;
    ASSERT_TRUE(one_error_key(r)) << "request: " << line << "\nreply: " << r;
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

// Every command, bare and with arguments it cannot use, answers in the one
// reply shape: a refusal carries "error".
TEST(DebugFuzz, EveryCommandRefusesUnderOneErrorKey) {
  CpuContext cpu;
  dbg_test_machine(&cpu);
  std::string dir = dbg_test_temp_dir("errkey");
  dbg_set_output_dir(dir.c_str());
  const char* tails[] = {"", ",\"path\":\"/nonexistent/dir/x\"", ",\"addr\":\"zz\",\"len\":-1", ",\"port\":9,\"slot\":-1"};
  int refusals = 0;
  for (const DbgCommand* c = dbg_commands; c->name; c++) {
    if (std::string(c->name) == "quit") continue;
    for (const char* tail : tails) {
      std::string line = std::string("{\"cmd\":\"") + c->name + "\",\"id\":7" + tail + "}";
      std::string r = dbg_test_run(line);
      EXPECT_TRUE(one_json_line(r)) << line << "\n" << r;
      EXPECT_TRUE(one_error_key(r)) << line << "\n" << r;
      refusals += r.find("\"ok\":false") != std::string::npos;
    }
  }
  // The pass met refusals to check, not only successes.
  EXPECT_GT(refusals, 100);
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}
