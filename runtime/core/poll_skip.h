// Exact fast-forward of a guest loop polling a device register. A loop that
// reads the same register from the same load, gets the same value, makes no
// store and no other device access, and leaves the CPU context as it found it
// (one register may count down by 1) makes identical passes until the next
// scheduled device event, for only events change such a register. The passes
// that end at least one pass before that event are taken at the read: their
// reads run through the device as they would (the same counters, trace
// entries and clock for each), and the countdown moves by their number; the
// loop's own code runs again only for the pass after them.
#pragma once
#include <cstdint>

struct CpuContext;

struct PollSkipStats {
  uint64_t skips;   // fast-forwards taken
  uint64_t passes;  // passes they replaced
  uint64_t cycles;  // guest cycles they charged
};

// The visit after a timed load of a device register: vaddr as the load gave
// it, size 1, 2 or 4, rt and mask as the timed load took them, value the
// value read. The caller returns the value unchanged.
void poll_skip_visit(CpuContext* cpu, uint32_t vaddr, uint32_t size, uint32_t rt, uint32_t mask, uint32_t value);
void poll_skip_reset();
PollSkipStats poll_skip_stats();
