// What the GPU calls in other subsystems (execution core, timing, shell,
// texture packs, widescreen, plugins, debug server, OpenGL renderer).
// Declared here so the GPU builds on its own; the owning subsystems define them.
#pragma once
#include <cstdint>

struct GpuBackendOps;

// Execution core.
void irq_raise(int line, uint32_t detail);
int exc_in_handler();
uint32_t exc_last_check_pc();
uint32_t exc_resume_hint();
extern int cpu_exec_phase;

// Machine timing and bus.
int vblank_set_standard(int pal);
uint32_t bus_read32(uint32_t addr);
uint32_t bus_enh_ram_alloc(uint32_t length, uint32_t alignment);

// Shell.
int netplay_is_active();
extern uint64_t host_frame_count;  // the shell's host frame counter

// Pads and memory cards.
int sio_card_recently_active();

// Debug server.
void gpu_timeline_record(int kind, uint32_t a, uint32_t b);
void dbg_event_ring_push(uint16_t kind, uint8_t sub, uint32_t detail);

// Plugins.
void plugin_vblank_tick();
int plugin_in_local_view();
uint32_t plugin_read32(uint32_t addr);

// Widescreen and translation.
void widescreen_publish_view();
void xlate_on_vram_upload(int x, int y, int w, int h);
int widescreen_present_native_43();
int widescreen_packet_tag_hit();
int widescreen_classify_packet();
int widescreen_mode();
int widescreen_clear_reveal();
int widescreen_precise_nclip();
extern int ws_backdrop_stretch_on;
extern int ws_backdrop_stretch_pct;

// Precise geometry (GTE side).
void gte_set_projection_correction(int on);
int gte_geometry_correction_enabled();
void pgxp_set_enabled(int on);

// Texture packs.
int texpack_active();
int texpack_dump_enabled();
void texpack_on_backend_init(uint16_t* vram);
void texpack_note_vram_write(int x, int y, int w, int h);
void texpack_invalidate_vram_rect(int x, int y, int w, int h);
void texpack_note_vram_copy(int sx, int sy, int dx, int dy, int w, int h);
void texpack_revalidate_vram();
void texpack_note_vram_upload(int x, int y, int w, int h);
void texpack_dump_note_draw(int page, int clut_x, int clut_y, const int rect[4], uint32_t window,
                            int semi);

// OpenGL renderer.
const GpuBackendOps* gl_select_ops();
const GpuBackendOps* vk_get_ops();
int gl_backend_ready();
