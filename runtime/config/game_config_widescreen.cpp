// game.toml [widescreen] keys, [[widescreen.signed_x_bound]], the bg2d,
// backdrop and dome subtables, and [[draw_distance.clamp]].
#include <unordered_set>

#include "runtime/config/config_helpers.h"
#include "runtime/config/game_config_internal.h"

namespace {

// A std::string rather than a literal, so that kWs + "key" builds the field name for the hex
// parser.
const std::string kWs = "widescreen.";

// Each entry pairs an address with the instruction word expected there. The word is decoded here,
// so an entry of the wrong instruction kind fails at load time.
void read_signed_x_bounds(GameConfig& cfg, const toml::value& ws, const GameConfigContext& ctx) {
  if (!toml_has(ws, "signed_x_bound")) return;
  std::unordered_set<uint32_t> seen;
  for (const toml::value& e : toml_table_array(ws, "signed_x_bound")) {
    SignedXBound b;
    b.address = toml_req_hex(e, "address", "widescreen.signed_x_bound.address");
    b.expected = toml_req_hex(e, "expected", "widescreen.signed_x_bound.expected");
    const uint32_t w = b.expected;
    bool addiu = (w & 0xFC000000u) == 0x24000000u;
    // The mask ignores bit 27, the one opcode bit in which ORI (0x34000000) and LUI (0x3C000000)
    // differ, so one comparison accepts both.
    bool ori_or_lui = (w & 0xF4000000u) == 0x34000000u;
    if (!addiu && !ori_or_lui)
      config_fail("{}: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI", ctx.file);
    // Bits 29, 27 and 26 separate the cases: ADDIU and ORI both give 0x24000000, LUI gives
    // 0x2C000000 and skips these checks. For example 0x24020140 is ADDIU with rs 0, rt 2 and
    // immediate 0x140, so it loads 320 into register 2 and passes all three.
    if ((w & 0x2C000000u) == 0x24000000u) {  // ADDIU or ORI: an immediate loaded from $zero
      // With any other source register the result would depend on that register and not be the
      // immediate alone.
      if (((w >> 21) & 31u) != 0)
        config_fail("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero", ctx.file);
      if (((w >> 16) & 31u) == 0)
        config_fail("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero", ctx.file);
      if ((w & 0xFFFFu) == 0)
        config_fail("{}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge",
                    ctx.file);
    }
    // Duplicates are found by physical address, so 0x80012340 and 0xA0012340 collide. The stored
    // entry keeps the address as written.
    if (!seen.insert(phys_addr(b.address)).second)
      config_fail("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", ctx.file,
                  phys_addr(b.address));
    cfg.signed_x_bounds.push_back(b);
  }
}

}  // namespace

// Without a [widescreen] table cfg is left alone, and an absent optional key keeps the value cfg
// already had. Related keys are checked right after they are read, so a failure can leave cfg
// partly filled.
void game_config_read_widescreen(GameConfig& cfg, const toml::value& root, const GameConfigContext& ctx) {
  const toml::value* table = toml_table(root, "widescreen");
  if (!table) return;
  const toml::value& ws = *table;

  game_config_read_hex_list(ws, "sprite_tag_funcs", cfg.sprite_tag_funcs, kWs);
  toml_opt_hex(ws, "sprite_anchor_addr", kWs + "sprite_anchor_addr", cfg.sprite_anchor_addr);
  // An anchor of 0 counts as unset, even when the key is written out as zero.
  if (!cfg.sprite_tag_funcs.empty() && cfg.sprite_anchor_addr == 0)
    config_fail("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", ctx.file);
  toml_opt_bool(ws, "hud_sprt_squash", cfg.hud_sprt_squash);
  toml_opt_bool(ws, "auto_ui_squash", cfg.auto_ui_squash);
  // The two words map onto one bool. Any other text fails instead of falling back, so a
  // misspelling is not silently ignored.
  if (toml_has(ws, "auto_ui_anchor")) {
    const std::string& v = toml_req_str(ws, "auto_ui_anchor");
    if (v == "edges") cfg.auto_ui_in_place = false;
    else if (v == "in_place") cfg.auto_ui_in_place = true;
    else config_fail("{}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"{}\"", ctx.file, v);
  }
  if (toml_has(ws, "auto_ui_size")) {
    const std::string& v = toml_req_str(ws, "auto_ui_size");
    if (v == "original") cfg.auto_ui_proportional = false;
    else if (v == "proportional") cfg.auto_ui_proportional = true;
    else config_fail("{}: [widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"{}\"", ctx.file, v);
  }
  toml_opt_bool(ws, "full_2d", cfg.full_2d);
  toml_opt_bool(ws, "gte_game_mode", cfg.gte_game_mode);
  toml_opt_bool(ws, "precise_nclip", cfg.precise_nclip);

  bool has_state_addr = toml_has(ws, "gameplay_state_addr");
  // Either key alone is an error. Past this point has_state_addr covers both, which is why the
  // values are read without another presence test.
  if (has_state_addr != toml_has(ws, "gameplay_state_values"))
    config_fail("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together", ctx.file);
  if (has_state_addr) {
    cfg.gameplay_state_addr = toml_req_hex(ws, "gameplay_state_addr", kWs + "gameplay_state_addr");
    game_config_read_hex_list(ws, "gameplay_state_values", cfg.gameplay_state_values, kWs);
    // An empty list passes the pairing test above, so it needs its own check.
    if (cfg.gameplay_state_values.empty())
      config_fail("{}: [widescreen] gameplay_state_values must not be empty", ctx.file);
  }

  toml_opt_bool(ws, "native_wide", cfg.native_wide);
  toml_opt_bool(ws, "nw_hud_corners", cfg.nw_hud_corners);
  bool has_lo = toml_has(ws, "nw_left_hud_packet_lo");
  if (has_lo != toml_has(ws, "nw_left_hud_packet_hi"))
    config_fail("{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together", ctx.file);
  if (has_lo) {
    cfg.nw_left_hud_packet_lo = toml_req_hex(ws, "nw_left_hud_packet_lo", kWs + "nw_left_hud_packet_lo");
    cfg.nw_left_hud_packet_hi = toml_req_hex(ws, "nw_left_hud_packet_hi", kWs + "nw_left_hud_packet_hi");
    // Equal bounds count as empty: lo 0x80100000 with hi 0x80100000 fails, while hi 0x80100004
    // passes.
    if (cfg.nw_left_hud_packet_lo >= cfg.nw_left_hud_packet_hi)
      config_fail("{}: [widescreen] nw_left_hud_packet range is empty or reversed", ctx.file);
  }

  // Pairs each key with a pointer to its bool member, so a further plain switch needs only another
  // pair. Key and member names must be kept in step by hand.
  for (auto [key, field] : {std::pair{"nw_backdrop", &GameConfig::nw_backdrop},
                            std::pair{"clear_reveal", &GameConfig::clear_reveal},
                            std::pair{"nw_flat_backdrop", &GameConfig::nw_flat_backdrop},
                            std::pair{"nw_phase_backdrop", &GameConfig::nw_phase_backdrop},
                            std::pair{"nw_textured_edges", &GameConfig::nw_textured_edges}})
    toml_opt_bool(ws, key, cfg.*field);
  if (toml_has(ws, "nw_textured_edge_scale")) {
    int64_t n = toml_req_int(ws, "nw_textured_edge_scale");
    // 0 is let through outside the range; otherwise 100 and 400 are the inclusive ends, so 99 and
    // 401 fail. Negative values fail too, which keeps the cast below from wrapping.
    if (n != 0 && (n < 100 || n > 400))
      config_fail("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", ctx.file);
    cfg.nw_textured_edge_scale = static_cast<uint32_t>(n);
  }
  toml_opt_bool(ws, "nw_full_mirror", cfg.nw_full_mirror);
  read_signed_x_bounds(cfg, ws, ctx);
  toml_opt_bool(ws, "offer", cfg.offer);
  toml_opt_bool(ws, "offer_ultrawide", cfg.offer_ultrawide);
  toml_opt_bool(ws, "adaptive_view", cfg.adaptive_view);

  if (const toml::value* cull = toml_table(ws, "cull")) game_config_read_cull(cfg, *cull, ctx);
}

namespace {

// Absent keys keep what the layout already holds. The hex and count lambdas add the full key path
// to the field name, so a message points at the exact entry.
void read_bg2d(Bg2dLayout& b, const toml::value& t) {
  auto hex = [&](const char* key, uint32_t& out) {
    toml_opt_hex(t, key, std::string("widescreen.bg2d.") + key, out);
  };
  auto count = [&](const char* key, uint32_t& out) {
    if (!toml_has(t, key)) return;
    int64_t n = toml_req_int(t, key);
    // Checked at 64 bits before narrowing, since 4294967296 would become 0 in the cast. Zero
    // itself is refused, so a count read from the file is at least 1.
    if (n < 1 || n > 0xFFFFFFFFll) config_fail("widescreen.bg2d.{} must be a positive 32-bit integer", key);
    out = static_cast<uint32_t>(n);
  };
  hex("count_site", b.count_site);
  hex("startcol_site", b.startcol_site);
  hex("startx_site", b.startx_site);
  hex("stream_left_site", b.stream_left_site);
  hex("stream_right_site", b.stream_right_site);
  hex("bufbase_site", b.bufbase_site);
  hex("cap_site", b.cap_site);
  hex("layer_base", b.layer_base);
  hex("ring_base", b.ring_base);
  hex("map_size_addr", b.map_size_addr);
  hex("layer_stride_addr", b.layer_stride_addr);
  count("ring_cols", b.ring_cols);
  count("layer_count", b.layer_count);
  count("layer_struct_stride", b.layer_struct_stride);
  count("packet_cap", b.packet_cap);
  // A power of two has a single set bit, which n & (n - 1) clears: 32 & 31 is 0 and passes, 24 &
  // 23 is 16 and fails. A value of 0 also passes, but count() cannot produce it, so it can only be
  // one that was there before.
  if ((b.ring_cols & (b.ring_cols - 1)) != 0) config_fail("widescreen.bg2d.ring_cols must be a power of two");
  hex("init_func", b.init_func);
}

}  // namespace

void game_config_read_widescreen_subtables(GameConfig& cfg, const toml::value& root,
                                           const GameConfigContext& ctx) {
  // Looks the table up again from the root, so this reader does not depend on
  // game_config_read_widescreen having run. Each subtable is optional on its own.
  const toml::value* ws = toml_table(root, "widescreen");
  if (!ws) return;
  if (const toml::value* t = toml_table(*ws, "bg2d")) read_bg2d(cfg.bg2d, *t);
  if (const toml::value* t = toml_table(*ws, "backdrop")) {
    game_config_read_hex_list(*t, "x_sites", cfg.backdrop_x_sites, "widescreen.backdrop.");
    game_config_read_hex_list(*t, "unsquash_funcs", cfg.unsquash_funcs, "widescreen.backdrop.");
  }
  if (const toml::value* t = toml_table(*ws, "dome"))
    game_config_read_hex_list(*t, "call_sites", cfg.dome_call_sites, "widescreen.dome.");
}

// All four keys of an entry are required. An entry is appended only after its checks pass, but
// earlier entries remain in cfg when a later one throws.
void game_config_read_draw_distance(GameConfig& cfg, const toml::value& root, const GameConfigContext& ctx) {
  const toml::value* dd = toml_table(root, "draw_distance");
  if (!dd || !toml_has(*dd, "clamp")) return;
  std::unordered_set<uint32_t> seen;
  for (const toml::value& e : toml_table_array(*dd, "clamp")) {
    const uint32_t address = toml_req_hex(e, "address", "draw_distance.clamp.address");
    const uint32_t expected = toml_req_hex(e, "expected", "draw_distance.clamp.expected");
    const int64_t reg = toml_req_int(e, "reg");
    const int64_t max = toml_req_int(e, "max");
    // Instructions are 4 bytes long, so the low two address bits must be zero.
    if (address & 3u)
      config_fail("{}: draw-distance clamp address 0x{:08X} is not instruction-aligned", ctx.file, address);
    // Masking the segment bits makes 0x80012340 and 0x00012340 the same clamp; two limits for one
    // instruction would be ambiguous.
    if (!seen.insert(address & 0x1FFFFFFCu).second)
      config_fail("{}: duplicate draw-distance clamp address 0x{:08X}", ctx.file, address & 0x1FFFFFFCu);
    // Register 0 is hardwired to zero, so there is nothing to clamp. The range test also makes the
    // later casts of reg lossless.
    if (reg < 1 || reg > 31)
      config_fail("{}: draw-distance clamp at 0x{:08X}: reg must be 1..31", ctx.file, address);
    // 2147483648 would wrap to a negative limit if it were narrowed unchecked.
    if (max < INT32_MIN || max > INT32_MAX)
      config_fail("{}: draw-distance clamp at 0x{:08X}: max is not a signed 32-bit value", ctx.file, address);
    // Checks the expected word against reg, so a register number that does not belong to the
    // instruction is caught here.
    if (!mips_reads_register(expected, static_cast<int>(reg)))
      config_fail("{}: draw-distance clamp at 0x{:08X}: expected 0x{:08X} must be an ALU instruction that reads reg {}",
                  ctx.file, address, expected, reg);
    cfg.draw_distance_clamps.push_back(
        DrawDistanceClamp{address, expected, static_cast<uint32_t>(reg), static_cast<int32_t>(max)});
  }
}
