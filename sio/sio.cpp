// SIO0 register file, byte timing, acknowledge and routing.
#include "sio/sio.h"

#include <cstring>

#include "debug/dbg.h"
#include "debug/dbg_hooks.h"
#include "platform/env.h"
#include "runtime/bus/io.h"
#include "sio/memcard_file.h"
#include "sio/pad_state.h"
#include "sio/sio_diag.h"

// Emulates the serial port that joins the console to controllers and memory cards. A write to the
// data register starts a timed transfer; when its countdown ends, route_byte passes the byte to
// the pad or card protocol, and an acknowledge with an optional interrupt follows after a second
// countdown. Time comes in through sio_tick or sio_advance, and write_ctrl drops work in progress
// on reset or deselect. All of it shares g_sio, where stat carries what the game sees.
SioState g_sio;

static int s_sync_rx_env = -1;

// Leaves pacing_active and the status bits alone; callers set those to suit their case.
static void cancel_timers() {
  g_sio.xfer_active = 0;
  g_sio.xfer_countdown = 0;
  g_sio.xfer_irq_enable = 0;
  g_sio.queued = 0;
  g_sio.queued_irq_enable = 0;
  g_sio.ack_pending = 0;
  g_sio.ack_countdown = 0;
  g_sio.ack_irq = 0;
}

// Keeps flag and the data buffer: the flag belongs to the card, not to one packet, and must
// outlast a deselect.
static void card_context_idle(MemcardContext* c) {
  c->state = 0;
  c->command = 0;
  c->sector = 0;
  c->msb = c->lsb = 0;
  c->index = 0;
  c->result = 0;
}

// Stores the working packet so that the console can address a pad and resume the card later.
static void save_working_card(uint32_t slot) {
  if (slot > 1) return;
  MemcardContext* c = &g_sio.card_saved[slot];
  c->state = g_sio.card_proto.state;
  c->command = g_sio.card_proto.command;
  c->sector = g_sio.card_proto.sector;
  c->msb = g_sio.card_proto.msb;
  c->lsb = g_sio.card_proto.lsb;
  memcpy(c->buffer, g_sio.card_proto.buffer, sizeof c->buffer);
  c->index = g_sio.card_proto.index;
  c->result = g_sio.card_proto.result;
  c->flag = g_sio.card_proto.flag;
}

// Does not set card_proto.slot, so callers must do that. The slot has to be 0 or 1, as it is not
// checked here.
static void load_working_card(uint32_t slot) {
  const MemcardContext* c = &g_sio.card_saved[slot];
  g_sio.card_proto.state = c->state;
  g_sio.card_proto.command = c->command;
  g_sio.card_proto.sector = c->sector;
  g_sio.card_proto.msb = c->msb;
  g_sio.card_proto.lsb = c->lsb;
  memcpy(g_sio.card_proto.buffer, c->buffer, sizeof c->buffer);
  g_sio.card_proto.index = c->index;
  g_sio.card_proto.result = c->result;
  g_sio.card_proto.flag = c->flag;
}

// The port number and reply bytes stay; the next packet overwrites them.
void pad_protocol_clear(PadProtocol* p) {
  p->state = PAD_PROTO_IDLE;
  p->length = 0;
  p->position = 0;
  p->command = 0;
}

void pad_protocol_idle() { pad_protocol_clear(&g_sio.pad_proto); }

// Three host settings outlive the reset. Both pads end up disconnected, so the host must connect
// them again.
void sio_reset() {
  int32_t mode_switch_blocked = g_sio.pad_mode_switch_blocked, kind_override = g_sio.pad_kind_override;
  int32_t multitap_analog = g_sio.pad_multitap_analog;
  memset(&g_sio, 0, sizeof g_sio);
  g_sio.pad_mode_switch_blocked = mode_switch_blocked;
  g_sio.pad_kind_override = kind_override;
  g_sio.pad_multitap_analog = multitap_analog;
  g_sio.rx_data = 0xFF;
  g_sio.stat = 0x0005;
  memset(&g_sio.pad_proto, 0, sizeof g_sio.pad_proto);
  for (PadPort& p : g_sio.pad_ports) pad_port_reset_values(&p);
  g_sio.pad_connected = 0;
  memset(&g_sio.card_proto, 0, sizeof g_sio.card_proto);
  for (MemcardContext& c : g_sio.card_saved) {
    memset(&c, 0, sizeof c);
    // The flag byte a card reports until its first completed write. It reaches the working copy
    // when byte 0x81 loads this context.
    c.flag = 0x08;
  }
  g_sio.card_max_state = 0;
}

// Counts packets set aside as well as the one in progress.
int sio_card_active() {
  return g_sio.card_proto.state != 0 || g_sio.card_saved[0].state != 0 || g_sio.card_saved[1].state != 0;
}

uint32_t sio_mc_max_state() { return g_sio.card_max_state; }

uint16_t sio_stat() { return g_sio.stat; }
uint16_t sio_ctrl() { return g_sio.ctrl; }
uint8_t sio_rx_data() { return g_sio.rx_data; }

void sio_irq_snapshot(int32_t* irq_pending, int32_t* irq_countdown, uint16_t* stat, uint16_t* ctrl,
                      int32_t* card_active) {
  if (irq_pending) *irq_pending = g_sio.legacy_irq_pending;
  if (irq_countdown) *irq_countdown = g_sio.legacy_irq_countdown;
  if (stat) *stat = g_sio.stat;
  if (ctrl) *ctrl = g_sio.ctrl;
  if (card_active) *card_active = sio_card_active();
}

static void route_byte(uint8_t b);

void sio_exchange_byte(uint8_t b) {
  // Taken before routing, since the exchange can change both values.
  uint32_t card_before = g_sio.card_proto.state, device_before = g_sio.selected_device;
  route_byte(b);
  sio_diag_note_byte(b, g_sio.rx_data, card_before, g_sio.card_proto.state, device_before, g_sio.selected_device,
                     g_sio.card_proto.slot);
}

static void route_byte(uint8_t b) {
  g_sio.exchanged_bytes++;
  // A device that wants another byte sets ACK_LEVEL; start from clear so a
  // level still held from the previous byte is not mistaken for a new one.
  g_sio.stat &= (uint16_t)~SIO_STAT_ACK_LEVEL;
  uint32_t ctrl_port = (g_sio.ctrl & SIO_CTRL_PORT_2) ? 1 : 0;
  switch (g_sio.selected_device) {
    case SIO_DEV_PAD:
      pad_exchange(b);
      return;
    case SIO_DEV_CARD:
      // In the middle of a packet every byte belongs to the card, even 0x01, which could be sector
      // data.
      if (g_sio.card_proto.state != 0 || b == 0x81) {
        memcard_exchange(b);
        return;
      }
      // The card is idle and was not addressed, so the bus is released; byte 0x01 may still pick a
      // pad below.
      g_sio.selected_device = SIO_DEV_NONE;
      g_sio.port = ctrl_port;
      if (b == 0x01) {
        g_sio.selected_device = SIO_DEV_PAD;
        pad_exchange(b);
        return;
      }
      break;
    default:
      g_sio.port = ctrl_port;
      if (b == 0x81) {
        // Brings in this card's flag byte before the new packet starts.
        load_working_card(g_sio.port);
        g_sio.card_proto.state = 0;  // a command set aside on this slot is abandoned
        g_sio.selected_device = SIO_DEV_CARD;
        g_sio.card_proto.slot = g_sio.port;
        memcard_exchange(b);
        return;
      }
      if (b == 0x01) {
        // Sets an unfinished card packet aside before the pad takes the bus.
        if (g_sio.card_proto.state != 0) {
          save_working_card(g_sio.card_proto.slot);
          g_sio.card_proto.state = 0;
        }
        g_sio.selected_device = SIO_DEV_PAD;
        pad_exchange(b);
        return;
      }
      {
        uint32_t last_slot = g_sio.card_proto.slot;
        load_working_card(g_sio.port);
        // Resumes a card packet that was set aside, but only on the slot used last.
        if (g_sio.card_proto.state != 0 && last_slot == g_sio.port) {
          g_sio.card_proto.slot = last_slot;
          g_sio.selected_device = SIO_DEV_CARD;
          memcard_exchange(b);
          return;
        }
        // Nothing to resume here, so the loaded state must not look like a running packet.
        g_sio.card_proto.state = 0;
      }
      break;
  }
  // No device answers.
  g_sio.rx_data = 0xFF;
  g_sio.stat |= 0x0005;
}

// detail tells the two sources apart: 0 for a timed acknowledge, 1 for the legacy countdown.
static void raise_ack_irq(uint32_t detail) {
  uint32_t before = g_irq.i_stat;
  irq_raise(IRQ_SIO, detail);
  sio_diag_note_irq(before, g_irq.i_stat);
  machine_hooks.dbg_event_ring_push(DBG_EV_DEQUEUE, DBG_SUB_SIO, detail);
}

static void note_ack_source() {
  g_sio.last_ack_source = g_sio.selected_device == SIO_DEV_CARD ? 1 : 2;
  g_sio.last_ack_port = (uint8_t)g_sio.port;
  g_sio.last_ack_delay = (uint8_t)SIO_ACK_DELAY;
  g_sio.last_ack_card_state = (uint8_t)g_sio.card_proto.state;
  g_sio.last_ack_exchanged = g_sio.exchanged_bytes;
}

// Plays due events in time order, spending e cycles between them. With 120 cycles, an acknowledge
// at 40 and a transfer at 100, it runs the acknowledge, then the transfer 60 later, and the last
// 20 count towards whatever that transfer started.
static void run_timers(int32_t e) {
  g_sio.timer_calls++;
  for (;;) {
    bool xfer_due = g_sio.xfer_active && g_sio.xfer_countdown <= 0;
    bool ack_due = g_sio.ack_pending && g_sio.ack_countdown <= 0;
    // Events already due still run when no cycles are left.
    if (e <= 0 && !xfer_due && !ack_due) return;
    enum { NONE, XFER, ACK } ev = NONE;
    int32_t step = e;
    if (xfer_due) {
      ev = XFER;
      step = 0;
    } else if (ack_due) {
      ev = ACK;
      step = 0;
    } else {
      if (g_sio.xfer_active && g_sio.xfer_countdown <= e) {
        ev = XFER;
        step = g_sio.xfer_countdown;
      }
      // The strict comparison lets the transfer go first when both fall on the same cycle.
      if (g_sio.ack_pending && g_sio.ack_countdown <= e && (ev == NONE || g_sio.ack_countdown < step)) {
        ev = ACK;
        step = g_sio.ack_countdown;
      }
    }
    // Both countdowns move by the same step, so the event not chosen keeps its place in time.
    if (g_sio.xfer_active) g_sio.xfer_countdown -= step;
    if (g_sio.ack_pending) g_sio.ack_countdown -= step;
    e -= step;
    if (ev == NONE) return;
    if (ev == XFER) {
      // The device sees the byte only when its transfer time has passed, so the answer appears no
      // earlier.
      sio_exchange_byte(g_sio.xfer_byte);
      g_sio.xfer_active = 0;
      if (g_sio.stat & SIO_STAT_ACK_LEVEL) {
        g_sio.ack_pending = 1;
        g_sio.ack_countdown = SIO_ACK_DELAY;
        // Uses the interrupt setting from when the byte was written; the current control value is
        // checked again when the acknowledge fires.
        g_sio.ack_irq = g_sio.xfer_irq_enable;
        note_ack_source();
      }
      // The acknowledge becomes visible only when its event fires.
      g_sio.stat &= (uint16_t)~SIO_STAT_ACK_LEVEL;
      // The waiting byte starts at once with a full transfer time, while an acknowledge may still
      // be counting down.
      if (g_sio.queued) {
        g_sio.xfer_active = 1;
        g_sio.xfer_byte = g_sio.queued_byte;
        g_sio.xfer_countdown = SIO_BYTE_CYCLES;
        g_sio.xfer_irq_enable = g_sio.queued_irq_enable;
        g_sio.queued = 0;
        g_sio.queued_irq_enable = 0;
        g_sio.stat |= 0x0006;
      } else {
        g_sio.stat |= 0x0007;
        // With no acknowledge to wait for, sio_advance has nothing left to do.
        if (!g_sio.ack_pending) g_sio.pacing_active = 0;
      }
    } else {
      g_sio.ack_pending = 0;
      g_sio.stat |= SIO_STAT_ACK_LEVEL;
      // The level stays visible for two status reads, then sio_read_register clears it.
      g_sio.ack_hold_reads = 2;
      if (g_sio.ack_irq || (g_sio.ctrl & SIO_CTRL_ACK_IRQ_ENABLE)) {
        g_sio.stat |= SIO_STAT_IRQ;
        raise_ack_irq(0);
      }
      g_sio.ack_irq = 0;
      // A transfer started from the queue keeps the timing going.
      if (!g_sio.xfer_active && !g_sio.ack_pending) g_sio.pacing_active = 0;
    }
  }
}

void sio_tick(int32_t cycles) {
  if (cycles > 0) run_timers(cycles);
  // This countdown drops by one per call, not per cycle. Register accesses call sio_tick(0), so
  // polling the port moves it too.
  if (g_sio.legacy_irq_pending && g_sio.legacy_irq_countdown > 0) {
    if (--g_sio.legacy_irq_countdown == 0) {
      g_sio.stat |= 0x0285;
      g_sio.legacy_irq_pending = 0;
      g_sio.ack_hold_reads = 2;
      raise_ack_irq(1);
    }
  }
}

void sio_advance(int32_t elapsed) {
  if (g_sio.pacing_active) run_timers(elapsed);
}

// Returns 0xFFFFFFFF when nothing is scheduled or the caller's mask leaves out this interrupt.
// Countdowns at zero or below are skipped.
uint32_t sio_cycles_to_next_event(uint32_t line_mask) {
  if (!(line_mask & (1u << IRQ_SIO))) return 0xFFFFFFFFu;
  uint32_t best = 0xFFFFFFFFu;
  auto consider = [&](int32_t v) {
    if (v > 0 && (uint32_t)v < best) best = (uint32_t)v;
  };
  if (g_sio.legacy_irq_pending) consider(g_sio.legacy_irq_countdown);
  if (g_sio.pacing_active) {
    if (g_sio.ack_pending) consider(g_sio.ack_countdown);
    if (g_sio.xfer_active) consider(g_sio.xfer_countdown);
  }
  return best;
}

// While the legacy countdown is pending, each register access brings its interrupt closer, so
// reads cannot be treated as free of effects.
int sio_reads_move_events() { return g_sio.legacy_irq_pending != 0; }

static void note_access() {
  // Gives the debugger a turn once per 1024 accesses, so a game stuck polling this port can still
  // be controlled.
  if (++g_sio.access_count % 1024 == 0) {
    bus_gate_note.moved = 1;  // the debugger's commands may change anything
    machine_hooks.dbg_dispatch_command();
  }
}

static void transmit(uint8_t v) {
  g_sio.tx_data = v;
  sio_diag_note_tx(v, !(g_sio.ctrl & SIO_CTRL_TX_ENABLE));
  // With transmission off the byte is remembered in tx_data and counted, but no device sees it.
  if (!(g_sio.ctrl & SIO_CTRL_TX_ENABLE)) {
    g_sio.gated_bytes++;
    return;
  }
  g_sio.tx_bytes++;
  // With this environment option, pad bytes are exchanged inside the write, so the answer is ready
  // at once and only the acknowledge is timed. Card traffic keeps the normal timing.
  if (env_opt_in("PSX_SIO_PAD_SYNC_RX", &s_sync_rx_env) && g_sio.selected_device != SIO_DEV_CARD &&
      (v == 0x01 || g_sio.selected_device == SIO_DEV_PAD || g_sio.device_kind == SIO_KIND_PAD)) {
    // A timed transfer or acknowledge left over would otherwise fire in the middle of the
    // immediate exchange.
    cancel_timers();
    g_sio.device_kind = SIO_KIND_PAD;
    g_sio.selection_bytes++;
    g_sio.pacing_active = 0;
    sio_exchange_byte(v);
    if ((g_sio.stat & SIO_STAT_ACK_LEVEL) && (g_sio.ctrl & SIO_CTRL_ACK_IRQ_ENABLE)) {
      // Hides the acknowledge and ready bits again until the timer fires.
      g_sio.stat &= (uint16_t)~0x0085;
      g_sio.ack_pending = 1;
      g_sio.ack_countdown = SIO_SYNC_ACK_DELAY;
      g_sio.ack_irq = 1;
      g_sio.pacing_active = 1;
      note_ack_source();
      machine_hooks.dbg_event_ring_push(DBG_EV_ENQUEUE, DBG_SUB_SIO, (uint32_t)SIO_SYNC_ACK_DELAY);
    } else {
      g_sio.stat |= 0x0005;
    }
    return;
  }
  // The first byte after a select decides the kind; later bytes may be data that happens to equal
  // 0x81 or 0x01.
  if (g_sio.selection_bytes == 0)
    g_sio.device_kind = v == 0x81 ? SIO_KIND_CARD : v == 0x01 ? SIO_KIND_PAD : SIO_KIND_OTHER;
  g_sio.selection_bytes++;
  int irq_enable = (g_sio.ctrl & SIO_CTRL_ACK_IRQ_ENABLE) ? 1 : 0;
  // One byte can be in transfer and one can wait. A third is counted as dropped.
  if (!g_sio.xfer_active) {
    g_sio.xfer_byte = v;
    g_sio.xfer_active = 1;
    g_sio.xfer_countdown = SIO_BYTE_CYCLES;
    g_sio.xfer_irq_enable = irq_enable;
    g_sio.stat &= (uint16_t)~0x0005;
    g_sio.pacing_active = 1;
  } else if (!g_sio.queued) {
    g_sio.queued_byte = v;
    g_sio.queued = 1;
    // Kept with the byte, since the control register may change before its turn comes.
    g_sio.queued_irq_enable = irq_enable;
    g_sio.queued_bytes++;
    g_sio.stat &= (uint16_t)~SIO_STAT_TX_IDLE;
  } else {
    g_sio.dropped_bytes++;
  }
}

static void write_ctrl(uint16_t v) {
  uint16_t old = g_sio.ctrl;
  g_sio.ctrl = v;
  if (v & SIO_CTRL_ACKNOWLEDGE) {
    // Clears the interrupt and acknowledge bits together, so no held level is left for the read
    // counter.
    g_sio.stat &= (uint16_t)~0x0280;
    g_sio.ack_hold_reads = 0;
  }
  // A reset zeroes ctrl, but the edge checks below go on using the old and the written value.
  if (v & SIO_CTRL_RESET) {
    g_sio.stat = 0x0005;
    g_sio.mode = g_sio.ctrl = g_sio.baud = 0;
    pad_protocol_idle();
    sio_diag_note_port_reset();
    g_sio.card_proto.state = 0;
    // Saved packets are dropped as well, or a later byte could resume one from before the reset.
    g_sio.card_saved[0].state = g_sio.card_saved[1].state = 0;
    g_sio.selected_device = SIO_DEV_NONE;
    cancel_timers();
    g_sio.legacy_irq_pending = 0;
    g_sio.legacy_irq_countdown = 0;
    g_sio.ack_hold_reads = 0;
    g_sio.device_kind = 0;
    g_sio.selection_bytes = 0;
    g_sio.pacing_active = 0;
  }
  bool old_sel = old & SIO_CTRL_SELECT, new_sel = v & SIO_CTRL_SELECT;
  // A new selection starts, so the next byte decides the device kind again.
  if (!old_sel && new_sel) {
    g_sio.device_kind = 0;
    g_sio.selection_bytes = 0;
  }
  // Turning transmission off drops the bytes and acknowledge still on their way. Without any, the
  // status bits stay as they are.
  if ((old & SIO_CTRL_TX_ENABLE) && !(v & SIO_CTRL_TX_ENABLE) &&
      (g_sio.xfer_active || g_sio.queued || g_sio.ack_pending)) {
    cancel_timers();
    if (!new_sel) {
      g_sio.device_kind = 0;
      g_sio.selection_bytes = 0;
    }
    g_sio.pacing_active = 0;
    g_sio.stat |= 0x0005;
  }
  if (old_sel && !new_sel) {
    sio_diag_note_deselect();
    // The flag must be copied back before the working state is dropped. card_context_idle keeps
    // it, so the card's next packet reports the right value.
    if (g_sio.selected_device == SIO_DEV_CARD && g_sio.card_proto.slot <= 1)
      g_sio.card_saved[g_sio.card_proto.slot].flag = g_sio.card_proto.flag;
    g_sio.card_proto.state = 0;
    for (MemcardContext& c : g_sio.card_saved) card_context_idle(&c);
    pad_protocol_idle();
    g_sio.selected_device = SIO_DEV_NONE;
    cancel_timers();
    g_sio.device_kind = 0;
    g_sio.selection_bytes = 0;
    g_sio.pacing_active = 0;
    g_sio.stat |= 0x0005;
  }
}

uint16_t sio_read_register(uint32_t address) {
  note_access();
  uint16_t value = 0;
  switch (address) {
    case 0x1F801040:
      value = g_sio.rx_data;
      // The value was taken first, so this read still returns the byte while later status reads
      // see an empty receiver.
      g_sio.stat &= (uint16_t)~SIO_STAT_RX_NOT_EMPTY;
      sio_diag_note_rx_read(g_sio.rx_data);
      break;
    case 0x1F801044:
      value = g_sio.stat;
      // The status was copied before the count drops, so the second read still shows the level and
      // the third does not.
      if (g_sio.ack_hold_reads > 0 && --g_sio.ack_hold_reads == 0)
        g_sio.stat &= (uint16_t)~SIO_STAT_ACK_LEVEL;
      break;
    case 0x1F801048: value = g_sio.mode; break;
    case 0x1F80104A: value = g_sio.ctrl; break;
    case 0x1F80104E: value = g_sio.baud; break;
    default: break;
  }
  // No cycles pass here; only the legacy countdown moves, and a change it makes shows at the next
  // read.
  sio_tick(0);
  return value;
}

// Adds a batch of reads to the access count only. It does not touch the held acknowledge, move the
// legacy countdown or call the debugger.
void sio_status_reads(uint32_t reads) { g_sio.access_count += reads; }

void sio_write_register(uint32_t address, uint16_t value) {
  note_access();
  switch (address) {
    // The data register is one byte wide, so the upper half of the value is dropped.
    case 0x1F801040: transmit((uint8_t)value); break;
    case 0x1F801048: g_sio.mode = value; break;
    case 0x1F80104A: write_ctrl(value); break;
    case 0x1F80104E: g_sio.baud = value; break;
    default: break;
  }
  sio_tick(0);
}
