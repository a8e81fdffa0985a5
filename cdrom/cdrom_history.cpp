// The CD-ROM's sector history, sector timing records and their statistics,
// and the last-sector dump.
#include "cdrom/cdrom_history.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_state.h"
#include "platform/zero_pages.h"
#include "runtime/bus/io.h"
#include "spu/spu.h"

namespace {
// Slot is s_sector_count % CDROM_SECTOR_HISTORY_ENTRIES. The count is a running total that doesn't
// wrap with the ring, so the newest record is number count - 1.
CdromSectorRecord s_sectors[CDROM_SECTOR_HISTORY_ENTRIES];
uint64_t s_sector_count;

// A record is opened once per sector and filled in later by the mark and note functions, which
// reach it by sequence number because its slot may have been reused by then.
CdromTimingRecord s_timing[CDROM_TIMING_RECORDS];
uint64_t s_timing_count;
// Sequence + 1 of the record held for a later DATA_READY and of the one last
// armed (0: none), so the held delivery and the interrupt find their record.
uint64_t s_held_seq1, s_armed_seq1;

// The statistics window begins at record number s_window_start. A reset moves this mark forward
// and leaves the records in the ring.
uint64_t s_window_start, s_window_cycle, s_stream_starts;
// Indexed by CdromLatencyBucket; the JSON writer prints slots 0 to 4 as read start, pause, seek,
// motor and stop.
uint64_t s_bucket_count[5], s_bucket_cycles[5];

// Takes a sequence + 1, with 0 for none, and returns null once the slot belongs to a newer record.
// For example, seq1 = 1 means slot 0 with seq 0; when record number CDROM_TIMING_RECORDS takes
// that slot, the comparison fails.
CdromTimingRecord* live_record(uint64_t seq1) {
  if (!seq1) return nullptr;
  CdromTimingRecord* r = &s_timing[(seq1 - 1) % CDROM_TIMING_RECORDS];
  return r->seq == seq1 - 1 ? r : nullptr;
}

// The running count equals the newest record's sequence + 1, which is the form live_record
// expects.
CdromTimingRecord* newest_record() { return s_timing_count ? live_record(s_timing_count) : nullptr; }

// Appends formatted text to a fixed buffer. len stays at or below size - 1, so the terminator
// always fits and text that is too long is cut off.
struct JsonOut {
  char* buf;
  size_t size, len;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length it wanted, not what it wrote, so len is clamped. With size 10,
    // len 6 and n 8, len becomes 9, and every later add returns at once.
    len = len + (size_t)n >= size ? size - 1 : len + (size_t)n;
  }
};

uint64_t avg(uint64_t sum, uint64_t n) { return n ? sum / n : 0; }
}  // namespace

// Hands out the live ring, not a copy. The returned total can exceed the number of slots; pass
// null to get the total alone.
uint64_t cdrom_sector_history_ring(const CdromSectorRecord** out) {
  if (out) *out = s_sectors;
  return s_sector_count;
}

void cdrom_sector_history_clear() {
  platform_zero(s_sectors, sizeof s_sectors);
  s_sector_count = 0;
}

// Copies a fixed CDROM_SECTOR_HISTORY_BYTES whatever size says, so bytes must have that many
// readable. All four subheader bytes are read even when have_raw is 0.
void cdrom_history_note_sector(int32_t lba, int32_t size, const uint8_t* bytes, uint8_t have_raw, uint8_t raw_mode,
                               const uint8_t subheader[4], uint8_t delivered, uint8_t xa_audio, uint8_t skip_reason) {
  CdromSectorRecord* r = &s_sectors[s_sector_count % CDROM_SECTOR_HISTORY_ENTRIES];
  r->seq = s_sector_count++;
  r->lba = lba;
  r->size = size;
  r->frame = (uint32_t)host_frame_count;
  r->mode = g_cdrom.mode;
  r->have_raw = have_raw;
  r->raw_mode = raw_mode;
  r->xa_file = subheader[0];
  r->xa_channel = subheader[1];
  r->xa_submode = subheader[2];
  r->xa_coding = subheader[3];
  r->data_delivered = delivered;
  r->xa_audio_delivered = xa_audio;
  r->skip_reason = skip_reason;
  r->bytes_len = CDROM_SECTOR_HISTORY_BYTES;
  memcpy(r->bytes, bytes, CDROM_SECTOR_HISTORY_BYTES);
}

uint64_t cdrom_timing_record_count() { return s_timing_count; }

int cdrom_timing_record_get(uint64_t seq, CdromTimingRecord* out) {
  // ~0 is refused because seq + 1 would wrap to 0, the "none" value. The last test drops
  // overwritten records: with a ring of N and a count of N + 5, sequence 5 still passes and 4 does
  // not.
  if (!out || seq == ~0ull || seq >= s_timing_count || s_timing_count - seq > CDROM_TIMING_RECORDS) return 0;
  const CdromTimingRecord* r = live_record(seq + 1);
  if (!r) return 0;
  *out = *r;
  return 1;
}

// Starts a new statistics window and returns its start cycle. The held and armed marks are kept,
// so a sector opened before the reset can still get its interrupt times.
uint64_t cdrom_timing_reset() {
  const uint64_t now = cdrom_now();
  s_window_start = s_timing_count;
  s_stream_starts = 0;
  s_window_cycle = now;
  memset(s_bucket_count, 0, sizeof s_bucket_count);
  memset(s_bucket_cycles, 0, sizeof s_bucket_cycles);
  return now;
}

// Must run before the marks for the same sector, since those act on the newest record.
void cdrom_timing_open(uint64_t due, int32_t lba) {
  const uint64_t now = cdrom_now();
  CdromTimingRecord* r = &s_timing[s_timing_count % CDROM_TIMING_RECORDS];
  memset(r, 0, sizeof *r);
  r->seq = s_timing_count++;
  // Without a scheduled time the record is due now, so the statistics count it as exactly on time.
  r->due = due ? due : now;
  r->buffer = now;
  r->frame = (uint32_t)host_frame_count;
  r->lba = lba;
}

void cdrom_timing_mark(uint8_t flags) {
  if (CdromTimingRecord* r = newest_record()) r->flags |= flags;
}

// Flags the held record, if it is still in the ring, and drops the mark so that a later held
// delivery can't arm it.
void cdrom_timing_mark_held_lost() {
  if (CdromTimingRecord* r = live_record(s_held_seq1)) r->flags |= CDROM_TIMING_LOST;
  s_held_seq1 = 0;
}

// Remembers the newest record. A second call replaces the first, so an earlier held sector has to
// be marked lost before this runs.
void cdrom_timing_note_held() { s_held_seq1 = s_timing_count; }

// A held delivery belongs to the record noted earlier, as newer sectors may have been opened
// since; a direct one belongs to the newest record. The held mark is used up either way.
void cdrom_timing_note_armed(bool held) {
  const uint64_t seq1 = held ? s_held_seq1 : s_timing_count;
  if (held) s_held_seq1 = 0;
  CdromTimingRecord* r = live_record(seq1);
  if (!r) return;
  r->flags |= CDROM_TIMING_DATA | CDROM_TIMING_IRQ_ARMED;
  r->irq_arm = cdrom_now();
  // cdrom_timing_note_intc looks here. Arming another record before the interrupt shows replaces
  // this one, which then gets no intc time.
  s_armed_seq1 = seq1;
}

void cdrom_timing_note_intc() {
  CdromTimingRecord* r = live_record(s_armed_seq1);
  s_armed_seq1 = 0;  // once per armed record
  // A record armed twice keeps the time of its first exposure.
  if (!r || (r->flags & CDROM_TIMING_INTC)) return;
  r->flags |= CDROM_TIMING_INTC;
  r->intc = cdrom_now();
}

// The bucket indexes both arrays unchecked, so it must be 0 to 4.
void cdrom_timing_note_latency(CdromLatencyBucket bucket, uint64_t cycles) {
  s_bucket_count[bucket]++;
  s_bucket_cycles[bucket] += cycles;
}

void cdrom_timing_note_stream_start() { s_stream_starts++; }

// Walks the window's records still in the ring and writes their totals as JSON members without
// enclosing braces, which the caller must supply. Returns the text length without the terminator.
size_t cdrom_timing_stats_json(char* buffer, size_t size) {
  if (!buffer || size < 1) return 0;
  const uint64_t records = s_timing_count - s_window_start;
  // Records of this window already overwritten are reported as dropped: a window of ring size +
  // 100 gives 100.
  const uint64_t kept = records < CDROM_TIMING_RECORDS ? records : CDROM_TIMING_RECORDS;
  uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {};
  uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, exp_over = 0;
  uint64_t pended = 0, lost = 0, dma = 0, earliest_due = 0, latest_buffer = 0;
  bool any = false;
  for (uint64_t seq = s_timing_count - kept; seq < s_timing_count; seq++) {
    const CdromTimingRecord& r = s_timing[seq % CDROM_TIMING_RECORDS];
    // A record without the DATA flag counts in none of the totals below, including pended and
    // lost.
    if (r.seq != seq || !(r.flags & CDROM_TIMING_DATA)) continue;
    data++;
    if (!any || r.due < earliest_due) earliest_due = r.due;
    if (!any || r.buffer > latest_buffer) latest_buffer = r.buffer;
    any = true;
    if (r.buffer < r.due) {
      early++;
    } else {
      const uint64_t l = r.buffer - r.due;
      if (l == 0) exact++;
      else {
        late++;
        late_sum += l;
        if (l > late_max) late_max = l;
      }
      // Bins hold 0, 1-64, 65-1024, 1025-5000 and more cycles late. Due 1000 and buffered at 1065
      // is 65 late, so bin 2. Early sectors go in no bin.
      bins[l == 0 ? 0 : l <= 64 ? 1 : l <= 1024 ? 2 : l <= 5000 ? 3 : 4]++;
    }
    if (r.flags & CDROM_TIMING_IRQ_ARMED) {
      // Clamped to 0, since an unsigned difference would wrap to a huge delay and spoil the sum
      // and the maximum.
      const uint64_t d = r.irq_arm >= r.buffer ? r.irq_arm - r.buffer : 0;
      armed++;
      arm_sum += d;
      if (d > arm_max) arm_max = d;
    }
    if (r.flags & CDROM_TIMING_INTC) {
      // Measured from buffering, not from arming: buffer 1000, arm 1200 and intc 1500 give an arm
      // delay of 200 and an exposure delay of 500.
      const uint64_t d = r.intc >= r.buffer ? r.intc - r.buffer : 0;
      exposed++;
      exp_sum += d;
      if (d > exp_max) exp_max = d;
      if (d > CDROM_SECTOR_1X) exp_over++;
    }
    if (r.flags & CDROM_TIMING_PENDED) pended++;
    if (r.flags & CDROM_TIMING_LOST) lost++;
    if (r.flags & CDROM_TIMING_DMA) dma++;
  }
  const uint64_t now = cdrom_now();
  uint64_t upper = 0;
  // A plain sum over the buckets, so waits that overlap each count in full.
  for (uint64_t c : s_bucket_cycles) upper += c;
  using ull = unsigned long long;
  JsonOut o{buffer, size, 0};
  buffer[0] = 0;
  o.add("\"stream_starts\":%llu,\"records\":%llu,\"dropped\":%llu,\"data_sectors\":%llu,", (ull)s_stream_starts,
        (ull)records, (ull)(records - kept), (ull)data);
  o.add("\"schedule_exact\":%llu,\"schedule_early\":%llu,\"schedule_late\":%llu,\"late_cycles_avg\":%llu,"
        "\"late_cycles_max\":%llu,\"late_bins\":[%llu,%llu,%llu,%llu,%llu],",
        (ull)exact, (ull)early, (ull)late, (ull)avg(late_sum, late), (ull)late_max, (ull)bins[0], (ull)bins[1],
        (ull)bins[2], (ull)bins[3], (ull)bins[4]);
  o.add("\"irq_armed\":%llu,\"arm_delay_avg\":%llu,\"arm_delay_max\":%llu,\"intc_exposed\":%llu,"
        "\"exposure_delay_avg\":%llu,\"exposure_delay_max\":%llu,\"exposure_over_1x_sector\":%llu,",
        (ull)armed, (ull)avg(arm_sum, armed), (ull)arm_max, (ull)exposed, (ull)avg(exp_sum, exposed), (ull)exp_max,
        (ull)exp_over);
  o.add("\"pended\":%llu,\"lost\":%llu,\"dma_refills\":%llu,\"data_span_cycles\":%llu,\"window_cycles\":%llu,",
        (ull)pended, (ull)lost, (ull)dma, (ull)(latest_buffer > earliest_due ? latest_buffer - earliest_due : 0),
        (ull)(now >= s_window_cycle ? now - s_window_cycle : 0));
  o.add("\"read_start_count\":%llu,\"read_start_cycles\":%llu,\"pause_count\":%llu,\"pause_cycles\":%llu,"
        "\"seek_count\":%llu,\"seek_cycles\":%llu,\"motor_count\":%llu,\"motor_cycles\":%llu,\"stop_count\":%llu,"
        "\"stop_cycles\":%llu,\"latency_upper_cycles\":%llu",
        (ull)s_bucket_count[0], (ull)s_bucket_cycles[0], (ull)s_bucket_count[1], (ull)s_bucket_cycles[1],
        (ull)s_bucket_count[2], (ull)s_bucket_cycles[2], (ull)s_bucket_count[3], (ull)s_bucket_cycles[3],
        (ull)s_bucket_count[4], (ull)s_bucket_cycles[4], (ull)upper);
  return o.len;
}

// Copies part of the last sector and returns the byte count. info is filled before the range
// checks, so a null destination still gets the details.
int32_t cdrom_sector_dump(int32_t offset, int32_t length, uint8_t* destination, CdromSectorDumpInfo* info) {
  const CdromState& c = g_cdrom;
  if (info) {
    const CdromSectorBuffer& b = c.buffers[c.read_buffer];
    info->available = b.size > 0 && b.read_pos < b.size;
    info->read_pos = b.read_pos;
    info->size = b.size;
    info->last_lba = c.last_sector_lba;
    info->last_size = c.last_sector_size;
    info->last_frame = c.last_sector_frame;
    info->last_mode = c.last_sector_mode;
    info->last_raw = c.last_sector_raw;
  }
  const int32_t size = c.last_sector_size;
  if (!destination || size <= 0 || offset < 0 || offset >= size || length <= 0) return 0;
  // Comparing with the remainder avoids offset + length, which could overflow. Size 2048, offset
  // 2000 and length 100 copy 48 bytes.
  const int32_t n = length < size - offset ? length : size - offset;
  memcpy(destination, c.last_sector_copy + offset, (size_t)n);
  return n;
}

namespace {
// Totals that neither cdrom_timing_reset nor cdrom_sector_history_clear touches.
uint64_t s_pended_count, s_stall_events, s_stall_cycles_total;

// 0 means none or already due; the cap keeps the result within a signed 32-bit value.
uint32_t cycles_until(uint64_t due, uint64_t now) {
  if (!due || due <= now) return 0;
  const uint64_t d = due - now;
  return d > 0x7FFFFFFF ? 0x7FFFFFFFu : (uint32_t)d;
}
}  // namespace

void cdrom_history_note_pended() { s_pended_count++; }

// A stall may be reported in pieces: three calls of 10 cycles, with first set only on the first,
// add one event and 30 cycles.
void cdrom_history_note_stall(uint32_t cycles, bool first) {
  if (first) s_stall_events++;
  s_stall_cycles_total += cycles;
}

// Fills a zeroed local and copies it out at the end, so a field not set here reads 0.
void cdrom_state_snapshot(CdromStateSnapshot* out) {
  if (!out) return;
  const CdromState& c = g_cdrom;
  const uint64_t now = cdrom_now();
  const CdromSectorBuffer& b = c.buffers[c.read_buffer];
  CdromStateSnapshot s{};
  // Null asks for the running count alone.
  s.trace_count = cdrom_trace_ring(nullptr);
  s.index = c.index;
  s.status = c.status;
  s.request = c.request;
  s.irq_enable = c.irq_enable;
  s.irq_flags = c.irq_flags;
  s.mode = c.mode;
  s.setloc[0] = c.setloc_minute;
  s.setloc[1] = c.setloc_second;
  s.setloc[2] = c.setloc_frame;
  s.pending_cmd = c.pending_cmd;
  s.queued_cmd = c.queued_cmd;
  s.queued = c.queued;
  s.queued_param_count = (uint8_t)c.queued_param_count;
  s.has_disc = cdrom_has_disc();
  s.param_count = c.param_count;
  s.response_read_pos = c.response_read_pos;
  s.response_length = c.response_length;
  s.sector_read_pos = b.read_pos;
  s.sector_available = b.size > 0 && b.read_pos < b.size;
  s.sector_size = b.size;
  s.reading = c.reading;
  s.read_msf[0] = c.read_minute;
  s.read_msf[1] = c.read_second;
  s.read_msf[2] = c.read_sector;
  s.read_cmd = c.read_cmd;
  s.filter_file = c.filter_file;
  s.filter_channel = c.filter_channel;
  s.mute = c.mute;
  s.read_delay = c.read_delay;
  s.irq_due_in = cycles_until(c.irq_due_cycle, now);
  s.pending = c.pending;
  // The due cycle is used only while a response is pending, so a value left in the field isn't
  // reported.
  s.pending_due_in = c.pending ? cycles_until(c.pending_due_cycle, now) : 0;
  s.pending_kind = c.pending_kind;
  s.speed_divisor = c.speed_divisor;
  s.i_stat = g_irq.i_stat;
  s.last_sector_lba = c.last_sector_lba;
  s.last_sector_size = c.last_sector_size;
  s.last_sector_frame = c.last_sector_frame;
  s.last_sector_mode = c.last_sector_mode;
  s.last_sector_raw = c.last_sector_raw;
  s.pended_count = s_pended_count;
  s.lost_count = c.sectors_lost;
  s.empty_data_reads = c.empty_data_reads;
  s.overwritten_buffers = c.sectors_overwritten;
  s.stall_events = s_stall_events;
  s.stall_cycles_total = s_stall_cycles_total;
  s.pended_ready = c.pended_ready;
  cdrom_route_wait_counters(&s.consumer_waits, &s.consumer_wait_cycles);
  SpuStatusSnapshot spu{};
  spu_status_snapshot(&spu);
  s.ring_starved = spu.cd_underflow_frames;
  s.ring_dropped = spu.cd_overflow_frames;
  *out = s;
}
