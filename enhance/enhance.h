// widescreen, draw distance and text translation: the entry points other subsystems call.
#pragma once
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----
#include "enhance/widescreen.h"

struct CpuContext;
// Text translation: told of every guest function entry.
void xlate_on_function_entry(CpuContext* cpu, uint32_t pc);
// Non-zero while translation wants function entries: the function-entry hook
// calls xlate_on_function_entry only then.
extern int xlate_entry_hook_live;

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
