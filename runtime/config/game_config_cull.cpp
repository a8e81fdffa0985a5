// game.toml [widescreen.cull]: plain site lists by kind and the site tables
// with their expected instruction words.
#include <unordered_set>

#include "runtime/config/game_config_internal.h"

namespace {

const std::string kCull = "widescreen.cull.";
const std::string kCone = "widescreen.cull.aspect_cone.";

// The rs register number sits in bits 21 to 25 of a MIPS instruction word.
uint32_t rs_of(uint32_t w) { return (w >> 21) & 31u; }
uint32_t opcode_of(uint32_t w) { return w >> 26; }
// The mask leaves out bit 0 of the function code, so 0x2A (SLT) and 0x2B (SLTU) both match,
// provided the opcode is zero.
bool is_slt_or_sltu(uint32_t w) { return (w & 0xFC00003Eu) == 0x2Au; }

// An optional unsigned count; negative values fail like values above `hi`.
bool read_u32_range(const toml::value& t, const char* key, uint64_t hi, uint32_t& out) {
  int64_t n = toml_req_int(t, key);
  // The cast turns -1 into the largest 64-bit value, so one comparison covers both ends. On
  // failure out keeps its old value. The key must exist, which is why callers test toml_has first.
  if (static_cast<uint64_t>(n) > hi) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

void read_masked_reject(GameConfig& cfg, const toml::value& cull) {
  if (!toml_has(cull, "masked_reject")) return;
  std::unordered_set<uint32_t> seen;
  for (const toml::value& e : toml_table_array(cull, "masked_reject")) {
    MaskedRejectSite m;
    m.address = toml_req_hex(e, "address", kCull + "masked_reject.address");
    m.expected = toml_req_hex(e, "expected", kCull + "masked_reject.expected");
    m.reject_mask = toml_req_hex(e, "reject_mask", kCull + "masked_reject.reject_mask");
    // The first mask fixes the opcode to BNE and rt to register zero, and the second test requires
    // a nonzero rs. 0x14400003 passes: opcode 5, rs 2, rt 0.
    bool bne_reg_zero = (m.expected & 0xFC1F0000u) == 0x14000000u && (m.expected & 0x03E00000u) != 0;
    if ((m.address & 3u) != 0 || !bne_reg_zero || m.reject_mask == 0)
      config_fail("masked_reject needs aligned BNE reg,zero and nonzero reject_mask");
    // Drops the segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000 and the second
    // one is refused.
    if (!seen.insert(m.address & 0x1FFFFFFCu).second) config_fail("duplicate masked_reject address");
    cfg.masked_reject.push_back(m);
    // Tested after the push, so 256 entries pass and the 257th ends the load.
    if (cfg.masked_reject.size() > kMaxMaskedRejectSites) config_fail("masked_reject supports at most 256 sites");
  }
}

void read_keep(GameConfig& cfg, const toml::value& cull, const GameConfigContext& ctx) {
  if (!toml_has(cull, "keep")) return;
  std::unordered_set<uint32_t> seen;
  for (const toml::value& e : toml_table_array(cull, "keep")) {
    CullKeepSite k;
    k.address = toml_req_hex(e, "address", kCull + "keep.address");
    k.expected = toml_req_hex(e, "expected", kCull + "keep.expected");
    int64_t result = toml_req_int(e, "result");
    // Masking to the top five bits accepts opcodes 10 and 11 together, SLTI and SLTIU; the
    // register forms are left to is_slt_or_sltu.
    if ((k.expected & 0xF8000000u) != 0x28000000u && !is_slt_or_sltu(k.expected))
      config_fail("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", ctx.file);
    // As an unsigned value a negative result is far above 1, so it fails here too.
    if (static_cast<uint64_t>(result) > 1)
      config_fail("{}: [[widescreen.cull.keep]] result must be 0 or 1", ctx.file);
    k.result = static_cast<uint32_t>(result);
    if (!seen.insert(phys_addr(k.address)).second)
      config_fail("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", ctx.file, phys_addr(k.address));
    cfg.cull_keep.push_back(k);
  }
}

// Only the register comparisons are accepted, since the operand key names which of the two
// compared registers, rs or rt, the entry refers to.
void read_scale(GameConfig& cfg, const toml::value& cull, const GameConfigContext& ctx) {
  if (!toml_has(cull, "scale")) return;
  std::unordered_set<uint32_t> seen;
  for (const toml::value& e : toml_table_array(cull, "scale")) {
    CullScaleSite s;
    s.address = toml_req_hex(e, "address", kCull + "scale.address");
    s.expected = toml_req_hex(e, "expected", kCull + "scale.expected");
    const std::string& operand = toml_req_str(e, "operand");
    // Read before the operand is checked, so a missing half_extent is reported ahead of a bad
    // operand.
    int64_t half = toml_req_int(e, "half_extent");
    if (operand != "rs" && operand != "rt")
      config_fail("{}: [[widescreen.cull.scale]] operand must be rs or rt", ctx.file);
    s.operand = operand == "rt" ? 1u : 0u;
    if (half < 1 || half > 1024)
      config_fail("{}: [[widescreen.cull.scale]] half_extent must be 1..1024", ctx.file);
    s.half_extent = static_cast<uint32_t>(half);
    if (!is_slt_or_sltu(s.expected))
      config_fail("{}: [[widescreen.cull.scale]] expected must be SLT/SLTU", ctx.file);
    if (!seen.insert(phys_addr(s.address)).second)
      config_fail("{}: duplicate [[widescreen.cull.scale]] address 0x{:08X}", ctx.file, phys_addr(s.address));
    cfg.cull_scale.push_back(s);
  }
}

void read_angle(GameConfig& cfg, const toml::value& cull, const GameConfigContext& ctx) {
  if (!toml_has(cull, "angle")) return;
  std::unordered_set<uint32_t> seen;
  for (const toml::value& e : toml_table_array(cull, "angle")) {
    CullAngleSite a;
    a.address = toml_req_hex(e, "address", kCull + "angle.address");
    a.expected = toml_req_hex(e, "expected", kCull + "angle.expected");
    const uint32_t op = opcode_of(a.expected);
    // Sign-extends the 16-bit immediate as the CPU does: 0xFFFF becomes -1 and fails the range,
    // while 0x0200 is 512.
    const int32_t imm = static_cast<int16_t>(a.expected & 0xFFFFu);
    // Opcodes 8 and 9 are ADDI and ADDIU. With rs zero the instruction simply loads a constant, as
    // 0x24020200 does: opcode 9, rs 0, rt 2, immediate 512.
    if ((op != 8 && op != 9) || rs_of(a.expected) != 0 || imm < 1 || imm > 1023)
      config_fail("{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]",
                  ctx.file);
    if (a.address & 3u)
      config_fail("{}: cull-angle address 0x{:08X} is not instruction-aligned", ctx.file, a.address);
    if (!seen.insert(a.address & 0x1FFFFFFCu).second)
      config_fail("{}: duplicate cull-angle address 0x{:08X}", ctx.file, a.address & 0x1FFFFFFCu);
    cfg.cull_angle.push_back(a);
  }
}

}  // namespace

// queue_count_addrs / queue_type_masks: required, exactly three hex strings.
void game_config_read_cone_triple(const toml::value& cone, const char* key, uint32_t out[3],
                                  const GameConfigContext& ctx) {
  // toml::find throws when the key is absent, which is what makes these lists required.
  const toml::array& a = toml::find(cone, key).as_array();
  if (a.size() != 3)
    config_fail("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", ctx.file, key);
  for (int i = 0; i < 3; ++i) out[i] = config_parse_hex_field(a[i].as_string().str, kCone + key);
}

// A site register: absent, the cone's own register of that name.
uint32_t game_config_read_cone_site_reg(const toml::value& site, const char* key, uint32_t cone_value,
                                        const GameConfigContext& ctx) {
  // The inherited value needs no check here, because read_aspect_cone has already held the cone's
  // registers to 0..31.
  if (!toml_has(site, key)) return cone_value;
  int64_t n = toml_req_int(site, key);
  if (n < 0 || n > 31)
    config_fail("{}: [[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]", ctx.file, key);
  return static_cast<uint32_t>(n);
}

namespace {

void read_cone_sites(AspectConeConfig& c, const toml::value& cone, const GameConfigContext& ctx) {
  // A missing list and an empty one share this message. Being held in a variable, it has to be
  // passed through fmt::runtime instead of being checked as a literal.
  static const char* const kNoSites = "{}: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry";
  if (!toml_has(cone, "sites")) config_fail(fmt::runtime(kNoSites), ctx.file);
  const toml::array& sites = toml_table_array(cone, "sites");
  if (sites.empty()) config_fail(fmt::runtime(kNoSites), ctx.file);
  std::unordered_set<uint32_t> seen;
  for (const toml::value& e : sites) {
    AspectConeSite s;
    s.address = toml_req_hex(e, "address", kCone + "sites.address");
    s.expected = toml_req_hex(e, "expected", kCone + "sites.expected");
    const uint32_t w = s.expected;
    // Stricter than is_slt_or_sltu: the unsigned forms are refused, so SLTIU (opcode 11) and SLTU
    // (function 0x2B) fail, and SLT must also have a zero shift field.
    bool slti = opcode_of(w) == 10;
    bool slt = opcode_of(w) == 0 && (w & 63u) == 0x2A && ((w >> 6) & 31u) == 0;
    if (!slti && !slt)
      config_fail("{}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT", ctx.file);
    // An SLTI carries its own threshold: 0x28420200 gives 512. The immediate is not sign-extended,
    // so a negative one reads as 32768 or more and fails the range. SLT has no immediate; its 0
    // fails as well unless cosine_threshold supplies a value. That key, when present, also
    // overrides the immediate.
    int64_t cosine = slti ? static_cast<int64_t>(w & 0xFFFFu) : 0;
    if (toml_has(e, "cosine_threshold")) cosine = toml_req_int(e, "cosine_threshold");
    if (cosine < 1 || cosine > 1023)
      config_fail("{}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)",
                  ctx.file);
    s.cosine_threshold = static_cast<uint32_t>(cosine);
    s.object_reg = game_config_read_cone_site_reg(e, "object_reg", c.object_reg, ctx);
    s.x_reg = game_config_read_cone_site_reg(e, "x_reg", c.x_reg, ctx);
    s.z_reg = game_config_read_cone_site_reg(e, "z_reg", c.z_reg, ctx);
    s.y_reg = game_config_read_cone_site_reg(e, "y_reg", c.y_reg, ctx);
    // Only a boolean false switches the guard off; an absent key or a value of another type leaves
    // it on.
    s.queue_guard = !(toml_has(e, "queue_guard") && e.at("queue_guard").is_boolean()) ||
                    e.at("queue_guard").as_boolean();
    if (s.address & 3u)
      config_fail("{}: aspect-cone address 0x{:08X} is not instruction-aligned", ctx.file, s.address);
    if (!seen.insert(s.address & 0x1FFFFFFCu).second)
      config_fail("{}: duplicate aspect-cone address 0x{:08X}", ctx.file, s.address & 0x1FFFFFFCu);
    c.sites.push_back(s);
  }
}

// Reads the cone's scalar keys before judging their ranges, then the three queue lists, and the
// sites last. Each queue is described by the same index in all three lists, so their order in the
// file matters.
void read_aspect_cone(GameConfig& cfg, const toml::value& cone, const GameConfigContext& ctx) {
  AspectConeConfig& c = cfg.aspect_cone;
  c.forward_addr = toml_req_hex(cone, "forward_addr", kCone + "forward_addr");
  const int64_t type_offset = toml_req_int(cone, "object_type_offset");
  const int64_t regs[4] = {toml_req_int(cone, "object_reg"), toml_req_int(cone, "x_reg"),
                           toml_req_int(cone, "z_reg"), toml_req_int(cone, "y_reg")};
  // Optional keys: an absent or non-integer value gives 0 and does not throw.
  auto soft_int = [&](const char* key) -> int64_t {
    return toml_has(cone, key) && cone.at(key).is_integer() ? cone.at(key).as_integer() : 0;
  };
  const int64_t hysteresis = soft_int("hysteresis_pixels");
  const int64_t reserve = soft_int("queue_reserve");
  if (static_cast<uint64_t>(type_offset) >= 65536)
    config_fail("{}: [widescreen.cull.aspect_cone] object_type_offset must be in [0, 65535]", ctx.file);
  // Any register outside 0..31, negative ones included, sets a bit at position 5 or above in the
  // combined value, so one comparison covers all four. For example, 3 and 34 combine to 35, which
  // fails.
  uint64_t any_reg = 0;
  for (int64_t r : regs) any_reg |= static_cast<uint64_t>(r);
  if (any_reg >= 32)
    config_fail("{}: [widescreen.cull.aspect_cone] register indices must be in [0, 31]", ctx.file);
  if (static_cast<uint64_t>(hysteresis) > 256 || static_cast<uint64_t>(reserve) > 256)
    config_fail("{}: [widescreen.cull.aspect_cone] hysteresis_pixels and queue_reserve must be in [0, 256]", ctx.file);
  // A halfword address must be even.
  if (c.forward_addr & 1u)
    config_fail("{}: [widescreen.cull.aspect_cone] forward_addr must be halfword-aligned", ctx.file);
  c.object_type_offset = static_cast<uint32_t>(type_offset);
  c.object_reg = static_cast<uint32_t>(regs[0]);
  c.x_reg = static_cast<uint32_t>(regs[1]);
  c.z_reg = static_cast<uint32_t>(regs[2]);
  c.y_reg = static_cast<uint32_t>(regs[3]);
  c.hysteresis_pixels = static_cast<uint32_t>(hysteresis);
  c.queue_reserve = static_cast<uint32_t>(reserve);

  game_config_read_cone_triple(cone, "queue_count_addrs", c.queue_count_addrs, ctx);
  const toml::array& caps = toml::find(cone, "queue_capacities").as_array();
  if (caps.size() != 3)
    config_fail("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", ctx.file,
                "queue_capacities");
  // Kept in 64 bits until the range check in the loop below has passed; narrowing earlier could
  // turn an oversized number into a valid one.
  int64_t capacity[3];
  for (int i = 0; i < 3; ++i) {
    capacity[i] = caps[i].as_integer();
    // Negative capacities are reported here, before the type masks are read. Zero and values above
    // 32767 wait for the loop below.
    if (capacity[i] < 0)
      config_fail("{}: [widescreen.cull.aspect_cone] {} values must be non-negative", ctx.file, "queue_capacities");
  }
  game_config_read_cone_triple(cone, "queue_type_masks", c.queue_type_masks, ctx);
  // Gathers the bits claimed by earlier queues, so each queue is compared with all those before
  // it. With masks 1, 6 and 4, the third meets 7 and fails because bit 2 is taken.
  uint32_t masks_before = 0;
  for (int i = 0; i < 3; ++i) {
    if (c.queue_count_addrs[i] & 1u)
      config_fail("{}: [widescreen.cull.aspect_cone] queue_count_addrs values must be halfword-aligned", ctx.file);
    if (capacity[i] < 1 || capacity[i] > 32767)
      config_fail("{}: [widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]", ctx.file);
    // At least one slot must remain beyond the reserve: a reserve of 8 needs a capacity of 9 or
    // more in each queue.
    if (reserve >= capacity[i])
      config_fail("{}: [widescreen.cull.aspect_cone] queue_reserve must be smaller than every queue capacity", ctx.file);
    if (i > 0 && (c.queue_type_masks[i] & masks_before) != 0)
      config_fail("{}: [widescreen.cull.aspect_cone] queue_type_masks must not overlap", ctx.file);
    masks_before |= c.queue_type_masks[i];
    c.queue_capacities[i] = static_cast<uint32_t>(capacity[i]);
  }
  // Last because sites without their own registers copy the cone's, which must be checked and
  // stored by then.
  read_cone_sites(c, cone, ctx);
}

}  // namespace

void game_config_read_cull(GameConfig& cfg, const toml::value& cull, const GameConfigContext& ctx) {
  using L = std::vector<uint32_t> GameConfig::*;
  // Pairs each key with the GameConfig field it fills. A further plain list needs only a row here,
  // and the row order decides which malformed list is reported first.
  static const std::pair<const char*, L> kLists[] = {
      {"bias_sites", &GameConfig::bias_sites},
      {"bias_lower_sites", &GameConfig::bias_lower_sites},
      {"range_sites", &GameConfig::range_sites},
      {"a1_sites", &GameConfig::a1_sites},
      {"screen_x_sites", &GameConfig::screen_x_sites},
      {"slti_sites", &GameConfig::slti_sites},
      {"slti_lower_sites", &GameConfig::slti_lower_sites},
      {"bltz_sites", &GameConfig::bltz_sites},
      {"negsub_sites", &GameConfig::negsub_sites},
      {"vxrange_sites", &GameConfig::vxrange_sites},
      {"depth_sites", &GameConfig::depth_sites},
      {"plane_nx_sites", &GameConfig::plane_nx_sites},
      {"xclip_load_sites", &GameConfig::xclip_load_sites},
      {"nclip_keep_sites", &GameConfig::nclip_keep_sites},
      {"nclip_exact_sites", &GameConfig::nclip_exact_sites},
      {"branch_keep_sites", &GameConfig::branch_keep_sites},
      {"bgez_sites", &GameConfig::bgez_sites},
      {"clip_edge_x_load_sites", &GameConfig::clip_edge_x_load_sites},
  };
  for (const auto& [key, list] : kLists) game_config_read_hex_list(cull, key, cfg.*list, kCull);

  // Zero is not an accepted width, so a clip_edge_width of 0 in the result means the key was
  // absent.
  if (toml_has(cull, "clip_edge_width")) {
    int64_t width = toml_req_int(cull, "clip_edge_width");
    if (width < 1 || width > 1024) config_fail("{}: [widescreen.cull] clip_edge_width must be 1..1024", ctx.file);
    cfg.clip_edge_width = static_cast<uint32_t>(width);
  }
  read_masked_reject(cfg, cull);
  read_keep(cfg, cull, ctx);
  read_scale(cfg, cull, ctx);
  read_angle(cfg, cull, ctx);
  if (const toml::value* cone = toml_table(cull, "aspect_cone")) read_aspect_cone(cfg, *cone, ctx);
  // An absent key leaves the field at 0, which is also an accepted value, so the two cases look
  // the same afterwards.
  if (toml_has(cull, "guard_pixels") && !read_u32_range(cull, "guard_pixels", 256, cfg.guard_pixels))
    config_fail("{}: [widescreen.cull] guard_pixels must be in [0, 256]", ctx.file);
  if (toml_has(cull, "activation_guard_pixels") &&
      !read_u32_range(cull, "activation_guard_pixels", 256, cfg.activation_guard_pixels))
    config_fail("{}: [widescreen.cull] activation_guard_pixels must be in [0, 256]", ctx.file);
  game_config_read_hex_list(cull, "screen_w_imms", cfg.screen_w_imms, kCull);
  game_config_read_hex_list(cull, "screen_h_imms", cfg.screen_h_imms, kCull);
  // These two flags are keys of [widescreen.cull], although GameConfig declares them beside the
  // backdrop and dome fields.
  toml_opt_bool(cull, "auto_screen_x", cfg.auto_screen_x);
  toml_opt_bool(cull, "auto_backdrop", cfg.auto_backdrop);
}
