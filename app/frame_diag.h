// Report lines of the host frame that environment switches ask for: the
// runtime performance diagnostics (cadence line, one bench window), the FPS
// readout, and the main-thread stack-use samples.
#pragma once
#include <cstddef>
#include <cstdint>

// PSX_RUNTIME_PERF_DIAG_MS: a whole decimal number, clamped to 250..600000.
// Returns 0 for anything else.
int frame_parse_perf_interval(const char* text, uint32_t* interval_ms);
// PSX_BENCH_WINDOW: "start:end", start >= 1, end > start. Returns 0 otherwise.
int frame_parse_bench_window(const char* text, uint64_t* start, uint64_t* end);

// Runtime performance diagnostics (PSX_RUNTIME_PERF_DIAG), step of frame n.
void frame_perf_diag_step(uint64_t frame);
int frame_perf_diag_on();
// Time the frame spent sleeping in the pacer.
void frame_perf_add_pacer_ns(uint64_t ns);
// Time of the overlay autocapture tick and of the compile back end's poll.
void frame_perf_add_autocapture_ns(uint64_t ns);
void frame_perf_add_provider_poll_ns(uint64_t ns);
// The end of the frame's host work: guest work starts here.
void frame_perf_end_frame();

// FPS readout (PSX_FPS_TELEMETRY; the hot-key flips it).
void frame_fps_readout_step(uint64_t frame);
void frame_fps_readout_toggle();
int frame_fps_readout_on();

// Main-thread stack use, sampled once a frame; every 128th frame goes to a
// ring of 512.
void frame_stack_sample(uint64_t frame);
// "{"now":{"f":..,"kb":..},"max_kb":..,"stride":128,"count":..,"samples":[..]}"
// Returns the length written.
size_t host_stack_samples_json(char* buffer, size_t length);

// Test support: forgets the cached switches and every window.
void frame_diag_reset();
// The FPS readout starts a new measuring window (its switch is kept) and the
// window title it decorated is put back.
void frame_fps_readout_restart();
