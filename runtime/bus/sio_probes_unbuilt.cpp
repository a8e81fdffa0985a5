// Not built yet: the serial port's activity probes (byte count, card
// activity, I_MASK notes, read watch). Neutral answers until the serial port
// implements them; they belong with it (sio/), which deletes them here when
// it does.
#include "runtime/bus/devices.h"

uint32_t sio_byte_seq() { return 0; }
int sio_card_active() { return 0; }
void sio_note_imask_change(uint32_t, uint32_t) {}
void sio_read_watch_note_store(uint32_t, uint32_t, uint32_t) {}
