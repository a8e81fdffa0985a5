// What the serial port calls in other subsystems: the interrupt controller
// and the debug server. Defined by those subsystems; until they land,
// sio/standin_services.cpp supplies stand-ins.
#pragma once
#include <cstdint>

// Sets bit `line` of I_STAT (the port raises line 7: detail 0 for an
// acknowledge, 1 for the legacy countdown).
void irq_raise(int line, uint32_t detail);
// Serves pending debug requests on the main thread.
void dbg_dispatch_command();
// Appends an entry to the debug event ring.
void dbg_event_ring_push(uint16_t kind, uint8_t sub_kind, uint32_t detail);
