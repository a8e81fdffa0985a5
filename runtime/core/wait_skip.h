// Exact fast-forward of a guest wait on a kernel query. A loop that asks the
// kernel the same question (TestEvent) while nothing it can see changes makes
// identical passes until the next device event: the same registers (one may
// count down by 1), no store, no register access, the same cycles per pass.
// Passes that end before that event are taken in one step: the clock moves by
// their cycles and the countdown register by their number, which is what the
// passes themselves would have left. Passes near the event run normally, so
// the event and its delivery land where they would without the skip.
#pragma once
#include <cstddef>
#include <cstdint>

struct CpuContext;

struct WaitSkipStats {
  uint64_t skips;    // fast-forwards taken
  uint64_t passes;   // passes they replaced
  uint64_t cycles;   // guest cycles they charged
};

// The visit at a kernel query that answers "not yet" for the loop at the
// return address in register 31. Returns how many passes were skipped (0:
// none, nothing changed but the tracking); the caller counts the skipped
// queries as its own (the call log).
uint32_t wait_skip_visit(CpuContext* cpu);
void wait_skip_reset();
// The switch both exact wait skips share ("PSX_WAIT_SKIP", on unless "0"; read
// again after wait_skip_reset).
bool wait_skip_switch_on();
// Nothing but plain guest execution on the plain clock, the one state in
// which passes of a wait are identical: no replay, recording, slice,
// handler (unless handler_ok: a poll inside one is plain code with interrupts
// off), render pass, native overlay call, netplay or self-check.
bool wait_skip_machine_plain(int handler_ok);
// How a pass changed the CPU context against its snapshot: -1 nothing, 1-31
// the one register that went down by exactly 1, -2 anything else (another
// register, the fields from pc up to the access handlers, or the bytes from
// tail_from on). The snapshot takes the context's compared fields in the same
// pass (each byte is read once), as wait_skip_snap would leave it.
int32_t wait_skip_pass_change(const CpuContext* cpu, CpuContext* snap, size_t tail_from);
// The snapshot a visit keeps: every field but the access handlers, which no
// compare reads.
void wait_skip_snap(CpuContext* snap, const CpuContext* cpu);
WaitSkipStats wait_skip_stats();
