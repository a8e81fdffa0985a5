// The command set: first responses, scheduled second responses and their
// delays, the lid cycle and the multi-disc roster.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_history.h"
#include "cdrom/cdrom_state.h"
#include "cdrom/disc_interface.h"
#include "savestate/savestate_slots.h"

namespace {

// Parameters of the command being run, copied from the FIFO before dispatch. Bytes at or past
// s_param_count are left over from earlier commands, so handlers test the count first.
uint8_t s_params[16];
int s_param_count;

constexpr int ROSTER_MAX = 8;
// Disc numbers are 1-based and disc n sits in slot n - 1; a selected number of 0 means no roster
// disc is chosen.
char s_roster[ROSTER_MAX][1024];
int s_roster_count;
int s_roster_selected;

// Stores the response before raising the interrupt that announces it. Bytes beyond the sixteenth
// are dropped.
void respond(std::initializer_list<uint8_t> bytes, uint8_t code) {
  uint8_t tmp[16];
  int n = 0;
  for (uint8_t b : bytes)
    if (n < 16) tmp[n++] = b;
  cdrom_set_response(tmp, n);
  cdrom_set_irq(code);
}

// Books the second response in the single pending slot, to be sent by
// cdrom_deliver_pending_response once the delay has passed. Only the mechanical commands also have
// their delay noted for the timing statistics.
void schedule_second(uint8_t cmd, uint32_t delay) {
  CdromState& c = g_cdrom;
  c.pending_cmd = cmd;
  c.pending = true;
  c.pending_kind = 1;
  c.pending_due_cycle = cdrom_now() + delay;
  switch (cmd) {
    case CDROM_CMD_PAUSE: cdrom_timing_note_latency(CDROM_LAT_PAUSE, delay); break;
    case CDROM_CMD_SEEKL:
    case CDROM_CMD_SEEKP: cdrom_timing_note_latency(CDROM_LAT_SEEK, delay); break;
    case CDROM_CMD_MOTORON: cdrom_timing_note_latency(CDROM_LAT_MOTOR, delay); break;
    case CDROM_CMD_STOP: cdrom_timing_note_latency(CDROM_LAT_STOP, delay); break;
    default: break;
  }
}

int32_t read_position_lba() {
  const CdromState& c = g_cdrom;
  return cdrom_msf_to_lba(c.read_minute, c.read_second, c.read_sector);
}

void set_read_position_from_setloc() {
  CdromState& c = g_cdrom;
  c.read_minute = c.setloc_minute;
  c.read_second = c.setloc_second;
  c.read_sector = c.setloc_frame;
}

// Absolute time of lba (+150 lead-in) as three BCD bytes; 0:0:0 before the disc start.
void msf_bcd(int32_t lba, uint8_t out[3]) {
  // There are 75 frames to a second and 4500 to a minute: LBA 16 becomes 166, which is 00:02:16.
  int32_t a = lba + 150;
  if (a < 0) a = 0;
  out[0] = cdrom_int_to_bcd((uint32_t)(a / 4500));
  out[1] = cdrom_int_to_bcd((uint32_t)(a / 75 % 60));
  out[2] = cdrom_int_to_bcd((uint32_t)(a % 75));
}

void stop_reading_and_audio() {
  cdrom_stop_reading();
  cdrom_stop_play();
  g_cdrom.status &= 0x7F;
}

// Cycles until Pause completes, growing with the disc position. At LBA 4500 that is 42596 +
// 1124584 = 1167180 cycles at double speed and twice as many at single speed; a drive neither
// reading nor playing takes 5000. It depends on the read and play state, so it must run before
// anything is stopped.
uint32_t pause_delay() {
  const CdromState& c = g_cdrom;
  int32_t l;
  if (c.reading) {
    l = read_position_lba();
  } else if (c.status & (CDROM_STAT_READING | CDROM_STAT_PLAYING)) {
    l = c.last_sector_lba;
  } else {
    return 5000;
  }
  if (l < 0) l = 0;
  // The product is taken in 64 bits because it passes the 32-bit signed range at about LBA 50000.
  uint32_t d = (uint32_t)((int64_t)l * 42596 / 4500) + 1124584u;
  if (!(c.mode & CDROM_MODE_DOUBLE_SPEED)) d <<= 1;
  return d;
}

void cmd_setloc() {
  CdromState& c = g_cdrom;
  if (s_param_count >= 3) {
    int32_t prev = c.last_sector_lba;
    // With no sector delivered yet, the distance is measured from the previous Setloc target, so
    // this has to run before the fields below are overwritten.
    if (prev == -1) prev = cdrom_msf_to_lba(c.setloc_minute, c.setloc_second, c.setloc_frame);
    c.setloc_minute = cdrom_bcd_to_int(s_params[0]);
    c.setloc_second = cdrom_bcd_to_int(s_params[1]);
    c.setloc_frame = cdrom_bcd_to_int(s_params[2]);
    c.setloc_lba = cdrom_msf_to_lba(c.setloc_minute, c.setloc_second, c.setloc_frame);
    c.setloc_pending = 1;
    const int32_t dist = c.setloc_lba - prev;
    // Sets which delay cmd_seek uses. From LBA 100, a target of 116 is still near and 117 is far.
    c.far_seek = (dist < 0 ? -dist : dist) > 16;
    cdrom_route_note_setloc(c.setloc_lba);
  }
  cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
}

void cmd_seek(uint8_t cmd) {
  CdromState& c = g_cdrom;
  if (!cdrom_has_disc()) {
    // The error bits go into the response only; c.status itself is not changed.
    respond({(uint8_t)(c.status | 0x05)}, CDROM_IRQ_ERROR);
    return;
  }
  cdrom_stop_reading();
  xa_reset_stream();
  cdrom_cd_ring_clear();
  cdrom_stop_play();
  set_read_position_from_setloc();
  c.status = (uint8_t)((c.status & 0x3F) | CDROM_STAT_SEEKING);
  cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
  // A far seek starts from 0x1B9000 cycles and a near one from 2048, before the speed divisor is
  // applied.
  schedule_second(cmd, cdrom_divide_delay(c.far_seek ? 0x1B9000u : 2048u));
}

void cmd_read(uint8_t cmd) {
  CdromState& c = g_cdrom;
  if (!cdrom_has_disc()) {
    respond({(uint8_t)(c.status | 0x01)}, CDROM_IRQ_ERROR);
    return;
  }
  // A read command during a read is only acknowledged when no new Setloc is waiting or its target
  // is the sector already being read. Arming the read again would restart a stream that is already
  // in the right place.
  if (c.reading && (c.setloc_pending != 1 || read_position_lba() == c.setloc_lba)) {
    c.setloc_pending = 0;
    cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
    return;
  }
  cdrom_arm_read(cmd);
  cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
}

// The track holding `pos`: the last track whose pregap starts at or before it.
int32_t track_at(int32_t pos) {
  DiscImage* d = g_cdrom.disc;
  const int32_t k = (int32_t)disc_toc_track_count(d);
  // Returns 0 for a disc without tracks or a position before track 1's pregap; cmd_play takes that
  // as not playable.
  if (k < 1 || pos < (int32_t)disc_toc_track_pregap(d, 1)) return 0;
  int32_t t = 1;
  while (t < k && (int32_t)disc_toc_track_pregap(d, (uint32_t)(t + 1)) <= pos) t++;
  return t;
}

void cmd_play() {
  CdromState& c = g_cdrom;
  if (!cdrom_has_disc()) {
    respond({(uint8_t)(c.status | 0x01)}, CDROM_IRQ_ERROR);
    return;
  }
  DiscImage* d = c.disc;
  // The track number arrives in BCD. A missing or zero parameter means play from the Setloc
  // position.
  const uint8_t n = s_param_count >= 1 ? cdrom_bcd_to_int(s_params[0]) : 0;
  const bool from_param = n != 0;
  int32_t track, lba;
  if (from_param) {
    track = n;
    lba = (int32_t)disc_toc_track_start(d, (uint32_t)n);
  } else {
    lba = c.setloc_lba;
    if (lba == -1) lba = cdrom_msf_to_lba(c.setloc_minute, c.setloc_second, c.setloc_frame);
    if (lba < 0) lba = 0;
    track = track_at(lba);
  }
  const int32_t k = (int32_t)disc_toc_track_count(d);
  // The range test comes first, so the audio lookup is made only for tracks the disc has.
  const bool playable = track >= 1 && track <= k && disc_toc_track_is_audio(d, (uint32_t)track);
  if (playable) {
    cdrom_stop_reading();
    cdrom_cd_ring_clear();
    cdrom_start_play(track, lba);
  } else if (from_param) {
    // Refused before anything is stopped, so a read or playback already under way goes on.
    respond({(uint8_t)(c.status | 0x01), 0x10}, CDROM_IRQ_ERROR);
    return;
  } else {
    // A Setloc position outside the audio tracks: the drive stops and does
    // not report play it never started.
    cdrom_stop_reading();
    c.status &= 0x7F;
    cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
    return;
  }
  // 0x1D keeps the error and shell bits and clears motor, reading, seeking and playing; the last
  // one and the motor bit are then set.
  c.status = (uint8_t)((c.status & 0x1D) | CDROM_STAT_PLAYING | CDROM_STAT_MOTOR_ON);
  cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
}

void cmd_getlocl() {
  const CdromState& c = g_cdrom;
  // Answers for the last sector delivered, or for the read position while there is none. A header
  // mode of 0 is reported as 2.
  const int32_t l = c.last_sector_lba != -1 ? c.last_sector_lba : read_position_lba();
  uint8_t msf[3];
  msf_bcd(l, msf);
  respond({msf[0], msf[1], msf[2], (uint8_t)(c.last_header_mode ? c.last_header_mode : 2), c.last_file,
           c.last_channel, c.last_submode, c.last_coding},
          CDROM_IRQ_ACKNOWLEDGE);
}

void cmd_getlocp() {
  const CdromState& c = g_cdrom;
  int32_t l, t, s;
  if (c.play_active) {
    l = c.play_lba;
    t = c.play_track;
    s = (int32_t)disc_toc_track_start(c.disc, (uint32_t)t);
  } else {
    // Outside playback the position counts as track 1 starting at LBA 0. LBA 4600 then gives a
    // relative time of 01:01:25 and an absolute time of 01:03:25.
    l = read_position_lba();
    t = 1;
    s = 0;
  }
  int32_t rel = l - s;
  // In a pregap the position lies before the track start, and the relative time is held at zero.
  if (rel < 0) rel = 0;
  uint8_t abs_msf[3];
  msf_bcd(l, abs_msf);
  respond({cdrom_int_to_bcd((uint32_t)t), 0x01, cdrom_int_to_bcd((uint32_t)(rel / 4500)),
           cdrom_int_to_bcd((uint32_t)(rel / 75 % 60)), cdrom_int_to_bcd((uint32_t)(rel % 75)), abs_msf[0],
           abs_msf[1], abs_msf[2]},
          CDROM_IRQ_ACKNOWLEDGE);
}

void cmd_gettd() {
  const CdromState& c = g_cdrom;
  if (!cdrom_has_disc()) {
    respond({(uint8_t)(c.status | 0x01), 0x80}, CDROM_IRQ_ERROR);
    return;
  }
  int32_t lba;
  // A missing parameter, 0xAA or track 0 asks for the lead-out.
  const uint8_t p = s_param_count >= 1 ? s_params[0] : 0xAA;
  if (p == 0xAA || cdrom_bcd_to_int(p) == 0) {
    lba = (int32_t)disc_toc_leadout(c.disc);
  } else {
    // A track the disc does not have is refused rather than answered with
    // the start of the disc.
    const uint8_t t = cdrom_bcd_to_int(p);
    if (t > disc_toc_track_count(c.disc)) {
      respond({(uint8_t)(c.status | 0x01), 0x10}, CDROM_IRQ_ERROR);
      return;
    }
    lba = (int32_t)disc_toc_track_start(c.disc, t);
  }
  int32_t a = lba + 150;
  if (a < 0) a = 0;
  // Only minutes and seconds are returned; the frame part is dropped, so LBA 4600 answers 01:03.
  respond({c.status, cdrom_int_to_bcd((uint32_t)(a / 4500)), cdrom_int_to_bcd((uint32_t)(a / 75 % 60))},
          CDROM_IRQ_ACKNOWLEDGE);
}

// Starts a lid cycle for both reinsertion and disc change: all reading and audio stops, pended
// work is cleared and the closing time is set. cdrom_lid_close_check ends the cycle later.
void lid_open_steps() {
  CdromState& c = g_cdrom;
  stop_reading_and_audio();
  xa_reset_stream();
  cdrom_cd_ring_clear();
  c.status = 0x11;
  cdrom_clear_pended();
  c.lid_close_cycle = cdrom_now() + CDROM_LID_CLOSE_CYCLES;
  c.lid_open = 1;
  // Outlives the lid itself, so that a Getstat after closing still sees the shell bit once.
  c.shell_open_latch = 1;
  c.lid_report_pending = 1;
  cdrom_trace_event('O', 0, (uint32_t)CDROM_LID_CLOSE_CYCLES, 0);
  // Reports at once if no interrupt is outstanding; otherwise the report stays pending and
  // cdrom_lid_close_check tries again.
  cdrom_report_lid_open();
}

}  // namespace

// Shortens a drive delay by the speed setting, never below 500 cycles: 30000 at divisor 4 gives
// 7500, while 2048 at divisor 8 gives 256 and is raised to 500. Delays stay whole while an XA
// stream is active.
uint32_t cdrom_divide_delay(uint32_t delay) {
  const CdromState& c = g_cdrom;
  if (c.xa_stream_active) return delay;
  uint32_t d;
  if (c.speed_divisor != 0) {
    d = delay / (uint32_t)c.speed_divisor;
  } else {
    // Divisor 0 ignores the requested delay and spreads a fixed number of events over one frame,
    // so instant_max_per_frame must not be 0 here.
    d = CDROM_NTSC_FRAME_CYCLES / (uint32_t)c.instant_max_per_frame;
  }
  return d < 500 ? 500 : d;
}

static void execute_command(uint8_t cmd);

void cdrom_execute_command(uint8_t cmd) {
  CdromState& c = g_cdrom;
  if (c.pending) cdrom_trace_event('X', 0, c.pending_cmd, 0);
  c.pending = false;  // any command cancels a second response still due
  // Clamped to the size of s_params, which the copy below relies on.
  s_param_count = c.param_count > 16 ? 16 : c.param_count;
  std::memcpy(s_params, c.param_fifo, (size_t)s_param_count);
  c.response_read_pos = c.response_length = 0;
  cdrom_trace_event('C', 0, cmd, 0);
  cdrom_command_history_add('C', cmd, s_params, s_param_count);
  execute_command(cmd);
  // After the command, so the line shows its answer.
  cdrom_rb_trace_command("ISSUE", cmd, s_params, s_param_count);
}

static void execute_command(uint8_t cmd) {
  CdromState& c = g_cdrom;

  switch (cmd) {
    case CDROM_CMD_GETSTAT: {
      c.status |= cdrom_has_disc() ? CDROM_STAT_MOTOR_ON : CDROM_STAT_SHELL_OPEN;
      cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
      // Runs after the response is stored, so the guest reads SHELL_OPEN once after the lid has
      // closed. With a disc in the drive, the next Getstat shows it cleared.
      if (!c.lid_open && c.shell_open_latch) {
        c.shell_open_latch = 0;
        c.status &= (uint8_t)~CDROM_STAT_SHELL_OPEN;
      }
      break;
    }
    case CDROM_CMD_SETLOC: cmd_setloc(); break;
    case CDROM_CMD_PLAY: cmd_play(); break;
    case CDROM_CMD_READN:
    case CDROM_CMD_READS: cmd_read(cmd); break;
    case CDROM_CMD_MOTORON:
      // Turning on a motor that already runs is an error, with 0x20 as the second byte.
      if (c.status & CDROM_STAT_MOTOR_ON) {
        respond({(uint8_t)(c.status | 0x01), 0x20}, CDROM_IRQ_ERROR);
      } else {
        cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
        schedule_second(cmd, cdrom_divide_delay(30000));
      }
      break;
    case CDROM_CMD_STOP:
      stop_reading_and_audio();
      xa_reset_stream();
      cdrom_cd_ring_clear();
      // Drops reading, seeking and playing now; the motor bit stays until the second response
      // clears it.
      c.status &= 0x1F;
      cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
      schedule_second(cmd, cdrom_divide_delay(30000));
      break;
    case CDROM_CMD_PAUSE: {
      // Taken before the stop below, which would make the drive look idle and give the short
      // 5000-cycle delay.
      const uint32_t delay = pause_delay();
      stop_reading_and_audio();
      xa_reset_stream();
      cdrom_cd_ring_clear();
      c.status &= 0x5F;
      cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
      schedule_second(cmd, delay);
      break;
    }
    case CDROM_CMD_INIT:
      stop_reading_and_audio();
      cdrom_cd_ring_clear();
      xa_reset_stream();
      c.status = cdrom_has_disc() ? CDROM_STAT_MOTOR_ON : CDROM_STAT_SHELL_OPEN;
      cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
      // This delay is used whole, whatever the speed divisor.
      schedule_second(cmd, 0x20000);
      break;
    case CDROM_CMD_MUTE:
      c.mute = 1;
      cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
      break;
    case CDROM_CMD_DEMUTE:
      c.mute = 0;
      cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
      break;
    case CDROM_CMD_SETFILTER:
      if (s_param_count >= 2) {
        c.filter_file = s_params[0];
        c.filter_channel = s_params[1];
        // Starts the XA stream afresh, so nothing selected under the old filter carries over.
        xa_reset_stream();
      }
      cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
      break;
    case CDROM_CMD_SETMODE:
      if (s_param_count >= 1) {
        c.mode = s_params[0];
        // With XA ADPCM switched off, the stream state and the audio still queued are discarded.
        if (!(c.mode & CDROM_MODE_XA_ADPCM)) {
          xa_reset_stream();
          cdrom_cd_ring_clear();
        }
      }
      cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
      break;
    case CDROM_CMD_GETPARAM:
      respond({c.status, c.mode, 0x00, c.filter_file, c.filter_channel}, CDROM_IRQ_ACKNOWLEDGE);
      break;
    case CDROM_CMD_GETLOCL: cmd_getlocl(); break;
    case CDROM_CMD_GETLOCP: cmd_getlocp(); break;
    case CDROM_CMD_GETTN: {
      // The last track is reported as at least 1, even with an empty drive.
      uint32_t last = 1;
      if (c.disc) {
        last = disc_toc_track_count(c.disc);
        if (last < 1) last = 1;
      }
      respond({c.status, 0x01, cdrom_int_to_bcd(last)}, CDROM_IRQ_ACKNOWLEDGE);
      break;
    }
    case CDROM_CMD_GETTD: cmd_gettd(); break;
    case CDROM_CMD_SEEKL:
    case CDROM_CMD_SEEKP: cmd_seek(cmd); break;
    case CDROM_CMD_TEST:
      // Only subcommand 0x20 has an answer of its own; other values, or no parameter, get the
      // plain status.
      if (s_param_count >= 1 && s_params[0] == 0x20)
        respond({0x94, 0x09, 0x19, 0xC0}, CDROM_IRQ_ACKNOWLEDGE);
      else
        cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
      break;
    case CDROM_CMD_GETID:
      cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
      // The first response is the same with or without a disc; presence is checked when the second
      // one is delivered.
      schedule_second(cmd, 33868);
      break;
    case CDROM_CMD_READTOC:
      cdrom_respond_status(CDROM_IRQ_ACKNOWLEDGE);
      schedule_second(cmd, 30000000);
      break;
    default:
      respond({(uint8_t)(c.status | 0x01)}, CDROM_IRQ_ERROR);
      break;
  }
  // Parameters are used up by every command, unknown ones included, so the next starts with an
  // empty FIFO.
  c.param_count = 0;
  cdrom_update_irq();
}

static void deliver_pending(CdromState& c);

void cdrom_deliver_pending_response() {
  CdromState& c = g_cdrom;
  // A response that is due still waits until the guest has cleared the previous interrupt; until
  // then each call returns without changing anything.
  if (!c.pending || cdrom_now() < c.pending_due_cycle || c.irq_flags != 0) return;
  c.pending = false;
  // pending_cmd keeps its value after pending is cleared, and both this call and the trace below
  // read it.
  deliver_pending(c);
  cdrom_rb_trace_command("DONE", c.pending_cmd, nullptr, 0);
}

static void deliver_pending(CdromState& c) {
  c.response_read_pos = c.response_length = 0;
  switch (c.pending_cmd) {
    case CDROM_CMD_MOTORON:
      c.status |= CDROM_STAT_MOTOR_ON;
      cdrom_respond_status(CDROM_IRQ_COMPLETE);
      break;
    case CDROM_CMD_STOP:
      c.status &= 0x1D;
      cdrom_respond_status(CDROM_IRQ_COMPLETE);
      break;
    case CDROM_CMD_PAUSE:
      c.status &= 0xDF;
      cdrom_respond_status(CDROM_IRQ_COMPLETE);
      break;
    case CDROM_CMD_SEEKL:
    case CDROM_CMD_SEEKP:
      c.status = (uint8_t)((c.status & 0x9F) | CDROM_STAT_READING);
      // The target now counts as reached, so another seek without a new Setloc takes the short
      // delay.
      c.far_seek = false;
      c.setloc_pending = 0;
      cdrom_respond_status(CDROM_IRQ_COMPLETE);
      break;
    case CDROM_CMD_GETID:
      if (cdrom_has_disc()) {
        respond({c.status, 0x00, 0x20, 0x00, (uint8_t)c.region[0], (uint8_t)c.region[1], (uint8_t)c.region[2],
                 (uint8_t)c.region[3]},
                CDROM_IRQ_COMPLETE);
      } else {
        // An empty drive answers with the ID error bit and 0x80 under the error interrupt.
        respond({(uint8_t)(c.status | 0x08), 0x80}, CDROM_IRQ_ERROR);
      }
      break;
    default:  // Init, ReadTOC
      cdrom_respond_status(CDROM_IRQ_COMPLETE);
      break;
  }
}

// Raises the lid-open error once per lid cycle, waiting while another interrupt is outstanding.
// The status is set to 0x11 again because commands run during the wait can have changed it.
void cdrom_report_lid_open() {
  CdromState& c = g_cdrom;
  if (!c.lid_report_pending || c.irq_flags != 0) return;
  c.status = 0x11;
  respond({0x11, 0x08}, CDROM_IRQ_ERROR);
  c.lid_report_pending = 0;
}

void cdrom_lid_close_check() {
  CdromState& c = g_cdrom;
  cdrom_report_lid_open();
  // The lid cannot close before its opening has been reported, even when the closing time has
  // passed.
  if (c.lid_report_pending || !c.lid_open || cdrom_now() < c.lid_close_cycle) return;
  c.lid_open = 0;
  c.lid_close_cycle = 0;
  // The shell bit stays set for Getstat to report and clear. From 0x11 with a disc mounted the
  // status becomes 0x12.
  c.status = (uint8_t)((c.status & 0x0E) | CDROM_STAT_SHELL_OPEN | (c.disc ? CDROM_STAT_MOTOR_ON : 0));
  cdrom_trace_event('w', 0, c.disc ? 1u : 0u, 0);
}

// The mounted image stays in place; the guest only sees the lid open and close.
void cdrom_reinsert_disc() { lid_open_steps(); }

// Replaces the roster without mounting anything. Null paths and those over 1023 characters are
// skipped and later ones move up, so disc numbers, selected included, count only the entries kept.
void cdrom_set_disc_roster(const char* const* paths, int count, int selected) {
  s_roster_count = 0;
  s_roster_selected = 0;
  if (!paths) return;
  const int n = count < ROSTER_MAX ? count : ROSTER_MAX;
  for (int i = 0; i < n; i++) {
    if (!paths[i] || std::strlen(paths[i]) > 1023) continue;
    std::snprintf(s_roster[s_roster_count++], sizeof s_roster[0], "%s", paths[i]);
  }
  if (selected >= 1 && s_roster_count >= selected) s_roster_selected = selected;
}

int cdrom_disc_roster_select(int n) {
  CdromState& c = g_cdrom;
  if (n < 1 || n > s_roster_count || s_roster[n - 1][0] == 0) return 0;
  // Must precede the unmount: it stops the reading and playback that use the current image.
  lid_open_steps();
  if (c.disc) disc_unmount(c.disc);
  c.disc = disc_mount(s_roster[n - 1]);
  // After a failed mount the drive is left empty with the lid cycle already running.
  if (!c.disc) {
    s_roster_selected = 0;
    return 0;
  }
  cdrom_empty_buffers();
  c.request &= 0x7F;
  // -1 marks the positions as unknown, so nothing measured on the old disc is used for the new
  // one.
  c.last_sector_lba = -1;
  c.last_sector_size = 0;
  c.setloc_lba = -1;
  cdrom_route_reset_state();
  s_roster_selected = n;
  cdrom_trace_event('M', (uint32_t)n, 0, 0);
  // Save states of a multi-disc title are kept per disc.
  machine_hooks.savestate_set_disc_suffix(n);
  return 1;
}

int cdrom_disc_roster_count() { return s_roster_count; }
int cdrom_disc_roster_selected() { return s_roster_selected; }
const char* cdrom_disc_roster_path(int n) { return n >= 1 && n <= s_roster_count ? s_roster[n - 1] : nullptr; }
uint32_t cdrom_disc_leadout() { return g_cdrom.disc ? disc_leadout(g_cdrom.disc) : 0; }
uint32_t cdrom_disc_track_count() { return g_cdrom.disc ? disc_track_count(g_cdrom.disc) : 0; }
