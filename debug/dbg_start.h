// Start-time switches of the debug server.
#pragma once
#include <cstddef>

// Reads PSX_RECORD_FRAME, PSX_READ_WATCH, PSX_FNTRACE_ARM and
// PSX_WTRACE_BOOT_RANGES, and allocates the frame history.
void dbg_start_from_env();
// Up to 8 comma-separated hexadecimal ranges "lo-hi": their number, or -1
// with the refusal text.
int dbg_parse_boot_ranges(const char* text, char* refusal, size_t refusal_size);
