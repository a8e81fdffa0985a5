// The run report's sections that read the devices: the dispatcher's place,
// guest memory peeks, the stack-use samples and the dispatch rings.
#pragma once
#include <cstddef>
#include <cstdint>

struct CpuContext;

// Registers the sections with the run report (main calls it once).
void app_report_sections_install();

// One memory peek {"addr":"0x%08X","len":%d,"hex":"..."} of up to len bytes
// of main RAM or the scratchpad; other addresses, or a start past the end,
// give len 0. Returns the text length (0 when it did not fit).
size_t run_report_peek_json(char* out, size_t size, uint32_t addr, int len);
// The addresses the report peeks at for a context (null: address 0 / none).
void run_report_peek_addresses(const CpuContext* cpu, uint32_t* ra, uint32_t* s0, uint32_t* jal_target,
                               int* jal_found);
