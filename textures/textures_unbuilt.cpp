// Not built yet: texture replacement packs. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "textures/texpack.h"
// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// No pack and no dumper: nothing is tracked.
int texpack_active() { return 0; }
int texpack_dump_enabled() { return 0; }
void texpack_on_backend_init(uint16_t*) {}
void texpack_note_vram_write(int, int, int, int) {}
void texpack_invalidate_vram_rect(int, int, int, int) {}
void texpack_note_vram_copy(int, int, int, int, int, int) {}
void texpack_revalidate_vram() {}
void texpack_note_vram_upload(int, int, int, int) {}
void texpack_dump_note_draw(int, int, int, const int*, uint32_t, int) {}
