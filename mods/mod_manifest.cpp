// manifest.toml: the package header, targets, dependencies and conflicts, the
// text rules of the format and the option value rules.
#include "mods/mod_manifest.h"

#include <cctype>
#include <charconv>
#include <filesystem>

#include "mods/mod_manifest_internal.h"
#include "mods/mod_version.h"

namespace VeldrunV4 {

ModToml mt_parse_file(const std::string& path) {
  std::istringstream text(config_read_toml_text(path));
  // Tables become std::map, so keys are visited in sorted order. The path is passed along for the
  // parser's error messages.
  return toml::parse<toml::discard_comments, std::map, std::vector>(text, path);
}

bool mod_is_http_url(std::string_view text) {
  return text.substr(0, 7) == "http://" || text.substr(0, 8) == "https://";
}

// Accepts a path that stays below the folder it is joined to. It just judges the text and does not
// hand back the normalised form.
bool mod_is_safe_relative_path(std::string_view text) {
  if (text.empty() || text.size() > 512) return false;
  if (text[0] == '/' || text[0] == '\\') return false;
  // Refuses drive prefixes such as "C:" on every platform, including those where they would be
  // ordinary names.
  if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':')
    return false;
  std::string s(text);
  // Backslashes become separators first; otherwise "a\..\..\b" would count as one plain name on
  // POSIX systems.
  for (char& c : s)
    if (c == '\\') c = '/';
  // Normalising resolves inner steps: "a/../b" becomes "b" and passes, while "../b" keeps its ".."
  // and fails. "a/.." becomes "." and is refused, as is "a/", whose trailing slash yields an empty
  // element.
  std::filesystem::path p = std::filesystem::path(s).lexically_normal();
  for (const std::filesystem::path& e : p) {
    const std::string& n = e.native();
    if (n.empty() || n == "." || n == "..") return false;
  }
  return !p.empty();
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whitespace and underscores may stand anywhere, so "DE AD_be ef" gives the four bytes DE AD BE
// EF. Empty text succeeds with no bytes. On failure *out keeps its old content.
bool mod_parse_hex(std::string_view text, std::vector<uint8_t>* out) {
  std::string digits;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '_') continue;
    if (hex_digit(c) < 0) return false;
    digits.push_back(c);
  }
  // Digits are paired after the separators are gone, so an odd total leaves half a byte and is
  // refused.
  if (digits.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2)
    out->push_back(static_cast<uint8_t>(hex_digit(digits[i]) << 4 | hex_digit(digits[i + 1])));
  return true;
}

// Uppercase digits are refused, so one hash has one spelling and can be compared as a plain
// string, as mod_verify_donor_media does.
bool mod_is_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool mod_parse_canonical_int(std::string_view text, int64_t* out) {
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // Fails on overflow, on empty text and on trailing characters such as the "x" in "12x".
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  // The rendering must give the text back: no '+', no leading zeros, no "-0".
  if (std::to_string(v) != text) return false;
  *out = v;
  return true;
}

// (v - min) in unsigned arithmetic: exact for v >= min over the whole range.
static uint64_t span(int64_t lo, int64_t v) {
  // From INT64_MIN to INT64_MAX this gives 2^64 - 1, where a signed subtraction would overflow.
  return static_cast<uint64_t>(v) - static_cast<uint64_t>(lo);
}

// Checks the text of a value against its option: a listed choice, exactly "true" or "false", or an
// integer within range and on a step. An unknown option type accepts nothing.
bool mod_option_value_valid(const ModOption& option, std::string_view value) {
  switch (option.type) {
    case kModOptionChoice:
      for (const ModOptionChoice& c : option.choices)
        if (c.value == value) return true;
      return false;
    case kModOptionBoolean:
      return value == "true" || value == "false";
    case kModOptionInteger: {
      int64_t v;
      if (!mod_parse_canonical_int(value, &v)) return false;
      // Refusing a step of zero or less here protects the modulo below from a division by zero.
      if (v < option.min || v > option.max || option.step <= 0) return false;
      // Steps count from min, not from zero. With min 5 and step 10, the value 25 passes (20 % 10
      // is 0) and 20 fails (15 % 10 is 5).
      return span(option.min, v) % static_cast<uint64_t>(option.step) == 0;
    }
  }
  return false;
}

// Checks that the constraint's options, in their listed order, do not fall or do not rise. Equal
// neighbours pass, and so does a list with fewer than two options.
bool mod_check_ordered_integer(const ModPackage& package, const ModConstraint& constraint,
                               const ModValueLookup& lookup, std::string* message) {
  auto label = [&](const std::string& id) {
    const ModOption* o = mod_find_option(package.options, constraint.feature, id);
    // An option that cannot be found is shown by its id instead of its label.
    return o ? o->label : id;
  };
  // Comparing neighbours is enough, because the order carries through the list. For 3, 5, 4 in
  // nondecreasing order the first pair passes and 5 > 4 fails.
  for (size_t i = 1; i < constraint.options.size(); ++i) {
    const std::string& a = constraint.options[i - 1];
    const std::string& b = constraint.options[i];
    int64_t va, vb;
    std::string ta = lookup(a);
    std::string tb = lookup(b);
    if (!mod_parse_canonical_int(ta, &va) || !mod_parse_canonical_int(tb, &vb)) {
      if (message) *message = "constraint references a non-integer value";
      return false;
    }
    if (constraint.direction == kModOrderNondecreasing && va > vb) {
      if (message) *message = label(a) + " must be less than or equal to " + label(b);
      return false;
    }
    if (constraint.direction == kModOrderNonincreasing && va < vb) {
      if (message) *message = label(a) + " must be greater than or equal to " + label(b);
      return false;
    }
  }
  return true;
}

// An unknown name returns false and leaves *out as it was.
bool mod_parse_encoding(std::string_view name, int32_t* out) {
  if (name == "u8") *out = kModEncodingU8;
  else if (name == "u16le") *out = kModEncodingU16le;
  else if (name == "u32le") *out = kModEncodingU32le;
  else if (name == "mips_lui_ori_u32") *out = kModEncodingMipsLuiOriU32;
  else return false;
  return true;
}

// The allowed list must end with a null pointer. Returns the first key not in it, or an empty
// string when every key is known.
std::string mt_unknown_key(const ModToml& t, const char* const* allowed) {
  for (const auto& [key, value] : t.as_table()) {
    bool known = false;
    for (const char* const* a = allowed; *a; ++a)
      if (key == *a) known = true;
    if (!known) return key;
  }
  return {};
}

// ---- the header ----

static void read_author_links(const ModToml& root, ModPackage& pkg) {
  if (!mt_has(root, "author_link")) return;
  for (const ModToml& e : mt_table_array(root, "author_link")) {
    ModAuthorLink link;
    mt_entry(e, "author_link", mt_index(root, "author_link", e), nullptr, [&] {
      link.name = mt_req_str(e, "name");
      link.url = mt_req_str(e, "url");
      bool duplicate = false;
      // The link is added after its checks, so this compares it with earlier links and not with
      // itself.
      for (const ModAuthorLink& l : pkg.author_links)
        if (l.name == link.name) duplicate = true;
      if (link.name.empty() || duplicate) mod_refuse("empty or duplicate author link name");
      if (!mod_is_http_url(link.url)) mod_refuse("author link URL must use http or https");
    });
    pkg.author_links.push_back(std::move(link));
  }
}

static void read_header(const ModToml& root, ModPackage& pkg, const std::filesystem::path& path) {
  int64_t format_version = mt_req_int(root, "format_version");
  // Stored before they are validated, so that read_manifest can name the package when a later
  // check refuses it.
  pkg.id = mt_req_str(root, "id");
  pkg.version = mt_req_str(root, "version");
  pkg.name = mt_req_str(root, "name");
  pkg.author = mt_opt_str(root, "author", "");
  read_author_links(root, pkg);
  pkg.description = mt_opt_str(root, "description", "");
  pkg.license = mt_opt_str(root, "license", "");
  pkg.source_name = mt_opt_str(root, "source_name", "");
  pkg.source_url = mt_opt_str(root, "source_url", "");
  if (!pkg.source_url.empty()) {
    if (!mod_is_http_url(pkg.source_url)) mod_refuse("source URL must use http or https");
    if (pkg.source_name.empty()) pkg.source_name = "Project page";
  }
  pkg.resolver = mt_opt_str(root, "resolver", "declarative");
  pkg.save_compatibility = mt_opt_str(root, "save_compatibility", "shared");
  // Without a channel key the package keeps the default channel of ModPackage.
  if (mt_has(root, "channel") && !mod_parse_channel(mt_req_str(root, "channel"), &pkg.channel))
    mod_refuse("channel must be stable, experimental or developer");
  // The folder that holds the manifest is the root of the package.
  pkg.package_root = path.parent_path();

  // Read at 64 bits so that 4294967297 cannot pass as 1.
  if (format_version < 1 || format_version > 9) mod_refuse("unsupported format_version");
  pkg.format_version = static_cast<uint32_t>(format_version);
  if (!mod_is_valid_id(pkg.id)) mod_refuse("invalid package id");
  if (!mod_parse_version(pkg.version).valid) mod_refuse("invalid semantic version");
  if (pkg.name.empty()) mod_refuse("package name is empty");
  if (pkg.resolver != "declarative" && pkg.resolver.compare(0, 8, "builtin:") != 0)
    mod_refuse("resolver must be declarative or builtin:<id>");
  if (pkg.save_compatibility != "shared" && pkg.save_compatibility != "isolated")
    mod_refuse("save_compatibility must be shared or isolated");

  pkg.prepare = mt_lenient_str(root, "prepare", "");
  // Must come after format_version has been range-checked and stored, since older formats may not
  // use this key.
  if (!pkg.prepare.empty() &&
      (pkg.prepare.size() > 96 || pkg.format_version < 9 || !mod_is_valid_id(pkg.prepare)))
    mod_refuse("media preparation requires format_version 9 and a valid provider id");
}

static void read_targets_and_links(const ModToml& root, ModPackage& pkg) {
  if (mt_has(root, "target")) {
    for (const ModToml& e : mt_table_array(root, "target")) {
      ModTarget t;
      mt_entry(e, "target", mt_index(root, "target", e), nullptr, [&] {
        t.game_id = mt_req_str(e, "game_id");
        if (t.game_id.empty()) mod_refuse("target game_id is empty");
        // Both hashes are optional; a target without them names just its game.
        t.exe_sha256 = mt_opt_str(e, "exe_sha256", "");
        t.disc_sha256 = mt_opt_str(e, "disc_sha256", "");
      });
      pkg.targets.push_back(std::move(t));
    }
  }
  // Tested outside the block above, so a missing key and an empty list are refused alike.
  if (pkg.targets.empty()) mod_refuse("package has no [[target]] entries");

  if (mt_has(root, "dependency")) {
    for (const ModToml& e : mt_table_array(root, "dependency")) {
      ModDependency d;
      mt_entry(e, "dependency", mt_index(root, "dependency", e), nullptr, [&] {
        d.id = mt_req_str(e, "id");
        // A dependency that gives no version gets "*".
        d.version = mt_opt_str(e, "version", "*");
        if (!mod_is_valid_id(d.id)) mod_refuse("invalid dependency id");
      });
      pkg.dependencies.push_back(std::move(d));
    }
  }
  if (mt_has(root, "conflicts")) {
    // Conflicts are a plain array of id strings, not tables. An element of another type makes
    // as_string throw, which read_manifest reports.
    for (const ModToml& e : toml::find(root, "conflicts").as_array())
      pkg.conflicts.push_back(e.as_string().str);
    for (const std::string& c : pkg.conflicts)
      if (!mod_is_valid_id(c)) mod_refuse("invalid conflict id");
  }
}

// Runs the section readers in turn over one parsed tree; the first exception ends the read.
// Returns false with out possibly half filled, so callers must not use it then.
bool ModPackageManager::read_manifest(const std::filesystem::path& path, ModPackage& out,
                                      std::string* error) {
  try {
    const ModToml root = mt_parse_file(path.string());
    // Clears whatever a reused object held, since the readers append to its lists.
    out = ModPackage{};
    (void)root.as_table();
    // Whether the manifest declares features is found once here and passed to the readers that
    // depend on it.
    const bool feature_style = mt_has(root, "feature");
    // The header goes first, so the later readers find the id and format version already set in
    // out.
    read_header(root, out, path);
    read_targets_and_links(root, out);
    mod_manifest_read_features(root, out, feature_style);
    mod_manifest_read_options(root, out, feature_style);
    mod_manifest_read_resources(root, out, feature_style);
    mod_manifest_read_constraints(root, out);
    mod_manifest_read_requirements(root, out, feature_style);
    mod_manifest_read_patches(root, out, feature_style);
    mod_manifest_read_overlays(root, out, feature_style);
    mod_manifest_read_plugins(root, out, feature_style);
    mod_manifest_read_derived_discs(root, out, feature_style);
    return true;
  } catch (const std::exception& e) {
    if (!error) return false;
    *error = path.string() + ": " + e.what();
    // Our own refusals name the package and the entry after the message; the
    // TOML library's texts already point at their line.
    if (!dynamic_cast<const std::runtime_error*>(&e)) return false;
    // Builds the suffix from what was read before the failure. A bad conflict id in version 1.0.0
    // of demo ends in "invalid conflict id (package demo 1.0.0)"; a refusal tied to an entry adds
    // its place after a comma.
    std::string place;
    if (!out.id.empty()) place = "package " + out.id + (out.version.empty() ? "" : " " + out.version);
    if (const ModEntryRefusal* r = dynamic_cast<const ModEntryRefusal*>(&e))
      place += (place.empty() ? "" : ", ") + r->where;
    if (!place.empty()) *error += " (" + place + ")";
    return false;
  }
}

}  // namespace VeldrunV4
