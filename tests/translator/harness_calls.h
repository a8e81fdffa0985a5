/* Forced into units the harness builds with calls in place (-include): a
 * call to a compiled function of the unit runs its body directly, as the
 * program does when the dispatcher's rounds would do nothing else, and the
 * caller goes on at the return label when the callee came back to it. The
 * harness's own round looks at the state at every body exit; the call does
 * the same in place of the caller's exit. */
#ifndef HARNESS_CALLS_H
#define HARNESS_CALLS_H
#include <stdint.h>
struct CpuContext;
int harness_call_enter(struct CpuContext* c);
int harness_call_back(struct CpuContext* c, uint32_t ret);
#define XL_CALL_DIRECT(fn, to, ret, self)                                                   \
  do { XL_SPILL();                                                                         \
    if (!harness_call_enter(cpu)) { cpu->pc = (to); XL_EXIT(); }                           \
    (fn)(cpu);                                                                             \
    if (!harness_call_back(cpu, (ret))) return;                                            \
    XL_FILL(); } while (0)
#endif
