// Save-state chunk of the serial port: registers, both protocols mid-packet,
// the timers and the game-configured pad mode state. Card images live in
// their files; buttons and sticks are written again every frame.
#include <cstring>

#include "sio/pad_state.h"
#include "sio/sio.h"
#include "platform/byte_stream.h"

namespace {

using Writer = ByteWriter;
using Reader = ByteReader;

// Running end offset of each of the five sections, counted from the start of the payload. They
// must follow the writes in sio_savestate_save: section 1 is two bytes and four 16-bit values, 2 +
// 8 = 10, and section 2 adds 28 to reach 38. A field added to a section moves its end and every
// later one.
constexpr size_t kSectionEnds[5] = {10, 38, 475, 533, 565};

// Writes one parked card context as 143 bytes: 15 bytes of fields around the 128-byte buffer.
// read_context must take the same fields in the same order and widths, since nothing in the stream
// marks where a field starts.
void write_context(Writer& w, const MemcardContext& c) {
  w.u32(c.state);
  w.u8(c.command);
  w.u16(c.sector);
  w.u8(c.msb);
  w.u8(c.lsb);
  w.bytes(c.buffer, 128);
  w.u32((uint32_t)c.index);
  w.u8(c.result);
  w.u8(c.flag);
}

void read_context(Reader& r, MemcardContext& c) {
  c.state = r.u32();
  c.command = r.u8();
  c.sector = r.u16();
  c.msb = r.u8();
  c.lsb = r.u8();
  r.bytes(c.buffer, 128);
  c.index = (int32_t)r.u32();
  c.result = r.u8();
  c.flag = r.u8();
}

// Puts port 0's byte in the low half and port 1's in the high half, so pack2(1, 2) gives 0x0201.
// The loader splits the halves the same way.
uint16_t pack2(uint8_t a, uint8_t b) { return (uint16_t)(a | (b << 8)); }

// An index of 128 passes because it is the position just past the last buffer byte. The index
// arrives as an unsigned word cast to signed, so 0xFFFFFFFF becomes -1 and is refused by the lower
// bound.
bool card_fields_ok(uint32_t state, int32_t index) { return state <= 22 && index >= 0 && index <= 128; }

// Accepts -1 as well as the types 0 to 3. The byte field holds -1 as 0xFF, which the save
// sign-extends to 0xFFFF.
bool requested_ok(int16_t v) { return v == -1 || (v >= 0 && v <= 3); }

// Fills in the last analog type for payloads that end before that field. It reads p.type, so the
// loader must have restored the type first.
uint8_t derived_analog_type(const PadPort& p) { return p.type == PAD_JOGCON ? PAD_JOGCON : PAD_ANALOG; }

}  // namespace

size_t sio_savestate_size() { return SIO_SAVESTATE_SIZE; }

// Writes the fields in a fixed order with no tags or lengths, so the order and widths here are the
// format and sio_savestate_load has to mirror them. The writer is given no size: the caller's
// buffer must have room for the full 565 bytes.
void sio_savestate_save(uint8_t* buffer) {
  Writer w{buffer};
  const PadPort& p0 = g_sio.pad_ports[0];
  const PadPort& p1 = g_sio.pad_ports[1];
  // Section 1: registers
  w.u8(g_sio.tx_data);
  w.u8(g_sio.rx_data);
  w.u16(g_sio.stat);
  w.u16(g_sio.mode);
  w.u16(g_sio.ctrl);
  w.u16(g_sio.baud);
  // Section 2: controller protocol
  w.u16(pack2(p0.type, p1.type));
  w.u8(g_sio.pad_connected & 3);
  w.u32(g_sio.pad_proto.state);
  w.u32(g_sio.port);
  w.bytes(g_sio.pad_proto.reply, 8);
  w.u8(g_sio.pad_proto.length);
  w.u8(g_sio.pad_proto.position);
  w.u8(g_sio.pad_proto.command);
  w.u16(pack2(p0.config_mode, p1.config_mode));
  // The stored byte goes through int8_t so that 0xFF widens to 0xFFFF, which the loader reads back
  // as -1. Widened as unsigned it would be 255, and requested_ok would refuse the state.
  w.u16((uint16_t)(int16_t)(int8_t)p0.requested_type);
  w.u16((uint16_t)(int16_t)(int8_t)p1.requested_type);
  // Section 3: memory-card protocol
  const MemcardProtocol& c = g_sio.card_proto;
  w.u32(c.state);
  w.u32(c.slot);
  w.u8(c.command);
  w.u16(c.sector);
  w.u8(c.msb);
  w.u8(c.lsb);
  w.bytes(c.buffer, 128);
  w.u32((uint32_t)c.index);
  w.u8(c.result);
  w.u8(c.flag);
  write_context(w, g_sio.card_saved[0]);
  write_context(w, g_sio.card_saved[1]);
  w.u32(g_sio.selected_device);
  // Section 4: timers
  w.u32((uint32_t)g_sio.pacing_active);
  w.u32((uint32_t)g_sio.xfer_active);
  w.u8(g_sio.xfer_byte);
  w.u32((uint32_t)g_sio.xfer_countdown);
  w.u32((uint32_t)g_sio.queued);
  w.u8(g_sio.queued_byte);
  w.u32((uint32_t)g_sio.xfer_irq_enable);
  w.u32((uint32_t)g_sio.queued_irq_enable);
  w.u32((uint32_t)g_sio.ack_pending);
  w.u32((uint32_t)g_sio.ack_countdown);
  w.u32((uint32_t)g_sio.ack_irq);
  w.u32(g_sio.device_kind);
  w.u32(g_sio.selection_bytes);
  w.u32((uint32_t)g_sio.legacy_irq_pending);
  w.u32((uint32_t)g_sio.legacy_irq_countdown);
  w.u32((uint32_t)g_sio.ack_hold_reads);
  // Section 5: host pad mode state
  w.u8(g_sio.last_ack_source);
  w.u8(g_sio.last_ack_port);
  w.u8(g_sio.last_ack_delay);
  w.u8(g_sio.last_ack_card_state);
  w.u32(g_sio.last_ack_exchanged);
  w.bytes(p0.rumble_map, 6);
  w.bytes(p1.rumble_map, 6);
  w.u16(pack2(p0.rumble_small, p1.rumble_small));
  w.u16(pack2(p0.rumble_large, p1.rumble_large));
  w.u16(pack2((uint8_t)p0.jog_prev, (uint8_t)p1.jog_prev));
  w.u16(pack2(p0.jog_force, p1.jog_force));
  w.u16(pack2(p0.mode_locked ? 1 : 0, p1.mode_locked ? 1 : 0));
  w.u16(pack2(p0.last_analog_type, p1.last_analog_type));
}

// The four sizes are the same layout cut off at different points. 541 stops after the
// last-acknowledge fields, 557 adds the rumble maps and values (16 bytes), 561 the jog values (4),
// and 565 the mode lock and last analog type (4).
int sio_savestate_size_ok(const uint8_t* data, size_t size) {
  return data && (size == 565 || size == 561 || size == 557 || size == 541);
}

// The payload is read into a copy of the port and checked there: every value
// that later indexes a table or selects a code path must be in range before
// any of it is applied, so a corrupt state changes nothing.
int sio_savestate_load(const uint8_t* data, size_t size) {
  if (!sio_savestate_size_ok(data, size)) return 0;
  // Starting from the live port keeps the current value of each field the payload does not carry,
  // such as buttons and sticks.
  SioState t = g_sio;
  Reader r{data, (uint32_t)size};
  PadPort& p0 = t.pad_ports[0];
  PadPort& p1 = t.pad_ports[1];
  // Collects the result of every range check without leaving early. Reading goes on after a
  // failure, and the verdict falls once, at the end.
  bool ok = true;
  t.tx_data = r.u8();
  t.rx_data = r.u8();
  t.stat = r.u16();
  t.mode = r.u16();
  t.ctrl = r.u16();
  t.baud = r.u16();

  uint16_t types = r.u16();
  p0.type = (uint8_t)(types & 0xFF);
  p1.type = (uint8_t)(types >> 8);
  ok = ok && p0.type <= 3 && p1.type <= 3;
  t.pad_connected = r.u8() & 3;
  t.pad_proto.state = r.u32();
  ok = ok && t.pad_proto.state <= PAD_PROTO_COMMAND;
  t.port = r.u32();
  r.bytes(t.pad_proto.reply, 8);
  t.pad_proto.length = r.u8();
  t.pad_proto.position = r.u8();
  t.pad_proto.command = r.u8();
  // Refuses a position beyond the 8-byte reply only when the length itself is possible. A length
  // above 8 does not fail the load; it resets the pad protocol below.
  ok = ok && !(t.pad_proto.length <= 8 && t.pad_proto.position > 8);
  uint16_t cfg = r.u16();
  p0.config_mode = (uint8_t)(cfg & 0xFF);
  p1.config_mode = (uint8_t)(cfg >> 8);
  int16_t requested0 = (int16_t)r.u16(), requested1 = (int16_t)r.u16();
  ok = ok && requested_ok(requested0) && requested_ok(requested1);
  p0.requested_type = (uint8_t)requested0;
  p1.requested_type = (uint8_t)requested1;
  // The protocol's own port number is not in the payload and is rebuilt from the selected port.
  // Values other than 0 and 1 become -1 here instead of failing the load.
  t.pad_proto.port = t.port <= 1 ? (int32_t)t.port : -1;
  if (t.pad_proto.length > 8) pad_protocol_clear(&t.pad_proto);  // an impossible reply: back to idle

  MemcardProtocol& c = t.card_proto;
  c.state = r.u32();
  c.slot = r.u32();
  c.command = r.u8();
  c.sector = r.u16();
  c.msb = r.u8();
  c.lsb = r.u8();
  r.bytes(c.buffer, 128);
  c.index = (int32_t)r.u32();
  c.result = r.u8();
  c.flag = r.u8();
  ok = ok && card_fields_ok(c.state, c.index) && c.slot <= 1;
  for (MemcardContext& saved : t.card_saved) {
    read_context(r, saved);
    ok = ok && card_fields_ok(saved.state, saved.index);
  }
  t.selected_device = r.u32();
  ok = ok && t.selected_device <= SIO_DEV_CARD;

  t.pacing_active = (int32_t)r.u32();
  t.xfer_active = (int32_t)r.u32();
  t.xfer_byte = r.u8();
  t.xfer_countdown = (int32_t)r.u32();
  t.queued = (int32_t)r.u32();
  t.queued_byte = r.u8();
  t.xfer_irq_enable = (int32_t)r.u32();
  t.queued_irq_enable = (int32_t)r.u32();
  t.ack_pending = (int32_t)r.u32();
  t.ack_countdown = (int32_t)r.u32();
  t.ack_irq = (int32_t)r.u32();
  t.device_kind = r.u32();
  ok = ok && t.device_kind <= SIO_KIND_OTHER;
  t.selection_bytes = r.u32();
  t.legacy_irq_pending = (int32_t)r.u32();
  t.legacy_irq_countdown = (int32_t)r.u32();
  t.ack_hold_reads = (int32_t)r.u32();

  t.last_ack_source = r.u8();
  t.last_ack_port = r.u8();
  t.last_ack_delay = r.u8();
  t.last_ack_card_state = r.u8();
  t.last_ack_exchanged = r.u32();
  // The running byte count is not saved itself, so it resumes from the count recorded with the
  // last acknowledge.
  t.exchanged_bytes = t.last_ack_exchanged;

  // The shortest payload has no rumble data, so both ports get a fixed default map and cleared
  // values. Leaving them alone would let the live port's settings leak into the loaded state.
  if (size == 541) {
    static const uint8_t kDefaultMap[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    memcpy(p0.rumble_map, kDefaultMap, 6);
    memcpy(p1.rumble_map, kDefaultMap, 6);
    p0.rumble_small = p1.rumble_small = 0;
    p0.rumble_large = p1.rumble_large = 0;
  } else {
    r.bytes(p0.rumble_map, 6);
    r.bytes(p1.rumble_map, 6);
    uint16_t v = r.u16();
    p0.rumble_small = (uint8_t)v;
    p1.rumble_small = (uint8_t)(v >> 8);
    v = r.u16();
    p0.rumble_large = (uint8_t)v;
    p1.rumble_large = (uint8_t)(v >> 8);
  }
  // The jog values are present from 561 bytes up, so this test covers both of the longer sizes.
  // Shorter payloads get zeros.
  if (size >= 561) {
    uint16_t v = r.u16();
    p0.jog_prev = (int8_t)(uint8_t)v;
    p1.jog_prev = (int8_t)(uint8_t)(v >> 8);
    v = r.u16();
    p0.jog_force = (uint8_t)v;
    p1.jog_force = (uint8_t)(v >> 8);
  } else {
    p0.jog_prev = p1.jog_prev = 0;
    p0.jog_force = p1.jog_force = 0;
  }
  if (size == 565) {
    uint16_t v = r.u16();
    p0.mode_locked = (v & 0xFF) != 0;
    // True when the high byte, port 1's flag, is nonzero: 0x0100 locks port 1 only, and 0x0001
    // locks port 0 only.
    p1.mode_locked = v > 0xFF;
    v = r.u16();
    // A stored 2 selects PAD_JOGCON and everything else falls back to PAD_ANALOG, so this field
    // needs no range check.
    p0.last_analog_type = (v & 0xFF) == 2 ? PAD_JOGCON : PAD_ANALOG;
    p1.last_analog_type = (v >> 8) == 2 ? PAD_JOGCON : PAD_ANALOG;
  } else {
    p0.mode_locked = p1.mode_locked = 0;
    p0.last_analog_type = derived_analog_type(p0);
    p1.last_analog_type = derived_analog_type(p1);
  }
  // Besides the range checks, the reader must have stayed in bounds and consumed exactly size
  // bytes. A field read in only one size branch by mistake would show up here as a count mismatch.
  if (!ok || !r.ok || r.n != size) return 0;
  g_sio = t;
  return 1;
}

// Hands out the exclusive section ends, so section i runs from the previous end (0 for the first)
// up to out[i]. Section 2, for example, is bytes 10 to 37.
void sio_digest_layout(uint32_t out[5]) {
  for (int i = 0; i < 5; i++) out[i] = (uint32_t)kSectionEnds[i];
}
