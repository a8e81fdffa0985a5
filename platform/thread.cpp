/*
 * Thin wrappers over POSIX threads; conditions must come from psx_cond_init, because the timed
 * wait computes its deadline on the clock chosen there.
 */
#include "platform/thread.h"

#include <cerrno>
#include <ctime>

void psx_lock_init(PsxLock* l) { pthread_mutex_init(&l->m, nullptr); }
void psx_lock_destroy(PsxLock* l) { pthread_mutex_destroy(&l->m); }
void psx_lock(PsxLock* l) { pthread_mutex_lock(&l->m); }
void psx_unlock(PsxLock* l) { pthread_mutex_unlock(&l->m); }

void psx_cond_init(PsxCond* c) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&c->c, &a);
  pthread_condattr_destroy(&a);
}
void psx_cond_destroy(PsxCond* c) { pthread_cond_destroy(&c->c); }
void psx_cond_wait(PsxCond* c, PsxLock* l) { pthread_cond_wait(&c->c, &l->m); }

// Turns ms into an absolute deadline: 1500 ms from 10.7 s gives 11 s and 1200000000 ns, carried
// over to 12.2 s. A result of 1 may also be a spurious wake-up, so callers test their condition
// again.
int psx_cond_wait_ms(PsxCond* c, PsxLock* l, uint32_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  return pthread_cond_timedwait(&c->c, &l->m, &ts) == ETIMEDOUT ? 0 : 1;
}
void psx_cond_wake_all(PsxCond* c) { pthread_cond_broadcast(&c->c); }

// The recorded result lets psx_thread_join skip a thread that was not created.
int psx_thread_start(PsxThread* t, void* (*fn)(void*), void* arg) {
  t->started = pthread_create(&t->t, nullptr, fn, arg) == 0;
  return t->started;
}
void psx_thread_join(PsxThread* t) {
  if (t->started) pthread_join(t->t, nullptr);
  t->started = 0;
}

void psx_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
