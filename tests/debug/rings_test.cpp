// The diagnostic rings and profilers, and the commands that read them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "app/host_hooks.h"
#include "debug/dbg_hooks.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_rings.h"
#include "overlay/overlay.h"
#include "runtime/bus/sched.h"
#include "runtime/core/host_dispatch.h"
#include "tests/debug/dbg_test_support.h"

namespace {
// Gives each test a fresh machine, frame 0 and its own output directory. The rings themselves are
// global and outlive a test, so a test either resets its ring or measures from a starting total.
struct DebugRings : ::testing::Test {
  CpuContext cpu;
  std::string dir;
  void SetUp() override {
    dbg_test_machine(&cpu);
    dir = dbg_test_temp_dir("rings");
    // Relative paths given to commands land in this directory, which is where slurp looks for
    // them.
    dbg_set_output_dir(dir.c_str());
    host_frame_count = 0;
  }
  void TearDown() override {
    std::string cleanup = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cleanup.c_str()), 0);
  }
  // Returns the whole file as text. A file that can't be opened gives an empty string, the same as
  // an empty file.
  std::string slurp(const std::string& name) {
    std::ifstream f(dir + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

// Address 0x108 leads to 0x2000, which leads to the TCB at 0xA000E35C, and the word 136 bytes into
// that is what the parity record stores as epc. Unlisted addresses read as 0, among them the
// second watch word, 0x80010004.
uint32_t read_word(CpuContext*, uint32_t addr) {
  // A tiny guest memory: the TCB pointer chain and two watch words.
  switch (addr) {
    case 0x108: return 0x2000;
    case 0x2000: return 0xA000E35C;  // the current TCB
    case 0xA000E35C + 136: return 0x80011234;
    case 0x80010000: return 0x55;
    default: return 0;
  }
}
}  // namespace

TEST_F(DebugRings, EventRingKeepsTheNewestRecords) {
  dbg_event_ring_clear();
  // One push more than the 65536 records the ring holds, so exactly the oldest one is overwritten
  // while the total keeps counting.
  for (uint32_t i = 0; i < 65537; i++) dbg_event_ring_push(DBG_EV_DMA_KICK, 2, i);
  EXPECT_EQ(dbg_event_ring_total(), 65537u);
  ASSERT_EQ(dbg_event_ring_dump((dir + "/ev.json").c_str(), nullptr, 0), 65536);
  std::string text = slurp("ev.json");
  // Record 0 is gone; records 1..65536 remain, oldest first.
  EXPECT_EQ(text.rfind("[{\"seq\":1,", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("\"seq\":65536,"), std::string::npos);
  EXPECT_EQ(text.find("\"seq\":0,"), std::string::npos);
  EXPECT_NE(text.find("\"kind\":\"DMA_KICK\",\"mode\":\"STATIC\""), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "}]\n");

  // The tail: count 0 means 256; a small buffer holds only the frame.
  static char buf[200000];
  dbg_event_ring_tail_json(buf, sizeof buf, 0);
  std::string tail(buf);
  // 65537 records less the default 256 puts the first one shown at seq 65281.
  EXPECT_EQ(tail.rfind("{\"total\":65537,\"events\":[{\"seq\":65281,", 0), 0u) << tail.substr(0, 80);
  EXPECT_EQ(tail.substr(tail.size() - 2), "]}");
  // Five events were asked for, yet the result is still complete JSON with an empty list. The
  // return value is the length of the text without its terminator.
  EXPECT_EQ(dbg_event_ring_tail_json(buf, 600, 5), (int)strlen("{\"total\":65537,\"events\":[]}"));
  EXPECT_STREQ(buf, "{\"total\":65537,\"events\":[]}");

  // Inside a native overlay call the record names the call and its mode.
  overlay_set_native_call(1, 0x80123400u);
  dbg_event_ring_push(DBG_EV_DMA_KICK, 2, 7);
  // The native call is global state. Left set, it would label the records of later pushes as
  // native too.
  overlay_set_native_call(0, 0);
  dbg_event_ring_tail_json(buf, sizeof buf, 1);
  EXPECT_NE(std::string(buf).find("\"mode\":\"NATIVE_OVERLAY\",\"pc\":"), std::string::npos) << buf;
  EXPECT_NE(std::string(buf).find("\"ovl\":\"0x80123400\""), std::string::npos) << buf;

  // A path that cannot be created: -1 and no file.
  EXPECT_EQ(dbg_event_ring_dump((dir + "/missing/ev.json").c_str(), nullptr, 0), -1);
  dbg_event_ring_clear();
  EXPECT_EQ(dbg_event_ring_total(), 0u);
}

TEST_F(DebugRings, ParityTraceArmsFiltersAndFreezes) {
  dbg_parity_reset();
  uint32_t watch[2] = {0x80010000, 0x80010004};
  // Armed for another thread: calls are ignored but stores still note the watch data.
  dbg_parity_arm(0xA0001111, 0x800CD3F8, 136, 0, watch, 2);
  dbg_parity_set_enabled(1);
  // read_word reports 0xA000E35C as the current TCB, which is not the armed 0xA0001111, so nothing
  // is recorded.
  dbg_parity_record(0, 0x80020000, 0, 0, 0x80020000, read_word, &cpu);
  EXPECT_EQ(dbg_parity_total(), 0u);
  dbg_parity_note_write(0x00010002, 2, 0x80030000);  // overlaps the first watch word (physical compare)
  // Arms again for the thread that read_word does report. Recording was enabled above and stays
  // on.
  dbg_parity_arm(0xA000E35C, 0x800CD3F8, 136, 0, watch, 2);
  // The byte at 0x80010006 lies in the second watch word, 0x80010004 to 0x80010007, so the storing
  // address 0x80030004 shows up in wwpc[1].
  dbg_parity_note_write(0x80010006, 1, 0x80030004);
  dbg_parity_record(0, 0x80020000, 1, 2, 0x80020000, read_word, &cpu);
  dbg_parity_record(0, 0x80020000, 1, 2, 0x80020000, read_word, &cpu);
  // The last address equals the armed 0x800CD3F8. The record is stored first, with kind 6 in place
  // of the 3 passed in, and only then does the trace freeze, which is why the total is 3 and not
  // 2.
  dbg_parity_record(3, 0x80020100, 1, 2, 0x800CD3F8, read_word, &cpu);  // the trigger
  dbg_parity_record(0, 0x80020000, 1, 2, 0x80020000, read_word, &cpu);  // frozen: ignored
  EXPECT_EQ(dbg_parity_total(), 3u);
  EXPECT_EQ(dbg_parity_frozen(), 1);
  ParityRecord r[4];
  ASSERT_EQ(dbg_parity_copy(r, 4), 3u);
  EXPECT_EQ(r[0].cur_tcb, 0xA000E35Cu);
  EXPECT_EQ(r[0].epc, 0x80011234u);
  EXPECT_EQ(r[0].w[0], 0x55u);
  EXPECT_EQ(r[0].wwpc[1], 0x80030004u);
  EXPECT_EQ(r[2].kind, 6u);

  // The dump collapses the run of identical dispatch records; transitions 0 lists each.
  std::string d = dbg_test_run(R"({"cmd":"parity_dump","count":10})");
  EXPECT_NE(d.find("\"total\":3,\"armed\":1,\"frozen\":1,\"count\":3,"), std::string::npos) << d.substr(0, 200);
  EXPECT_NE(d.find("\"seq\":1,\"frame\":0,\"cycle\":"), std::string::npos);
  EXPECT_NE(d.find("\"reps\":2,\"kind\":\"dispatch\""), std::string::npos);
  EXPECT_NE(d.find("\"kind\":\"trigger\""), std::string::npos);
  // Three records give two rows: the two equal dispatches share one with reps 2, and the trigger
  // has its own. count stays at 3 because it is taken before the collapse.
  EXPECT_NE(d.find("\"emitted\":2}\n"), std::string::npos);
  d = dbg_test_run(R"({"cmd":"parity_dump","count":10,"transitions":0})");
  EXPECT_NE(d.find("\"emitted\":3}\n"), std::string::npos);
  EXPECT_EQ(d.find("\"reps\":2"), std::string::npos);
  // The reset clears both the records and the freeze, and arm 0 leaves the trace off for whatever
  // runs next.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"parity_ctl","reset":1,"arm":0})"),
            "{\"id\":0,\"ok\":true,\"armed\":0,\"frozen\":0,\"total\":0}\n");
}

TEST_F(DebugRings, DeviceTraceAndItsDump) {
  dbg_devtrace_reset();
  dbg_devtrace_set_enabled(0);
  dbg_devtrace_record(0, 1);
  EXPECT_EQ(dbg_devtrace_total(), 0u);  // off until armed
  EXPECT_EQ(dbg_test_run(R"({"cmd":"devtrace_ctl","arm":1})"), "{\"id\":0,\"ok\":true,\"armed\":1,\"total\":0}\n");
  dbg_devtrace_record(0, 7);
  dbg_devtrace_record(2, 9);
  dbg_devtrace_record(0, 8);
  // count covers the three records looked at and emitted the two that pass the source filter; the
  // record from source 2 must leave no text behind.
  std::string r = dbg_test_run(R"({"cmd":"devtrace_dump","src":0})");
  EXPECT_NE(r.find("\"total\":3,\"armed\":1,\"count\":3,"), std::string::npos) << r;
  EXPECT_NE(r.find("\"srcn\":0,\"src\":\"vblank\",\"detail\":7}"), std::string::npos) << r;
  EXPECT_EQ(r.find("cdrom"), std::string::npos);
  EXPECT_NE(r.find("\"emitted\":2}"), std::string::npos);
  // cyc_hi is exclusive.
  DevTraceRecord recs[3];
  ASSERT_EQ(dbg_devtrace_copy(recs, 3), 3u);
  char line[160];
  // The bound is the oldest record's own cycle. An inclusive compare would emit at least that
  // record, so zero rows shows that the bound is left out.
  snprintf(line, sizeof line, R"({"cmd":"devtrace_dump","cyc_hi":"%llu","src":-1})", (unsigned long long)recs[0].cycle);
  EXPECT_NE(dbg_test_run(line).find("\"emitted\":0}"), std::string::npos);
  dbg_devtrace_set_enabled(0);
}

TEST_F(DebugRings, UnknownDispatchCountsDistinctTargets) {
  // These counters are not reset here, so the checks below are relative to the values at the
  // start.
  uint64_t total = dbg_unknown_dispatch_total();
  uint32_t distinct = dbg_unknown_dispatch_distinct();
  dbg_unknown_dispatch_record(0x80123450, 0x00123450, 1, 2, 3);
  dbg_unknown_dispatch_record(0x80123450, 0x00123450, 1, 2, 3);
  dbg_unknown_dispatch_record(0xA0123454, 0x00123454, 1, 2, 3);
  EXPECT_EQ(dbg_unknown_dispatch_total(), total + 3);
  // Three records but two new targets: 0x80123450 came twice and counts once.
  EXPECT_EQ(dbg_unknown_dispatch_distinct(), distinct + 2);
  // Records are indexed from 0 in order of arrival, so the third one added sits at total + 2.
  EXPECT_EQ(dbg_unknown_dispatch_get((uint32_t)total + 2).target, 0xA0123454u);
  std::string r = dbg_test_run("ping");
  EXPECT_NE(r.find("\"dispatch_miss_total\":" + std::to_string(total + 3) + ",\"dispatch_miss_unique\":" +
                   std::to_string(distinct + 2)),
            std::string::npos)
      << r;
}

TEST_F(DebugRings, GuestCycleProfilerSamplesAndReports) {
  // The period is read from the environment when the profiler starts, so each setenv has to come
  // before its dbg_gcp_start.
  setenv("PSX_GCP_PERIOD", "0", 1);
  EXPECT_EQ(dbg_gcp_start(), 0u);
  EXPECT_EQ(g_sched.periodic_fn, nullptr);  // disabled: no deadline kept
  setenv("PSX_GCP_PERIOD", "", 1);
  EXPECT_EQ(dbg_gcp_start(), 4096u);
  unsetenv("PSX_GCP_PERIOD");

  // Samples are never cleared in this test, so indexes are taken from the total at this point.
  uint64_t before = dbg_gcp_total();
  cpu_exec_phase = EXEC_PHASE_COMPILED;
  cpu.gpr[31] = 0x80040000;
  // The unusual frame number lets the frame window below pick out these samples, even if the ring
  // holds others.
  host_frame_count = 700005;
  dbg_gcp_sample(1000, 3);  // a catch-up over three periods is one record of weight 3
  cpu.gpr[31] = 0x80050000;
  host_frame_count = 700006;
  dbg_gcp_sample(2000, 1);
  ASSERT_EQ(dbg_gcp_total(), before + 2);
  GcpSample s;
  // Returns 1 and fills the sample for a stored index. An index equal to the total, as checked
  // below, returns 0.
  ASSERT_EQ(dbg_gcp_get(before, &s), 1);
  EXPECT_EQ(s.weight, 3u);
  EXPECT_EQ(s.ra, 0x80040000u);
  EXPECT_EQ(s.phase, 3);
  EXPECT_EQ(s.native, 0u);
  EXPECT_EQ(dbg_gcp_get(before + 2, &s), 0);

  std::string r = dbg_test_run(R"({"cmd":"gcp_ring","frame_lo":700005,"frame_hi":700006,"key":"ra","top":4})");
  EXPECT_NE(r.find("\"period\":4096,"), std::string::npos) << r;
  // Rows count records and weight adds up their periods: two rows weigh 3 + 1 = 4, so the shares
  // are 3/4 and 1/4.
  EXPECT_NE(r.find("\"key\":\"ra\",\"rows\":2,\"weight\":4,\"drops\":0,\"top\":[{\"addr\":\"0x80040000\",\"weight\":3,"
                   "\"share\":0.7500},{\"addr\":\"0x80050000\",\"weight\":1,\"share\":0.2500}]}"),
            std::string::npos)
      << r;
  r = dbg_test_run(R"({"cmd":"gcp_ring"})");
  EXPECT_EQ(r.find("\"key\""), std::string::npos);  // the head only
  EXPECT_NE(r.find("\"newest_cycle\":2000}"), std::string::npos) << r;
  // A sample inside a native overlay function names that function.
  host_frame_count = 700007;
  overlay_set_native_call(1, 0x80123400u);
  dbg_gcp_sample(3000, 1);
  // Cleared at once, so that later samples are not put down to this overlay function.
  overlay_set_native_call(0, 0);
  ASSERT_EQ(dbg_gcp_get(before + 2, &s), 1);
  EXPECT_EQ(s.native, 0x80123400u);

  // CSV: the frame window, a window with lo > hi, and paths it must not write.
  r = dbg_test_run(R"({"cmd":"gcp_ring","frame_lo":700006,"frame_hi":700006,"path":"g.csv"})");
  // Both ends of the window are inclusive, so lo and hi of 700006 select the single sample of that
  // frame.
  EXPECT_NE(r.find("\"rows\":1,\"weight\":1}"), std::string::npos) << r;
  std::string csv = slurp("g.csv");
  EXPECT_EQ(csv.rfind("seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n", 0), 0u);
  // The fields in order are cycle 2000, frame 700006, weight 1 and phase 3.
  EXPECT_NE(csv.find(",2000,700006,1,3,"), std::string::npos) << csv;
  r = dbg_test_run(R"({"cmd":"gcp_ring","frame_lo":9,"frame_hi":2,"path":"empty.csv"})");
  EXPECT_NE(r.find("\"rows\":0,\"weight\":0}"), std::string::npos) << r;
  // A window that matches nothing is no error: the file is still created and holds the header line
  // alone.
  EXPECT_EQ(slurp("empty.csv"), "seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n");
  // A step to the parent, a directory that does not exist and an absolute path all get the same
  // refusal.
  for (const char* bad : {"../out.csv", "nodir/x.csv", "/tmp/veldrun_gcp_escape.csv"}) {
    EXPECT_EQ(dbg_test_run(std::string(R"({"cmd":"gcp_ring","path":")") + bad + "\"}"),
              "{\"id\":0,\"ok\":false,\"error\":\"cannot open path\"}\n")
        << bad;
  }
  EXPECT_EQ(access((dir + "/../out.csv").c_str(), F_OK), -1);
  EXPECT_EQ(access("/tmp/veldrun_gcp_escape.csv", F_OK), -1);
  // The phase is global and TearDown does not restore it.
  cpu_exec_phase = EXEC_PHASE_NONE;
}

TEST_F(DebugRings, FunctionEntryStatisticsKeepTheHottestPair) {
  dbg_fn_entry_stats_reset();
  dbg_fn_entry_stats_record(0x80010000, 0x801FFF00, 0x80020000, 0x80010010);
  // A pair is the first and third arguments. This one is entered three times against once for the
  // other, so it must win with count 3 while distinct is 2.
  for (int i = 0; i < 3; i++) dbg_fn_entry_stats_record(0x80030000, 0, 0x80040000, 0);
  uint32_t a, b, c, d, distinct;
  uint64_t count;
  dbg_fn_entry_stats_hottest(&a, &b, &c, &d, &count, &distinct);
  EXPECT_EQ(a, 0x80030000u);
  EXPECT_EQ(b, 0x80040000u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(distinct, 2u);
  // Fill one probe window: pairs (a, b) with the same hash home. A pair that
  // finds no room is not counted against another pair.
  dbg_fn_entry_stats_reset();
  // Multiples of 1024 share a home slot, so these 16 pairs fill its probe window and the next one
  // finds no room. Were that one charged to a pair already there, the hottest count would be 2 and
  // not 1.
  for (uint32_t k = 0; k < 16; k++) dbg_fn_entry_stats_record(k * 1024, 0, 0, 0);
  dbg_fn_entry_stats_record(16 * 1024, 0, 0, 0);
  dbg_fn_entry_stats_hottest(&a, &b, &c, &d, &count, &distinct);
  EXPECT_EQ(distinct, 16u);
  EXPECT_EQ(count, 1u);
}

TEST_F(DebugRings, GpuTimelineFreezesAndReports) {
  gpu_timeline_reset();
  host_frame_count = 10;
  gpu_timeline_record(2, 0, 240);
  host_frame_count = 11;
  gpu_timeline_record(9, 0x00100020, 0x00080010);
  gpu_timeline_freeze(1);
  // Dropped, not held back: after the thaw the count goes from 2 to 3, not to 4.
  gpu_timeline_record(1, 1, 0);
  EXPECT_EQ(gpu_timeline_count(), 2u);
  gpu_timeline_freeze(0);
  gpu_timeline_record(1, 1, 0);
  EXPECT_EQ(gpu_timeline_count(), 3u);
  std::string r = dbg_test_run(R"({"cmd":"gpu_timeline","id":3})");
  EXPECT_NE(r.find("{\"id\":3,\"ok\":true,\"total\":3,\"frames\":[10,11],\"events\":[[0,"), std::string::npos) << r;
  EXPECT_NE(r.find(",10,\"disp_start\",0,240]"), std::string::npos) << r;
  // The arguments are printed in decimal: 0x00100020 is 1048608 and 0x00080010 is 524304.
  EXPECT_NE(r.find(",11,\"fill\",1048608,524304]"), std::string::npos) << r;
  EXPECT_NE(r.find("],\"truncated\":false}\n"), std::string::npos) << r;
  // The event of frame 10 is filtered out, and the next one keeps its index 1 instead of being
  // renumbered. The range includes both ends.
  EXPECT_NE(dbg_test_run(R"({"cmd":"gpu_timeline","from":11,"to":11})").find("\"events\":[[1,"), std::string::npos);
  // A reversed range is an error here, unlike in gcp_ring, where it gives an empty result.
  EXPECT_EQ(dbg_test_run(R"({"cmd":"gpu_timeline","from":10,"to":5})"), "{\"id\":0,\"ok\":false,\"error\":\"to < from\"}\n");
}

TEST_F(DebugRings, PhaseSamplerWindowsAndHotTables) {
  // Static storage starts zeroed, which the exact counts below rely on.
  static DbgPhaseState st;
  // Three samples in second 100, one in second 101.
  dbg_phase_sample(&st, 100000, 1, 0, 0, 0);
  dbg_phase_sample(&st, 100200, 3, 0x00012340, 0, 1);
  dbg_phase_sample(&st, 100400, 3, 0x00012340, 0, 0);
  dbg_phase_sample(&st, 100500, 4, 0, 0, 0);
  dbg_phase_sample(&st, 101900, 3, 0x00055550, 0, 0);
  // Times are in milliseconds and a window slot is the second modulo 64, so 100000 to 100500 all
  // fall in slot 100 & 63 = 36.
  EXPECT_EQ(st.window[100 & 63].samples, 4u);
  EXPECT_EQ(st.window[100 & 63].interp, 1u);
  EXPECT_EQ(st.window[100 & 63].stat, 2u);
  EXPECT_EQ(st.window[100 & 63].exc, 1u);
  // Two samples from second 100 and one from 101: the hot table adds up across windows.
  EXPECT_EQ(st.static_table.phase_samples, 3u);
  EXPECT_EQ(st.samples_total, 5u);
  // A stale slot starts over when its second comes round again.
  dbg_phase_sample(&st, 164000, 1, 0, 0, 0);
  // 164 & 63 is 36 again. The slot still carries second 100, so its four old samples are thrown
  // away before the new one is counted.
  EXPECT_EQ(st.window[100 & 63].samples, 1u);
  EXPECT_EQ(st.window[100 & 63].second, 164u);

  // The live table (the sampler thread only adds to it while compiled code runs).
  cpu_exec_phase = EXEC_PHASE_NONE;
  DbgHotTable& t = g_dbg_phase.static_table;
  // Empties the global table, so that the shares below come from these three additions alone.
  t = DbgHotTable();
  dbg_hot_table_add(&t, 0x00012340);
  dbg_hot_table_add(&t, 0x00055550);
  dbg_hot_table_add(&t, 0x00012340);
  t.phase_samples = 3;
  std::string r = dbg_test_run(R"({"cmd":"phase_hot","set":"sample","top":1})");
  // The set name "sample" is answered from the static table, while a request without a set gets
  // the native one. The share is 2 of phase_samples 3, or 0.6667, and top 1 cuts off the second
  // address.
  EXPECT_EQ(r, "{\"id\":0,\"ok\":true,\"set\":\"static\",\"phase_samples_total\":3,\"hash_drops\":0,\"top\":["
               "{\"addr\":\"0x00012340\",\"samples\":2,\"share\":0.6667}]}\n");
  EXPECT_NE(dbg_test_run(R"({"cmd":"phase_hot"})").find("\"set\":\"native\","), std::string::npos);
  r = dbg_test_run(R"({"cmd":"phase_profile","window":100})");
  // The window is clamped to 1 to 62 seconds: 100 becomes 62, and 0 below becomes 1.
  EXPECT_EQ(r.rfind("{\"id\":0,\"ok\":true,\"window_s\":62,\"samples\":", 0), 0u) << r;
  EXPECT_NE(dbg_test_run(R"({"cmd":"phase_profile","window":0})").find("\"window_s\":1,"), std::string::npos);

  // Hot table: address 0 is ignored, a full probe window counts a drop.
  DbgHotTable* h = &st.native_table;
  dbg_hot_table_add(h, 0);
  EXPECT_EQ(h->slot[0].addr, 0u);
  for (uint32_t k = 0; k < 17; k++) dbg_hot_table_add(h, 4 + k * 4u * 4096u);  // one home slot
  // Sixteen of the 17 addresses fit in the probe window. The last is counted as a drop and pushes
  // nothing out.
  EXPECT_EQ(h->drops, 1u);
}
