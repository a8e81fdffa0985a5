// Not built yet: the serial port's card-activity tracking. Neutral answer
// until the real code links; the issue that builds it deletes this file.
#include "sio/sio.h"

int sio_card_recently_active() { return 0; }
