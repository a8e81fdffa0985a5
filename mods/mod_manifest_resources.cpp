// manifest.toml: resources (player-supplied files and folders), plugins and
// derived discs.
#include <system_error>

#include "mods/mod_manifest.h"
#include "mods/mod_manifest_internal.h"
#include "mods/mod_version.h"

namespace VeldrunV4 {

// The spelling must match exactly, so "File" is not accepted. Both "folder" and "directory" pass
// and are stored as written, so code that reads the format has to handle either word.
static bool is_known_format(const std::string& f) {
  return f == "file" || f == "folder" || f == "directory" || f == "psx-disc" || f == "n64-rom";
}

// Appends one ModResource per entry, in manifest order. The checks read pkg.format_version,
// pkg.features and pkg.prepare, so those must be filled in first; with features still empty, a
// valid resource would be refused for naming an unknown feature. A manifest without resources
// passes at any format version.
void mod_manifest_read_resources(const ModToml& root, ModPackage& pkg, bool feature_style) {
  if (!mt_has(root, "resource")) return;
  if (pkg.format_version < 5) mod_refuse("resources require format_version 5");
  for (const ModToml& e : mt_table_array(root, "resource")) {
    ModResource r;
    mt_entry(e, "resource", mt_index(root, "resource", e), &r.feature, [&] {
      // In the older style the entry's own feature key is not read: all its resources belong to
      // "legacy", which must already be in pkg.features for the lookup below to succeed.
      r.feature = feature_style ? mt_req_str(e, "feature") : std::string("legacy");
      r.id = mt_req_str(e, "id");
      r.label = mt_req_str(e, "label");
      r.description = mt_lenient_str(e, "description", "");
      r.file_patterns = mt_lenient_str(e, "file_patterns", "");
      r.file_description = mt_lenient_str(e, "file_description", "");
      r.format = mt_lenient_str(e, "format", "file");
      r.required = mt_lenient_bool(e, "required", false);

      // Either key alone, or one of the two media formats, makes the entry verified, and then both
      // size and sha256 are mandatory.
      const bool verified = mt_has(e, "size") || mt_has(e, "sha256") || r.format == "psx-disc" ||
                            r.format == "n64-rom";
      if (verified) {
        if (pkg.format_version < 8) mod_refuse("verified media requires format_version 8");
        r.size = mt_req_int(e, "size");
        r.sha256 = mt_req_str(e, "sha256");
        // The size range is inclusive: 1 and 536870912 bytes (512 MiB) pass, 0 and 536870913 do
        // not. A folder entry that carries a size is refused here too.
        bool ok = r.size >= 1 && r.size <= 536870912 && mod_is_sha256_text(r.sha256) &&
                  (r.format == "file" || r.format == "psx-disc" || r.format == "n64-rom");
        if (!ok) mod_refuse("invalid verified media identity or format");
      }
      r.shared_source = mt_lenient_str(e, "shared_source", "");
      r.input_only = mt_lenient_bool(e, "input_only", false);
      r.hidden = mt_lenient_bool(e, "hidden", false);
      r.default_path = mt_lenient_str(e, "default", "");

      if (!r.default_path.empty()) {
        // A default excludes a fixed size and hash, input_only and a shared source. A "folder"
        // entry with a relative default passes, but adding a size to it makes verified true and
        // the entry is refused.
        bool ok = mod_is_safe_relative_path(r.default_path) && !verified && !r.input_only &&
                  r.shared_source.empty() &&
                  (r.format == "file" || r.format == "directory" || r.format == "folder");
        if (!ok) mod_refuse("resource default must be a safe package-relative file or folder");
      }
      // The values are tested, not the presence of the keys: a version 8 package may write hidden
      // = false, while hidden = true needs version 9.
      if ((r.input_only || r.hidden || !r.shared_source.empty()) && pkg.format_version < 9)
        mod_refuse("source bindings require format_version 9");
      if (!r.shared_source.empty() &&
          (!r.input_only || r.shared_source.size() > 96 || !mod_is_valid_id(r.shared_source)))
        mod_refuse("shared_source requires an input resource and valid id");
      if (r.input_only && pkg.prepare.empty()) mod_refuse("source inputs require a trusted preparer");

      if (!mod_find_feature(pkg.features, r.feature)) mod_refuse("resource references unknown feature");
      bool duplicate = false;
      // The entry being read is not in pkg.resources until its checks are over, so it cannot match
      // itself. Two features may use the same id.
      for (const ModResource& other : pkg.resources)
        if (other.feature == r.feature && other.id == r.id) duplicate = true;
      if (!mod_is_valid_id(r.id) || duplicate) mod_refuse("invalid or duplicate resource id");
      if (r.label.empty()) mod_refuse("resource label is empty");
      if (!is_known_format(r.format)) mod_refuse("unsupported resource format");
    });
    pkg.resources.push_back(std::move(r));
  }
}

// Needs pkg.features and pkg.options filled in beforehand, since both the owner lookup and the
// conditions are read against them.
void mod_manifest_read_plugins(const ModToml& root, ModPackage& pkg, bool feature_style) {
  if (!mt_has(root, "plugin")) return;
  if (!feature_style) mod_refuse("plugins require explicit [[feature]] ownership");
  if (pkg.format_version < 5) mod_refuse("plugins require format_version 5");
  int64_t position = 0;
  for (const ModToml& e : mt_table_array(root, "plugin")) {
    ModPlugin p;
    mt_entry(e, "plugin", mt_index(root, "plugin", e), &p.feature, [&] {
      p.feature = mt_req_str(e, "feature");
      if (!mod_find_feature(pkg.features, p.feature)) mod_refuse("plugin references unknown feature");
      p.id = mt_req_str(e, "id");
      if (!mod_is_valid_id(p.id)) mod_refuse("invalid plugin id");
      // The entry's index is the default order: three entries without the key get 0, 1 and 2. An
      // explicit 10 on the first still leaves the second at 1.
      p.order = mt_lenient_int(e, "order", position);
      const std::string netplay = mt_lenient_str(e, "netplay", "");
      // At most one role flag is set. A missing or empty value leaves all three false, and an
      // unknown word is refused.
      if (netplay == "local_view") p.netplay_local_view = true;
      else if (netplay == "input") p.netplay_input = true;
      else if (netplay == "host_output") p.netplay_host_output = true;
      else if (!netplay.empty())
        mod_refuse("plugin netplay must be \"local_view\", \"input\" or \"host_output\"");
      mod_read_conditions(e, pkg.options, p.feature, p.conditions, "plugin");
    });
    pkg.plugins.push_back(std::move(p));
    ++position;
  }
}

void mod_manifest_read_derived_discs(const ModToml& root, ModPackage& pkg, bool feature_style) {
  if (!mt_has(root, "derived_disc")) return;
  if (feature_style)
    mod_refuse("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
  for (const ModToml& e : mt_table_array(root, "derived_disc")) {
    ModDerivedDisc d;
    mt_entry(e, "derived_disc", mt_index(root, "derived_disc", e), nullptr, [&] {
      d.kind = mt_lenient_str(e, "kind", "vcdiff");
      const std::string patch = mt_req_str(e, "patch");
      d.patch_sha256 = mt_req_str(e, "patch_sha256");
      d.output_size = mt_req_int(e, "output_size");
      d.output_sha256 = mt_req_str(e, "output_sha256");
      if (d.kind != "vcdiff") mod_refuse("derived_disc kind must be vcdiff");
      if (!mod_is_safe_relative_path(patch)) mod_refuse("derived_disc patch path is unsafe");
      if (!mod_is_sha256_text(d.patch_sha256) || !mod_is_sha256_text(d.output_sha256))
        mod_refuse("derived_disc hashes must be lowercase SHA-256");
      if (d.output_size < 1) mod_refuse("derived_disc output_size must be positive");
      mod_read_conditions(e, pkg.options, "legacy", d.conditions, "derived_disc");
      // These two fields carry just the first condition; the full set stays in d.conditions.
      if (!d.conditions.empty()) {
        d.when_option = d.conditions.begin()->first;
        d.when_value = d.conditions.begin()->second;
      }
      // The relative-path check has to come before this join, because joining an absolute path
      // with / would discard package_root.
      d.patch = pkg.package_root / patch;
      std::error_code ec;
      // With the error_code overload a failed file lookup gives false instead of throwing, so it
      // ends in the same refusal as a missing patch.
      if (!std::filesystem::is_regular_file(d.patch, ec))
        mod_refuse("derived_disc patch asset is missing: " + patch);
    });
    pkg.derived_discs.push_back(std::move(d));
  }
}

}  // namespace VeldrunV4
