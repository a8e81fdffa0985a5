// STAND-IN definitions of the interrupt controller and debug-server services
// the serial port calls. Replace this file when the machine bus / interrupt
// controller and the debug server land; they own these names. The
// definitions are weak so a real one (or a test's recorder) takes precedence.
#include "sio/sio_services.h"

__attribute__((weak)) void irq_raise(int, uint32_t) {}
__attribute__((weak)) void dbg_dispatch_command() {}
__attribute__((weak)) void dbg_event_ring_push(uint16_t, uint8_t, uint32_t) {}
