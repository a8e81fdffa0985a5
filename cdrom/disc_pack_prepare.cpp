// Pack preparation: the cached pack when it verifies against the disc, else a
// build from the disc's files, published to the cache crash-safely and
// followed by pruning of older packs of the format. Each call leaves its
// outcome in the status list and bumps the "resident.*" mod counters.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "cdrom/disc_pack.h"
#include "cdrom/iso_reader.h"
#include "cdrom/disc_interface.h"
#include "platform/env.h"
#include "platform/file_io.h"
#include "runtime/config/hash.h"

namespace fs = std::filesystem;

namespace {

// Prepares a pack for a spec and keeps it in a process-wide status list with one entry per title
// and format. A call validates the spec, hashes its identity, tries the cache file named after
// that identity, and otherwise loads the disc files through a builder that stores equal bytes
// once. Cache trouble leaves a usable pack in memory, while a disc or derive error fails the call.
// The entry owns the pack, so returned pointers last until that title and format is prepared again
// or the list is cleared.
std::vector<DiscFilePackStatus>& statuses() {
  // Created on first use, freed at exit with the packs it owns.
  static std::vector<DiscFilePackStatus> list;
  return list;
}

// The title becomes a folder name below the cache root, so separators and dots are refused; ".."
// or "a/b" would lead to another folder.
bool title_ok(const char* t) {
  if (!t || !*t) return false;
  for (const char* p = t; *p; p++)
    if (*p == '.' || *p == '/' || *p == ':' || *p == '\\') return false;
  return true;
}

// The format becomes the start of a file name. Reading through unsigned char keeps bytes above 127
// out of the accepted ranges whether or not plain char is signed.
bool format_ok(const char* f) {
  if (!f || !*f) return false;
  for (const unsigned char* p = (const unsigned char*)f; *p; p++) {
    bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '.' ||
              *p == '_' || *p == '-';
    if (!ok) return false;
  }
  return true;
}

bool spec_ok(const DiscFilePackSpec* s) {
  // The size field is tested before the other members are read, so a caller built with a shorter
  // struct is turned away first.
  if (!s || s->struct_size < kDiscPackSpecMinSize) return false;
  if (!title_ok(s->title) || !format_ok(s->format) || !s->files || s->file_count == 0 || s->strict > 1) return false;
  for (uint32_t i = 0; i < s->file_count; i++) {
    const DiscFileSpec& f = s->files[i];
    if (!f.path || !*f.path) return false;
    // Only the length is checked here. The digits are later compared with lowercase hex, so an
    // uppercase digest counts as a mismatch.
    if (f.expected_sha256 && strlen(f.expected_sha256) != 64) return false;
  }
  return true;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Treats a variable that is set but empty like an unset one, so the folder lookup moves on to its
// next choice.
std::string nonempty_env(const char* name) {
  const char* v = env_str(name);
  return v && *v ? v : "";
}

// The cache folder: PSX_RESIDENT_CACHE/<title>, else the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache)/<title>/seamless.
fs::path cache_dir(const std::string& title) {
  std::string root = nonempty_env("PSX_RESIDENT_CACHE");
  if (!root.empty()) return fs::path(root) / title;
  std::string xdg = nonempty_env("XDG_CACHE_HOME");
  if (!xdg.empty()) return fs::path(xdg) / title / "seamless";
  std::string home = nonempty_env("HOME");
  if (!home.empty()) return fs::path(home) / ".cache" / title / "seamless";
  // Caught in disc_pack_prepare, where it turns into the memory-only reason; the pack is still
  // built.
  throw std::runtime_error("no cache directory");
}

bool is_hex32_name(const std::string& name, const std::string& format) {
  // "<format>-" + 32 lowercase hex digits + ".pack", nothing else: a longer
  // format name that merely starts with this one is another format's pack.
  if (name.size() != format.size() + 1 + 32 + 5) return false;
  // The length test above guarantees that the character after the format exists. For the format
  // "abc" the name has 41 characters: dash at 3, digits at 4 to 35, ".pack" from 36.
  if (name.compare(0, format.size(), format) != 0 || name[format.size()] != '-') return false;
  for (size_t i = format.size() + 1; i < format.size() + 33; i++) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.compare(format.size() + 33, 5, ".pack") == 0;
}

// The cached pack at `path`, when it reads back whole and its files still sit
// where the disc has them.
bool try_cached(const std::string& path, const DiscFilePackSpec& spec, const uint8_t identity[32],
                std::unique_ptr<DiscFilePack>& out) {
  auto pack = std::make_unique<DiscFilePack>();
  // The reader has already matched the file count, so indexing the pack's files by the spec's
  // count below stays in range.
  if (!disc_pack_read_file(path.c_str(), spec.file_count, identity, pack.get(), nullptr)) return false;
  for (uint32_t i = 0; i < spec.file_count; i++) {
    uint32_t lba = 0, size = 0;
    if (!disc_iso_find_file(spec.files[i].path, &lba, &size)) return false;
    // Only position and size are compared with the disc; the file contents are not loaded again.
    if (lba != pack->files[i].first_lba || size != pack->files[i].size) return false;
  }
  out = std::move(pack);
  return true;
}

// Builds the pack from the disc; throws with the message that fails the
// preparation (the entry's error, when already written, wins).
std::unique_ptr<DiscFilePack> build(const DiscFilePackSpec& spec, std::string& error) {
  DiscFilePackBuilder b;
  b.pack = std::make_unique<DiscFilePack>();
  b.file_count = spec.file_count;
  // A limit of 0 selects the default here, while the identity hashes the 0 as given.
  uint32_t limit = spec.size_limit ? spec.size_limit : kDiscPackDefaultSizeLimit;
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < spec.file_count; i++) {
    const DiscFileSpec& f = spec.files[i];
    uint32_t lba = 0, size = 0;
    if (!disc_iso_load_file(f.path, limit, bytes, &lba, &size, &error)) throw std::runtime_error(error);
    uint32_t unchanged = 0;
    // An expected size of 0 means the size is not checked. When a given size differs, the hash is
    // skipped and the file counts as changed.
    if (f.expected_sha256 && (f.expected_size == 0 || f.expected_size == size)) {
      uint8_t d[32];
      sha256(bytes.data(), bytes.size(), d);
      unchanged = hex(d, 32) == f.expected_sha256;
    }
    // A file without an expected digest passes even in strict mode, as there is nothing to compare
    // it with; its unchanged flag stays 0.
    if (spec.strict && f.expected_sha256 && !unchanged) {
      error = std::string(f.path) + ": differs from the original disc";
      throw std::runtime_error(error);
    }
    uint32_t blob = disc_pack_add_blob(&b, bytes.data(), bytes.size());
    // Records are pushed in spec order, so a file's position in the pack equals its index in the
    // spec. Files with equal bytes get the same blob index.
    b.pack->files.push_back({lba, size, (uint32_t)bytes.size(), unchanged, blob});
    if (spec.derive) {
      // Marks where this file's derived records begin, so the check after the callback looks only
      // at what that call added.
      size_t before = b.pack->derived.size();
      if (!spec.derive(&b, i, bytes.data(), bytes.size(), unchanged, spec.derive_user)) {
        error = !b.error.empty() ? b.error : std::string(f.path) + ": derive failed";
        throw std::runtime_error(error);
      }
      // disc_pack_add_derived accepts any index below the file count, so a callback working on
      // file 2 could name file 5; that fails the build here.
      for (size_t k = before; k < b.pack->derived.size(); k++)
        if (b.pack->derived[k].file_index != i) {
          error = std::string(f.path) + ": derived data for another file";
          throw std::runtime_error(error);
        }
    }
  }
  disc_pack_build_index(b.pack.get());
  // The explicit move is needed because the pack is a member of the builder, not a local variable,
  // and a unique_ptr cannot be copied.
  return std::move(b.pack);
}

// Writes and publishes the pack, then prunes; throws the memory-only reason.
void publish(const DiscFilePack& pack, const uint8_t identity[32], const std::string& path, const std::string& format,
             uint32_t keep) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary name sits beside the target, so the rename stays within one folder, and the
  // process id keeps two processes preparing the same pack from sharing it.
  std::string tmp = path + "." + std::to_string((long long)getpid()) + ".tmp";
  std::vector<uint8_t> head = disc_pack_head_bytes(pack, identity);
  // The parts only point at the bytes, so head and the pack must outlive the publish call. Head
  // comes first because the reader expects the data area right after the table digest.
  PlatformFilePart parts[2] = {{head.data(), head.size()}, {pack.data.data(), pack.data.size()}};
  int step = 0;
  char why[512];
  if (!platform_publish_file(path.c_str(), tmp.c_str(), parts, 2, &step, why, sizeof why)) {
    if (step == PLATFORM_PUBLISH_WRITE) throw std::runtime_error("cannot write " + tmp);
    if (step == PLATFORM_PUBLISH_RENAME) throw std::runtime_error("cannot publish " + path);
    throw std::runtime_error(why);
  }
  disc_pack_prune(path, format, keep);
}

double elapsed_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

const std::vector<DiscFilePackStatus>& disc_pack_statuses() { return statuses(); }

// Destroys the packs along with their entries, so pointers obtained from disc_pack_prepare must no
// longer be used.
void disc_pack_statuses_clear() { statuses().clear(); }

// Returns null for an invalid spec, which leaves no entry behind, or for a failed build, which
// leaves an entry with its error text.
const DiscFilePack* disc_pack_prepare(const DiscFilePackSpec* spec) {
  if (!spec_ok(spec)) {
    disc_mod_source().counter_add("resident.invalid_spec", 1);
    return nullptr;
  }
  std::vector<DiscFilePackStatus>& list = statuses();
  DiscFilePackStatus* entry = nullptr;
  for (DiscFilePackStatus& s : list)
    if (s.title == spec->title && s.format == spec->format) entry = &s;
  if (!entry) {
    list.emplace_back();
    // The pointer is taken after the list has grown, because growth can move the entries. The
    // packs themselves do not move, so other entries' pack pointers stay valid.
    entry = &list.back();
    entry->title = spec->title;
    entry->format = spec->format;
  }
  // The old pack goes before the new one is attempted, so a failed call does not fall back to it.
  entry->pack.reset();
  entry->error.clear();
  entry->path.clear();

  auto t0 = std::chrono::steady_clock::now();
  uint8_t identity[32];
  disc_pack_identity(*spec, disc_mod_source().active_plan_name(), identity);
  uint32_t keep = spec->keep_packs ? spec->keep_packs : kDiscPackDefaultKeep;
  try {
    // With no active plan name the cache is neither read nor written, and the entry's path stays
    // empty.
    bool cacheable = !disc_mod_source().active_plan_name().empty();
    std::string memory_only;
    if (cacheable) {
      try {
        fs::path dir = cache_dir(spec->title);
        // The name holds the first 16 identity bytes as 32 hex digits; the header holds the full
        // 32 bytes, which the reader compares.
        entry->path = (dir / (std::string(spec->format) + "-" + hex(identity, 16) + ".pack")).string();
      } catch (const std::exception& e) {
        memory_only = e.what();
      }
    }
    if (cacheable && memory_only.empty()) {
      std::unique_ptr<DiscFilePack> cached;
      if (try_cached(entry->path, *spec, identity, cached)) {
        std::error_code ec;
        // Marks the pack as just used. Pruning sorts by write time, so a pack in regular use
        // outlasts newer ones that are no longer opened. A failure here is ignored.
        fs::last_write_time(entry->path, fs::file_time_type::clock::now(), ec);
        try {
          disc_pack_prune(entry->path, spec->format, keep);
        } catch (const std::exception&) {
          // Pruning is housekeeping; a verified pack stands without it.
        }
        entry->state = "verified";
        disc_mod_source().counter_add("resident.verified", 1);
        entry->pack = std::move(cached);
        entry->ms = elapsed_ms(t0);
        return entry->pack.get();
      }
      std::error_code ec;
      // Separates a file that exists but was refused from a plain cache miss, which is not
      // counted.
      if (fs::exists(entry->path, ec)) disc_mod_source().counter_add("resident.cache_rejected", 1);
    }

    std::unique_ptr<DiscFilePack> pack = build(*spec, entry->error);
    if (cacheable && memory_only.empty()) {
      try {
        // Works on the pack by reference, so after a failed write it is still there to hand out.
        publish(*pack, identity, entry->path, spec->format, keep);
      } catch (const std::exception& e) {
        memory_only = e.what();
      }
    }
    if (!memory_only.empty()) {
      entry->state = "prepared (memory only: " + memory_only + ")";
      // Also counts the case where no cache folder could be determined and no write was tried.
      disc_mod_source().counter_add("resident.cache_write_failed", 1);
    } else {
      entry->state = cacheable ? "prepared" : "prepared (uncached: no mod plan)";
    }
    disc_mod_source().counter_add("resident.prepared", 1);
    entry->pack = std::move(pack);
    entry->ms = elapsed_ms(t0);
    return entry->pack.get();
  } catch (const std::exception& e) {
    entry->state = "failed";
    // The text set by build names the file and is kept; other exceptions, such as running out of
    // memory, supply their own.
    if (entry->error.empty()) entry->error = e.what();
    entry->pack.reset();
    disc_mod_source().counter_add("resident.prepare_failed", 1);
    entry->ms = elapsed_ms(t0);
    return nullptr;
  }
}

// Returns the index of a blob with these bytes, reusing one with the same digest, so files and
// derived data can share storage. The bytes must not lie inside the pack's own data, which may
// move as it grows. Throws when the pack would exceed its limit.
uint32_t disc_pack_add_blob(DiscFilePackBuilder* builder, const uint8_t* bytes, size_t length) {
  // Bytes that could never fit are refused before they are hashed: no
  // stored blob can equal them.
  if (length > kDiscPackMaxData) throw std::runtime_error("pack size limit");
  uint8_t digest[32];
  sha256(bytes, length, digest);
  // The length is passed explicitly because a raw digest may contain zero bytes.
  std::string key((const char*)digest, 32);
  auto it = builder->blob_by_digest.find(key);
  if (it != builder->blob_by_digest.end()) return it->second;
  DiscFilePack& pack = *builder->pack;
  // Rounds up to a multiple of 16: with 100 bytes stored, 115 with its low four bits cleared gives
  // 112. The resize below fills the 12-byte gap with zeros.
  uint64_t offset = (pack.data.size() + 15) & ~(uint64_t)15;
  if (offset + length > kDiscPackMaxData) throw std::runtime_error("pack size limit");
  pack.data.resize(offset);
  pack.data.insert(pack.data.end(), bytes, bytes + length);
  DiscBlobRecord r;
  r.offset = offset;
  r.size = (uint32_t)length;
  memcpy(r.digest, digest, 32);
  pack.blobs.push_back(r);
  uint32_t index = (uint32_t)pack.blobs.size() - 1;
  builder->blob_by_digest.emplace(std::move(key), index);
  return index;
}

// Called from derive callbacks, so a size failure becomes a return of 0 with its text in
// builder->error, which build prefers over its generic message. A null key is stored as 16 zero
// bytes.
int disc_pack_add_derived(DiscFilePackBuilder* builder, uint32_t file_index, int32_t tag, const uint8_t* key,
                          const uint8_t* bytes, size_t length) {
  if (!builder || !builder->pack || file_index >= builder->file_count || (!bytes && length != 0)) return 0;
  uint32_t blob;
  try {
    static const uint8_t empty = 0;
    // Null bytes are allowed with length 0; the static byte gives the hash and the insert a real
    // address.
    blob = disc_pack_add_blob(builder, bytes ? bytes : &empty, length);
  } catch (const std::exception& e) {
    builder->error = e.what();
    return 0;
  }
  DiscDerivedRecord r;
  r.file_index = file_index;
  r.tag = tag;
  if (key)
    memcpy(r.key, key, 16);
  else
    memset(r.key, 0, 16);
  r.blob = blob;
  builder->pack->derived.push_back(r);
  return 1;
}

// Keeps the given pack plus the `keep` most recently written others of the format. With keep at 2
// and five others, the three oldest are removed.
void disc_pack_prune(const std::string& pack_path, const std::string& format, uint32_t keep) {
  fs::path self(pack_path);
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> older;
  for (fs::directory_iterator it(self.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == self || !is_hex32_name(p.filename().string(), format)) continue;
    std::error_code tec;
    fs::file_time_type t = fs::last_write_time(p, tec);
    // A pack whose time cannot be read is left out of the list, so it is neither counted nor
    // removed.
    if (!tec) older.emplace_back(t, p);
  }
  if (older.size() <= keep) return;
  // Newest first, so the entries from position `keep` onward are the oldest.
  std::sort(older.begin(), older.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = keep; i < older.size(); i++) {
    std::error_code rec;
    fs::remove(older[i].second, rec);
  }
}
