// Host pad state of the two controller ports.
#include "sio/pad_state.h"

#include <cstring>

#include "sio/sio.h"


// Moves host input into the two port records in g_sio.pad_ports and hands the game's motor and
// mode settings back. Setters and getters that take a port look it up here, so a bad port changes
// nothing and reads as a neutral pad. The controller kind can be set at once, or requested and
// left for the protocol to apply between packets.
static PadPort* port_ref(int port) { return (port == 0 || port == 1) ? &g_sio.pad_ports[port] : nullptr; }

void pad_mode_reset(PadPort* p) {
  p->config_mode = 0;
  p->mode_locked = 0;
  // 0xFF assigns no motor to any command byte, so rumble stays off until the game sends a map.
  memset(p->rumble_map, 0xFF, sizeof p->rumble_map);
  p->rumble_small = p->rumble_large = 0;
}

void pad_port_reset_values(PadPort* p) {
  p->type = PAD_DIGITAL;
  p->requested_type = 0xFF;
  pad_mode_reset(p);
  p->jog_force = 0;
  p->jog_prev = 0;
  p->buttons = 0xFFFF;
  memset(p->axes, 0x80, sizeof p->axes);
  memset(p->negcon, 0, sizeof p->negcon);
  p->config_capable = 1;
  p->last_analog_type = PAD_ANALOG;
}

void pad_apply_type_change(PadPort* p, uint8_t t) {
  // A jog position or force from another kind of pad would give a false direction or force later.
  if (t != p->type) {
    p->jog_prev = 0;
    p->jog_force = 0;
  }
  // True only when exactly one side is NeGcon; between the other kinds the game's settings
  // survive.
  if ((p->type == PAD_NEGCON) != (t == PAD_NEGCON)) pad_mode_reset(p);
  // Remembered so that the game's switch back from digital returns to the right kind.
  if (t == PAD_ANALOG || t == PAD_JOGCON) p->last_analog_type = t;
  p->type = t;
  p->requested_type = 0xFF;
}

void pad_reset_all(int) {
  for (PadPort& p : g_sio.pad_ports) pad_port_reset_values(&p);
  g_sio.pad_connected = 0x03;
  pad_protocol_idle();
  g_sio.pad_proto.port = 0;
  memset(g_sio.pad_proto.reply, 0, sizeof g_sio.pad_proto.reply);
  // The packet in progress has just been dropped, so the next byte must select a device afresh.
  if (g_sio.selected_device == SIO_DEV_PAD) g_sio.selected_device = SIO_DEV_NONE;
}

static uint8_t clamp_type(int type) { return (type >= 0 && type < 4) ? (uint8_t)type : (uint8_t)PAD_DIGITAL; }

// Takes effect at once, ignoring the game's lock and replacing any pending request.
void pad_set_analog_state(int port, int analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  PadPort* p = port_ref(port);
  if (!p) return;
  uint8_t t = analog ? PAD_ANALOG : PAD_DIGITAL;
  if (t != p->type) {
    p->jog_prev = 0;
    p->jog_force = 0;
    // The new type is digital or analog here, so checking the old one is enough to detect leaving
    // NeGcon.
    if (p->type == PAD_NEGCON) pad_mode_reset(p);
  }
  if (analog) p->last_analog_type = PAD_ANALOG;
  p->type = t;
  p->requested_type = 0xFF;
  pad_set_axes(port, lx, ly, rx, ry);
}

void pad_set_type(int port, int type, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  PadPort* p = port_ref(port);
  if (!p) return;
  uint8_t t = clamp_type(type);
  // JogCon needs the configuration commands, so a host setting that disabled them is overridden.
  if (t == PAD_JOGCON) p->config_capable = 1;
  pad_apply_type_change(p, t);
  pad_set_axes(port, lx, ly, rx, ry);
}

// Only records the wish; the protocol applies it at the next byte that finds it idle, if lock and
// configuration mode permit.
void pad_request_type(int port, int type) {
  PadPort* p = port_ref(port);
  if (!p) return;
  uint8_t t = clamp_type(type);
  if (t == PAD_JOGCON) p->config_capable = 1;
  // Asking for the current type withdraws an earlier request.
  p->requested_type = t == p->type ? 0xFF : t;
}

void pad_set_buttons(int port, uint16_t buttons) {
  if (PadPort* p = port_ref(port)) p->buttons = buttons;
}

void pad_set_axes(int port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  PadPort* p = port_ref(port);
  if (!p) return;
  p->axes[0] = lx;
  p->axes[1] = ly;
  p->axes[2] = rx;
  p->axes[3] = ry;
}

void pad_set_negcon(int port, uint8_t b0, uint8_t b1, uint8_t b2) {
  PadPort* p = port_ref(port);
  if (!p) return;
  p->negcon[0] = b0;
  p->negcon[1] = b1;
  p->negcon[2] = b2;
}

void pad_set_connected(int port, int flag) {
  PadPort* p = port_ref(port);
  if (!p) return;
  if (flag) {
    g_sio.pad_connected |= (uint8_t)(1u << port);
  } else {
    g_sio.pad_connected &= (uint8_t)~(1u << port);
    // An unplugged pad must not leave the host's motors running.
    p->rumble_small = p->rumble_large = 0;
    p->jog_prev = 0;
    p->jog_force = 0;
  }
}

void pad_set_config_capable(int port, int flag) {
  PadPort* p = port_ref(port);
  if (!p) return;
  p->config_capable = flag != 0;
  if (!flag) {
    // Without configuration commands the game could not leave the mode itself.
    p->config_mode = 0;
    p->rumble_small = p->rumble_large = 0;
  }
}

// Setting or clearing the block takes both ports out of configuration mode.
void pad_set_mode_switch_blocked(int flag) {
  g_sio.pad_mode_switch_blocked = flag != 0;
  g_sio.pad_ports[0].config_mode = 0;
  g_sio.pad_ports[1].config_mode = 0;
}

// The flag is normalised to 0 or 1 and survives sio_reset.
void pad_set_kind_override(int flag) { g_sio.pad_kind_override = flag != 0; }
void pad_set_multitap_analog(int enabled) { g_sio.pad_multitap_analog = enabled != 0; }

uint16_t pad_buttons(int port) {
  const PadPort* p = port_ref(port);
  return p ? p->buttons : 0xFFFF;
}

uint16_t pad1_buttons() { return g_sio.pad_ports[0].buttons; }

void pad_axes(int port, uint8_t out[4]) {
  const PadPort* p = port_ref(port);
  // A bad port reads as centred sticks, the same value a reset gives.
  if (p) memcpy(out, p->axes, 4);
  else memset(out, 0x80, 4);
}

void pad_negcon_state(int port, uint8_t out[3]) {
  const PadPort* p = port_ref(port);
  if (p) memcpy(out, p->negcon, 3);
  else memset(out, 0, 3);
}

int pad_type(int port) {
  const PadPort* p = port_ref(port);
  return p ? p->type : 0;
}

int pad_connected(int port) { return (port == 0 || port == 1) ? (g_sio.pad_connected >> port) & 1 : 0; }

int pad_mode_locked(int port) {
  const PadPort* p = port_ref(port);
  return p ? (p->mode_locked ? 1 : 0) : 0;
}

void pad_rumble_state(int port, uint8_t* small, uint8_t* large) {
  uint8_t s = 0, l = 0;
  // pad_connected is 0 for a bad port, so this test also guards the array index.
  if (pad_connected(port)) {
    s = g_sio.pad_ports[port].rumble_small;
    l = g_sio.pad_ports[port].rumble_large;
  }
  if (small) *small = s;
  if (large) *large = l;
}

int pad_mode_switch_blocked() { return g_sio.pad_mode_switch_blocked; }
int pad_multitap_analog() { return g_sio.pad_multitap_analog; }
