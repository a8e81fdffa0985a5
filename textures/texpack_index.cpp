// Pack index: folder scan, key index and config.yaml.
#include "textures/texpack_index.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/file_io.h"

namespace fs = std::filesystem;

// Builds a texture pack session from a folder on disk. The scan sets default options, works out
// the directories, gathers files whose names look like texture keys, sorts them, indexes each one
// and reads config.yaml last. That order matters: options only override defaults, and an alias
// gives way to a file already indexed under the same key. Hard failures put a reason in err and
// drop the session, while smaller problems become warnings and the work goes on.
static const size_t kMaxFiles = 262144;
static const size_t kMaxEntries = 262144;
// Counts every directory entry the walk visits, matching or not, so a huge tree of unrelated files
// also ends the scan.
static const uint64_t kMaxSteps = 1048576;
static const int kMaxDepth = 16;
static const uint64_t kMaxConfigBytes = 1048576;
static const size_t kMaxLine = 4096;
static const uint64_t kMiB = 1048576;

void texpack_copy_error(char* buffer, size_t size, const char* message) {
  if (!buffer || !size) return;
  // snprintf cuts a long message to fit and still terminates it; a null message becomes an empty
  // text.
  snprintf(buffer, size, "%s", message ? message : "");
}

void texpack_add_warning(TexturePackSession* pack, const char* message) {
  pack->warning_count++;
  // The count above keeps rising after the text is full. The test comes before the append, so a
  // text of exactly 2047 bytes still takes one more whole message.
  if (pack->warnings.size() > 2047) return;
  if (!pack->warnings.empty()) pack->warnings += "; ";
  pack->warnings += message;
}

void texpack_session_defaults(TexturePackSession* p) {
  TexpackConfig& c = p->config;
  c = TexpackConfig{};
  c.dump_texture_width_threshold = 16;
  c.dump_texture_height_threshold = 16;
  c.dump_vram_write_width_threshold = 128;
  c.dump_vram_write_height_threshold = 128;
  c.dump_vram_write_force_alpha = 1;
  c.reduce_palette_range = 1;
  c.max_hash_cache_entries = 256;
  c.source_budget = 64 * kMiB;
  c.image_budget = 64 * kMiB;
  // The session keeps its own copy of this budget, so set_option has to change both together.
  p->image_budget = c.image_budget;
  p->history = std::make_shared<DumpHistory>();
  p->history->names.max_load_factor(1.0f);
  p->tracking_generation = 1;
  p->next_checkpoint = (int64_t)platform_clock_ns() + 1000000000;
  for (auto& m : p->upload_index) m.max_load_factor(1.0f);
  for (auto& m : p->page_index) m.max_load_factor(1.0f);
  p->name_index.max_load_factor(1.0f);
  p->image_cache.max_load_factor(1.0f);
}

bool texpack_index_add(TexturePackSession* p, const TextureKey& key, const std::string& path, char* err,
                       size_t errlen) {
  // The name built from the key is the identity. The first file with a name keeps the entry; later
  // ones only mark it ambiguous and still return true. Three files with one name give one entry
  // and raise ambiguous_count by 1.
  std::string name = TextureKeyName(key);
  auto it = p->name_index.find(name);
  if (it != p->name_index.end()) {
    ReplacementEntry& e = p->entries[it->second];
    if (!e.ambiguous) {
      e.ambiguous = 1;
      p->ambiguous_count++;
    }
    return true;
  }
  // Tested after the duplicate check, so a repeated name is still accepted when the index is full.
  if (p->entries.size() >= kMaxEntries) {
    texpack_copy_error(err, errlen, "texture replacement entry limit (262144) exceeded");
    return false;
  }
  // The indexes store positions rather than pointers, so growth of the entries vector does not
  // break them. The position must be taken before the push_back at the end.
  const uint32_t n = (uint32_t)p->entries.size();
  p->name_index.emplace(name, n);
  if (key.kind == TEXKEY_KIND_PAGE) {
    // Packs the rectangle into 16-bit fields: x 1, y 2, width 3, height 4 gives
    // 0x0001000200030004. Rectangles stay distinct as long as y, width and height fit in 16 bits.
    uint64_t rect = (uint64_t)key.x << 48 | (uint64_t)key.y << 32 | (uint64_t)key.width << 16 | key.height;
    HashToEntries& m = p->page_index[key.format][rect];
    m.max_load_factor(1.0f);
    // A list, because entries can share format, rectangle and texture hash yet differ elsewhere in
    // the key.
    m[key.texture_hash].push_back(n);
  } else {
    p->upload_index[key.format][key.texture_hash].push_back(n);
  }
  p->entries.push_back(ReplacementEntry{key, path, 0});
  return true;
}

// ---- config.yaml ----

static std::string trim(const std::string& s) {
  // The kept part is the half-open range a to b, so a string of blanks ends with a equal to b and
  // gives an empty result.
  size_t a = 0, b = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (a < b && blank(s[a])) a++;
  while (b > a && blank(s[b - 1])) b--;
  return s.substr(a, b - a);
}

// Quotes lose their quotes and nothing else; otherwise " #" starts a comment.
static std::string clean(const std::string& raw) {
  std::string s = trim(raw);
  if (s.size() >= 2 && (s[0] == '"' || s[0] == '\'') && s.back() == s[0]) return s.substr(1, s.size() - 2);
  // The space is required: "a #b" becomes "a", while "a#b" is kept whole.
  for (size_t i = 0; i + 1 < s.size(); i++)
    if (s[i] == ' ' && s[i + 1] == '#') return trim(s.substr(0, i));
  return s;
}

static bool dec_value(const std::string& v, uint64_t max, uint64_t* out) {
  if (v.empty()) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (uint64_t)(c - '0');
    // Checking after each digit keeps n small enough that the next multiplication cannot overflow
    // with the limits used here. With max 65535, "65536" is refused at its last digit. The output
    // is left alone on failure, so a default survives a bad value.
    if (n > max) return false;
  }
  *out = n;
  return true;
}

// Takes a copy because it lowers the case in place; text it does not know leaves the output
// unchanged.
static bool bool_value(std::string v, uint8_t* out) {
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
  if (v == "true" || v == "yes" || v == "on" || v == "1") {
    *out = 1;
    return true;
  }
  if (v == "false" || v == "no" || v == "off" || v == "0") {
    *out = 0;
    return true;
  }
  return false;
}

static void set_option(TexturePackSession* p, const std::string& key, const std::string& value) {
  TexpackConfig& c = p->config;
  // Both tables hold addresses inside this pack's config, so they are built on each call and
  // cannot be static.
  struct U16 {
    const char* name;
    uint16_t* field;
  } u16[] = {
      {"MaxVRAMWriteSplits", &c.max_vram_write_splits},
      {"MaxVRAMWriteCoalesceWidth", &c.max_vram_write_coalesce_width},
      {"MaxVRAMWriteCoalesceHeight", &c.max_vram_write_coalesce_height},
      {"DumpTextureWidthThreshold", &c.dump_texture_width_threshold},
      {"DumpTextureHeightThreshold", &c.dump_texture_height_threshold},
      {"DumpVRAMWriteWidthThreshold", &c.dump_vram_write_width_threshold},
      {"DumpVRAMWriteHeightThreshold", &c.dump_vram_write_height_threshold},
  };
  struct Bool {
    const char* name;
    uint8_t* field;
  } bools[] = {
      {"DumpTexturePages", &c.dump_texture_pages},
      {"DumpFullTexturePages", &c.dump_full_texture_pages},
      {"DumpTextureForceAlphaChannel", &c.dump_texture_force_alpha},
      {"DumpVRAMWriteForceAlphaChannel", &c.dump_vram_write_force_alpha},
      {"DumpC16Textures", &c.dump_c16_textures},
      {"ReducePaletteRange", &c.reduce_palette_range},
      {"ConvertCopiesToWrites", &c.convert_copies_to_writes},
      {"ReplacementScaleLinearFilter", &c.replacement_scale_linear_filter},
  };
  for (const U16& o : u16)
    if (key == o.name) {
      uint64_t v;
      if (dec_value(value, 65535, &v))
        *o.field = (uint16_t)v;
      else
        texpack_add_warning(p, ("invalid config.yaml integer: " + key).c_str());
      return;
    }
  for (const Bool& o : bools)
    if (key == o.name) {
      if (!bool_value(value, o.field)) texpack_add_warning(p, ("invalid config.yaml boolean: " + key).c_str());
      return;
    }
  const bool entries = key == "MaxHashCacheEntries", vram = key == "MaxHashCacheVRAMUsageMB",
             images = key == "MaxReplacementCacheVRAMUsage";
  if (entries || vram || images) {
    uint64_t v;
    if (!dec_value(value, 0xFFFFFFFFull, &v)) {
      texpack_add_warning(p, ("invalid config.yaml cache limit: " + key).c_str());
      return;
    }
    // Large values are clamped, not refused: 5000 becomes 4096. Only text that is not a number or
    // exceeds 32 bits gets the warning above.
    if (entries) c.max_hash_cache_entries = (uint32_t)std::min<uint64_t>(v, 4096);
    // Megabytes become bytes after the cap, so 100 gives 64 MiB.
    if (vram) c.source_budget = std::min<uint64_t>(v, 64) * kMiB;
    if (images) {
      c.image_budget = std::min<uint64_t>(v, 64) * kMiB;
      p->image_budget = c.image_budget;
    }
    return;
  }
  texpack_add_warning(p, ("unsupported config.yaml option: " + key).c_str());
}

static bool alias_path_ok(const std::string& v) {
  if (v.empty()) return false;
  if (v[0] == '/' || v[0] == '\\') return false;
  if (v.size() >= 2 && v[1] == ':') return false;  // a drive name
  size_t start = 0;
  // Runs one step past the end so that the last path element is checked too. "a/../b.png" is
  // refused, but "a..b/c.png" passes because only a whole ".." element counts.
  for (size_t i = 0; i <= v.size(); i++) {
    if (i == v.size() || v[i] == '/' || v[i] == '\\') {
      if (v.compare(start, i - start, "..") == 0 && i - start == 2) return false;
      start = i + 1;
    }
  }
  return ReplacementImageExtensionOk(v.c_str());
}

static void add_alias(TexturePackSession* p, const std::string& key, const std::string& value) {
  TextureKey k;
  if (!TextureKeyParseName(key.c_str(), &k)) {
    texpack_add_warning(p, "invalid alias key");
    return;
  }
  if (!alias_path_ok(value)) {
    texpack_add_warning(p, "unsupported alias path");
    return;
  }
  // Joining with an absolute right-hand path would discard replacement_dir; alias_path_ok has
  // already refused a leading slash.
  fs::path target = fs::path(p->replacement_dir) / value;
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) {
    texpack_add_warning(p, "alias target missing");
    return;
  }
  // A key already present wins silently, be it from a file or an earlier alias. Without this
  // return texpack_index_add would mark that entry ambiguous.
  if (p->name_index.count(TextureKeyName(k))) return;
  char err[128];
  if (!texpack_index_add(p, k, target.string(), err, sizeof err)) texpack_add_warning(p, err);
}

void texpack_read_config_text(TexturePackSession* p, const std::string& text) {
  // Lines are split up front because an alias block has to look at the line after its own.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  bool in_aliases = false;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& raw = lines[i];
    std::string line = trim(raw);
    // Blank and comment lines skip the rest of the loop, so they do not end an alias list.
    if (line.empty() || line[0] == '#') continue;
    if (raw.size() > kMaxLine) {
      texpack_add_warning(p, "oversized config.yaml line");
      continue;
    }
    // Only the first colon splits the line; later ones stay in the value.
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      texpack_add_warning(p, "unsupported config.yaml syntax");
      continue;
    }
    std::string key = clean(line.substr(0, colon)), value = clean(line.substr(colon + 1));
    // Indentation is read from the untrimmed line. raw[0] exists because the trimmed line was not
    // empty.
    const bool nested = raw[0] == ' ' || raw[0] == '\t';
    if (nested) {
      if (!in_aliases) {
        texpack_add_warning(p, ("unsupported nested config.yaml option: " + key).c_str());
        continue;
      }
      // A block marker means the path stands on the next line. Just one line is read, so the four
      // markers act alike.
      if (value == "|" || value == "|-" || value == ">" || value == ">-") {
        bool ok = i + 1 < lines.size();
        if (ok) {
          const std::string& next = lines[i + 1];
          size_t lead = 0;
          while (lead < next.size() && (next[lead] == ' ' || next[lead] == '\t')) lead++;
          // The next line needs at least four leading blanks, a tab counting as one, and some text
          // after them.
          ok = lead >= 4 && lead < next.size();
        }
        if (!ok) {
          texpack_add_warning(p, "unsupported alias block");
          continue;
        }
        // Advancing i consumes the path line, which would otherwise be parsed as an entry of its
        // own. It is only trimmed, so quotes and " #" stay part of the path.
        value = trim(lines[++i]);
      }
      add_alias(p, key, value);
      continue;
    }
    if (key == "Aliases") {
      in_aliases = true;
      continue;
    }
    // Any other top-level key closes the alias list; indented lines after it are reported as
    // unsupported.
    in_aliases = false;
    set_option(p, key, value);
  }
}

static void read_config(TexturePackSession* p) {
  fs::path path = fs::path(p->root) / "config.yaml";
  std::error_code ec;
  // A pack without config.yaml is normal and keeps the defaults.
  if (!fs::exists(path, ec)) return;
  uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxConfigBytes) {
    texpack_add_warning(p, "config.yaml exceeds 1 MiB");
    return;
  }
  std::string text;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    text.resize((size_t)size);
    size_t got = size ? fread(&text[0], 1, (size_t)size, f) : 0;
    // Shrinks the text to the bytes really read, so a short read leaves no zero bytes for the
    // parser.
    text.resize(got);
    fclose(f);
  }
  texpack_read_config_text(p, text);
}

static bool starts_candidate(const std::string& name) {
  // rfind with position 0 tests just the start of the name. Files without one of these prefixes
  // are skipped with no warning.
  return name.rfind("texupload-", 0) == 0 || name.rfind("texpage-", 0) == 0 || name.rfind("vram-write-", 0) == 0;
}

// Path order element by element; names are compared by UTF-16 code units.
static std::u16string utf16_of(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    uint32_t cp = c;
    // The lead byte gives the number of following bytes: C3 A9 has one, so 3 << 6 | 0x29 makes
    // 0xE9. A stray continuation byte passes through as its own value, and a sequence cut off by
    // the end of the string just stops.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    i++;
    for (int k = 0; k < extra && i < s.size(); k++, i++) cp = cp << 6 | ((unsigned char)s[i] & 0x3F);
    if (cp >= 0x10000) {
      // Above 0xFFFF a surrogate pair is needed: 0x1F600 becomes D83D DE00. Such names therefore
      // sort before those starting at U+E000, unlike in byte order.
      cp -= 0x10000;
      out.push_back((char16_t)(0xD800 + (cp >> 10)));
      out.push_back((char16_t)(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back((char16_t)cp);
    }
  }
  return out;
}

static bool path_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  // Comparing by element puts "a/z" before "a-b/c", which a plain string comparison would reverse.
  // When one path is the beginning of the other, the shorter comes first.
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    std::u16string ea = utf16_of(ia->string()), eb = utf16_of(ib->string());
    if (ea != eb) return ea < eb;
  }
  return ia == a.end() && ib != b.end();
}

static bool scan(const char* root_text, TexturePackSession* p, char* err, size_t errlen) {
  if (!root_text || !*root_text) {
    texpack_copy_error(err, errlen, "texture pack root is unset");
    return false;
  }
  texpack_session_defaults(p);
  std::error_code ec;
  fs::path root = fs::absolute(fs::path(root_text), ec);
  if (ec) {
    texpack_copy_error(err, errlen, "texture pack root is not a directory");
    return false;
  }
  root = root.lexically_normal();
  if (root.has_filename() == false && root.has_parent_path() && root != root.root_path())
    root = root.parent_path();  // "dir/" normalises to "dir/" with an empty last element
  // A root that does not exist yet is accepted and gives an empty index; only an existing
  // non-directory is refused.
  if (fs::exists(root, ec) && !fs::is_directory(root, ec)) {
    texpack_copy_error(err, errlen, "texture pack root is not a directory");
    return false;
  }
  std::string last = root.filename().string();
  for (char& c : last)
    if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
  fs::path replacement_dir = root / "replacements";
  // The caller may name the replacements folder itself in any ASCII case: "/p/Replacements" gives
  // root "/p" and keeps the folder's own spelling.
  if (last == "replacements") {
    replacement_dir = root;
    root = root.parent_path();
  }
  p->root = root.string();
  p->replacement_dir = replacement_dir.string();
  p->dump_dir = (root / "dumps").string();
  // A run killed while it wrote a dump leaves "<name>.png.partial-<n>" behind.
  platform_remove_stale_temporaries(p->dump_dir.c_str());

  std::vector<fs::path> files;
  fs::file_status st = fs::status(replacement_dir, ec);
  // A missing folder just means no replacements; other errors fail the scan.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    texpack_copy_error(err, errlen, ("cannot inspect replacement directory: " + ec.message()).c_str());
    return false;
  }
  if (!ec && fs::is_directory(st)) {
    uint64_t steps = 0;
    fs::recursive_directory_iterator it(replacement_dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (++steps >= kMaxSteps) {
        texpack_copy_error(err, errlen, "texture replacement directory scan limit exceeded");
        return false;
      }
      const fs::directory_entry& e = *it;
      std::error_code sec;
      // Entries directly in the folder have depth 0. At depth 16 a directory is not entered, but a
      // file there is still considered after the warning.
      if (it.depth() >= kMaxDepth) {
        texpack_add_warning(p, "replacement nesting exceeds 16 levels");
        if (e.is_directory(sec)) it.disable_recursion_pending();
      }
      if (e.is_symlink(sec) && e.is_directory(sec)) it.disable_recursion_pending();
      if (!e.is_regular_file(sec)) continue;
      std::string name = e.path().filename().string();
      if (!starts_candidate(name)) continue;
      if (!ReplacementImageExtensionOk(name.c_str())) {
        texpack_add_warning(p, "unsupported replacement image format");
        // The pack's summary only counts it: say which file is not used.
        log_warn("texture pack: %s: unsupported replacement image format (PNG, JPEG or WebP only)\n",
                 e.path().string().c_str());
        continue;
      }
      if (files.size() >= kMaxFiles) {
        texpack_copy_error(err, errlen, "texture replacement file limit (262144) exceeded");
        return false;
      }
      files.push_back(e.path());
    }
    // An error while advancing ends the loop, so it is picked up here instead of passing for a
    // complete scan.
    if (ec) {
      texpack_copy_error(err, errlen, ("cannot scan replacement directory: " + ec.message()).c_str());
      return false;
    }
  }
  // Directory order is unspecified. Sorting makes the entry numbers, and which of two duplicates
  // wins, repeatable.
  std::sort(files.begin(), files.end(), path_less);
  for (const fs::path& f : files) {
    TextureKey key;
    // Only the file name forms the key, so equal names in different subfolders are duplicates.
    if (!TextureKeyParseName(f.filename().string().c_str(), &key)) {
      texpack_add_warning(p, "invalid or unsupported replacement filename");
      continue;
    }
    if (!texpack_index_add(p, key, f.string(), err, errlen)) return false;
  }
  read_config(p);
  return true;
}

bool TexturePackScan(const char* root, std::unique_ptr<TexturePackSession>* out, char* err, size_t errlen) {
  if (!out) return false;
  out->reset();
  try {
    // The session stays local until the scan succeeds, so an early return or an exception frees a
    // half-built one and leaves *out empty.
    auto p = std::make_unique<TexturePackSession>();
    if (!scan(root, p.get(), err, errlen)) return false;
    *out = std::move(p);
    return true;
  } catch (const std::bad_alloc&) {
    texpack_copy_error(err, errlen, "texture pack allocation failed");
  } catch (const std::exception& e) {
    texpack_copy_error(err, errlen, *e.what() ? e.what() : "texture pack allocation failed");
  }
  return false;
}
