// The MDEC decoder's registers and counters. Its event trace has no recorder
// in this system: the trace commands answer empty.
#include <cstdint>
#include <cstdlib>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "cdrom/cdrom.h"
#include "runtime/bus/mdec.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/irq_diag.h"
#include "sio/pad_state.h"

namespace {
// Set through dbg_set_fmv_source. While it is null, cmd_fmv_state still answers, with the settings
// at their initial values.
DbgFmvSource s_fmv_source = nullptr;
}  // namespace

// One source is held at a time: a later call replaces the earlier one, and null removes it.
void dbg_set_fmv_source(DbgFmvSource fn) { s_fmv_source = fn; }

void cmd_fmv_state(int id, const char*) {
  // The settings are initialised before the source is asked, so the reply never prints
  // indeterminate values when none is set.
  DbgFmvSettings fmv{};
  if (s_fmv_source) s_fmv_source(&fmv);
  char path[1024];
  // The path is escaped because a quote or backslash in it would end the JSON string early. A null
  // path is shown as the text (null).
  dbg_json_escape(fmv.config_path ? fmv.config_path : "(null)", path, sizeof path);
  // This counter comes from the exception statistics and becomes cd_irq_delivered. The drive's own
  // count, cd_dataready_fires, stands beside it, so the two can be compared.
  const uint64_t cdrom = g_exc_stats.cdrom_deliveries;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"config_path\":\"%s\",\"auto_skip_fmv\":%d,\"fmv_skip_no_xa_hold\":%d,"
             "\"fmv_skip_total_table\":\"0x%08X\",\"fmv_skip_movie_id\":\"0x%08X\",\"mdec_decode_count\":%u,"
             "\"mdec_decode_macroblocks\":%u,\"mdec_dma_out_words\":%u,\"xa_stream_active\":%d,"
             "\"cd_dataready_fires\":%llu,\"cd_irq_delivered\":%llu,\"pad1\":\"0x%04X\"}",
             id, path, fmv.auto_skip, fmv.no_xa_hold, fmv.total_table, fmv.movie_id, mdec_decode_count(),
             g_mdec.decode_macroblocks, g_mdec.dma_out_words, cdrom_xa_stream_active() ? 1 : 0,
             (unsigned long long)cdrom_dataready_fires(), (unsigned long long)cdrom, pad1_buttons());
}

void cmd_mdec_state(int id, const char*) {
  // A reference, not a copy: the fields are read from the live decoder state as the reply is
  // formatted. The narrower fields are cast to unsigned to match %u.
  const MdecState& m = g_mdec;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"command\":\"0x%08X\",\"expected_halfwords\":%u,\"input_count\":%u,"
             "\"output_size\":%u,\"output_pos\":%u,\"output_depth\":%u,\"output_signed\":%u,\"output_bit15\":%u,"
             "\"busy\":%u,\"input_full\":%u,\"enable_dma_in\":%u,\"enable_dma_out\":%u,\"last_status\":\"0x%08X\","
             "\"decode_macroblocks\":%u,\"decode_blocks\":%u,\"decode_stop_reason\":%u,\"decode_input_pos\":%u,"
             "\"decode_input_end\":%u,\"dma_in_words\":%u,\"dma_out_words\":%u,\"dma_read_underflows\":%u,"
             "\"trace_total\":0}",
             id, m.command, m.expected_halfwords, m.input_count, m.output_size, m.output_pos, (unsigned)m.output_depth,
             (unsigned)m.output_signed, (unsigned)m.output_bit15, (unsigned)m.busy, (unsigned)m.input_full,
             (unsigned)m.enable_dma_in, (unsigned)m.enable_dma_out, m.last_status, m.decode_macroblocks,
             m.decode_blocks, m.decode_stop_reason, m.decode_input_pos, m.decode_input_end, m.dma_in_words,
             m.dma_out_words, m.dma_read_underflows);
}

// The trace is empty (total 0): the window is echoed after clamping and no
// entry buffer is sized from the request's count.
void cmd_mdec_trace(int id, const char* req) {
  // With a total of 0, the default for seq_hi is 0 too, and the clamp below brings any larger
  // request down to it.
  const uint64_t total = 0;
  char text[32];
  // Base 0 accepts decimal as well as 0x-prefixed numbers, while a leading zero means octal. Text
  // that is no number gives 0.
  unsigned long long seq_lo = dbg_get_arg(req, "seq_lo", text, sizeof text) ? strtoull(text, nullptr, 0) : 0;
  unsigned long long seq_hi = dbg_get_arg(req, "seq_hi", text, sizeof text) ? strtoull(text, nullptr, 0) : total;
  if (seq_hi > total) seq_hi = total;
  // The bounds are echoed as numbers in decimal, whatever base they were sent in; seq_lo comes
  // back as it was parsed.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":%llu,\"seq_hi\":%llu,\"entries\":[],"
             "\"emitted\":0}",
             id, seq_lo, seq_hi);
}

// There is nothing to clear, so the command only acknowledges and clients can send it without
// special handling.
void cmd_mdec_trace_clear(int id, const char*) { dbg_replyf("{\"id\":%d,\"ok\":true}", id); }
