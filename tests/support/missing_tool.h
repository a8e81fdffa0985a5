// A test that needs something the dependency list installs (a GL 3.3 core
// context under Xvfb, chdman, xdelta3, genisoimage, tcc) skips without it on
// a developer's machine; under CI=true the same want is a failure, so a CI
// machine that lacks it cannot pass silently.
//
//   if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool veldrun_test_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

#define VELDRUN_SKIP_MISSING()                                                                              \
  return ::testing::internal::AssertHelper(                                                                 \
             veldrun_test_in_ci() ? ::testing::TestPartResult::kFatalFailure                               \
                                  : ::testing::TestPartResult::kSkip,                                       \
             __FILE__, __LINE__,                                                                            \
             veldrun_test_in_ci() ? "missing under CI=true (the dependency list installs it), not skipped" \
                                  : "Skipped") = ::testing::Message()
