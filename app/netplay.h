// The netplay front end of a build without transport: the options live in
// app_args.h; here are the session queries every subsystem asks (fixed
// answers, no session ever runs), the title netplay profile and its digest,
// the player-facing texts, the BIOS-agreement and slot-plan checks, the pad
// frame helpers and the start-diagnosis traces.
#pragma once
#include "runtime/bus/machine_edge.h"
#include <cstddef>
#include <cstdint>
#include <string>

struct CpuContext;
struct NetplayConfig;

// ---- session queries on the ordinary paths (fixed answers in this build) ----
// Run at each guest safe point after the save-state service.
void netplay_safe_point(CpuContext* cpu, uint32_t resume_pc);
// Polled by the guest thread scheduler when its dispatch returns: non-zero
// with a non-zero *pc resumes the guest there.
int host_scheduler_redirect(CpuContext* cpu, uint32_t* pc);
// netplay_is_active, netplay_is_resimulating: the session record the machine
// reads (runtime/bus/machine_edge.h); no session ever runs in this build.
int netplay_is_host();
int netplay_request_synced_save(int slot);
int netplay_request_synced_load(int slot);
uint32_t netplay_sim_tick();
uint32_t netplay_resolved_through();
int netplay_rollback_enabled();
int netplay_get_desync(uint32_t* tick, uint32_t* local_hash, uint32_t* remote_hash);
void netplay_get_stall(char* text, size_t size, uint32_t* tick, int32_t* remote_lead);
void netplay_get_architecture(char* text, size_t size, int32_t* max_players, int32_t* players);
// One package of a host's mod plan; `options` is the plan option text
// ("feature=option~value+...,feature").
struct NetplayOfferPackage {
  char package_id[96];
  char version[96];
  char options[392];
};
struct NetplayHostOffer {
  int32_t has_aspect;
  int32_t aspect_w, aspect_h;
  char settings_fingerprint[65];
  char mod_plan[65];
  int32_t valid;
  // The host's plan fingerprint (or, with a title profile, its settings
  // identity) and its packages; the session layer fills them, unchecked.
  char fingerprint[72];
  int32_t package_count;
  NetplayOfferPackage packages[12];
};
const NetplayHostOffer* netplay_host_offer();
int netplay_render_pass_blocked();
void netplay_note_render_pass();
int netplay_rb_cd_trace_enabled();
uint32_t host_resume_pc_hint();

// ---- session operations of the start, the step, main and the teardowns ----
int netplay_session_start(const NetplayConfig* config);  // -1: no transport
const char* netplay_transport_name();
int netplay_link_up();
void netplay_link_status_text(char* text, size_t size);
int netplay_peer_timeout_ms();
int netplay_peer_timed_out(uint32_t now_ms);
uint32_t netplay_boot_mismatch_since_ms();
int netplay_local_player();
int netplay_local_slot();
int netplay_view_mode();
int netplay_can_advance();
void netplay_shutdown();
// Whether the session wants this peer's input for the coming frame.
int netplay_input_forced();
int netplay_input_due();
int netplay_state_load_failed();
int netplay_state_loading();
struct NetplayPadFrame;
void netplay_submit_local_input(const NetplayPadFrame* frame);
void netplay_backend_service();

// Folds a guest cycle scale other than 1 into a plan fingerprint (a fixed
// placeholder when it is not 64 digits long): its last eight digits are XORed
// with the scale's, so peers with different scales disagree.
void netplay_fold_cycle_scale(std::string* fingerprint, uint32_t scale);

// ---- title netplay profile ----
struct NetplayProfile {
  const char* display_name;  // required, not empty
  const char* id;            // required, 1..63 characters
  uint32_t allows_rollback;
  uint32_t allows_savestates;
  uint32_t extra_flag;
  uint32_t variant_mask;          // bits 0..2
  const char* renderer_plugin_id; // optional, not empty when given
  uint32_t (*state_digest)();     // optional
  uint32_t requires_retained_textures;
  const char* offer_key;          // offer_key/offer_value: both or neither
  const char* offer_value;
  const char* offer_extra;        // offer_extra/offer_fingerprint: both or neither
  const char* offer_fingerprint;
  // The settings feature the peers share is offer_key (its package) and
  // offer_value (the feature); offer_extra and offer_fingerprint name the
  // option of that feature that asks for the renderer plugin, and its value.
  const char* simulation_plugin;  // required, not empty: the plugin that plays this mode
};
bool netplay_profile_install(const NetplayProfile* profile);
const NetplayProfile* netplay_profile_get();
const char* netplay_profile_id_or(const char* default_text);
bool netplay_profile_allows_rollback();
bool netplay_profile_allows_savestates();
void netplay_profile_set_active(bool flag);
bool netplay_profile_is_active();
bool netplay_profile_select_variant(uint32_t variant);
uint32_t netplay_profile_variant();
uint32_t netplay_profile_mix_id(uint32_t value);
bool netplay_profile_set_settings_identity(const char* text);
// out receives 64 lower-case hex digits and a NUL (65 bytes).
bool netplay_profile_digest(const char* settings_identity, char out[65]);
bool netplay_profile_has_state_digest();
uint32_t netplay_profile_state_digest();
bool netplay_profile_requires_retained_textures();
bool netplay_profile_accepts_renderer(int renderer);
// Start-up lends the installed profile to the mod runtime's netplay plans.
void app_lend_title_profile();
// Test support: forgets the installed profile and the identity.
void netplay_profile_reset();

// ---- texts ----
void netplay_start_error_text(int code, int library_present, const char* bind, const char* peer, int stage,
                              int system_error, const char* system_error_text, char* out, size_t out_size);
int netplay_classify_socket_error(int error);
const char* netplay_end_reason_text(const char* reason);
void netplay_bios_display_name(uint32_t crc, char* out, size_t size);
const char* netplay_bios_choice_name(int decision);
void netplay_crc_text(uint32_t crc, char* out, size_t size);
uint32_t netplay_parse_crc_text(const char* text);
const char* netplay_slot_plan_result_name(int code);

// ---- BIOS agreement and slot plan ----
struct NetplayBiosVote {
  int32_t present, has_openbios, has_dump, openbios_asked;
  uint32_t dump_crc;
  int32_t dump_asked;
};
struct NetplayBiosChoice {
  int32_t decision;  // 0 OpenBIOS for all, 1 the common dump, 2 no agreement
  uint32_t crc;
  int32_t first_player, second_player;  // -1 for none
};
NetplayBiosChoice netplay_bios_agreement(const NetplayBiosVote* votes, int count);
void netplay_bios_mismatch_text(const NetplayBiosChoice* choice, const NetplayBiosVote* votes, int count, char* out,
                                size_t size);
// 0 ok, 1 bad arguments, 2 a seat without a slot, 3 two connections for one
// seat, 4 a slot without a connection.
int netplay_check_slot_plan(const int32_t* seat_ids, int use_seat_ids, int slot_count, int host_offset,
                            const int32_t* seats, int seat_count, int32_t* slots_out, int* error_out);

// ---- pad frames ----
struct NetplayPadFrame {
  uint16_t buttons;  // active low
  uint8_t axes[4];
  uint8_t type;      // 0 digital, 1 and 2 analog kinds, 3 NeGcon
  uint8_t valid;
};
void netplay_pad_frame_normalize(NetplayPadFrame* frame);
void netplay_apply_pad_frame(int port, const NetplayPadFrame* frame);
bool netplay_held_for(uint32_t start_ms, uint32_t now_ms, uint32_t limit_ms);

// ---- start-diagnosis traces (PSX_START_BISECT, PSX_START_CONSUMER) ----
bool netplay_start_bisect_enabled();
void netplay_start_bisect_trace(const char* path, uint32_t sim, int sdl, int cap, int deb, int sio, int latch,
                                int tip_hold, int resim);
bool netplay_start_consumer_enabled();
uint32_t netplay_start_consumer_sequence();
void netplay_start_consumer_trace(int slot, uint32_t sim, uint16_t buttons);

// ---- the netplay start in main ----
// Prints the start failure line for code on standard error.
void app_netplay_start_failed(int code, const NetplayConfig* config);
// Runs the netplay preparation of a requested start: disc identity (disc_path
// may be empty), bind check, input player, slot count, then the session start.
// Returns 1 when a session runs, 0 when the start-up must end with status 1.
int app_netplay_prepare_and_start(NetplayConfig* config, const char* disc_path, const char* expected_serial);
// The content fingerprint this peer reports at the start: the first 64
// characters of the mod plan's when the title's sessions carry package mods
// and no host plan is followed (LAN, or no valid offer); else empty.
const char* netplay_content_fingerprint();

// ---- the session's frame step, admit wait and end ----
// One frame of an active session: frame >= 0 is the game frame's pad value, a
// negative value captures the local devices. Returns at once without a
// session; while one runs it blocks until the session lets the frame advance.
void netplay_frame_step(int32_t frame);
// The wait for the peer's start before the guest runs. Returns 1 to enter the
// guest (at once without a session), 0 when the session ended meanwhile.
int app_netplay_admit_wait();
// Ends the process after a session ends with reason (status 0).
[[noreturn]] void app_netplay_end(const char* reason);
// The player's pad from the local devices: 0 and a neutral frame when the
// player has no device.
int netplay_capture_local_pad(int player, NetplayPadFrame* out);
// A "cap" start-bisect trace line for the player's START state.
void netplay_bisect_capture(uint16_t pad, int player);
