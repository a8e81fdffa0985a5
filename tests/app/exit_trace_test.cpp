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
#include "runtime/core/boot_hooks.h"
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

namespace {

// The exit trace written in a scratch folder, as text ("" when no file).
std::string write_trace_in(const fs::path& dir, CpuContext* cpu) {
  fs::path old = fs::current_path();
  fs::current_path(dir);
  app_write_exit_trace(cpu);
  std::string text;
  if (fs::exists("psx_cps_exit_trace.json")) {
    std::ifstream f("psx_cps_exit_trace.json");
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  }
  fs::current_path(old);
  return text;
}

bool parses_as_json(const std::string& text) {
  std::string check = "/tmp/veldrun_trace_json_" + std::to_string(getpid()) + ".json";
  std::ofstream(check) << text;
  std::string cmd = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + check;
  int rc = system(cmd.c_str());
  remove(check.c_str());
  return rc == 0;
}

size_t count_of(const std::string& t, const std::string& what) {
  size_t n = 0;
  for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) n++;
  return n;
}

}  // namespace

// The tail holds the last min(count, 128) function entries, oldest first,
// the last line without a comma.
TEST(ExitTrace, TailOfTheFunctionTrace) {
  fs::path dir = fs::temp_directory_path() / ("veldrun_tail_" + std::to_string(getpid()));
  fs::create_directories(dir);
  bus_ram_8mb_reset();
  bus_ram_size_apply();
  static CpuContext cpu;
  memset(&cpu, 0, sizeof cpu);
  cpu.gpr[29] = 0x801FFF00;
  fntrace_target_add(0xFFFFFFFFu);
  struct Case {
    int entries;
    uint64_t first_seq;
    size_t lines;
  } cases[] = {{0, 0, 0}, {10, 0, 10}, {300, 172, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    fntrace_clear();
    for (int i = 0; i < c.entries; i++) {
      cpu.gpr[4] = (uint32_t)i;
      cpu.gpr[5] = 0xA1000000u + (uint32_t)i;
      cpu.gpr[31] = 0x80011000u + 4u * (uint32_t)i;
      cpu_fn_entry_hook(&cpu, 0x80020000u + 8u * (uint32_t)i);
    }
    ASSERT_EQ(fntrace_seq(), (uint64_t)c.entries);
    std::string t = write_trace_in(dir, &cpu);
    EXPECT_TRUE(parses_as_json(t)) << t;
    EXPECT_NE(t.find("\"fntrace_seq\": " + std::to_string(c.entries) + ",\n"), std::string::npos) << t;
    EXPECT_EQ(count_of(t, "{\"seq\":"), c.lines);
    if (!c.lines) {
      EXPECT_NE(t.find("\"tail\": [\n  ],\n  \"stack\""), std::string::npos) << t;
      continue;
    }
    const uint64_t last = (uint64_t)c.entries - 1;
    char line[256];
    snprintf(line, sizeof line,
             "    {\"seq\":%llu,\"frame\":0,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x801FFF00\","
             "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"},\n",
             (unsigned long long)c.first_seq, 0x80020000u + 8u * (uint32_t)c.first_seq,
             0x80011000u + 4u * (uint32_t)c.first_seq, (uint32_t)c.first_seq, 0xA1000000u + (uint32_t)c.first_seq);
    EXPECT_NE(t.find(line), std::string::npos) << t;
    EXPECT_EQ(t.find("{\"seq\":" + std::to_string(c.first_seq - 1) + ","), std::string::npos);
    std::string last_line = "{\"seq\":" + std::to_string(last) + ",";
    size_t at = t.find(last_line);
    ASSERT_NE(at, std::string::npos);
    size_t eol = t.find('\n', at);
    EXPECT_EQ(t[eol - 1], '}') << "no comma after the last line";
    EXPECT_EQ(t.compare(eol + 1, 4, "  ],"), 0);
  }
  fntrace_targets_clear();
  fntrace_clear();
  fs::remove_all(dir);
}

TEST(ExitTrace, UnwritableFolderWritesNothing) {
  // A working folder that no longer exists refuses every new file, even to root.
  fs::path old = fs::current_path();
  fs::path dir = fs::temp_directory_path() / ("veldrun_gone_" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  fs::remove(dir);
  static CpuContext cpu;
  memset(&cpu, 0, sizeof cpu);
  app_write_exit_trace(&cpu);  // best effort: no crash, no file
  EXPECT_FALSE(fs::exists(dir));
  fs::current_path(old);
}
