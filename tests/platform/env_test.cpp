/*
 * Sets environment variables and checks how the env_ functions turn them into switches and
 * numbers. A switch call keeps its first answer in the caller's int, which starts at -1, so a
 * changed variable is seen only through a new int or after env_forget. The variables belong to the
 * whole process, so a test sets or unsets them before it reads.
 */
#include "platform/env.h"

#include <gtest/gtest.h>
#include <cstdlib>

namespace {

struct Case {
  const char* value;  // nullptr = unset
  int default_on, opt_in, nonempty_not0, off_only_exact0;
};

TEST(EnvSwitch, FormsAgreeWithTheirRules) {
  // The rows show where the rules part: "00" is off for default_on but on for off_only_exact0, and
  // "yes" is on for nonempty_not0 but not for opt_in.
  const Case cases[] = {
      {nullptr, 1, 0, 0, 1}, {"", 1, 0, 0, 1},     {"0", 0, 0, 0, 0},
      {"00", 0, 0, 0, 1},    {"1", 1, 1, 1, 1},    {"10", 1, 1, 1, 1},
      {"yes", 1, 0, 1, 1},   {"off", 1, 0, 1, 1},
  };
  for (const Case& c : cases) {
    if (c.value) setenv("VELDRUN_TEST_SWITCH", c.value, 1);
    else unsetenv("VELDRUN_TEST_SWITCH");
    int a = -1, b = -1, d = -1, e = -1;
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(env_default_on("VELDRUN_TEST_SWITCH", &a), c.default_on);
    EXPECT_EQ(env_opt_in("VELDRUN_TEST_SWITCH", &b), c.opt_in);
    EXPECT_EQ(env_nonempty_not0("VELDRUN_TEST_SWITCH", &d), c.nonempty_not0);
    EXPECT_EQ(env_off_only_exact0("VELDRUN_TEST_SWITCH", &e), c.off_only_exact0);
  }
}

TEST(EnvSwitch, ReadOnceThenCached) {
  setenv("VELDRUN_TEST_SWITCH", "0", 1);
  int cache = -1;
  EXPECT_EQ(env_default_on("VELDRUN_TEST_SWITCH", &cache), 0);
  setenv("VELDRUN_TEST_SWITCH", "1", 1);
  EXPECT_EQ(env_default_on("VELDRUN_TEST_SWITCH", &cache), 0);
  env_forget(&cache);
  EXPECT_EQ(env_default_on("VELDRUN_TEST_SWITCH", &cache), 1);
}

TEST(EnvNumber, ParsesWholeValuesOnly) {
  int64_t v = 7;
  setenv("VELDRUN_TEST_NUM", "0x10", 1);
  EXPECT_EQ(env_int("VELDRUN_TEST_NUM", &v), 1);
  EXPECT_EQ(v, 16);
  setenv("VELDRUN_TEST_NUM", "12abc", 1);
  EXPECT_EQ(env_int("VELDRUN_TEST_NUM", &v), 0);
  // The failed parse must leave the caller's value alone, here the 16 from "0x10".
  EXPECT_EQ(v, 16);
  unsetenv("VELDRUN_TEST_NUM");
  EXPECT_EQ(env_int("VELDRUN_TEST_NUM", &v), 0);
  double d = 0;
  setenv("VELDRUN_TEST_NUM", "1.5", 1);
  EXPECT_EQ(env_double("VELDRUN_TEST_NUM", &d), 1);
  EXPECT_DOUBLE_EQ(d, 1.5);
}

}  // namespace
