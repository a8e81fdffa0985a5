// Memory cards, host audio and the debug server around the guest run.
#include "app/session.h"

#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/fatal.h"
#include "app/display_policies.h"
#include "app/frame_diag.h"
#include "app/frame_speed.h"
#include "app/host_services.h"
#include "app/window.h"
#include "present/frame_present.h"
#include "cdrom/cdrom.h"
#include "debug/dbg.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_rings.h"
#include "runtime/bus/sched.h"
#include "runtime/config/settings_user.h"
#include "sio/memcard_file.h"
#include "sio/pad_state.h"
#include "sio/sio.h"
#include "spu/audio_host.h"
#include "spu/spu.h"

namespace fs = std::filesystem;

void app_mount_memcards(const fs::path& dir, const UserSettings& user) {
  std::string d = dir.string();
  // An empty result means that the settings name no file. A relative name is taken from dir:
  // "b.mcd" with dir "/data" gives "/data/b.mcd".
  auto card = [&](bool has, const fs::path& p) {
    if (!has || p.empty()) return std::string();
    return p.is_absolute() ? p.string() : (dir / p).string();
  };
  // cfg holds bare pointers into these strings and d, so they must live until memcard_open_slots
  // returns.
  std::string c1 = card(user.has_card1, user.card1), c2 = card(user.has_card2, user.card2);
  MemcardConfig cfg;
  cfg.path1 = c1.c_str();
  cfg.enabled1 = user.has_enable1 ? user.enable1 : true;
  cfg.path2 = c2.c_str();
  cfg.enabled2 = user.has_enable2 ? user.enable2 : true;
  memcard_open_slots(d.c_str(), &cfg);
}

// Registered with atexit on the first boot, so cards are also written when app_main returns early
// without reaching app_session_teardown.
void memcard_flush_at_exit() { memcard_flush_all(); }

// Also the fallback of app_start_audio when SDL's audio cannot start, so the clock hook is
// installed either way.
void app_audio_bookkeeping() {
  audio_stats_reset();
  irq_set_audio_hook(audio_clock_hook);
  spu_set_catchup_hook(spu_output_discard_test);
  audio_pump(0);
}

void app_start_audio(int frequency, int buffer_ms) {
  // A missing or refused device only costs the sound.
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    fprintf(stderr, "veldrun: audio unavailable: %s\n", SDL_GetError());
    app_audio_bookkeeping();
    return;
  }
  // A zero or negative frequency selects 44100 Hz.
  audio_start(frequency > 0 ? frequency : 44100, buffer_ms);
}

static void fatal_hold(const char* message) {
  int listening = 0, port = 0;
  dbg_server_status(&listening, &port, nullptr);
  // Checked again because the hook may run long after it was installed; with no listener, no tool
  // could send the quit that ends the loop below.
  if (!listening) return;
  fprintf(stderr,
          "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for post-mortem ring "
          "queries.\n",
          message ? message : "(fatal)", port);
  fflush(stderr);
  // Serve until a tool sends quit or the process is asked to end; the run
  // still ends with the fatal status.
  while (!app_quit_requested()) {
    // Requests are served on the thread that hit the fatal stop. The 1 ms sleep keeps this loop
    // from taking a whole core while idle.
    dbg_dispatch_command();
    usleep(1000);
  }
  dbg_server_shutdown();
}

static void serial_state(uint16_t* pad, uint16_t* stat, uint16_t* ctrl) {
  *pad = pad1_buttons();
  *stat = g_sio.stat;
  *ctrl = g_sio.ctrl;
}

namespace {
// Copies one host load record into the debug server's form. It returns 0 and leaves out untouched
// when no record is available for seq.
int load_edge(uint64_t seq, DbgLoadEdge* out) {
  LoadTransition t;
  if (!host_load_transition_get(seq, &t)) return 0;
  *out = DbgLoadEdge{seq, t.frame, t.host_ms, t.data_read_active, t.loading_detected, t.turbo_active, t.loading_run};
  return 1;
}
}  // namespace

static void fmv_settings(DbgFmvSettings* out) {
  out->config_path = nullptr;  // the settings come from game.toml, not a file of their own
  out->auto_skip = g_fmv_skip.enabled;
  out->no_xa_hold = g_fmv_skip.no_xa_hold;
  out->total_table = g_fmv_skip.total_table;
  out->movie_id = g_fmv_skip.movie_id;
}

void app_start_debug_server(int cli_port, int title_port, CpuContext* cpu, const char* output_dir) {
  // The guest-cycle profiler and the rings run whether or not tools connect.
  dbg_set_cpu_context(cpu);
  dbg_traces_arm_from_env();
  dbg_set_serial_source(serial_state);
  dbg_set_memory_samples_source(host_stack_samples_json);
  dbg_set_present_ring_source(host_present_ring_count, host_present_ring_get);
  // The setters take pointers, so these tables are static and stay valid after this function
  // returns.
  static const DbgVideoSource video = {host_video_info, host_dynres_info, host_dynres_force, host_dynres_json};
  dbg_set_video_source(&video);
  static const DbgLoadSource load_source = {&g_turbo_loads.enabled, &g_turbo_loads.audio_sink, frame_turbo_frame_total,
                                            host_load_transition_count, load_edge};
  dbg_set_load_source(&load_source);
  static const DbgHostWindowOps window_ops = {host_set_display_aspect, host_request_window_size, host_get_scanlines,
                                              host_set_scanlines, host_debug_tools_unavailable};
  dbg_set_host_window_ops(&window_ops);
  dbg_set_fmv_source(fmv_settings);
  // A positive command-line port wins, else the title's is used: 0 and 5000 give 5000. With
  // neither positive, the sources above stay installed but no server starts.
  int port = cli_port > 0 ? cli_port : title_port;
  if (port <= 0) return;
  // Set before the server starts, so the first command already has its folder.
  dbg_set_output_dir(output_dir);
  dbg_server_start(port);
  int listening = 0;
  dbg_server_status(&listening, nullptr, nullptr);
  // The hold is installed only once the server is confirmed listening; if the port could not be
  // opened, a fatal stop does not wait here.
  if (listening) app_fatal_hold_hook = fatal_hold;
}
