// Shared helpers of the debug-server tests: a powered-on test machine with the
// software GPU, and direct runs of request lines through the command table.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/cpu_context.h"

// Resets guest machine and GPU (display on, 320x240 at VRAM 0,0) and binds cpu.
void dbg_test_machine(CpuContext* cpu);
// Runs one request line as the emulation thread would and returns the reply.
std::string dbg_test_run(const std::string& line);
// A fresh empty folder under the system temp folder.
std::string dbg_test_temp_dir(const char* tag);
// The pixels of a PNG the server wrote, as RGB triples; empty when the file is
// no PNG the decoder accepts.
std::vector<uint8_t> dbg_test_read_png_rgb(const std::string& path, int* w, int* h);
