#include "runtime/core/guest_point.h"

#include "runtime/bus/bus.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/translated_runtime.h"

GuestPoint guest_point() {
  GuestPoint p;
  p.func = current_func;
  p.pc = last_store_pc;
  p.sr = bus_sr_read();
  p.in_delivery = g_exc.in_handler;
  return p;
}
