// video_info takes each high-resolution window value from its own field of
// the scale report. The report is intercepted here (the command's call into
// the renderer goes through the shared library's symbol table) and gives
// every field a value of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "debug/dbg.h"
#include "gpu/gl/gl.h"
#include "gpu/gpu_backend.h"
#include "tests/debug/dbg_test_support.h"

namespace {
int g_numbered = 0;
}

int scale_info(int32_t out[21]) {
  if (!g_numbered) {
    static auto real = reinterpret_cast<int (*)(int32_t*)>(dlsym(RTLD_NEXT, "_Z10scale_infoPi"));
    return real(out);
  }
  for (int i = 0; i < 21; i++) out[i] = 100 + i;
  return 1;
}

TEST(VideoInfoFields, WindowValuesComeFromTheirOwnFields) {
  CpuContext cpu;
  dbg_test_machine(&cpu);
  gpu_select_backend(0);
  g_numbered = 1;
  const std::string r = dbg_test_run(R"({"cmd":"video_info","id":3})");
  g_numbered = 0;
  const char* want[] = {"\"hr_scale\":111,",          "\"windowed\":112,",           "\"hires_window_x\":113,",
                        "\"hires_window_w\":114,",    "\"hires_fbo_w\":115,",        "\"hires_fbo_h\":116,",
                        "\"hires_window_grows\":117,", "\"hires_window_tiles\":118,", "\"hires_window_mib\":119,"};
  for (const char* w : want) EXPECT_NE(r.find(w), std::string::npos) << w << " in " << r;
}
