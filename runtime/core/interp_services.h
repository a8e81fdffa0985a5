// Services of neighbouring subsystems that the interpreter and the host
// dispatcher call. Each has a weak stand-in body (standin_interp_services.cpp,
// standin_overlay_dispatch.cpp) until its subsystem provides the real one.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

// The GTE moves and interlocks are declared with the translated-code extras.
#include "runtime/core/xlat_extras.h"

// Overlay management: native overlay dispatch and page-write notes.
int overlay_word_covered(uint32_t phys);
int overlay_dispatch_native(CpuContext* cpu, uint32_t pc);
int overlay_dispatch_from_interpreter(CpuContext* cpu, uint32_t target);
uint32_t overlay_occupancy_crc(uint32_t phys, uint8_t* ok);
