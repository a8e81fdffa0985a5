// Readers of the frame-history ring, the RAM snapshot slots it samples, the
// one-shot call-range break and the debug turbo flag.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/host_hooks.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_watch.h"

namespace {
// Answers questions about past frames and holds two small pieces of debug state: a one-shot break
// on a target range and the turbo flag. Frame f lives in slot f % DBG_FRAME_HISTORY, and the
// readers fetch it through held_record, which rejects a slot holding some other frame. The break
// is armed by a command, tripped by dbg_dirty_break_check and read back later from s_break.
// Snapshot slots are set here, while the sampled bytes are read from the frame records.
struct DirtyBreak {
  bool active;
  uint32_t lo, hi;
  uint64_t hits;
  uint32_t target, ra, a0, a1, a2, a3, sp, frame;
};
DirtyBreak s_break;
uint32_t s_turbo = 0;

// The frames the ring can hold: [oldest, count).
uint64_t ring_count() { return host_frame_count; }
// Stays at 0 until the ring has filled once; without the comparison the unsigned subtraction would
// wrap.
uint64_t ring_oldest() {
  uint64_t count = ring_count();
  return count >= DBG_FRAME_HISTORY ? count - DBG_FRAME_HISTORY : 0;
}
// The signed comparison comes first and rejects negative frames, so the cast to unsigned on the
// right sees only values of zero or more.
bool in_window(int64_t frame) { return frame >= (int64_t)ring_oldest() && (uint64_t)frame < ring_count(); }

// The record of a frame when its slot really holds that frame. A frame counted
// while FMV quiet was on leaves its slot with an older record (or none: a slot
// never written is all zeros, without the recorder's function text).
const FrameRecord* held_record(int64_t frame) {
  const FrameRecord* ring = dbg_frame_history();
  if (!ring || frame < 0 || !in_window(frame)) return nullptr;
  const FrameRecord& r = ring[(uint64_t)frame % DBG_FRAME_HISTORY];
  // The text check matters for frame 0: a slot that was never written also has frame 0, so
  // comparing numbers alone would accept it.
  if (r.frame != (uint32_t)frame || r.last_func[0] == 0) return nullptr;
  return &r;
}

// start/end of the two range readers; 0 with the error replied.
int range_args(int id, const char* req, int32_t* start, int32_t* end) {
  *start = dbg_arg_int(req, "start", -1);
  *end = dbg_arg_int(req, "end", -1);
  if (*start < 0 || *end < 0) {
    dbg_reply_error(id, "missing start/end");
    return 0;
  }
  // The difference is taken in 64 bits. Both ends are included, so 0 to 199 is 200 frames and
  // passes, while 0 to 200 is refused. An end below start also passes and gives an empty list.
  if ((int64_t)*end - *start >= 200) {
    dbg_reply_error(id, "max 200 frames per request");
    return 0;
  }
  return 1;
}
}  // namespace

int dbg_dirty_break_check(uint32_t target, const CpuContext* cpu) {
  // The range is half-open: lo itself trips the break, hi does not.
  if (!s_break.active || target < s_break.lo || target >= s_break.hi) return 0;
  // Only the active flag is dropped; the range stays, so cmd_dirty_break_state can still show what
  // was hit and where.
  s_break.active = false;  // fires once
  s_break.hits++;
  s_break.target = target;
  // Index 31 is the MIPS return address, 4 to 7 are the argument registers and 29 is the stack
  // pointer. Without a cpu they are recorded as 0.
  s_break.ra = cpu ? cpu->gpr[31] : 0;
  s_break.a0 = cpu ? cpu->gpr[4] : 0;
  s_break.a1 = cpu ? cpu->gpr[5] : 0;
  s_break.a2 = cpu ? cpu->gpr[6] : 0;
  s_break.a3 = cpu ? cpu->gpr[7] : 0;
  s_break.sp = cpu ? cpu->gpr[29] : 0;
  s_break.frame = (uint32_t)host_frame_count;
  return 1;
}

void cmd_turbo(int id, const char* req) {
  int32_t v = dbg_arg_int(req, "enabled", -1);
  // A negative value counts as absent, so "on" is tried next. Other values are reduced to 0 or 1
  // below.
  if (v < 0) v = dbg_arg_int(req, "on", -1);
  if (v < 0) {
    dbg_reply_error(id, "missing enabled");
    return;
  }
  s_turbo = v != 0;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, (int)s_turbo);
}

void cmd_turbo_state(int id, const char*) { dbg_replyf("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, (int)s_turbo); }

void cmd_dirty_break_range(int id, const char* req) {
  char lo_text[32], hi_text[32];
  if (!dbg_get_arg(req, "lo", lo_text, sizeof lo_text)) {
    dbg_reply_error(id, "missing lo");
    return;
  }
  if (!dbg_get_arg(req, "hi", hi_text, sizeof hi_text)) {
    dbg_reply_error(id, "missing hi");
    return;
  }
  const uint32_t lo = dbg_parse_hex_arg(lo_text), hi = dbg_parse_hex_arg(hi_text);
  if (lo >= hi) {
    dbg_reply_error(id, "invalid range");
    return;
  }
  // The hit count survives re-arming, while the registers, target and frame of the previous hit
  // are wiped to zero.
  const uint64_t hits = s_break.hits;
  s_break = {};
  s_break.hits = hits;
  s_break.lo = lo;
  s_break.hi = hi;
  s_break.active = true;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void cmd_dirty_break_clear(int id, const char*) {
  // Disarms without erasing: the range, the hit count and the last recorded hit remain readable.
  s_break.active = false;
  dbg_replyf("{\"id\":%d,\"ok\":true}", id);
}

void cmd_dirty_break_state(int id, const char*) {
  const DirtyBreak& b = s_break;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%llu,\"target\":\"0x%08X\","
             "\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\","
             "\"frame\":%u,\"paused\":false}",
             id, b.active ? "true" : "false", b.lo, b.hi, (unsigned long long)b.hits, b.target, b.ra, b.a0, b.a1, b.a2,
             b.a3, b.sp, b.frame);
}

void cmd_history(int id, const char*) {
  // An empty ring reports oldest 0 and newest 0, the same as a ring with just frame 0, so a client
  // has to look at "count" to tell them apart.
  const uint64_t count = ring_count();
  dbg_replyf("{\"id\":%d,\"ok\":true,\"count\":%llu,\"oldest\":%llu,\"newest\":%llu}", id, (unsigned long long)count,
             (unsigned long long)ring_oldest(), (unsigned long long)(count ? count - 1 : 0));
}

void cmd_get_frame(int id, const char* req) {
  const int32_t frame = dbg_arg_int(req, "frame", -1);
  if (frame < 0) {
    dbg_reply_error(id, "missing frame");
    return;
  }
  const FrameRecord* ring = dbg_frame_history();
  // Checked apart from held_record to give two different errors: this one for a frame outside the
  // window, the next for one inside it whose slot holds another record.
  if (!ring || !in_window(frame)) {
    dbg_reply_error(id, "frame not in buffer");
    return;
  }
  const FrameRecord* r = held_record(frame);
  if (!r) {
    dbg_reply_error(id, "frame record mismatch");
    return;
  }
  DbgLine b;
  if (!dbg_line_open(&b, 8192)) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  dbg_line_add(&b,
               "{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%d,\"cop0_sr\":\"0x%08X\","
               "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
               "\"display\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"disabled\":%d},\"pad_buttons\":\"0x%04X\","
               "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
               "\"last_func\":\"%s\",\"gpr\":[",
               id, r->frame, r->verify, r->diff_count, r->sr, r->cause, r->epc, r->i_stat, r->i_mask, r->disp_x,
               r->disp_y, r->disp_w, r->disp_h, r->display_disabled, r->pad, r->sio_stat, r->sio_ctrl,
               r->dispatch_count, (unsigned long long)r->total_dispatches, r->last_func);
  for (int i = 0; i < 32; i++) dbg_line_add(&b, "%s\"0x%08X\"", i ? "," : "", r->gpr[i]);
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}

void cmd_frame_range(int id, const char* req) {
  int32_t start, end;
  if (!range_args(id, req, &start, &end)) return;
  DbgLine b;
  // Room for 200 frames, the most range_args lets through, at 256 bytes each plus 256 for the
  // frame around them.
  if (!dbg_line_open(&b, 51456)) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"frames\":[", id);
  // A 64-bit counter is needed because end may be the largest int32_t, where a 32-bit f++ would
  // overflow.
  for (int64_t f = start; f <= end; f++) {
    const FrameRecord* r = held_record(f);
    const char* sep = f > start ? "," : "";
    if (r)
      dbg_line_add(&b, "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}", sep,
                   r->frame, r->verify, r->sr, r->i_stat, r->pad);
    else
      dbg_line_add(&b, "%s{\"frame\":%d,\"available\":false}", sep, (int)f);
  }
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}

void cmd_frame_timeseries(int id, const char* req) {
  int32_t start, end;
  if (!range_args(id, req, &start, &end)) return;
  DbgLine b;
  // The same sum with 320 bytes a frame: 200 * 320 + 256. A frame without a record is written as
  // null, so element i still stands for frame start + i.
  if (!dbg_line_open(&b, 64256)) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"ts\":[", id);
  for (int64_t f = start; f <= end; f++) {
    const FrameRecord* r = held_record(f);
    const char* sep = f > start ? "," : "";
    if (r)
      dbg_line_add(&b,
                   "%s{\"f\":%u,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\",\"pad\":\"0x%04X\","
                   "\"dc\":%u}",
                   sep, r->frame, r->verify, r->sr, r->i_stat, r->i_mask, r->pad, r->dispatch_count);
    else
      dbg_line_add(&b, "%snull", sep);
  }
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}

void cmd_first_failure(int id, const char*) {
  // Walks from oldest to newest, so the first match is the earliest failure still held. Frames
  // without a valid record are skipped and not counted as failures.
  for (uint64_t f = ring_oldest(); f < ring_count(); f++) {
    const FrameRecord* r = held_record((int64_t)f);
    // Only a verify value of exactly 0 is a failure.
    if (r && r->verify == 0) {
      dbg_replyf("{\"id\":%d,\"ok\":true,\"frame\":%u,\"diff_count\":%d}", id, r->frame, r->diff_count);
      return;
    }
  }
  // Finding nothing is still a success: "ok" is true and frame is -1.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

void cmd_read_frame_ram(int id, const char* req) {
  const int32_t frame = dbg_arg_int(req, "frame", -1);
  if (frame < 0) {
    dbg_reply_error(id, "missing frame");
    return;
  }
  const FrameRecord* ring = dbg_frame_history();
  if (!ring) {
    dbg_reply_error(id, "ring buffer not allocated");
    return;
  }
  char addr_text[32];
  if (!dbg_get_arg(req, "addr", addr_text, sizeof addr_text)) {
    dbg_reply_error(id, "missing addr");
    return;
  }
  const uint32_t addr = dbg_parse_hex_arg(addr_text);
  int32_t len = dbg_arg_int(req, "len", 1);
  // The clamp to 1..128 matches the 128 bytes of a snapshot region and bounds the hex buffer
  // below.
  if (len < 1) len = 1;
  if (len > 128) len = 128;
  if (!in_window(frame)) {
    dbg_reply_error(id, "frame not in buffer");
    return;
  }
  // The slot may hold an older frame (counted under FMV quiet): its bytes are
  // not this frame's, so they are refused rather than returned.
  const FrameRecord* r = held_record(frame);
  if (!r) {
    dbg_reply_error(id, "frame record mismatch");
    return;
  }
  for (int s = 0; s < 4; s++) {
    // The address comes from the record itself, so the slots that cmd_set_snapshot changes play no
    // part in this lookup.
    const uint32_t base = r->snap_addr[s];
    // The whole span must lie in one region. With base 0x80010000 and addr 0x80010070, len 16 ends
    // exactly at the limit and is accepted, while 17 is not. The sums are 64-bit so that a high
    // address cannot wrap around. A base of 0 marks an unused region.
    if (!base || base > addr || (uint64_t)addr + (uint32_t)len > (uint64_t)base + 128) continue;
    char hex[2 * 128 + 1];
    // Each call writes two digits and a terminator, which the next byte's digits overwrite.
    for (int32_t i = 0; i < len; i++) snprintf(hex + 2 * i, 3, "%02x", r->snap_bytes[s][addr - base + i]);
    hex[2 * len] = 0;
    dbg_replyf("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"%s\"}", id, frame, addr,
               len, hex);
    return;
  }
  dbg_reply_error(id, "address not in any snapshot region for this frame");
}

void cmd_set_snapshot(int id, const char* req) {
  const int32_t slot = dbg_arg_int(req, "slot", -1);
  if (slot < 0 || slot > 3) {
    dbg_reply_error(id, "invalid slot (0-3)");
    return;
  }
  char addr_text[32];
  if (!dbg_get_arg(req, "addr", addr_text, sizeof addr_text)) {
    dbg_reply_error(id, "missing addr");
    return;
  }
  const uint32_t addr = dbg_parse_hex_arg(addr_text);
  DbgSnapSlot& s = dbg_snapshot_slots()[slot];
  s.addr = addr;
  // Address 0 switches the slot off, so no separate command is needed for that.
  s.active = addr != 0;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
}

void cmd_get_snapshots(int id, const char*) {
  // Exactly four slots are listed, matching the 0 to 3 that cmd_set_snapshot accepts.
  const DbgSnapSlot* s = dbg_snapshot_slots();
  dbg_replyf("{\"id\":%d,\"ok\":true,\"snapshots\":[{\"slot\":0,\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":1,\"addr\":"
             "\"0x%08X\",\"active\":%d},{\"slot\":2,\"addr\":\"0x%08X\",\"active\":%d},{\"slot\":3,\"addr\":\"0x%08X\","
             "\"active\":%d}]}",
             id, s[0].addr, s[0].active, s[1].addr, s[1].active, s[2].addr, s[2].active, s[3].addr, s[3].active);
}
