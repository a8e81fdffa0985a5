/*
 * Each line is formatted by one snprintf call whose result passes through a shared clamp, so the
 * returned size matches the characters stored.
 */
#include "present/dynres_trace.h"

#include <cstdio>

namespace {

size_t written(int n, size_t length) {
  if (n < 0 || length == 0) return 0;
  // snprintf reports the length the full text needs, so a cut row must be clamped: length 16 with
  // n 40 gives 15, leaving out the terminator.
  return size_t(n) < length ? size_t(n) : length - 1;
}

}  // namespace

size_t dynres_trace_load_header(char* buffer, size_t length) {
  return written(snprintf(buffer, length, "t_s,level,load,late,vblank_hz,decision\n"), length);
}

size_t dynres_trace_cost_header(char* buffer, size_t length) {
  return written(snprintf(buffer, length,
                          "# render thread: t_s,level,load,bp_share,guest_hz,cpu_ms,gpu_ms,guest_bound,decision\n"),
                 length);
}

size_t dynres_trace_load_row(char* buffer, size_t length, const DynresLoadState* g, double t_s, double now) {
  // Exact comparison: the caller must pass the very `now` it gave the governor, or the decision
  // column stays empty.
  const char* decision = g->decision_time == now ? g->last_reason : "";
  return written(snprintf(buffer, length, "%.3f,%d,%.3f,%d,%.2f,%s\n", t_s, g->level, g->load, g->late,
                          g->vblank_hz, decision),
                 length);
}

size_t dynres_trace_cost_row(char* buffer, size_t length, const DynresCostState* g, double t_s, double now,
                             double period_s) {
  const char* decision = g->decision_time == now ? g->last_reason : "";
  double cpu_ms = g->cpu_load * period_s * 1000.0;
  // The GPU share is what remains of the load: 0.9 with cpu_load 0.6 and a 0.02 s period gives 12
  // ms and 6 ms.
  double gpu_ms = (g->load - g->cpu_load) * period_s * 1000.0;
  return written(snprintf(buffer, length, "%.3f,%d,%.3f,%.3f,%.2f,%.2f,%.2f,%d,%s\n", t_s, g->level, g->load,
                          g->bp_share, g->guest_hz, cpu_ms, gpu_ms, g->guest_bound, decision),
                 length);
}

size_t dynres_trace_step_row(char* buffer, size_t length, double t_s, int32_t level, int32_t from, int32_t to,
                             double step_ms, double interval_ms) {
  // The three empty fields stand for load, late and vblank_hz, which puts the step text in the
  // load trace's decision column.
  return written(snprintf(buffer, length, "%.3f,%d,,,,step %d->%d %.2f ms interval %.2f ms\n", t_s, level, from,
                          to, step_ms, interval_ms),
                 length);
}
