// Declarative patches to guarded writes: which patches apply under the
// selection, in which order, and how option values become bytes.
#include <algorithm>

#include "mods/mod_manifest.h"
#include "mods/mod_plan.h"
#include "mods/mod_selection.h"
#include "mods/mod_version.h"

namespace VeldrunV4 {

// Turns a package's selected patches into guarded writes appended to the plan. Patches are
// filtered by feature, conditions and integer test, sorted by their order number, and emitted as a
// sparse write, a value placed into a copy of the guard, or the literal bytes. Option texts become
// numbers through one range-checked encoder, and a value it refuses adds a message and leaves out
// that patch's write.
bool mod_encode_value(int32_t encoding, std::string_view value, int64_t addend, uint64_t* out) {
  int64_t v = 0;
  if (!mod_parse_canonical_int(value, &v)) return false;
  int64_t sum = 0;
  if (__builtin_add_overflow(v, addend, &sum)) return false;
  int64_t max = 0;
  switch (encoding) {
    case kModEncodingU8: max = 0xFF; break;
    case kModEncodingU16le: max = 0xFFFF; break;
    case kModEncodingU32le:
    case kModEncodingMipsLuiOriU32: max = 0xFFFFFFFFll; break;
    default: return false;
  }
  // With an 8-bit encoding, "250" plus an addend of 10 makes 260 and is refused, not wrapped to 4;
  // "5" plus -6 is refused as negative.
  if (sum < 0 || sum > max) return false;
  *out = (uint64_t)sum;
  return true;
}

// A value that is not a canonical integer fails every operator, even "not equal", so the patch
// stays out.
static bool integer_test_holds(const ModPatch& patch, const std::string& value) {
  int64_t v = 0;
  if (!mod_parse_canonical_int(value, &v)) return false;
  const int64_t w = patch.when_integer_value;
  switch (patch.when_integer_op) {
    case kModOpEq: return v == w;
    case kModOpNe: return v != w;
    case kModOpLt: return v < w;
    case kModOpLe: return v <= w;
    case kModOpGt: return v > w;
    case kModOpGe: return v >= w;
    default: return false;
  }
}

// All tests must pass: the feature exists and is enabled, the option conditions hold, and the
// integer test holds if there is one.
static bool patch_selected(const ModPackage& package, const ModSelection& selection, const ModPatch& patch) {
  if (!mod_find_feature(package.features, patch.feature)) return false;
  if (!mod_selection_feature_enabled(package, selection, patch.feature)) return false;
  if (!mod_option_conditions_met(package, selection, patch.feature, patch.conditions)) return false;
  if (patch.has_when_integer &&
      !integer_test_holds(patch, mod_effective_option_value(package, selection, patch.feature,
                                                            patch.when_integer_option)))
    return false;
  return true;
}

static size_t encoding_width(int32_t encoding) {
  return encoding == kModEncodingU8 ? 1 : encoding == kModEncodingU16le ? 2 : 4;
}

// Writes the lowest byte first and does not check bounds; callers must ensure that at + width
// fits.
static void put_le(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

// A candidate piece counts only where it changes the guard.
static void add_piece_if_changed(const ModPatch& patch, int64_t offset, std::vector<uint8_t> bytes,
                                 std::vector<ModWritePiece>& pieces) {
  const size_t n = bytes.size();
  // A piece outside the guard is kept on purpose of the later shape check: it makes the whole
  // write invalid with a message, where dropping it would hide the error.
  const bool inside = offset >= 0 && (uint64_t)offset + n <= patch.expected.size();
  if (inside && std::equal(bytes.begin(), bytes.end(), patch.expected.begin() + offset)) return;
  pieces.push_back({offset, std::move(bytes)});
}

static void emit_sparse(const ModPackage& package, const ModSelection& selection, const ModPatch& patch,
                        ResolvedModPlan& plan) {
  std::vector<ModWritePiece> pieces;
  for (const ModPatchField& field : patch.fields) {
    if (!field.replace.empty()) {
      add_piece_if_changed(patch, field.offset, field.replace, pieces);
      continue;
    }
    uint64_t value = 0;
    const std::string text = mod_effective_option_value(package, selection, patch.feature, field.option);
    if (!mod_encode_value(field.encoding, text, field.addend, &value)) {
      plan.messages.push_back(package.id + "/" + patch.feature + ": could not encode sparse field option " +
                              field.option);
      // One field that cannot be encoded abandons the whole patch, so no partly filled write
      // reaches the plan.
      return;
    }
    // The value is split over the immediates of two instructions four bytes apart. For 0x80123456
    // the first gets 12 80 and the second 56 34; the upper two bytes of each instruction are not
    // claimed.
    if (field.encoding == kModEncodingMipsLuiOriU32) {
      add_piece_if_changed(patch, field.offset, {uint8_t(value >> 16), uint8_t(value >> 24)}, pieces);
      add_piece_if_changed(patch, field.offset + 4, {uint8_t(value), uint8_t(value >> 8)}, pieces);
    } else {
      std::vector<uint8_t> bytes(encoding_width(field.encoding));
      put_le(bytes, 0, value, bytes.size());
      add_piece_if_changed(patch, field.offset, std::move(bytes), pieces);
    }
  }
  // Without this, a write with neither pieces nor replacement would be taken for a full write of
  // the wrong length and reported as invalid.
  if (pieces.empty()) return;
  // The shape check wants ascending offsets, while fields may be listed in any order. Sorting does
  // not cure overlaps, which are still refused there.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const ModWritePiece& a, const ModWritePiece& b) { return a.offset < b.offset; });
  ModGuardedWrite w{(uint32_t)patch.target, patch.address, patch.expected, {}, std::move(pieces), package.id,
                    patch.feature};
  plan.writes.push_back(std::move(w));
}

static void emit_replace_from(const ModPackage& package, const ModSelection& selection, const ModPatch& patch,
                              ResolvedModPlan& plan) {
  const std::string text = mod_effective_option_value(package, selection, patch.feature, patch.replace_option);
  if (patch.omit_when_default) {
    const ModOption* option = mod_find_option(package.options, patch.feature, patch.replace_option);
    // The text is compared, not the encoded number, and this happens before encoding, so a default
    // is never reported as unencodable here.
    if (option && text == option->default_value) return;
  }
  uint64_t value = 0;
  const auto fail = [&] {
    plan.messages.push_back(package.id + "/" + patch.feature + ": could not encode replace_from option " +
                            patch.replace_option);
  };
  if (!mod_encode_value(patch.replace_encoding, text, patch.replace_addend, &value)) return fail();
  // Starting from the guard keeps the bytes around the value. Value 300 as 16 bits at offset 2
  // sets byte 2 to 2C and byte 3 to 01 and leaves the rest.
  std::vector<uint8_t> replace = patch.expected;
  if (patch.replace_encoding == kModEncodingMipsLuiOriU32) {
    // The manifest keeps this encoding to guards of two whole instructions.
    if (replace.size() < 6) return fail();
    replace[0] = uint8_t(value >> 16);
    replace[1] = uint8_t(value >> 24);
    replace[4] = uint8_t(value);
    replace[5] = uint8_t(value >> 8);
  } else {
    const size_t width = encoding_width(patch.replace_encoding);
    if (patch.replace_offset < 0 || (uint64_t)patch.replace_offset + width > replace.size()) return fail();
    put_le(replace, (size_t)patch.replace_offset, value, width);
  }
  // A result equal to the guard is normally left out. With omit_when_default set, a non-default
  // value is still emitted, even if its bytes change nothing.
  if (replace == patch.expected && !patch.omit_when_default) return;
  plan.writes.push_back(
      {(uint32_t)patch.target, patch.address, patch.expected, std::move(replace), {}, package.id, patch.feature});
}

void mod_collect_patches(const ModPackage& package, const ModSelection& selection, ResolvedModPlan& plan) {
  std::vector<const ModPatch*> selected;
  for (const ModPatch& patch : package.patches)
    if (patch_selected(package, selection, patch)) selected.push_back(&patch);
  // The stable sort keeps patches with equal order numbers in package order, so the list of
  // writes, and with it the fingerprint, is repeatable.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const ModPatch* a, const ModPatch* b) { return a->order < b->order; });
  for (const ModPatch* patch : selected) {
    // Fields take precedence over a replace option, and the literal bytes are used only when a
    // patch has neither.
    if (!patch->fields.empty())
      emit_sparse(package, selection, *patch, plan);
    else if (!patch->replace_option.empty())
      emit_replace_from(package, selection, *patch, plan);
    else
      plan.writes.push_back({(uint32_t)patch->target, patch->address, patch->expected, patch->replace, {},
                             package.id, patch->feature});
  }
}

}  // namespace VeldrunV4
