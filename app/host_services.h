// Services of the shell that other subsystems call directly: presentation
// switches, video and audio facts, the frontend's
// diagnostics for the debug server, save-state follow-ups and the
// setters the mods' host API offers.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Presentation
// Stores enable; the strength only when within 0..1 (else the stored one stays).
void host_set_scanlines(int enable, float strength);
// The enable flag; copies the strength when the pointer is non-null.
int host_get_scanlines(float* strength);
// Set by the frontend each frame; extra render passes refuse while it is set.
int32_t frame_render_passes_blocked();
void frame_set_render_passes_blocked(int32_t blocked);
// The front end's admission answer for a render pass of the kind (0
// in-between, 1 stereo eye, 2 local view): 4 for the netplay rules, 5 while
// blocked this frame, else 0.
int host_render_pass_gate(int kind);
// Internal line count, internal scale, supersample factor, supersampled-
// present flag, window and drawable sizes (0 without a window). Any pointer
// may be null.
void host_video_info(int32_t* lines, int32_t* scale, int32_t* supersample, int32_t* supersampled, int32_t* window_w,
                     int32_t* window_h, int32_t* drawable_w, int32_t* drawable_h);
// No netplay exists in this build: never active.
bool host_netplay_dual_raster_active();

// ---- Diagnostic rings of the frontend
// The stack-use samples are taken by the frame loop (app/frame_diag.h).
enum : uint32_t { LOAD_RING_SIZE = 512 };
struct LoadTransition {
  uint32_t frame;
  uint32_t host_ms;
  uint16_t loading_run;
  uint8_t data_read_active;
  uint8_t loading_detected;
  uint8_t turbo_active;
};
void host_load_transition_add(const LoadTransition* entry);
uint64_t host_load_transition_count();
// 0 when seq was not written yet or is already overwritten.
int host_load_transition_get(uint64_t seq, LoadTransition* out);
// Writes "unavailable (debug tools not built)" (cut to fit); returns 0.
int host_debug_tools_unavailable(int ignored, char* buffer, int length);

// ---- Dynamic resolution (needs the OpenGL renderer: always off here)
void host_dynres_info(int32_t* enabled, int32_t* level, int32_t* floor, int32_t* ceiling);
// -1 while dynamic resolution is off; else the level now in force.
int32_t host_dynres_force(int32_t level);
// The members of the dynres reply (without braces); returns the length.
size_t host_dynres_json(char* buffer, size_t length, int32_t requested);

void host_show_slot_result(int is_load, int slot, int ok);
void host_show_savestate_notice(int is_load, int slot, const char* text);
void host_after_savestate_load();
void host_after_snapshot_load();

// ---- Frame callbacks and the mods' setters
void host_register_frame_callback(void (*fn)());
// The frontend calls every registered function once per frame, in order.
void host_run_frame_callbacks();
int host_set_texture_filter(int mode);
int host_allow_hotkey_binding(int n);
uint32_t host_hotkey_binding_mask();
// host_set_rumble: app/frame_rumble.h (the frame loop drives the motors).
void host_set_savestates_blocked(int flag);
int host_savestates_blocked();
// 0 or 1 turns the widescreen proportional-UI switch off or on; any other
// value is refused (0) and changes nothing.
int host_set_auto_ui_proportional(int value);
// Little-endian value of byte_count bytes of guest RAM at addr (masked to the
// RAM size); 0 without RAM. The guest-RAM reader handed to load acceleration.
uint32_t app_loadaccel_read_ram(uint32_t addr, uint32_t byte_count);
