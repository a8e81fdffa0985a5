// Loading of HD asset packs: layout detection, Hashes.ini names, the
// replacement table and the pack's context id.
#include "textures/hdpack.h"
#include "textures/hdpack_decode.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

// Kept in lower case because folder names are lowered before they are compared with it.
const char kReplacementSuffix[] = "-texture-replacements";

// Cuts the text to fit and ends it with a zero byte; a null or empty buffer is left alone.
void copy_error(char* err, size_t errlen, const char* text) {
  if (!err || !errlen) return;
  snprintf(err, errlen, "%s", text);
}

// Eight digits fill 32 bits exactly, so the shift loses nothing. "1aF" goes through 0x1 and 0x1A
// to 0x1AF. *out is written only on success.
bool parse_hex_side(const std::string& s, uint32_t* out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = (v << 4) | (uint32_t)d;
  }
  *out = v;
  return true;
}

// Reads the names of Hashes.ini; a file that does not open names nothing.
void read_names(const fs::path& ini, std::map<uint64_t, std::string>* names) {
  std::ifstream in(ini);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = hdpack_trim(line);
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    // Only the first '=' separates, so a name may contain further ones.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    uint32_t u, p;
    if (!hdpack_parse_key(hdpack_trim(line.substr(0, eq)), &u, &p)) continue;
    std::string name = hdpack_trim(line.substr(eq + 1));
    // An empty name does not erase one given by an earlier line.
    if (name.empty()) continue;
    (*names)[hdpack_key(u, p)] = name;  // the last line for a key counts
  }
}

// The first numeric PNG among the root's own entries, if any. Errors end the
// search with nothing found.
bool root_has_numeric_png(const fs::path& root) {
  // The error_code forms are used throughout, so an unreadable folder gives a plain answer and no
  // exception.
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    bool regular = it->is_regular_file(ec);
    if (ec) return false;
    uint32_t u, p;
    if (regular && hdpack_is_numeric_png(it->path().string(), &u, &p)) return true;
  }
  return false;
}

// Folders whose name ends in the suffix, in any letter case. An error ends the search but keeps
// what was found, and the caller then judges the number.
std::vector<fs::path> replacement_subfolders(const fs::path& root) {
  std::vector<fs::path> kept;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return kept;
  // Without the terminating zero that sizeof counts.
  const size_t suffix_len = sizeof kReplacementSuffix - 1;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    bool dir = it->is_directory(ec);
    if (ec) break;
    if (!dir) continue;
    std::string name = it->path().filename().string();
    for (char& c : name) c = (char)tolower((unsigned char)c);
    // The length is tested first because the subtraction would wrap for a shorter name.
    if (name.size() >= suffix_len && name.compare(name.size() - suffix_len, suffix_len, kReplacementSuffix) == 0)
      kept.push_back(it->path());
  }
  return kept;
}

// FNV-1a over the keys, low byte first. The id depends on the set of keys alone, ambiguous ones
// included, and not on paths, names or image contents.
uint32_t key_set_id(const ReplacementContext& ctx) {
  std::vector<uint64_t> keys;
  keys.reserve(ctx.replacements.size());
  for (const auto& kv : ctx.replacements) keys.push_back(kv.first);
  // The hash map's order is unspecified, so without sorting the same pack could get different ids.
  std::sort(keys.begin(), keys.end());
  uint32_t h = 0x811C9DC5u;
  for (uint64_t k : keys) {
    for (int i = 0; i < 8; i++) {
      h ^= (uint8_t)(k >> (8 * i));
      h *= 0x01000193u;
    }
  }
  // 0 is what hdpack_context_id returns without a context, so a pack with keys must not have it.
  if (!keys.empty() && h == 0) h = 1;
  return h;
}

// Builds the context for a chosen layout; false with the reason in err.
bool fill_context(ReplacementContext* ctx, const fs::path& replacement_dir, const fs::path& ini, char* err,
                  size_t errlen) {
  std::map<uint64_t, std::string> names;
  read_names(ini, &names);
  // Counts the names in the ini file, including those for keys that have no image.
  ctx->name_count = names.size();

  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(replacement_dir, ec), end;
  if (!ec) {
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      bool regular = it->is_regular_file(ec);
      if (ec) break;
      uint32_t u, p;
      if (regular && hdpack_is_numeric_png(it->path().string(), &u, &p)) files.push_back(it->path());
    }
  }
  // Tested after the loop as well, so an error at any step rejects the pack instead of loading
  // part of it.
  if (ec) {
    copy_error(err, errlen, "failed to scan replacement directory");
    return false;
  }
  if (files.empty()) {
    copy_error(err, errlen, "replacement directory has no numeric PNGs");
    return false;
  }
  // Of several files with one key, the first in path order is used.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    uint32_t u = 0, p = 0;
    hdpack_is_numeric_png(f.string(), &u, &p);
    ctx->png_count++;
    uint64_t key = hdpack_key(u, p);
    // Different file names can give one key, such as "1-2.png" and "00000001-00000002.png". Three
    // files with one key raise png_count by 3 and ambiguous_count by 1, and leave a single entry
    // that is marked unusable.
    auto found = ctx->replacements.find(key);
    if (found != ctx->replacements.end()) {
      // Counted once per key, however many files share it.
      if (!found->second.ambiguous) {
        found->second.ambiguous = 1;
        ctx->ambiguous_count++;
      }
      continue;
    }
    HdReplacementEntry e;
    e.upload_crc = u;
    e.palette_crc = p;
    e.path = f.lexically_normal().string();
    auto named = names.find(key);
    if (named != names.end()) e.name = named->second;
    e.ambiguous = 0;
    ctx->replacements.emplace(key, std::move(e));
    // One upload may have several palettes, so this set can be smaller than the table. It also
    // keeps the uploads of ambiguous keys.
    ctx->upload_hashes.insert(u);
  }
  // Must come after the loop, as it hashes the finished table.
  ctx->context_id = key_set_id(*ctx);
  return true;
}

}  // namespace

// Text made up of white space gives an empty string. The casts matter because isspace is undefined
// for negative char values.
std::string hdpack_trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && isspace((unsigned char)text[b])) b++;
  while (e > b && isspace((unsigned char)text[e - 1])) e--;
  return text.substr(b, e - b);
}

bool hdpack_parse_key(const std::string& text, uint32_t* upload_crc, uint32_t* palette_crc) {
  size_t dash = text.find('-');
  // Exactly one dash is allowed: "12-34-56" is refused.
  if (dash == std::string::npos || text.find('-', dash + 1) != std::string::npos) return false;
  uint32_t u, p;
  if (!parse_hex_side(text.substr(0, dash), &u) || !parse_hex_side(text.substr(dash + 1), &p)) return false;
  // Written only once both sides have parsed, so a refused text leaves the caller's values alone.
  // Either pointer may be null.
  if (upload_crc) *upload_crc = u;
  if (palette_crc) *palette_crc = p;
  return true;
}

bool hdpack_is_numeric_png(const std::string& path, uint32_t* upload_crc, uint32_t* palette_crc) {
  fs::path p(path);
  std::string ext = p.extension().string();
  for (char& c : ext) c = (char)tolower((unsigned char)c);
  if (ext != ".png") return false;
  return hdpack_parse_key(p.stem().string(), upload_crc, palette_crc);
}

// Accepts two layouts: numeric PNGs directly in the root, or a Hashes.ini beside a single
// replacement folder. The context is handed out only when complete; on the error paths it is freed
// and *out_pack stays null.
bool HdPackLoad(const char* root, ReplacementContext** out_pack, char* err, size_t errlen) {
  copy_error(err, errlen, "");
  if (!out_pack) {
    copy_error(err, errlen, "out_pack is null");
    return false;
  }
  *out_pack = nullptr;
  if (!root || !*root) root = getenv("VELDRUN_HD_TEXTURE_ROOT");
  if (!root || !*root) {
    copy_error(err, errlen, "HD asset root is unset (VELDRUN_HD_TEXTURE_ROOT)");
    return false;
  }
  // Declared outside the try block so that the handler can free a half-filled context; hdpack_free
  // accepts null if none was made.
  ReplacementContext* ctx = nullptr;
  try {
    std::error_code ec;
    fs::path base = fs::absolute(fs::path(root), ec);
    if (!ec) base = base.lexically_normal();
    // "/pack/" normalises with a trailing separator; without this its parent
    // would be the pack itself and a parent Hashes.ini would be missed.
    if (!ec && !base.has_filename() && base.has_relative_path()) base = base.parent_path();
    if (ec || !fs::is_directory(base, ec) || ec) {
      copy_error(err, errlen, "HD asset root is not a directory");
      return false;
    }
    fs::path replacement_dir, ini;
    if (root_has_numeric_png(base)) {
      replacement_dir = base;
      ini = base / "Hashes.ini";
      std::error_code iec;
      // Names are optional in this layout: if the parent has no Hashes.ini either, the pack loads
      // without them.
      if (!fs::is_regular_file(ini, iec) || iec) ini = base.parent_path() / "Hashes.ini";
    } else {
      ini = base / "Hashes.ini";
      std::error_code iec;
      // Here the ini file is required, as it marks the folder as a pack root.
      if (!fs::is_regular_file(ini, iec) || iec) {
        copy_error(err, errlen, "no numeric PNGs or Hashes.ini + replacement directory found");
        return false;
      }
      std::vector<fs::path> dirs = replacement_subfolders(base);
      if (dirs.size() != 1) {
        copy_error(err, errlen, "pack root must contain exactly one *-texture-replacements directory");
        return false;
      }
      replacement_dir = dirs[0];
    }
    ctx = new ReplacementContext();
    ctx->replacements.max_load_factor(1.0f);
    ctx->upload_hashes.max_load_factor(1.0f);
    ctx->upload_index.max_load_factor(1.0f);
    ctx->root = base.string();
    ctx->replacement_dir = replacement_dir.lexically_normal().string();
    // The reason is already in err when this fails.
    if (!fill_context(ctx, replacement_dir, ini, err, errlen)) {
      hdpack_free(ctx);
      return false;
    }
  } catch (const std::exception& e) {
    hdpack_free(ctx);
    copy_error(err, errlen, e.what());
    return false;
  }
  *out_pack = ctx;
  return true;
}

void hdpack_free(ReplacementContext* ctx) {
  if (!ctx) return;
  // The worker uses the context's lock and maps, so it must be joined before they are destroyed.
  hdpack_decode_stop(ctx);
  delete ctx;
}

// The two strings belong to the context and are valid only until hdpack_free. Without a context
// all fields are zero or null.
void hdpack_get_stats(const ReplacementContext* ctx, HdPackStats* out) {
  if (!out) return;
  *out = HdPackStats{};
  if (!ctx) return;
  out->root = ctx->root.c_str();
  out->replacement_dir = ctx->replacement_dir.c_str();
  out->png_files = ctx->png_count;
  // The table holds ambiguous keys too: 10 keys with 2 ambiguous give 8 usable ones.
  out->replacements = ctx->replacements.size() - ctx->ambiguous_count;
  out->ambiguous = ctx->ambiguous_count;
  out->names = ctx->name_count;
}

uint32_t hdpack_context_id(const ReplacementContext* ctx) { return ctx ? ctx->context_id : 0; }

// Tells whether an upload has any replacement before its palette is known. A yes does not promise
// a usable one, since the key may be ambiguous.
bool hdpack_has_upload_hash(const ReplacementContext* ctx, uint32_t upload_crc) {
  return ctx && !ctx->upload_hashes.empty() && ctx->upload_hashes.count(upload_crc) != 0;
}

int hdpack_find(const ReplacementContext* ctx, uint32_t upload_crc, uint32_t palette_crc, HdPackEntryInfo* out) {
  if (out) *out = HdPackEntryInfo{};
  if (!ctx) return -1;
  auto it = ctx->replacements.find(hdpack_key(upload_crc, palette_crc));
  if (it == ctx->replacements.end()) return 0;
  // The caller learns that the key exists, but *out stays blank, so no path is offered for it.
  if (it->second.ambiguous) return 2;
  if (out) {
    out->upload_crc = it->second.upload_crc;
    out->palette_crc = it->second.palette_crc;
    out->path = it->second.path.c_str();
    out->name = it->second.name.c_str();
  }
  return 1;
}
