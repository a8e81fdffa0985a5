// Pad input injected by scripts: a held or counted button word per
// controller, sticks, triggers, a host input layer and a route of timed
// steps. The frame loop reads the injection once per frame through the
// getters and hands it to the pads (the provider's synthetic step).
#include <cstdint>
#include <cstring>

#include "app/host_hooks.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_watch.h"
#include "input/input.h"
#include "sio/pad_state.h"

namespace {
// One route entry: a pad word and the number of reads of dbg_input_p1_buttons it lasts. The append
// command admits only positive frame counts.
struct RouteStep {
  int32_t frames;
  uint16_t buttons;
};

// A button value of -1 means nothing is injected. With a button word set, a frame count of 0 holds
// it until it is replaced or cleared, while a positive count runs down. Pad words are active low,
// so 0xFFFF presses nothing, and 0x80 is a centred stick.
struct DebugInput {
  int32_t p1_buttons = -1, p1_frames = 0, p1_pad_type = -1;
  uint8_t p1_axes[4] = {0x80, 0x80, 0x80, 0x80};
  bool p1_axes_valid = false, p1_triggers_active = false;
  int32_t p1_lt = 0, p1_rt = 0;
  int32_t p2_buttons = -1, p2_frames = 0;
  bool host_layer_active = false;
  uint16_t host_buttons = 0xFFFF;
  uint8_t host_axes[4] = {0x80, 0x80, 0x80, 0x80};
  uint8_t host_lt = 0, host_rt = 0;
};
DebugInput g_in;

// The index names the running step and remaining counts the reads left in it. A start frame of 0
// means the route may begin at once.
struct InputRoute {
  RouteStep steps[DBG_INPUT_ROUTE_MAX];
  uint32_t step_count, index;
  int32_t remaining;
  bool active;
  uint64_t start_frame;
};
InputRoute g_route{};

// A number argument: 1 with *out when the key holds a number.
int int_arg(const char* req, const char* key, int32_t* out) {
  // The key is read twice with different defaults. A number that is present comes back the same
  // both times, even if it is -7; an absent one gives -7 and -9, and the mismatch reveals it.
  int32_t a = dbg_arg_int(req, key, -7), b = dbg_arg_int(req, key, -9);
  if (a != b) return 0;
  *out = a;
  return 1;
}

// A negative value means "not given" and becomes the centre, not the low end of the stick; 300
// becomes 255.
uint8_t axis_byte(int32_t v) { return v < 0 ? 0x80 : v > 255 ? 255 : (uint8_t)v; }
// Unlike a stick, a trigger rests at 0, so a missing value becomes released.
int32_t trigger_value(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

bool pad_type_ok(int32_t t) { return t >= -1 && t <= 2; }

// The four stick keys (default -1): valid only when all are given.
void read_p1_axes(const char* req) {
  int32_t v[4] = {dbg_arg_int(req, "lx", -1), dbg_arg_int(req, "ly", -1), dbg_arg_int(req, "rx", -1),
                  dbg_arg_int(req, "ry", -1)};
  // One missing stick key invalidates the set, yet the bytes are still stored. With lx=0 alone the
  // array holds 0, 128, 128, 128, which cmd_pad_status shows, while dbg_input_axes reports no
  // injection.
  g_in.p1_axes_valid = v[0] >= 0 && v[1] >= 0 && v[2] >= 0 && v[3] >= 0;
  for (int i = 0; i < 4; i++) g_in.p1_axes[i] = axis_byte(v[i]);
}

// The word is fetched before the count drops, so the last frame still delivers it. With frames at
// 2, two reads return the buttons and the third returns -1. A count of 0 is never decremented,
// which is what makes a held input last.
int32_t count_down(int32_t* buttons, int32_t* frames) {
  int32_t result = *buttons;
  if (result >= 0 && *frames > 0 && --*frames == 0) *buttons = -1;
  return result;
}

// The route is rewound and stopped but its steps stay, so it can be started again without being
// rebuilt.
void clear_p1_and_host() {
  g_route.active = false;
  g_route.index = 0;
  g_route.remaining = 0;
  g_in.p1_buttons = -1;
  g_in.p1_frames = 0;
  g_in.p1_axes_valid = false;
  g_in.p1_pad_type = -1;
  memset(g_in.p1_axes, 0x80, 4);
  g_in.host_layer_active = false;
  g_in.host_buttons = 0xFFFF;
  memset(g_in.host_axes, 0x80, 4);
  g_in.host_lt = g_in.host_rt = 0;
}

// The first axis goes in the lowest byte: 80 80 80 FF in hex packs to 0xFF808080, which puts ry on
// top.
uint32_t pack_axes(const uint8_t a[4]) {
  return (uint32_t)a[0] | (uint32_t)a[1] << 8 | (uint32_t)a[2] << 16 | (uint32_t)a[3] << 24;
}
}  // namespace

// Reading consumes a frame of the route or of a counted press, so this must be called once per
// frame; a second call would make the input run out twice as fast. A running route takes
// precedence over the held word. The result 0xFFFFFFFF, which is -1 converted, means no injection
// and cannot be confused with a 16-bit pad word.
uint32_t dbg_input_p1_buttons() {
  InputRoute& r = g_route;
  if (r.active && r.index < r.step_count && host_frame_count >= r.start_frame) {
    uint32_t result = r.steps[r.index].buttons;
    // With nothing left to count the step is simply held, which keeps remaining from dropping
    // below zero.
    if (r.remaining == 0) return result;
    // A value of 1 before the decrement marks the step's last read. Steps of two frames A and one
    // frame B therefore give A, A, B; the route then turns inactive and the next read falls
    // through to the plain injection.
    if (r.remaining-- == 1) {
      r.index++;
      if (r.index < r.step_count) r.remaining = r.steps[r.index].frames;
      else r.active = false;
    }
    return result;
  }
  return (uint32_t)count_down(&g_in.p1_buttons, &g_in.p1_frames);
}

uint32_t dbg_input_p2_buttons() { return (uint32_t)count_down(&g_in.p2_buttons, &g_in.p2_frames); }

int dbg_input_axes(uint32_t* out) {
  // On a 0 return the output is left untouched, so callers must test the result before using it.
  if (!g_in.p1_axes_valid) return 0;
  if (out) *out = pack_axes(g_in.p1_axes);
  return 1;
}

int dbg_input_host_layer(uint16_t* buttons, uint32_t* axes, uint8_t* lt, uint8_t* rt) {
  if (!g_in.host_layer_active) return 0;
  if (buttons) *buttons = g_in.host_buttons;
  if (axes) *axes = pack_axes(g_in.host_axes);
  if (lt) *lt = g_in.host_lt;
  if (rt) *rt = g_in.host_rt;
  return 1;
}

int32_t dbg_input_pad_type() { return g_in.p1_pad_type; }

int dbg_input_triggers(int32_t* lt, int32_t* rt) {
  if (!g_in.p1_triggers_active) return 0;
  if (lt) *lt = g_in.p1_lt;
  if (rt) *rt = g_in.p1_rt;
  return 1;
}

// Injects an idle pad: no button pressed, sticks centred and marked valid. The frame count of 0
// keeps it in force until another command changes it.
void dbg_input_cold_boot_pad_type(int type) {
  g_in.p1_buttons = 0xFFFF;
  g_in.p1_frames = 0;
  memset(g_in.p1_axes, 0x80, 4);
  g_in.p1_axes_valid = true;
  g_in.p1_pad_type = type;
}

void dbg_input_reset() {
  g_in = DebugInput{};
  memset(&g_route, 0, sizeof g_route);
}

void cmd_set_input(int id, const char* req) {
  char text[32];
  char layer[16] = "";
  dbg_get_arg(req, "layer", layer, sizeof layer);
  const char* buttons_text = dbg_get_arg(req, "buttons", text, sizeof text);
  // The host layer has its own fields and returns early, so it leaves the controller injections
  // alone. Here missing buttons mean none pressed, whereas the controller path below rejects them.
  if (strcmp(layer, "host") == 0) {
    g_in.host_buttons = buttons_text ? (uint16_t)dbg_parse_hex_arg(text) : 0xFFFF;
    const char* keys[4] = {"lx", "ly", "rx", "ry"};
    for (int i = 0; i < 4; i++) {
      int32_t v = dbg_arg_int(req, keys[i], 128);
      g_in.host_axes[i] = axis_byte(v);
    }
    g_in.host_lt = (uint8_t)trigger_value(dbg_arg_int(req, "lt", 0));
    g_in.host_rt = (uint8_t)trigger_value(dbg_arg_int(req, "rt", 0));
    g_in.host_layer_active = true;
    dbg_reply_ok(id);
    return;
  }
  if (!buttons_text) {
    dbg_reply_error(id, "missing buttons");
    return;
  }
  int32_t pad_type = dbg_arg_int(req, "pad_type", -1);
  // The type is checked before any controller field changes, so a refused request leaves the
  // current injection in place.
  if (!pad_type_ok(pad_type)) {
    dbg_reply_error(id, "pad_type must be -1 (automatic), 0, 1, or 2");
    return;
  }
  // A pad word is 16 bits; wider values would read as "no injection" or
  // press buttons that do not exist.
  uint16_t buttons = (uint16_t)dbg_parse_hex_arg(text);
  // Port 2 selects the second controller, and other values go to the first. The second has buttons
  // and a frame count here, but no sticks, triggers or type.
  if (dbg_arg_int(req, "port", 0) == 2) {
    g_in.p2_buttons = buttons;
    g_in.p2_frames = 0;
    dbg_reply_ok(id);
    return;
  }
  g_in.p1_pad_type = pad_type;
  g_in.p1_buttons = buttons;
  g_in.p1_frames = 0;
  read_p1_axes(req);
  int32_t lt = dbg_arg_int(req, "lt", -1), rt = dbg_arg_int(req, "rt", -1);
  // One trigger is enough to activate both; the one not given turns from -1 into 0, which is
  // released.
  g_in.p1_triggers_active = lt >= 0 || rt >= 0;
  g_in.p1_lt = trigger_value(lt);
  g_in.p1_rt = trigger_value(rt);
  dbg_reply_ok(id);
}

void cmd_press(int id, const char* req) {
  int32_t buttons = dbg_arg_int(req, "buttons", -1);
  if (buttons < 0) {
    dbg_reply_error(id, "missing buttons");
    return;
  }
  int32_t pad_type = dbg_arg_int(req, "pad_type", -1);
  if (!pad_type_ok(pad_type)) {
    dbg_reply_error(id, "pad_type must be -1 (automatic), 0, 1, or 2");
    return;
  }
  int32_t frames = dbg_arg_int(req, "frames", 2);
  // A negative count becomes 0, which holds the buttons instead of timing them. Without the
  // argument a press lasts two frames.
  if (frames < 0) frames = 0;
  if (dbg_arg_int(req, "port", 0) == 2) {
    g_in.p2_buttons = buttons & 0xFFFF;
    g_in.p2_frames = frames;
    dbg_reply_ok(id);
    return;
  }
  g_in.p1_pad_type = pad_type;
  g_in.p1_buttons = buttons & 0xFFFF;
  g_in.p1_frames = frames;
  read_p1_axes(req);
  dbg_reply_ok(id);
}

void cmd_pad_status(int id, const char*) {
  char slot[2][320];
  for (int port = 0; port < 2; port++) {
    uint8_t sticks[4], negcon[3];
    pad_axes(port, sticks);
    pad_negcon_state(port, negcon);
    int type = pad_type(port);
    snprintf(slot[port], sizeof slot[port],
             "{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"type\":%d,\"sticks\":[%u,%u,%u,%u],"
             "\"negcon\":[%u,%u,%u],\"mode_locked\":%s,\"device_kind\":%d,\"pad_mode\":%d,\"deadzone\":%d}",
             pad_buttons(port), pad_connected(port) ? "true" : "false", type != 0 ? "true" : "false", type, sticks[0],
             sticks[1], sticks[2], sticks[3], negcon[0], negcon[1], negcon[2],
             pad_mode_locked(port) ? "true" : "false", g_input_slots[port].kind, g_input_slots[port].pad_mode,
             g_input_slots[port].deadzone);
  }
  // The injection is read from its fields and not through the button getters, because those would
  // use up a frame of a counted press or route.
  const uint8_t* a = g_in.p1_axes;
  const uint8_t* h = g_in.host_axes;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\",\"slot0\":%s,\"slot1\":%s,\"override\":%d,"
             "\"override_frames\":%d,\"override_pad_type\":%d,\"override_p2\":%d,\"override_p2_frames\":%d,"
             "\"override_axes\":[%u,%u,%u,%u],\"override_axes_valid\":%s,\"host_layer\":%s,\"host_buttons\":\"0x%04X\","
             "\"host_axes\":[%u,%u,%u,%u],\"host_lt\":%u,\"host_rt\":%u,\"anti_deadzone\":%d,"
             "\"mode_switch_blocked\":%d,\"multitap_analog\":%d}",
             id, pad_buttons(0), slot[0], slot[1], g_in.p1_buttons, g_in.p1_frames, g_in.p1_pad_type, g_in.p2_buttons,
             g_in.p2_frames, a[0], a[1], a[2], a[3], g_in.p1_axes_valid ? "true" : "false",
             g_in.host_layer_active ? "true" : "false", g_in.host_buttons, h[0], h[1], h[2], h[3], g_in.host_lt,
             g_in.host_rt, anti_deadzone, pad_mode_switch_blocked(), pad_multitap_analog());
}

void cmd_clear_input(int id, const char* req) {
  int32_t port = 0;
  // A missing port counts as 0 and clears both controllers. Port 2 clears just the second; another
  // value clears the first, the host layer and the route position.
  if (!int_arg(req, "port", &port)) port = 0;
  if (port == 0 || port == 2) {
    g_in.p2_buttons = -1;
    g_in.p2_frames = 0;
  }
  if (port != 2) clear_p1_and_host();
  dbg_reply_ok(id);
}

void cmd_input_route_clear(int id, const char*) {
  g_route.active = false;
  g_route.step_count = g_route.index = 0;
  g_route.remaining = 0;
  dbg_reply_ok(id);
}

void cmd_input_route_append(int id, const char* req) {
  int32_t frames = dbg_arg_int(req, "frames", -1), buttons = dbg_arg_int(req, "buttons", -1);
  // Steps cannot be added to a running route; it has to finish or be stopped first.
  if (g_route.active) return dbg_reply_error(id, "input route is active");
  if (frames <= 0) return dbg_reply_error(id, "frames must be positive");
  if (buttons < 0 || buttons > 0xFFFF) return dbg_reply_error(id, "buttons must be a 16-bit pad word");
  if (g_route.step_count >= (uint32_t)DBG_INPUT_ROUTE_MAX) return dbg_reply_error(id, "input route is full");
  g_route.steps[g_route.step_count++] = {frames, (uint16_t)buttons};
  dbg_replyf("{\"id\":%d,\"ok\":true,\"steps\":%u}", id, g_route.step_count);
}

void cmd_input_route_start(int id, const char* req) {
  if (g_route.step_count == 0) return dbg_reply_error(id, "input route is empty");
  int32_t at = dbg_arg_int(req, "at_frame", 0);
  // Dropping the first controller's injection here means the pad goes back to no injection when
  // the route ends, not to an older held word.
  g_in.p1_buttons = -1;
  g_in.p1_frames = 0;
  g_in.p1_axes_valid = false;
  g_in.p1_pad_type = -1;
  g_route.index = 0;
  g_route.remaining = g_route.steps[0].frames;
  uint64_t now = host_frame_count;
  // A frame still ahead is stored, and anything else becomes 0. At frame 1000, at_frame 1200 waits
  // until 1200, while 900 starts at once and is reported as 1000.
  g_route.start_frame = at > 0 && (uint64_t)at > now ? (uint64_t)at : 0;
  g_route.active = true;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"steps\":%u,\"start_frame\":%llu}", id, g_route.step_count,
             (unsigned long long)(g_route.start_frame ? g_route.start_frame : now));
}

void cmd_input_route_stop(int id, const char*) {
  // The steps stay and the index keeps its place for the status command; the next start begins
  // again at step 0.
  g_route.active = false;
  g_route.remaining = 0;
  dbg_reply_ok(id);
}

void cmd_input_route_status(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"active\":%s,\"steps\":%u,\"index\":%u,\"remaining\":%u}", id,
             g_route.active ? "true" : "false", g_route.step_count, g_route.index, (uint32_t)g_route.remaining);
}
