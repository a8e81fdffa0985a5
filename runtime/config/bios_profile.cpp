/*
 * Turns a BIOS profile in TOML into one BiosProfileConfig: where the image lies and loads, what
 * the recompiler reads and writes, and the address tables describing the BIOS. The loader works
 * top to bottom, taking the project root first because the image, seeds and output paths are all
 * resolved against it. Small helpers read hex fields and optional arrays, so an absent list simply
 * adds no entries. Problems end in an exception rather than a partly filled result.
 */
#include "runtime/config/bios_profile.h"

#include <fmt/format.h>

#include <stdexcept>
#include <toml.hpp>

#include "runtime/config/config_paths.h"
#include "runtime/config/game_config.h"
#include "runtime/config/toml_input.h"
#include "runtime/config/value_parsers.h"

namespace {

// The format string is checked against its arguments at compile time, and [[noreturn]] lets
// callers go on as if the tested condition held, with no return after the call.
template <typename... Args>
[[noreturn]] void profile_fail(fmt::format_string<Args...> f, Args&&... args) {
  throw std::runtime_error(fmt::format(f, std::forward<Args>(args)...));
}

// Addresses and sizes must be quoted strings in the TOML; a bare integer fails the typed lookup.
// `field` is the dotted name handed to the parser, while `key` is what is looked up.
uint32_t hex(const toml::value& t, const char* key, const char* field) {
  return config_parse_hex_field(toml::find<std::string>(t, key), field);
}

// The default covers only an absent key. A key that is present but malformed still goes through
// the parser.
uint32_t hex_or(const toml::value& t, const char* key, const char* field, uint32_t def) {
  return t.contains(key) ? hex(t, key, field) : def;
}

// Returns a reference, so the fallback is a static that outlives the call and the result is valid
// only while `t` lives.
const toml::array& array_or_empty(const toml::value& t, const char* key) {
  static const toml::array empty;
  if (!t.contains(key)) return empty;
  return toml::find<toml::array>(t, key);
}

}  // namespace

BiosProfileConfig bios_profile_load(const std::string& path) {
  // With an error_code, exists() reports a failed lookup as false instead of throwing, so an
  // unreachable path also ends as "not found".
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) profile_fail("config file not found: {}", path);

  BiosProfileConfig cfg;
  cfg.config_path = path;
  cfg.root_dir = config_find_project_root(path);
  toml::value root;
  try {
    // Only syntax errors are reworded here. Missing required keys and wrong types further down
    // surface as the TOML library's own exceptions.
    root = config_parse_toml_file(path);
  } catch (const toml::syntax_error& e) {
    profile_fail("TOML syntax error in {}: {}", path, e.what());
  }

  if (root.contains("runtime") && root.at("runtime").is_table())
    profile_fail(
        "{}: a BIOS profile has no [runtime] block \xE2\x80\x94 it describes an image, not a "
        "preference. Runtime options belong in game.toml / settings.toml. (The BIOS-dependent "
        "HLE gating is expressed by [recompiler.runtime_exports]: shell_entry_phys enables the "
        "boot-skip, deliver_event_ret enables the kernel-call HLE tier.)",
        path);

  // [program] wins when both blocks are present; [game] is then ignored.
  const char* program_key = root.contains("program") ? "program"
                            : root.contains("game")  ? "game"
                                                     : nullptr;
  if (!program_key) profile_fail("{}: missing [program] (or [game]) block", path);
  const toml::value& program = toml::find(root, program_key);
  cfg.name = toml::find<std::string>(program, "name");
  if (program.contains("id")) cfg.id = toml::find<std::string>(program, "id");
  // Kept as written in the profile, because the default output stem below is cut from this text
  // and not from the resolved image path.
  std::string rom;
  if (program.contains("rom"))
    rom = toml::find<std::string>(program, "rom");
  else if (program.contains("exe"))
    rom = toml::find<std::string>(program, "exe");
  else
    profile_fail("{}: [program] missing 'rom' or 'exe' field", path);
  cfg.image_path = config_find_bios_file(config_path_under(cfg.root_dir, rom));
  cfg.load_address = hex(program, "load_address", "program.load_address");
  // Without an entry_pc, execution starts at the first loaded address.
  cfg.entry_pc = hex_or(program, "entry_pc", "program.entry_pc", cfg.load_address);
  cfg.text_size = hex(program, "text_size", "program.text_size");
  if (program.contains("image")) {
    const toml::value& image = toml::find(program, "image");
    if (image.contains("sha256")) cfg.image_sha256 = toml::find<std::string>(image, "sha256");
    if (image.contains("redistributable"))
      cfg.redistributable = toml::find<bool>(image, "redistributable");
  }

  if (!root.contains("recompiler")) profile_fail("{}: missing [recompiler] block", path);
  const toml::value& rec = toml::find(root, "recompiler");
  if (!rec.contains("seeds")) profile_fail("{}: [recompiler] missing 'seeds' field", path);
  cfg.seeds_path = config_path_under(cfg.root_dir, toml::find<std::string>(rec, "seeds"));
  cfg.out_dir = config_path_under(
      cfg.root_dir, rec.contains("out_dir") ? toml::find<std::string>(rec, "out_dir") : "generated");
  if (rec.contains("strict")) cfg.strict = toml::find<bool>(rec, "strict");
  if (rec.contains("out_stem")) {
    cfg.out_stem = toml::find<std::string>(rec, "out_stem");
  } else {
    // Both separators are accepted whatever the host: "bios/SCPH1001.BIN" passes "SCPH1001.BIN" on
    // to the stem helper.
    size_t sep = rom.find_last_of("/\\");
    cfg.out_stem = config_image_stem(sep == std::string::npos ? rom : rom.substr(sep + 1));
  }

  for (const toml::value& v : array_or_empty(rec, "bios_vectors")) {
    BiosVectorEntry e;
    e.ram_addr = hex(v, "ram_addr", "bios_vectors.ram_addr");
    // Register index and table count are plain TOML integers, unlike the quoted hex addresses
    // around them.
    e.index_reg = (uint32_t)toml::find<int64_t>(v, "index_reg");
    e.table_rom_addr = hex(v, "table_rom_addr", "bios_vectors.table_rom_addr");
    e.table_count = (uint32_t)toml::find<int64_t>(v, "table_count");
    e.table_ram_addr = hex_or(v, "table_ram_addr", "bios_vectors.table_ram_addr", 0);
    cfg.bios_vectors.push_back(e);
  }
  for (const toml::value& v : array_or_empty(rec, "bios_aliases")) {
    BiosAliasEntry e;
    e.ram_addr = hex(v, "ram_addr", "bios_aliases.ram_addr");
    e.target_key = hex(v, "target_key", "bios_aliases.target_key");
    cfg.bios_aliases.push_back(e);
  }

  if (rec.contains("address_model")) {
    // The mask is not configurable: the key may be left out or must confirm 0x1FFFFFFF, which maps
    // 0xBFC00000 to 0x1FC00000.
    const toml::value& model = toml::find(rec, "address_model");
    if (model.contains("normalize_mask") &&
        hex(model, "normalize_mask", "address_model.normalize_mask") != 0x1FFFFFFFu)
      profile_fail("{}: address_model.normalize_mask must be 0x1FFFFFFF", path);
    for (const toml::value& v : array_or_empty(model, "copy")) {
      BiosAddressCopy c;
      c.name = toml::find<std::string>(v, "name");
      c.rom_lo = hex(v, "rom_lo", "address_model.copy.rom_lo");
      c.rom_hi = hex(v, "rom_hi", "address_model.copy.rom_hi");
      c.ram_lo = hex(v, "ram_lo", "address_model.copy.ram_lo");
      c.runtime_base = hex(v, "runtime_base", "address_model.copy.runtime_base");
      std::string key = toml::find<std::string>(v, "dispatch_key");
      if (key != "ram" && key != "rom")
        profile_fail(
            "{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'",
            path, c.name, key);
      // Only "ram" and "rom" get this far, so one bool holds the choice.
      c.dispatch_ram = key == "ram";
      if (v.contains("kernel_bless")) c.kernel_bless = toml::find<bool>(v, "kernel_bless");
      cfg.address_copies.push_back(c);
    }
  }

  for (const toml::value& v : array_or_empty(rec, "install_slots")) {
    BiosInstallSlot s;
    s.ram_addr = hex(v, "ram_addr", "install_slots.ram_addr");
    s.len = hex_or(v, "len", "install_slots.len", 16);
    // An absent resume keeps the default of BiosInstallSlot; an unknown word is refused, naming
    // the slot by its address.
    if (v.contains("resume")) {
      std::string r = toml::find<std::string>(v, "resume");
      if (r == "jalr")
        s.resume = kSlotResumeJalr;
      else if (r == "fallthrough")
        s.resume = kSlotResumeFallthrough;
      else if (r == "none")
        s.resume = kSlotResumeNone;
      else
        profile_fail(
            "{}: install_slots 0x{:08X}: resume must be \"jalr\", \"fallthrough\" or \"none\", "
            "got '{}'",
            path, s.ram_addr, r);
    }
    cfg.install_slots.push_back(s);
  }

  if (rec.contains("runtime_exports")) {
    const toml::value& ex = toml::find(rec, "runtime_exports");
    // Within the block each export is optional on its own and reads as 0 when left out.
    cfg.shell_entry_phys = hex_or(ex, "shell_entry_phys", "runtime_exports.shell_entry_phys", 0);
    cfg.deliver_event_ret =
        hex_or(ex, "deliver_event_ret", "runtime_exports.deliver_event_ret", 0);
  }
  return cfg;
}
