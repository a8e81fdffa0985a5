#include "app/startup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/frame_hotkeys.h"
#include "app/dynres_host.h"
#include "app/bezel_artwork.h"
#include "app/app_args.h"
#include "app/bios_identity.h"
#include "app/controller_setup.h"
#include "app/device_start.h"
#include "app/disc_setup.h"
#include "app/fatal.h"
#include "app/machine_wiring.h"
#include "app/frame_loop.h"
#include "present/frame_present.h"
#include "present/frame_window_ratio.h"
#include "app/run_report_sections.h"
#include "app/host_hooks.h"
#include "app/host_services.h"
#include "app/session.h"
#include "app/title_code.h"
#include "app/video_choice.h"
#include "app/watchdog.h"
#include "app/window.h"
#include "debug/dbg.h"
#include "overlay/autocompile.h"
#include "overlay/cache_thread.h"
#include "overlay/capture_store.h"
#include "sio/memcard_file.h"
#include "spu/audio_host.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/bus/sched.h"
#include "runtime/config/config_paths.h"
#include "cdrom/cdrom.h"
#include "cdrom/disc_identity.h"
#include "gpu/gl/gl_dynres.h"
#include "gpu/gpu.h"
#include "gpu/gl/gl.h"
#include "gpu/gpu_backend.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/translated_runtime.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/timers.h"
#include "present/render_pass.h"
#include "sio/pad_state.h"
#include "sio/sio.h"
#include "spu/spu.h"
#include "runtime/config/config_helpers.h"
#include "runtime/config/disc_choice.h"
#include "runtime/config/game_config.h"
#include "app/title_enhance.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "runtime/config/game_options.h"
#include "runtime/config/guest_sites.h"
#include "runtime/config/port_ini.h"
#include "enhance/xlate.h"
#include "runtime/config/settings_precedence.h"
#include "runtime/config/settings_user.h"
#include "runtime/config/video_helpers.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/bios_registry.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle.h"
#include "runtime/core/hle_tier.h"
#include "runtime/core/xprobe.h"
#include "savestate/rollback_selfcheck.h"
#include "savestate/savestate_service.h"
#include "savestate/savestate_slots.h"
#include "app/netplay.h"
#include "app/netplay_mods.h"
#include "enhance/widescreen.h"
#include "app/display_policies.h"
#include "app/mod_policies.h"
#include "app/video_pacing.h"
#include "present/present_refresh.h"
#include "gte/pgxp.h"
#include "input/pad_feed.h"
#include "input/mouse_policy.h"
#include "input/pad_mod_hooks.h"
#include "mods/mod_derived.h"
#include "mods/mod_prepare.h"
#include "mods/mod_state.h"
#include "mods/mod_runtime.h"
#include "mods/mod_netplay_plans.h"
#include "mods/plugin_audit.h"
#include "mods/plugin_dispatch.h"
#include "mods/plugin_start.h"
#include "mods/plugin_host_api.h"
#include "platform/env.h"
#include "spu/spu_shadow.h"
#include "textures/texpack.h"

namespace fs = std::filesystem;

// The place beside the program where the compiled-in BIOS's image is expected.
static std::string s_builtin_bios_path = "bios/openbios.bin";
static std::string s_display_name = "Veldrun";
static unsigned s_boot_count = 0;
static CpuContext s_cpu;

static int print_settings_info() {
  for (const auto& [k, v] : g_port_ini.values) printf("%s=%s\n", k.c_str(), v.c_str());
  const char* fill = getenv("PS1_CORVALE_FILL_SCREEN");
  printf("effective_fill=%s\n", fill ? fill : "(null)");
  fflush(stdout);
  return 0;
}

// --audit-mod-plugins: the folders are the arguments after it up to the next option.
static int run_plugin_audit(int argc, char** argv) {
  int first = argc;
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--audit-mod-plugins") == 0) {
      first = i + 1;
      break;
    }
  std::vector<fs::path> folders;
  for (int i = first; i < argc && strncmp(argv[i], "--", 2) != 0; i++) folders.emplace_back(argv[i]);
  return VeldrunV4::mod_plugin_audit_run(folders);
}

// The mod runtime marks the title netplay profile inactive when it starts
// and when a session clears the mods.
static void reset_netplay_profile() {
  netplay_profile_set_active(false);
  netplay_profile_set_settings_identity("");
}

// The title's own netplay mode from game.toml, installed for the run (its
// texts live as long as the profile).
static void install_title_netplay_profile(const GameConfig& game) {
  static decltype(GameConfig::netplay_profile) texts;
  static NetplayProfile profile;
  if (game.netplay_profile.id.empty() || netplay_profile_get()) return;
  texts = game.netplay_profile;
  auto text_or_null = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  profile = {};
  profile.display_name = texts.display_name.c_str();
  profile.id = texts.id.c_str();
  profile.allows_rollback = texts.allows_rollback;
  profile.allows_savestates = texts.allows_savestates;
  profile.variant_mask = texts.variants;
  profile.renderer_plugin_id = text_or_null(texts.renderer_plugin);
  profile.offer_key = text_or_null(texts.settings_package);
  profile.offer_value = text_or_null(texts.settings_feature);
  profile.offer_extra = text_or_null(texts.renderer_option);
  profile.offer_fingerprint = text_or_null(texts.renderer_option_value);
  profile.simulation_plugin = texts.simulation_plugin.c_str();
  if (!netplay_profile_install(&profile))
    fprintf(stderr, "veldrun: [netplay.profile] '%s' was not installed\n", texts.id.c_str());
}

// The split-screen viewport is only for a netplay start of a title that
// describes one; every other start switches it off.
static void app_apply_netplay_local_viewport(const GameConfig& game, bool netplay) {
  const std::string& kind = game.local_viewport_aspect;
  const int aspect = kind == "16:9" ? 1 : kind == "21:9" ? 2 : kind == "adaptive" ? 3 : kind == "fixed" ? 4 : 0;
  if (!netplay || game.local_viewport != "vertical_split" || aspect == 0) {
    widescreen_set_local_viewport(0, 0);
    return;
  }
  widescreen_set_local_viewport(1, netplay_local_slot());
  if (aspect == 1) {
    host_set_display_aspect(16, 9, 0);
  } else if (aspect == 2) {
    host_set_display_aspect(21, 9, 0);
  } else if (aspect == 3) {
    host_set_display_aspect(16, 9, 0);
    host_set_adaptive_aspect(21, 9);
  } else {
    const bool wide21 = g_display_aspect.num * 9 == g_display_aspect.den * 21;
    host_set_display_aspect(wide21 ? 21 : 16, 9, 0);
  }
}

// Activation and plugin start. A mods folder that cannot be read only turns
// mods off; a selection that cannot be applied ends the start-up.
static bool start_mods(const GameConfig& game, const fs::path& exe_dir, const std::string& disc, bool netplay) {
  std::string error;
  VeldrunV4::mod_set_profile_reset_hook(reset_netplay_profile);
  install_title_netplay_profile(game);
  app_lend_title_profile();
  LaunchTimingRecord phase{};
  app_phase_begin(&phase, 1);  // "runtime_commit"
  std::error_code ec;
  // No mods folder: nothing to activate, and nothing (state.toml) is written.
  if (!fs::is_directory(exe_dir / "mods", ec)) {
    VeldrunV4::mod_runtime().initialized = false;
  } else if (!VeldrunV4::mod_runtime_init(exe_dir / "mods", game.id, game.entry_pc, game.image_path, &error)) {
    fprintf(stderr, "veldrun: mods unavailable: %s\n", error.c_str());
  } else if (netplay) {
    // Below: the session's form of the mods, also without a mods folder.
  } else if (!VeldrunV4::mod_activate(disc, &error, true)) {
    app_phase_mark(&phase);
    fprintf(stderr, "veldrun: cannot launch with selected mods: %s\n", error.c_str());
    // The start ends here: a player who started from the desktop sees why.
    app_error_box("Cannot Launch With Selected Mods", error.c_str());
    return false;
  }
  if (netplay && !app_netplay_activate_mods(game.content_negotiation, disc)) {
    app_phase_mark(&phase);
    return false;
  }
  phase.ok = 1;
  app_phase_mark(&phase);
  // Every value a mod may own goes back to the player's before the plugins
  // start; only this pass's plugins may set them again.
  host_mod_policies_reset();
  host_display_policies_reset();
  pad_clear_mod_sources();
  pad_clear_mod_transforms();
  rewind_set_title_blocked(0);
  savestate_set_blocked(0);
  input_mouse_policy_reset();
  mod_clear_internal_lines();
  plugin_set_widescreen_backdrop_adaptive(0);
  // Only a plugin of this pass may hook the widescreen's mode decisions.
  widescreen_set_game_mode_hook(nullptr);
  widescreen_set_native_43_hook(nullptr);
  widescreen_set_frame_kind_hook(nullptr);
  pgxp_clear_mod_request();
  // A netplay session keeps 4:3 while plugins run for this player's view alone.
  widescreen_set_clamp_43(netplay && VeldrunV4::mod_own_view_plugins_active());
  plugin_start_all();
  app_apply_netplay_local_viewport(game, netplay);
  host_print_mod_load_acceleration();
  return true;
}

// The texture pack named by the port-level switches; a pack that cannot be
// opened is reported and the start goes on without it.
// Temporal blending from the settings, or from a mod's interpolation policy,
// which replaces them; the guest rate is a mod's native VBlank rate or 59.94.
static void start_frame_blending(const EffectiveSettings& eff) {
  const ModHostPolicies& mp = g_mod_policies;
  int on = mp.interpolation_set || eff.frame_interpolation || eff.frame_interpolation_fps != 0;
  int rate = mp.interpolation_set ? mp.interpolation_rate : eff.frame_interpolation_fps;
  double guest = mp.native_vblank_set && mp.native_frame_period_ms > 0 ? 1000.0 / mp.native_frame_period_ms : 59.94;
  app_start_frame_blending(on, rate, guest, mp.interpolation_blend, mp.interpolation_source,
                           present_window_refresh());
}

static void open_texture_pack() {
  const char* root = getenv("PS1_CORVALE_HD_TEXTURE_ROOT");
  if (!root || !*root) return;
  const char* repl = getenv("PS1_CORVALE_HD_REPLACEMENTS");
  const char* dump = getenv("PS1_CORVALE_HD_DUMP");
  char err[512];
  if (!texpack_session_open(root, repl && repl[0] == '1', dump && dump[0] == '1', err, sizeof err))
    fprintf(stderr, "CORVALE_TEXTURES failed: %.511s\n", log_printable(err).c_str());
}

static bool path_exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

static std::string valid_mount(const std::string& candidate, const std::string& default_id) {
  if (candidate.empty()) return "";
  std::string mount = config_choose_disc_mount_path(candidate);
  if (!path_exists(mount)) return "";
  if (!config_validate_disc_image(mount, default_id)) return "";
  return mount;
}

static std::string choose_disc(const AppArgs& a, const std::string& candidate, const GameConfig& game,
                               const char* argv0) {
  fs::path exe = config_exe_dir(argv0);
  if (a.disc_path && a.disc_path[0]) {
    // The disc asked for by name is reported whatever is wrong with it, a missing file included.
    std::string mount = config_choose_disc_mount_path(a.disc_path);
    return config_validate_disc_image(mount, game.id) ? mount : "";
  }
  if (!a.disc_path && !a.game_path && candidate.empty()) return "";
  if (!candidate.empty()) {
    std::string c = fs::path(candidate).is_absolute() ? candidate : config_resolve_path(candidate, argv0).string();
    std::string m = valid_mount(c, game.id);
    if (!m.empty()) return m;
  }
  fs::path remembered = config_read_cfg_path(argv0, "disc.cfg");
  if (!remembered.empty()) {
    std::string m = valid_mount(config_path_under(exe, remembered).string(), game.id);
    if (!m.empty()) return m;
  }
  std::string title = "Select " + s_display_name +
                      " disc image (.cue / .bin / .img / .iso / .car / .chd)";
  for (;;) {
    fs::path chosen;
    if (!app_prompt_open_file(title.c_str(), kDiscImageFilters, 2, &chosen, "--disc")) return "";
    std::string m = valid_mount(chosen.string(), game.id);
    if (!m.empty()) {
      config_write_cfg_path(argv0, "disc.cfg", m);
      return m;
    }
  }
}

static void bundled_missing_box(const BiosModuleDescriptor* bundled) {
  std::string text = std::string("This build ships its own BIOS (") +
                     (bundled && bundled->image ? bundled->image->image_id : "?") +
                     "), but the bundled image is missing or does not match.\n\nExpected next to the executable:\n" +
                     (s_builtin_bios_path.empty() ? std::string("(default path)") : s_builtin_bios_path) +
                     "\n\nReinstall or rebuild.";
  app_message_box(kMessageBoxWarning, "Bundled BIOS Missing", text.c_str());
}

static std::string builtin_bios(const BiosModuleDescriptor* bundled, const char* argv0) {
  fs::path p = config_resolve_bios_path(s_builtin_bios_path, argv0);
  if (!p.empty() && path_exists(p.string()) && config_match_bios_backend(p.string().c_str(), nullptr, nullptr) == bundled &&
      bios_module_activate(bundled))
    return p.string();
  bundled_missing_box(bundled);
  return "";
}

// prefer_builtin: the compiled-in BIOS is the fallback for a missing or
// refused BIOS; shortcut: it is taken at once unless a player-built module exists.
static std::string choose_bios(const AppArgs& a, const std::string& settings_bios, bool prefer_builtin,
                               bool shortcut, const char* argv0) {
  if (bios_module_count() == 0) {
    app_message_box(kMessageBoxWarning, "Setup host — finish Generate & rebuild",
                    "This executable is the first-run setup host (no game/BIOS code linked).\n\n"
                    "Use Generate & rebuild in the launcher. After that succeeds, open this same shortcut "
                    "again — it starts the game from build-release/ (where bios/, mods/, and settings live).\n\n"
                    "Or run build-release/<game>.exe directly.");
    return "";
  }
  const BiosModuleDescriptor* bundled = bios_module_bundled();
  fs::path exe = config_exe_dir(argv0);
  bool player_module = bios_module_has_loaded() || bios_module_builder_available(exe.string().c_str());
  if (shortcut && bundled && !player_module) return builtin_bios(bundled, argv0);
  std::string text = a.bios_given ? std::string(a.bios_path) : settings_bios;
  fs::path cand;
  if (!text.empty()) {
    cand = config_resolve_bios_path(text, argv0);
  } else {
    fs::path r = config_read_cfg_path(argv0, "bios.cfg");
    if (!r.empty()) cand = config_path_under(exe, r);
  }
  if (cand.empty() || !path_exists(cand.string())) {
    if (prefer_builtin && bundled) return builtin_bios(bundled, argv0);
    std::string accepted = config_describe_accepted_bios();
    std::string title = s_display_name + " — PlayStation BIOS needed";
    std::string msg = s_display_name +
                      " requires a PlayStation BIOS.\n\nStep 1 of 2 — PlayStation BIOS\n\nIn the next window, "
                      "select your PlayStation BIOS dump. This build requires the exact image it was compiled "
                      "from: " +
                      accepted +
                      ". Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own console or otherwise "
                      "legally obtain it.\n\n(This is NOT the game disc — that is asked for next.)";
    app_message_box(kMessageBoxInfo, title.c_str(), msg.c_str());
    std::string dtitle = s_display_name + " — Step 1 of 2: select PlayStation BIOS (" + accepted + ")";
    for (;;) {
      fs::path chosen;
      if (!app_prompt_open_file(dtitle.c_str(), kBiosImageFilters, 2, &chosen, "--bios")) return "";
      if (config_check_bios_identity(chosen.string().c_str())) {
        config_write_cfg_path(argv0, "bios.cfg", chosen);
        return chosen.string();
      }
    }
  }
  if (config_check_bios_identity(cand.string().c_str())) return cand.string();
  if (prefer_builtin && bundled) return builtin_bios(bundled, argv0);
  return "";
}

// Save states: the slot folder of this title, BIOS kind and disc, and a
// start-up load staged by PSX_LOAD_SLOT.
// A disc's identity for its save states: the serial, else the volume name
// and the fingerprint of the table of contents; "" when the image cannot be read.
static std::string savestate_disc_identity_of(const std::string& path) {
  if (path.empty()) return "";
  DiscInspection d = disc_inspect_image(path, "", 0, false, false, nullptr);
  if (!d.serial.empty()) return d.serial;
  if (d.toc_fingerprint.empty()) return "";
  return (d.volume_id.empty() ? std::string("disc") : d.volume_id) + "-" + d.toc_fingerprint.substr(0, 12);
}

static void app_start_savestates(const GameConfig& game, const std::string& disc, const fs::path& memcard_dir,
                                 const fs::path& exe_dir) {
  static const SavestateHostHooks hooks = {host_show_slot_result, host_show_savestate_notice,
                                           host_after_savestate_load, host_after_snapshot_load,
                                           host_resume_pc_hint};
  savestate_set_host_hooks(&hooks);
  savestate_service_enable();
  savestate_set_blocked(0);
  if (!game.entry_pc) return;
  savestate_set_disc_identity(0, savestate_disc_identity_of(disc).c_str());
  if (game.disc_paths.size() >= 2)
    for (size_t i = 0; i < game.disc_paths.size(); i++)
      savestate_set_disc_identity((int)i + 1, savestate_disc_identity_of(game.disc_paths[i].string()).c_str());
  savestate_set_disc_suffix(game.disc_paths.size() >= 2 ? cdrom_disc_roster_selected() : 0);
  const BiosModuleDescriptor* bundled = bios_module_bundled();
  const uint32_t builtin_id = bundled && bundled->image ? bundled->image->image_wordsum : 0;
  const uint32_t bios_id = bus_bios_loaded_wordsum();
  std::error_code ec;
  fs::path base = memcard_dir.is_absolute() ? memcard_dir : fs::absolute(exe_dir / memcard_dir, ec);
  savestate_configure(base.string().c_str(), bios_id, game.entry_pc,
                      builtin_id && bios_id == builtin_id ? "openbios" : "scph1001", builtin_id);
  platform_remove_stale_temporaries(savestate_state_dir());
  int64_t slot = -1;
  if (env_int("PSX_LOAD_SLOT", &slot) && slot >= 0 && slot <= 11) {
    if (netplay_is_active()) {
      printf("veldrun: PSX_LOAD_SLOT=%d ignored (use the save-state menu after netplay starts)\n", (int)slot);
    } else if (savestate_request_load((int)slot)) {
      printf("veldrun: PSX_LOAD_SLOT=%d staged\n", (int)slot);
    }
    fflush(stdout);
  }
}

static void arm_game_options(const fs::path& title_file, const std::string& id, const fs::path& state_dir) {
  std::vector<GameOptionsDecl> decls;
  try {
    decls = game_options_parse_toml((title_file.parent_path() / "game_options.toml").string());
  } catch (const std::exception& e) {
    fprintf(stderr, "veldrun: game_options.toml ignored: %s\n", e.what());
    return;
  }
  if (decls.empty()) return;
  fs::path file;
  if (!game_options_file_path(state_dir, id, &file)) return;
  std::vector<uint32_t> addrs;
  std::vector<int> sizes;
  std::vector<const char*> names;
  std::vector<int32_t> mins, maxs;
  for (const GameOptionsDecl& d : decls) {
    addrs.push_back(d.addr);
    sizes.push_back((int)d.size);
    names.push_back(d.name.c_str());
    mins.push_back(d.has_range ? (int32_t)d.min : INT32_MIN);
    maxs.push_back(d.has_range ? (int32_t)d.max : INT32_MAX);
  }
  game_options_set_ram_reader(bus_read8);
  game_options_arm(file.string().c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(),
                   (int)decls.size());
  printf("veldrun: game options persistence armed (%d field(s)) -> %s\n", (int)decls.size(), file.string().c_str());
}

static int env_on(const char* name) {
  const char* v = getenv(name);
  return v && v[0] && v[0] != '0';
}

namespace {
struct TextBuf {
  // Head, 128 tail lines of at most ~150 bytes and 40 stack lines.
  char buf[32768];
  size_t n = 0;
  __attribute__((format(printf, 2, 3))) void operator()(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int k = vsnprintf(buf + n, sizeof buf - n, fmt, ap);
    va_end(ap);
    if (k > 0) n += (size_t)k < sizeof buf - n ? (size_t)k : sizeof buf - n - 1;
  }
};
}  // namespace

void app_write_exit_trace(CpuContext* cpu) {
  // Composed whole, then replaced crash-safely: a kill never leaves half a trace.
  static TextBuf t;
  t.n = 0;
  auto& put = t;
  const uint64_t count = fntrace_seq();
  put("{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n"
      "  \"fntrace_seq\": %llu,\n  \"tail\": [\n",
      cpu->pc, cpu->gpr[31], cpu->gpr[29], (unsigned long long)count);
  // The last function entries, oldest first.
  const uint64_t n = count < 128 ? count : 128;
  for (uint64_t seq = count - n; seq < count; seq++) {
    const FnTraceRecord* r = fntrace_record(seq);
    put("    {\"seq\":%llu,\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"a0\":\"0x%08X\","
        "\"a1\":\"0x%08X\"}%s\n",
        (unsigned long long)seq, r->frame, r->pc, r->ra, r->sp, r->a0, r->a1, seq + 1 == count ? "" : ",");
  }
  put("  ],\n  \"stack\": [\n");
  uint32_t base = cpu->gpr[29] & ~3u;
  for (int off = -64; off <= 92; off += 4) {
    uint32_t addr = base + (uint32_t)off, val = 0;
    // Peek, never a bus read: a stack pointer in I/O space must not touch devices.
    bus_peek32(addr, &val);
    put("    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, val, off == 92 ? "" : ",");
  }
  put("  ]\n}\n");
  char path[600];
  platform_replace_file(app_report_path("psx_cps_exit_trace.json", path, sizeof path), t.buf, t.n, nullptr, 0);
}

// The overlay layer is prepared on its own thread, joined at once. A failure
// is reported and the run goes on without the rest of the overlay set-up.
static void prepare_overlay_cache(const GameConfig& game, const fs::path& exe_dir, const fs::path& title_file) {
  const GameSettings& gs = game.settings;
  OverlayCacheThreadArgs a;
  a.exe_dir = exe_dir.string();
  a.cache_base = config_user_folder(nullptr, kCacheFolder).string();
  a.data_base = config_user_folder(nullptr, kDataFolder).string();
  a.title_base_dir = game.root_dir.string();
  a.game_token = game.id;
  a.capture_history = gs.overlay_capture_history;
  a.persist_dir = gs.overlay_capture_persist_dir;
  a.config_hash = game_config_fingerprint(game);
  a.native_block = gs.overlay_native_block;
  a.backend = gs.overlay_backend;
  a.game_toml = title_file.string();
  a.gcc_cmd_set = gs.has_overlay_autocompile_cmd;
  a.tcc_cmd_set = gs.has_overlay_autocompile_cmd_tcc;
  a.gcc_cmd = gs.overlay_autocompile_cmd;
  a.tcc_cmd = gs.overlay_autocompile_cmd_tcc;
  LaunchTimingRecord join{};
  app_phase_begin(&join, 12);  // "overlay_join"
  std::string error;
  int ok = overlay_cache_thread_run(a, &error);
  join.ok = ok ? 1 : 0;
  app_phase_mark(&join);
  if (!ok) fprintf(stderr, "veldrun: overlay cache init failed: %s\n", error.c_str());
}

// Overlay teardown: the compile pipeline, the capture writers, then a final
// capture of what ran.
static void overlay_teardown() {
  overlay_autocompile_shutdown();
  overlay_capture_stop_periodic();
  overlay_capture_flush_on_shutdown();
  overlay_capture_snapshot_manual();
}

// Cards are flushed before the overlay and audio teardown can stall; the
// debug server goes last so a tool sees the run end.
void app_session_teardown() {
  input_mouse_policy_reset();
  rewind_shutdown();
  memcard_flush_all();
  overlay_teardown();
  audio_teardown();
  frame_close_gamepads();
  dbg_server_shutdown();
  fflush(stdout);
  fflush(stderr);
}

static void stop_run_loop() { hle_scheduler_stop(); }

int app_main(int argc, char** argv) {
  const char* argv0 = argc > 0 ? argv[0] : "veldrun";
  // The machine's fatal stops run the program's body from the first line on.
  app_install_fatal_stop();
  app_install_machine_hooks();
  if (app_has_switch(argc, argv, "--corvale-runtime-info")) {
    printf("PS1_CORVALE_BUILD:%s\n", kBuildIdentity);
    fflush(stdout);
    return 0;
  }
  // Before any folder is made or file read: help starts nothing.
  if (app_has_switch(argc, argv, "--help") || app_has_switch(argc, argv, "-h")) {
    app_print_usage(stdout, argv0);
    fflush(stdout);
    return 0;
  }
  printf("PS1_CORVALE_BUILD:%s\n", kBuildIdentity);
  printf("PS1_PGXP_HOOKS:1\n");
  fflush(stdout);
  fs::path exe_dir = config_exe_dir(argv0);
  // The run report, exit trace, heartbeat and freeze dumps: beside the
  // program in a build tree or portable folder, else the user's state
  // folder; never the working directory.
  const fs::path report_dir = config_user_folder(argv0, kStateFolder);
  app_set_report_dir(report_dir.string().c_str());
  // Leftovers of a run killed while it replaced a file. These folders hold
  // other programs' files too: only the names this program writes there are
  // looked at.
  for (const char* name : {"corvale-port.ini", "settings.toml"})
    platform_remove_stale_temporary_of((exe_dir / name).string().c_str());
  for (const char* name : {"psx_freeze_heartbeat.json", "psx_last_run_report.json", "psx_cps_exit_trace.json"})
    platform_remove_stale_temporary_of((report_dir / name).string().c_str());
  config_read_port_ini(&g_port_ini, exe_dir / "corvale-port.ini");
  config_apply_port_ini_env();
  printf("PS1_NATIVE_SETTINGS:1\n");
  if (app_has_switch(argc, argv, "--corvale-settings-info")) return print_settings_info();

  static char out_buf[512], err_buf[512];
  fflush(stdout);
  setvbuf(stdout, out_buf, _IOLBF, sizeof out_buf);
  setvbuf(stderr, err_buf, _IOLBF, sizeof err_buf);
  fprintf(stderr, "veldrun: main() entered\n");
  fprintf(stderr, "veldrun: execution=%s identity=%s\n", "ENHANCED", kExecutionIdentity);
  fflush(stderr);
  if (app_has_switch(argc, argv, "--audit-mod-plugins")) return run_plugin_audit(argc, argv);

  app_install_crash_handlers();
  app_report_sections_install();
  freeze_dump_install_fatal();
  AppArgs args;
  app_parse_args(argc, argv, &args);
  app_install_message_box();
  // An installed program keeps its files in the user's folders, never in the
  // working directory; a build tree or portable folder keeps them beside it.
  printf("veldrun: reports folder = %s\n", report_dir.string().c_str());
  const bool beside_program = config_keeps_files_beside_program(argv0);
  const fs::path config_dir = config_user_folder(argv0, kConfigFolder);
  VeldrunV4::mod_set_imports_dir(config_user_folder(argv0, kDataFolder) / "imports");
  if (!beside_program) {
    VeldrunV4::mod_set_derived_cache_dir(config_user_folder(argv0, kCacheFolder) / "derived");
    VeldrunV4::mod_set_state_dir(config_dir / "mods");
    VeldrunV4::mod_set_texture_packs_dir(config_user_folder(argv0, kDataFolder) / "texture-packs");
  }
  // Render passes start idle; the front end answers the admission steps only it knows.
  render_pass_set_app_gate(host_render_pass_gate);
  render_pass_reset();

  // Title configuration: --game, else game.toml beside the program when present.
  GameConfig game;
  bool have_title = false;
  fs::path title_file;
  {
    fs::path title = args.game_path ? fs::path(args.game_path) : exe_dir / "game.toml";
    if (args.game_path || path_exists(title.string())) {
      try {
        game = game_config_load(title);
        have_title = true;
        title_file = title;
      } catch (const std::exception& e) {
        fprintf(stderr, "veldrun: failed to load --game %s: %s\n", title.string().c_str(), e.what());
        return 1;
      }
    }
  }
  if (have_title) {
    app_apply_title_config(game, title_file.string().c_str());
    printf("veldrun: loaded game config %s (%s, %s)\n", title_file.string().c_str(), game.name.c_str(),
           game.id.c_str());
  }
  if (have_title && !game.name.empty()) s_display_name = game.name;
  // The title's own guest addresses (guards, diagnosis) follow its id.
  guest_sites_select_title(have_title ? game.id.c_str() : nullptr);
  const TitleGuestSites* sites = guest_sites_title();
  dispatch_reentry_set_targets(sites->reentry_call_target, sites->reentry_dispatch_a, sites->reentry_dispatch_b);

  // Player settings: only the keys the file holds.
  UserSettings user;
  settings_load_user_file(user, config_dir / "settings.toml");
  if (user.parse_failed) settings_report_broken_file(config_dir / "settings.toml");
  // The running values of the settings: defaults, game.toml, settings.toml,
  // the mod-owned resets, the environment, then the command line.
  EffectiveSettings eff;
  eff.port_device[0] = "keyboard";
  eff.port_device[1] = "none";
  if (have_title) settings_layer_game(eff, game.settings);
  eff.fov_scale = have_title ? g_title_fov_scale : 1.0;
  UserLayerContext layer_ctx;
  layer_ctx.offer_vulkan = have_title && game.settings.offer_vulkan;
  layer_ctx.exe_dir = exe_dir;
  layer_ctx.bios_from_command_line = args.bios_given != 0;
  layer_ctx.disc_from_command_line = args.disc_path != nullptr;
  settings_layer_user(eff, user, layer_ctx);
  settings_layer_mod_policies(eff);
  settings_layer_environment(eff);
  SettingsCommandLine layer_cl;
  layer_cl.renderer = args.renderer_request;
  settings_layer_command_line(eff, layer_cl);
  // The settings' language replaces the title's default once every layer is in.
  if (have_title) xlate_set_language(eff.language.c_str());
  if (have_title) app_apply_title_pads(game.settings, &eff);
  app_apply_fov_scale(eff.fov_scale);
  pad_set_multitap_analog(eff.multitap_analog);
  std::string settings_bios, disc_candidate;
  if (user.has_bios_path && !args.bios_given) settings_bios = config_path_under(exe_dir, user.bios_path).string();
  if (user.has_disc_path) disc_candidate = user.disc_path.string();
  // A title of several discs starts from the disc the settings number, unless --disc names one.
  if (have_title && game.disc_paths.size() >= 2 && user.has_selected) {
    eff.disc_selected = std::clamp(eff.disc_selected, 1, (int)game.disc_paths.size());
    if (!args.disc_path) {
      std::vector<std::string> list;
      for (const fs::path& p : game.disc_paths) list.push_back(p.string());
      const std::string path = config_disc_path_for_number(list, eff.disc_selected, disc_candidate);
      if (!path.empty()) disc_candidate = config_choose_disc_mount_path(path);
    }
  }

  // Writable-state directory.
  fs::path memcard_dir = config_user_folder(argv0, kDataFolder);
  const char* memcard_text = args.memcard_dir;
  std::string memcard_from_settings = user.has_memcard_dir ? user.memcard_dir.string() : "";
  if (!memcard_text && !memcard_from_settings.empty()) memcard_text = memcard_from_settings.c_str();
  // The title's [runtime] memcard_dir is the last word, below settings.toml.
  if (!memcard_text && have_title && game.settings.has_memcard_dir && !game.settings.memcard_dir.empty())
    memcard_text = game.settings.memcard_dir.c_str();
  if (memcard_text) {
    std::error_code ec;
    fs::path d = config_path_under(exe_dir, memcard_text);
    fs::create_directories(d, ec);
    if (ec || !fs::is_directory(d)) {
      fprintf(stderr, "veldrun: cannot create --memcard-dir %s: %s\n", memcard_text,
              ec ? ec.message().c_str() : strerror(ENOTDIR));
      return 1;
    }
    memcard_dir = d;
    platform_remove_stale_temporaries(d.string().c_str());
    if (args.memcard_dir) printf("veldrun: CLI writable-state directory = %s\n", d.lexically_normal().string().c_str());
  }

  // Game options: values the game keeps only in RAM, saved beside the cards.
  if (have_title) arm_game_options(title_file, game.id, memcard_dir);
  if (have_title && game.settings.overlay_cache) prepare_overlay_cache(game, exe_dir, title_file);

  std::string disc = choose_disc(args, disc_candidate, game, argv0);
  // A disc named with --disc that cannot be used ends the start as well: the
  // machine would only wait for it forever.
  if ((args.game_path || (args.disc_path && args.disc_path[0])) && disc.empty()) {
    fprintf(stderr, "veldrun: no disc image selected; exiting.\n");
    return 1;
  }

  // Mods: the plan for this disc, then the plugins, which set the mod
  // policies read back below and at device start. Without a mods folder the
  // plan is empty and nothing changes.
  if (!start_mods(game, exe_dir, disc, args.netplay.enabled != 0)) return 1;

  // Without a title file the program is its own title and takes its own
  // BIOS; a title falls back to it (no BIOS path, or a refused one) unless
  // its [runtime] openbios is off.
  bool prefer_builtin = !have_title || game.settings.openbios;
  std::string bios = choose_bios(args, settings_bios, prefer_builtin, !have_title, argv0);
  if (bios.empty()) {
    fprintf(stderr, "veldrun: no BIOS selected; exiting.\n");
    return 1;
  }
  bios = fs::absolute(bios).string();
  if (!disc.empty()) disc = config_mod_cache_disc(disc);
  // The plan, its plugins and the disc to mount are settled: the disc reads
  // may now be patched.
  VeldrunV4::mod_disc_hooks_enable();

  unsigned boot = s_boot_count++;
  const char* rematch = boot ? " (rematch)" : "";
  printf("veldrun runtime: loading BIOS from %s%s\n", bios.c_str(), rematch);
  sched_reset();
  sched_reset_hook();
  // A new run (or a rematch) starts from a clean frontend and fresh trace counts.
  app_reset_frontend_state();
  boot_trace_counters_reset();
  if (!config_check_bios_identity(bios.c_str())) {
    fprintf(stderr, "veldrun: BIOS activate failed for %s%s\n", bios.c_str(), rematch);
    return 1;
  }
  bus_bios_load(bios.c_str());

  // Renderer and video switches (the GPU is powered on there).
  VideoRequest video;
  video.renderer = eff.renderer;
  // Bezel art and interpolation a mod chose need OpenGL; --renderer still wins.
  if (g_mod_policies.force_opengl && args.renderer_request < 0) video.renderer = 1;
  video.headless = app_headless;
  video.headless_opengl = app_headless_opengl;
  video.netplay = args.netplay.enabled;
  video.fullscreen = eff.fullscreen;
  video.supersampling = eff.supersampling;
  video.internal_resolution = eff.internal_resolution;
  video.dynamic_resolution = eff.dynamic_resolution;
  video.dynamic_resolution_min = eff.dynamic_resolution_min;
  video.antialiasing = eff.antialiasing;
  video.antialiasing_mode = game.settings.antialiasing_mode;
  video.texture_filtering = eff.texture_filtering;
  video.geometry_correction = eff.geometry_correction;
  video.perspective_texturing = eff.perspective_texturing;
  video.precision.cpu_mode_setting = game.settings.pgxp_cpu_mode;
  video.precision.tolerance_setting = game.settings.pgxp_tolerance;
  video.precision.tolerance_given = game.settings.has_pgxp_tolerance;
  video.precision.position_fallback_setting = game.settings.pgxp_position_fallback;
  video.precision.position_fallback_given = game.settings.has_pgxp_position_fallback;
  video.precision.preserve_projection_setting = game.settings.pgxp_preserve_projection;
  video.precision.precision_locked = game.settings.pgxp_mod_only;
  video.aspect_w = eff.aspect_w;
  video.aspect_h = eff.aspect_h;
  video.screen_model = eff.crt_filter;
  video.scanlines = eff.scanlines;
  video.scanline_strength = (float)eff.scanline_strength;
  video.render_thread = eff.render_thread;
  video.present_thread = eff.present_thread;
  video.frame_generation = eff.frame_generation;
  video.frame_generation_method = game.settings.frame_generation_method;
  video.fmv_filter = eff.fmv_filter;
  video.fmv_chroma = game.settings.fmv_chroma_smoothing;
  video.texture_lod = game.settings.texture_lod;
  video.aniso = game.settings.anisotropic_filtering;
  video.accurate_blending = game.settings.accurate_blending;
  video.dithering = game.settings.dithering;
  video.pgxp_depth = game.settings.pgxp_depth_buffer;
  video.pgxp_color = game.settings.pgxp_color_correction;
  video.pgxp_seam = game.settings.pgxp_seam;
  video.pgxp_depth_threshold = game.settings.pgxp_depth_threshold;
  video.texwin_batch = game.settings.texture_window_batching;
  video.reference_lines = game.settings.resolution_reference_lines;
  video.supersample = game.settings.supersample;
  VideoChoice vc;
  bus_io_power_on_reset();
  if (!app_choose_video(video, &vc)) return 1;
  host_set_scanlines(vc.scanlines, vc.scanline_strength);
  pgxp_set_trace_context(&last_store_pc, &host_frame_count);
  host_set_smooth_60fps(eff.smooth_60fps);
  // Pictures are scaled smoothly when texture filtering is on.
  g_present_config.filter = vc.texture_filter != 0;
  g_present_config.depth24_guard = game.settings.depth24_trailing_margin;
  {
    const char* v = getenv("PSX_GL_FORCE_CPU_PRESENT");
    g_present_config.gl_cpu_present = v && v[0] && v[0] != '0';
  }
  g_vsync_facts.vsync_mode = eff.vsync;
  // A mod's pacing replaces the player's: vsync off for interpolation or fast
  // native pacing, and the mod's guest frame period (0 uncapped) on the pacer.
  if (g_mod_policies.vsync_forced_off) g_vsync_facts.vsync_mode = 0;
  g_vsync_facts.mod_interpolation = g_mod_policies.interpolation_set;
  if (g_mod_policies.native_vblank_set) {
    g_video_pacing.mod_fixed_rate = true;
    g_video_pacing.period_ms = g_mod_policies.native_frame_period_ms;
  }
  g_present_pacing.low_latency_input = eff.low_latency_input ? 1 : 0;

  // Devices, reset once before the guest starts.
  dma_reset();
  mdec_reset();
  timer_reset();
  spu_set_shadow_mix_default(eff.spu_hq ? 1 : 0);
  spu_init();
  if (spu_shadow_mix_enabled()) printf("veldrun: SPU float-shadow enabled (verified-enhancement)\n");
  sio_reset();
  exc_reset();
  sched_event_step_config();
  if (!app_start_disc(game, disc, eff.disc_selected)) return 1;
  app_mount_memcards(memcard_dir, user);
  if (boot == 0) {
    // Exit handlers run in reverse: the game options first, then the cards.
    atexit(memcard_flush_at_exit);
    atexit(game_options_save);
    app_start_freeze_watchdog("psx-runtime");
  }

  // Post effects are chosen before the OpenGL back end starts.
  if (vc.backend == 1) {
    post_aa(vc.post_aa);
    set_bloom(game.settings.bloom);
    post_shader(game.settings.post_shader.c_str());
  }
  if (app_headless_opengl && !app_hidden_opengl_open()) {
    fprintf(stderr, "veldrun: hidden OpenGL validation unavailable; refusing fallback\n");
    return 1;
  }
  bool windowed = false;
  app_apply_frame_settings(game.settings, user, eff);
  if (app_headless) {
    app_setup_controllers(eff, argv0, 0);
    app_audio_bookkeeping();
    printf("veldrun: headless frontend enabled\n");
    open_texture_pack();
  } else {
    std::string title = args.window_title ? args.window_title
                        : have_title && game.settings.has_window_title ? game.settings.window_title
                                                                       : s_display_name;
    if (!app_sdl_start(vc.aa_mode)) return 1;
    app_setup_controllers(eff, argv0, 1);
    app_start_audio(eff.frequency, game.settings.buffer_ms);
    WindowRequest wr;
    wr.title = title.c_str();
    wr.hidden = app_hidden_window;
    wr.fullscreen = vc.fullscreen;
    wr.antialiasing = vc.aa_mode;
    wr.window_width = eff.window_width;
    wr.aspect_w = eff.aspect_w;
    wr.aspect_h = eff.aspect_h;
    wr.scale = vc.render_scale;
    wr.netplay_1x = args.netplay.enabled;
    wr.opengl = vc.backend == 1;
    wr.match_display = vc.hires_present && vc.resolution_lines == -1;
    wr.reference_lines = g_render_scale.reference_lines;
    wr.supersample = vc.supersample;
    wr.program_path = argv0;
    if (!app_window_open(&wr)) return 1;
    windowed = true;
    if (vc.renderer == 1 && gl_active()) {
      start_frame_blending(eff);
      int32_t si[21];
      scale_info(si);
      vc.render_scale = si[1];
      g_video_choice.render_scale = si[1];
      printf("CORVALE_DISPLAY renderer=opengl requested_scale=%d effective_scale=%d drawable=%dx%d max_scale=%d "
             "clamp_reason=%d\n",
             si[0], si[1], si[9], si[10], si[2], si[4]);
      set_dynamic_resolution(vc.dynres);
      dynres_setup();
      app_load_bezel_artwork(exe_dir, g_mod_policies.bezel_path);
    } else {
      if (vc.backend == 1) vc.backend = 0;
      printf("CORVALE_DISPLAY renderer=%d requested_scale=%d\n", gpu_backend_kind(), vc.requested_scale);
    }
    open_texture_pack();
    TexpackDiag hd;
    hd_diag(&hd);
    printf("CORVALE_RENDERER geometry=%d perspective=%d cpu_tracking=%d color=%d lod=%d aniso=%d hd_active=%d "
           "replacements=%d dump=%d replacement_count=%zu\n",
           vc.precision.geometry, vc.precision.perspective, vc.precision.cpu_mode, vc.pgxp_color, vc.texture_lod,
           vc.aniso, hd.active, hd.replacements, hd.dump, (size_t)hd.replacement_count);
    fflush(stdout);
    if (!frame_present_prepare()) return 1;
  }
  // Netplay: every preparation step runs, then the start reports that this
  // build has no transport and the start-up ends.
  if (args.netplay.enabled && !app_netplay_prepare_and_start(&args.netplay, disc.c_str(), game.id.c_str()))
    return 1;
  frame_loop_start(windowed);
  // A session's peer must admit tick 0 before the guest runs; without a
  // session nothing waits.
  if (!app_netplay_admit_wait()) {
    app_session_teardown();
    VeldrunV4::mod_netplay_restore_plan();
    if (windowed) app_window_close();
    return 0;
  }
  // A tool's files go to the writable-state directory: the chosen one, else
  // the data folder (beside the program in a build tree), never the working
  // directory.
  app_start_debug_server(args.debug_port, game.settings.has_debug_port ? game.settings.debug_port : 0, &s_cpu,
                         memcard_dir.string().c_str());

  // Guest entry.
  // Game code regions. Without translated title code all RAM code from
  // 64 KiB up is interpreted unless the title's configuration or
  // PSX_OVERLAY_REGION_FLOOR names a higher floor.
  uint32_t floor = 0x10000;
  // A linked title's translated code raises the floor to the end of its text.
  if (uint32_t text_end = title_code_activate(game, disc)) floor = text_end;
  if (game.settings.has_overlay_region_floor && overlay_region_floor_offset(game.settings) > 0xFFFF)
    floor = overlay_region_floor_offset(game.settings);
  bus_overlay_region_floor_set(floor);
  // PSX_OVERLAY_REGION_FLOOR wins when it names a floor above 64 KiB.
  if (bus_overlay_region_floor_from_env() && bus_overlay_region_floor() <= 0xFFFF)
    bus_overlay_region_floor_set(floor);
  bus_text_image_lo_set(0x10000);
  printf("veldrun: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
         bus_overlay_region_floor(), 0x10000u);
  cpu_context_init(&s_cpu);
  // HLE tier: the settings' choices when given, else the title's.
  HleTierSettings tier;
  tier.bios_hle = user.has_bios_hle ? user.bios_hle : game.settings.bios_hle;
  tier.keep_intro = game.settings.bios_hle_keep_intro;
  tier.fast_boot = user.has_fast_boot ? user.fast_boot : game.settings.fast_boot;
  tier.entry_pc = game.entry_pc;
  hle_tier_startup(&tier);
  s_cpu.pc = CPU_RESET_PC;
  s_cpu.cop0[COP0_SR] = CPU_RESET_SR;
  app_start_savestates(game, disc, memcard_dir, exe_dir);
  bus_sr_bind(&s_cpu.cop0[COP0_SR]);
  irq_bind_cause(&s_cpu.cop0[COP0_CAUSE]);
  rollback_selfcheck_init(&s_cpu, bus_bios_loaded_wordsum(), game.entry_pc);
  printf("veldrun runtime: executing from PC=0x%08X\n", s_cpu.pc);
  printf("veldrun: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
         hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
  fflush(stdout);

  app_report_cpu = &s_cpu;
  app_quit_stop_hook = stop_run_loop;
  hle_scheduler_run(&s_cpu);
  app_quit_stop_hook = nullptr;

  if (int origin = app_quit_requested()) {
    fprintf(stderr, "veldrun: quit requested (%s); shutting down\n", app_exit_origin_name(origin));
    app_session_teardown();
    if (windowed) app_window_close();
    return 0;
  }
  app_write_exit_trace(&s_cpu);
  if (env_on("PSX_EXIT_HALT")) app_fatal("top-level dispatch returned PC=0 (abnormal boot exit — inspect live)");
  printf("veldrun runtime: execution completed, PC=0x%08X\n", s_cpu.pc);
  const SliceRecord& sl = g_slice;
  printf("veldrun runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu exit_pc=0x%08X "
         "reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
         (unsigned long long)sl.slice_fired, (unsigned long long)sl.slice_irq_taken, (unsigned long long)insns_run,
         sl.exit_pc, sl.reason, sl.iterations, sl.dispatchable, sl.dirty, sl.in_text, sl.want);
  app_session_teardown();
  if (windowed) app_window_close();
  return 0;
}
