// Translated-versus-interpreted checking: one guest program (a PS-X EXE and
// the game code table translated from it) runs twice from the same fresh
// machine, once with the table installed and once with every RAM instruction
// interpreted. Each run records the machine after every return of the host
// dispatcher; translated bodies leave at calls, returns and jumps out of a
// function, the interpreter at every transfer, so the translated run's
// boundaries are a subsequence of the interpreted run's. The comparison walks
// them in order and names the first boundary where the two disagree.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/cpu_context.h"

struct GameCodeTable;

struct XcmpSnapshot {
  uint32_t pc;  // where the dispatcher continues
  uint32_t gpr[32];
  uint32_t hi, lo;
  uint32_t sr, cause, epc;
  uint32_t cop2_hash;
  uint64_t cycles;
  uint64_t stores;      // guest stores so far
  uint64_t store_hash;  // running hash of (address, width, value), in order
};

struct XcmpRun {
  std::vector<XcmpSnapshot> snaps;
  std::vector<uint8_t> ram;  // the whole of guest RAM at the end
  XcmpSnapshot last;         // the machine at the end
  bool finished;             // the guest returned to PC 0
  std::string failure;       // why the run stopped early, else empty
  uint64_t dispatches;
  uint64_t interpreted_insns;  // instructions the interpreter ran
  uint32_t entry;
};

struct XcmpProgram {
  const char* name;
  const char* exe_path;
  const GameCodeTable* table;
};

// Per-run setup hook: called after the program is loaded, before it starts.
typedef void (*XcmpSetup)(CpuContext* cpu);

// Runs the program from its entry with ra = 0 until it returns to PC 0 or
// max_dispatches boundaries have passed. translated = false interprets.
XcmpRun xcmp_run(const XcmpProgram& prog, bool translated, uint64_t max_dispatches = 2000000,
                 XcmpSetup setup = nullptr);

// "" when the runs agree; otherwise a report naming the first disagreement:
// the boundary, the function and block it was reached from, and the first
// differing register (or cycles, stores, RAM).
std::string xcmp_compare(const XcmpRun& translated, const XcmpRun& interpreted, const GameCodeTable* table);

// Loads a PS-X EXE's text into RAM; returns its entry PC (0 on failure) and
// its load address and length.
uint32_t xcmp_load_exe(const char* path, uint32_t* load, std::vector<uint8_t>* text);
