// Not built yet: the serial port's activity probes (card activity seen
// lately, the exchanged-byte count, I_MASK notes, the read watch). Neutral
// answers until the real code links; the issue that builds them deletes this
// file.
#include "sio/sio.h"

uint32_t sio_byte_seq() { return 0; }
void sio_note_imask_change(uint32_t, uint32_t) {}
void sio_read_watch_note_store(uint32_t, uint32_t, uint32_t) {}
