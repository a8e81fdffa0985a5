// Puts the whole machine in its power-on state for a test without a BIOS
// file: RAM size 2 MiB, memory cleared, clock, interrupt controller and
// exception state reset, the context built as main builds it and bound.
#pragma once
#include "runtime/core/cpu_context.h"

void test_machine_reset(CpuContext* cpu);
// Writes a file of `size` bytes (pattern: byte i = i & 0xFF) for BIOS-load tests.
void test_write_file(const char* path, unsigned long size);
