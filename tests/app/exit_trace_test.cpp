#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "app/startup.h"
#include "runtime/bus/memory.h"
#include "runtime/core/cpu_context.h"

namespace fs = std::filesystem;

TEST(ExitTrace, StackWindowAroundAnUnalignedPointer) {
  fs::path old = fs::current_path();
  fs::path dir = fs::temp_directory_path() / ("veldrun_trace_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  bus_ram_8mb_reset();
  bus_ram_size_apply();
  static CpuContext cpu;
  memset(&cpu, 0, sizeof cpu);
  cpu.pc = 0;
  cpu.gpr[31] = 0x80010040;
  cpu.gpr[29] = 0x801FFF02;  // two bytes past a word boundary
  uint32_t marker = 0xCAFEF00D;
  memcpy(g_mem.ram + 0x1FFF00 - 64, &marker, 4);
  // The trace replaces the file whole (a new file renamed over it), so a
  // kill midway never leaves a torn trace: a link to the old file keeps the
  // old text, and no temporary file stays behind.
  std::ofstream("psx_cps_exit_trace.json") << "previous";
  fs::create_hard_link("psx_cps_exit_trace.json", "previous_trace");
  app_write_exit_trace(&cpu);
  std::ifstream prev("previous_trace");
  std::string prev_text((std::istreambuf_iterator<char>(prev)), std::istreambuf_iterator<char>());
  EXPECT_EQ(prev_text, "previous");
  EXPECT_FALSE(fs::exists("psx_cps_exit_trace.json.tmp"));
  std::ifstream f("psx_cps_exit_trace.json");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string t = ss.str();
  fs::current_path(old);
  fs::remove_all(dir);

  EXPECT_NE(t.find("\"final_ra\": \"0x80010040\""), std::string::npos) << t;
  EXPECT_NE(t.find("\"final_sp\": \"0x801FFF02\""), std::string::npos);
  size_t first = t.find("{\"addr\":\"0x801FFEC0\",\"val\":\"0xCAFEF00D\"},");
  EXPECT_NE(first, std::string::npos) << t;
  EXPECT_NE(t.find("{\"addr\":\"0x801FFF5C\",\"val\":\"0x00000000\"}\n  ]\n}\n"), std::string::npos) << t;
  size_t lines = 0;
  for (size_t p = t.find("{\"addr\""); p != std::string::npos; p = t.find("{\"addr\"", p + 1)) lines++;
  EXPECT_EQ(lines, 40u);
  std::string check = "/tmp/veldrun_trace_check_" + std::to_string(getpid()) + ".json";
  std::ofstream(check) << t;
  std::string cmd = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + check;
  EXPECT_EQ(system(cmd.c_str()), 0);
  remove(check.c_str());
}
