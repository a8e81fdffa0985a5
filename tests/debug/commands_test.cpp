/*
 * Sends debug command lines to a freshly prepared emulated machine and compares the JSON replies,
 * mostly character for character. Tests set up registers, RAM, VRAM or display state directly,
 * pass one request line to dbg_test_run, and check the returned text and, for picture commands,
 * the PNG written to disk. The machine, the frame counter and the output folder are global state
 * shared by all tests, so the fixture resets them before each one. Tests that write pictures first
 * point the output folder at a temporary directory and remove it at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "debug/dbg_internal.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "runtime/bus/memory.h"
#include "app/host_hooks.h"
#include "tests/debug/dbg_test_support.h"

namespace {
struct DebugCommands : ::testing::Test {
  CpuContext cpu;
  void SetUp() override {
    dbg_test_machine(&cpu);
    dbg_set_output_dir(nullptr);
    // Many replies carry the frame number, so a count left by an earlier test would break exact
    // comparisons.
    host_frame_count = 0;
  }
};
}  // namespace

// A request is either a JSON object or a bare command word, with trailing blanks and a carriage
// return ignored. The id is echoed as a decimal number, so "0x10" comes back as 16, and it is 0
// when absent. Names are case sensitive, and an empty line gets no reply at all, not even an
// error.
TEST_F(DebugCommands, DispatchNamesIdsAndUnknown) {
  host_frame_count = 12;
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"cmd":"frame","id":7})", "{\"id\":7,\"ok\":true,\"frame\":12}\n"},
      {R"({"cmd":"frame","id":"0x10"})", "{\"id\":16,\"ok\":true,\"frame\":12}\n"},
      {R"({"cmd":"frame"})", "{\"id\":0,\"ok\":true,\"frame\":12}\n"},
      {"frame", "{\"id\":0,\"ok\":true,\"frame\":12}\n"},
      {"frame  \r", "{\"id\":0,\"ok\":true,\"frame\":12}\n"},
      {"ping", "{\"id\":0,\"ok\":true,\"frame\":12,\"dispatch_miss_total\":0,\"dispatch_miss_unique\":0,"
               "\"segment_miss_total\":0}\n"},
      {R"({"cmd":"nonsense","id":3})", "{\"id\":3,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {R"({"cmd":"FRAME"})", "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"hello world", "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {R"({"id":4})", "{\"id\":4,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {R"({"cmd":"turbo","id":2})", "{\"id\":2,\"ok\":false,\"error\":\"missing enabled\"}\n"},
      // The name inside another value is not the command.
      {R"({"tag":"\"cmd\":\"quit\"","cmd":"frame"})", "{\"id\":0,\"ok\":true,\"frame\":12}\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.line), c.want) << c.line;
}

TEST_F(DebugCommands, TableHasEveryNameOnce) {
  int n = 0;
  // The table ends at an entry with a null name. Each name is compared only with those after it,
  // which covers every pair once, and n ends as the number of entries without the terminator.
  for (const DbgCommand* c = dbg_commands; c->name; c++, n++)
    for (const DbgCommand* d = c + 1; d->name; d++) ASSERT_STRNE(c->name, d->name);
  EXPECT_EQ(n, DBG_COMMAND_COUNT);
}

TEST_F(DebugCommands, RegistersFromThePublishedContext) {
  // Every register gets its own value, so a swapped or shifted index shows: register 31 must print
  // as 0x1000 + 31 = 0x101F.
  for (int i = 0; i < 32; i++) cpu.gpr[i] = 0x1000u + (uint32_t)i;
  cpu.gpr[0] = 0;
  cpu.hi = 0xAAAA5555u;
  cpu.pc = 0x80010000u;
  cpu.cop0[13] = 0x400;
  std::string r = dbg_test_run(R"({"cmd":"get_registers","id":1})");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.rfind("{\"id\":1,\"ok\":true,\"frame\":0,\"gpr\":[\"0x00000000\",\"0x00001001\",", 0), 0u) << r;
  EXPECT_NE(r.find("\"0x0000101F\"],\"hi\":\"0xAAAA5555\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"cop0_cause\":\"0x00000400\""), std::string::npos) << r;
  EXPECT_NE(r.find("\"pc\":\"0x80010000\"}\n"), std::string::npos) << r;
}

TEST_F(DebugCommands, ReadAndWriteRam) {
  for (int i = 0; i < 16; i++) g_mem.ram[0x1000 + i] = (uint8_t)(0xA0 + i);
  g_mem.ram[0x4096] = 0x5A;
  // A bare number is decimal while quoted text is hexadecimal with or without 0x: addr 4096 reads
  // 0x1000, but "4096" reads 0x4096. The address is echoed as given, so 0x80001002 keeps its high
  // bits although it reads RAM offset 0x1002. Lengths of zero or less are raised to 1, and
  // 4294967296 is refused because it is one past the 32-bit range.
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"cmd":"read_ram","addr":4096,"len":4})", "{\"id\":0,\"ok\":true,\"addr\":\"0x00001000\",\"len\":4,\"hex\":\"a0a1a2a3\"}\n"},
      {R"({"cmd":"read_ram","addr":"4096"})", "{\"id\":0,\"ok\":true,\"addr\":\"0x00004096\",\"len\":1,\"hex\":\"5a\"}\n"},
      {R"({"cmd":"dump_ram","addr":"0x80001002","len":0})", "{\"id\":0,\"ok\":true,\"addr\":\"0x80001002\",\"len\":1,\"hex\":\"a2\"}\n"},
      {R"({"cmd":"read_ram","addr":"0x1000","len":-3})", "{\"id\":0,\"ok\":true,\"addr\":\"0x00001000\",\"len\":1,\"hex\":\"a0\"}\n"},
      {R"({"cmd":"read_ram","len":4,"id":9})", "{\"id\":9,\"ok\":false,\"error\":\"missing addr\"}\n"},
      {R"({"cmd":"write_ram","val":1})", "{\"id\":0,\"ok\":false,\"error\":\"missing addr\"}\n"},
      {R"({"cmd":"write_ram","addr":"0x2000"})", "{\"id\":0,\"ok\":false,\"error\":\"missing val\"}\n"},
      {R"({"cmd":"write_ram","addr":"0x2000","val":"0x1234","id":5})", "{\"id\":5,\"ok\":true}\n"},
      // Addresses that are not numbers are refused, not read as 0 or wrapped.
      {R"({"cmd":"read_ram","addr":"zz"})", "{\"id\":0,\"ok\":false,\"error\":\"addr is not a number\"}\n"},
      {R"({"cmd":"read_ram","addr":-16})", "{\"id\":0,\"ok\":false,\"error\":\"addr is not a number\"}\n"},
      {R"({"cmd":"read_ram","addr":"-16"})", "{\"id\":0,\"ok\":false,\"error\":\"addr is not a number\"}\n"},
      {R"({"cmd":"mem_words","addr":4294967296})", "{\"id\":0,\"ok\":false,\"error\":\"addr is not a number\"}\n"},
      {R"({"cmd":"write_ram","addr":"0x2000","val":"1g"})", "{\"id\":0,\"ok\":false,\"error\":\"val is not a number\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.line), c.want) << c.line;
  EXPECT_EQ(g_mem.ram[0x2000], 0x34);  // only the low byte is written
  EXPECT_EQ(g_mem.ram[0x2001], 0x00);
  // Reads the byte back through the command as well, with its untouched neighbour still zero.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"read_ram","addr":"0x2000","len":2})"),
            "{\"id\":0,\"ok\":true,\"addr\":\"0x00002000\",\"len\":2,\"hex\":\"3400\"}\n");
  // A length beyond RAM reads as many bytes as RAM holds.
  std::string big = dbg_test_run(R"({"cmd":"read_ram","addr":"0","len":99999999})");
  char head[128];
  snprintf(head, sizeof head, "\"len\":%u,", bus_ram_size());
  EXPECT_NE(big.find(head), std::string::npos);
  // The reply is two hex digits per RAM byte plus the fixed text around them. The length field is
  // counted through head because its digits depend on the RAM size.
  EXPECT_EQ(big.size(), (size_t)bus_ram_size() * 2 + strlen("{\"id\":0,\"ok\":true,\"addr\":\"0x00000000\",\"hex\":\"\"}\n") + strlen(head));
}

TEST_F(DebugCommands, MemWords) {
  // Bytes 1 to 8 in memory come back as little-endian words: 01 02 03 04 gives 0x04030201.
  for (int i = 0; i < 8; i++) g_mem.ram[0x100 + i] = (uint8_t)(i + 1);
  EXPECT_EQ(dbg_test_run(R"({"cmd":"mem_words","addr":"0x80000100","count":2})"),
            "{\"id\":0,\"ok\":true,\"addr\":\"0x80000100\",\"words\":[\"0x04030201\",\"0x08070605\"]}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"mem_words"})"), "{\"id\":0,\"ok\":false,\"error\":\"missing addr\"}\n");
  std::string r = dbg_test_run(R"({"cmd":"mem_words","addr":"0","count":300})");
  size_t words = 0;
  // The count starts after "words" because the addr field holds a string of the same "0x form and
  // would add one.
  for (size_t p = r.find("\"0x", r.find("words")); p != std::string::npos; p = r.find("\"0x", p + 1)) words++;
  // The 300 requested words are capped at 256, and a count of 0 below is raised to 1.
  EXPECT_EQ(words, 256u);
  r = dbg_test_run(R"({"cmd":"mem_words","addr":"0","count":0})");
  EXPECT_NE(r.find("\"words\":[\"0x00000000\"]}"), std::string::npos) << r;
}

TEST_F(DebugCommands, VramPeek) {
  // VRAM is addressed as rows of 1024 16-bit pixels, so the index is y * 1024 + x. The first row
  // of the block ends at the last column, and the second row must start at x 1022 again, not run
  // on from there.
  uint16_t* v = gpu_vram_base();
  v[1023] = 0x7FFF;
  v[1 * 1024 + 1022] = 0x1234;
  v[1 * 1024 + 1023] = 0xABCD;
  EXPECT_EQ(dbg_test_run(R"({"cmd":"vram_peek","x":1022,"y":0,"w":2,"h":2})"),
            "{\"id\":0,\"ok\":true,\"x\":1022,\"y\":0,\"w\":2,\"h\":2,\"hex\":\"00007fff1234abcd\"}\n");
  // Columns beyond 1023 (and coordinates outside VRAM) read as zero.
  std::string r = dbg_test_run(R"({"cmd":"vram_peek","x":1000,"y":0,"w":100})");
  EXPECT_NE(r.find("\"w\":100,\"h\":1,"), std::string::npos);
  // The 7 skips the "hex":" prefix, and each pixel takes four digits. Pixel 23 is x = 1000 + 23 =
  // 1023, the last real column, and the one after it must be zero.
  EXPECT_EQ(r.substr(r.find("\"hex\":\"") + 7 + 23 * 4, 8), "7fff0000");
  // Coordinates at both ends of the 32-bit range must not wrap back into VRAM. The width is capped
  // at 128 and the height raised to 1, so the reply is 128 zero pixels.
  r = dbg_test_run(R"({"cmd":"vram_peek","x":-2147483648,"y":2147483647,"w":999,"h":-4})");
  EXPECT_NE(r.find("\"w\":128,\"h\":1,\"hex\":\"" + std::string(128 * 4, '0') + "\"}"), std::string::npos) << r;
}

TEST_F(DebugCommands, ScreenshotMatchesTheDisplayArea) {
  std::string dir = dbg_test_temp_dir("shot");
  ASSERT_FALSE(dir.empty());
  dbg_set_output_dir(dir.c_str());
  uint16_t* v = gpu_vram_base();
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 320; x++) v[y * 1024 + x] = (uint16_t)((x & 31) | ((y & 31) << 5) | (((x + y) & 31) << 10));
  // Both names must give the same reply and picture. The file is deleted after each pass, so the
  // second command cannot pass on the first one's output.
  for (const char* cmd : {"screenshot_file", "screenshot"}) {
    std::string r = dbg_test_run(std::string("{\"cmd\":\"") + cmd + "\",\"path\":\"shot.png\",\"id\":3}");
    std::string path = dir + "/shot.png";
    EXPECT_EQ(r, "{\"id\":3,\"ok\":true,\"path\":\"" + path + "\",\"width\":320,\"height\":240}\n") << cmd;
    int w, h;
    std::vector<uint8_t> img = dbg_test_read_png_rgb(path, &w, &h);
    ASSERT_FALSE(img.empty()) << cmd;
    ASSERT_EQ(w, 320);
    ASSERT_EQ(h, 240);
    DisplayGeometry g;
    gpu_get_display_geometry(&g);
    int mismatches = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        uint8_t rgb[3];
        // The expected colour comes from the GPU's own display conversion of the same VRAM, so the
        // test needs no colour table of its own.
        gpu_display_pixel_rgb_vram(&g, x, y, &rgb[0], &rgb[1], &rgb[2]);
        // Counts wrong pixels instead of asserting on each, so a broken picture gives one failure
        // and not up to 76800.
        mismatches += memcmp(rgb, img.data() + (y * w + x) * 3, 3) != 0;
      }
    EXPECT_EQ(mismatches, 0) << cmd;
    unlink(path.c_str());
  }
  // The default name lands in the output folder too.
  EXPECT_NE(dbg_test_run(R"({"cmd":"screenshot_file"})").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(access((dir + "/psx_screenshot.png").c_str(), F_OK), 0);
  unlink((dir + "/psx_screenshot.png").c_str());
  // Removes only an empty directory, which is why both pictures are unlinked first.
  rmdir(dir.c_str());
}

TEST_F(DebugCommands, ScreenshotRefusals) {
  std::string dir = dbg_test_temp_dir("refuse");
  dbg_set_output_dir(dir.c_str());
  // The folder must exist for the cases below: sub/in.png is accepted, while missing/x.png fails
  // for want of its directory.
  mkdir((dir + "/sub").c_str(), 0700);
  struct Case {
    // Pasted into the request as it stands, so a quote in a name must already carry its JSON
    // backslash. Relative paths are taken from the output folder, and an absolute one is accepted
    // only if it lies inside it.
    std::string path;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"../escape.png", "path outside the state directory"},
      {"sub/../../escape.png", "path outside the state directory"},
      {"/tmp/escape.png", "path outside the state directory"},
      {"missing/x.png", "path directory not found"},
      {"sub/", "path names no file"},
      {"sub/..", "path names no file"},
      {"sub/in.png", nullptr},
      {dir + "/abs.png", nullptr},
      {"we\\\"ird.png", nullptr},
  };
  for (const Case& c : cases) {
    std::string r = dbg_test_run("{\"cmd\":\"screenshot_file\",\"path\":\"" + c.path + "\"}");
    if (c.error)
      EXPECT_EQ(r, std::string("{\"id\":0,\"ok\":false,\"error\":\"") + c.error + "\"}\n") << c.path;
    else
      EXPECT_NE(r.find("\"ok\":true"), std::string::npos) << c.path << " " << r;
  }
  // A quote in the file name is escaped in the reply.
  EXPECT_NE(dbg_test_run(R"({"cmd":"screenshot_file","path":"we\"ird.png"})").find("/we\\\"ird.png\""), std::string::npos);
  // The refusal must come before any file is created, so the parent folder is checked as well as
  // the reply.
  EXPECT_EQ(access((dir + "/../escape.png").c_str(), F_OK), -1);

  gpu_gp1_write(0x03000001u);  // display off
  EXPECT_EQ(dbg_test_run(R"({"cmd":"screenshot_file","path":"off.png"})"),
            "{\"id\":0,\"ok\":false,\"error\":\"display disabled\"}\n");
  // A disabled display must not leave an empty file behind.
  EXPECT_EQ(access((dir + "/off.png").c_str(), F_OK), -1);
  EXPECT_EQ(dbg_test_run(R"({"cmd":"wide_shot"})"),
            "{\"id\":0,\"ok\":false,\"error\":\"native-wide not engaged (extra=0; need a wide game frame)\"}\n");
  // The accepted cases left files in the folder and in sub, so the whole tree goes.
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

// Drives the reply buffer directly, since the overflow needs more text than a normal command here
// produces. Once the limit is passed, the part already written is dropped whole and replaced by an
// error, so the client never receives cut JSON.
TEST_F(DebugCommands, OversizedReplyBecomesAnError) {
  g_dbg.table = dbg_commands;
  dbg_reply_begin();
  dbg_replyf("{\"id\":1,\"ok\":true,\"part\":1}");
  // This text alone is as long as the limit, so together with the part before it the reply must
  // overflow.
  std::string huge(DBG_REPLY_LIMIT, 'x');
  dbg_reply_append(huge.c_str());
  // The argument is the request id that the replacement error carries.
  dbg_reply_end(1);
  EXPECT_EQ(std::string(g_dbg_reply.data, g_dbg_reply.length), "{\"id\":1,\"ok\":false,\"error\":\"reply too large\"}\n");
  // Appends outside a command are ignored.
  dbg_reply_ok(5);
  // The length is still that of the error, so the late reply added nothing.
  EXPECT_EQ(g_dbg_reply.length, strlen("{\"id\":1,\"ok\":false,\"error\":\"reply too large\"}\n"));
}

TEST_F(DebugCommands, GpuStateReportsDisplayAndDepth) {
  std::string r = dbg_test_run(R"({"cmd":"gpu_state","id":4})");
  EXPECT_EQ(r.rfind("{\"id\":4,\"ok\":true,\"display_x\":0,\"display_y\":0,\"width\":320,\"height\":240,", 0), 0u) << r;
  EXPECT_NE(r.find("\"depth\":15,\"depth24\":0,\"disabled\":0,"), std::string::npos) << r;
  uint64_t nop, fill, draw, env, copy;
  // Read from the GPU after the command; no GP0 write happens in between, so the numbers must
  // equal those in the reply.
  gpu_gp0_class_counts(&nop, &fill, &draw, &env, &copy);
  EXPECT_NE(r.find("\"gp0_writes\":" + std::to_string(gpu_gp0_write_count()) + ",\"gp0_nop\":" + std::to_string(nop) + ","),
            std::string::npos) << r;
  // The reply ends inside nested objects, so three braces must close it before the newline.
  EXPECT_EQ(r.substr(r.size() - 4), "}}}\n");
  gpu_gp1_write(0x08000011u);  // 24-bit display
  r = dbg_test_run(R"({"cmd":"gpu_state"})");
  EXPECT_NE(r.find("\"depth\":24,\"depth24\":1,"), std::string::npos) << r;
}

TEST_F(DebugCommands, OtherPictureCommands) {
  std::string dir = dbg_test_temp_dir("pics");
  dbg_set_output_dir(dir.c_str());
  // Returns false when the file is missing or unreadable, and otherwise stores the picture's size.
  auto png_size = [](const std::string& path, int* w, int* h) { return !dbg_test_read_png_rgb(path, w, h).empty(); };
  int w = 0, h = 0;
  std::string r = dbg_test_run(R"({"cmd":"screenshot_hires","path":"hi.png"})");
  EXPECT_EQ(r, "{\"id\":0,\"ok\":true,\"path\":\"" + dir + "/hi.png\",\"width\":320,\"height\":240,\"scale\":1}\n");
  EXPECT_TRUE(png_size(dir + "/hi.png", &w, &h) && w == 320 && h == 240);
  {
    // At scale 2 the rows of the scaled picture lie one under the other: a
    // red pixel at (300, 200) covers the 2 x 2 block at (600, 400).
    gpu_backend_set_scale(2);
    gpu_backend_fill(300, 200, 1, 1, 0x001F);
    r = dbg_test_run(R"({"cmd":"screenshot_hires","path":"hi2.png"})");
    EXPECT_NE(r.find("\"width\":640,\"height\":480,\"scale\":2}"), std::string::npos) << r;
    std::vector<uint8_t> img = dbg_test_read_png_rgb(dir + "/hi2.png", &w, &h);
    ASSERT_FALSE(img.empty());
    // Tests the red and green bytes of one pixel; 0x001F sets only the five red bits, which expand
    // to 255.
    auto red = [&](int x, int y) { return img[(y * w + x) * 3] == 255 && img[(y * w + x) * 3 + 1] == 0; };
    EXPECT_TRUE(red(600, 400) && red(601, 401));
    // The neighbours to the left, to the right and below must stay clear, which pins the block to
    // exactly two pixels each way.
    EXPECT_FALSE(red(599, 400) || red(602, 401) || red(600, 402));
    // The scale belongs to the backend, and the commands below expect the normal size.
    gpu_backend_set_scale(1);
  }

  r = dbg_test_run(R"({"cmd":"dump_buffer","y":16})");
  EXPECT_EQ(r, "{\"id\":0,\"ok\":true,\"path\":\"" + dir + "/psx_buffer.png\",\"y\":16}\n");
  EXPECT_TRUE(png_size(dir + "/psx_buffer.png", &w, &h) && w == 512 && h == 240);

  r = dbg_test_run(R"({"cmd":"wide_full","path":"wide.png"})");
  // Whether a wide surface exists depends on the backend, so success is accepted, but a refusal
  // must carry exactly this text.
  if (r.find("\"ok\":true") == std::string::npos) {
    EXPECT_EQ(r, "{\"id\":0,\"ok\":false,\"error\":\"no wide surface (SW backend? native-wide engaged?)\"}\n");
  }

  // Missing arguments are reported before the picture source is looked at. A frame of -1 counts as
  // absent, the same as no frame at all.
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"cmd":"host_osd_shot"})", "{\"id\":0,\"ok\":false,\"error\":\"need path\"}\n"},
      {R"({"cmd":"host_osd_shot","path":"osd.png"})", "{\"id\":0,\"ok\":false,\"error\":\"no host OSD text image\"}\n"},
      {R"({"cmd":"display_ring_get","path":"r.png"})", "{\"id\":0,\"ok\":false,\"error\":\"missing frame\"}\n"},
      {R"({"cmd":"display_ring_get","frame":-1,"path":"r.png"})", "{\"id\":0,\"ok\":false,\"error\":\"missing frame\"}\n"},
      {R"({"cmd":"display_ring_aux","frame":70})", "{\"id\":0,\"ok\":false,\"error\":\"missing path\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.line), c.want) << c.line;

  gpu_gp1_write(0x08000011u);  // 24-bit display
  EXPECT_EQ(dbg_test_run(R"({"cmd":"screenshot_hires"})"),
            "{\"id\":0,\"ok\":false,\"error\":\"24bpp scanout (unsupported)\"}\n");
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cleanup.c_str()), 0);
}

// Arguments are checked in a fixed order: slot present, slot in range, op present, op known, and
// only then the request itself. A negative slot counts as missing, while 12 is out of range
// because the last slot is 11. The removed run-control commands still have entries, so clients get
// an explanation instead of "unknown command".
TEST_F(DebugCommands, SavestateRequestsAndRemovedRunControl) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"cmd":"savestate","id":4,"op":"save"})", "{\"id\":4,\"ok\":false,\"error\":\"missing slot\"}\n"},
      {R"({"cmd":"savestate","id":4,"slot":-1,"op":"save"})", "{\"id\":4,\"ok\":false,\"error\":\"missing slot\"}\n"},
      {R"({"cmd":"savestate","id":4,"slot":12,"op":"save"})",
       "{\"id\":4,\"ok\":false,\"error\":\"slot 12 out of range (0..11)\"}\n"},
      {R"({"cmd":"savestate","id":4,"slot":1})", "{\"id\":4,\"ok\":false,\"error\":\"missing op\"}\n"},
      {R"({"cmd":"savestate","id":4,"slot":1,"op":"SAVE"})",
       "{\"id\":4,\"ok\":false,\"error\":\"op must be save|load\"}\n"},
      // Not configured: the refusal names its reason.
      {R"({"cmd":"savestate","id":4,"slot":1,"op":"save"})",
       "{\"id\":4,\"ok\":false,\"error\":\"savestate request refused (Save states are not available yet)\"}\n"},
      {R"({"cmd":"savestate_status","id":5})",
       "{\"id\":5,\"ok\":true,\"generation\":0,\"pending\":0,\"last_ok\":0,\"last_op\":\"save\",\"last_slot\":0}\n"},
      {R"({"cmd":"pause","id":6})",
       "{\"id\":6,\"ok\":false,\"error\":\"pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, "
       "gpu_frame_dump, etc.) instead of synthesizing a snapshot\"}\n"},
      {R"({"cmd":"continue","id":6})",
       "{\"id\":6,\"ok\":false,\"error\":\"continue is removed (pause is removed; nothing to resume)\"}\n"},
      {R"({"cmd":"step","id":6})",
       "{\"id\":6,\"ok\":false,\"error\":\"step is removed; query a ring buffer over the window of interest instead "
       "of advancing N frames synchronously\"}\n"},
      {R"({"cmd":"run_to_frame","id":6})",
       "{\"id\":6,\"ok\":false,\"error\":\"run_to_frame is removed; use frame_range / read_frame_ram against the live "
       "frame ring buffer instead\"}\n"},
  };
  // The order of the cases matters: savestate_status runs after the refused save and must still
  // show generation 0 and nothing pending.
  for (const Case& c : cases) EXPECT_EQ(dbg_test_run(c.line), c.want) << c.line;
  std::string r = dbg_test_run(R"({"cmd":"snapshot_status","id":7})");
  // Only the start of the reply is compared; the value of site is left open.
  EXPECT_EQ(0u, r.find("{\"id\":7,\"ok\":true,\"callback_active\":false,\"host_call_depth\":0,\"site\":")) << r;
}
