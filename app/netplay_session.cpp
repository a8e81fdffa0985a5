// The session layer of a build without transport: every query answers as if
// no session existed and the start always fails, so every caller takes its
// offline path.
#include <cstdio>
#include <cstring>

#include "app/netplay.h"

namespace {
// Cuts text to fit and terminates it: a size of 4 holds "off", a size of 3 gives "of". A null or
// zero-sized buffer is left alone.
void put_text(char* out, size_t size, const char* text) {
  if (out && size) snprintf(out, size, "%s", text);
}
// Static storage keeps the pointer from netplay_host_offer valid for the whole run, so callers
// test the fields and not only the pointer.
const NetplayHostOffer kNoOffer{};
}  // namespace

// ---- queries on the ordinary paths ----
void netplay_safe_point(CpuContext*, uint32_t) {}
int host_scheduler_redirect(CpuContext*, uint32_t*) { return 0; }
int netplay_is_host() { return 0; }
int netplay_request_synced_save(int) { return 0; }
int netplay_request_synced_load(int) { return 0; }
// Reads the shared session record instead of a constant, so log lines and traces show whatever
// tick is stored there.
uint32_t netplay_sim_tick() { return netplay_session.sim_tick; }
uint32_t netplay_resolved_through() { return 0; }
int netplay_rollback_enabled() { return 0; }
int netplay_get_desync(uint32_t*, uint32_t*, uint32_t*) { return 0; }
// Each output is optional, and those given are filled, so a caller can print them without setting
// them first.
void netplay_get_stall(char* text, size_t size, uint32_t* tick, int32_t* remote_lead) {
  put_text(text, size, "off");
  if (tick) *tick = 0;
  if (remote_lead) *remote_lead = 0;
}
void netplay_get_architecture(char* text, size_t size, int32_t* max_players, int32_t* players) {
  put_text(text, size, "off");
  if (max_players) *max_players = 0;
  if (players) *players = 0;
}
const NetplayHostOffer* netplay_host_offer() { return &kNoOffer; }
int netplay_render_pass_blocked() { return 0; }
void netplay_note_render_pass() {}
int netplay_rb_cd_trace_enabled() { return netplay_session.rb_cd_trace; }
uint32_t host_resume_pc_hint() { return 0; }

// ---- operations of the start, the step and the teardowns ----
int netplay_session_start(const NetplayConfig*) { return -1; }
const char* netplay_transport_name() { return "none"; }
int netplay_link_up() { return 0; }
void netplay_link_status_text(char* text, size_t size) { put_text(text, size, "off"); }
int netplay_peer_timeout_ms() { return 1500; }
int netplay_peer_timed_out(uint32_t) { return 0; }
// Zero means no mismatch: app_netplay_end tests this value as a flag.
uint32_t netplay_boot_mismatch_since_ms() { return 0; }
// Must stay 0 or 1, since the frame step uses it to index the input slots and flips it with ^ 1.
int netplay_local_player() { return 0; }
int netplay_local_slot() { return -1; }
int netplay_view_mode() { return -1; }
// Has to be nonzero: netplay_frame_step loops until this says yes, so 0 would hold the frame
// there.
int netplay_can_advance() { return 1; }
void netplay_shutdown() {}
int netplay_input_forced() { return 0; }
int netplay_input_due() { return 0; }
int netplay_state_load_failed() { return 0; }
int netplay_state_loading() { return 0; }
void netplay_submit_local_input(const NetplayPadFrame*) {}
void netplay_backend_service() {}
