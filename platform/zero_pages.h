// Zeroing large tables without bringing them into memory.
#pragma once
#include <cstddef>

// Sets n bytes at p to zero. Whole pages that lie in private anonymous memory
// (static storage, large heap blocks) are handed back to the kernel instead of
// written: they read as zero and cost nothing until next written, so clearing
// a table that was never used, or only partly, touches no page it did not
// have to. Everything else (edges, file-backed or shared mappings) is written.
void platform_zero(void* p, size_t n);
