/*
 * Runs cooperative fibers by swapping ucontext contexts, each created fiber on its own mmap'd
 * stack. The thread must be converted first, since a switch without a current fiber does nothing.
 * Creation only prepares a context: the first switch enters trampoline, which calls the entry, and
 * later switches resume after the swapcontext that left. Under AddressSanitizer each switch also
 * announces the target's stack bounds.
 */
#include "platform/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FIBER_ASAN 1
#endif
#ifdef FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

struct PsxFiber {
  ucontext_t ctx;
  void* stack;
  size_t stack_size;
  PsxFiberEntry entry;
  void* arg;
  const void* asan_bottom;  // stack bounds as seen by the sanitizer
  size_t asan_size;
};

static PsxFiber* s_main;
static PsxFiber* s_current;

PsxFiber* psx_fiber_convert_thread() {
  if (s_current) return s_current;
  // Needs no stack of its own; the first switch away fills its context.
  PsxFiber* f = (PsxFiber*)calloc(1, sizeof(PsxFiber));
  if (!f) return nullptr;
  s_main = f;
  s_current = f;
  return f;
}

PsxFiber* psx_fiber_current() { return s_current; }

// makecontext passes int arguments, so the pointer comes in halves: 0x7F0012345678 arrives as hi
// 0x7F00 and lo 0x12345678.
static void trampoline(unsigned lo, unsigned hi) {
  PsxFiber* f = (PsxFiber*)(((uintptr_t)hi << 32) | (uintptr_t)lo);
#ifdef FIBER_ASAN
  const void* from_bottom = nullptr;
  size_t from_size = 0;
  __sanitizer_finish_switch_fiber(nullptr, &from_bottom, &from_size);
  // The first fiber ever entered is entered from s_main, so the stack just left gives its bounds.
  if (s_main && !s_main->asan_bottom) {
    s_main->asan_bottom = from_bottom;
    s_main->asan_size = from_size;
  }
#endif
  f->entry(f->arg);
  // An entry that returns has nowhere to go.
  abort();
}

// Kept out of line so the caller's locals are not live across getcontext.
__attribute__((noinline)) static bool capture_context(PsxFiber* f) { return getcontext(&f->ctx) == 0; }

PsxFiber* psx_fiber_create(size_t stack_bytes, PsxFiberEntry entry, void* arg) {
  if (!entry || stack_bytes < 16384) return nullptr;
  PsxFiber* f = (PsxFiber*)calloc(1, sizeof(PsxFiber));
  if (!f) return nullptr;
  void* stack = mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) {
    free(f);
    return nullptr;
  }
  if (!capture_context(f)) {
    munmap(stack, stack_bytes);
    free(f);
    return nullptr;
  }
  f->stack = stack;
  f->stack_size = stack_bytes;
  f->entry = entry;
  f->arg = arg;
  f->asan_bottom = stack;
  f->asan_size = stack_bytes;
  f->ctx.uc_stack.ss_sp = stack;
  f->ctx.uc_stack.ss_size = stack_bytes;
  f->ctx.uc_link = nullptr;
  uintptr_t p = (uintptr_t)f;
  makecontext(&f->ctx, (void (*)())trampoline, 2, (unsigned)(p & 0xFFFFFFFFu), (unsigned)(p >> 32));
  return f;
}

void psx_fiber_switch(PsxFiber* target) {
  if (!target || !s_current || target == s_current) return;
  PsxFiber* from = s_current;
  // Set before the swap, because the code after it runs only once this fiber is resumed.
  s_current = target;
#ifdef FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, target->asan_bottom, target->asan_size);
  swapcontext(&from->ctx, &target->ctx);
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
  swapcontext(&from->ctx, &target->ctx);
#endif
}

void psx_fiber_delete(PsxFiber* fiber) {
  // The running fiber still needs its stack, and s_main must stay valid to switch back to.
  if (!fiber || fiber == s_current || fiber == s_main) return;
  if (fiber->stack) munmap(fiber->stack, fiber->stack_size);
  free(fiber);
}
