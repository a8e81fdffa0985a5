// STAND-IN: the serial port's diagnostic services that are not built yet
// (byte sequence, I_MASK notes, read watch). Weak, so the real ones win.
#include "runtime/bus/devices.h"

__attribute__((weak)) uint32_t sio_byte_seq() { return 0; }
__attribute__((weak)) void sio_note_imask_change(uint32_t, uint32_t) {}
__attribute__((weak)) void sio_read_watch_note_store(uint32_t, uint32_t, uint32_t) {}
