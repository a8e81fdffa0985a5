// The read pipeline: arming, one sector per period with the late-tick carry,
// the held data-ready response, the ring of eight sector buffers, the data
// FIFO's DMA-side entry points, and the routing of each sector to the guest
// or to the CD audio ring (XA-ADPCM), plus the CD-DA play engine.
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_history.h"
#include "cdrom/cdrom_state.h"
#include "cdrom/disc_interface.h"
#include "runtime/bus/devices.h"
#include "spu/spu.h"
#include "spu/xa_adpcm.h"

namespace {

// XA audio pins the drive to its own rate: sector_period, cdrom_arm_read and cdrom_read_step ask
// here before they shorten or stretch a delay. The stream flag is tested beside the mode bits, so
// a stream already begun keeps the rate even if those bits are cleared.
bool s_xa_mode_blocks_speedup() {
  const CdromState& c = g_cdrom;
  return c.xa_stream_active || (c.mode & (CDROM_MODE_XA_ADPCM | CDROM_MODE_XA_FILTER));
}

// Cycles between sectors. XA gets the plain single or double speed period, an active route derives
// its own from the route rate, and otherwise the speed divisor applies. The route rate must not be
// zero while a route is active, as it is the divisor here.
uint32_t sector_period() {
  const CdromState& c = g_cdrom;
  uint32_t p = (c.mode & CDROM_MODE_DOUBLE_SPEED) ? CDROM_SECTOR_2X : CDROM_SECTOR_1X;
  if (s_xa_mode_blocks_speedup()) return p;
  if (cdrom_route_active()) {
    p = CDROM_NTSC_FRAME_CYCLES / (uint32_t)cdrom_route_rate();
    return p < 500 ? 500 : p;
  }
  return cdrom_divide_delay(p);
}

// The guest is behind when a sector announcement is still held back, or when an interrupt is
// unacknowledged and no CD DMA is running. With DMA active the guest is already taking data, so
// the open interrupt alone does not count.
bool guest_has_not_taken_sector() {
  const CdromState& c = g_cdrom;
  return c.pended_ready || (c.irq_flags != 0 && !dma_cd_channel_active());
}

// Positions are plain integers, not BCD, and the carry runs upward: 0:59:74 becomes 1:00:00. The
// read step calls this after delivery, so the sector just read uses the old position.
void advance_read_position() {
  CdromState& c = g_cdrom;
  if (++c.read_sector >= 75) {
    c.read_sector = 0;
    if (++c.read_second >= 60) {
      c.read_second = 0;
      c.read_minute++;
    }
  }
}

void push_audio(int16_t* frames, int n) {
  cdrom_apply_volume_matrix(frames, n, g_cdrom.volume_applied);
  spu_cd_ring_push(frames, n);
}

// XA decision for a mode 2 sector; returns true when the sector was decoded
// (and so is withheld from the guest), sets *filtered for a sector the
// filter rejected.
bool xa_route(const uint8_t* raw, int32_t lba, uint8_t file, uint8_t channel, uint8_t submode, uint8_t coding,
              bool* filtered) {
  CdromState& c = g_cdrom;
  *filtered = false;
  bool decoded = false;
  // Both bits must be set: submode 0x64 passes, while 0x04 or 0x40 alone does not.
  const bool realtime_audio = (submode & 0x44) == 0x44;
  if ((c.mode & CDROM_MODE_XA_ADPCM) && !c.mute && realtime_audio) {
    // A rejected sector returns false with *filtered set; the caller withholds it on either
    // result.
    if ((c.mode & CDROM_MODE_XA_FILTER) && (file != c.filter_file || channel != c.filter_channel)) {
      *filtered = true;
      cdrom_trace_event('a', 0, (uint32_t)file << 16 | (uint32_t)channel << 8 | coding, 0);
    } else if (xa_coding_rate(coding) != 0 && ((coding >> 4) & 3) == 0) {
      // The decoder history carries over from sector to sector of one stream. A change of file,
      // channel or coding clears it, otherwise samples of the old stream would leak into the first
      // ones of the new.
      if (!c.xa_stream_active || file != c.xa_stream_file || channel != c.xa_stream_channel ||
          coding != c.xa_stream_coding) {
        std::memset(c.xa_history, 0, sizeof c.xa_history);
        c.xa_stream_file = file;
        c.xa_stream_channel = channel;
        c.xa_stream_coding = coding;
        c.xa_stream_active = true;
      }
      static int16_t decoded_frames[XA_MAX_DECODED_FRAMES * 2];
      static int16_t out[XA_MAX_OUTPUT_FRAMES * 2];
      const int w = xa_decode_sector(raw, coding, c.xa_history, decoded_frames);
      if (w > 0) {
        xa_report_silence(lba, decoded_frames, w, 0);
        const int n = xa_resample_to_44100(decoded_frames, w, xa_coding_rate(coding), out);
        cdrom_apply_volume_matrix(out, n, c.volume_applied);
        xa_report_silence(lba, out, n, 0x10000000u);
        spu_cd_ring_push(out, n);
      }
      // The low byte of the trace value holds the decoded frame count in units of 32, so 2016
      // frames show as 63; a failed decode shows as 0.
      cdrom_trace_event('A', 0,
                        (uint32_t)file << 24 | (uint32_t)channel << 16 | (uint32_t)coding << 8 |
                            (uint32_t)((w > 0 ? w : 0) / 32),
                        0);
      // Set even when the decoder produced nothing, so a bad audio sector is still kept from the
      // guest.
      decoded = true;
    } else {
      cdrom_trace_event('X', 0, (uint32_t)file << 16 | (uint32_t)channel << 8 | coding, 0);
    }
  }
  // End of an audio file: answered with DATA_END by the sector step.
  if ((submode & 0x84) == 0x84 &&
      (!(c.mode & CDROM_MODE_XA_FILTER) || (file == c.filter_file && channel == c.filter_channel))) {
    // This test stands outside the ADPCM branch, so an end of file counts even when decoding is
    // off or muted. Auto-pause stops the read at once, while data_end_pending survives
    // cdrom_stop_reading and is answered later.
    c.data_end_pending = 1;
    if (c.mode & CDROM_MODE_AUTO_PAUSE) cdrom_stop_reading();
  }
  return decoded;
}

}  // namespace

void cdrom_cd_ring_clear() { spu_cd_ring_clear(); }

void xa_reset_stream() {
  CdromState& c = g_cdrom;
  // With the active flag false, the next audio sector starts a new stream whatever its file,
  // channel and coding are.
  std::memset(c.xa_history, 0, sizeof c.xa_history);
  c.xa_stream_file = c.xa_stream_channel = c.xa_stream_coding = 0xFF;
  c.xa_stream_active = false;
}

// While this is true the read step leaves its countdown alone, and cdrom_cycles_to_next_event
// leaves the read out of its answer.
bool cdrom_consumer_waiting() { return cdrom_route_active() && guest_has_not_taken_sector(); }

void cdrom_clear_pended() {
  CdromState& c = g_cdrom;
  c.pended_ready = 0;
  c.pended_due_cycle = 0;
}

// Drops the countdown and any held announcement, but leaves the sector buffers and the status byte
// alone, so data already delivered can still be read.
void cdrom_stop_reading() {
  CdromState& c = g_cdrom;
  c.reading = false;
  c.read_cmd = 0;
  c.read_delay = 0;
  c.next_sector_cycle = 0;
  cdrom_clear_pended();
}

void cdrom_empty_buffers() {
  CdromState& c = g_cdrom;
  for (CdromSectorBuffer& b : c.buffers) {
    b.size = 0;
    b.read_pos = 0;
  }
  // Delivery advances before it writes, so the first sector after this lands in slot 1, not slot
  // 0.
  c.read_buffer = c.write_buffer = 0;
}

// Starts a read at the last set location. Play, old buffers and a held announcement are dropped
// first, so nothing from an earlier read can be announced as part of this one.
void cdrom_arm_read(uint8_t command) {
  CdromState& c = g_cdrom;
  cdrom_stop_play();
  c.status &= 0x7F;
  c.play_end_pending = false;
  cdrom_empty_buffers();
  c.request &= 0x7F;
  cdrom_clear_pended();
  if (c.mode & CDROM_MODE_XA_ADPCM) {
    xa_reset_stream();
    cdrom_cd_ring_clear();
  }
  c.setloc_pending = 0;
  c.read_minute = c.setloc_minute;
  c.read_second = c.setloc_second;
  c.read_sector = c.setloc_frame;
  c.read_cmd = command;
  // The first sector has its own delay constants. A route replaces them with its period, with the
  // same floor of 500 cycles as sector_period.
  uint32_t delay = (c.mode & CDROM_MODE_DOUBLE_SPEED) ? CDROM_FIRST_SECTOR_2X : CDROM_FIRST_SECTOR_1X;
  if (!s_xa_mode_blocks_speedup()) {
    if (cdrom_route_active()) {
      delay = CDROM_NTSC_FRAME_CYCLES / (uint32_t)cdrom_route_rate();
      if (delay < 500) delay = 500;
    } else {
      delay = cdrom_divide_delay(delay);
    }
  }
  c.read_delay = (int32_t)delay;
  // This absolute due time goes into the timing records; read_delay is the countdown that actually
  // triggers the sector.
  c.next_sector_cycle = cdrom_now() + delay;
  cdrom_timing_note_stream_start();
  cdrom_timing_note_latency(CDROM_LAT_READ_START, delay);
  c.stall_cycles = 0;
  c.reading = true;
  c.status |= CDROM_STAT_READING;
  cdrom_rb_trace_read_arm();
}

void cdrom_read_step(uint32_t e) {
  CdromState& c = g_cdrom;
  if (cdrom_consumer_waiting()) {
    cdrom_route_note_wait(e);
    return;
  }
  // With a changed speed divisor, a sector is held back while the guest is behind, for up to about
  // one undivided period. After that the read goes on regardless, so a guest that never
  // acknowledges cannot stop the drive. The budget is reset after each sector.
  if (!s_xa_mode_blocks_speedup() && !(c.mode & CDROM_MODE_WHOLE_SECTOR) && c.speed_divisor != 1 &&
      guest_has_not_taken_sector()) {
    const uint64_t normal = (c.mode & CDROM_MODE_DOUBLE_SPEED) ? CDROM_SECTOR_2X : CDROM_SECTOR_1X;
    if (c.stall_cycles < normal) {
      cdrom_history_note_stall(e, c.stall_cycles == 0);
      c.stall_cycles += e;
      return;
    }
  }
  // May go below zero; the negative rest is the lateness carried into the next period.
  c.read_delay -= (int32_t)e;
  if (c.read_delay >= 1) return;

  // The record must be opened before delivery, since the marks below apply to the newest record,
  // and before the position advances.
  cdrom_timing_open(c.next_sector_cycle, cdrom_msf_to_lba(c.read_minute, c.read_second, c.read_sector));
  // An unacknowledged interrupt does not stop the disc: the sector is still read, but its response
  // must wait or it would overwrite the one the guest has not seen.
  if (c.irq_flags != 0) {
    const bool dma = dma_cd_channel_active() != 0;
    const bool data = cdrom_deliver_sector(c.read_minute, c.read_second, c.read_sector);
    advance_read_position();
    if (data) {
      c.read_buffer = c.write_buffer;
      if (dma) cdrom_timing_mark(CDROM_TIMING_DATA | CDROM_TIMING_DMA);
      if (!dma) {
        // There is one held slot. If sector 101 arrives while 100 is still held, 100 loses its
        // announcement and counts as lost.
        if (c.pended_ready) {
          c.sectors_lost++;  // only the newest sector is announced
          cdrom_trace_event('P', 0, (uint32_t)c.last_sector_lba, 0);
          cdrom_timing_mark_held_lost();
        }
        cdrom_timing_mark(CDROM_TIMING_DATA | CDROM_TIMING_PENDED);
        cdrom_timing_note_held();
        cdrom_history_note_pended();
        c.pended_ready = 1;
        // The status is saved as it was when the sector arrived, and cdrom_deliver_held_ready
        // sends this copy.
        c.pended_status = c.status;
        c.pended_buffer = c.write_buffer;
      }
    }
  } else {
    const bool data = cdrom_deliver_sector(c.read_minute, c.read_second, c.read_sector);
    advance_read_position();
    // An end of file wins over data-ready, as one interrupt carries one code. In the branch above
    // the flag stays set, and cdrom_event_tick answers it once the interrupt is acknowledged.
    if (c.data_end_pending) {
      c.data_end_pending = 0;
      cdrom_respond_status(CDROM_IRQ_DATA_END);
    } else if (data) {
      cdrom_set_response(&c.status, 1);
      c.read_buffer = c.write_buffer;
      // Noted before cdrom_set_irq, which goes on to cdrom_update_irq and may record the raise
      // itself.
      cdrom_timing_note_armed(false);
      cdrom_set_irq(CDROM_IRQ_DATA_READY);
      c.dataready_fires++;
    }
  }
  // An AUTO_PAUSE end of file stops the read inside the delivery.
  if (!c.reading) return;
  c.stall_cycles = 0;
  const int32_t p = (int32_t)sector_period();
  const int64_t sum = (int64_t)c.read_delay + p;
  // Lateness is taken off the next period: 40 cycles late with a period of 1000 leaves 960. A sum
  // that stays negative makes the next step deliver again at once, and a sum of exactly zero
  // restarts a full period.
  c.read_delay = (sum == 0 || sum > INT32_MAX) ? p : (int32_t)sum;
  c.next_sector_cycle = cdrom_now() + (uint64_t)(c.read_delay > 0 ? c.read_delay : 0);
}

void cdrom_deliver_held_ready() {
  CdromState& c = g_cdrom;
  // The due time is set by the acknowledge; zero means no wait. Once it has passed it is cleared,
  // and the announcement then depends on the interrupt flags alone.
  if (c.pended_due_cycle && cdrom_now() >= c.pended_due_cycle) c.pended_due_cycle = 0;
  else if (c.pended_due_cycle) return;
  if (!c.pended_ready || c.irq_flags != 0) return;
  c.pended_ready = 0;
  cdrom_set_response(&c.pended_status, 1);
  // Points the data FIFO at the sector being announced, before the interrupt tells the guest to
  // read it.
  c.read_buffer = c.pended_buffer;
  cdrom_timing_note_armed(true);
  cdrom_set_irq(CDROM_IRQ_DATA_READY);
  c.dataready_fires++;
}

// Reads one sector, routes it and records it. Returns true when it went into a guest buffer, and
// false when it was withheld, in which case the buffers and write_buffer are unchanged.
bool cdrom_deliver_sector(int32_t minute, int32_t second, int32_t sector) {
  CdromState& c = g_cdrom;
  const int32_t lba = cdrom_msf_to_lba(minute, second, sector);
  static uint8_t raw[2352];
  uint8_t user[2048];
  bool have_raw = false;
  uint8_t header_mode = 0, file = 0, channel = 0, submode = 0, coding = 0;
  // Tries the raw sector, then the 2048 user bytes, then falls back to zeros, so an unreadable
  // position still yields a sector. Without raw data header_mode stays 0 and the XA routing is
  // skipped.
  if (c.disc && lba >= 0 && disc_read_raw(c.disc, (uint32_t)lba, raw, sizeof raw)) {
    have_raw = true;
    header_mode = raw[15];
    if (header_mode == 2) {
      file = raw[16];
      channel = raw[17];
      submode = raw[18];
      coding = raw[19];
    }
    // User data sits after the subheader in mode 2 and right after the
    // header in mode 1.
    std::memcpy(user, raw + (header_mode == 1 ? 16 : 24), sizeof user);
  } else if (!(c.disc && lba >= 0 && disc_read_user(c.disc, (uint32_t)lba, user, sizeof user))) {
    std::memset(user, 0, sizeof user);
  }

  bool withheld = false, decoded = false, audio_rule = false;
  if (header_mode == 2) {
    bool filtered = false;
    decoded = xa_route(raw, lba, file, channel, submode, coding, &filtered);
    if (decoded || filtered) withheld = true;
    // With the filter on, real-time audio is withheld even when ADPCM decoding is off or muted.
    audio_rule = (submode & 0x44) == 0x44 && (c.mode & CDROM_MODE_XA_FILTER);
    if (audio_rule) withheld = true;
  }

  if (!withheld) {
    // write_buffer names the slot filled last, so the new sector goes one further, with slot 7
    // wrapping to 0. A slot with unread bytes is counted and then overwritten.
    const int32_t t = (c.write_buffer + 1) % CDROM_SECTOR_BUFFERS;
    CdromSectorBuffer& b = c.buffers[t];
    if (b.size > 0 && b.read_pos < b.size) {
      c.sectors_overwritten++;
      cdrom_trace_event('O', 0, (uint32_t)b.read_pos, 0);
    }
    std::memset(b.data, 0, sizeof b.data);
    // A whole sector leaves out the 12 sync bytes: 2352 - 12 = 2340.
    if ((c.mode & CDROM_MODE_WHOLE_SECTOR) && have_raw) {
      std::memcpy(b.data, raw + 12, 2340);
      b.size = 2340;
    } else if (c.mode & CDROM_MODE_WHOLE_SECTOR) {
      // Without raw data a header is made up: the position in BCD, mode 2, and a subheader left
      // zero by the memset. User data starts at byte 12, giving 12 + 2048 = 2060.
      b.data[0] = cdrom_int_to_bcd((uint32_t)minute);
      b.data[1] = cdrom_int_to_bcd((uint32_t)second);
      b.data[2] = cdrom_int_to_bcd((uint32_t)sector);
      b.data[3] = 2;
      std::memcpy(b.data + 12, user, 2048);
      b.size = 2060;
    } else {
      std::memcpy(b.data, user, 2048);
      b.size = 2048;
    }
    b.read_pos = 0;
    c.write_buffer = t;
    std::memcpy(c.last_sector_copy, b.data, (size_t)b.size);
    c.last_sector_size = b.size;
    cdrom_burst_note_sector();
  } else {
    cdrom_trace_event('s', 0,
                      (uint32_t)file << 24 | (uint32_t)channel << 16 | (uint32_t)submode << 8 | coding, 0);
    // The copy for the history still receives the user data, so withheld sectors can be inspected
    // too.
    std::memcpy(c.last_sector_copy, user, 2048);
    std::memset(c.last_sector_copy + 2048, 0, CDROM_BUFFER_BYTES - 2048);
    c.last_sector_size = 2048;
  }
  c.last_sector_lba = lba;
  cdrom_trace_event('S', 0, (uint32_t)lba, 0);
  const uint8_t subheader[4] = {file, channel, submode, coding};
  cdrom_history_note_sector(lba, c.last_sector_size, c.last_sector_copy, have_raw, header_mode, subheader, !withheld,
                            decoded, (decoded || audio_rule) && (submode & 0x44) == 0x44);
  c.last_sector_frame = (uint32_t)host_frame_count;
  c.last_sector_raw = have_raw;
  c.last_header_mode = header_mode;
  c.last_sector_mode = c.mode;
  c.last_file = file;
  c.last_channel = channel;
  c.last_submode = submode;
  c.last_coding = coding;
  return !withheld;
}

bool cdrom_dma_data_ready() {
  const CdromState& c = g_cdrom;
  const CdromSectorBuffer& b = c.buffers[c.read_buffer];
  // Needs request bit 7 and a full word: with 2 bytes left this is false, though the data register
  // can still read them.
  const bool ready = (c.request & 0x80) && b.size > 0 && b.size - b.read_pos >= 4;
  if (!ready && (c.request & 0x80) && c.read_buffer != c.write_buffer) cdrom_note_empty_data_read();
  return ready;
}

// PSX_CD_DMA_TRACE traces every word the DMA takes (read once).
static int cd_dma_trace_on() {
  static int on = -1;
  if (on < 0) {
    const char* v = std::getenv("PSX_CD_DMA_TRACE");
    on = v && *v && *v != '0';
  }
  return on;
}

// Returns 0 and moves nothing when no full word is left. Bytes combine low first, so 01 02 03 04
// gives 0x04030201.
uint32_t cdrom_dma_read_word() {
  if (!cdrom_dma_data_ready()) return 0;
  CdromSectorBuffer& b = g_cdrom.buffers[g_cdrom.read_buffer];
  const uint8_t* p = b.data + b.read_pos;
  b.read_pos += 4;
  const uint32_t w = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
  if (cd_dma_trace_on()) cdrom_trace_event('D', 0, w, 4);
  return w;
}

uint32_t cdrom_dma_sector_words() {
  const CdromState& c = g_cdrom;
  const int32_t size = c.buffers[c.read_buffer].size;
  // An empty buffer is sized by the current mode. Rounded up to words, 2048 bytes give 512, 2060
  // give 515 and 2340 give 585.
  const uint32_t bytes = size > 0 ? (uint32_t)size : (c.mode & CDROM_MODE_WHOLE_SECTOR) ? 2340u : 2048u;
  return (bytes + 3) / 4;
}

void cdrom_dma_position(CdromDmaPosition* out) {
  const CdromState& c = g_cdrom;
  const CdromSectorBuffer& b = c.buffers[c.read_buffer];
  // The address is that of the last sector read, even a withheld one, while size and position
  // belong to the current buffer, so they may describe different sectors.
  out->lba = c.last_sector_lba;
  out->size = b.size;
  out->read_pos = b.read_pos;
  out->mode = c.mode;
  out->available = b.size > 0 && b.read_pos < b.size;
}

// ---- CD-DA play

void cdrom_stop_play() {
  // play_end_pending is left alone, so an end already reached can still be reported.
  CdromState& c = g_cdrom;
  c.play_active = false;
  c.play_track = 0;
  c.play_countdown = 0;
}

void cdrom_start_play(int32_t track, int32_t lba) {
  CdromState& c = g_cdrom;
  c.play_active = true;
  c.play_track = track;
  c.play_lba = lba;
  // The first sector plays one single speed period from now, whatever the double speed bit says.
  c.play_countdown = (int32_t)CDROM_SECTOR_1X;
  c.play_end_pending = false;
}

void cdrom_deliver_play_end() {
  CdromState& c = g_cdrom;
  if (!c.play_end_pending || c.irq_flags != 0) return;
  c.play_end_pending = false;
  cdrom_respond_status(CDROM_IRQ_DATA_END);
}

static void play_report(const int16_t* frames) {
  CdromState& c = g_cdrom;
  // Absolute time runs 150 sectors ahead of the LBA, so LBA 0 is 00:02:00. There are 75 sectors to
  // a second and 4500 to a minute.
  int32_t a = c.play_lba + 150;
  if (a < 0) a = 0;
  const int32_t f = a % 4500 % 75;
  // Reports fall on every tenth sector of a second. One that meets an unacknowledged interrupt is
  // skipped, not held.
  if (f % 10 != 0 || c.irq_flags != 0) return;
  const int32_t s = (int32_t)disc_toc_track_start(c.disc, (uint32_t)c.play_track);
  int32_t peak = 0;
  for (int i = 0; i < 588; i++) {
    // Measures the first channel of each frame. The wider type lets -32768 become 32768, which is
    // then capped at 0x7FFF.
    int32_t v = frames[2 * i];
    if (v < 0) v = -v;
    if (v > peak) peak = v;
  }
  if (peak > 0x7FFF) peak = 0x7FFF;
  uint8_t r[8];
  r[0] = c.status;
  r[1] = cdrom_int_to_bcd((uint32_t)c.play_track);
  r[2] = c.play_lba >= s ? 1 : 0;
  // Time alternates: sectors 10, 30, 50 and 70 give the distance from the track start, marked by
  // bit 7 of the seconds, and 0, 20, 40 and 60 give absolute time. Seconds reach at most 0x59 in
  // BCD, so bit 7 is free.
  if ((f / 10) & 1) {
    int32_t rel = c.play_lba - s;
    if (rel < 0) rel = -rel;
    r[3] = cdrom_int_to_bcd((uint32_t)(rel / 4500));
    r[4] = (uint8_t)(cdrom_int_to_bcd((uint32_t)(rel / 75 % 60)) | 0x80);
    r[5] = cdrom_int_to_bcd((uint32_t)(rel % 75));
  } else {
    r[3] = cdrom_int_to_bcd((uint32_t)(a / 4500));
    r[4] = cdrom_int_to_bcd((uint32_t)(a / 75 % 60));
    r[5] = cdrom_int_to_bcd((uint32_t)(a % 75));
  }
  r[6] = (uint8_t)(peak & 0xFF);
  r[7] = (uint8_t)(peak >> 8);
  cdrom_set_response(r, 8);
  cdrom_set_irq(CDROM_IRQ_DATA_READY);
}

void cdrom_play_step(uint32_t e) {
  CdromState& c = g_cdrom;
  const int32_t before = c.play_countdown;
  c.play_countdown -= (int32_t)e;
  if ((int64_t)e < before) return;
  static int16_t frames[588 * 2];
  int played = 0;
  // Catches up on a late tick, but by no more than 16 sectors per call.
  while (c.play_active && played < 16) {
    if (!disc_toc_read_raw(c.disc, (uint32_t)(c.play_lba < 0 ? 0 : c.play_lba), (uint8_t*)frames, 2352))
      std::memset(frames, 0, sizeof frames);
    // The report comes before the mute, so its peak shows the disc's level even when the output is
    // silent. Muted sectors are still pushed, as zeros.
    if (c.mode & CDROM_MODE_REPORT) play_report(frames);
    if (c.mute) std::memset(frames, 0, sizeof frames);
    push_audio(frames, 588);
    cdrom_trace_event('d', 0, (uint32_t)c.play_lba, (uint8_t)c.play_track);
    c.play_sectors++;
    c.play_countdown += (int32_t)CDROM_SECTOR_1X;
    c.play_lba++;
    played++;

    bool more = false;
    const int32_t k = c.disc ? (int32_t)disc_toc_track_count(c.disc) : 0;
    if (c.disc) {
      // A track runs up to the pregap of the next one, and the last track up to the lead-out. A
      // zero from either lookup counts as the end.
      if (c.play_track > 0 && c.play_track < k) {
        const int32_t next = (int32_t)disc_toc_track_pregap(c.disc, (uint32_t)(c.play_track + 1));
        more = next != 0 && c.play_lba < next;
      } else {
        const int32_t lead = (int32_t)disc_toc_leadout(c.disc);
        more = lead != 0 && c.play_lba < lead;
      }
    }
    if (!more) {
      // Play goes on into the next track unless auto-pause is set, this was the last track or the
      // next is not audio. The track count is tested first, so the audio lookup is not made past
      // the last track or without a disc.
      if ((c.mode & CDROM_MODE_AUTO_PAUSE) || c.play_track >= k ||
          !disc_toc_track_is_audio(c.disc, (uint32_t)(c.play_track + 1))) {
        cdrom_stop_play();
        c.status &= 0x7F;
        c.play_end_pending = true;
        cdrom_deliver_play_end();
        break;
      }
      c.play_track++;
    }
    if (c.play_countdown >= 1) break;
  }
  // Reached still late after 16 sectors: the remaining lateness is dropped instead of being caught
  // up later.
  if (c.play_active && c.play_countdown < 1) c.play_countdown = (int32_t)CDROM_SECTOR_1X;
}
