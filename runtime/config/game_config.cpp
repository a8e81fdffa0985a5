// game.toml: opening, project root, [game]/[program], [recompiler],
// [data_shards], [video] offer_vulkan and [load_accel.vsync_query]; the order
// of all sections.
#include "runtime/config/game_config.h"

#include <cctype>
#include <system_error>
#include <unordered_set>

#include "runtime/config/game_config_internal.h"
#include "runtime/config/game_config_image.h"
#include "runtime/config/toml_input.h"

namespace fs = std::filesystem;

// The error_code overload keeps a failed lookup from throwing; such a path counts as absent.
static bool path_exists(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// A shipped build is recognised by its licence file beside the config and wins at once. Otherwise
// the search climbs from the config's folder to the nearest one holding a marker, and falls back
// to the config's own folder when none is found.
fs::path config_find_project_root(const fs::path& config_file) {
  const fs::path start = config_file.parent_path();
  if (path_exists(start / "licenses" / "veldrun-LICENSE")) return start;  // shipped build
  static const char* const kMarkers[] = {".gitignore", ".git", "CMakeLists.txt"};
  fs::path dir = start;
  // Looks at no more than eight folders: the starting one and seven above it. The parent of a
  // filesystem root is the root itself, which the comparison below uses to stop early.
  for (int i = 0; i < 8 && !dir.empty(); ++i) {  // source tree
    for (const char* m : kMarkers)
      if (path_exists(dir / m)) return dir;
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return start;
}

// Only s is folded, so the suffix must be passed in lower case.
static bool ends_with_ignore_case(const std::string& s, const char* suffix) {
  size_t n = std::char_traits<char>::length(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

std::string config_image_stem(const std::string& file_name) {
  if (file_name.size() <= 3) return file_name;
  if (ends_with_ignore_case(file_name, ".bin") || ends_with_ignore_case(file_name, ".exe"))
    return file_name.substr(0, file_name.size() - 4);
  return file_name;
}

// Values already in the list stay in front of the new ones. An entry that is not a string, or a
// key that is not an array, throws from the TOML library.
void game_config_read_hex_list(const toml::value& table, const char* key,
                               std::vector<uint32_t>& out, const std::string& field_prefix) {
  if (!toml_has(table, key)) return;
  const std::string field = field_prefix + key;
  for (const toml::value& v : toml::find(table, key).as_array())
    out.push_back(config_parse_hex_field(v.as_string().str, field));
}

// [game] (or [program]): name, image and its four words, disc keys.
static void read_image_table(GameConfig& cfg, const toml::value& root,
                             const GameConfigContext& ctx) {
  const toml::value* game = toml_table(root, "game");
  // [program] is looked up only when there is no [game] table; the two are not merged.
  if (!game) game = toml_table(root, "program");
  if (!game) config_fail("{}: missing [game] (or [program]) block", ctx.file);
  const toml::value& g = *game;

  cfg.name = toml_req_str(g, "name");
  toml_opt_str(g, "id", cfg.id);
  toml_opt_str(g, "region", cfg.region);
  if (toml_has(g, "players")) cfg.players = static_cast<uint32_t>(toml_req_int(g, "players"));

  std::string image;
  if (toml_has(g, "exe")) image = toml_req_str(g, "exe");
  else if (toml_has(g, "rom")) image = toml_req_str(g, "rom");
  else config_fail("{}: [game] missing 'exe' or 'rom' field", ctx.file);
  cfg.image_path = config_path_under(ctx.root, image);
  // This is the default output stem; read_recompiler runs later and replaces it when [recompiler]
  // has its own out_stem.
  cfg.out_stem = config_image_stem(fs::path(image).filename().string());

  // The EXE is opened only when a word has to be detected from its header.
  ExeHeaderWords header;
  bool have_header = false;
  // One absent key is enough to open the image. A failed read is not an error yet: entry_pc and
  // stack_base have fallbacks, while load_address and text_size end the load below.
  if (!toml_has(g, "load_address") || !toml_has(g, "entry_pc") || !toml_has(g, "text_size") ||
      !toml_has(g, "stack_base"))
    have_header = game_config_read_exe_header(cfg.image_path, &header);

  if (!toml_opt_hex(g, "load_address", "game.load_address", cfg.load_address)) {
    if (!have_header)
      config_fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");
    cfg.load_address = header.load_address;
  }
  // Must follow load_address, which serves as the entry point when neither the key nor a header is
  // available.
  if (!toml_opt_hex(g, "entry_pc", "game.entry_pc", cfg.entry_pc))
    cfg.entry_pc = have_header ? header.entry_pc : cfg.load_address;
  if (!toml_opt_hex(g, "text_size", "game.text_size", cfg.text_size)) {
    if (!have_header)
      config_fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
    // Rounds a header size up to a multiple of 0x1000: 0x1234 becomes 0x2000, and 0x2000 stays as
    // it is. A size written in the file is taken unrounded.
    cfg.text_size = (header.text_size + 0xFFFu) & ~0xFFFu;
  }
  // A zero header word counts as not given and leads to the same fixed default as an unread
  // header.
  if (!toml_opt_hex(g, "stack_base", "game.stack_base", cfg.stack_base))
    cfg.stack_base = have_header && header.word_0x38 != 0 ? header.word_0x38 : 0x801FFFF0u;

  game_config_read_disc_keys(cfg, g, ctx);
}

static void read_recompiler(GameConfig& cfg, const toml::value& root, const GameConfigContext& ctx) {
  const toml::value* rec = toml_table(root, "recompiler");
  if (!rec) config_fail("{}: missing [recompiler] block", ctx.file);
  const toml::value& r = *rec;
  if (!toml_has(r, "seeds")) config_fail("{}: [recompiler] missing 'seeds' field", ctx.file);
  cfg.seeds = config_path_under(ctx.root, toml_req_str(r, "seeds"));
  if (toml_has(r, "bios_thunks"))
    cfg.bios_thunks = config_path_under(ctx.root, toml_req_str(r, "bios_thunks"));
  if (toml_has(r, "bios_config"))
    cfg.bios_config = config_path_under(ctx.root, toml_req_str(r, "bios_config"));
  // Without the key, output goes to a folder named generated, resolved against the project root
  // like the other paths here.
  cfg.out_dir = config_path_under(
      ctx.root, toml_has(r, "out_dir") ? toml_req_str(r, "out_dir") : std::string("generated"));
  toml_opt_bool(r, "strict", cfg.strict);
  if (toml_has(r, "discovery")) {
    const std::string& d = toml_req_str(r, "discovery");
    if (d != "whole-image" && d != "reachable")
      config_fail("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", ctx.file);
    cfg.discovery = d;
  }
  toml_opt_str(r, "out_stem", cfg.out_stem);

  if (!toml_has(r, "patch")) return;
  // These sets live for one pass over the patches and catch a repeated id or a repeated site.
  std::unordered_set<std::string> ids;
  std::unordered_set<uint32_t> sites;
  for (const toml::value& e : toml_table_array(r, "patch")) {
    RecompilerPatch p;
    p.id = toml_req_str(e, "id");
    if (p.id.empty()) config_fail("recompiler.patch.id must not be empty");
    p.address = toml_req_hex(e, "address", "recompiler.patch.address");
    p.expected = toml_req_hex(e, "expected", "recompiler.patch.expected");
    p.replacement = toml_req_hex(e, "replacement", "recompiler.patch.replacement");
    toml_opt_str(e, "note", p.note);
    // MIPS instructions are four bytes long, so an address with either low bit set, such as
    // 0x80010002, cannot be one.
    if (p.address & 3u)
      config_fail("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", ctx.file,
                  p.id, p.address);
    if (!ids.insert(p.id).second)
      config_fail("{}: duplicate [[recompiler.patch]] id '{}'", ctx.file, p.id);
    // Compares physical addresses, so 0x80010000 and 0xA0010000 count as the same site. The patch
    // itself keeps the address as written.
    if (!sites.insert(phys_addr(p.address)).second)
      config_fail("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are one site)",
                  ctx.file, phys_addr(p.address));
    cfg.patches.push_back(std::move(p));
  }
}

static void read_recompiler_lists(GameConfig& cfg, const toml::value& root) {
  const toml::value& r = root.at("recompiler");
  game_config_read_hex_list(r, "mod_instruction_sites", cfg.mod_instruction_sites, "recompiler.");
  // The mask rejects the two alignment bits and physical address bits 23 to 28, which leaves the
  // lowest 8 MiB of a segment; the upper bound excludes addresses from 0xC0000000 on. 0x80012340
  // passes, while 0x1F800000 and 0x80012342 fail.
  for (uint32_t site : cfg.mod_instruction_sites)
    if (site > 0xBFFFFFFFu || (site & 0x1F800003u) != 0)
      config_fail("mod instruction site must be aligned main RAM");
  game_config_read_hex_list(r, "mod_function_entry_funcs", cfg.mod_function_entry_funcs, "recompiler.");
  game_config_read_hex_list(r, "hot_funcs", cfg.hot_funcs, "recompiler.");
  toml_opt_bool(r, "load_charge_batch", cfg.load_charge_batch);
  game_config_read_hex_list(r, "load_charge_batch_funcs", cfg.load_charge_batch_funcs, "recompiler.");
  // An explicit list wins. The hot_funcs fallback needs that list read first, so keep this below
  // its read, and it applies only when batching is on.
  if (cfg.load_charge_batch && cfg.load_charge_batch_funcs.empty())
    cfg.load_charge_batch_funcs = cfg.hot_funcs;
}

static void read_vsync_query(GameConfig& cfg, const toml::value& root, const GameConfigContext& ctx) {
  const toml::value* la = toml_table(root, "load_accel");
  if (!la) return;
  const toml::value* vq = toml_table(*la, "vsync_query");
  if (!vq) return;
  static const char* const kKeys[] = {"func", "counter_addr", "gpustat_ptr_addr",
                                      "timer1_ptr_addr", "timer1_cache_addr"};
  // The five addresses are all or nothing. With none present the whole table is skipped, including
  // the event_horizon keys; with one to four present the load ends.
  int present = 0;
  for (const char* k : kKeys) present += toml_has(*vq, k) ? 1 : 0;
  if (present == 0) return;
  if (present != 5)
    config_fail("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and timer1_cache_addr must be set together",
                ctx.file);
  VsyncQueryConfig& q = cfg.vsync_query;
  const std::string prefix = "load_accel.vsync_query.";
  q.func = toml_req_hex(*vq, "func", prefix + "func");
  q.counter_addr = toml_req_hex(*vq, "counter_addr", prefix + "counter_addr");
  q.gpustat_ptr_addr = toml_req_hex(*vq, "gpustat_ptr_addr", prefix + "gpustat_ptr_addr");
  q.timer1_ptr_addr = toml_req_hex(*vq, "timer1_ptr_addr", prefix + "timer1_ptr_addr");
  q.timer1_cache_addr = toml_req_hex(*vq, "timer1_cache_addr", prefix + "timer1_cache_addr");
  game_config_read_hex_list(*vq, "event_horizon_sites", q.event_horizon_sites, prefix);
  game_config_read_hex_list(*vq, "event_horizon_extra_sites", q.event_horizon_extra_sites, prefix);
  toml_opt_bool(*vq, "event_horizon_any", q.event_horizon_any);
}

GameConfig game_config_load(const fs::path& path) {
  GameConfig cfg;
  // Made absolute first because a bare file name has an empty parent path, which would leave the
  // root search with no folder to climb from.
  cfg.config_path = fs::absolute(path);
  GameConfigContext ctx;
  ctx.file = cfg.config_path.string();
  if (!path_exists(cfg.config_path)) config_fail("game config not found: {}", ctx.file);
  cfg.root_dir = config_find_project_root(cfg.config_path);
  ctx.root = cfg.root_dir;

  toml::value root;
  // Only syntax errors are reworded here. Wrong types found later leave as the TOML library's own
  // exceptions.
  try {
    root = config_parse_toml_file(ctx.file);
  } catch (const toml::syntax_error& e) {
    config_fail("TOML syntax error in {}: {}", ctx.file, e.what());
  }
  (void)root.as_table();

  // The first failing rule in this order is the one reported.
  read_image_table(cfg, root, ctx);
  game_config_read_netplay(cfg, root, ctx);
  read_recompiler(cfg, root, ctx);
  if (const toml::value* video = toml_table(root, "video"))
    toml_opt_bool(*video, "offer_vulkan", cfg.offer_vulkan);
  if (const toml::value* shards = toml_table(root, "data_shards"))
    game_config_read_hex_list(*shards, "funcs", cfg.data_shard_funcs, "data_shards.");
  // Stays behind read_recompiler, both for the table it relies on and because moving it would
  // change which error is reported first.
  read_recompiler_lists(cfg, root);
  read_vsync_query(cfg, root, ctx);
  game_config_read_widescreen(cfg, root, ctx);  // [widescreen] and [widescreen.cull]
  game_config_read_widescreen_subtables(cfg, root, ctx);
  settings_parse_sections(cfg.settings, root, cfg.root_dir);
  game_config_read_draw_distance(cfg, root, ctx);
  return cfg;
}
