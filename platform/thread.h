// Threads, a lock and condition variables (POSIX threads). The lock is
// always taken exclusive; waits re-check their condition after waking.
#pragma once
#include <pthread.h>

#include <cstdint>

struct PsxLock {
  pthread_mutex_t m;
};
struct PsxCond {
  pthread_cond_t c;
};
struct PsxThread {
  pthread_t t;
  int started;
};

void psx_lock_init(PsxLock* l);
void psx_lock_destroy(PsxLock* l);
void psx_lock(PsxLock* l);
void psx_unlock(PsxLock* l);
// Condition on the monotonic clock.
void psx_cond_init(PsxCond* c);
void psx_cond_destroy(PsxCond* c);
void psx_cond_wait(PsxCond* c, PsxLock* l);
// Waits at most ms milliseconds; returns 0 on time-out, 1 when woken.
int psx_cond_wait_ms(PsxCond* c, PsxLock* l, uint32_t ms);
void psx_cond_wake_all(PsxCond* c);
// Starts fn(arg) on a new thread; 1 on success, 0 when it cannot be created.
int psx_thread_start(PsxThread* t, void* (*fn)(void*), void* arg);
void psx_thread_join(PsxThread* t);
// A processor pause inside spin loops.
void psx_cpu_relax();
