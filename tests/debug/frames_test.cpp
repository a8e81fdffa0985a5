// Frame records, the display ring, the PNG writer and the status commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/host_hooks.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_hooks.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_rings.h"
#include "debug/dbg_start.h"
#include "gpu/gpu.h"
#include "runtime/bus/memory.h"
#include "tests/debug/dbg_test_support.h"

namespace {
// Gives each test its own folder and a frame count that starts at 0. The count is a global that
// dbg_frame_end advances, so without the reset the frame numbers would depend on test order.
struct DebugFrames : ::testing::Test {
  CpuContext cpu;
  std::string dir;
  void SetUp() override {
    dbg_test_machine(&cpu);
    dir = dbg_test_temp_dir("frames");
    dbg_set_output_dir(dir.c_str());
    host_frame_count = 0;
  }
  void TearDown() override {
    // Removes the folder with everything the test wrote. The quotes keep a path with spaces in one
    // piece, and a failed removal fails the test.
    std::string cleanup = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cleanup.c_str()), 0);
  }
  // A missing file counts as size 0, the same as an empty one.
  size_t file_size(const std::string& name) {
    struct stat st;
    return stat((dir + "/" + name).c_str(), &st) == 0 ? (size_t)st.st_size : 0;
  }
};

// Counts the events of one kind that are still in the timeline. Older events are overwritten, so
// callers compare the number before and after a step rather than rely on its absolute value.
int count_kind(int kind) {
  int n = 0;
  uint64_t total = gpu_timeline_count();
  // Starts at the oldest event still held. Without the comparison the unsigned subtraction would
  // wrap to a huge number while fewer than GPU_TIMELINE_SIZE events exist.
  for (uint64_t s = total > GPU_TIMELINE_SIZE ? total - GPU_TIMELINE_SIZE : 0; s < total; s++) {
    GpuTimelineEvent e;
    if (gpu_timeline_get(s, &e) && e.kind == kind) n++;
  }
  return n;
}
}  // namespace

// Covers the writer's three results: 1 for a written file, -1 for a path that cannot be written
// and 0 for an image without pixels.
TEST_F(DebugFrames, PngOfOnePixelDecodes) {
  const uint8_t px[3] = {0x12, 0xAB, 0xF0};
  std::string path = dir + "/one.png";
  ASSERT_EQ(dbg_write_png(path.c_str(), px, 1, 1, nullptr, 0), 1);
  // Deflated: signature, IHDR (12 + 13), IDAT, IEND (12), no larger than
  // the pixel stored uncompressed would make it (an IDAT of 12 + 15).
  EXPECT_GT(file_size("one.png"), 8u + 25u + 12u + 12u);
  // The bounds work out as 57 and 72 bytes. A stored zlib stream for this pixel takes 15 bytes: 2
  // of header, 5 of block header, 4 for the row (a filter byte and three colours) and 4 of
  // checksum.
  EXPECT_LE(file_size("one.png"), 8u + 25u + 27u + 12u);
  int w, h;
  std::vector<uint8_t> img = dbg_test_read_png_rgb(path, &w, &h);
  // Has to be an ASSERT, since the memcmp below reads three bytes from the image.
  ASSERT_EQ(img.size(), 3u);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(memcmp(img.data(), px, 3), 0);
  // A folder that does not exist: refused, and no temporary left behind.
  EXPECT_EQ(dbg_write_png((dir + "/none/x.png").c_str(), px, 1, 1, nullptr, 0), -1);
  // A width of 0 is turned down as well, and the path is that of the good file, so no second file
  // can appear.
  EXPECT_EQ(dbg_write_png(path.c_str(), px, 0, 1, nullptr, 0), 0);
  // Counts what is left in the folder. Only one.png may be there, so a temporary file from the
  // failed write would show up as a second entry.
  std::string ls = "ls '" + dir + "' | wc -l";
  FILE* p = popen(ls.c_str(), "r");
  int files = 0;
  ASSERT_EQ(fscanf(p, "%d", &files), 1);
  pclose(p);
  EXPECT_EQ(files, 1);
}

// Follows one frame from VRAM through the capture into a PNG and a raw dump, then switches the
// ring off through the environment.
TEST_F(DebugFrames, DisplayRingRecordsFramesAndServesThem) {
  ASSERT_EQ(dbg_frame_buffers_alloc(), 1);
  // The error for a ring that never started differs from the one for a missing frame. It can be
  // checked only if no earlier test in the same process started the ring.
  if (!dbg_display_ring_started()) {
    EXPECT_EQ(dbg_test_run(R"({"cmd":"display_ring_get","frame":1,"path":"r.png"})"),
              "{\"id\":0,\"ok\":false,\"error\":\"display ring not started\"}\n");
  }
  // VRAM rows are 1024 pixels wide although only 320 are shown. The value x * 3 + y makes
  // neighbours differ in both directions, so a shifted or wrongly strided copy is noticed.
  uint16_t* v = gpu_vram_base();
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 320; x++) v[y * 1024 + x] = (uint16_t)(x * 3 + y);
  host_frame_count = 6;
  int captures = count_kind(GPU_TIMELINE_DISP_CAPTURE);
  EXPECT_EQ(dbg_frame_end(), 7u);  // frame 6 recorded, the count advanced once
  EXPECT_EQ(host_frame_count, 7u);
  EXPECT_EQ(count_kind(GPU_TIMELINE_DISP_CAPTURE), captures + 1);
  // VRAM changes after the capture do not reach the recorded copy.
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 320; x++) v[y * 1024 + x] = 0;

  // The id of the request is handed back in the reply, which shows that it is not fixed at 0.
  std::string r = dbg_test_run(R"({"cmd":"display_ring_get","frame":6,"path":"r.png","id":2})");
  EXPECT_EQ(r, "{\"id\":2,\"ok\":true,\"frame\":6,\"path\":\"" + dir +
                   "/r.png\",\"width\":320,\"height\":240,\"depth24\":0}\n");
  int w, h;
  std::vector<uint8_t> img = dbg_test_read_png_rgb(dir + "/r.png", &w, &h);
  ASSERT_FALSE(img.empty());
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  // Rebuilds the picture as it was at capture time, because the real VRAM has been cleared since.
  // It has the full 1024 x 512 layout that the pixel function indexes into.
  std::vector<uint16_t> copy(1024 * 512);
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 320; x++) copy[y * 1024 + x] = (uint16_t)(x * 3 + y);
  // Mismatches are summed up so that a broken image gives one failure and not up to 76800.
  int bad = 0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t rgb[3];
      gpu_display_pixel_rgb(copy.data(), &g, x, y, &rgb[0], &rgb[1], &rgb[2]);
      bad += memcmp(rgb, img.data() + (y * w + x) * 3, 3) != 0;
    }
  EXPECT_EQ(bad, 0);

  r = dbg_test_run(R"({"cmd":"display_ring_aux","frame":6,"path":"v.raw"})");
  // The whole VRAM is dumped: 1024 * 512 is 524288 words, or 1048576 bytes at two bytes each.
  EXPECT_EQ(r, "{\"id\":0,\"ok\":true,\"frame\":6,\"path\":\"" + dir + "/v.raw\",\"vram_words\":524288}\n");
  EXPECT_EQ(file_size("v.raw"), 1048576u);
  // Frame 70 maps to the slot of frame 6 and is not in the ring.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"display_ring_get","frame":70,"path":"r.png"})"),
            "{\"id\":0,\"ok\":false,\"error\":\"frame not in display ring\"}\n");
  r = dbg_test_run(R"({"cmd":"display_ring_stats"})");
  // With 64 slots, frame 70 shares slot 6 with frame 6 (70 - 64), so a lookup must compare the
  // stored frame number and not just the slot.
  EXPECT_NE(r.find("\"capacity\":64,"), std::string::npos);
  EXPECT_NE(r.find("\"newest_frame\":6}"), std::string::npos) << r;

  // The frame history saw frame 6.
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  dbg_frame_history_json(mem, 3600);
  // The stream has to be closed before buf and len are read, since only a flush or close brings
  // them up to date. The buffer then belongs to the caller, hence the free.
  fclose(mem);
  std::string hist(buf, len);
  free(buf);
  EXPECT_NE(hist.find("{\"frame\":6,\"verify\":-1,"), std::string::npos) << hist.substr(0, 200);
  EXPECT_NE(hist.find("\"disp\":{\"x\":0,\"y\":0,\"w\":320,\"h\":240,\"off\":0},\"last_func\":\"(no tracking)\"}"),
            std::string::npos);
  dbg_frame_history_json(nullptr, 10);  // a null file writes nothing

  // PSX_DISPLAY_RING=0: no copies and no capture records.
  setenv("PSX_DISPLAY_RING", "0", 1);
  // Must follow each change of the variable, here and after the unsetenv below, so that the next
  // frame end works with the new value.
  dbg_display_ring_forget_env();
  captures = count_kind(GPU_TIMELINE_DISP_CAPTURE);
  dbg_frame_end();
  EXPECT_EQ(count_kind(GPU_TIMELINE_DISP_CAPTURE), captures);
  // Frame 7 did end, but with the ring off nothing was copied for it.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"display_ring_get","frame":7,"path":"r.png"})"),
            "{\"id\":0,\"ok\":false,\"error\":\"frame not in display ring\"}\n");
  unsetenv("PSX_DISPLAY_RING");
  dbg_display_ring_forget_env();
}

TEST_F(DebugFrames, FingerprintsAndFrameReadRecords) {
  // The total carries over from earlier tests, so only its growth is checked.
  uint64_t before = dbg_fingerprint_total();
  host_frame_count = 200;
  dbg_frame_end();
  dbg_frame_end();
  EXPECT_EQ(dbg_fingerprint_total(), before + 2);
  // Two frame ends starting from a count of 200 give the records 201 and 202: a fingerprint
  // carries the count after it has advanced. The display ring differs, as it files a picture under
  // the count before.
  std::string r = dbg_test_run(R"({"cmd":"frame_fingerprint","frame_lo":201,"frame_hi":202})");
  EXPECT_NE(r.find("\"entries\":[{\"frame\":201,\"wr\":\"0x14650fb0739d0383\",\"pc\":\"0x14650fb0739d0383\",\"wc\":0,"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("{\"frame\":202,"), std::string::npos);
  // A reversed range is answered with an empty list, not with an error.
  EXPECT_NE(dbg_test_run(R"({"cmd":"frame_fingerprint","frame_lo":10,"frame_hi":5})").find("\"entries\":[]}"),
            std::string::npos);
  // The command only arms the reset; the total drops to 0 when dbg_fingerprint_reset_if_armed is
  // called.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"frame_fingerprint","reset_on_load":1})"), "{\"id\":0,\"ok\":true,\"armed\":1}\n");
  dbg_fingerprint_reset_if_armed();
  EXPECT_EQ(dbg_fingerprint_total(), 0u);

  // The recorder takes RAM reads of the armed frame inside the watched range.
  dbg_read_watch_set(0x1000, 0x2000);
  EXPECT_EQ(dbg_record_frame_active(), 1);
  // A negative frame is stored as -1, which matches no frame, so the read that follows is dropped
  // although its address is in range.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"record_frame","frame":-5})"),
            "{\"id\":0,\"ok\":true,\"armed_frame\":-1,\"cur_frame\":202}\n");
  dbg_record_frame_read(0x1000, 1);
  EXPECT_EQ(dbg_frame_reads(nullptr, nullptr), 0u);
  EXPECT_EQ(dbg_test_run(R"({"cmd":"record_frame","frame":202})"),
            "{\"id\":0,\"ok\":true,\"armed_frame\":202,\"cur_frame\":202}\n");
  // The only read here that meets both conditions, an address in the range and the armed frame 202
  // as the current one. The next shows that the upper end is exclusive.
  dbg_record_frame_read(0x1004, 0xCAFE);
  dbg_record_frame_read(0x2000, 2);  // outside the range
  host_frame_count = 203;
  dbg_record_frame_read(0x1008, 3);  // another frame
  r = dbg_test_run(R"({"cmd":"record_frame_dump"})");
  EXPECT_NE(r.find("\"frame\":202,\"total\":1,\"overflow\":0,\"offset\":0,\"entries\":[{\"i\":0,\"kind\":\"ramr\","
                   "\"addr\":\"0x00001004\",\"val\":\"0x0000CAFE\",\"pc\":\"0x00000000\""),
            std::string::npos)
      << r;
  // An offset past the single record gives an empty list rather than an error.
  EXPECT_NE(dbg_test_run(R"({"cmd":"record_frame_dump","offset":9})").find("\"entries\":[]}"), std::string::npos);
  EXPECT_NE(dbg_test_run(R"({"cmd":"record_frame_dump","kind":3})").find("\"entries\":[]}"), std::string::npos);
  EXPECT_NE(dbg_test_run(R"({"cmd":"record_reads_dump"})").find("\"total\":1,\"offset\":0,\"entries\":[]}"),
            std::string::npos);
  // lo >= hi records nothing.
  dbg_read_watch_set(0x2000, 0x1000);
  EXPECT_EQ(dbg_record_frame_active(), 0);
}

// Checks the settings read at startup, first the recorder variables and then the parser for boot
// ranges.
TEST_F(DebugFrames, StartSwitchesFromTheEnvironment) {
  // The number may be written in hex: 0x20 is frame 32. The range on the next line also shows that
  // a space after the comma is accepted.
  setenv("PSX_RECORD_FRAME", "0x20", 1);
  setenv("PSX_READ_WATCH", "0x100, 0x200", 1);
  dbg_start_from_env();
  EXPECT_EQ(dbg_record_frame_armed(), 32);
  EXPECT_EQ(dbg_record_frame_active(), 1);
  unsetenv("PSX_RECORD_FRAME");
  unsetenv("PSX_READ_WATCH");
  // The recorder is global, so the empty range and frame -1 switch it off again for later tests.
  dbg_read_watch_set(0, 0);
  dbg_record_frame_arm(-1);

  char why[96];
  // n is the number of ranges read, or -1 with a reason in why. Spaces around the numbers are
  // fine, eight ranges are the limit, and messages number the ranges from 1. In the last row
  // 80020000 and a0020000 differ only in their segment bits, both are 00020000 as physical
  // addresses, and so the range is empty.
  struct Case {
    const char* text;
    int n;
    const char* refusal;
  } cases[] = {
      {"80010000-80020000", 1, ""},
      {" 80010000 - 80020000 ,a0000000-a0000100", 2, ""},
      {"1-2,3-4,5-6,7-8,9-a,b-c,d-e,f-10,11-12", -1, "more than 8 ranges"},
      {"80010000", -1, "range 1: expected hex lo-hi"},
      {"1-2,80020000-a0020000", -1, "range 2: hi must exceed lo (physical)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dbg_parse_boot_ranges(c.text, why, sizeof why), c.n) << c.text;
    EXPECT_STREQ(why, c.refusal) << c.text;
  }
}

TEST_F(DebugFrames, StatusAndSwitchCommands) {
  // Only the start of each reply is compared, since many go on with counters and timings that
  // vary. An enable of 2 or 7 is still answered normally, and data_shards stays at 0 after it. The
  // peek asks for x 1000 with a width of 100, past the 1024 pixels of a VRAM row.
  struct Case {
    const char* line;
    const char* prefix;
  } cases[] = {
      {R"({"cmd":"data_shards","enable":2})", "{\"id\":0,\"ok\":true,\"enabled\":0,\"enters\":0,"},
      {R"({"cmd":"xlate"})", "{\"id\":0,\"ok\":true,\"xlate\":{\"lang\":\""},
      {R"({"cmd":"game_options","id":3})", "{\"id\":3,\"ok\":true,\"go\":{\"count\":"},
      {R"({"cmd":"vsync_query_hle","enable":7})", "{\"id\":0,\"ok\":true,\"enabled\":"},
      {R"({"cmd":"warm_cd_route"})", "{\"id\":0,\"ok\":true,\"configured\":"},
      {R"({"cmd":"idle_skip","enable":2})", "{\"id\":0,\"ok\":true,\"enabled\":"},
      {R"({"cmd":"geom_correction"})", "{\"id\":0,\"ok\":true,\"geometry_correction\":0,\"texture_correction\":"},
      {R"({"cmd":"frame_perf"})",
       "{\"id\":0,\"ok\":false,\"error\":\"no frame_perf samples (GL timer queries unavailable, or no GL frames yet)\"}"},
      {R"({"cmd":"gl_vram_diff"})", "{\"id\":0,\"ok\":false,\"error\":\"GL pipeline inactive\"}"},
      {R"({"cmd":"gl_fbo_peek","x":1000,"w":100})",
       "{\"id\":0,\"ok\":false,\"error\":\"GL pipeline inactive or rect out of range\"}"},
      {R"({"cmd":"gl_coh_ring"})", "{\"id\":0,\"ok\":true,\"total\":0,\"events\":[]}"},
      {R"({"cmd":"batch_sites"})", "{\"id\":0,\"ok\":true,\"tex\":[],\"flat\":[]}"},
      {R"({"cmd":"nclip_stats"})", "{\"id\":0,\"ok\":true,\"enabled\":0,"},
      {R"({"cmd":"present_ring"})", "{\"id\":0,\"ok\":true,\"total\":0,\"events\":[]}"},
      {R"({"cmd":"host_profile"})", "{\"id\":0,\"ok\":true,\"supported\":0,"},
      {R"({"cmd":"ce_profile"})", "{\"id\":0,\"ok\":true,\"ce\":{\"cur_frame\":4294967295,"},
      {R"({"cmd":"stack_profile"})", "{\"id\":0,\"ok\":true,\"sp\":{\"now\":"},
      {R"({"cmd":"starv_ring"})", "{\"id\":0,\"ok\":true,\"total\":0,\"returned\":0,\"entries\":[]}"},
      {R"({"cmd":"latency","raw":1})", "{\"id\":0,\"ok\":true,\"summary\":{\"backend\":\"software\","},
      {R"({"cmd":"vk_perf"})", "{\"id\":0,\"ok\":true,\"vk_perf\":[]}"},
      {R"({"cmd":"wide_shot"})", "{\"id\":0,\"ok\":false,\"error\":\"native-wide not engaged"},
      {R"({"cmd":"screenshot_wide_hires"})", "{\"id\":0,\"ok\":false,\"error\":\"no wide surface"},
  };
  for (const Case& c : cases) {
    std::string r = dbg_test_run(c.line);
    // rfind with position 0 can match only at the very start, which makes it a starts-with test.
    EXPECT_EQ(r.rfind(c.prefix, 0), 0u) << c.line << "\n" << r;
    // The first newline must also be the last character, so a reply can neither span two lines nor
    // lack its end.
    EXPECT_EQ(r.find('\n'), r.size() - 1) << c.line;  // one line
  }
}

// Tries both memory commands on device registers, ROM and scratchpad, where only the last accepts
// a write.
TEST_F(DebugFrames, MemoryCommandsNeverTouchDevices) {
  // Reads of device registers answer 0 without reading them; writes there are refused.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"read_ram","addr":"0x1F801800","len":4})"),
            "{\"id\":0,\"ok\":true,\"addr\":\"0x1F801800\",\"len\":4,\"hex\":\"00000000\"}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"write_ram","addr":"0x1F801070","val":1})"),
            "{\"id\":0,\"ok\":false,\"error\":\"address not in RAM or scratchpad\"}\n");
  EXPECT_EQ(dbg_test_run(R"({"cmd":"write_ram","addr":"0xBFC00000","val":1})"),
            "{\"id\":0,\"ok\":false,\"error\":\"address not in RAM or scratchpad\"}\n");
  // The value may be a hex string as well as a plain number.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"write_ram","addr":"0x1F800010","val":"0xA5"})"), "{\"id\":0,\"ok\":true}\n");
  // Read straight from memory, not through a command: 0x1F800010 is byte 0x10 of the scratchpad.
  EXPECT_EQ(g_mem.scratchpad[0x10], 0xA5);
  // Words are little-endian, so the byte at the lowest address becomes the low end of 0x000000A5,
  // and the three bytes after it are still 0.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"mem_words","addr":"0x1F800010","count":1})"),
            "{\"id\":0,\"ok\":true,\"addr\":\"0x1F800010\",\"words\":[\"0x000000A5\"]}\n");
  // Without a published CPU context the register command says so.
  dbg_set_cpu_context(nullptr);
  EXPECT_EQ(dbg_test_run(R"({"cmd":"get_registers"})"), "{\"id\":0,\"ok\":false,\"error\":\"no cpu\"}\n");
  dbg_set_cpu_context(&cpu);
}
