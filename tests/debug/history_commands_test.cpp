// Frame-history readers, RAM snapshot slots, the call-range break and the
// debug turbo flag, against frames recorded by the real frame-end recorder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/host_hooks.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_watch.h"
#include "runtime/bus/memory.h"
#include "tests/debug/dbg_test_support.h"

namespace {
// Checks the commands that read back recorded frames, the RAM snapshot slots, the one-shot
// call-range break and the turbo flag. Requests go in as JSON lines, and replies are compared
// whole through run_table or in part through has. The frame count, the slots and the quiet flag
// outlive a test, so the fixture resets them first. Slots are set before frames are recorded,
// since a frame's RAM is served from the copy made with its record.
struct Case {
  const char* request;
  const char* reply;  // whole reply without its newline
};

// Appends the newline that the table leaves out. A mismatch does not stop the loop, and the
// request is printed to tell the rows apart.
void run_table(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(dbg_test_run(cases[i].request), std::string(cases[i].reply) + "\n") << cases[i].request;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

struct HistoryCommands : ::testing::Test {
  CpuContext cpu;
  void SetUp() override {
    dbg_test_machine(&cpu);
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs without its
    // frame buffers.
    ASSERT_EQ(dbg_frame_buffers_alloc(), 1);
    // An address of 0 marks a slot as inactive. A slot left set by an earlier test would otherwise
    // show up in this one's records.
    for (int s = 0; s < 4; s++) dbg_snapshot_slots()[s] = {0, 0};
    dbg_set_fmv_quiet(0);
    // With the count at 0 the window of served frames is empty, so even frame 0 is "not in
    // buffer", whatever the ring still holds from before.
    host_frame_count = 0;
  }
  // Records frames until the count reaches `count`, with the status register
  // and RAM word 0x100 telling the frames apart.
  void record_until(uint64_t count) {
    // dbg_frame_end advances the count, which is what ends this loop. The markers are written
    // before the call because the record is taken inside it: frame 3 gets status 0x40000003 and
    // RAM word 0xA0000003.
    while (host_frame_count < count) {
      cpu.cop0[12] = 0x40000000u | (uint32_t)host_frame_count;
      uint32_t word = 0xA0000000u | (uint32_t)host_frame_count;
      memcpy(bus_ram_base() + 0x100, &word, 4);
      dbg_frame_end();
    }
  }
};
}  // namespace

// No frame exists here, which shows the order of the checks: read_frame_ram for frame 0 without an
// address reports the missing address, not the missing frame. Ranges include both ends, so 0 to
// 200 is 201 frames and is refused, while 3 to 1 is an empty list and no error.
TEST_F(HistoryCommands, EmptyRingAndArgumentErrors) {
  const Case cases[] = {
      {R"({"cmd":"history","id":1})", R"({"id":1,"ok":true,"count":0,"oldest":0,"newest":0})"},
      {R"({"cmd":"get_frame"})", R"({"id":0,"ok":false,"error":"missing frame"})"},
      {R"({"cmd":"get_frame","frame":-3})", R"({"id":0,"ok":false,"error":"missing frame"})"},
      {R"({"cmd":"get_frame","frame":0})", R"({"id":0,"ok":false,"error":"frame not in buffer"})"},
      {R"({"cmd":"frame_range","start":0})", R"({"id":0,"ok":false,"error":"missing start/end"})"},
      {R"({"cmd":"frame_range","start":0,"end":200})", R"({"id":0,"ok":false,"error":"max 200 frames per request"})"},
      {R"({"cmd":"frame_timeseries","start":5,"end":205})",
       R"({"id":0,"ok":false,"error":"max 200 frames per request"})"},
      {R"({"cmd":"frame_range","start":3,"end":1})", R"({"id":0,"ok":true,"frames":[]})"},
      {R"({"cmd":"frame_timeseries","start":0,"end":1})", R"({"id":0,"ok":true,"ts":[null,null]})"},
      {R"({"cmd":"first_failure"})", R"({"id":0,"ok":true,"frame":-1,"message":"no failures found"})"},
      {R"({"cmd":"read_frame_ram","addr":"0x100"})", R"({"id":0,"ok":false,"error":"missing frame"})"},
      {R"({"cmd":"read_frame_ram","frame":0})", R"({"id":0,"ok":false,"error":"missing addr"})"},
      {R"({"cmd":"read_frame_ram","frame":0,"addr":"0x100"})",
       R"({"id":0,"ok":false,"error":"frame not in buffer"})"},
      {R"({"cmd":"set_snapshot","slot":4,"addr":"0x100"})", R"x({"id":0,"ok":false,"error":"invalid slot (0-3)"})x"},
      {R"({"cmd":"set_snapshot","slot":"x","addr":"0x100"})", R"x({"id":0,"ok":false,"error":"invalid slot (0-3)"})x"},
      {R"({"cmd":"set_snapshot","slot":1})", R"({"id":0,"ok":false,"error":"missing addr"})"},
  };
  run_table(cases, sizeof cases / sizeof cases[0]);
  // Frames 0 to 199 are exactly 200, the widest range taken. Finding the entry for 199 at the end
  // shows that the reply was not cut short.
  std::string r = dbg_test_run(R"({"cmd":"frame_range","start":0,"end":199})");
  EXPECT_TRUE(has(r, R"({"frame":199,"available":false}]})")) << r.substr(0, 200);
}

TEST_F(HistoryCommands, RecordedFramesAreServedWithTheirSnapshots) {
  // The slot starts 16 bytes below the marked word at 0x100, so the reads below also test the
  // offset into the copy.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"set_snapshot","slot":2,"addr":"0xF0"})"),
            "{\"id\":0,\"ok\":true,\"slot\":2,\"addr\":\"0x000000F0\"}\n");
  record_until(5);
  // The slot covers 0xF0 to 0x16F. Eight bytes from 0x16C would end at 0x173, and 0xEF lies one
  // byte too low, so both reads are refused. A length of 0 is raised to 1. Frame 5 is past the
  // newest, but inside a range it is only marked unavailable and the request still succeeds.
  const Case cases[] = {
      {R"({"cmd":"history"})", R"({"id":0,"ok":true,"count":5,"oldest":0,"newest":4})"},
      {R"({"cmd":"frame_range","start":3,"end":5})",
       R"({"id":0,"ok":true,"frames":[{"frame":3,"verify":-1,"sr":"0x40000003","i_stat":"0x00000000","pad":"0x0000"},)"
       R"({"frame":4,"verify":-1,"sr":"0x40000004","i_stat":"0x00000000","pad":"0x0000"},)"
       R"({"frame":5,"available":false}]})"},
      // Word 0x100 of frame 3 is A0000003, little-endian, at offset 0x10 of the slot.
      {R"({"cmd":"read_frame_ram","frame":3,"addr":"0x100","len":4})",
       R"({"id":0,"ok":true,"frame":3,"addr":"0x00000100","len":4,"hex":"030000a0"})"},
      {R"({"cmd":"read_frame_ram","frame":3,"addr":"0x100","len":0})",
       R"({"id":0,"ok":true,"frame":3,"addr":"0x00000100","len":1,"hex":"03"})"},
      // Crossing the end of the 128-byte slot.
      {R"({"cmd":"read_frame_ram","frame":3,"addr":"0x16C","len":8})",
       R"({"id":0,"ok":false,"error":"address not in any snapshot region for this frame"})"},
      {R"({"cmd":"read_frame_ram","frame":3,"addr":"0xEF"})",
       R"({"id":0,"ok":false,"error":"address not in any snapshot region for this frame"})"},
  };
  run_table(cases, sizeof cases / sizeof cases[0]);
  // The length of 500 is cut to 128, which fits because the read starts at the first byte of the
  // slot.
  std::string all = dbg_test_run(R"({"cmd":"read_frame_ram","frame":4,"addr":"0xF0","len":500})");
  EXPECT_TRUE(has(all, "\"len\":128,")) << all;

  // The cpu holds status 0x40000004 by now, so a value ending in 2 can only come from the record
  // of frame 2.
  std::string g = dbg_test_run(R"({"cmd":"get_frame","frame":2,"id":9})");
  EXPECT_TRUE(has(g, R"({"id":9,"ok":true,"frame":2,"verify_pass":-1,"diff_count":0,"cop0_sr":"0x40000002",)")) << g;
  EXPECT_TRUE(has(g, R"x("total_dispatches":2,"last_func":"(no tracking)","gpr":["0x00000000",)x")) << g;
  EXPECT_TRUE(has(g, R"("display":{"x":0,"y":0,"w":320,"h":240,"disabled":0})")) << g;

  // Equal start and end ask for a single frame, as the end is included.
  std::string ts = dbg_test_run(R"({"cmd":"frame_timeseries","start":4,"end":4})");
  EXPECT_EQ(ts, R"({"id":0,"ok":true,"ts":[{"f":4,"v":-1,"sr":"0x40000004","ist":"0x00000000","imk":"0x00000000",)"
                R"("pad":"0x0000","dc":0}]})"
                "\n");
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"get_snapshots"})"), R"({"slot":2,"addr":"0x000000F0","active":1})"));
  // Setting address 0 switches the slot off, the same state the fixture starts from.
  dbg_test_run(R"({"cmd":"set_snapshot","slot":2,"addr":"0"})");
  EXPECT_TRUE(has(dbg_test_run(R"({"cmd":"get_snapshots"})"), R"({"slot":2,"addr":"0x00000000","active":0})"));
}

// A frame counted while FMV quiet was on leaves its slot with the record of a
// frame 36000 earlier: none of the readers may hand those bytes out as the
// asked frame's.
TEST_F(HistoryCommands, SlotHoldingAnOlderFrameIsNotServed) {
  // With a slot covering 0x100, a refused RAM read below is due to the frame record and not to a
  // missing snapshot region.
  dbg_test_run(R"({"cmd":"set_snapshot","slot":0,"addr":"0x100"})");
  // The display ring would copy VRAM on each of the 36,002 frames.
  ::setenv("PSX_DISPLAY_RING", "0", 1);
  // The ring must drop its remembered setting after each change of the variable, here and again
  // once it is unset, or the change would not be seen.
  dbg_display_ring_forget_env();
  // Records frames 0 to 36001. The last two reuse the places of frames 0 and 1, so frame 2 is the
  // oldest still held, in the very place frame 36002 would take (36002 - 36000 = 2).
  record_until(DBG_FRAME_HISTORY + 2);
  ::unsetenv("PSX_DISPLAY_RING");
  dbg_display_ring_forget_env();
  // If quiet did not take effect, the next frame would be recorded normally and the stale record
  // this test needs would not exist.
  ASSERT_EQ(dbg_set_fmv_quiet(1), 1);
  dbg_frame_end();  // frame 36002 counted, not recorded
  dbg_set_fmv_quiet(0);
  // Count is 36003, the window [3, 36003). Frame 36002's slot still holds
  // frame 2, which is outside the window.
  const Case cases[] = {
      {R"({"cmd":"history"})", R"({"id":0,"ok":true,"count":36003,"oldest":3,"newest":36002})"},
      {R"({"cmd":"get_frame","frame":36002})", R"({"id":0,"ok":false,"error":"frame record mismatch"})"},
      {R"({"cmd":"get_frame","frame":2})", R"({"id":0,"ok":false,"error":"frame not in buffer"})"},
      {R"({"cmd":"read_frame_ram","frame":36002,"addr":"0x100"})",
       R"({"id":0,"ok":false,"error":"frame record mismatch"})"},
      {R"({"cmd":"read_frame_ram","frame":36001,"addr":"0x100"})",
       R"({"id":0,"ok":true,"frame":36001,"addr":"0x00000100","len":1,"hex":"a1"})"},
      {R"({"cmd":"frame_range","start":36002,"end":36002})",
       R"({"id":0,"ok":true,"frames":[{"frame":36002,"available":false}]})"},
  };
  // Frame 36001 is the last one really recorded and must still be served: 36001 is 0x8CA1, so the
  // low byte of its marker is a1.
  run_table(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(HistoryCommands, CallRangeBreakFiresOnceAndTurboFlag) {
  // Rows run in order and share state: turbo_state reports what the row before it left, where 7
  // became 1. When a request has both "enabled" and "on", "enabled" decides.
  const Case cases[] = {
      {R"({"cmd":"dirty_break_range","hi":"0x80010000"})", R"({"id":0,"ok":false,"error":"missing lo"})"},
      {R"({"cmd":"dirty_break_range","lo":"0x80010000"})", R"({"id":0,"ok":false,"error":"missing hi"})"},
      {R"({"cmd":"dirty_break_range","lo":"0x80010000","hi":"0x80010000"})",
       R"({"id":0,"ok":false,"error":"invalid range"})"},
      {R"({"cmd":"dirty_break_range","lo":"0x80010000","hi":"0x80010100"})",
       R"({"id":0,"ok":true,"active":true,"lo":"0x80010000","hi":"0x80010100"})"},
      {R"({"cmd":"turbo"})", R"({"id":0,"ok":false,"error":"missing enabled"})"},
      {R"({"cmd":"turbo","on":1})", R"({"id":0,"ok":true,"enabled":1})"},
      {R"({"cmd":"turbo","enabled":0,"on":1})", R"({"id":0,"ok":true,"enabled":0})"},
      {R"({"cmd":"turbo","enabled":7})", R"({"id":0,"ok":true,"enabled":1})"},
      {R"({"cmd":"turbo_state"})", R"({"id":0,"ok":true,"enabled":1})"},
  };
  run_table(cases, sizeof cases / sizeof cases[0]);

  // Set before the check that fires, because the registers and the frame number are captured at
  // that moment. Registers 4 to 7 are a0 to a3, 29 is sp and 31 is ra; a1 and a2 are left alone
  // and read 0.
  host_frame_count = 42;
  cpu.gpr[31] = 0x80001234u;
  cpu.gpr[4] = 1;
  cpu.gpr[7] = 4;
  cpu.gpr[29] = 0x801FFF00u;
  EXPECT_EQ(dbg_dirty_break_check(0x80010100u, &cpu), 0);  // hi is outside
  EXPECT_EQ(dbg_dirty_break_check(0x80010010u, &cpu), 1);
  EXPECT_EQ(dbg_dirty_break_check(0x80010010u, &cpu), 0);  // fired once
  // Firing disarms the break but keeps its bounds, so the state still shows the range that was
  // hit.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"dirty_break_state"})"),
            R"({"id":0,"ok":true,"active":false,"lo":"0x80010000","hi":"0x80010100","hits":1,"target":"0x80010010",)"
            R"("ra":"0x80001234","a0":"0x00000001","a1":"0x00000000","a2":"0x00000000","a3":"0x00000004",)"
            R"("sp":"0x801FFF00","frame":42,"paused":false})"
            "\n");
  // Re-arming clears the capture but keeps the hit count; clear disarms.
  dbg_test_run(R"({"cmd":"dirty_break_range","lo":"0x10","hi":"0x20"})");
  std::string s = dbg_test_run(R"({"cmd":"dirty_break_state"})");
  EXPECT_TRUE(has(s, R"("active":true,"lo":"0x00000010","hi":"0x00000020","hits":1,"target":"0x00000000")")) << s;
  EXPECT_EQ(dbg_test_run(R"({"cmd":"dirty_break_clear","id":3})"), "{\"id\":3,\"ok\":true}\n");
  // 0x18 lies inside the range just cleared, so a result of 0 shows that the break is off. No cpu
  // is needed when nothing is captured.
  EXPECT_EQ(dbg_dirty_break_check(0x18, nullptr), 0);
}
