// The rollback self-check: every few hundred frames it snapshots the machine,
// records a window of frames (pad input and per-frame digests), then loads the
// snapshot again and re-runs the window with the recorded input, first for
// unrecorded warm-up passes and then three counted replays. Replays #2 and #3
// must agree frame by frame; the part of the machine that drifted is named.
// The take-snapshot hook, the enabled and in-window predicates and the pad
// recorder are declared in savestate/savestate.h.
#pragma once
#include <cstdint>

#include "savestate/rollback_digest.h"

struct CpuContext;

enum RollbackState : int {
  ROLLBACK_OFF = 0,
  ROLLBACK_WAIT = 1,
  ROLLBACK_SAVE_PENDING = 2,
  ROLLBACK_RECORD = 3,
  ROLLBACK_LOAD_PENDING = 4,
  ROLLBACK_REPLAY = 5,
};

// Reads the settings; stays off without PSX_RB_SELFCHECK or without the HLE
// scheduler (every reload resumes the guest through it).
void rollback_selfcheck_init(CpuContext* cpu, uint32_t bios_id, uint32_t entry_id);
// Once per host frame, after the pads were applied.
void rollback_selfcheck_step();
// Once per host frame after presentation: loads the snapshot when a load is
// due (does not return then).
void rollback_selfcheck_on_present();
// Loads the snapshot and resumes the guest at its PC; returns only after an abort.
void rollback_selfcheck_load_snapshot(CpuContext* cpu, const char* via);
// The load without the resume: 1 when the machine holds the snapshot and a
// replay has begun (the caller then resumes the guest at cpu->pc), 0 after an
// abort.
int rollback_selfcheck_reload(CpuContext* cpu, const char* via);
void rollback_selfcheck_abort(const char* reason);
void rollback_selfcheck_report();
void rollback_selfcheck_gpr_diff(const uint32_t stored[32], const CpuContext* cpu, const char* label);
// 1 with the masher's button word for port 0 while mashing in states 1 to 3.
int rollback_selfcheck_mash_pads(uint16_t* buttons);
// Applies the recorded pad entries of one frame to their ports.
void rollback_selfcheck_replay_inputs(const RollbackFrameRecord* record);

int rollback_selfcheck_busy();       // states 3 to 5
int rollback_selfcheck_replaying();  // states 4 and 5: no host pad input

struct RollbackSelfcheckTotals {
  int state;
  uint32_t boundary, next_start, window;
  uint32_t passed, failed;
  uint32_t cold, warm, drift;
  uint32_t mash_edges;
};
void rollback_selfcheck_totals(RollbackSelfcheckTotals* out);
// Back to off with nothing recorded (tests).
void rollback_selfcheck_reset();

// Set only by tests: called in every counted replay after the frame's pads
// were applied and before its digests are taken, so a test can disturb the
// machine at a chosen replay (1 to 3) and frame index. It exists only in
// builds with the tests (VELDRUN_TEST_HOOKS); a build for players
// (-DVELDRUN_TESTS=OFF) has no such entry.
extern void (*g_rollback_selfcheck_perturb)(uint32_t replay, uint32_t idx);
