/* Events: the console's event control blocks and their kernel calls. The
   runtime's own event calls walk the same table with the same rules, so the
   results here must match them exactly. */
#include "guest/bios/kernel/kernel.h"

static u32 event_count;

void events_init(u32 count) {
  if (count > MAX_EVCBS) {
    kprintf("EVENT %u is more than %u; using %u\n", count, MAX_EVCBS, MAX_EVCBS);
    count = MAX_EVCBS;
  }
  event_count = count;
  memset(kernel_evcbs, 0, sizeof(kernel_evcbs));
  KT_EVCB_TABLE = (u32)kernel_evcbs;
  KT_EVCB_SIZE = count * sizeof(EvCb);
}

static EvCb* event_of(u32 ev) {
  u32 i = ev & 0xFFFF;
  return i < event_count ? &kernel_evcbs[i] : NULL;
}

/* B0:07. Handlers run on the caller's stack, through the call helper whose
   return address is the published anchor. */
u32 DeliverEvent(u32 cls, u32 spec) {
  for (u32 i = 0; i < event_count; i++) {
    EvCb* e = &kernel_evcbs[i];
    if (e->status != EV_ENABLED || e->cls != cls || e->spec != spec) continue;
    if (e->mode == EV_MODE_CALL) {
      if (e->handler) deliver_event_call(e->handler);
    } else if (e->mode == EV_MODE_READY) {
      e->status = EV_READY;
    }
  }
  return 0;
}

/* B0:20: a delivered (ready) event of this class and spec is armed again. */
u32 UnDeliverEvent(u32 cls, u32 spec) {
  for (u32 i = 0; i < event_count; i++) {
    EvCb* e = &kernel_evcbs[i];
    if (e->status == EV_READY && e->mode == EV_MODE_READY && e->cls == cls && e->spec == spec)
      e->status = EV_ENABLED;
  }
  return 0;
}

/* B0:08 */
u32 OpenEvent(u32 cls, u32 spec, u32 mode, u32 handler) {
  for (u32 i = 0; i < event_count; i++) {
    EvCb* e = &kernel_evcbs[i];
    if (e->status != EV_FREE) continue;
    e->cls = cls;
    e->spec = spec;
    e->mode = mode;
    e->handler = handler;
    e->status = EV_DISABLED;
    return EVENT_HANDLE(i);
  }
  return 0xFFFFFFFFu;
}

/* B0:09 */
u32 CloseEvent(u32 ev) {
  EvCb* e = event_of(ev);
  if (e) e->status = EV_FREE;
  return 1;
}

/* B0:0B: a ready event is re-armed and reported once. */
u32 TestEvent(u32 ev) {
  EvCb* e = event_of(ev);
  if (e && e->status == EV_READY) {
    e->status = EV_ENABLED;
    return 1;
  }
  return 0;
}

/* B0:0A: waits until an enabled event is delivered; a disabled or free event
   cannot become ready, so it returns 0 at once instead of hanging. */
u32 WaitEvent(u32 ev) {
  volatile EvCb* e = event_of(ev);
  if (!e) return 0;
  for (;;) {
    u32 s = e->status;
    if (s == EV_READY) {
      e->status = EV_ENABLED;
      return 1;
    }
    if (s != EV_ENABLED) return 0;
  }
}

/* B0:0C */
u32 EnableEvent(u32 ev) {
  EvCb* e = event_of(ev);
  if (e && e->status != EV_FREE) e->status = EV_ENABLED;
  return 1;
}

/* B0:0D */
u32 DisableEvent(u32 ev) {
  EvCb* e = event_of(ev);
  if (e && e->status != EV_FREE) e->status = EV_DISABLED;
  return 1;
}
