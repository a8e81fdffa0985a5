// manifest.toml: features, options, conditions, constraints and requirements.
#include "mods/mod_manifest.h"
#include "mods/mod_manifest_internal.h"
#include "mods/mod_version.h"

namespace VeldrunV4 {

// Turns the feature, option, constraint and requirement tables of a parsed manifest into entries
// of a ModPackage, throwing at the first broken rule. An entry is built in a local inside
// mt_entry, which adds its place to a refusal, and is appended once its checks pass. Later
// sections look up earlier ones in pkg, so features must be read first, then options, then the
// rest. The package's own id, channel and format_version must be set beforehand. A manifest
// without feature style gets one implicit feature, "legacy", which owns its options.
void mod_manifest_read_features(const ModToml& root, ModPackage& pkg, bool feature_style) {
  if (!feature_style) {
    ModFeature f;
    f.id = "legacy";
    f.name = pkg.name;
    f.author = pkg.author;
    f.description = pkg.description;
    f.channel = pkg.channel;
    f.implicit = true;
    pkg.features.push_back(std::move(f));
    return;
  }
  for (const ModToml& e : mt_table_array(root, "feature")) {
    ModFeature f;
    // The id's address is handed over before it is filled and read first, so a later refusal can
    // name it: an empty name in the second entry gives feature 2, feature "hud" and the line.
    mt_entry(e, "feature", mt_index(root, "feature", e), &f.id, [&] {
      f.id = mt_req_str(e, "id");
      f.name = mt_req_str(e, "name");
      f.author = mt_opt_str(e, "author", "");
      f.description = mt_opt_str(e, "description", "");
      f.group = mt_opt_str(e, "group", "General");
      // A value that is not a boolean, such as the string "true", counts as false here and is not
      // refused.
      f.default_enabled = mt_lenient_bool(e, "default_enabled", false);
      f.hidden = mt_lenient_bool(e, "hidden", false);
      f.channel = pkg.channel;
      if (mt_has(e, "channel")) {
        if (pkg.format_version < 6) mod_refuse("per-feature channel requires format_version 6");
        if (!mod_parse_channel(mt_req_str(e, "channel"), &f.channel))
          mod_refuse("channel must be stable, experimental or developer");
      }
      // f is not in pkg.features yet, so the lookup finds an earlier entry with this id and not f
      // itself.
      if (!mod_is_valid_id(f.id) || mod_find_feature(pkg.features, f.id))
        mod_refuse("invalid or duplicate feature id");
      if (f.name.empty()) mod_refuse("feature name is empty");
    });
    pkg.features.push_back(std::move(f));
  }
  // Reached when the manifest has a `feature` key whose array is empty.
  if (pkg.features.empty()) mod_refuse("package has no [[feature]] entries");
}

static void read_integer_option(const ModToml& e, ModOption& o) {
  o.min = mt_req_int(e, "min");
  o.max = mt_req_int(e, "max");
  o.step = mt_lenient_int(e, "step", 1);
  int64_t def = mt_req_int(e, "default");
  // The order of the tests matters: step >= 1 rules out a zero divisor, and def >= min makes the
  // unsigned difference exact even where the signed one would overflow. With min -10 and step 5, a
  // default of 5 lies 15 above min and passes; 3 lies 13 above and leaves 3, so it is refused. max
  // need not fall on a step.
  bool ok = o.min <= o.max && o.step >= 1 && def >= o.min && def <= o.max &&
            (static_cast<uint64_t>(def) - static_cast<uint64_t>(o.min)) %
                    static_cast<uint64_t>(o.step) == 0;
  if (!ok) mod_refuse("invalid integer bounds/default");
  o.default_value = std::to_string(def);
}

// The default must equal one of the declared values byte for byte, so an empty `choice` array ends
// in the refusal as well.
static void read_choice_option(const ModToml& e, ModOption& o) {
  o.default_value = mt_req_str(e, "default");
  for (const ModToml& c : toml::find(e, "choice").as_array()) {
    ModOptionChoice choice;
    choice.value = mt_req_str(c, "value");
    choice.label = mt_req_str(c, "label");
    o.choices.push_back(std::move(choice));
  }
  for (const ModOptionChoice& c : o.choices)
    if (c.value == o.default_value) return;
  mod_refuse("choice default is not declared");
}

static void read_boolean_option(const ModToml& e, ModOption& o) {
  // A TOML boolean default is taken as that boolean, not silently as "false".
  if (mt_has(e, "default") && e.at("default").is_boolean())
    o.default_value = e.at("default").as_boolean() ? "true" : "false";
  else
    o.default_value = mt_lenient_str(e, "default", "false");
  // Both `default = true` and `default = "true"` arrive here as "true". A missing default or a
  // number has become "false", while another string such as "yes" is refused.
  if (o.default_value != "true" && o.default_value != "false")
    mod_refuse("boolean default must be true or false");
}

void mod_manifest_read_options(const ModToml& root, ModPackage& pkg, bool feature_style) {
  if (!mt_has(root, "option")) return;
  for (const ModToml& e : mt_table_array(root, "option")) {
    ModOption o;
    mt_entry(e, "option", mt_index(root, "option", e), &o.feature, [&] {
      o.feature = feature_style ? mt_req_str(e, "feature") : std::string("legacy");
      o.id = mt_req_str(e, "id");
      o.label = mt_req_str(e, "label");
      o.description = mt_opt_str(e, "description", "");
      o.group = mt_opt_str(e, "group", "General");
      o.disabled_by = mt_opt_str(e, "disabled_by", "");
      const std::string type = mt_req_str(e, "type");
      if (!mod_find_feature(pkg.features, o.feature)) mod_refuse("option references unknown feature");
      // Ids need to be unique within their feature, not across the package: two features may both
      // have an option "speed".
      if (!mod_is_valid_id(o.id) || mod_find_option(pkg.options, o.feature, o.id))
        mod_refuse("invalid or duplicate option id");
      if (type == "integer") {
        o.type = kModOptionInteger;
        read_integer_option(e, o);
      } else if (type == "choice") {
        o.type = kModOptionChoice;
        o.step = 1;
        read_choice_option(e, o);
      } else if (type == "boolean") {
        o.type = kModOptionBoolean;
        read_boolean_option(e, o);
      } else {
        mod_refuse("unknown option type");
      }
    });
    pkg.options.push_back(std::move(o));
  }
  // A second pass, because an option may name a boolean declared further down. It runs outside
  // mt_entry, so these refusals carry no entry number or line.
  for (const ModOption& o : pkg.options) {
    if (o.disabled_by.empty()) continue;
    // Without this test a boolean option naming itself would pass the lookup below.
    if (o.disabled_by == o.id) mod_refuse("option disabled_by references itself");
    const ModOption* by = mod_find_option(pkg.options, o.feature, o.disabled_by);
    if (!by || by->type != kModOptionBoolean)
      mod_refuse("option disabled_by must name a boolean option in the same feature");
  }
}

// Merges the two spellings of a condition, the when_option/when_value pair and the `when` table,
// into one map keyed by option id, then checks the merged result against the options of the owning
// feature.
void mod_read_conditions(const ModToml& entry, const std::vector<ModOption>& options,
                         const std::string& feature, ModConditions& out, const char* kind) {
  const std::string n = kind;
  std::string when_option = mt_opt_str(entry, "when_option", "");
  std::string when_value = mt_opt_str(entry, "when_value", "");
  if (when_option.empty() != when_value.empty())
    mod_refuse(n + " condition requires both when_option and when_value");
  if (!when_option.empty()) out[when_option] = when_value;
  if (mt_has(entry, "when")) {
    for (const auto& [key, value] : toml::find(entry, "when").as_table()) {
      // Values must be TOML strings even for integer options: `speed = "3"` is read, `speed = 3`
      // raises the library's type error.
      const std::string& text = value.as_string().str;
      auto it = out.find(key);
      // Naming an option in both spellings is accepted if the values agree: "fast" twice passes,
      // "fast" and "slow" is refused.
      if (it != out.end() && it->second != text) mod_refuse(n + " has conflicting conditions for " + key);
      out[key] = text;
    }
  }
  for (const auto& [id, value] : out) {
    const ModOption* o = mod_find_option(options, feature, id);
    if (!o) mod_refuse(n + " references unknown option");
    if (!mod_option_value_valid(*o, value)) mod_refuse(n + " condition has invalid option value");
  }
}

static void read_ordered_integer(const ModToml& e, const ModPackage& pkg, ModConstraint& c) {
  const std::string direction = mt_req_str(e, "direction");
  if (direction == "nondecreasing") c.direction = kModOrderNondecreasing;
  else if (direction == "nonincreasing") c.direction = kModOrderNonincreasing;
  else mod_refuse("ordered_integer direction must be nondecreasing or nonincreasing");
  for (const ModToml& o : toml::find(e, "options").as_array()) c.options.push_back(o.as_string().str);
  if (c.options.size() < 2) mod_refuse("ordered_integer requires at least two options");
  for (size_t i = 0; i < c.options.size(); ++i) {
    const ModOption* o = mod_find_option(pkg.options, c.feature, c.options[i]);
    if (!o || o->type != kModOptionInteger)
      mod_refuse("ordered_integer must reference same-feature integer options");
    for (size_t j = 0; j < i; ++j)
      if (c.options[j] == c.options[i]) mod_refuse("ordered_integer contains a duplicate option");
  }
  // Runs the constraint over the declared defaults, so a package whose initial values break its
  // own ordering is refused on reading. The ids were all resolved above, so the empty fallback is
  // not reached.
  std::string message;
  auto defaults = [&](const std::string& id) {
    const ModOption* o = mod_find_option(pkg.options, c.feature, id);
    return o ? o->default_value : std::string();
  };
  if (!mod_check_ordered_integer(pkg, c, defaults, &message))
    mod_refuse("constraint defaults are invalid: " + message);
}

static void read_requires_feature(const ModToml& e, const ModPackage& pkg, ModConstraint& c) {
  if (pkg.format_version < 4) mod_refuse("requires_feature constraints require format_version 4");
  c.requires_feature = mt_req_str(e, "requires_feature");
  if (!mod_find_feature(pkg.features, c.requires_feature))
    mod_refuse("requires_feature references unknown feature");
  c.requires_option = mt_lenient_str(e, "requires_option", "");
  c.requires_value = mt_lenient_str(e, "requires_value", "");
  // Both empty means that the feature alone is required. A value of another type reads as empty,
  // so requires_option with `requires_value = 3` is refused here.
  if (c.requires_option.empty() != c.requires_value.empty())
    mod_refuse("requires_feature option constraint requires both requires_option and requires_value");
  if (!c.requires_option.empty()) {
    // The option is looked up in the required feature, not in the one that owns the constraint.
    const ModOption* o = mod_find_option(pkg.options, c.requires_feature, c.requires_option);
    if (!o) mod_refuse("requires_feature references unknown option");
    if (!mod_option_value_valid(*o, c.requires_value))
      mod_refuse("requires_feature references invalid option value");
  }
}

void mod_manifest_read_constraints(const ModToml& root, ModPackage& pkg) {
  if (!mt_has(root, "constraint")) return;
  // The general gate for constraints; the requires_feature kind has a stricter one of its own,
  // version 4.
  if (pkg.format_version < 3) mod_refuse("constraints require format_version 3");
  for (const ModToml& e : mt_table_array(root, "constraint")) {
    ModConstraint c;
    mt_entry(e, "constraint", mt_index(root, "constraint", e), &c.feature, [&] {
      c.feature = mt_req_str(e, "feature");
      const std::string kind = mt_req_str(e, "kind");
      if (!mod_find_feature(pkg.features, c.feature)) mod_refuse("constraint references unknown feature");
      if (kind == "ordered_integer") {
        c.kind = kModConstraintOrderedInteger;
        read_ordered_integer(e, pkg, c);
      } else if (kind == "requires_feature") {
        c.kind = kModConstraintRequiresFeature;
        read_requires_feature(e, pkg, c);
      } else {
        mod_refuse("unknown constraint kind");
      }
    });
    pkg.constraints.push_back(std::move(c));
  }
}

void mod_manifest_read_requirements(const ModToml& root, ModPackage& pkg, bool feature_style) {
  if (!mt_has(root, "requirement")) return;
  if (!feature_style) mod_refuse("requirements require explicit [[feature]] ownership");
  if (pkg.format_version < 7) mod_refuse("requirements require format_version 7");
  static const char* const kKeys[] = {"feature", "package", "requires_feature", "version",
                                      "when", "when_option", "when_value", nullptr};
  for (const ModToml& e : mt_table_array(root, "requirement")) {
    ModRequirement r;
    mt_entry(e, "requirement", mt_index(root, "requirement", e), &r.feature, [&] {
      // Checked before the fields are read, so a misspelt "version" is reported instead of quietly
      // becoming "*".
      std::string unknown = mt_unknown_key(e, kKeys);
      if (!unknown.empty()) mod_refuse("requirement has unknown field: " + unknown);
      r.feature = mt_req_str(e, "feature");
      if (!mod_find_feature(pkg.features, r.feature)) mod_refuse("requirement references unknown feature");
      r.package = mt_req_str(e, "package");
      r.requires_feature = mt_req_str(e, "requires_feature");
      r.version = mt_lenient_str(e, "version", "*");
      // The ids belong to another package, so their form is checked here but not their existence.
      if (!mod_is_valid_id(r.package) || !mod_is_valid_id(r.requires_feature))
        mod_refuse("requirement references an invalid id");
      if (r.package == pkg.id)
        mod_refuse("requirement names its own package; use a requires_feature [[constraint]] instead");
      if (r.version.empty()) mod_refuse("requirement version is empty");
      // The conditions refer to options of r.feature, the requiring side, not of the required
      // feature.
      mod_read_conditions(e, pkg.options, r.feature, r.conditions, "requirement");
    });
    pkg.requirements.push_back(std::move(r));
  }
}

}  // namespace VeldrunV4
