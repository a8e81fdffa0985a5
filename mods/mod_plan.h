// The resolved mod plan: the one value resolution produces and everything
// downstream consumes (RAM writes, disc patches, derived discs, plugins), the
// patch encoder that turns declarative patches into guarded writes, and the
// checks that make a plan consistent and give it its fingerprint.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "mods/mod_types.h"

namespace VeldrunV4 {

struct ModWritePiece {
  int64_t offset = 0;  // from the write's address
  std::vector<uint8_t> bytes;
};

// Full (replace set, no pieces) or sparse (pieces, replace empty).
struct ModGuardedWrite {
  uint32_t target = kModTargetMainExe;
  int64_t address = 0;
  std::vector<uint8_t> expected;
  std::vector<uint8_t> replace;
  std::vector<ModWritePiece> pieces;
  std::string package;
  std::string feature;
};

struct ModDiscOverlay {
  uint32_t target = kModTargetDiscRaw;
  int64_t offset = 0;
  std::vector<uint8_t> payload;
  std::string sha256;
  std::string expected_sha256;
  std::string package;
  std::string feature;
};

struct ModDerivedDiscRecipe {
  std::string kind = "vcdiff";
  std::filesystem::path patch;
  std::string patch_sha256;
  int64_t output_size = 0;
  std::string output_sha256;
  std::string package;
};

struct ActivePlugin {
  std::string plugin;
  std::string package;
  std::string feature;
  bool local_view = false;
  bool input = false;
  bool host_output = false;
};

struct ModResolvedResource {
  std::string package;
  std::string feature;
  std::string resource;
  std::filesystem::path path;
  std::string format;
  std::string sha256;
  std::shared_ptr<std::vector<uint8_t>> media;  // verified bytes; null without sha256
};

struct ResolvedModPlan {
  bool ok = false;
  std::string fingerprint;
  std::vector<const ModPackage*> packages;  // into the catalog; dependency order
  std::vector<ModGuardedWrite> writes;
  std::vector<ModDiscOverlay> overlays;
  std::vector<ModDerivedDiscRecipe> derived_discs;
  std::vector<ActivePlugin> plugins;
  std::vector<ModResolvedResource> resources;
  std::vector<ModPlanIssue> issues;
  std::vector<ModImplicitActivation> implicit_activations;
  std::map<std::string, ModSelection> selections;
  std::vector<std::string> messages;
};

// What a built-in resolver sees of the resolution in progress.
struct ModResolverContext {
  const std::map<std::string, const ModPackage*>& active_packages;
  const ModSelections& selections;
};
using ModBuiltinResolver =
    std::function<bool(const ModPackage&, const ModSelection&, const ModResolverContext&,
                       std::vector<ModGuardedWrite>&, std::vector<std::string>&)>;
bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver);
void mod_clear_builtin_resolvers();
const ModBuiltinResolver* mod_find_builtin_resolver(std::string_view id);

// "main_exe", "disc_raw", anything else "disc_user".
const char* mod_target_name(uint32_t target);
// "<target>:0x<addr>-0x<addr+1>", lowercase hexadecimal.
std::string mod_target_range_text(uint32_t target, int64_t address);
std::string mod_hex_bytes(const std::vector<uint8_t>& bytes);

// Encodes `value` (after adding `addend`) with one encoding; false when the
// text is not a canonical integer, the sum overflows or leaves the range.
bool mod_encode_value(int32_t encoding, std::string_view value, int64_t addend, uint64_t* out);

// Appends the package's selected declarative patches to plan.writes (encoding
// problems go to plan.messages).
void mod_collect_patches(const ModPackage& package, const ModSelection& selection, ResolvedModPlan& plan);

// Drops duplicates, reports collisions; then, when the plan has no message,
// writes the plan text and sets the fingerprint. `selections` are the
// effective ones the packages were resolved under.
void mod_check_plan(ResolvedModPlan& plan, const ModSelections& selections, const std::string& disc_sha256);
std::string mod_plan_text(const ResolvedModPlan& plan, const ModSelections& selections,
                          const std::string& disc_sha256);

// The effective option value of the package's selected version under the plan's selection.
std::string mod_plan_option_value(const ModPackageManager& manager, const ResolvedModPlan& plan,
                                  std::string_view package, std::string_view feature, std::string_view option);

// The whole resolution (the manager's `resolve`).
ResolvedModPlan mod_resolve(const ModPackageManager& manager, const std::string& game_id,
                            const std::string& exe_sha256, const std::string& disc_sha256,
                            bool skip_prepared_resources);

}  // namespace VeldrunV4
