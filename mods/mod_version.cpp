/*
 * Orders version texts and tests them against requirements, and supplies small helpers for ids,
 * lookups, file reading and hashing. A requirement test strips the operator and hands both texts
 * to the comparison, which parses them and falls back to plain byte order when either does not
 * parse. No state is kept between calls. The lookups return pointers into the caller's vector,
 * which hold only until that vector changes.
 */
#include "mods/mod_version.h"

#include <sys/stat.h>

#include <cstdio>

#include "runtime/config/hash.h"

namespace VeldrunV4 {

bool mod_is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 96) return false;
  // This also rules out "." and "..", while inner dots as in "a..b" pass.
  if (id.front() == '.' || id.back() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool mod_parse_channel(std::string_view text, int32_t* out) {
  if (text == "stable") *out = kModChannelStable;
  else if (text == "experimental") *out = kModChannelExperimental;
  else if (text == "developer") *out = kModChannelDeveloper;
  else return false;
  return true;
}

// A non-empty run of decimal digits that fits a signed 64-bit value.
static bool parse_version_part(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never passes INT64_MAX. At v = 922337203685477580 a next
    // digit of 7 just fits, and 8 is refused.
    if (v > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = static_cast<int64_t>(v);
  return true;
}

// Needs three numeric parts: "1.2.3-rc-1" gives 1, 2, 3 and "rc-1", while "1.2" is invalid. An
// invalid result may still have some fields filled, so test `valid` before reading them.
ModVersion mod_parse_version(std::string_view text) {
  ModVersion v;
  std::string_view copy = text;
  // The prerelease is cut off first, so that its dots, as in "1.2.3-rc.1", are not counted as
  // version parts.
  size_t dash = copy.find('-');
  if (dash != std::string_view::npos) {
    v.prerelease = std::string(copy.substr(dash + 1));
    copy = copy.substr(0, dash);
  }
  size_t dot1 = copy.find('.');
  if (dot1 == std::string_view::npos) return v;
  size_t dot2 = copy.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return v;
  size_t dot3 = copy.find('.', dot2 + 1);
  std::string_view major = copy.substr(0, dot1);
  std::string_view minor = copy.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view patch = dot3 == std::string_view::npos ? copy.substr(dot2 + 1)
                                                          : copy.substr(dot2 + 1, dot3 - dot2 - 1);
  if (!parse_version_part(major, &v.major) || !parse_version_part(minor, &v.minor) ||
      !parse_version_part(patch, &v.patch))
    return v;
  // One trailing dot is tolerated; anything after it makes a fourth part.
  size_t end = dot3 == std::string_view::npos ? copy.size() : dot3 + 1;
  v.valid = end == copy.size();
  return v;
}

// Bytes are compared unsigned, so those from 0x80 up sort after ASCII whatever the sign of char. A
// text that is a prefix of the other comes first.
static int compare_bytes(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int mod_compare_versions(std::string_view a, std::string_view b) {
  ModVersion va = mod_parse_version(a), vb = mod_parse_version(b);
  // One invalid side is enough for byte order: "1.10" has two parts, so it sorts before "1.9.0".
  if (!va.valid || !vb.valid) return compare_bytes(a, b);
  if (va.major != vb.major) return va.major < vb.major ? -1 : 1;
  if (va.minor != vb.minor) return va.minor < vb.minor ? -1 : 1;
  if (va.patch != vb.patch) return va.patch < vb.patch ? -1 : 1;
  bool ea = va.prerelease.empty(), eb = vb.prerelease.empty();
  if (ea && eb) return 0;
  if (ea != eb) return ea ? 1 : -1;  // a release orders after its prereleases
  // Prereleases have no numeric order: "rc10" comes before "rc9".
  return compare_bytes(va.prerelease, vb.prerelease);
}

static bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool mod_version_satisfies(std::string_view version, std::string_view req) {
  if (req.empty() || req == "*") return true;
  // The two-character operators must be tested first, or ">=1.0.0" would be read as ">" followed
  // by "=1.0.0".
  if (starts_with(req, ">=")) return mod_compare_versions(version, req.substr(2)) >= 0;
  if (starts_with(req, "<=")) return mod_compare_versions(version, req.substr(2)) <= 0;
  if (starts_with(req, ">")) return mod_compare_versions(version, req.substr(1)) > 0;
  if (starts_with(req, "<")) return mod_compare_versions(version, req.substr(1)) < 0;
  // Same major version and not lower: "^1.2.0" accepts 1.9.3 but neither 2.0.0 nor 1.2.0-rc1.
  // Major 0 gets no special case, so "^0.2.0" accepts 0.3.0.
  if (starts_with(req, "^")) {
    ModVersion v = mod_parse_version(version), r = mod_parse_version(req.substr(1));
    return v.valid && r.valid && v.major == r.major && mod_compare_versions(version, req.substr(1)) >= 0;
  }
  // Without an operator the texts must be identical; "1.2.3." does not match "1.2.3", though the
  // two compare as equal.
  return version == req;
}

const ModFeature* mod_find_feature(const std::vector<ModFeature>& features, std::string_view id) {
  for (const ModFeature& f : features)
    if (f.id == id) return &f;
  return nullptr;
}

// An option id is looked up within its feature, so two features may use the same id.
const ModOption* mod_find_option(const std::vector<ModOption>& options, std::string_view feature,
                                 std::string_view id) {
  for (const ModOption& o : options)
    if (o.feature == feature && o.id == id) return &o;
  return nullptr;
}

bool mod_read_file_capped(const std::filesystem::path& path, std::vector<uint8_t>& out,
                          std::string* error) {
  auto fail = [&](std::string msg) {
    if (error) *error = std::move(msg);
    return false;
  };
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return fail("cannot open " + path.string());
  struct stat st;
  // A directory opens for reading on POSIX but has no bytes to give.
  if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
    fclose(f);
    return fail("cannot read " + path.string());
  }
  if (fseeko(f, 0, SEEK_END) != 0) {
    fclose(f);
    return fail("cannot read " + path.string());
  }
  off_t size = ftello(f);
  if (size < 0) {
    fclose(f);
    return fail("cannot read " + path.string());
  }
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<uint64_t>(size) > kModFileCap) {
    fclose(f);
    return fail("archive is too large");
  }
  out.assign(static_cast<size_t>(size), 0);
  // An empty file succeeds with an empty `out`. A file that shrank after it was measured gives a
  // short read and fails, leaving `out` with unusable content.
  bool ok = fseeko(f, 0, SEEK_SET) == 0 &&
            (size == 0 || fread(out.data(), 1, out.size(), f) == out.size());
  fclose(f);
  if (!ok) return fail("cannot read " + path.string());
  return true;
}

std::string mod_sha256_hex(const void* data, size_t len) {
  uint8_t digest[32];
  sha256(data, len, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string s(64, '0');
  for (int i = 0; i < 32; ++i) {
    // The high four bits come first, so the byte 0xA7 becomes "a7".
    s[2 * i] = kHex[digest[i] >> 4];
    s[2 * i + 1] = kHex[digest[i] & 15];
  }
  return s;
}

}  // namespace VeldrunV4
