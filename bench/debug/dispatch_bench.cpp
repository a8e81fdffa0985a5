// Cost of the emulation thread's poll with nothing pending, of argument
// lookup, and of running one small command through the dispatcher.
#include <benchmark/benchmark.h>

#include "debug/dbg_internal.h"

namespace {
void small_handler(int id, const char*) { dbg_replyf("{\"id\":%d,\"ok\":true,\"frame\":%d}", id, 1); }
const DbgCommand kTable[] = {{"a", nullptr}, {"b", nullptr}, {"frame", small_handler}, {nullptr, nullptr}};
const char kRequest[] = R"({"cmd":"read_ram","id":12,"tag":"bench run","addr":"0x80010000","len":64})";
}  // namespace

static void BM_IdlePoll(benchmark::State& state) {
  g_dbg.active = 1;  // as after a start; no request pending
  for (auto _ : state) dbg_dispatch_command();
  g_dbg.active = 0;
}
BENCHMARK(BM_IdlePoll);

static void BM_GetArg(benchmark::State& state) {
  char out[64];
  for (auto _ : state) benchmark::DoNotOptimize(dbg_get_arg(kRequest, "len", out, sizeof out));
}
BENCHMARK(BM_GetArg);

static void BM_RunSmallCommand(benchmark::State& state) {
  g_dbg.table = kTable;
  for (auto _ : state) {
    dbg_reply_begin();
    dbg_run_request(R"({"cmd":"frame","id":3})");
    dbg_reply_end(3);
    benchmark::DoNotOptimize(g_dbg_reply.length);
  }
}
BENCHMARK(BM_RunSmallCommand);
