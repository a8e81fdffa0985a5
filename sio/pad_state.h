// Host pad state: one record per controller port between the host's input
// devices and the emulated controllers. The frame hook writes buttons, sticks
// and the controller kind; the controller protocol reads them and writes the
// game's mode settings and motor bytes back. Main thread only.
#pragma once
#include <cstdint>

enum PadType : uint8_t { PAD_DIGITAL = 0, PAD_ANALOG = 1, PAD_JOGCON = 2, PAD_NEGCON = 3 };

// Button bits, active low (bit set = released).
enum PadButton : uint16_t {
  PAD_BTN_SELECT = 0x0001, PAD_BTN_L3 = 0x0002, PAD_BTN_R3 = 0x0004, PAD_BTN_START = 0x0008,
  PAD_BTN_UP = 0x0010, PAD_BTN_RIGHT = 0x0020, PAD_BTN_DOWN = 0x0040, PAD_BTN_LEFT = 0x0080,
  PAD_BTN_L2 = 0x0100, PAD_BTN_R2 = 0x0200, PAD_BTN_L1 = 0x0400, PAD_BTN_R1 = 0x0800,
  PAD_BTN_TRIANGLE = 0x1000, PAD_BTN_CIRCLE = 0x2000, PAD_BTN_CROSS = 0x4000, PAD_BTN_SQUARE = 0x8000,
};

struct PadPort {
  uint16_t buttons;          // active low; 0xFFFF = nothing pressed
  uint8_t axes[4];           // LX, LY, RX, RY; 0x80 = centre
  uint8_t negcon[3];
  uint8_t type;              // PadType
  uint8_t requested_type;    // 0xFF = none
  uint8_t last_analog_type;  // ANALOG or JOGCON
  uint8_t config_capable;
  uint8_t config_mode;
  uint8_t mode_locked;
  uint8_t rumble_map[6];     // 0 small, 1 large, else none
  uint8_t rumble_small;
  uint8_t rumble_large;
  uint8_t jog_force;         // 0..15
  int8_t jog_prev;
};

// The two records live in the serial port's state (g_sio.pad_ports, sio.h).

// Internal helpers shared with the controller protocol and the save state.
void pad_port_reset_values(PadPort* p);     // reset values, connection untouched
void pad_mode_reset(PadPort* p);            // config/lock/rumble cleared
// Applies a type change with its side effects (jog values, mode reset across
// the NeGcon boundary, last analog type); clears the pending request.
void pad_apply_type_change(PadPort* p, uint8_t t);

// Setters (ports 0 and 1; any other port is ignored).
void pad_reset_all(int ignored);
void pad_set_analog_state(int port, int analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void pad_set_type(int port, int type, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void pad_request_type(int port, int type);
void pad_set_buttons(int port, uint16_t buttons);
void pad_set_axes(int port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void pad_set_negcon(int port, uint8_t b0, uint8_t b1, uint8_t b2);
void pad_set_connected(int port, int flag);
void pad_set_config_capable(int port, int flag);
void pad_set_mode_switch_blocked(int flag);
void pad_set_kind_override(int flag);
void pad_set_multitap_analog(int enabled);

// Getters.
uint16_t pad_buttons(int port);
uint16_t pad1_buttons();
void pad_axes(int port, uint8_t out[4]);
void pad_negcon_state(int port, uint8_t out[3]);
int pad_type(int port);
int pad_connected(int port);
int pad_mode_locked(int port);
void pad_rumble_state(int port, uint8_t* small, uint8_t* large);
int pad_mode_switch_blocked();
int pad_multitap_analog();
