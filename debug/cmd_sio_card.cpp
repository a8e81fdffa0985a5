// Serial-port interrupt trace, card hand-off events, card read summaries,
// card data writes, the port's counters and its pacing record.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/cmd_handlers.h"
#include "debug/dbg.h"
#include "debug/dbg_internal.h"
#include "sio/pad_state.h"
#include "sio/sio.h"
#include "sio/sio_diag.h"

namespace {
// Raises anything below 2 to 1 and caps the rest at hi, so a request can't ask for zero entries.
// With hi at 4096, -5 gives 1, 64 stays 64 and 9000 gives 4096. Callers cast the result to
// unsigned, which works because no negative value gets through.
int32_t clamp_count(int32_t v, int32_t hi) { return v < 2 ? 1 : v > hi ? hi : v; }

const char* irq_source_name(uint8_t src) { return src == 1 ? "card" : src == 2 ? "pad" : "unknown"; }

// Adds one complete JSON object with no separator. The dump and window commands skip filtered
// entries, so only they know whether a comma is due. Some keys differ from their fields: slot is
// port, mc_state is card_state, sr is guest_sr and in_exc is irq_marker.
void irq_entry_json(const SioIrqEntry& e) {
  dbg_piece_add("{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,"
                "\"active_device\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
                "\"sr\":\"0x%08X\",\"in_exc\":%u,\"counter_7514\":%u,\"i_stat_before\":\"0x%08X\","
                "\"i_stat_after\":\"0x%08X\",\"i_mask\":\"0x%08X\"}",
                e.seq, irq_source_name(e.src), e.port, e.delay, e.byte_seq, e.card_state, e.device, e.ctrl, e.func,
                e.pc, e.guest_sr, e.irq_marker, e.guest_7514, e.i_stat_before, e.i_stat_after, e.i_mask);
}

// The bound comes from the table itself, so a name added at the end widens the accepted range
// without another edit. Kinds 6 and above read "?", the same as kind 0.
const char* handoff_kind_name(uint8_t kind) {
  static const char* const names[] = {"?", "probe_abort", "b7_set", "b7_clear", "tx", "card_ack"};
  return kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

// Keeps a hand-built line inside its buffer: appends stop once `limit` is reached.
struct Text {
  char* data;
  // cap is the buffer size and len the text length without its terminator. add never looks at
  // limit: it is a softer mark that the caller's loop must test before it starts another entry.
  size_t cap, len, limit;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len + 1 >= cap) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(data + len, cap - len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what fitted, so a cut piece pins len at cap - 1
    // and later calls return at once. With cap 16384, len 16380 and a 10-character piece, 3
    // characters are stored and len becomes 16383. A negative result leaves len unchanged.
    if (n > 0) len = len + (size_t)n < cap ? len + (size_t)n : cap - 1;
  }
};
}  // namespace

void cmd_sio_irq_dump(int id, const char* req) {
  const SioIrqEntry* ring = nullptr;
  uint32_t total = sio_irq_trace_ring(&ring, nullptr);
  uint32_t count = (uint32_t)clamp_count(dbg_arg_int(req, "count", 64), (int32_t)SIO_IRQ_TRACE_ENTRIES);
  int32_t src = dbg_arg_int(req, "src", -1);
  uint32_t live = total < SIO_IRQ_TRACE_ENTRIES ? total : SIO_IRQ_TRACE_ENTRIES;
  // The newest n entries are chosen before the source filter is applied. With a filter, "shown" is
  // therefore the number examined and "emitted" the number listed, which can be smaller.
  uint32_t n = count < live ? count : live;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%u,\"shown\":%d,\"src_filter\":%d,\"entries\":[", id, total, (int)n,
                src);
  int emitted = 0;
  // Sequence numbers start at 1, so entry seq sits in slot seq - 1 modulo the ring size. With
  // total 10 and n 3, the loop reads seq 8, 9 and 10 from slots 7, 8 and 9, oldest first.
  for (uint32_t seq = total - n + 1, k = 0; k < n; seq++, k++) {
    const SioIrqEntry& e = ring[(seq - 1) % SIO_IRQ_TRACE_ENTRIES];
    if (src >= 0 && e.src != (uint32_t)src) continue;
    // The comma depends on entries already written, not on k, because the first entries may have
    // been filtered out.
    if (emitted++) dbg_piece_add(",");
    irq_entry_json(e);
  }
  dbg_piece_add("],\"emitted\":%d}", emitted);
  dbg_piece_send();
}

void cmd_sio_irq_window(int id, const char* req) {
  int32_t want = dbg_arg_int(req, "byte_seq", -1);
  if (want < 0) return dbg_reply_error(id, "missing byte_seq");
  int32_t before = dbg_arg_int(req, "before", 8), after = dbg_arg_int(req, "after", 16);
  int32_t src = dbg_arg_int(req, "src", -1);
  // A negative before or after counts as 0, which narrows that side of the window to the requested
  // byte itself.
  uint32_t b = before > 0 ? (uint32_t)before : 0, a = after > 0 ? (uint32_t)after : 0;
  uint32_t at = (uint32_t)want;
  const SioIrqEntry* ring = nullptr;
  uint32_t total = sio_irq_trace_ring(&ring, nullptr);
  uint32_t avail = total < SIO_IRQ_TRACE_ENTRIES ? total : SIO_IRQ_TRACE_ENTRIES;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%u,\"available\":%u,\"byte_seq\":%d,\"src_filter\":%d,\"entries\":[",
                id, total, avail, want, src);
  int emitted = 0;
  uint64_t hi = (uint64_t)at + a;
  // k is the distance back from the end of the ring, so the scan runs from the oldest held entry
  // to the newest. The whole ring is searched because the match is on byte_seq, not on an entry's
  // position. An empty ring gives k = 0 and no pass.
  for (uint32_t k = avail; k >= 1; k--) {
    const SioIrqEntry& e = ring[(total - k) % SIO_IRQ_TRACE_ENTRIES];
    // Both ends are inclusive: byte_seq 100 with the defaults 8 and 16 lists 92 to 116. The at > b
    // test guards the unsigned subtraction; byte 3 with before 8 would wrap to a huge lower bound
    // and reject nearly everything.
    if (at > b && e.byte_seq < at - b) continue;
    if (e.byte_seq > hi) continue;
    if (src >= 0 && e.src != (uint32_t)src) continue;
    if (emitted++) dbg_piece_add(",");
    irq_entry_json(e);
  }
  dbg_piece_add("],\"emitted\":%d}", emitted);
  dbg_piece_send();
}

void cmd_card_handoff(int id, const char* req) {
  int32_t count = dbg_arg_int(req, "count", 64);
  uint32_t index = 0, total = 0;
  const SioHandoffEntry* ring = sio_card_handoff_ring(&index, &total);
  // Held in 64 signed bits so that a negative count and an unsigned total compare correctly.
  // Unlike the commands that use clamp_count, a count of 0 or less is accepted here and gives an
  // empty list.
  int64_t n = count;
  if (n > total) n = total;
  if (n > SIO_HANDOFF_ENTRIES) n = SIO_HANDOFF_ENTRIES;
  if (n < 0) n = 0;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%d,\"count\":%d,\"entries\":[", id,
                sio_card_handoff_armed(), (int)total, (int)n);
  for (int64_t k = 0; k < n; k++) {
    // Reads the n slots that end just before index, oldest first. Adding the ring size first keeps
    // the dividend from going negative: with index 2 and n 5 the slots are size - 3, size - 2,
    // size - 1, 0 and 1.
    const SioHandoffEntry& e = ring[(SIO_HANDOFF_ENTRIES + index - n + k) % SIO_HANDOFF_ENTRIES];
    if (k) dbg_piece_add(",");
    dbg_piece_add("{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
                  "\"ctrl\":\"0x%04X\",\"stat\":\"0x%04X\",\"card_state\":%u,\"cyc\":%llu}",
                  handoff_kind_name(e.kind), e.byte, e.imask, e.pc, e.func, e.ctrl, e.stat, e.card_state,
                  (unsigned long long)e.cycle);
  }
  dbg_piece_add("]}");
  dbg_piece_send();
}

void cmd_card_read_summary(int id, const char*) {
  const MemcardReadSummary* s = nullptr;
  uint32_t count = memcard_read_summary(&s);
  char buf[16384];
  // The mark at 15871 leaves 513 of the 16384 bytes for an entry begun right at it, the closing
  // brackets and the terminator.
  Text t{buf, sizeof buf, 0, 15871};
  buf[0] = 0;
  t.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"cap\":%d,\"entries\":[", id, count, (int)MEMCARD_READ_SUMMARY_MAX);
  // When the text passes the mark the list ends early, while "count" has already been written with
  // the full number. A reader must count the entries it receives.
  for (uint32_t i = 0; i < count && t.len <= t.limit; i++) {
    char peek[33];
    // Each call writes two digits and a terminator, which the next pair overwrites. The last
    // terminator lands in peek[32], the 33rd byte.
    for (int k = 0; k < 16; k++) snprintf(peek + 2 * k, 3, "%02X", s[i].data[k]);
    t.add("%s{\"seq\":%llu,\"cyc\":%llu,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
          "\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
          "\"data_peek\":\"%s\"}",
          i ? "," : "", (unsigned long long)s[i].seq, (unsigned long long)s[i].cycle, s[i].slot, s[i].command,
          s[i].sector, s[i].checksum, s[i].data_index, s[i].func, s[i].last_store_pc, s[i].spare, peek);
  }
  t.add("]}");
  dbg_reply_append(buf);
}

void cmd_card_read_summary_reset(int id, const char*) {
  memcard_read_summary_clear();
  dbg_reply_ok(id);
}

void cmd_card_data_writes(int id, const char* req) {
  uint32_t count = (uint32_t)clamp_count(dbg_arg_int(req, "count", 256), (int32_t)MEMCARD_DATA_WRITE_ENTRIES);
  uint64_t total = 0;
  uint32_t index = 0, avail = 0;
  const MemcardDataWrite* ring = memcard_data_writes(&total, &index, &avail);
  uint32_t n = count < avail ? count : avail;
  DbgLine line;
  if (!dbg_line_open(&line, 65536)) return dbg_reply_error(id, "alloc failed");
  dbg_line_add(&line, "{\"id\":%d,\"ok\":true,\"total_seq\":%llu,\"avail\":%u,\"count\":%d,\"entries\":[", id,
               (unsigned long long)total, avail, (int)n);
  // An entry may start only below 65024, which leaves over 512 of the 65536 bytes requested for
  // that entry and the closing text. As the header is written first, "count" can exceed the
  // entries listed.
  for (uint32_t k = 0; k < n && line.len < 65024; k++) {
    // The ring size is added before n is taken away, so the unsigned index doesn't drop below
    // zero. With index 0 and n 3, the last three slots are read in order.
    const MemcardDataWrite& w =
        ring[(index + MEMCARD_DATA_WRITE_ENTRIES - n + k) % MEMCARD_DATA_WRITE_ENTRIES];
    dbg_line_add(&line,
                 "%s{\"seq\":%llu,\"cyc\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,\"mc_state\":%u,"
                 "\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
                 k ? "," : "", (unsigned long long)w.seq, (unsigned long long)w.cycle, w.addr, w.value, w.width,
                 w.card_state, w.card_index, w.slot, w.store_pc, w.func);
  }
  dbg_line_add(&line, "]}");
  dbg_line_send(&line);
}

void cmd_card_data_writes_reset(int id, const char*) {
  memcard_data_writes_clear();
  dbg_reply_ok(id);
}

void cmd_sio_arm_audit(int id, const char*) {
  SioArmAudit a;
  sio_arm_audit_snapshot(&a);
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%d,\"by_device\":{", id,
                a.countdown_after_last_card);
  // The order must match the index into a.kind. It isn't the numbering cmd_pace_state uses, where
  // 0 is none, 1 is card and 2 is pad.
  static const char* const names[] = {"card", "pad", "none"};
  for (int k = 0; k < 3; k++) {
    const SioTxKindStats& s = a.kind[k];
    if (k) dbg_piece_add(",");
    dbg_piece_add("\"%s\":{\"tx_total\":%u,\"armed\":%u,\"no_ack\":%u,\"no_ackirqen\":%u,\"ctrl_last\":\"0x%04X\","
                  "\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
                  names[k], s.tx_total, s.armed, s.no_ack, s.no_ackirqen, s.ctrl_last, s.stat_pre_last,
                  s.stat_post_last);
  }
  dbg_piece_add("}}");
  dbg_piece_send();
}

void cmd_pace_state(int id, const char*) {
  SioPaceSnapshot p;
  sio_pace_snapshot(&p);
  const char* owner = p.device_kind == 0 ? "none" : p.device_kind == 1 ? "card" : p.device_kind == 2 ? "pad" : "unknown";
  // timing_active is read straight from g_sio, while the other figures come from the snapshot
  // taken above. The two cross-device keys are sent as a constant 0, so they carry no measurement.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%llu,\"timing_active\":%d,"
             "\"shift_active\":%llu,\"shift_remaining\":%llu,\"tx_buffered\":%llu,\"ack_active\":%llu,"
             "\"ack_remaining\":%llu,\"bus_owner\":\"%s\",\"bus_byte_index\":%llu,\"tx_writes_buffered\":%llu,"
             "\"tx_writes_dropped_busy\":%llu,\"tx_writes_dropped_cross_device\":%llu,\"tx_buffer_promoted\":%llu,"
             "\"tx_buffer_promoted_during_card\":%llu,\"pad_byte_processed_in_card_data\":%llu,"
             "\"cross_device_pad_during_card\":%llu}",
             id, p.model ? "cycle_paced" : "access_legacy", (unsigned long long)p.quantum, g_sio.pacing_active,
             (unsigned long long)p.transfer_active, (unsigned long long)p.transfer_countdown,
             (unsigned long long)p.queued, (unsigned long long)p.ack_pending, (unsigned long long)p.ack_countdown,
             owner, (unsigned long long)p.selection_bytes, (unsigned long long)p.queued_count,
             (unsigned long long)p.dropped_count, 0ull, (unsigned long long)p.queued_started,
             (unsigned long long)p.queued_started_in_card, (unsigned long long)p.pad_during_card_read, 0ull);
}

void cmd_sio_state(int id, const char*) {
  SioCardCounters c;
  sio_card_counters(&c);
  // The mc_ and tx_ counters come from the copy in c, except mc_max_state, which has its own call
  // like the register values. The buttons are those of pad 0 only.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\","
             "\"pad_buttons\":\"0x%04X\",\"mc_probes\":%d,\"mc_acks\":%d,\"mc_cmds\":%d,\"mc_reads\":%d,"
             "\"mc_read_done\":%d,\"mc_last_caller\":\"0x%08X\",\"mc_aborts\":%d,\"mc_abort_state\":%d,"
             "\"mc_abort_ctrl\":\"0x%04X\",\"mc_max_state\":%d,\"tx_writes\":%d,\"tx_gated\":%d,"
             "\"last_ctrl_on_tx\":\"0x%04X\"}",
             id, sio_stat(), sio_ctrl(), sio_rx_data(), pad_buttons(0), (int)c.probes, (int)c.acks, (int)c.cmds,
             (int)c.reads, (int)c.read_done, c.last_caller, (int)c.aborts, (int)c.abort_state, c.abort_ctrl,
             (int)sio_mc_max_state(), (int)c.tx_writes, (int)c.tx_gated, c.last_ctrl_on_tx);
}
