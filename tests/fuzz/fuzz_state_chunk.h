// The save-state chunk target's table, for the seed maker.
#pragma once
#include <cstdint>
#include <vector>

int fuzz_state_chunk_count();
// Seed for chunk i: its selector byte, the chunk a powered-on machine saves,
// and a register script that reads the device and writes its first register.
std::vector<uint8_t> fuzz_state_chunk_seed(int i, const char** name);
