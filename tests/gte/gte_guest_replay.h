// The GTE guest program (guest/tests/gte) replayed on the executor: what the
// program must leave in its result area, and the comparison of a run with it.
#pragma once
#include <cstdint>
#include <string>

// Number of result words the program writes after its two header words.
uint32_t gte_program_expected_words();
// OR of every FLAG the replay saw (the inputs should reach every bit).
uint32_t gte_program_flags_seen();
// Compares a run's result area (the words at the program's result address,
// header included); returns a report of the first differences, empty when the
// run matches the executor word for word.
std::string gte_program_compare(const uint32_t* area);
