// The controller's save-state chunk (4935 bytes, little-endian) and the
// short post-load boost that caps waits after a load. One walk serves size,
// save and load so the three can never disagree about the layout.
#include <cstdio>
#include <cstring>

#include "cdrom/cdrom_savestate.h"
#include "cdrom/cdrom_state.h"
#include "platform/byte_stream.h"
#include "platform/env.h"

namespace {

// One walk over the record: a writer when saving or sizing (null buffer), a
// reader when loading.
struct Walk {
  // Exactly one of the two pointers is set, and a non-null `in` is what turns every method below
  // into a reader.
  ByteWriter* out;
  ByteReader* in;

  bool loading() const { return in != nullptr; }
  void raw(uint8_t* p, uint32_t n) {
    if (in) in->bytes(p, n);
    else out->bytes(p, n);
  }
  // Filler is written as 0 and read past without a check, so the fields after it keep their
  // offsets in both directions.
  void zero(uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      if (in) in->u8();
      else out->u8(0);
    }
  }
  void u8(uint8_t& v) {
    if (in) v = in->u8();
    else out->u8(v);
  }
  void u32(uint32_t& v) {
    if (in) v = in->u32();
    else out->u32(v);
  }
  void i32(int32_t& v) {
    uint32_t u = (uint32_t)v;
    u32(u);
    v = (int32_t)u;
  }
  void u64(uint64_t& v) {
    if (in) v = in->u64();
    else out->u64(v);
  }
  // A bool takes four bytes in the chunk, and any nonzero word loads as true.
  void flag(bool& v) {
    uint32_t u = v ? 1 : 0;
    u32(u);
    v = u != 0;
  }
  void flag8(uint8_t& v) {
    uint32_t u = v;
    u32(u);
    v = (uint8_t)(u != 0);
  }
  // A deadline as cycles still to go; the loader rebuilds the cycle itself.
  uint32_t rel(uint64_t due, uint64_t now) {
    // With now = 1000, a due cycle of 1500 is stored as 500 and one of 1000 or earlier as 0.
    // Longer distances stop at 0x7FFFFFFF, which still fits a signed 32-bit value. On a load the
    // word read replaces r, so the `due` passed in has no effect.
    uint32_t r = 0;
    if (due > now) r = due - now > 0x7FFFFFFFu ? 0x7FFFFFFFu : (uint32_t)(due - now);
    u32(r);
    return r;
  }
};

constexpr int32_t BOOST_VBLANKS = 180;
constexpr uint32_t BOOST_CAP = 4096;

// The order of these calls is the layout: moving a field changes its offset, and changing the
// total size makes cdrom_savestate_load refuse chunks written before. Controller fields that are
// neither walked nor rebuilt, such as the volumes and the region, keep their current values across
// a load.
void walk(Walk& w) {
  CdromState& c = g_cdrom;
  const uint64_t now = cdrom_now();
  w.u8(c.index);
  w.u8(c.status);
  w.u8(c.request);
  w.u8(c.irq_enable);
  w.u8(c.irq_flags);
  w.flag(c.irq_raised);
  w.u32(c.response_seq);
  w.u32(c.response_seq_at_raise);
  const uint32_t irq_rel = w.rel(c.irq_due_cycle, now);
  w.raw(c.param_fifo, 16);
  w.i32(c.param_count);
  w.raw(c.response_fifo, 16);
  w.i32(c.response_read_pos);
  w.i32(c.response_length);

  // Only the buffer being read is stored. It always loads into slot 0, which is why read_buffer is
  // set to 0 below and the other slots are emptied.
  CdromSectorBuffer& cur = c.buffers[w.loading() ? 0 : c.read_buffer];
  w.raw(cur.data, CDROM_BUFFER_BYTES);
  w.i32(cur.read_pos);
  // This word is worked out from size and position on a save; a load reads it only to stay in step
  // and then drops it.
  uint32_t unread = (cur.size > 0 && cur.read_pos < cur.size) ? 1 : 0;
  w.u32(unread);
  w.i32(cur.size);
  w.raw(c.last_sector_copy, CDROM_BUFFER_BYTES);
  w.i32(c.last_sector_lba);
  w.i32(c.last_sector_size);
  w.zero(12);
  w.zero(4);
  uint32_t frame = 0;
  w.u32(frame);
  if (w.loading()) c.last_sector_frame = frame;
  w.u8(c.last_sector_mode);
  w.u8(c.last_sector_raw);
  w.u8(c.last_header_mode);
  w.u8(c.last_file);
  w.u8(c.last_channel);
  w.u8(c.last_submode);
  w.u8(c.last_coding);
  w.u8(c.setloc_minute);
  w.u8(c.setloc_second);
  w.u8(c.setloc_frame);
  w.i32(c.setloc_lba);
  w.flag(c.far_seek);
  w.flag(c.reading);
  w.i32(c.read_minute);
  w.i32(c.read_second);
  w.i32(c.read_sector);
  w.u8(c.mode);
  w.u8(c.read_cmd);
  w.i32(c.read_delay);
  w.u8(c.filter_file);
  w.u8(c.filter_channel);
  w.u8(c.mute);
  w.flag(c.play_active);
  w.i32(c.play_track);
  w.i32(c.play_lba);
  w.i32(c.play_countdown);
  w.flag(c.play_end_pending);
  w.flag8(c.data_end_pending);
  w.u64(c.play_sectors);
  for (int32_t& h : c.xa_history) w.i32(h);
  w.u8(c.xa_stream_file);
  w.u8(c.xa_stream_channel);
  w.u8(c.xa_stream_coding);
  w.flag(c.xa_stream_active);
  w.i32(c.speed_divisor);
  w.i32(c.requested_speed_divisor);
  w.i32(c.instant_max_per_frame);
  w.u8(c.pending_cmd);
  w.flag(c.pending);
  // The pending flag was walked just above, so with nothing pending a leftover due cycle is stored
  // as 0.
  const uint32_t pending_rel = w.rel(c.pending ? c.pending_due_cycle : 0, now);
  w.i32(c.pending_kind);
  w.u8(c.queued_cmd);
  w.raw(c.queued_params, 16);
  w.i32(c.queued_param_count);
  w.flag(c.queued);
  w.u8(c.pended_ready);
  w.u8(c.pended_status);

  // Saving and sizing end here, because everything below overwrites live controller state.
  if (!w.loading()) return;
  // Rebuild what the chunk does not hold.
  for (int i = 1; i < CDROM_SECTOR_BUFFERS; i++) {
    c.buffers[i].size = 0;
    c.buffers[i].read_pos = 0;
  }
  // A size outside 0 to 2340 empties the buffer, while a bad position only rewinds it: size 2048
  // with position 3000 starts again at 0.
  if (cur.size > CDROM_BUFFER_BYTES || cur.size < 0) {
    cur.size = 0;
    cur.read_pos = 0;
  } else if (cur.size < cur.read_pos || cur.read_pos < 0) {
    cur.read_pos = 0;
  }
  // The limits match the 16-byte arrays, so a count of 16 means full and is kept.
  if (c.param_count < 0 || c.param_count > 16) c.param_count = 0;
  if (c.queued_param_count < 0 || c.queued_param_count > 16) c.queued_param_count = 0;
  if (c.response_length < 0 || c.response_length > 16) c.response_length = 0;
  // This has to follow the length check, since the length is its upper bound. A bad position moves
  // to the end, leaving no response bytes to read.
  if (c.response_read_pos < 0 || c.response_read_pos > c.response_length) c.response_read_pos = c.response_length;
  if (c.last_sector_size < 0 || c.last_sector_size > CDROM_BUFFER_BYTES) c.last_sector_size = 0;
  c.read_buffer = c.write_buffer = 0;
  c.pended_buffer = 0;
  c.pended_due_cycle = 0;
  c.setloc_pending = 0;
  // A stored 500 becomes now + 500, and a stored 0 gives due cycle 0. The pending response below
  // differs: with a stored 0 it comes due at `now`.
  c.irq_due_cycle = irq_rel >= 1 ? now + irq_rel : 0;
  c.pending_due_cycle = c.pending ? now + pending_rel : 0;
  if (!c.reading) c.next_sector_cycle = 0;
  else if (c.read_delay > 0) c.next_sector_cycle = now + (uint64_t)c.read_delay;
  c.stall_cycles = 0;
  c.lid_close_cycle = 0;
  c.lid_open = 0;
  c.shell_open_latch = 0;
  c.lid_report_pending = 0;
  // The lid fields are not in the chunk, so they are derived from the status byte, and only with a
  // disc present. When both bits of 0x11 are set, the closing wait starts over at its full length.
  if (c.disc) {
    if ((c.status & 0x11) == 0x11) {
      c.lid_close_cycle = now + CDROM_LID_CLOSE_CYCLES;
      c.lid_open = 1;
      c.shell_open_latch = 1;
    } else if (c.status & CDROM_STAT_SHELL_OPEN) {
      c.shell_open_latch = 1;
    }
  }
}

// Deadlines are only ever pulled closer: a response due in 30000 cycles moves to 4096, one due in
// 1000 stays. Waits that begin later are caught by the next tick.
void boost_cap() {
  CdromState& c = g_cdrom;
  const char* probe = env_str("PSX_POST_LOAD_PROBE");
  const bool print = probe && probe[0] == '1';
  const uint64_t now = cdrom_now();
  if (c.pending && c.pending_due_cycle > now + BOOST_CAP) {
    if (print)
      std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", c.pending_cmd,
                   (int)(c.pending_due_cycle - now), (int)BOOST_CAP);
    c.pending_due_cycle = now + BOOST_CAP;
  }
  if (c.reading && !c.xa_stream_active && c.read_delay > (int32_t)BOOST_CAP) {
    if (print)
      std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", c.read_delay, (int)BOOST_CAP);
    // Both fields describe the same wait, so they are shortened together.
    c.read_delay = (int32_t)BOOST_CAP;
    c.next_sector_cycle = now + BOOST_CAP;
  }
  if (c.irq_due_cycle > now + BOOST_CAP) c.irq_due_cycle = now + BOOST_CAP;
}

}  // namespace

uint32_t cdrom_savestate_size() {
  ByteWriter out{nullptr};
  Walk w{&out, nullptr};
  walk(w);
  return out.n;
}

// No length is passed, so the buffer must have room for cdrom_savestate_size() bytes.
void cdrom_savestate_save(uint8_t* buffer) {
  if (!buffer) return;
  ByteWriter out{buffer};
  Walk w{&out, nullptr};
  walk(w);
}

// The size is the only thing a payload can get wrong: every value read is
// either clamped into range or rebuilt by the walk.
int cdrom_savestate_load(const uint8_t* payload, uint32_t size) {
  if (!payload || size != cdrom_savestate_size()) return 0;
  ByteReader in{payload, size};
  Walk w{nullptr, &in};
  walk(w);
  return 1;
}

// Call this after the load, since the cap is applied at once to the waits just restored instead of
// at the first tick.
void cdrom_arm_post_load_boost() {
  g_cdrom.post_load_boost = BOOST_VBLANKS;
  boost_cap();
  const char* probe = env_str("PSX_POST_LOAD_PROBE");
  if (probe && probe[0] == '1')
    std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n", BOOST_VBLANKS, (int)BOOST_CAP);
}

// The cap runs before the count drops, so a boost of 180 covers exactly 180 ticks and the next one
// returns early.
void cdrom_post_load_boost_tick() {
  if (g_cdrom.post_load_boost <= 0) return;
  boost_cap();
  g_cdrom.post_load_boost--;
}

// An open window is not enough: there must also be a response still ahead or a read outside an XA
// stream.
bool cdrom_post_load_boost_active() {
  const CdromState& c = g_cdrom;
  if (g_cdrom.post_load_boost <= 0) return false;
  return (c.pending && c.pending_due_cycle > cdrom_now()) || (c.reading && !c.xa_stream_active);
}

int32_t cdrom_post_load_boost_remaining() { return g_cdrom.post_load_boost; }
