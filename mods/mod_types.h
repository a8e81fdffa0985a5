// The records of mod packages: a parsed manifest (ModPackage and its parts),
// the player's selection of packages and features, and the package manager
// that owns the catalog, the selections and the shared source bindings.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace VeldrunV4 {

// Release channel of a package or a feature.
enum ModChannel : int32_t {
  kModChannelStable = 0,
  kModChannelExperimental = 1,
  kModChannelDeveloper = 2,
};

// The parsed form of a version text; it exists only while texts are compared.
struct ModVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string prerelease;  // everything after the first '-'
  bool valid = false;
};

struct ModAuthorLink {
  std::string name;
  std::string url;
};

struct ModTarget {
  std::string game_id;
  std::string exe_sha256;   // may be empty
  std::string disc_sha256;  // may be empty
};

struct ModDependency {
  std::string id;
  std::string version = "*";  // requirement text, judged at resolution
};

struct ModFeature {
  std::string id;
  std::string name;
  std::string author;
  std::string description;
  std::string group = "General";
  int32_t channel = kModChannelStable;
  bool default_enabled = false;
  bool hidden = false;
  bool implicit = false;  // the one feature of a legacy package, id "legacy"
};

enum ModOptionType : int32_t {
  kModOptionBoolean = 0,
  kModOptionChoice = 1,
  kModOptionInteger = 2,
};

struct ModOptionChoice {
  std::string value;
  std::string label;
};

struct ModOption {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string group = "General";
  int32_t type = kModOptionBoolean;
  std::string default_value;  // value text: "true"/"false", a choice value, canonical decimal
  int64_t min = 0;
  int64_t max = 0;
  int64_t step = 1;
  std::vector<ModOptionChoice> choices;
  std::string disabled_by;
};

// Option id -> value text; every pair must hold for the entry to apply.
using ModConditions = std::map<std::string, std::string>;

enum ModConstraintKind : int32_t {
  kModConstraintOrderedInteger = 0,
  kModConstraintRequiresFeature = 1,
};

enum ModOrderDirection : int32_t {
  kModOrderNondecreasing = 0,
  kModOrderNonincreasing = 1,
};

struct ModConstraint {
  std::string feature;
  int32_t kind = kModConstraintOrderedInteger;
  int32_t direction = kModOrderNondecreasing;
  std::vector<std::string> options;
  std::string requires_feature;
  std::string requires_option;
  std::string requires_value;
};

struct ModRequirement {
  std::string feature;
  std::string package;
  std::string version = "*";
  std::string requires_feature;
  ModConditions conditions;
};

enum ModPatchTarget : int32_t {
  kModTargetMainExe = 0,
  kModTargetDiscRaw = 1,
  kModTargetDiscUser = 2,
};

enum ModEncoding : int32_t {
  kModEncodingU8 = 0,
  kModEncodingU16le = 1,
  kModEncodingU32le = 2,
  kModEncodingMipsLuiOriU32 = 3,
};

enum ModIntegerOp : int32_t {
  kModOpEq = 0,
  kModOpNe = 1,
  kModOpLt = 2,
  kModOpLe = 3,
  kModOpGt = 4,
  kModOpGe = 5,
};

struct ModPatchField {
  int64_t offset = 0;
  std::vector<uint8_t> replace;  // literal field; empty for a dynamic one
  std::string option;            // integer option of a dynamic field
  int32_t encoding = kModEncodingU8;
  int64_t addend = 0;
};

struct ModPatch {
  std::string feature;
  int32_t target = kModTargetMainExe;
  int64_t address = 0;  // guest address, or byte offset in the disc stream
  std::vector<uint8_t> expected;
  std::vector<uint8_t> replace;
  std::string replace_option;
  int32_t replace_encoding = kModEncodingU8;
  int64_t replace_offset = 0;
  int64_t replace_addend = 0;
  bool omit_when_default = false;
  std::string when_option;
  std::string when_value;
  ModConditions conditions;
  bool has_when_integer = false;
  std::string when_integer_option;
  int32_t when_integer_op = kModOpEq;
  int64_t when_integer_value = 0;
  std::vector<ModPatchField> fields;
  int64_t order = 0;
};

struct ModOverlay {
  std::string feature;
  int32_t target = kModTargetDiscRaw;
  int64_t offset = 0;
  std::filesystem::path file;
  std::string sha256;
  std::string expected_sha256;
  uint64_t size = 0;
  ModConditions conditions;
  bool has_when_feature = false;
  std::string when_feature_package;
  std::string when_feature_id;
  bool when_feature_enabled = true;
  int64_t order = 0;
};

struct ModResource {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string file_patterns;
  std::string file_description;
  std::string format = "file";
  bool required = false;
  int64_t size = 0;
  std::string sha256;
  std::string shared_source;
  bool input_only = false;
  bool hidden = false;
  std::string default_path;  // relative to package_root
};

struct ModPlugin {
  std::string feature;
  std::string id;
  ModConditions conditions;
  int64_t order = 0;
  bool netplay_local_view = false;
  bool netplay_input = false;
  bool netplay_host_output = false;
};

struct ModDerivedDisc {
  std::string kind = "vcdiff";
  std::filesystem::path patch;
  std::string patch_sha256;
  int64_t output_size = 0;
  std::string output_sha256;
  std::string when_option;
  std::string when_value;
  ModConditions conditions;
};

// Package source in the catalog.
enum ModPackageSource : int32_t {
  kModSourceBundled = 0,
  kModSourceInstalled = 1,
};

struct ModPackage {
  uint32_t format_version = 0;
  std::string id;
  std::string version;
  std::string name;
  std::string author;
  std::vector<ModAuthorLink> author_links;
  std::string description;
  std::string license;
  std::string source_name;
  std::string source_url;
  std::string resolver = "declarative";
  std::string prepare;
  std::string save_compatibility = "shared";
  int32_t channel = kModChannelStable;
  int32_t source = kModSourceInstalled;
  std::filesystem::path package_root;
  std::vector<ModTarget> targets;
  std::vector<ModDependency> dependencies;
  std::vector<std::string> conflicts;
  std::vector<ModFeature> features;
  std::vector<ModOption> options;
  std::vector<ModConstraint> constraints;
  std::vector<ModRequirement> requirements;
  std::vector<ModPatch> patches;
  std::vector<ModOverlay> overlays;
  std::vector<ModPlugin> plugins;
  std::vector<ModResource> resources;
  std::vector<ModDerivedDisc> derived_discs;
};

// The player's choices for one feature.
struct ModFeatureSelection {
  bool enabled = false;
  bool enabled_set = false;  // false: the feature's default_enabled applies
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> resources;  // resource id -> UTF-8 path
};

// The player's choices for one package id.
struct ModSelection {
  bool enabled = false;  // the implicit "legacy" feature of a legacy package
  std::string version;   // empty: the highest installed version
  std::map<std::string, std::string> values;  // options of the implicit feature
  std::map<std::string, ModFeatureSelection> features;
};

// Package id -> version text -> package; both in byte-wise order.
using ModCatalog = std::map<std::string, std::map<std::string, ModPackage>>;
using ModSelections = std::map<std::string, ModSelection>;

// A feature switched on by another package's requirement.
struct ModImplicitActivation {
  std::string package;
  std::string feature;
  std::string by_package;
  std::string by_feature;
};

// A requirement that cannot be met.
struct ModPlanIssue {
  std::string message;
  std::string location;
  std::string package;
  std::string feature;
  std::string other_package;
  std::string other_feature;
};

struct ResolvedModPlan;

// The one object that knows the mods folder. Main thread only.
class ModPackageManager {
 public:
  std::filesystem::path root;
  bool developer_features_enabled = true;
  std::vector<std::string> scan_messages;
  ModCatalog catalog;
  ModSelections selections;
  std::map<std::string, std::filesystem::path> sources;  // shared source bindings

  // Reads one manifest.toml into `out`. On refusal returns false and, when
  // `error` is given, stores "<path>: <reason>"; `out` is then unspecified.
  static bool read_manifest(const std::filesystem::path& path, ModPackage& out, std::string* error);
  // The plan for this game and image (mods/mod_plan.h).
  ResolvedModPlan resolve(const std::string& game_id, const std::string& exe_sha256,
                          const std::string& disc_sha256, bool skip_prepared_resources) const;
};

}  // namespace VeldrunV4
