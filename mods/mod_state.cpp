/*
 * Keeps the player's selections and shared source bindings as TOML text in state.toml. Loading
 * empties both maps of the manager, parses the file and fills them again, packages first and then
 * features; an exception on the way becomes a false result with its text. Saving renders the whole
 * state in memory and then replaces the file. Rendering asks the catalog about each selected
 * package, so the catalog has to be filled before a save. A separate state directory has to be set
 * before a load or save that should use it.
 */
#include "mods/mod_state.h"

#include <cstdio>
#include <system_error>

#include "mods/mod_catalog.h"
#include "mods/mod_manifest_internal.h"
#include "mods/mod_version.h"
#include "platform/file_io.h"

namespace fs = std::filesystem;

namespace VeldrunV4 {

std::string mod_toml_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative, pass the <
    // 0x20 test and be escaped as a control character.
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char esc[8];
          snprintf(esc, sizeof esc, "\\u%04X", u);
          out += esc;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Boolean, integer or string as value text; anything else refuses with `message`.
static std::map<std::string, std::string> read_values(const ModToml& entry, const char* message) {
  // Values are kept as text whatever their TOML type, so 3 and "3" load alike, and a state saved
  // again has them quoted.
  std::map<std::string, std::string> out;
  if (!mt_has(entry, "values")) return out;
  for (const auto& [key, v] : toml::find(entry, "values").as_table()) {
    if (v.is_boolean()) out[key] = v.as_boolean() ? "true" : "false";
    else if (v.is_integer()) out[key] = std::to_string(v.as_integer());
    else if (v.is_string()) out[key] = v.as_string().str;
    else mod_refuse(message);
  }
  return out;
}

static void read_state(ModPackageManager& manager, const ModToml& root) {
  (void)root.as_table();
  const int64_t format_version = mt_req_int(root, "format_version");
  if (format_version != 1 && format_version != 2) mod_refuse("unsupported state format_version");
  if (mt_has(root, "sources")) {
    for (const auto& [key, v] : toml::find(root, "sources").as_table()) {
      if (!mod_is_valid_id(key) || !v.is_string()) mod_refuse("invalid shared source binding");
      manager.sources[key] = fs::path(v.as_string().str);
    }
  }
  if (mt_has(root, "package")) {
    for (const ModToml& e : mt_table_array(root, "package")) {
      std::string id;
      ModSelection sel;
      mt_entry(e, "package", mt_index(root, "package", e), nullptr, [&] {
        id = mt_req_str(e, "id");
        if (!mod_is_valid_id(id)) mod_refuse("invalid state package id");
        sel.enabled = mt_lenient_bool(e, "enabled", false);
        sel.version = mt_lenient_str(e, "version", "");
        sel.values = read_values(e, "state option values must be scalar");
      });
      // Replaces the whole selection, features included, so the packages have to be read before
      // the feature tables. With a repeated id the last table stays.
      manager.selections[id] = std::move(sel);
    }
  }
  // In a format 1 state, feature tables are not read.
  if (format_version != 2 || !mt_has(root, "feature")) return;
  for (const ModToml& e : mt_table_array(root, "feature")) {
    std::string package_id, id;
    ModFeatureSelection fs_;
    mt_entry(e, "feature", mt_index(root, "feature", e), &id, [&] {
      package_id = mt_req_str(e, "package_id");
      id = mt_req_str(e, "id");
      if (!mod_is_valid_id(package_id) || !mod_is_valid_id(id)) mod_refuse("invalid state feature identity");
      fs_.enabled = mt_req_bool(e, "enabled");
      // A feature read from the file counts as a stated choice, whatever the package's default.
      fs_.enabled_set = true;
      fs_.values = read_values(e, "state feature option values must be scalar");
      if (mt_has(e, "resources")) {
        for (const auto& [key, v] : toml::find(e, "resources").as_table()) {
          if (!mod_is_valid_id(key)) mod_refuse("invalid state feature resource id");
          if (!v.is_string()) mod_refuse("state feature resource paths must be strings");
          fs_.resources[key] = v.as_string().str;
        }
      }
    });
    manager.selections[package_id].features[id] = std::move(fs_);
  }
}

static fs::path s_state_dir;

void mod_set_state_dir(const fs::path& dir) { s_state_dir = dir; }

fs::path mod_state_path(const ModPackageManager& manager) {
  return (s_state_dir.empty() ? manager.root : s_state_dir) / "state.toml";
}

bool mod_state_load(ModPackageManager& manager, std::string* error) {
  manager.selections.clear();
  manager.sources.clear();
  fs::path path = mod_state_path(manager);
  std::error_code ec;
  // With a state directory that has no file yet, the one in the mods root is read. Saves go to the
  // state directory, so its own file is used once it exists.
  if (!fs::exists(path, ec)) path = manager.root / "state.toml";
  // No file at all is a normal start with empty selections, not an error.
  if (!fs::exists(path, ec)) return true;
  try {
    const ModToml root = mt_parse_file(path.string());
    read_state(manager, root);
    return true;
  } catch (const std::exception& e) {
    if (!error) return false;
    *error = path.string() + ": " + e.what();
    if (const ModEntryRefusal* r = dynamic_cast<const ModEntryRefusal*>(&e)) *error += " (" + r->where + ")";
    return false;
  }
}

static void append_map(std::string& out, const char* header, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  // In TOML such a header belongs to the latest [[package]] or [[feature]] entry, and keys after
  // it go to the subtable; so the entry's own keys have to be written before this call.
  out += header;
  out += '\n';
  for (const auto& [k, v] : m) out += mod_toml_quote(k) + " = " + mod_toml_quote(v) + "\n";
}

static std::string render_state(const ModPackageManager& manager) {
  std::string out = "format_version = 2\n";
  if (!manager.sources.empty()) {
    out += "\n[sources]\n";
    for (const auto& [name, path] : manager.sources)
      out += mod_toml_quote(name) + " = " + mod_toml_quote(path.string()) + "\n";
  }
  for (const auto& [id, sel] : manager.selections) {
    out += "\n[[package]]\nid = " + mod_toml_quote(id) + "\n";
    if (!sel.version.empty()) out += "version = " + mod_toml_quote(sel.version) + "\n";
    const ModPackage* pkg = mod_catalog_find(manager.catalog, id, sel);
    if (pkg && pkg->features.size() == 1 && pkg->features[0].implicit) {
      out += sel.enabled ? "enabled = true\n" : "enabled = false\n";
      append_map(out, "[package.values]", sel.values);
    }
  }
  for (const auto& [id, sel] : manager.selections) {
    const ModPackage* pkg = mod_catalog_find(manager.catalog, id, sel);
    for (const auto& [fid, f] : sel.features) {
      bool enabled = f.enabled;
      // With no stated choice the default is written, since the loader requires enabled: a feature
      // that is on by default and only had an option set is saved as enabled = true, and counts as
      // a stated choice after the next load.
      if (!f.enabled_set && pkg) {
        const ModFeature* feature = mod_find_feature(pkg->features, fid);
        if (feature) enabled = feature->default_enabled;
      }
      out += "\n[[feature]]\npackage_id = " + mod_toml_quote(id) + "\nid = " + mod_toml_quote(fid) + "\n";
      out += enabled ? "enabled = true\n" : "enabled = false\n";
      append_map(out, "[feature.values]", f.values);
      append_map(out, "[feature.resources]", f.resources);
    }
  }
  return out;
}

bool mod_state_save(const ModPackageManager& manager, std::string* error) {
  std::error_code ec;
  const fs::path path = mod_state_path(manager);
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    if (error) *error = "cannot create mods directory: " + ec.message();
    return false;
  }
  const std::string text = render_state(manager);
  char reason[512];
  // Written to state.toml.tmp, synced and renamed over: never a moment
  // without a whole state file, and no delete-then-rename fallback.
  if (!platform_replace_file(path.c_str(), text.data(), text.size(), reason, sizeof reason)) {
    if (error) *error = std::string("cannot publish state: ") + reason;
    return false;
  }
  return true;
}

}  // namespace VeldrunV4
