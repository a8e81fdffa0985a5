// Reading helpers shared by the manifest section readers (mod_manifest*.cpp).
// Every refusal is a std::runtime_error whose text is the reason; the reader's
// outer level adds the manifest path.
#pragma once
#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <toml.hpp>

#include "mods/mod_types.h"
#include "runtime/config/toml_input.h"

namespace VeldrunV4 {

// Tables keep byte-wise key order, so "first unknown key" and condition order
// do not depend on hashing.
using ModToml = toml::basic_value<toml::discard_comments, std::map, std::vector>;

// A manifest or state file parsed after the shared UTF-8 check (the TOML
// library reads past its buffer on some malformed UTF-8). Defined in
// mod_manifest.cpp: the parser is the largest piece of the TOML library to
// compile, so it is built once for both readers.
ModToml mt_parse_file(const std::string& path);

[[noreturn]] inline void mod_refuse(const std::string& reason) { throw std::runtime_error(reason); }

// A refusal inside one [[table]] entry, with where the entry is: "patch 2,
// feature "hud", line 14". read_manifest puts the place after the message.
struct ModEntryRefusal : std::runtime_error {
  std::string where;
  ModEntryRefusal(const std::string& message, std::string w) : std::runtime_error(message), where(std::move(w)) {}
};

// Position of entry e within the array of tables root[key].
inline size_t mt_index(const ModToml& root, const char* key, const ModToml& e) {
  return static_cast<size_t>(&e - toml::find(root, key).as_array().data());
}

// Runs the reader of entry `index` (from 0) of a `kind` array; a refusal of
// ours gains the entry's number, its feature (once read) and its line. The
// TOML library's own errors carry their place already and pass unchanged.
template <class Read>
void mt_entry(const ModToml& e, const char* kind, size_t index, const std::string* feature, Read&& read) {
  try {
    read();
  } catch (const ModEntryRefusal&) {
    throw;
  } catch (const std::runtime_error& ex) {
    std::string where = std::string(kind) + " " + std::to_string(index + 1);
    if (feature && !feature->empty() && *feature != "legacy") where += ", feature \"" + *feature + "\"";
    const uint32_t line = e.location().line();
    if (line) where += ", line " + std::to_string(line);
    throw ModEntryRefusal(ex.what(), where);
  }
}

inline bool mt_has(const ModToml& t, const char* key) { return t.contains(key); }
// Required keys: missing or mistyped raise the library's error.
inline int64_t mt_req_int(const ModToml& t, const char* key) { return toml::find(t, key).as_integer(); }
inline bool mt_req_bool(const ModToml& t, const char* key) { return toml::find(t, key).as_boolean(); }
inline const std::string& mt_req_str(const ModToml& t, const char* key) {
  return toml::find(t, key).as_string().str;
}
// Typed optional: absent gives the fallback, present must have the type.
inline std::string mt_opt_str(const ModToml& t, const char* key, const char* fallback) {
  return mt_has(t, key) ? mt_req_str(t, key) : std::string(fallback);
}
// Lenient optional: absent or of another type gives the fallback.
inline std::string mt_lenient_str(const ModToml& t, const char* key, const char* fallback) {
  if (mt_has(t, key) && t.at(key).is_string()) return t.at(key).as_string().str;
  return fallback;
}
inline int64_t mt_lenient_int(const ModToml& t, const char* key, int64_t fallback) {
  if (mt_has(t, key) && t.at(key).is_integer()) return t.at(key).as_integer();
  return fallback;
}
inline bool mt_lenient_bool(const ModToml& t, const char* key, bool fallback) {
  if (mt_has(t, key) && t.at(key).is_boolean()) return t.at(key).as_boolean();
  return fallback;
}
// An array of tables: the key must be an array and each element a table.
inline const std::vector<ModToml>& mt_table_array(const ModToml& t, const char* key) {
  const std::vector<ModToml>& a = toml::find(t, key).as_array();
  for (const ModToml& e : a) (void)e.as_table();
  return a;
}
// The first key of `t` not in `allowed` (a null-terminated list), or "".
std::string mt_unknown_key(const ModToml& t, const char* const* allowed);

void mod_read_conditions(const ModToml& entry, const std::vector<ModOption>& options,
                         const std::string& feature, ModConditions& out, const char* kind);

// Section readers in reading order; `feature_style` is whether the manifest
// has a top-level `feature` key.
void mod_manifest_read_features(const ModToml& root, ModPackage& pkg, bool feature_style);
void mod_manifest_read_options(const ModToml& root, ModPackage& pkg, bool feature_style);
void mod_manifest_read_resources(const ModToml& root, ModPackage& pkg, bool feature_style);
void mod_manifest_read_constraints(const ModToml& root, ModPackage& pkg);
void mod_manifest_read_requirements(const ModToml& root, ModPackage& pkg, bool feature_style);
void mod_manifest_read_patches(const ModToml& root, ModPackage& pkg, bool feature_style);
void mod_manifest_read_overlays(const ModToml& root, ModPackage& pkg, bool feature_style);
void mod_manifest_read_plugins(const ModToml& root, ModPackage& pkg, bool feature_style);
void mod_manifest_read_derived_discs(const ModToml& root, ModPackage& pkg, bool feature_style);

}  // namespace VeldrunV4
