// Rows of the dynamic-resolution CSV trace (PSX_DYNRES_TRACE). Pure
// formatting into a caller's buffer; the frame hook owns the file and the clock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "present/dynres_governor.h"

// Each returns the length written (snprintf rules: the text is cut to fit).
size_t dynres_trace_load_header(char* buffer, size_t length);
size_t dynres_trace_cost_header(char* buffer, size_t length);
// One row per completed load window; the decision text only when the
// governor decided at `now` itself. `t_s` is the time since start.
size_t dynres_trace_load_row(char* buffer, size_t length, const DynresLoadState* gov, double t_s, double now);
// One row per completed cost window; `period_s` turns the per-frame loads
// into milliseconds.
size_t dynres_trace_cost_row(char* buffer, size_t length, const DynresCostState* gov, double t_s, double now,
                             double period_s);
// One row per applied scale change.
size_t dynres_trace_step_row(char* buffer, size_t length, double t_s, int32_t level, int32_t from, int32_t to,
                             double step_ms, double interval_ms);
