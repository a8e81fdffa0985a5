// manifest.toml: guarded byte patches and disc overlays.
#include "mods/mod_manifest.h"
#include "mods/mod_manifest_internal.h"
#include "mods/mod_version.h"

namespace VeldrunV4 {

// Reads the patch and overlay tables into pkg.patches and pkg.overlays, settling whatever can be
// checked before option values are chosen. A patch is built in steps that rely on earlier ones:
// target and address, then the expected guard bytes, then one of three replacement forms measured
// against that guard, then placement and conditions. Where a replacement comes from an integer
// option, the option's entire range must fit the encoding. An overlay's payload is loaded and
// hashed on the spot. Features, options and targets must already be in pkg.
static int64_t encoding_width(int32_t e) {
  switch (e) {
    case kModEncodingU8: return 1;
    case kModEncodingU16le: return 2;
    case kModEncodingU32le: return 4;
    // The LUI/ORI encoding lands here: it spans two 4-byte instructions, though just the two
    // 16-bit immediates change.
    default: return 8;
  }
}

static int64_t encoding_largest(int32_t e) {
  switch (e) {
    case kModEncodingU8: return 255;
    case kModEncodingU16le: return 65535;
    // Shared by the 32-bit word and the LUI/ORI pair, whose two 16-bit immediates together hold 32
    // bits.
    default: return 4294967295LL;
  }
}

// The option's whole range, shifted by the addend, must be encodable.
static bool range_fits(const ModOption& o, int64_t addend, int32_t encoding) {
  // Checking both ends is enough, since the addend shifts the range as a whole. A range of -5 to
  // 250 with addend 5 becomes 0 to 255 and fits one byte; 0 to 300 does not. A sum beyond 64 bits
  // is a failure, not a wrapped value.
  int64_t lo, hi;
  if (__builtin_add_overflow(o.min, addend, &lo) || __builtin_add_overflow(o.max, addend, &hi))
    return false;
  return lo >= 0 && hi <= encoding_largest(encoding);
}

static uint32_t guard_word(const uint8_t* p) {
  // Little-endian: the bytes 34 12 08 3C give 0x3C081234. The casts come before the shifts so that
  // a top byte of 0x80 or more is not shifted into the sign bit of an int.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// LUI r, hi ; ORI r, r, lo with r != $0: the value lands in the two immediates.
static bool is_lui_ori_pair(const uint8_t* guard) {
  uint32_t lui = guard_word(guard), ori = guard_word(guard + 4);
  // The top byte holds the six opcode bits and the upper two of the rs field, the next three bits
  // the rest of rs, which LUI leaves zero. 0x3C081234 passes with register 8.
  if ((lui >> 24) != 0x3C || ((lui >> 21) & 7) != 0) return false;
  uint32_t rt = (lui >> 16) & 31;
  // Register $0 discards writes, so a pair aimed at it could not carry a value.
  if (rt == 0) return false;
  // ORI must read and write the register LUI loaded: 0x35085678 has opcode 0x0D and 8 in both
  // register fields, so it links to the LUI above.
  return (ori >> 26) == 0x0D && ((ori >> 21) & 31) == rt && ((ori >> 16) & 31) == rt;
}

// Folds "no such option" and "not an integer option" into one null result, so callers give a
// single refusal for both.
static const ModOption* integer_option(const ModPackage& pkg, const std::string& feature,
                                       const std::string& id) {
  const ModOption* o = mod_find_option(pkg.options, feature, id);
  return o && o->type == kModOptionInteger ? o : nullptr;
}

// Expects p.feature, p.target, p.address and p.expected to be filled in already, as the checks
// below measure the field against them.
static void read_replace_from(const ModToml& e, const ModPackage& pkg, ModPatch& p) {
  if (pkg.format_version < 2) mod_refuse("replace_from requires format_version 2");
  const ModToml& r = toml::find(e, "replace_from");
  (void)r.as_table();
  static const char* const kKeys[] = {"option", "offset", "addend", "encoding", "omit_when_default",
                                      nullptr};
  std::string unknown = mt_unknown_key(r, kKeys);
  if (!unknown.empty()) mod_refuse("replace_from has unknown field: " + unknown);
  p.replace_option = mt_req_str(r, "option");
  const std::string encoding = mt_req_str(r, "encoding");
  p.replace_offset = mt_lenient_int(r, "offset", 0);
  if (p.replace_offset < 0) mod_refuse("replace_from offset must not be negative");
  p.replace_addend = mt_lenient_int(r, "addend", 0);
  p.omit_when_default = mt_lenient_bool(r, "omit_when_default", false);

  if (!mod_parse_encoding(encoding, &p.replace_encoding)) mod_refuse("replace_from encoding is unsupported");
  const bool mips = p.replace_encoding == kModEncodingMipsLuiOriU32;
  if ((mips || p.omit_when_default) && pkg.format_version < 3)
    mod_refuse("typed MIPS encodings and omit_when_default require format_version 3");
  const ModOption* o = integer_option(pkg, p.feature, p.replace_option);
  if (!o) mod_refuse("replace_from must reference a same-feature integer option");
  // The subtraction is signed on purpose: a 1-byte guard with a 4-byte encoding gives -3, which
  // offset 0 exceeds, where an unsigned result would wrap to a huge limit. In a 4-byte guard a
  // 2-byte value may start at 2 but not at 3.
  if (p.replace_offset > static_cast<int64_t>(p.expected.size()) - encoding_width(p.replace_encoding))
    mod_refuse("replace_from value exceeds expected byte range");
  if (!range_fits(*o, p.replace_addend, p.replace_encoding))
    mod_refuse("replace_from option range/addend does not fit encoding");
  if (mips) {
    if (p.target != kModTargetMainExe || p.expected.size() != 8 || p.replace_offset != 0 ||
        p.replace_addend != 0 || p.address % 4 != 0)
      mod_refuse("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair "
                 "at offset zero without an addend");
    // Reads eight bytes of the guard, so the size test above must come first.
    if (!is_lui_ori_pair(p.expected.data()))
      mod_refuse("typed MIPS encoding guard is not a linked LUI/ORI register pair");
  }
}

// Bytes a field writes: a MIPS field only touches the two immediates.
static bool overlaps(const ModPatchField& a, int64_t aw, const ModPatchField& b, int64_t bw) {
  // Yields half-open byte ranges. A LUI/ORI field at offset 0 gives [0,2) and [4,6), the low
  // halves of the two little-endian words, so a one-byte literal at 5 collides with it and one at
  // 6 does not. A non-empty `replace` marks a literal, whose encoding is not consulted.
  auto ranges = [](const ModPatchField& f, int64_t w, int64_t out[2][2]) {
    if (f.replace.empty() && f.encoding == kModEncodingMipsLuiOriU32) {
      out[0][0] = f.offset, out[0][1] = f.offset + 2;
      out[1][0] = f.offset + 4, out[1][1] = f.offset + 6;
      return 2;
    }
    out[0][0] = f.offset, out[0][1] = f.offset + w;
    return 1;
  };
  int64_t ra[2][2], rb[2][2];
  int na = ranges(a, aw, ra), nb = ranges(b, bw, rb);
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < nb; ++j)
      if (ra[i][0] < rb[j][1] && rb[j][0] < ra[i][1]) return true;
  return false;
}

static void read_fields(const ModToml& e, const ModPackage& pkg, ModPatch& p) {
  if (pkg.format_version < 4) mod_refuse("sparse patch fields require format_version 4");
  const std::vector<ModToml>& fields = toml::find(e, "fields").as_array();
  if (fields.empty()) mod_refuse("sparse patch fields must not be empty");
  static const char* const kKeys[] = {"offset", "option", "addend", "replace", "encoding", nullptr};
  // Runs parallel to p.fields, because ModPatchField is not given its width and the overlap test
  // needs it for earlier fields.
  std::vector<int64_t> widths;
  for (const ModToml& fe : fields) {
    (void)fe.as_table();
    std::string unknown = mt_unknown_key(fe, kKeys);
    if (!unknown.empty()) mod_refuse("sparse patch field has unknown field: " + unknown);
    ModPatchField f;
    if (mt_has(fe, "offset")) f.offset = mt_req_int(fe, "offset");
    if (f.offset < 0) mod_refuse("sparse patch field offset must not be negative");
    const bool has_option = mt_has(fe, "option"), has_replace = mt_has(fe, "replace");
    const bool has_encoding = mt_has(fe, "encoding"), has_addend = mt_has(fe, "addend");
    // With `option`, `replace` is barred. Without it, exactly one of `replace` and the
    // encoding/addend group must be present, so a literal with an addend fails and so does a field
    // with none of them. An encoding without an option passes here and is refused further down.
    bool kind_ok = has_option ? !has_replace : (has_replace != (has_encoding || has_addend));
    if (!kind_ok) mod_refuse("sparse patch field requires exactly one of literal replace or option encoding");
    int64_t width;
    if (has_replace) {
      if (!mod_parse_hex(mt_req_str(fe, "replace"), &f.replace) || f.replace.empty())
        mod_refuse("sparse patch literal field must be non-empty hex");
      width = static_cast<int64_t>(f.replace.size());
    } else {
      if (!has_option || !has_encoding) mod_refuse("sparse dynamic field requires option and encoding");
      f.option = mt_req_str(fe, "option");
      const std::string encoding = mt_req_str(fe, "encoding");
      f.addend = mt_lenient_int(fe, "addend", 0);
      if (!mod_parse_encoding(encoding, &f.encoding)) mod_refuse("sparse dynamic field encoding is unsupported");
      const ModOption* o = integer_option(pkg, p.feature, f.option);
      if (!o) mod_refuse("sparse dynamic field must reference a same-feature integer option");
      if (!range_fits(*o, f.addend, f.encoding))
        mod_refuse("sparse dynamic field option range/addend does not fit encoding");
      if (f.encoding == kModEncodingMipsLuiOriU32) {
        // The terms are evaluated left to right, and the size test has to precede the pair test,
        // which reads eight bytes from f.offset. Alignment is judged on the sum, so a patch at
        // 0x80010002 may hold such a field at offset 2.
        bool ok = f.addend == 0 && p.target == kModTargetMainExe && (p.address + f.offset) % 4 == 0 &&
                  f.offset <= static_cast<int64_t>(p.expected.size()) - 8 &&
                  is_lui_ori_pair(p.expected.data() + f.offset);
        if (!ok)
          mod_refuse("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without "
                     "an addend");
      }
      width = encoding_width(f.encoding);
    }
    // One bound for both kinds of field: in an 8-byte guard a 3-byte literal may start no later
    // than 5.
    if (f.offset > static_cast<int64_t>(p.expected.size()) - width)
      mod_refuse("sparse patch field exceeds expected guard");
    // Compares with the fields accepted so far, so they may be listed in any order; fields that
    // merely touch are allowed.
    for (size_t i = 0; i < p.fields.size(); ++i)
      if (overlaps(p.fields[i], widths[i], f, width)) mod_refuse("sparse patch fields overlap");
    p.fields.push_back(std::move(f));
    widths.push_back(width);
  }
}

static void check_placement(const ModPatch& p) {
  const uint64_t len = p.expected.size();
  const uint64_t addr = static_cast<uint64_t>(p.address);
  if (p.target == kModTargetMainExe) {
    // addr is tested alone first, which keeps addr + len from wrapping in 64 bits. A patch may end
    // exactly at 4294967296.
    if (addr >= 4294967296ULL || addr + len > 4294967296ULL)
      mod_refuse("main_exe patch exceeds 32-bit guest address space");
    return;
  }
  // Raw disc offsets count full 2352-byte sectors, user offsets the 2048 data bytes of a sector.
  // With disc_user, 8 bytes at offset 2040 end on the boundary and pass; 9 bytes are refused.
  const uint64_t sector = p.target == kModTargetDiscRaw ? 2352 : 2048;
  if (addr % sector + len > sector) mod_refuse("disc patch may not cross a sector boundary");
  if (addr / sector >= 4294967296ULL) mod_refuse("disc patch LBA exceeds runtime index range");
}

static void read_when_integer(const ModToml& e, const ModPackage& pkg, ModPatch& p) {
  if (pkg.format_version < 4) mod_refuse("when_integer requires format_version 4");
  const ModToml& w = toml::find(e, "when_integer");
  (void)w.as_table();
  static const char* const kKeys[] = {"option", "op", "value", nullptr};
  std::string unknown = mt_unknown_key(w, kKeys);
  if (!unknown.empty()) mod_refuse("when_integer has unknown field: " + unknown);
  p.when_integer_option = mt_req_str(w, "option");
  const std::string op = mt_req_str(w, "op");
  p.when_integer_value = mt_req_int(w, "value");
  // The index in this list is stored as when_integer_op and compared with the kModOp constants, so
  // the order here must match their values.
  static const char* const kOps[] = {"eq", "ne", "lt", "le", "gt", "ge"};
  int found = -1;
  for (int i = 0; i < 6; ++i)
    if (op == kOps[i]) found = i;
  if (found < 0) mod_refuse("when_integer op must be eq, ne, lt, le, gt, or ge");
  p.when_integer_op = found;
  const ModOption* o = integer_option(pkg, p.feature, p.when_integer_option);
  if (!o) mod_refuse("when_integer must reference a same-feature integer option");
  const int64_t v = p.when_integer_value;
  if (v < o->min || v > o->max) mod_refuse("when_integer value is outside option bounds");
  // Equality with a value off the step grid would have a fixed answer: with min 0 and step 5, "eq
  // 7" could not hold and "ne 7" could not fail. The ordering operators still divide the range at
  // 7, so they are exempt. The bounds test above keeps the unsigned difference exact.
  if ((found == kModOpEq || found == kModOpNe) && o->step > 0 &&
      (static_cast<uint64_t>(v) - static_cast<uint64_t>(o->min)) % static_cast<uint64_t>(o->step) != 0)
    mod_refuse("when_integer equality value is not selectable");
  p.has_when_integer = true;
}

void mod_manifest_read_patches(const ModToml& root, ModPackage& pkg, bool feature_style) {
  if (!mt_has(root, "patch")) return;
  int64_t position = 0;
  for (const ModToml& e : mt_table_array(root, "patch")) {
    ModPatch p;
    mt_entry(e, "patch", mt_index(root, "patch", e), &p.feature, [&] {
      p.feature = feature_style ? mt_req_str(e, "feature") : std::string("legacy");
      if (!mod_find_feature(pkg.features, p.feature)) mod_refuse("patch references unknown feature");
      // "disc" is accepted as another spelling of "disc_raw".
      const std::string target = mt_req_str(e, "target");
      if (target == "main_exe") p.target = kModTargetMainExe;
      else if (target == "disc_raw" || target == "disc") p.target = kModTargetDiscRaw;
      else if (target == "disc_user") p.target = kModTargetDiscUser;
      else mod_refuse("patch target must be main_exe, disc_raw, or disc_user");
      // The manifest key differs by target, `address` or `offset`, but both end up in p.address,
      // which for a disc is a byte offset.
      if (p.target == kModTargetMainExe) {
        p.address = mt_req_int(e, "address");
        if (p.address < 0) mod_refuse("patch address is negative");
      } else {
        p.address = mt_req_int(e, "offset");
        if (p.address < 0) mod_refuse("patch offset is negative");
      }
      // Must be read before the replacement, since all three forms are checked against its length,
      // and LUI/ORI encodings against its bytes too.
      if (!mod_parse_hex(mt_req_str(e, "expected"), &p.expected) || p.expected.empty())
        mod_refuse("patch expected must be non-empty hex");
      const int kinds = mt_has(e, "replace") + mt_has(e, "replace_from") + mt_has(e, "fields");
      if (kinds != 1) mod_refuse("patch requires exactly one of replace, replace_from, or fields");
      if (mt_has(e, "replace")) {
        if (!mod_parse_hex(mt_req_str(e, "replace"), &p.replace) || p.replace.size() != p.expected.size())
          mod_refuse("patch expected/replace must be equal-length non-empty hex");
      } else if (mt_has(e, "replace_from")) {
        read_replace_from(e, pkg, p);
      } else {
        read_fields(e, pkg, p);
      }
      check_placement(p);
      // The fallback is the entry's position from 0, and an explicit order does not shift the
      // others: three patches with `order = 10` on the second get 0, 10 and 2.
      p.order = mt_lenient_int(e, "order", position);
      mod_read_conditions(e, pkg.options, p.feature, p.conditions, "patch");
      // Copies the first condition into the single pair; p.conditions keeps the full set, so code
      // that reads just the pair misses any further ones.
      if (!p.conditions.empty()) {
        p.when_option = p.conditions.begin()->first;
        p.when_value = p.conditions.begin()->second;
      }
      if (mt_has(e, "when_integer")) read_when_integer(e, pkg, p);
    });
    pkg.patches.push_back(std::move(p));
    ++position;
  }
}

void mod_manifest_read_overlays(const ModToml& root, ModPackage& pkg, bool feature_style) {
  if (!mt_has(root, "overlay")) return;
  if (!feature_style) mod_refuse("disc overlays require explicit [[feature]] ownership");
  int64_t position = 0;
  for (const ModToml& e : mt_table_array(root, "overlay")) {
    ModOverlay o;
    mt_entry(e, "overlay", mt_index(root, "overlay", e), &o.feature, [&] {
      o.feature = mt_req_str(e, "feature");
      if (!mod_find_feature(pkg.features, o.feature)) mod_refuse("overlay references unknown feature");
      const std::string target = mt_req_str(e, "target");
      if (target == "disc_raw") o.target = kModTargetDiscRaw;
      else if (target == "disc_user") o.target = kModTargetDiscUser;
      else mod_refuse("overlay target must be disc_raw or disc_user");
      o.offset = mt_req_int(e, "offset");
      if (o.offset < 0) mod_refuse("overlay offset is negative");
      const std::string file = mt_req_str(e, "file");
      // Has to come before the join below: an absolute path would replace package_root and ".."
      // could climb out of it.
      if (!mod_is_safe_relative_path(file)) mod_refuse("overlay file path is unsafe");
      o.file = pkg.package_root / file;
      o.sha256 = mt_req_str(e, "sha256");
      o.expected_sha256 = mt_opt_str(e, "expected_sha256", "");
      // Lowercase is required because the computed digest is compared with this text as a plain
      // string.
      if (!mod_is_sha256_text(o.sha256) || (!o.expected_sha256.empty() && !mod_is_sha256_text(o.expected_sha256)))
        mod_refuse("overlay hashes must be lowercase SHA-256");
      // The payload is loaded just to be checked; the overlay keeps its path, hash and size, and
      // the bytes are dropped at the end of the entry.
      std::vector<uint8_t> payload;
      std::string error;
      if (!mod_read_file_capped(o.file, payload, &error)) mod_refuse(error);
      if (payload.empty()) mod_refuse("overlay payload is empty");
      if (mod_sha256_hex(payload.data(), payload.size()) != o.sha256) mod_refuse("overlay payload checksum failed");
      o.size = payload.size();
      // An unsigned sum smaller than one of its terms means that the addition wrapped.
      if (static_cast<uint64_t>(o.offset) + o.size < o.size) mod_refuse("overlay range overflows");
      o.order = mt_lenient_int(e, "order", position);
      mod_read_conditions(e, pkg.options, o.feature, o.conditions, "overlay");
      if (mt_has(e, "when_feature")) {
        if (pkg.format_version < 4) mod_refuse("overlay when_feature requires format_version 4");
        // The feature may belong to another package, so its ids are checked for form and not
        // looked up. `enabled` has no fallback and must be a boolean.
        const ModToml& w = toml::find(e, "when_feature");
        (void)w.as_table();
        static const char* const kKeys[] = {"package", "feature", "enabled", nullptr};
        std::string unknown = mt_unknown_key(w, kKeys);
        if (!unknown.empty()) mod_refuse("overlay when_feature has unknown field: " + unknown);
        o.when_feature_package = mt_req_str(w, "package");
        o.when_feature_id = mt_req_str(w, "feature");
        o.when_feature_enabled = mt_req_bool(w, "enabled");
        o.has_when_feature = true;
        if (!mod_is_valid_id(o.when_feature_package) || !mod_is_valid_id(o.when_feature_id))
          mod_refuse("overlay when_feature references an invalid id");
      }
    });
    pkg.overlays.push_back(std::move(o));
    ++position;
  }
  // Checked after the loop because the rule concerns the package as a whole; an empty `overlay`
  // array does not bring the hash requirement with it.
  if (pkg.overlays.empty()) return;
  for (const ModTarget& t : pkg.targets)
    if (!mod_is_sha256_text(t.disc_sha256))
      mod_refuse("feature disc overlays require an exact disc_sha256 on every [[target]]");
}

}  // namespace VeldrunV4
