// Helpers shared by the fuzz targets: a private temporary folder for readers
// that take a path, and the machine powered on with its real devices for the
// save-state chunk target.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/core/cpu_context.h"

// A folder of this process, made on first use and removed at exit.
const std::string& fuzz_temp_dir();
// Writes the bytes to <temp dir>/<name> (replacing it) and returns the path.
std::string fuzz_write_file(const char* name, const uint8_t* data, size_t size);
// Powers the machine on as start-up does (bus, clock, interrupt controller,
// DMA, timers, MDEC, GPU with the software back end, SPU, serial port, an
// empty CD-ROM drive) and binds the context.
void fuzz_machine_power_on(CpuContext* cpu);
// A broken promise of a reader (refused input that changed state, a result
// out of its range): reported like a crash so the fuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char* what);
