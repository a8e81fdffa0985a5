// Services the GTE uses from neighbouring subsystems (execution core and
// timing, shell, widescreen layer). Declared here so the GTE builds on its own;
// each is defined by its owning subsystem.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

// Latency in guest cycles of the GTE command number in bits 0-5.
uint32_t cpu_gte_command_latency(uint32_t cmd);
// Waits for the previous GTE command (stall charged as guest time), then
// records in cpu->gte_ready the completion cycle of the new one; returns it.
uint64_t cpu_gte_start(CpuContext* cpu, uint32_t latency);
// The current guest cycle.
uint64_t sched_now();

// Whether a netplay session runs (the field-of-view scale is off then).
int netplay_is_active();

// Adds n to the count of GTE-projected vertices of the current host frame.
void widescreen_count_gte_vertices(int n);
// Non-zero when the current frame is presented at native 4:3.
int widescreen_present_native_43();
