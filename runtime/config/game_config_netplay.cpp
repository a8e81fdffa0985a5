// game.toml disc identity keys of [game] and the [netplay] table.
#include <cctype>
#include <unordered_set>

#include "runtime/config/game_config_internal.h"

// Returns a lower-case copy. The unsigned char cast is needed because std::tolower is undefined
// for negative values, which a plain char above 0x7F can be.
static std::string lower_bytes(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Appends to the lists in cfg rather than replacing them, so calling it twice on one GameConfig
// would repeat the discs and serials.
void game_config_read_disc_keys(GameConfig& cfg, const toml::value& game, const GameConfigContext& ctx) {
  // "discs" takes precedence: when it is present, "disc" is not looked at, even if the array is
  // empty. Both forms resolve their paths against ctx.root.
  if (toml_has(game, "discs")) {
    for (const toml::value& v : toml::find(game, "discs").as_array())
      cfg.disc_paths.push_back(config_path_under(ctx.root, v.as_string().str));
  } else if (toml_has(game, "disc")) {
    cfg.disc_paths.push_back(config_path_under(ctx.root, toml_req_str(game, "disc")));
  }
  if (toml_has(game, "disc_serials"))
    for (const toml::value& v : toml::find(game, "disc_serials").as_array())
      cfg.disc_serials.push_back(v.as_string().str);
  // The separate flag tells a configured CRC of 0 from no CRC at all.
  if (toml_opt_hex(game, "disc_crc", "game.disc_crc", cfg.disc_crc)) cfg.has_disc_crc = true;
  // Stored in lower case, so "AB12" and "ab12" in the file give the same string.
  if (toml_has(game, "disc_sha1")) cfg.disc_sha1 = lower_bytes(toml_req_str(game, "disc_sha1"));
}

// Needs cfg.name filled in beforehand, because the profile borrows it. Values are stored before
// they are checked, so after an exception cfg may be partly updated and should not be used.
void game_config_read_netplay(GameConfig& cfg, const toml::value& root, const GameConfigContext&) {
  const toml::value* table = toml_table(root, "netplay");
  if (!table) return;
  const toml::value& np = *table;

  toml_opt_bool(np, "content_negotiation", cfg.content_negotiation);
  // Inside a profile only id and simulation_plugin are required; a missing one raises the
  // library's key error before the checks below run.
  if (const toml::value* prof = toml_table(np, "profile")) {
    auto& p = cfg.netplay_profile;
    p.id = toml_req_str(*prof, "id");
    p.simulation_plugin = toml_req_str(*prof, "simulation_plugin");
    // The game's name is the default and has to be set before the optional read, which overwrites
    // it only when display_name is present.
    p.display_name = cfg.name;
    toml_opt_str(*prof, "display_name", p.display_name);
    toml_opt_str(*prof, "renderer_plugin", p.renderer_plugin);
    toml_opt_str(*prof, "settings_package", p.settings_package);
    toml_opt_str(*prof, "settings_feature", p.settings_feature);
    toml_opt_str(*prof, "renderer_option", p.renderer_option);
    toml_opt_str(*prof, "renderer_option_value", p.renderer_option_value);
    toml_opt_bool(*prof, "allows_rollback", p.allows_rollback);
    toml_opt_bool(*prof, "allows_savestates", p.allows_savestates);
    if (toml_has(*prof, "variants")) {
      const int64_t v = toml_req_int(*prof, "variants");
      // Tested as a 64-bit value before narrowing; 4294967297 would otherwise become 1 and pass.
      if (v < 0 || v > 7) config_fail("[netplay.profile] variants must be 0..7, got {}", v);
      p.variants = (uint32_t)v;
    }
    if (p.id.empty() || p.id.size() >= 64) config_fail("[netplay.profile] id must be 1..63 characters");
    if (p.simulation_plugin.empty()) config_fail("[netplay.profile] simulation_plugin must not be empty");
    if (p.display_name.empty()) config_fail("[netplay.profile] display_name must not be empty");
    // Comparing the two empty() results catches exactly the half-set cases: both empty or both
    // filled gives equal values and passes.
    if (p.settings_package.empty() != p.settings_feature.empty())
      config_fail("[netplay.profile] settings_package and settings_feature must be set together");
    if (p.renderer_option.empty() != p.renderer_option_value.empty())
      config_fail("[netplay.profile] renderer_option and renderer_option_value must be set together");
    // The pairing is already established above, so testing renderer_option and settings_package
    // alone also covers renderer_option_value and settings_feature.
    if (!p.renderer_option.empty() && (p.renderer_plugin.empty() || p.settings_package.empty()))
      config_fail("[netplay.profile] renderer_option requires renderer_plugin and settings_package");
  }
  toml_opt_bool(np, "require_cue", cfg.require_cue);
  if (toml_has(np, "required_tracks"))
    cfg.required_tracks = static_cast<uint32_t>(toml_req_int(np, "required_tracks"));
  if (toml_has(np, "required_leadout_lba")) {
    // Lead-out 0 is a storable value, so presence is recorded in its own flag.
    cfg.required_leadout_lba = static_cast<uint32_t>(toml_req_int(np, "required_leadout_lba"));
    cfg.has_required_leadout_lba = true;
  }
  if (toml_has(np, "required_disc_fp"))
    cfg.required_disc_fp = lower_bytes(toml_req_str(np, "required_disc_fp"));
  if (toml_has(np, "required_disc_fps"))
    for (const toml::value& v : toml::find(np, "required_disc_fps").as_array())
      cfg.required_disc_fps.push_back(lower_bytes(v.as_string().str));

  if (toml_has(np, "local_viewport")) {
    cfg.local_viewport = lower_bytes(toml_req_str(np, "local_viewport"));
    // An empty string is accepted and means no local viewport; the later local_viewport_* checks
    // test for that, so this key must be read before them.
    if (!cfg.local_viewport.empty() && cfg.local_viewport != "vertical_split")
      config_fail("[netplay] local_viewport must be \"vertical_split\", got '{}'", cfg.local_viewport);
  }
  if (toml_has(np, "local_viewport_aspect")) {
    cfg.local_viewport_aspect = lower_bytes(toml_req_str(np, "local_viewport_aspect"));
    const std::string& a = cfg.local_viewport_aspect;
    if (!a.empty()) {
      if (a != "16:9" && a != "21:9" && a != "fixed" && a != "adaptive")
        config_fail("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", got '{}'", a);
      // Reached only for a non-empty aspect, so an empty one may stand without local_viewport.
      if (cfg.local_viewport.empty()) config_fail("[netplay] local_viewport_aspect requires local_viewport");
    }
  }
  game_config_read_hex_list(np, "local_viewport_width_sites", cfg.local_viewport_width_sites, "netplay.");
  if (toml_has(np, "local_viewport_renderer")) {
    cfg.local_viewport_renderer = lower_bytes(toml_req_str(np, "local_viewport_renderer"));
    const std::string& r = cfg.local_viewport_renderer;
    // Unlike the two keys above, an empty string is rejected here once the key is present.
    if (r != "native_wide" && r != "projection")
      config_fail("[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got '{}'", r);
    if (cfg.local_viewport.empty()) config_fail("[netplay] local_viewport_renderer requires local_viewport");
  }
  const std::vector<uint32_t>& sites = cfg.local_viewport_width_sites;
  if (!sites.empty()) {
    if (cfg.local_viewport_renderer != "projection")
      config_fail("[netplay] local_viewport_width_sites requires projection renderer");
    if (sites.size() > 16) config_fail("[netplay] local_viewport_width_sites supports at most 16 sites");
    std::unordered_set<uint32_t> seen;
    for (uint32_t s : sites) {
      // The address must be word-aligned and, with the segment bits masked off, lie below 8 MiB.
      // 0x80012340 becomes 0x00012340 and passes; 0x80012342 fails on alignment and 0x1F800000 on
      // the limit.
      if ((s & 3u) != 0 || (s & 0x1FFFFFFCu) >= 0x800000u)
        config_fail("[netplay] local_viewport_width_sites requires aligned main RAM addresses");
      // Compared without segment bits, so 0x80012340 and 0xA0012340 count as the same site. The
      // list itself keeps the addresses as written.
      if (!seen.insert(s & 0x1FFFFFFCu).second) config_fail("[netplay] duplicate local_viewport_width_sites address");
    }
  }
  bool has_addr = toml_has(np, "local_viewport_state_addr");
  // Two unequal presence flags mean exactly one key was given. After this check has_addr stands
  // for both keys.
  if (has_addr != toml_has(np, "local_viewport_state_values"))
    config_fail("[netplay] local_viewport_state_addr and local_viewport_state_values must be set together");
  if (has_addr) {
    if (cfg.local_viewport.empty()) config_fail("[netplay] local_viewport_state_addr requires local_viewport");
    cfg.local_viewport_state_addr =
        toml_req_hex(np, "local_viewport_state_addr", "netplay.local_viewport_state_addr");
    game_config_read_hex_list(np, "local_viewport_state_values", cfg.local_viewport_state_values, "netplay.");
    // Presence of the key is not enough: an empty array would leave the address with no value to
    // compare against.
    if (cfg.local_viewport_state_values.empty())
      config_fail("[netplay] local_viewport_state_values must not be empty");
  }
}
