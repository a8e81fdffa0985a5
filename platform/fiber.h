// Cooperative fibers on the calling thread (ucontext). Exactly one fiber runs
// at a time; a switch saves the current one and resumes the target.
#pragma once
#include <cstddef>

struct PsxFiber;
typedef void (*PsxFiberEntry)(void* arg);

// Makes the calling thread a fiber; when it already is one, returns the
// current fiber. nullptr on failure.
PsxFiber* psx_fiber_convert_thread();
// The running fiber, or nullptr before the thread was converted.
PsxFiber* psx_fiber_current();
// A new fiber with its own stack that runs entry(arg) when first switched to.
// The entry must never return (switch away instead). nullptr on failure.
PsxFiber* psx_fiber_create(size_t stack_bytes, PsxFiberEntry entry, void* arg);
void psx_fiber_switch(PsxFiber* target);
// Frees a fiber that is not running; nullptr is ignored.
void psx_fiber_delete(PsxFiber* fiber);
