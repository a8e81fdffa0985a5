// The run report's device sections: memory peeks, the dispatcher's place and
// the stack-use samples, in a report that must parse as JSON.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "app/fatal.h"
#include "app/frame_diag.h"
#include "app/run_report_sections.h"
#include "debug/dbg_hooks.h"
#include "debug/dbg_rings.h"
#include "overlay/autocompile.h"
#include "overlay/overlay.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/core/cpu_context.h"

namespace fs = std::filesystem;

namespace {

// Covers the two helpers behind the RAM peeks: one prints a range of guest memory as a JSON
// object, the other picks the addresses worth printing from the CPU registers. Bytes appear in
// memory order, so the little-endian word 0x11223344 reads 44332211.
TEST(RunReportPeeks, AddressesAndLengths) {
  char buf[4096];
  bus_host_write32(0x80001000, 0x11223344);
  run_report_peek_json(buf, sizeof buf, 0x80001000, 4);
  EXPECT_STREQ(buf, "{\"addr\":\"0x80001000\",\"len\":4,\"hex\":\"44332211\"}");
  // 64 bytes from 16 before the scratchpad's end: cut to 16.
  run_report_peek_json(buf, sizeof buf, 0x1F8003F0, 64);
  EXPECT_NE(std::string(buf).find("\"len\":16,"), std::string::npos) << buf;
  // An I/O address is never read.
  run_report_peek_json(buf, sizeof buf, 0x1F801810, 16);
  EXPECT_STREQ(buf, "{\"addr\":\"0x1F801810\",\"len\":0,\"hex\":\"\"}");
  // Too small a buffer gives nothing rather than a cut object.
  EXPECT_EQ(run_report_peek_json(buf, 40, 0x80001000, 64), 0u);

  CpuContext cpu;
  memset(&cpu, 0, sizeof cpu);
  uint32_t ra, s0, jal;
  int found;
  // A MIPS call returns past its delay slot, so the jump itself sits at ra - 8. The target is the
  // low 26 bits times 4 within the same 256 MB region: 0x400 * 4 = 0x1000, giving 0x80001000. The
  // ra peek starts 0x20 before ra, but with ra at 4 it stays at 4 instead of wrapping below zero.
  struct {
    uint32_t ra_reg, word_before;
    int found;
    uint32_t target, ra_peek;
  } cases[] = {
      {0x80002008, 0x0C000400u, 1, 0x80001000, 0x80001FE8},  // JAL 0x80001000 at ra-8
      {0x80002008, 0x08000400u, 1, 0x80001000, 0x80001FE8},  // J
      {0x80002008, 0x00000000u, 0, 0, 0x80001FE8},           // not a jump
      {0x00000004, 0x0C000400u, 0, 0, 4},                    // ra below 8
  };
  for (auto& c : cases) {
    bus_host_write32(0x80002000, c.word_before);
    cpu.gpr[31] = c.ra_reg;
    run_report_peek_addresses(&cpu, &ra, &s0, &jal, &found);
    EXPECT_EQ(found, c.found) << std::hex << c.ra_reg << " " << c.word_before;
    EXPECT_EQ(jal, c.target);
    EXPECT_EQ(ra, c.ra_peek);
  }
  // A null CPU must still write all four outputs: ra holds 4 from the last case, so leaving it
  // untouched would fail the check.
  run_report_peek_addresses(nullptr, &ra, &s0, &jal, &found);
  EXPECT_EQ(ra | s0 | jal | (uint32_t)found, 0u);
}

// Puts known values behind the report's sections, writes one report and checks it twice: as text
// for the expected fields, then as a whole with Python's JSON parser.
TEST(RunReportPeeks, FullReportParses) {
  fs::path old = fs::current_path();
  fs::path dir = fs::temp_directory_path() / ("veldrun_sections_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The report goes to the working directory, so the test moves into a folder of its own and
  // returns once the file has been read.
  fs::current_path(dir);
  app_report_sections_install();
  // Static because app_report_cpu keeps pointing at it if the assertion further down ends the test
  // early.
  static CpuContext cpu;
  memset(&cpu, 0, sizeof cpu);
  cpu.gpr[31] = 0x80002008;
  bus_host_write32(0x80002000, 0x0C000400u);
  app_report_cpu = &cpu;
  for (uint64_t f = 1; f <= 256; f++) frame_stack_sample(f);
  // The loader and unknown-dispatch sections read their sources.
  overlay_set_load_freeze(1);
  // The total counts for the whole process, so the report is compared with this baseline plus the
  // one record added here.
  const uint64_t unknown_before = dbg_unknown_dispatch_total();
  dbg_unknown_dispatch_record(0x80123450u, 0x00123450u, 0x80010008u, 1, 2);
  OverlayLoaderStatus loader{};
  overlay_get_loader_status(&loader);
  // An interpreter that is not on PATH: autocompile is degraded, and says why.
  testing::internal::CaptureStdout();
  // The command contains double quotes, so a reason that repeats it has to be escaped for the
  // report to parse.
  overlay_autocompile_configure("no-such-python-veldrun \"x\".py", dir.c_str());
  testing::internal::GetCapturedStdout();
  ASSERT_NE(overlay_autocompile_degraded_reason(), nullptr);
  std::ofstream(dir / "psx_last_run_report.json") << "previous";
  // The link is a second name for the old file's contents. Writing in place would change what it
  // shows, while a rename only moves the report's name to a new file.
  fs::create_hard_link(dir / "psx_last_run_report.json", dir / "previous_report");
  app_write_run_report("test", nullptr);
  overlay_set_load_freeze(0);
  overlay_autocompile_reset();
  app_report_cpu = nullptr;
  // Replaced whole by a rename: the old file is untouched, nothing temporary is left.
  std::ifstream prev(dir / "previous_report");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(prev)), std::istreambuf_iterator<char>()), "previous");
  EXPECT_FALSE(fs::exists(dir / "psx_last_run_report.json.tmp"));
  std::ifstream in(dir / "psx_last_run_report.json");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string r = ss.str();
  fs::current_path(old);
  for (const char* key : {"\"dispatch_depth\": ", "\"interp_unsupported\": {", "\"ram_peeks\": {\"ra\":",
                          "\"jal_target\":{\"addr\":\"0x80001000\",\"len\":64,", "\"scratchpad\":{\"addr\":\"0x1F800000\",\"len\":1024,",
                          "\"overlay_loader\": {", "\"recent_fn\": ", "\"stack_profile\": {\"now\":{\"f\":256,",
                          "\"native_stack\": {\"module_base\":", "\"segment_misses\": {", "\"dirty_block_tail\": "})
    EXPECT_NE(r.find(key), std::string::npos) << key << "\n" << r;
  // The bare literals are wrapped in std::string because a range-for over a braced list needs
  // elements of one type.
  for (const std::string& field :
       {std::string("\"load_freeze\": 1,\n    \"resimulating\": 0,\n    \"loads_allowed\": 0,\n"),
        "\"valid_count\": " + std::to_string(overlay_valid_count()) + ",",
        "\"registered\": " + std::to_string(loader.registered) + ",",
        std::string("\"autocompile_degraded\": 1,\n  \"autocompile_degraded_reason\": \"overlay autocompile interpreter "),
        "\"unknown_dispatch_tail\": {\"total\":" + std::to_string(unknown_before + 1) + ",",
        std::string("\"addr\":\"0x80123450\",\"phys\":\"0x00123450\",\"ra\":\"0x80010008\",\"a0\":\"0x00000001\","
                    "\"a1\":\"0x00000002\",\"frame\":"), "\"loads\": " + std::to_string(loader.loads) + ","})
    EXPECT_NE(r.find(field), std::string::npos) << field << "\n" << r;
  // json.load raises on malformed input, which makes python3 exit with a non-zero status.
  std::string cmd = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + (dir / "psx_last_run_report.json").string();
  EXPECT_EQ(system(cmd.c_str()), 0) << r;
  fs::remove_all(dir);
}

}  // namespace
