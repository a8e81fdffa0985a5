// STAND-IN: neutral bodies until the serial port subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/bus/devices.h"

uint32_t sio_read_register(uint32_t) { return 0; }
void sio_write_register(uint32_t, uint32_t) {}
void sio_tick(uint32_t) {}
void sio_advance(uint32_t) {}
uint32_t sio_cycles_to_next_event(uint32_t) { return 0xFFFFFFFFu; }
uint32_t sio_byte_seq() { return 0; }
void sio_note_imask_change(uint32_t, uint32_t) {}
void sio_read_watch_note_store(uint32_t, uint32_t, uint32_t) {}
