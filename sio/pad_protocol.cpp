// Controller half of the serial port: digital, analog (DualShock with its
// configuration commands), JogCon and NeGcon answers, byte by byte.
#include <cstring>

#include "sio/pad_state.h"
#include "sio/sio.h"

// Answers the console as one of four controller kinds, one byte per pad_exchange call. An idle
// port waits for address byte 0x01, the next byte is the command, and on_addressed then builds the
// reply in pad_proto.reply. on_command sends the remaining reply bytes while storing the
// parameters that arrive with them, such as motor values and mode settings. An acknowledge is
// raised while more bytes are expected; ending a packet returns the state to idle.
static void ack(bool yes) {
  if (yes) g_sio.stat |= SIO_STAT_ACK_LEVEL;
}

static void finish() { g_sio.stat |= 0x0007; }

// The low digit counts the 16-bit units after 0x5A: 0x41 has one (buttons), 0x73 has three
// (buttons and sticks). Configuration mode hides the real type behind 0xF3.
static uint8_t pad_id(const PadPort& p) {
  if (p.config_mode) return 0xF3;
  switch (p.type) {
    case PAD_ANALOG: return 0x73;
    case PAD_JOGCON: return 0xE3;
    case PAD_NEGCON: return 0x23;
    default: return 0x41;
  }
}

static void go_idle_ff() {
  pad_protocol_idle();
  g_sio.rx_data = 0xFF;
}

void pad_jogcon_tail(int port, uint8_t id) {
  PadPort& p = g_sio.pad_ports[port];
  uint8_t* r = g_sio.pad_proto.reply;
  uint8_t d = p.axes[0];
  // Recentres the wheel as a signed value: 0x90 gives 16 and 0x70 gives -16.
  int8_t v = (int8_t)(uint8_t)(d - 0x80);
  r[0] = id;
  r[1] = 0x5A;
  r[2] = (uint8_t)(p.buttons & 0xFF);
  r[3] = (uint8_t)(p.buttons >> 8);
  r[4] = (uint8_t)v;
  // High byte of the signed value: -16 is sent as 0xF0, 0xFF.
  r[5] = d < 0x80 ? 0xFF : 0x00;
  // 1 means the value rose since the last poll, 2 that it fell. jog_prev is updated on each call,
  // so build this reply only once per poll.
  uint8_t dir = v > p.jog_prev ? 1 : v < p.jog_prev ? 2 : 0;
  // Force 5 with a rising value gives 0x51.
  r[6] = (uint8_t)((p.jog_force << 4) | dir);
  r[7] = 0;
  p.jog_prev = v;
}

// Buttons and the per-type tail of a 0x42 answer (also used by 0x43 outside
// configuration mode).
static void fill_poll_reply(int port, uint8_t id) {
  PadPort& p = g_sio.pad_ports[port];
  uint8_t* r = g_sio.pad_proto.reply;
  if (p.type == PAD_JOGCON) {
    pad_jogcon_tail(port, id);
    g_sio.pad_proto.length = 8;
    return;
  }
  r[0] = id;
  r[1] = 0x5A;
  r[2] = (uint8_t)(p.buttons & 0xFF);
  r[3] = (uint8_t)(p.buttons >> 8);
  // In configuration mode even a digital pad sends the long form with stick bytes, matching the
  // 0xF3 id.
  if (p.type == PAD_DIGITAL && !p.config_mode) {
    g_sio.pad_proto.length = 4;
    return;
  }
  // The right stick goes out before the left, unlike the order in axes.
  r[4] = p.axes[2];
  r[5] = p.axes[3];
  r[6] = p.axes[0];
  r[7] = p.axes[1];
  g_sio.pad_proto.length = 8;
}

static void set_reply(const uint8_t bytes[8]) { memcpy(g_sio.pad_proto.reply, bytes, 8); }

// Runs only between packets, so the type cannot change while a reply built for the old one is
// being sent.
static void apply_pending_requests() {
  for (PadPort& p : g_sio.pad_ports) {
    // 0xFF means no request. In configuration mode the request stays pending.
    if (p.requested_type >= 0x80 || p.config_mode) continue;
    bool old_neg = p.type == PAD_NEGCON, new_neg = p.requested_type == PAD_NEGCON;
    // The game's lock holds back changes such as digital to analog, but not those to or from
    // NeGcon.
    if (p.mode_locked && old_neg == new_neg) continue;
    pad_apply_type_change(&p, p.requested_type);
  }
}

static void on_idle(uint8_t b) {
  apply_pending_requests();
  uint32_t sel = g_sio.port;
  if (b == 0x01 && sel <= 1 && (g_sio.pad_connected & (1u << sel))) {
    g_sio.pad_proto.port = (int32_t)sel;
    g_sio.pad_proto.state = PAD_PROTO_ADDRESSED;
    g_sio.rx_data = 0xFF;
    ack(true);
    return;
  }
  g_sio.rx_data = 0xFF;
}

static void answer(uint8_t first) {
  g_sio.pad_proto.length = 8;
  g_sio.pad_proto.state = PAD_PROTO_COMMAND;
  g_sio.rx_data = first;
  ack(true);
}

// Builds the whole reply at once. Byte 0 goes out now, so on_command continues at position 1.
static void on_addressed(uint8_t b) {
  g_sio.pad_proto.command = b;
  g_sio.pad_proto.position = 1;
  int port = g_sio.pad_proto.port;
  if (port < 0 || port > 1 || !(g_sio.pad_connected & (1u << port))) {
    go_idle_ff();
    return;
  }
  PadPort& p = g_sio.pad_ports[port];
  uint8_t id = pad_id(p);
  uint8_t* r = g_sio.pad_proto.reply;

  // A NeGcon has no configuration commands: it sends its id for any command but goes on only with
  // a poll.
  if (p.type == PAD_NEGCON) {
    const uint8_t neg[8] = {0x23, 0x5A, (uint8_t)(p.buttons & 0xFF), (uint8_t)(p.buttons >> 8),
                            p.axes[0], p.negcon[0], p.negcon[1], p.negcon[2]};
    set_reply(neg);
    g_sio.rx_data = 0x23;
    if (b == 0x42) {
      g_sio.pad_proto.length = 8;
      g_sio.pad_proto.state = PAD_PROTO_COMMAND;
      ack(true);
    } else {
      pad_protocol_idle();
    }
    return;
  }
  if (b == 0x42) {
    fill_poll_reply(port, id);
    g_sio.pad_proto.state = PAD_PROTO_COMMAND;
    g_sio.rx_data = r[0];
    ack(true);
    return;
  }
  if (!p.config_capable) {
    go_idle_ff();
    return;
  }
  if (b == 0x43) {
    // While switching is blocked the command is answered, but on_command leaves config_mode alone.
    if (g_sio.pad_mode_switch_blocked) {
      const uint8_t blocked[8] = {0xF3, 0x5A, 0, 0, 0, 0, 0, 0};
      set_reply(blocked);
      g_sio.pad_proto.length = 8;
    } else if (p.config_mode) {
      const uint8_t cfg[8] = {id, 0x5A, 0, 0, 0, 0, 0, 0};
      set_reply(cfg);
      g_sio.pad_proto.length = 8;
    } else {
      // Entering configuration mode still returns a normal poll; the 0xF3 id first appears in the
      // next packet.
      fill_poll_reply(port, id);
    }
    g_sio.pad_proto.state = PAD_PROTO_COMMAND;
    g_sio.rx_data = r[0];
    ack(true);
    return;
  }
  // Fixed answers for configuration queries, given whether or not config_mode is set.
  if (g_sio.pad_mode_switch_blocked) {
    uint8_t a = p.type != PAD_DIGITAL ? 0x01 : 0x00;
    const uint8_t* pick = nullptr;
    const uint8_t c45[8] = {0xF3, 0x5A, 0x03, a, 0x01, 0x02, 0x01, 0x00};
    const uint8_t c46[8] = {0xF3, 0x5A, 0, 0, 0x01, 0x02, 0x00, 0x0A};
    const uint8_t c47[8] = {0xF3, 0x5A, 0, 0, 0x02, 0x00, 0x01, 0x00};
    const uint8_t c4c[8] = {0xF3, 0x5A, 0, 0, 0, 0x04, 0, 0};
    const uint8_t c4d[8] = {0xF3, 0x5A, 0, 0, 0, 0, 0, 0};
    switch (b) {
      case 0x45: pick = c45; break;
      case 0x46: pick = c46; break;
      case 0x47: pick = c47; break;
      case 0x4C: pick = c4c; break;
      case 0x4D: pick = c4d; break;
      default: break;
    }
    if (!pick) {
      go_idle_ff();
      return;
    }
    set_reply(pick);
    answer(0xF3);
    return;
  }
  // From here on the commands exist only in configuration mode.
  if (!p.config_mode) {
    go_idle_ff();
    return;
  }
  bool jog = p.type == PAD_JOGCON;
  uint8_t a = p.type != PAD_DIGITAL ? 0x01 : 0x00;
  uint8_t out[8] = {0xF3, 0x5A, 0, 0, 0, 0, 0, 0};
  switch (b) {
    case 0x44:
    case 0x4F:
      break;
    case 0x45:
      if (jog) {
        const uint8_t j[6] = {0x01, 0x02, 0x01, 0x01, 0x01, 0x00};
        memcpy(out + 2, j, 6);
      } else {
        const uint8_t n[6] = {0x03, a, 0x01, 0x02, 0x01, 0x00};
        memcpy(out + 2, n, 6);
      }
      break;
    case 0x46:
      if (!jog) {
        out[4] = 0x01; out[5] = 0x02; out[6] = 0x00; out[7] = 0x0A;
      }
      break;
    case 0x47:
      out[4] = 0x02; out[5] = 0x00; out[6] = 0x01; out[7] = 0x00;
      break;
    case 0x4C:
      if (!jog) out[5] = 0x04;
      break;
    case 0x4D:
      // Returns the old map. The copy matters because on_command overwrites rumble_map while this
      // reply goes out.
      memcpy(out + 2, p.rumble_map, 6);
      break;
    default:
      go_idle_ff();
      return;
  }
  set_reply(out);
  answer(0xF3);
}

static void on_command(uint8_t b) {
  int port = g_sio.pad_proto.port;
  if (port < 0) port = (int)g_sio.port;
  uint8_t pos = g_sio.pad_proto.position;
  uint8_t cmd = g_sio.pad_proto.command;
  if (port == 0 || port == 1) {
    PadPort& p = g_sio.pad_ports[port];
    uint8_t* r = g_sio.pad_proto.reply;
    // The parameter at position 2 picks the second half of the reply. Changing bytes 4 and up is
    // still in time, since only reply[2] goes out in this call.
    if (p.type == PAD_JOGCON && pos == 2) {
      if (cmd == 0x46) {
        const uint8_t on[4] = {0x01, 0x01, 0x01, 0x14}, off[4] = {0x01, 0x02, 0x00, 0x0A};
        if (b == 0x01) memcpy(r + 4, on, 4);
        else if (b == 0x00) memcpy(r + 4, off, 4);
      } else if (cmd == 0x47) {
        if (b != 0) memset(r + 4, 0, 4);
      } else if (cmd == 0x4C) {
        if (b == 0x01) r[4] = 0x03;
        else if (b == 0x00) r[5] = 0x04;
      }
    }
    if (pos >= 2 && pos <= 7) {
      if (cmd == 0x42 && p.type != PAD_NEGCON) {
        // Positions 2 to 7 match map entries 0 to 5. With a map of 0, 1, 0xFF and so on, position
        // 2 drives the small motor and position 3 the large one.
        uint8_t m = p.rumble_map[pos - 2];
        // A JogCon takes its force from the upper four bits: 0x50 gives 5.
        if (p.type == PAD_JOGCON && m == 0) p.jog_force = (uint8_t)(b >> 4);
        else if (m == 0) p.rumble_small = b;
        else if (m == 1) p.rumble_large = b;
      } else if (cmd == 0x4D) {
        p.rumble_map[pos - 2] = b;
      }
    }
    if (!g_sio.pad_mode_switch_blocked) {
      if (cmd == 0x43 && pos == 2) {
        // Any value other than 0x01 leaves configuration mode.
        p.config_mode = b == 0x01;
      } else if (cmd == 0x44 && pos == 2) {
        p.type = b == 0x01 ? p.last_analog_type : (uint8_t)PAD_DIGITAL;
        // The game's choice replaces a change the host still had pending.
        p.requested_type = 0xFF;
      } else if (cmd == 0x44 && pos == 3) {
        // Other values keep the present lock.
        if (b == 0x02) p.mode_locked = 0;
        else if (b == 0x03) p.mode_locked = 1;
      }
    }
  }
  if (pos >= g_sio.pad_proto.length || pos >= 8) {
    go_idle_ff();
    return;
  }
  g_sio.rx_data = g_sio.pad_proto.reply[pos];
  g_sio.pad_proto.position = (uint8_t)(pos + 1);
  // With length 4, positions 1 and 2 are acknowledged; position 3 is the last byte, so no
  // acknowledge follows and the state goes idle.
  if (g_sio.pad_proto.position < g_sio.pad_proto.length) ack(true);
  else pad_protocol_idle();
}

void pad_exchange(uint8_t b) {
  switch (g_sio.pad_proto.state) {
    case PAD_PROTO_IDLE: on_idle(b); break;
    case PAD_PROTO_ADDRESSED: on_addressed(b); break;
    case PAD_PROTO_COMMAND: on_command(b); break;
    default: go_idle_ff(); break;
  }
  finish();
}
