// Recording fakes for the instruction-fetch hook and the function-entry and
// dispatch-miss hooks, so tests can see what the dispatchers call.
#pragma once
#include <cstdint>
#include <vector>

struct SegmentMissNote {
  uint32_t pc, canonical;
};

// Puts the fetch-logging fakes in the device table's instruction-cache slots
// and empties the logs.
void fake_hooks_reset();
const std::vector<uint32_t>& fake_fetch_log();        // PCs of the fetches the cache was asked for
const std::vector<SegmentMissNote>& fake_segment_misses();
void fake_set_boot_state_captured(int captured);
