// Register file, response FIFO and interrupt delivery, the event tick's order
// of work, the scheduler's next-event answer and the start-up reset.
#include <cstring>

#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_history.h"
#include "cdrom/cdrom_state.h"
#include "cdrom/disc_interface.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"

// Start-up values that are not zero. cdrom_init leaves the volumes, region, requested divisor and
// per-frame limit alone, so what is set here outlasts its reset.
CdromState g_cdrom = [] {
  CdromState s{};
  s.irq_enable = 0x1F;
  s.setloc_lba = -1;
  s.last_sector_lba = -1;
  const uint8_t unity[4] = {0x80, 0, 0, 0x80};
  std::memcpy(s.volume_pending, unity, 4);
  std::memcpy(s.volume_applied, unity, 4);
  std::memcpy(s.region, "SCEA", 4);
  s.speed_divisor = 1;
  s.requested_speed_divisor = 1;
  s.instant_max_per_frame = 32;
  s.status = CDROM_STAT_SHELL_OPEN;
  return s;
}();

uint64_t cdrom_now() { return sched_now_inline(); }

// A mounted image behind an open lid counts as no disc.
bool cdrom_has_disc() { return g_cdrom.disc != nullptr && !g_cdrom.lid_open; }

// Replaces the whole response, including bytes the guest has not read yet, and rewinds the read
// position.
void cdrom_set_response(const uint8_t* bytes, int count) {
  if (count > 16) count = 16;  // a 17th byte is dropped
  std::memcpy(g_cdrom.response_fifo, bytes, (size_t)count);
  g_cdrom.response_read_pos = 0;
  g_cdrom.response_length = count;
}

// Raises the CPU interrupt once per code: irq_raised blocks repeats until cdrom_set_irq or a full
// acknowledge clears it. Before the due cycle it does nothing, and a later tick tries again.
void cdrom_update_irq() {
  CdromState& c = g_cdrom;
  if (c.irq_due_cycle && cdrom_now() < c.irq_due_cycle) return;
  if ((c.irq_flags & c.irq_enable & 7) == 0 || c.irq_raised) return;
  irq_raise(IRQ_CDROM, c.irq_flags);
  cdrom_trace_event('F', 0, c.irq_flags, 0);
  if ((c.irq_flags & 7) == CDROM_IRQ_DATA_READY) cdrom_timing_note_intc();
  c.irq_raised = true;
  c.response_seq_at_raise = c.response_seq;
}

// Overwrites whatever code is there, so a caller that must not lose an earlier interrupt tests
// irq_flags first. A code masked by irq_enable is still stored and visible to a polling guest, but
// raises nothing.
void cdrom_set_irq(uint8_t code) {
  CdromState& c = g_cdrom;
  c.irq_flags = code;
  c.response_seq++;
  c.irq_raised = false;
  c.irq_due_cycle = cdrom_now() + CDROM_IRQ_DELAY;
  cdrom_trace_event('I', 0, code, 0);
  if (!(code & c.irq_enable & 7)) cdrom_trace_event('f', 0, c.irq_flags, 0);
  cdrom_update_irq();
}

void cdrom_respond_status(uint8_t code) {
  // The response is loaded before the interrupt is set, so a handler finds it ready.
  cdrom_set_response(&g_cdrom.status, 1);
  cdrom_set_irq(code);
}

void cdrom_issue_queued() {
  CdromState& c = g_cdrom;
  if (!c.queued || c.irq_flags != 0) return;
  std::memcpy(c.param_fifo, c.queued_params, sizeof c.param_fifo);
  c.param_count = c.queued_param_count;
  const uint8_t cmd = c.queued_cmd;
  // The queue is emptied before the command runs, so a command that looks at the queue state does
  // not find itself still waiting there.
  c.queued = false;
  c.queued_cmd = 0;
  c.queued_param_count = 0;
  cdrom_execute_command(cmd);
}

static bool current_buffer_has_data() {
  const CdromSectorBuffer& b = g_cdrom.buffers[g_cdrom.read_buffer];
  return b.size > 0 && b.read_pos < b.size;
}

void cdrom_note_empty_data_read() {
  CdromState& c = g_cdrom;
  // Counts a read only if the current buffer is used up while another slot was filled last.
  if ((c.request & 0x80) && !current_buffer_has_data() && c.read_buffer != c.write_buffer) c.empty_data_reads++;
}

static uint8_t status_register() {
  const CdromState& c = g_cdrom;
  if (c.read_buffer != c.write_buffer) cdrom_note_empty_data_read();
  // Index in bits 0 and 1, then parameters empty, parameters not full, response waiting, data
  // waiting and command queued. With index 0 and nothing stored the result is 0x08 + 0x10 = 0x18.
  uint8_t v = c.index & 3;
  if (c.param_count == 0) v |= 0x08;
  if (c.param_count < 16) v |= 0x10;
  if (c.response_read_pos < c.response_length) v |= 0x20;
  if ((c.request & 0x80) && current_buffer_has_data()) v |= 0x40;
  if (c.queued) v |= 0x80;
  return v;
}

static uint32_t read_register(uint32_t addr);

// Register reads, for the freeze watchdog: a guest polling the drive is
// waiting, not frozen. Read from the watchdog thread; a stale value is fine.
static uint64_t s_register_reads;

uint64_t cdrom_register_reads() { return s_register_reads; }

uint32_t cdrom_read_register(uint32_t addr) {
  s_register_reads++;
  uint32_t v = read_register(addr);
  cdrom_trace_event('R', addr, v, 1);
  return v;
}

// Accounts for many identical polls in one go, so that the read and empty-buffer counters end up
// as if each pass had gone through cdrom_read_register.
void cdrom_poll_passes(uint32_t addr, uint32_t value, int store, uint32_t store_val, uint64_t first_read,
                       uint32_t period, uint32_t lead, uint64_t passes) {
  const CdromState& c = g_cdrom;
  s_register_reads += passes;
  // The status read notes each read of an empty buffer; nothing it tests moves.
  if ((addr & 3) == 0 && c.read_buffer != c.write_buffer && (c.request & 0x80) && !current_buffer_has_data())
    g_cdrom.empty_data_reads += passes;
  cdrom_trace_poll_passes(addr, value, store, store_val, first_read, period, lead, passes);
}

static uint32_t read_register(uint32_t addr) {
  CdromState& c = g_cdrom;
  switch (addr & 3) {
    case 0:
      return status_register();
    case 1:
      // Past the last response byte the register gives 0 and the position stays put.
      if (c.response_read_pos < c.response_length) return c.response_fifo[c.response_read_pos++];
      return 0;
    case 2: {
      if (c.read_buffer != c.write_buffer) cdrom_note_empty_data_read();
      if (!(c.request & 0x80)) return 0;
      CdromSectorBuffer& b = c.buffers[c.read_buffer];
      if (b.size <= 0 || b.read_pos >= b.size) return 0;
      // Shares read_pos with the DMA path, so byte reads and DMA words continue from each other.
      return b.data[b.read_pos++];
    }
    default:
      // Indexes 0 and 2 give the enable mask, 1 and 3 the flags with the top three bits set: code
      // 1 reads as 0xE1.
      if (c.index == 0 || c.index == 2) return c.irq_enable;
      return c.irq_flags | 0xE0u;
  }
}

static void acknowledge(uint8_t v) {
  CdromState& c = g_cdrom;
  const uint8_t old = c.irq_flags;
  // A written 1 clears that flag and the top three bits are kept: code 3 acknowledged with 0x07
  // becomes 0, but with 0x01 becomes 2.
  c.irq_flags = (uint8_t)(old & (uint8_t)(~v | 0xE0));
  if ((old & 0x1F) && !(c.irq_flags & 0x1F)) {
    c.irq_raised = false;
    cdrom_report_lid_open();
  }
  if (v & 0x40) c.param_count = 0;
  // A held sector is announced no sooner than 500 cycles after the acknowledge. A wait already
  // running is not restarted, so repeated acknowledges cannot put it off.
  if (c.pended_ready && !c.pended_due_cycle) c.pended_due_cycle = cdrom_now() + 500;
  // The pending response goes before the queued command. If it sets a new interrupt,
  // cdrom_issue_queued sees the flags and leaves the command for the next acknowledge.
  cdrom_deliver_pending_response();
  cdrom_issue_queued();
}

static void command_write(uint8_t value) {
  CdromState& c = g_cdrom;
  if (c.irq_flags == 0) {
    cdrom_execute_command(value);
    return;
  }
  // Only the last command written before the acknowledge waits.
  c.queued_cmd = value;
  // The parameters move with the command and the FIFO is emptied, so the guest can already write
  // those of another command.
  std::memcpy(c.queued_params, c.param_fifo, sizeof c.queued_params);
  c.queued_param_count = c.param_count;
  c.param_count = 0;
  c.queued = true;
  cdrom_trace_event('Q', 0, value, 0);
  cdrom_command_history_add('Q', value, c.queued_params, c.queued_param_count);
  cdrom_rb_trace_command("QUEUE", value, c.queued_params, c.queued_param_count);
}

void cdrom_write_register(uint32_t addr, uint32_t value) {
  CdromState& c = g_cdrom;
  const uint8_t v = (uint8_t)value;
  const int reg = (int)(addr & 3);
  cdrom_trace_event('W', addr, v, 1);
  if (reg == 0) {
    c.index = v & 3;
    return;
  }
  // Register and index form one case number: register 3 at index 1 is 3 * 4 + 1 = 13. Register 0
  // has been handled above.
  switch (reg * 4 + c.index) {
    case 1 * 4 + 0: command_write(v); break;
    case 1 * 4 + 3: c.volume_pending[3] = v; break;
    case 2 * 4 + 0:
      // A 17th parameter is dropped.
      if (c.param_count < 16) c.param_fifo[c.param_count++] = v;
      break;
    case 2 * 4 + 1: c.irq_enable = v & 0x1F; break;
    case 2 * 4 + 2: c.volume_pending[0] = v; break;
    case 2 * 4 + 3: c.volume_pending[2] = v; break;
    case 3 * 4 + 0:
      c.request = v;
      // Clearing bit 7 rewinds the current buffer, so the next request reads the same sector from
      // its start.
      if (!(v & 0x80)) c.buffers[c.read_buffer].read_pos = 0;
      break;
    case 3 * 4 + 1: acknowledge(v); break;
    case 3 * 4 + 2: c.volume_pending[1] = v; break;
    case 3 * 4 + 3:
      // Volume writes are only staged; this bit applies all four together, so the mix never runs
      // on a half-written set.
      if (v & 0x20) std::memcpy(c.volume_applied, c.volume_pending, 4);
      break;
    default: break;  // command register at index 1 and 2
  }
}

// The scheduler ticks the controller at every catch-up, and most steps find
// nothing to do: each is called only when the state it returns early on
// (without effect) leaves it something to do.
static inline bool lid_check_acts(const CdromState& c) { return c.lid_report_pending || c.lid_open; }
// Mirrors the flag test in cdrom_update_irq, without the due time, which is checked there.
static inline bool irq_update_acts(const CdromState& c) {
  return (c.irq_flags & c.irq_enable & 7) != 0 && !c.irq_raised;
}

// The order matters, as each step may set an interrupt that holds back the next. A held
// announcement goes before the read step, which could otherwise replace it with a newer sector.
void cdrom_event_tick(uint32_t elapsed) {
  CdromState& c = g_cdrom;
  if (lid_check_acts(c)) cdrom_lid_close_check();
  if (irq_update_acts(c)) cdrom_update_irq();
  if (c.pending) cdrom_deliver_pending_response();
  if (c.queued) cdrom_issue_queued();
  if (c.pended_due_cycle || c.pended_ready) cdrom_deliver_held_ready();
  if (c.reading) cdrom_read_step(elapsed);
  if (c.play_active) cdrom_play_step(elapsed);
  if (c.play_end_pending) cdrom_deliver_play_end();
  // Answers an end of file that the read step met while an interrupt was still open.
  if (c.data_end_pending && c.irq_flags == 0) {
    c.data_end_pending = 0;
    cdrom_respond_status(CDROM_IRQ_DATA_END);
  }
  // Repeated so that changes made by the steps above are handled in this same tick.
  if (lid_check_acts(c)) cdrom_lid_close_check();
  if (irq_update_acts(c)) cdrom_update_irq();
}

// A past due time gives 0, and a distant one is capped at 0x7FFFFFFF to fit the result.
static uint32_t cycles_until(uint64_t due, uint64_t now) {
  if (due <= now) return 0;
  const uint64_t d = due - now;
  return d > 0x7FFFFFFFu ? 0x7FFFFFFFu : (uint32_t)d;
}

uint32_t cdrom_cycles_to_next_event(uint32_t line_mask) {
  const CdromState& c = g_cdrom;
  // With the CD-ROM line masked no event is reported; 0xFFFFFFFF stands for none.
  if (!(line_mask & (1u << IRQ_CDROM))) return 0xFFFFFFFFu;
  const uint64_t now = cdrom_now();
  uint32_t r = 0xFFFFFFFFu;
  if (c.irq_flags & c.irq_enable & 7) r = c.irq_due_cycle == 0 ? 0 : cycles_until(c.irq_due_cycle, now);
  if (c.pending) {
    if (now < c.pending_due_cycle) {
      const uint32_t left = cycles_until(c.pending_due_cycle, now);
      if (left < r) r = left;
    } else if (c.irq_flags == 0) {
      // An overdue response blocked by an open interrupt is not an event, since time alone cannot
      // release it.
      r = 0;
    }
  }
  if (c.pended_due_cycle) {
    const uint32_t left = cycles_until(c.pended_due_cycle, now);
    if (left < r) r = left;
  }
  if (c.reading && !cdrom_consumer_waiting() && c.read_delay > 0 && (uint32_t)c.read_delay < r)
    return (uint32_t)c.read_delay;
  return r;
}

// Looks at sector countdowns alone, ignoring interrupt masks and a waiting consumer. With play and
// read both running the nearer one wins, and a late one gives 0.
uint32_t cdrom_cycles_to_next_sector() {
  const CdromState& c = g_cdrom;
  uint32_t r = 0xFFFFFFFFu;
  if (c.play_active) r = c.play_countdown > 0 ? (uint32_t)c.play_countdown : 0;
  if (c.reading) {
    const uint32_t d = c.read_delay > 0 ? (uint32_t)c.read_delay : 0;
    if (d < r) r = d;
  }
  return r;
}

void cdrom_init(const char* path) {
  CdromState& c = g_cdrom;
  std::memset(c.param_fifo, 0, sizeof c.param_fifo);
  std::memset(c.response_fifo, 0, sizeof c.response_fifo);
  std::memset(c.buffers, 0, sizeof c.buffers);
  c.read_buffer = c.write_buffer = 0;
  std::memset(c.last_sector_copy, 0, sizeof c.last_sector_copy);
  c.last_sector_size = 0;
  c.speed_divisor = 1;
  c.index = c.request = c.irq_flags = 0;
  c.irq_enable = 0x1F;
  c.lid_open = 0;
  c.lid_close_cycle = 0;
  c.shell_open_latch = 0;
  c.lid_report_pending = 0;
  c.irq_raised = false;
  c.response_seq = c.response_seq_at_raise = 0;
  c.irq_due_cycle = 0;
  c.param_count = c.response_read_pos = c.response_length = 0;
  c.last_sector_lba = -1;
  c.last_header_mode = c.last_file = c.last_channel = c.last_submode = c.last_coding = 0;
  c.last_sector_mode = c.last_sector_raw = 0;

  cdrom_sector_history_clear();
  cdrom_command_history_clear();
  cdrom_trace_clear();
  cdrom_stop_reading();
  cdrom_stop_play();
  cdrom_clear_pended();
  c.status &= 0x7F;
  c.mode = 0;
  c.filter_file = c.filter_channel = 0;
  c.mute = 0;
  c.data_end_pending = 0;
  c.play_end_pending = false;
  xa_reset_stream();
  cdrom_cd_ring_clear();
  c.pending = false;
  c.pending_cmd = 0;
  c.pending_kind = 0;
  c.pending_due_cycle = 0;
  c.queued = false;
  c.queued_cmd = 0;
  c.queued_param_count = 0;
  c.read_minute = c.read_second = c.read_sector = 0;
  c.setloc_minute = c.setloc_second = c.setloc_frame = 0;
  c.setloc_lba = -1;
  c.setloc_pending = 0;
  c.far_seek = false;
  c.stall_cycles = 0;
  cdrom_routes_clear();

  // A null path keeps the disc already mounted. Otherwise the old disc is released before the new
  // one takes its place.
  if (path) {
    if (c.disc) disc_unmount(c.disc);
    c.disc = disc_mount(path);
  }
  // Set last because it depends on the mount result and on lid_open, cleared above.
  c.status = cdrom_has_disc() ? CDROM_STAT_MOTOR_ON : CDROM_STAT_SHELL_OPEN;
  cdrom_trace_event('N', 0, cdrom_has_disc() ? 1u : 0u, 0);
}
