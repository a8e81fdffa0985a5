// texture replacement packs: the entry points other subsystems call.
#pragma once
#include <cstdint>
// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// A pack is loaded and replaces textures / the dumper records drawn textures.
int texpack_active();
int texpack_dump_enabled();
// The back end's VRAM copy was created.
void texpack_on_backend_init(uint16_t* vram);
// VRAM rectangles written, drawn over, copied or uploaded by the GPU.
void texpack_note_vram_write(int x, int y, int w, int h);
void texpack_invalidate_vram_rect(int x, int y, int w, int h);
void texpack_note_vram_copy(int sx, int sy, int dx, int dy, int w, int h);
void texpack_revalidate_vram();
void texpack_note_vram_upload(int x, int y, int w, int h);
// A textured draw for the dumper: texture page, CLUT position, the texel
// rectangle {u0, v0, u1, v1}, texture window and semi-transparency mode.
void texpack_dump_note_draw(int page, int clut_x, int clut_y, const int rect[4], uint32_t window,
                            int semi);
