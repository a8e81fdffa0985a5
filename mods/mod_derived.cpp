// Derived discs and stock-range reads. The decoder is an outside program run
// from an argument array; its output is trusted only after its size and
// SHA-256 match the recipe, and only then moved into the cache.
#include "mods/mod_derived.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "cdrom/cue_sheet.h"
#include "cdrom/disc_image.h"
#include "mods/mod_runtime.h"
#include "platform/process.h"
#include "runtime/config/hash.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace fs = std::filesystem;

namespace VeldrunV4 {

// The timeout message in xdelta3_decode spells out 120 s as text, so both must change together.
static constexpr uint32_t kDecoderTimeLimitMs = 120 * 1000;

// Writes the high half of each byte first, so 0xAF becomes "af". The digits must stay lowercase,
// because digests are compared as strings with those in the recipes.
std::string mod_digest_hex(const uint8_t digest[32]) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

// Plain file digest (patches and decoder output are never cue sheets).
static std::string plain_file_sha256(const fs::path& path) {
  uint8_t digest[32];
  // An unreadable file gives an empty string, which differs from any real digest of 64 digits.
  return file_sha256(path.c_str(), digest) == 0 ? mod_digest_hex(digest) : std::string();
}

// Returns false so that a failing function can record its reason and leave in one statement.
static bool set_error(std::string text) {
  mod_runtime().error = std::move(text);
  return false;
}

fs::path mod_stock_source_path() {
  ModRuntimeState& s = mod_runtime();
  if (!path_has_extension(s.disc_path.string(), ".cue")) return s.disc_path;
  std::ifstream in(s.disc_path);
  if (!in) {
    set_error("cannot open disc CUE: " + s.disc_path.string());
    return {};
  }
  std::string line;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    // Skips blank lines and those too short to hold the keyword.
    if (i == std::string::npos || line.size() - i < 4) continue;
    std::string word = line.substr(i, 4);
    // The cast matters because toupper is undefined for negative char values, which bytes above
    // 127 may be.
    for (char& c : word) c = (char)toupper((unsigned char)c);
    if (word != "FILE") continue;
    i = line.find_first_not_of(" \t", i + 4);
    if (i == std::string::npos) continue;
    std::string name;
    if (line[i] == '"') {
      // A name whose closing quote is missing is passed over, and the search goes on with the next
      // line.
      const size_t close = line.find('"', i + 1);
      if (close == std::string::npos) continue;
      name = line.substr(i + 1, close - i - 1);
    } else {
      const size_t end = line.find_first_of(" \t", i);
      name = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
    // Names are relative to the cue sheet's folder, not the working folder; an absolute name
    // replaces that folder when the paths are joined.
    return (s.disc_path.parent_path() / name).lexically_normal();
  }
  set_error("disc CUE has no source file: " + s.disc_path.string());
  return {};
}

bool mod_derived_output_size_ok(const fs::path& path, const ModDerivedDiscRecipe& recipe) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  const uintmax_t size = fs::file_size(path, ec);
  // The sign is tested before the cast, since a negative size would turn into a huge unsigned one.
  return !ec && recipe.output_size >= 0 && size == uintmax_t(recipe.output_size);
}

static bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path mod_xdelta3_decoder(const fs::path& mods_root) {
  const char* env = getenv("VELDRUN_XDELTA3");
  // The override is returned without a look at the disk, so a wrong setting shows up as a missing
  // decoder under that very path rather than falling back to another program.
  if (env && *env) return fs::absolute(fs::path(env));
  std::error_code ec;
  // For a mods folder /games/mods this is /games/xdelta3.
  const fs::path beside = fs::absolute(mods_root, ec).parent_path() / "xdelta3";
  if (regular_file(beside)) return beside;
  const char* path = getenv("PATH");
  for (std::string rest = path ? path : ""; !rest.empty();) {
    const size_t colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    // Relative PATH entries would make the decoder depend on the working folder.
    if (dir.empty() || dir[0] != '/') continue;
    const fs::path candidate = fs::path(dir) / "xdelta3";
    // A file that is not executable is passed over, so a later PATH entry can still supply the
    // decoder.
    if (regular_file(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return beside;
}

bool xdelta3_decode(const fs::path& decoder, const fs::path& source, const fs::path& patch, const fs::path& output) {
  std::error_code ec;
  // The strings live here until the function returns, because argv only points into them. Absolute
  // paths start with a slash, so no file name can be taken for an option.
  const std::string args[] = {fs::absolute(decoder, ec).string(), "-f", "-n", "-d", "-s",
                              fs::absolute(source, ec).string(), fs::absolute(patch, ec).string(),
                              fs::absolute(output, ec).string()};
  const char* argv[9];
  for (int i = 0; i < 8; ++i) argv[i] = args[i].c_str();
  argv[8] = nullptr;
  // XDELTA in the environment would add options the decoder reads itself.
  std::vector<const char*> envp;
  // The compared prefix includes the equals sign, so variables whose names merely begin with
  // XDELTA are passed on.
  for (char** e = environ; e && *e; ++e)
    if (strncmp(*e, "XDELTA=", 7) != 0) envp.push_back(*e);
  envp.push_back(nullptr);
  ProcessOptions opt{};
  opt.argv = argv;
  opt.timeout_ms = kDecoderTimeLimitMs;
  opt.envp = envp.data();
  ProcessResult result{};
  char err[512] = "";
  if (!platform_run_process(&opt, &result, err, sizeof err)) {
    // The reason after "cannot start <name>: " is the system's own text.
    const char* why = strstr(err, ": ");
    return set_error(std::string("cannot start trusted xdelta3 decoder (") + (why ? why + 2 : err) + ")");
  }
  // The timeout is tested first so that it is reported as such, whatever exit state the result
  // also carries.
  if (result.timed_out) return set_error("trusted xdelta3 decoder failed: time limit of 120 s passed");
  if (!result.exited) return set_error("trusted xdelta3 decoder failed with signal " + std::to_string(result.signal));
  if (result.exit_code != 0)
    return set_error("trusted xdelta3 decoder failed with exit code " + std::to_string(result.exit_code));
  return true;
}

static fs::path s_derived_cache_dir;

void mod_set_derived_cache_dir(const fs::path& dir) { s_derived_cache_dir = dir; }

// Uses the plan's first recipe. The order is: verify the patch, try the cache, decode to a work
// file, check its size and digest, rename it into place, write the sheet. True with an empty path
// means the plan has no derived disc; out is set only once both image and sheet are ready.
bool mod_derived_disc_step(const ResolvedModPlan& plan, fs::path& out) {
  out.clear();
  if (plan.derived_discs.empty()) return true;
  ModRuntimeState& s = mod_runtime();
  const ModDerivedDiscRecipe& recipe = plan.derived_discs.front();
  // The patch is checked even when a cached image exists, so a changed patch file stops activation
  // either way.
  const std::string patch_sha = plain_file_sha256(recipe.patch);
  if (patch_sha.empty() || patch_sha != recipe.patch_sha256)
    return set_error(recipe.package + ": derived-disc patch checksum failed");
  const fs::path cache = s_derived_cache_dir.empty() ? s.manager.root / "cache" : s_derived_cache_dir;
  const fs::path image = cache / (plan.fingerprint + ".bin");
  // A cached image is used only when its content still matches: a file
  // changed after it was published is rebuilt, never mounted.
  if (mod_derived_output_size_ok(image, recipe) && plain_file_sha256(image) == recipe.output_sha256) {
    // The sheet is refreshed on a cache hit too, since it depends on the current stock disc and
    // not just on the image.
    if (!mod_derived_sheet_write(image, uint64_t(recipe.output_size))) return false;
    out = image;
    return true;
  }
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return set_error("cannot create derived-disc cache: " + ec.message());
  const fs::path decoder = mod_xdelta3_decoder(s.manager.root);
  // Checked after the cache, so an image that is already built needs no decoder.
  if (!regular_file(decoder))
    return set_error("this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder.string());
  const fs::path source = mod_stock_source_path();
  if (source.empty()) return false;
  // The process id keeps two running programs from writing the same work file, and staying in the
  // cache folder keeps the final rename within one folder.
  const fs::path work = cache / (plan.fingerprint + ".tmp." + std::to_string(getpid()));
  fs::remove(work, ec);
  printf("veldrun: building derived disc for %s...\n", recipe.package.c_str());
  fflush(stdout);
  // Takes the text by value, so passing the runtime's own error keeps the decoder's message while
  // the work file is removed.
  auto drop_work = [&](std::string why) {
    std::error_code ignored;
    fs::remove(work, ignored);
    return set_error(std::move(why));
  };
  if (!xdelta3_decode(decoder, source, recipe.patch, work)) return drop_work(s.error);
  if (!mod_derived_output_size_ok(work, recipe)) return drop_work(recipe.package + ": derived disc has the wrong output size");
  if (plain_file_sha256(work) != recipe.output_sha256) return drop_work(recipe.package + ": derived disc checksum failed");
  // The image gets its final name only after both checks passed, so an interrupted build leaves
  // just a work file. If the rename fails, the old image is removed and the rename tried once
  // more.
  fs::rename(work, image, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(image, ignored);
    ec.clear();
    fs::rename(work, image, ec);
    if (ec) return drop_work("cannot publish derived-disc cache: " + ec.message());
  }
  printf("veldrun: cached derived disc %s\n", image.c_str());
  fflush(stdout);
  // If this fails the image stays cached, so the next activation skips decoding and only retries
  // the sheet.
  if (!mod_derived_sheet_write(image, uint64_t(recipe.output_size))) return false;
  out = image;
  return true;
}

// Hashes as many stock bytes as the overlay's payload holds, sector by sector. The offset counts
// in 2352-byte sectors for a raw target and in 2048-byte ones otherwise.
static bool stock_chd_range(const ModDiscOverlay& o, Sha256Context* ctx, std::string& error) {
  const ModRuntimeState& s = mod_runtime();
  DiscImage disc;
  disc_image_init(&disc);
  // Releases the disc on each return path, including a failed open.
  struct Close {
    DiscImage* d;
    ~Close() { disc_image_destroy(d); }
  } close{&disc};
  if (!disc_image_open(&disc, s.disc_path.c_str())) {
    error = "cannot open stock CHD range: " + s.disc_path.string();
    return false;
  }
  const bool raw = o.target == kModTargetDiscRaw;
  const uint64_t size = raw ? 2352 : 2048;
  uint64_t offset = uint64_t(o.offset), remaining = o.payload.size();
  uint8_t sector[2352];
  while (remaining > 0) {
    const uint64_t lba = offset / size, pos = offset % size;
    // Tested before the sector number is narrowed to 32 bits for the read calls.
    if (lba >= disc_image_leadout(&disc)) {
      error = "overlay expected range exceeds stock CHD";
      return false;
    }
    if (!(raw ? disc_image_read_raw(&disc, uint32_t(lba), sector) : disc_image_read_user(&disc, uint32_t(lba), sector))) {
      error = "cannot decode stock CHD overlay range";
      return false;
    }
    // Stops at the sector's end: user offset 5000 is sector 2, position 904, so at most 1144 bytes
    // come from this sector and the next starts at position 0.
    const uint64_t n = std::min(size - pos, remaining);
    sha256_update(ctx, sector + pos, size_t(n));
    offset += n;
    remaining -= n;
  }
  return true;
}

static bool stock_file_range(const ModDiscOverlay& o, Sha256Context* ctx, std::string& error) {
  const ModRuntimeState& s = mod_runtime();
  const fs::path data = mod_stock_source_path();
  if (data.empty()) {
    error = s.error;
    return false;
  }
  FILE* f = fopen(data.c_str(), "rb");
  if (!f) {
    error = "cannot open stock image range: " + data.string();
    return false;
  }
  struct Close {
    FILE* f;
    ~Close() { fclose(f); }
  } close{f};
  if (fseeko(f, 0, SEEK_END) != 0 || ftello(f) < 0) {
    error = "cannot size stock image: " + data.string();
    return false;
  }
  const int64_t file_size = ftello(f);
  bool raw_file = false;
  // Only user-data offsets need the sector layout; for a raw target the offset is used as the
  // position in the file.
  if (o.target == kModTargetDiscUser) {
    uint8_t raw = 0;
    if (!disc_image_probe_raw(data.c_str(), &raw)) {
      error = "cannot determine stock image sector geometry: " + s.disc_path.string();
      return false;
    }
    raw_file = raw != 0;
  }
  uint64_t offset = uint64_t(o.offset), remaining = o.payload.size();
  std::vector<uint8_t> buf(2048);
  while (remaining > 0) {
    uint64_t at = offset, chunk = remaining;
    if (raw_file) {
      // Maps a user-data offset into a raw image, skipping the 24 bytes ahead of the data in each
      // sector: offset 5000 becomes 904 + 2 * 2352 + 24 = 5632. The chunk ends with the sector's
      // data, 1144 bytes on, because the following bytes are not user data.
      at = (offset & 0x7FF) + (offset / 2048) * 2352 + 24;
      chunk = std::min<uint64_t>(2048 - (offset & 0x7FF), remaining);
    }
    // Limits a read to the buffer, which matters for files without raw sectors, where the chunk is
    // all that remains.
    const uint64_t n = std::min<uint64_t>(chunk, 2048);
    if (at + n > uint64_t(file_size)) {
      error = "overlay expected range exceeds stock image";
      return false;
    }
    if (fseeko(f, off_t(at), SEEK_SET) != 0 || fread(buf.data(), 1, size_t(n), f) != n) {
      error = "cannot read stock image overlay range";
      return false;
    }
    sha256_update(ctx, buf.data(), size_t(n));
    offset += n;
    remaining -= n;
  }
  return true;
}

// Picks the reader by the stock disc's extension; cue sheets go to the file reader, which looks up
// their data file. hex is cleared first, so it stays empty on failure. An empty payload yields the
// digest of zero bytes, provided the disc opens.
bool mod_overlay_stock_sha256(const ModDiscOverlay& overlay, std::string& hex, std::string& error) {
  hex.clear();
  Sha256Context ctx;
  sha256_init(&ctx);
  const bool chd = path_has_extension(mod_runtime().disc_path.string(), ".chd");
  if (!(chd ? stock_chd_range(overlay, &ctx, error) : stock_file_range(overlay, &ctx, error))) return false;
  uint8_t digest[32];
  sha256_final(&ctx, digest);
  hex = mod_digest_hex(digest);
  return true;
}

}  // namespace VeldrunV4
