// Stand-ins for services of subsystems that are not in this tree yet. Each is
// weak, neutral and to be replaced (this file deleted) when its owner lands;
// tests may override them with their own definitions.
#include "gpu/gpu_services.h"

#define STANDIN __attribute__((weak))

// Stand-in: execution core (interrupt controller, exception delivery).
STANDIN void irq_raise(int, uint32_t) {}
STANDIN int exc_in_handler() { return 0; }
STANDIN uint32_t exc_last_check_pc() { return 0; }
STANDIN uint32_t exc_resume_hint() { return 0; }
STANDIN int cpu_exec_phase = 0;

// Stand-in: machine timing and bus.
STANDIN int vblank_set_standard(int) { return 0; }
STANDIN uint32_t bus_read32(uint32_t) { return 0; }
STANDIN uint32_t bus_enh_ram_alloc(uint32_t, uint32_t) { return 0; }

// Stand-in: shell (netplay options, per-frame frontend counter).
STANDIN int netplay_is_active() { return 0; }
STANDIN uint64_t host_frame_count = 0;

// Stand-in: memory cards.
STANDIN int sio_card_recently_active() { return 0; }

// Stand-in: debug server.
STANDIN void dbg_event_ring_push(uint16_t, uint8_t, uint32_t) {}
STANDIN void gpu_timeline_record(int, uint32_t, uint32_t) {}

// Stand-in: plugins.
STANDIN void plugin_vblank_tick() {}
STANDIN int plugin_in_local_view() { return 0; }
STANDIN uint32_t plugin_read32(uint32_t) { return 0; }

// Stand-in: widescreen and translation.
STANDIN void widescreen_publish_view() {}
STANDIN void xlate_on_vram_upload(int, int, int, int) {}
STANDIN int widescreen_present_native_43() { return 0; }
STANDIN int widescreen_packet_tag_hit() { return 0; }
STANDIN int widescreen_classify_packet() { return 0; }
STANDIN int widescreen_mode() { return 0; }
STANDIN int widescreen_clear_reveal() { return 0; }
STANDIN int widescreen_precise_nclip() { return 0; }
STANDIN int ws_backdrop_stretch_on = 1;
STANDIN int ws_backdrop_stretch_pct = 0;

// Stand-in: precise geometry.
STANDIN void gte_set_projection_correction(int) {}
STANDIN int gte_geometry_correction_enabled() { return 0; }
STANDIN void pgxp_set_enabled(int) {}

// Stand-in: texture packs.
STANDIN int texpack_active() { return 0; }
STANDIN int texpack_dump_enabled() { return 0; }
STANDIN void texpack_on_backend_init(uint16_t*) {}
STANDIN void texpack_note_vram_write(int, int, int, int) {}
STANDIN void texpack_invalidate_vram_rect(int, int, int, int) {}
STANDIN void texpack_note_vram_copy(int, int, int, int, int, int) {}
STANDIN void texpack_revalidate_vram() {}
STANDIN void texpack_note_vram_upload(int, int, int, int) {}
STANDIN void texpack_dump_note_draw(int, int, int, const int*, uint32_t, int) {}

// Stand-in: OpenGL renderer.
STANDIN const GpuBackendOps* gl_select_ops() { return nullptr; }
STANDIN const GpuBackendOps* vk_get_ops() { return nullptr; }
STANDIN int gl_backend_ready() { return 0; }
