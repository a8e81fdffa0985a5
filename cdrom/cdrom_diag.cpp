// The CD-ROM's register trace and command history rings.
#include "cdrom/cdrom_diag.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

#include "app/host_hooks.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_state.h"
#include "cdrom/disc_interface.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/bus/vblank.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/translated_runtime.h"

namespace {
// One entry is one cache line: the writer streams whole lines past the cache.
static_assert(sizeof(CdromTraceEntry) == 64, "a trace entry fills one cache line");
alignas(64) CdromTraceEntry s_trace[CDROM_TRACE_ENTRIES];
alignas(64) CdromTraceEntry s_trace_recent[2];  // the two newest, by seq & 1
uint64_t s_trace_count;
CdromCommandRecord s_commands[CDROM_COMMAND_HISTORY_ENTRIES];
uint64_t s_command_count;

uint32_t cycles_until(uint64_t due, uint64_t now) {
  if (!due || due <= now) return 0;
  uint64_t d = due - now;
  return d > 0x7FFFFFFF ? 0x7FFFFFFFu : (uint32_t)d;
}
}  // namespace

// Runs of one-byte fields the trace copies at once; the entry lists them in
// the same order.
#define CDROM_RUN(a, b, n) static_assert(offsetof(CdromState, b) == offsetof(CdromState, a) + (n), #a " run")
CDROM_RUN(index, request, 1);
CDROM_RUN(index, irq_enable, 2);
CDROM_RUN(index, irq_flags, 3);
CDROM_RUN(status, mode, 1);
CDROM_RUN(pending_cmd, pending, 1);
CDROM_RUN(reading, read_cmd, 1);
#undef CDROM_RUN
static_assert(sizeof(bool) == 1, "bool fields are copied as bytes");

static_assert(sizeof(CdromTraceEntry) == 64 && offsetof(CdromTraceEntry, kind) == 32 &&
                  offsetof(CdromTraceEntry, index) == 34 && offsetof(CdromTraceEntry, pending_cmd) == 40 &&
                  offsetof(CdromTraceEntry, param_count) == 44 && offsetof(CdromTraceEntry, read_pos) == 48,
              "the trace writer packs the entry's four 16-byte rows in this layout");

namespace {
// An entry's four rows, put together in registers; the running number goes
// into row 0 as it is written.
struct TraceRows {
  __m128i row0, row1, row2, row3;
};

inline TraceRows trace_rows(uint8_t kind, uint32_t addr, uint32_t val, uint8_t w, uint64_t now) {
  const CdromState& c = g_cdrom;
  const CdromSectorBuffer& b = c.buffers[c.read_buffer];
  uint32_t regs, status_mode;
  uint16_t pending, reading;
  memcpy(&regs, &c.index, 4);         // index, request, irq_enable, irq_flags
  memcpy(&status_mode, &c.status, 2);  // status, mode
  status_mode &= 0xFFFFu;
  memcpy(&pending, &c.pending_cmd, 2);  // pending_cmd, pending
  memcpy(&reading, &c.reading, 2);      // reading, read_cmd
  const uint64_t row2_lo = (uint64_t)kind | (uint64_t)w << 8 | (uint64_t)regs << 16 | (uint64_t)status_mode << 48;
  // The last byte (unused) is 0: whether the buffer holds unread data follows from read_pos and size.
  const uint64_t row2_hi = (uint64_t)pending | (uint64_t)reading << 16 | (uint64_t)(uint8_t)c.param_count << 32 |
                           (uint64_t)(uint8_t)c.response_read_pos << 40 | (uint64_t)(uint8_t)c.response_length << 48;
  const uint32_t cycles_to_second = c.pending ? cycles_until(c.pending_due_cycle, now) : 0;
  TraceRows r;
  r.row0 = _mm_set_epi64x((int64_t)((uint64_t)val << 32 | addr), 0);
  // func is read directly: this runs for every register access.
  r.row1 = _mm_set_epi32((int)g_irq.i_stat, (int)(uint32_t)host_frame_count, (int)last_store_pc, (int)current_func);
  r.row2 = _mm_set_epi64x((int64_t)row2_hi, (int64_t)row2_lo);
  r.row3 = _mm_set_epi32(c.read_delay, (int)cycles_to_second, b.size, b.read_pos);
  return r;
}

// Streams one entry of a run of polls, numbered seq.
inline void trace_stream(const TraceRows& r, __m128i row3, uint64_t seq) {
  __m128i* dst = (__m128i*)&s_trace[seq % CDROM_TRACE_ENTRIES];
  _mm_stream_si128(dst + 0, _mm_or_si128(r.row0, _mm_cvtsi64_si128((int64_t)seq)));
  _mm_stream_si128(dst + 1, r.row1);
  _mm_stream_si128(dst + 2, r.row2);
  _mm_stream_si128(dst + 3, row3);
}

// Streams the entry to its slot (the 4 MiB ring would otherwise pull a line
// from memory for every poll, only to overwrite it whole) and keeps it among
// the two newest.
inline void trace_put(const TraceRows& r) {
  trace_stream(r, r.row3, s_trace_count);
  const __m128i row0 = _mm_or_si128(r.row0, _mm_cvtsi64_si128((int64_t)s_trace_count));
  __m128i* near = (__m128i*)&s_trace_recent[s_trace_count & 1];
  _mm_store_si128(near + 0, row0);
  _mm_store_si128(near + 1, r.row1);
  _mm_store_si128(near + 2, r.row2);
  _mm_store_si128(near + 3, r.row3);
  s_trace_count++;
}

// The entry's last row without the time to the pending second response, the
// one field that moves between identical polls, and that field put in.
inline __m128i row3_untimed(const TraceRows& r) { return _mm_and_si128(r.row3, _mm_set_epi32(-1, 0, -1, -1)); }
inline __m128i row3_at(__m128i untimed, uint64_t now) {
  return _mm_or_si128(untimed, _mm_slli_si128(_mm_cvtsi32_si128((int)cycles_until(g_cdrom.pending_due_cycle, now)), 8));
}

}  // namespace

// Written on every register access (millions a run). The entry is built in
// registers: an entry built in memory and read back as rows stalls on every
// access.
void cdrom_trace_event(uint8_t kind, uint32_t addr, uint32_t val, uint8_t w) {
  trace_put(trace_rows(kind, addr, val, w, sched_now_inline()));
}

void cdrom_trace_poll_passes(uint32_t read_addr, uint32_t read_val, int store, uint32_t store_val,
                             uint64_t first_read, uint32_t period, uint32_t lead, uint64_t passes) {
  const uint64_t per = store ? 2 : 1;
  // Entries that later ones of the same passes overwrite are only counted.
  uint64_t from = 0;
  if (passes * per > CDROM_TRACE_ENTRIES) {
    from = passes - CDROM_TRACE_ENTRIES / per;
    s_trace_count += from * per;
  }
  TraceRows wr = trace_rows('W', 0x1F801800u, store_val & 0xFF, 1, first_read - lead);
  TraceRows rd = trace_rows('R', read_addr, read_val, 1, first_read);
  const __m128i wr3 = row3_untimed(wr), rd3 = row3_untimed(rd);
  const bool timed = g_cdrom.pending;
  uint64_t seq = s_trace_count;
  for (uint64_t i = from; i < passes; i++) {
    const uint64_t at = first_read + i * period;
    if (store) trace_stream(wr, timed ? row3_at(wr3, at - lead) : wr.row3, seq++);
    trace_stream(rd, timed ? row3_at(rd3, at) : rd.row3, seq++);
  }
  // The two newest are the last two written; the ring's slots hold them too.
  s_trace_count = seq;
  _mm_sfence();
  for (uint64_t back = 0; back < 2 && back < seq; back++) {
    const uint64_t n = seq - 1 - back;
    s_trace_recent[n & 1] = s_trace[n % CDROM_TRACE_ENTRIES];
  }
}

// Readers get the ring through here: the fence orders the streamed entries
// before their loads.
uint64_t cdrom_trace_ring(const CdromTraceEntry** out) {
  _mm_sfence();
  if (out) *out = s_trace;
  return s_trace_count;
}

const CdromTraceEntry* cdrom_trace_recent(uint32_t back) {
  return s_trace_count > back ? &s_trace_recent[(s_trace_count - 1 - back) & 1] : nullptr;
}

void cdrom_trace_clear() {
  _mm_sfence();
  memset(s_trace, 0, sizeof s_trace);
  memset(s_trace_recent, 0, sizeof s_trace_recent);
  s_trace_count = 0;
}

void cdrom_command_history_add(uint8_t kind, uint8_t cmd, const uint8_t* params, int count) {
  const CdromState& c = g_cdrom;
  CdromCommandRecord* r = &s_commands[s_command_count % CDROM_COMMAND_HISTORY_ENTRIES];
  memset(r, 0, sizeof *r);
  r->seq = s_command_count++;
  r->cycle = sched_now();
  r->frame = (uint32_t)host_frame_count;
  r->func = current_func;
  r->pc = last_store_pc;
  r->i_stat = g_irq.i_stat;
  r->kind = kind;
  r->cmd = cmd;
  int n = count < 0 ? 0 : count > 16 ? 16 : count;
  r->param_count = (uint8_t)n;
  if (params && n) memcpy(r->params, params, (size_t)n);
  r->stat = c.status;
  r->request = c.request;
  r->irq_enable = c.irq_enable;
  r->irq_flag = c.irq_flags;
  r->mode = c.mode;
  r->setloc[0] = c.setloc_minute;
  r->setloc[1] = c.setloc_second;
  r->setloc[2] = c.setloc_frame;
  r->read_msf[0] = (uint8_t)c.read_minute;
  r->read_msf[1] = (uint8_t)c.read_second;
  r->read_msf[2] = (uint8_t)c.read_sector;
  r->read_cmd = c.read_cmd;
  r->reading = c.reading;
  r->pending_cmd = c.pending_cmd;
  r->pending = c.pending;
  r->queued_cmd = c.queued_cmd;
  r->queued = c.queued;
  int rn = c.response_length < 0 ? 0 : c.response_length > 16 ? 16 : c.response_length;
  r->response_count = (uint8_t)rn;
  memcpy(r->response, c.response_fifo, (size_t)rn);
}

uint64_t cdrom_command_history_ring(const CdromCommandRecord** out) {
  if (out) *out = s_commands;
  return s_command_count;
}

void cdrom_command_history_clear() {
  memset(s_commands, 0, sizeof s_commands);
  s_command_count = 0;
}

const char* cdrom_trace_kind_name(uint8_t kind) {
  switch (kind) {
    case 'N': return "init";
    case 'R': return "read";
    case 'W': return "write";
    case 'C': return "cmd";
    case 'X': return "xa_unsupported";
    case 'I': return "set_irq";
    case 'f': return "irq_masked";
    case 'F': return "fire_irq";
    case 'S': return "sector";
    case 's': return "sector_skip";
    case 'O': return "overwrite";
    case 'P': return "int1_lost";
    case 'A': return "xa_audio";
    case 'a': return "xa_skip";
    case 'd': return "cdda_sector";
    case 'D': return "dma";
    default: return nullptr;
  }
}

namespace {
// Bytes as two-digit hex joined by commas, "-" for none.
void hex_list(char* out, size_t size, const uint8_t* bytes, int count) {
  if (count <= 0) {
    std::snprintf(out, size, "-");
    return;
  }
  size_t at = 0;
  for (int i = 0; i < count && at + 4 < size; i++)
    at += (size_t)std::snprintf(out + at, size - at, "%s%02x", i ? "," : "", bytes[i]);
}
}  // namespace

void cdrom_rb_trace_command(const char* label, uint8_t cmd, const uint8_t* params, int count) {
  if (!netplay_session.rb_cd_trace) return;
  const CdromState& c = g_cdrom;
  const int n = count < 0 ? 0 : count > 16 ? 16 : count;
  const int rn = c.response_length < 0 ? 0 : c.response_length > 16 ? 16 : c.response_length;
  char ptext[64], rtext[64];
  hex_list(ptext, sizeof ptext, params, params ? n : 0);
  hex_list(rtext, sizeof rtext, c.response_fifo, rn);
  const uint64_t now = sched_now();
  int tracks = 0, td_lba = -1;
  if (cmd == CDROM_CMD_GETTN) tracks = c.disc ? (int)disc_toc_track_count(c.disc) : 0;
  if (cmd == CDROM_CMD_GETTD && n >= 1 && c.disc) {
    const uint8_t t = cdrom_bcd_to_int(params[0]);
    td_lba = t == 0 ? (int)disc_toc_leadout(c.disc) : (int)disc_toc_track_start(c.disc, t);
  }
  std::fprintf(stderr,
               "veldrun: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x rn=%d resp=%s "
               "irq_f=%02x mode=%02x reading=%d pend=%d/%d pend_cmd=%02x seek=%02d:%02d:%02d lba=%d "
               "rMSF=%02d:%02d:%02d tracks=%d td_lba=%d resim=%d\n",
               label ? label : "", netplay_session.sim_tick, (unsigned long long)now, vblank_frame_cycles(), cmd, n,
               ptext, c.status, rn, rtext, c.irq_flags, c.mode, c.reading ? 1 : 0, c.pending ? 1 : 0,
               c.pending ? (int)cycles_until(c.pending_due_cycle, now) : 0, c.pending ? c.pending_cmd : 0,
               c.setloc_minute, c.setloc_second, c.setloc_frame, c.setloc_lba, (int)c.read_minute,
               (int)c.read_second, (int)c.read_sector, tracks, td_lba, netplay_session.resimulating);
  std::fflush(stderr);
}

void cdrom_rb_trace_read_arm() {
  static int on = -1;
  if (on < 0) {
    const char* v = std::getenv("PSX_RB_CD_BISECT");
    on = v && *v && *v != '0';
  }
  if (!on) return;
  const CdromState& c = g_cdrom;
  const uint64_t now = sched_now();
  std::fprintf(stderr,
               "veldrun: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
               "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
               (unsigned long long)now, vblank_frame_cycles(), c.read_delay, c.mode, (int)c.speed_divisor,
               c.read_cmd, cdrom_msf_to_lba(c.read_minute, c.read_second, c.read_sector), (int)c.read_minute,
               (int)c.read_second, (int)c.read_sector, c.irq_flags, (int)cycles_until(c.irq_due_cycle, now));
  std::fflush(stderr);
}
