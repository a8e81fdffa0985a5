// The CD-ROM's register trace and command history rings.
#include "cdrom/cdrom_diag.h"

#include <cstddef>
#include <cstring>

#include "app/host_hooks.h"
#include "cdrom/cdrom_state.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"

namespace {
CdromTraceEntry s_trace[CDROM_TRACE_ENTRIES];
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

// Written on every register access (millions a run).
void cdrom_trace_event(uint8_t kind, uint32_t addr, uint32_t val, uint8_t w) {
  const CdromState& c = g_cdrom;
  CdromTraceEntry* e = &s_trace[s_trace_count % CDROM_TRACE_ENTRIES];
  const CdromSectorBuffer& b = c.buffers[c.read_buffer];
  e->seq = s_trace_count++;
  e->addr = addr;
  e->val = val;
  e->func = 0;  // the execution core is not linked with this library: no guest function or PC
  e->pc = 0;
  e->frame = (uint32_t)host_frame_count;
  e->i_stat = g_irq.i_stat;
  e->kind = kind;
  e->w = w;
  memcpy(&e->index, &c.index, 4);  // index, request, irq_enable, irq_flags
  memcpy(&e->status, &c.status, 2);  // status, mode
  memcpy(&e->pending_cmd, &c.pending_cmd, 2);  // pending_cmd, pending
  memcpy(&e->reading, &c.reading, 2);  // reading, read_cmd
  e->param_count = (uint8_t)c.param_count;
  e->response_read_pos = (uint8_t)c.response_read_pos;
  e->response_length = (uint8_t)c.response_length;
  e->has_data = b.size > 0 && b.read_pos < b.size;
  e->read_pos = b.read_pos;
  e->size = b.size;
  e->cycles_to_second = c.pending ? cycles_until(c.pending_due_cycle, sched_now_inline()) : 0;
  e->read_delay = c.read_delay;
}

uint64_t cdrom_trace_ring(const CdromTraceEntry** out) {
  if (out) *out = s_trace;
  return s_trace_count;
}

void cdrom_trace_clear() {
  memset(s_trace, 0, sizeof s_trace);
  s_trace_count = 0;
}

void cdrom_command_history_add(uint8_t kind, uint8_t cmd, const uint8_t* params, int count) {
  const CdromState& c = g_cdrom;
  CdromCommandRecord* r = &s_commands[s_command_count % CDROM_COMMAND_HISTORY_ENTRIES];
  memset(r, 0, sizeof *r);
  r->seq = s_command_count++;
  r->cycle = sched_now();
  r->frame = (uint32_t)host_frame_count;
  r->func = 0;  // as in the trace: no guest function or PC here
  r->pc = 0;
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
