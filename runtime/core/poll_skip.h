// Exact fast-forward of a guest loop polling a device register. A loop that
// reads the same register from the same load, gets the same value, makes no
// other device access and no store (but the drive's index store of the index
// already selected), and leaves the CPU context as it found it (one register
// may count down by 1) makes identical passes until the next scheduled device
// event, for only events change such a register. The passes that end at
// least one pass before that event (the scheduler's deadline, while the one
// it computed still holds) are taken at the read: their reads and index
// stores run through the devices as they would, each at its own cycle (the
// same counters and trace entries), and the countdown moves by their number.
// A countdown is skipped only when the pass's path, followed from the load
// on the registers and value the read found, counts and tests it alone.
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
// value read. Returns the value the load gives (the last pass's read).
uint32_t poll_skip_visit(CpuContext* cpu, uint32_t vaddr, uint32_t size, uint32_t rt, uint32_t mask, uint32_t value);
void poll_skip_reset();
PollSkipStats poll_skip_stats();
