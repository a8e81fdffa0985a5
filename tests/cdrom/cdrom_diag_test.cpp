// The CD-ROM's register trace and command history.
#include <gtest/gtest.h>

#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_history.h"

#include <cstring>
#include <string>
#include <vector>
#include "cdrom/cdrom_state.h"
#include "cdrom/disc_interface.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/translated_runtime.h"
#include "spu/spu.h"
#include "tests/cdrom/fixtures/cdrom_driver.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace cdtest;

namespace {

// The anonymous namespace gives this file its own image and keeps the name from clashing with the
// function of the same name in the controller tests.
fixture::TestDisc& disc() {
  static fixture::TestDisc d;
  return d;
}

class CdromDiag : public ::testing::Test {
 protected:
  // The rings are cleared after reset_machine because the reset itself leaves a trace entry. The
  // tests rely on this when they expect the first entry to have sequence 0 and to be an event of
  // their own.
  void SetUp() override {
    cdrom_set_active_speed_divisor(1);
    cdrom_set_instant_max_per_frame(32);
    reset_machine(disc().cue.c_str());
    cdrom_trace_clear();
    cdrom_command_history_clear();
    cdrom_sector_history_clear();
    cdrom_timing_reset();
  }
};

TEST_F(CdromDiag, CommandsAndSectorsAreRecordedInOrder) {
  setloc(20);
  run(100000);
  ack();
  command(CDROM_CMD_READN);
  run(3000000);
  const CdromCommandRecord* cmds = nullptr;
  uint64_t n = cdrom_command_history_ring(&cmds);
  ASSERT_GE(n, 2u);
  EXPECT_EQ(cmds[0].kind, 'C');
  EXPECT_EQ(cmds[0].cmd, CDROM_CMD_SETLOC);
  ASSERT_EQ(cmds[0].param_count, 3);
  // The third SETLOC parameter is the BCD frame: LBA 20 is absolute frame 170, and 170 % 75 = 20,
  // stored as 0x20.
  EXPECT_EQ(cmds[0].params[2], bcd(170 % 75));
  bool read_seen = false;
  for (uint64_t i = 1; i < n; i++) read_seen |= cmds[i].cmd == CDROM_CMD_READN && cmds[i].kind == 'C';
  EXPECT_TRUE(read_seen);

  const CdromTraceEntry* trace = nullptr;
  uint64_t total = cdrom_trace_ring(&trace);
  ASSERT_GT(total, 0u);
  int32_t first_sector = -1;
  // The returned total counts every event since the last clear, while the array holds just
  // CDROM_TRACE_ENTRIES slots, so both limits are needed. Sequence and slot number agree only as
  // long as the ring has not wrapped.
  for (uint64_t i = 0; i < total && i < CDROM_TRACE_ENTRIES; i++) {
    EXPECT_EQ(trace[i].seq, i);
    // A sector entry carries its LBA in val. The first one must be the SETLOC target, not a sector
    // before or after it.
    if (trace[i].kind == 'S' && first_sector < 0) first_sector = (int32_t)trace[i].val;
  }
  EXPECT_EQ(first_sector, 20);
  EXPECT_EQ(trace[0].kind, 'W');
  EXPECT_STREQ(cdrom_trace_kind_name('S'), "sector");
  EXPECT_EQ(cdrom_trace_kind_name('Q'), nullptr);
}

TEST_F(CdromDiag, TraceWrapsAndTheOldSlotShowsTheNewSequence) {
  // Sequences 0 to CDROM_TRACE_ENTRIES + 4 are written. The last five land in slots 0 to 4 again,
  // so slot 4 has the newest entry and slot 5 still has sequence 5, the oldest one left. A reader
  // can find the seam by the drop in sequence.
  for (uint32_t i = 0; i < CDROM_TRACE_ENTRIES + 5; i++) cdrom_trace_event('N', i, 0, 0);
  const CdromTraceEntry* trace = nullptr;
  EXPECT_EQ(cdrom_trace_ring(&trace), CDROM_TRACE_ENTRIES + 5ull);
  EXPECT_EQ(trace[4].seq, CDROM_TRACE_ENTRIES + 4ull);
  EXPECT_EQ(trace[5].seq, 5u);
  cdrom_trace_clear();
  EXPECT_EQ(cdrom_trace_ring(nullptr), 0u);
}

// Each traced field of the controller lands in its own entry field: every
// field gets a value no other has, so a run copied to the wrong place shows.
TEST_F(CdromDiag, TraceEntryCarriesEachControllerField) {
  // The live state is written directly and no time runs before the event, so what the entry holds
  // comes from these values alone.
  CdromState& c = g_cdrom;
  c.index = 3;
  c.request = 0x81;
  c.irq_enable = 0x1D;
  c.irq_flags = 0x05;
  c.status = 0x22;
  c.mode = 0xA0;
  c.pending_cmd = 0x1A;
  c.pending = true;
  // The state keeps an absolute due cycle, but the entry stores the cycles still to go, which is
  // why 777 is expected below.
  c.pending_due_cycle = sched_now() + 777;
  c.reading = true;
  c.read_cmd = 0x06;
  c.param_count = 7;
  c.response_read_pos = 2;
  c.response_length = 9;
  // A negative value shows that the sign survives the copy. The table compares both sides as
  // uint32_t, so the expected value is cast as well.
  c.read_delay = -5;
  // Size and read position in an entry come from the sector buffer the guest is reading, so they
  // are set on the one read_buffer selects.
  CdromSectorBuffer& b = c.buffers[c.read_buffer];
  b.size = 2048;
  b.read_pos = 12;
  cdrom_trace_event('W', 0x1F801802u, 0x44, 1);
  const CdromTraceEntry* trace = nullptr;
  ASSERT_EQ(cdrom_trace_ring(&trace), 1u);
  const CdromTraceEntry& e = trace[0];
  EXPECT_EQ(e.seq, 0u);
  EXPECT_EQ(e.kind, 'W');
  EXPECT_EQ(e.w, 1);
  EXPECT_EQ(e.addr, 0x1F801802u);
  EXPECT_EQ(e.val, 0x44u);
  // The guest function and store PC are globals that stay 0 unless a test sets them.
  // StartUpClearsEveryRingAndEntriesCarryTheGuestPoint puts them back to 0 for this reason.
  EXPECT_EQ(e.func, 0u);
  EXPECT_EQ(e.pc, 0u);
  const struct {
    const char* name;
    uint32_t got, want;
  } fields[] = {
      {"index", e.index, 3},          {"request", e.request, 0x81},
      {"irq_enable", e.irq_enable, 0x1D}, {"irq_flags", e.irq_flags, 0x05},
      {"status", e.status, 0x22},     {"mode", e.mode, 0xA0},
      {"pending_cmd", e.pending_cmd, 0x1A}, {"pending", e.pending, 1},
      {"reading", e.reading, 1},      {"read_cmd", e.read_cmd, 0x06},
      {"param_count", e.param_count, 7}, {"response_read_pos", e.response_read_pos, 2},
      {"response_length", e.response_length, 9}, {"unused", e.unused, 0},
      {"read_pos", (uint32_t)e.read_pos, 12}, {"size", (uint32_t)e.size, 2048},
      {"cycles_to_second", e.cycles_to_second, 777}, {"read_delay", (uint32_t)e.read_delay, (uint32_t)-5},
  };
  for (const auto& f : fields) EXPECT_EQ(f.got, f.want) << f.name;
}

// Reads sectors 20.. by acknowledging each DATA_READY; returns how many.
int read_sectors_acknowledged(int n) {
  setloc(20);
  next_answer(1000000);
  command(CDROM_CMD_READN);
  next_answer(1000000);
  // Waits for the interrupt itself (not just the flag) so each sector's
  // IRQ 2 is seen before the acknowledgement.
  int got = 0;
  // An interrupt left over from SETLOC or READN would look like the first sector, so it is dropped
  // before the loop.
  clear_irq2();
  // The limit of 3000000 cycles per sector is well above a 1x start-up delay of 903168, so it ends
  // the loop only when sectors stop coming. The caller then sees a count that is too low.
  for (uint64_t end = now() + 3000000ull * (uint64_t)n; got < n && now() < end;) {
    run(64);
    if (!irq2_raised()) continue;
    // Another code, such as an error, ends the loop early, and the returned count tells the caller
    // how many sectors came before it.
    if (flags() != CDROM_IRQ_DATA_READY) break;
    response();
    // The acknowledgement comes before the interrupt is cleared, so the next raise seen by the
    // loop belongs to a new sector and none is counted twice.
    ack();
    clear_irq2();
    got++;
  }
  return got;
}

TEST_F(CdromDiag, SectorHistoryKeepsEachDeliveredSectorInOrder) {
  // The count is taken before reading, and record numbers keep counting up, so this value is also
  // the number of the first sector's record below.
  const uint64_t timing_before = cdrom_timing_record_count();
  ASSERT_EQ(read_sectors_acknowledged(3), 3);
  const CdromSectorRecord* ring = nullptr;
  const uint64_t n = cdrom_sector_history_ring(&ring);
  ASSERT_GE(n, 3u);
  for (uint64_t i = 0; i < 3; i++) {
    EXPECT_EQ(ring[i].seq, i);
    EXPECT_EQ(ring[i].lba, 20 + (int32_t)i);
    EXPECT_EQ(ring[i].size, 2048);
    EXPECT_EQ(ring[i].data_delivered, 1);
    EXPECT_EQ(ring[i].bytes_len, CDROM_SECTOR_HISTORY_BYTES);
  }
  // The stored bytes are the start of what the guest was given.
  uint8_t last[CDROM_SECTOR_HISTORY_BYTES];
  ASSERT_EQ(cdrom_sector_dump(0, (int32_t)sizeof last, last, nullptr), (int32_t)sizeof last);
  // The sequence number modulo the ring size gives the slot of the newest record, also after the
  // ring has wrapped.
  EXPECT_EQ(memcmp(last, ring[(n - 1) % CDROM_SECTOR_HISTORY_ENTRIES].bytes, sizeof last), 0);

  // Every acknowledged sector got a timing record that was armed and raised.
  ASSERT_GE(cdrom_timing_record_count() - timing_before, 3u);
  CdromTimingRecord r{};
  ASSERT_EQ(cdrom_timing_record_get(timing_before, &r), 1);
  EXPECT_EQ(r.lba, 20);
  EXPECT_EQ(r.flags & (CDROM_TIMING_DATA | CDROM_TIMING_IRQ_ARMED | CDROM_TIMING_INTC),
            CDROM_TIMING_DATA | CDROM_TIMING_IRQ_ARMED | CDROM_TIMING_INTC);
  // The timestamps follow a sector's path: due, placed in a buffer, interrupt armed, interrupt
  // raised. Each step may share a cycle with the one before but cannot precede it.
  EXPECT_GE(r.buffer, r.due);
  EXPECT_GE(r.irq_arm, r.buffer);
  EXPECT_GE(r.intc, r.irq_arm);

  cdrom_sector_history_clear();
  EXPECT_EQ(cdrom_sector_history_ring(nullptr), 0u);
}

TEST_F(CdromDiag, UnacknowledgedSectorsAreHeldAndTheReplacedOneIsLost) {
  setloc(20);
  next_answer(1000000);
  command(CDROM_CMD_READN);
  next_answer(1000000);
  const uint64_t first = cdrom_timing_record_count();
  // Nothing is acknowledged during this run. The first sector keeps its response code, and each
  // later one goes into the single held slot, pushing out the one before.
  run(CDROM_FIRST_SECTOR_1X + 4 * CDROM_SECTOR_1X);  // never acknowledged: later sectors wait behind it
  const uint64_t end = cdrom_timing_record_count();
  ASSERT_GE(end - first, 3u);
  CdromTimingRecord r{};
  ASSERT_EQ(cdrom_timing_record_get(first, &r), 1);
  EXPECT_TRUE(r.flags & CDROM_TIMING_IRQ_ARMED);
  int held = 0, lost = 0;
  for (uint64_t s = first + 1; s < end; s++) {
    ASSERT_EQ(cdrom_timing_record_get(s, &r), 1);
    held += (r.flags & CDROM_TIMING_PENDED) != 0;
    lost += (r.flags & CDROM_TIMING_LOST) != 0;
  }
  // Every sector after the first is held, and each held one except the newest is lost. With five
  // records that makes four held and three lost.
  EXPECT_EQ(held, (int)(end - first - 1));
  EXPECT_EQ(lost, held - 1);  // all but the newest held one were replaced
  char json[2048];
  cdrom_timing_stats_json(json, sizeof json);
  // The trailing comma is part of the search text so that the whole number has to match: a count
  // of 3 must not be found in 30.
  EXPECT_NE(std::string(json).find("\"lost\":" + std::to_string(lost) + ","), std::string::npos) << json;

  CdromStateSnapshot before{}, after{};
  cdrom_state_snapshot(&before);
  EXPECT_EQ(before.has_disc, 1);
  EXPECT_EQ(before.pended_ready, 1);
  EXPECT_EQ(before.reading, 1);
  EXPECT_EQ(before.last_sector_size, 2048);
  EXPECT_EQ(before.trace_count, cdrom_trace_ring(nullptr));
  // One more period brings one more sector, which is held and replaces the previous one. Both
  // counters therefore rise by one, and the last LBA moves on by one.
  run(CDROM_SECTOR_1X);
  cdrom_state_snapshot(&after);
  EXPECT_EQ(after.pended_count, before.pended_count + 1);
  EXPECT_EQ(after.lost_count, before.lost_count + 1);
  EXPECT_EQ(after.last_sector_lba, before.last_sector_lba + 1);
  cdrom_state_snapshot(nullptr);  // no record: nothing written, no crash
}

TEST_F(CdromDiag, TimingRecordsAreReadableOnlyWhileInTheRing) {
  // Ten records more than the ring holds are opened, so the first ten are overwritten. Readable
  // numbers run from total - CDROM_TIMING_RECORDS to total - 1, and both ends are tested with
  // their neighbour just outside.
  for (uint32_t i = 0; i < CDROM_TIMING_RECORDS + 10; i++) cdrom_timing_open(0, (int32_t)i);
  const uint64_t total = cdrom_timing_record_count();
  CdromTimingRecord r{};
  EXPECT_EQ(cdrom_timing_record_get(total - 1, &r), 1);
  EXPECT_EQ(r.lba, (int32_t)(CDROM_TIMING_RECORDS + 9));
  EXPECT_EQ(cdrom_timing_record_get(total - CDROM_TIMING_RECORDS, &r), 1);
  EXPECT_EQ(cdrom_timing_record_get(total - CDROM_TIMING_RECORDS - 1, &r), 0);
  EXPECT_EQ(cdrom_timing_record_get(total, &r), 0);
  // The largest number checks the range test against wrap-around: adding the ring size to it would
  // give a small value that could pass as valid.
  EXPECT_EQ(cdrom_timing_record_get(~0ull, &r), 0);
  EXPECT_EQ(cdrom_timing_record_get(total - 1, nullptr), 0);
}

TEST_F(CdromDiag, TimingStatisticsListTheirMembersInOrder) {
  cdrom_timing_reset();
  // The first argument is the cycle at which the sector was due, and lateness is measured from it
  // to the current time. The mark applies to the record opened last, so each open is followed by
  // its own mark.
  cdrom_timing_open(now(), 5);  // on schedule
  cdrom_timing_mark(CDROM_TIMING_DATA);
  cdrom_timing_open(now() - 100, 6);  // 100 cycles late
  cdrom_timing_mark(CDROM_TIMING_DATA);
  cdrom_timing_open(now() - 7, 7);  // not a data sector: not counted
  char json[2048];
  const size_t n = cdrom_timing_stats_json(json, sizeof json);
  EXPECT_EQ(n, strlen(json));
  const std::string s = json;
  const char* members[] = {"stream_starts", "records", "dropped", "data_sectors", "schedule_exact", "schedule_early",
                           "schedule_late", "late_cycles_avg", "late_cycles_max", "late_bins", "irq_armed",
                           "arm_delay_avg", "arm_delay_max", "intc_exposed", "exposure_delay_avg",
                           "exposure_delay_max", "exposure_over_1x_sector", "pended", "lost", "dma_refills",
                           "data_span_cycles", "window_cycles", "read_start_count", "read_start_cycles",
                           "pause_count", "pause_cycles", "seek_count", "seek_cycles", "motor_count", "motor_cycles",
                           "stop_count", "stop_cycles", "latency_upper_cycles"};
  // Each search starts behind the previous hit, so a member that is present but too early in the
  // text fails like a missing one.
  size_t at = 0;
  for (const char* m : members) {
    const size_t p = s.find("\"" + std::string(m) + "\":", at);
    ASSERT_NE(p, std::string::npos) << m << " missing or out of order in " << s;
    at = p + 1;
  }
  EXPECT_NE(s.find("\"records\":3,"), std::string::npos) << s;
  // The average lateness is taken over late sectors only: one sector at 100 cycles gives 100,
  // where dividing by both data sectors would give 50. The sector on schedule falls in the first
  // bin and the late one in the third.
  EXPECT_NE(s.find("\"data_sectors\":2,\"schedule_exact\":1,\"schedule_early\":0,\"schedule_late\":1,"
                   "\"late_cycles_avg\":100,\"late_cycles_max\":100,\"late_bins\":[1,0,1,0,0]"),
            std::string::npos)
      << s;
  // The text is a bare list of members without braces, so the caller has to put it inside an
  // object of its own.
  EXPECT_EQ(s.front(), '"');
  EXPECT_NE(s.back(), '}');
  // A short buffer is cut, never overrun; no buffer writes nothing.
  char small[16];
  // The return value is the length written without the terminator, 15 for a buffer of 16. It is
  // not the length the full text would need, so a cut cannot be measured from it.
  EXPECT_EQ(cdrom_timing_stats_json(small, sizeof small), sizeof small - 1);
  EXPECT_EQ(cdrom_timing_stats_json(nullptr, 100), 0u);
  EXPECT_EQ(cdrom_timing_stats_json(small, 0), 0u);
}

TEST_F(CdromDiag, SectorDumpClipsAtTheSectorEnd) {
  ASSERT_EQ(read_sectors_acknowledged(1), 1);
  uint8_t out[2340];
  CdromSectorDumpInfo info{};
  struct Case {
    int32_t offset, len, copied;
  } cases[] = {{0, 2048, 2048}, {2000, 100, 48}, {2047, 1, 1}, {2048, 10, 0}, {5000, 10, 0}, {-1, 10, 0}, {0, 0, 0}};
  // The copied length is the smaller of len and what is left behind offset: from 2000, 2048 - 2000
  // = 48 of the 100 bytes asked for. An offset at or past the end, a negative offset or a zero
  // length copies nothing.
  for (const Case& c : cases)
    EXPECT_EQ(cdrom_sector_dump(c.offset, c.len, out, &info), c.copied) << c.offset << "+" << c.len;
  EXPECT_EQ(cdrom_sector_dump(0, 10, nullptr, &info), 0);
  EXPECT_EQ(info.last_lba, 20);
  EXPECT_EQ(info.last_size, 2048);
  EXPECT_EQ(info.size, 2048);
  // The guest side empties the data FIFO first. The dump afterwards still gives the same bytes, so
  // it does not depend on how far the guest has read.
  const std::vector<uint8_t> fifo = read_data(2048);
  ASSERT_EQ(cdrom_sector_dump(2000, 100, out, nullptr), 48);
  EXPECT_EQ(memcmp(out, fifo.data() + 2000, 48), 0);
}

}  // namespace

// Start-up empties the three rings and traces its own reset; every entry and
// command record names the guest function and store PC of the moment.
TEST_F(CdromDiag, StartUpClearsEveryRingAndEntriesCarryTheGuestPoint) {
  setloc(20);
  next_answer(1000000);
  command(CDROM_CMD_READN);
  run(CDROM_FIRST_SECTOR_1X + CDROM_SECTOR_1X);
  // Both histories must hold something before the reset. Otherwise the zero counts after it would
  // prove nothing.
  ASSERT_GT(cdrom_command_history_ring(nullptr), 0u);
  ASSERT_GT(cdrom_sector_history_ring(nullptr), 0u);
  reset_machine(disc().cue.c_str());
  EXPECT_EQ(cdrom_command_history_ring(nullptr), 0u);
  EXPECT_EQ(cdrom_sector_history_ring(nullptr), 0u);
  const CdromTraceEntry* trace = nullptr;
  ASSERT_GE(cdrom_trace_ring(&trace), 1u);
  // The trace is emptied before the reset event is written, not after it, so this entry survives
  // as the first one and says whether a disc was found.
  EXPECT_EQ(trace[0].kind, 'N');
  EXPECT_EQ(trace[0].val, 1u);  // a disc is present

  current_func = 0x80012340u;
  last_store_pc = 0x80012368u;
  command(CDROM_CMD_GETSTAT);
  const uint64_t total = cdrom_trace_ring(&trace);
  const CdromTraceEntry& last = trace[(total - 1) % CDROM_TRACE_ENTRIES];
  EXPECT_EQ(last.func, 0x80012340u);
  EXPECT_EQ(last.pc, 0x80012368u);
  const CdromCommandRecord* cmds = nullptr;
  const uint64_t n = cdrom_command_history_ring(&cmds);
  ASSERT_GT(n, 0u);
  // No modulo is needed here, unlike for the trace above: the reset emptied the command history,
  // and few commands have run since.
  EXPECT_EQ(cmds[n - 1].func, 0x80012340u);
  EXPECT_EQ(cmds[n - 1].pc, 0x80012368u);
  // These globals outlive the test, and TraceEntryCarriesEachControllerField expects both to be 0.
  current_func = last_store_pc = 0;
}

// The controller's events each leave their kind in the trace where they
// happen: commands, response codes (masked ones too), raised interrupts,
// sectors, a held data-ready replaced, a second response cancelled.
TEST_F(CdromDiag, EventsLeaveTheirKindsInTheTrace) {
  cdrom_write_register(kStat, 1);
  // With index 1 selected this register is the interrupt mask. The GETSTAT response then gets its
  // code but raises nothing, which produces the masked case.
  cdrom_write_register(kData, 0x00);  // every response masked
  command(CDROM_CMD_GETSTAT);
  run(100000);
  cdrom_write_register(kStat, 1);
  cdrom_write_register(kData, 0x1F);
  ack();
  setloc(20);
  next_answer(1000000);
  command(CDROM_CMD_READN);
  next_answer(1000000);
  run(CDROM_FIRST_SECTOR_1X + 3 * CDROM_SECTOR_1X);  // never acknowledged: held sectors replace each other
  ack();
  // PAUSE is acknowledged straight away, and no time is run before the next command. Its second
  // response is thus still scheduled when GETSTAT arrives, which the cancel event needs.
  command(CDROM_CMD_PAUSE);  // its second response still due ...
  ack();
  command(CDROM_CMD_GETSTAT);  // ... when this command cancels it
  const CdromTraceEntry* trace = nullptr;
  const uint64_t total = cdrom_trace_ring(&trace);
  std::string kinds;
  // Each kind is collected once, whatever its position. The check is about which events occur, not
  // their order, so it does not matter where the ring starts.
  for (uint64_t i = 0; i < total && i < CDROM_TRACE_ENTRIES; i++)
    if (kinds.find((char)trace[i].kind) == std::string::npos) kinds += (char)trace[i].kind;
  for (char k : std::string("RWCIfFSPX")) EXPECT_NE(kinds.find(k), std::string::npos) << k << " in " << kinds;
}

// The rollback command trace prints one line per command while the netplay
// layer has it on, and nothing otherwise.
TEST_F(CdromDiag, RollbackTraceLineShowsTheTrackCount) {
  ::testing::internal::CaptureStderr();
  // This command runs with the trace off and must print nothing. It is acknowledged so that the
  // traced one runs at once instead of waiting in the queue.
  command(CDROM_CMD_GETTN);
  ack();
  netplay_session.rb_cd_trace = 1;
  command(CDROM_CMD_GETTN);
  // The flag is a global that would keep printing in later tests, so it is turned off right after
  // the one command.
  netplay_session.rb_cd_trace = 0;
  const std::string err = ::testing::internal::GetCapturedStderr();
  const size_t at = err.find("veldrun: rb cd-cmd ISSUE ");
  ASSERT_NE(at, std::string::npos) << err;
  // Searching again from one character behind the first hit finds any second line, such as one
  // from the command issued before the flag was set.
  EXPECT_EQ(err.find("veldrun: rb", at + 1), std::string::npos) << err;  // only the traced command
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(line.find(" cmd=13 n=0 params=- "), std::string::npos) << line;
  // rn=3 matches the three bytes GETTN answers with: status, first track and last track.
  EXPECT_NE(line.find(" rn=3 "), std::string::npos) << line;
  EXPECT_NE(line.find(" tracks=" + std::to_string(disc_toc_track_count(g_cdrom.disc)) + " td_lba=-1 resim=0"),
            std::string::npos)
      << line;
}

// The snapshot's CD audio ring counters are the SPU ring's: frames pushed past
// its capacity are dropped, and the snapshot shows them.
TEST_F(CdromDiag, SnapshotShowsTheCdAudioRingsDroppedFrames) {
  // The ring has to start empty, because frames left in it would take up room and raise the
  // dropped count above 100.
  spu_cd_ring_clear();
  // A frame is one left and one right sample, so the buffer needs twice as many values as frames.
  std::vector<int16_t> frames(2 * (size_t)(SPU_CD_RING_FRAMES + 100), 0x100);
  spu_cd_ring_push(frames.data(), SPU_CD_RING_FRAMES + 100);
  CdromStateSnapshot s{};
  cdrom_state_snapshot(&s);
  EXPECT_EQ(s.ring_dropped, 100u);
  // Nothing takes frames out of the ring in this test, so it cannot run dry, and an overflow must
  // not be counted as starvation.
  EXPECT_EQ(s.ring_starved, 0u);
  spu_cd_ring_clear();
}
