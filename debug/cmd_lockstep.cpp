// Lockstep comparisons and the boundary probe of the execution core: their
// windows and limits set, their reports read.
#include <cstdio>
#include <vector>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "runtime/core/lockstep.h"
#include "runtime/core/xprobe.h"

namespace {
// record_only (>= 0 sets it), then lo and hi (both >= 0 set the window).
void lockstep_args(const char* req, void (*set_record_only)(int), void (*set_range)(uint32_t, uint32_t)) {
  // The default of -1 stands for an absent argument, so a request without record_only leaves the
  // mode alone and the command works as a plain read of the report.
  const int32_t record_only = dbg_arg_int(req, "record_only", -1);
  if (record_only >= 0) set_record_only(record_only);
  // A bound sent alone is dropped: the window changes only when both values arrive, so it is never
  // left half updated.
  const int32_t lo = dbg_arg_int(req, "lo", -1), hi = dbg_arg_int(req, "hi", -1);
  if (lo >= 0 && hi >= 0) set_range((uint32_t)lo, (uint32_t)hi);
}
}  // namespace

void cmd_lockstep(int id, const char* req) {
  // Settings are applied before the report is taken, so one request can both change the window and
  // read back the result.
  lockstep_args(req, cpu_lockstep_set_record_only, cpu_lockstep_set_range);
  std::vector<char> json(4096);
  cpu_lockstep_block_json(json.data(), json.size());
  dbg_replyf("{\"id\":%d,\"ok\":true,\"lockstep\":%s}", id, json.data());
}

void cmd_lockstep_func(int id, const char* req) {
  lockstep_args(req, cpu_lockstep_func_set_record_only, cpu_lockstep_func_set_range);
  // The vector starts zero-filled, so the buffer is a terminated string before the report is
  // written into it.
  std::vector<char> json(8192);
  cpu_lockstep_func_json(json.data(), json.size());
  dbg_replyf("{\"id\":%d,\"ok\":true,\"lockstep_func\":%s}", id, json.data());
}

void cmd_xprobe(int id, const char*) {
  std::vector<char> json(56000);
  xprobe_dump_json(json.data(), json.size());
  // The report's line breaks are layout only; a reply is one line.
  for (char& c : json)
    if (c == '\n') c = ' ';
  // Head, report and closing brace form one JSON object, so they are added in exactly this order
  // and sent only after the last piece.
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"xprobe\":", id);
  dbg_piece_add("%s", json.data());
  dbg_piece_add("}");
  dbg_piece_send();
}

void cmd_xprobe_arm(int id, const char* req) {
  // Unlike lockstep_args, an absent argument is not skipped here: it is passed on as 0. A request
  // naming only warmup therefore also hands over 0 for frame_trip and stk_kb.
  const int32_t frame_trip = dbg_arg_int(req, "frame_trip", 0), stk_kb = dbg_arg_int(req, "stk_kb", 0),
                warmup = dbg_arg_int(req, "warmup", 0);
  xprobe_set_limits(frame_trip, stk_kb, warmup);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", id, frame_trip, stk_kb, warmup);
}

void cmd_xprobe_watch(int id, const char* req) {
  char targets[512];
  // Without targets the command only reports. The reply is built from the probe's own list, so it
  // shows what is being watched rather than what was asked for.
  if (dbg_get_arg(req, "targets", targets, sizeof targets)) xprobe_watch_parse(targets);
  const int count = xprobe_watch_count();
  char list[800] = "";
  size_t used = 0;
  // An entry takes at most 13 characters, so stopping at 744 leaves room for a whole one in the
  // 800 bytes. That lists up to 58 addresses (57 entries fill 740 bytes, and one more still
  // starts); count gives the full number.
  for (int i = 0; i < count && used < 744; i++) {
    uint32_t pc = 0;
    xprobe_watch_get(i, &pc);
    int k = snprintf(list + used, sizeof list - used, "%s\"0x%08X\"", i ? "," : "", pc);
    // snprintf returns the length it wanted, not the length it wrote. Capping the step keeps used
    // below the buffer size, so the subtraction above cannot wrap.
    if (k > 0) used += (size_t)k < sizeof list - used ? (size_t)k : sizeof list - used - 1;
  }
  dbg_replyf("{\"id\":%d,\"ok\":true,\"count\":%d,\"watching\":[%s]%s}", id, count, list,
             count ? ""
                   : ",\"note\":\"no targets watched - the xprobe watched dump will be empty regardless of what the "
                     "game calls; pass targets=0x... to watch\"");
}
