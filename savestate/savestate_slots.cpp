/*
 * Turns a slot number into file paths and keeps the folder behind them in order. Paths are built
 * afresh on each call from the shared configuration, the disc suffix and the chosen disc identity,
 * so a disc change takes effect without configuring again. Configuring with a BIOS folder first
 * sorts old files from the base folder into BIOS folders, then creates the current one, then
 * renames files there that lack the disc identity. That last step needs the identity, so it has to
 * be set beforehand. The queries and the writer go through the same path builder and fail while
 * nothing is configured.
 */
#include "savestate/savestate_slots.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dir_list.h"
#include "platform/file_io.h"
#include "savestate/savestate_format.h"

namespace {
// state_dir is where slot files live. base_dir and bios_folder stay empty in the flat layout,
// where state_dir is the given folder itself. disc_suffix outlives savestate_unconfigure; the
// other members do not.
struct SavestateSlotConfig {
  int configured;
  uint32_t bios_id, entry_id;
  char state_dir[512];
  char base_dir[512];
  char bios_folder[32];
  uint32_t builtin_bios_id;
  char disc_suffix[16];
};
SavestateSlotConfig s_cfg;

// Disc identities, kept apart from the configuration like the suffix: start-up
// sets them before savestate_configure and a disc change picks another.
enum { kDiscIds = 16 };
char s_disc_ids[kDiscIds][32];
int s_disc_index;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The name of the disc in use, or with identity false the name from before
// per-disc identities.
int slot_name_as(int slot, const char* ext, bool identity, char* buf, size_t size) {
  // With entry 0xBEEF, identity "ABC-123", suffix "_disc2" and slot 3, the file name becomes
  // "state_0000BEEF_ABC-123_disc2_slot03.pst". An empty identity drops its underscore too, which
  // gives the older name.
  if (!buf || size == 0 || slot < 0 || slot >= SAVESTATE_SLOTS || !s_cfg.configured) return 0;
  const char* id = identity ? savestate_disc_identity() : "";
  int n = snprintf(buf, size, "%s%sstate_%08X%s%s%s_slot%02d.%s", s_cfg.state_dir, s_cfg.state_dir[0] ? "/" : "",
                   s_cfg.entry_id, id[0] ? "_" : "", id, s_cfg.disc_suffix, slot, ext);
  // A name cut short by the buffer counts as failure, since it could point to a different file.
  return n > 0 && (size_t)n < size;
}

int slot_name(int slot, const char* ext, char* buf, size_t size) { return slot_name_as(slot, ext, true, buf, size); }

// Slot files named before per-disc identities take the disc's name when they
// could be this disc's: this game's entry and no other disc recorded in them.
void adopt_unnamed_slots() {
  const char* id = savestate_disc_identity();
  // Without an identity the old and new names are equal, so there is nothing to rename.
  if (!id[0]) return;
  for (int slot = 0; slot < SAVESTATE_SLOTS; slot++) {
    char from[600], to[600];
    if (!slot_name_as(slot, "pst", false, from, sizeof from) || !slot_name(slot, "pst", to, sizeof to)) continue;
    struct stat st;
    // A file already under the new name wins; the old one then stays where it is.
    if (stat(from, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < (off_t)SAVESTATE_HEADER_SIZE ||
        st.st_size > (off_t)SAVESTATE_SLOT_FILE_MAX || platform_path_exists(to))
      continue;
    std::vector<uint8_t> bytes;
    if (!platform_read_file(from, &bytes, nullptr, 0) || bytes.size() < SAVESTATE_HEADER_SIZE) continue;
    // Bytes 12 to 15 are the fourth header word, where savestate_serialize puts the entry id, low
    // byte first.
    const uint32_t entry = bytes[12] | bytes[13] << 8 | bytes[14] << 16 | (uint32_t)bytes[15] << 24;
    char recorded[64] = "";
    // A state with no recorded disc passes this test and is adopted; one that records another disc
    // is left alone.
    if (entry != s_cfg.entry_id ||
        (savestate_stream_disc_identity(bytes.data(), bytes.size(), recorded, sizeof recorded) &&
         strcmp(recorded, id) != 0))
      continue;
    // Thumbnail and residency first, the state last: a crash between leaves
    // the state under its old name, which the next start adopts again.
    for (const char* ext : {"thumb", "hdres"}) {
      char a[600], b[600];
      if (slot_name_as(slot, ext, false, a, sizeof a) && slot_name(slot, ext, b, sizeof b) && platform_path_exists(a))
        rename(a, b);
    }
    if (rename(from, to) == 0) {
      printf("veldrun: savestate slot %d from before per-disc naming adopted for disc %s: %s\n", slot, id, to);
      fflush(stdout);
    }
  }
}

// Regular file longer than 0 bytes.
int slot_stat(int slot, struct stat* st) {
  char path[600];
  if (!savestate_slot_path(slot, path, sizeof path)) return 0;
  return stat(path, st) == 0 && S_ISREG(st->st_mode) && st->st_size > 0;
}

// Moves state files of the flat layout into the folder of the BIOS that made them.
void migrate_legacy_slots() {
  char marker[600];
  snprintf(marker, sizeof marker, "%s/.pst_bios_isolated", s_cfg.base_dir);
  // The marker makes the move a one-time job: once it exists, files added to the base folder later
  // are not sorted.
  if (platform_path_exists(marker)) return;
  savestate_mkdirs(s_cfg.base_dir);
  int moved = 0, skipped = 0;
  std::vector<PlatformDirEntry> entries;
  platform_list_dir(s_cfg.base_dir, &entries);
  for (const PlatformDirEntry& e : entries) {
    if (e.is_dir || !savestate_is_legacy_slot_name(e.name.c_str())) continue;
    std::string from = std::string(s_cfg.base_dir) + "/" + e.name;
    uint8_t head[12];
    // If the file can't be opened or is shorter than 12 bytes, got stays below 12, the header
    // words are never examined and the file goes to the "scph1001" folder.
    size_t got = 0;
    if (FILE* f = fopen(from.c_str(), "rb")) {
      got = fread(head, 1, sizeof head, f);
      fclose(f);
    }
    auto word = [&](int i) { return head[i] | (head[i + 1] << 8) | (head[i + 2] << 16) | ((uint32_t)head[i + 3] << 24); };
    // Only a readable header with a known version and the built-in BIOS's id leads to "openbios".
    // An id of 0 means there is no built-in BIOS, so it must not match a header that holds 0.
    const bool builtin = got == 12 && word(0) == SAVESTATE_MAGIC && word(4) >= SAVESTATE_VERSION_MIN &&
                         word(4) <= SAVESTATE_VERSION && s_cfg.builtin_bios_id != 0 &&
                         word(8) == s_cfg.builtin_bios_id;
    std::string folder = std::string(s_cfg.base_dir) + "/" + (builtin ? "openbios" : "scph1001");
    savestate_mkdirs(folder.c_str());
    std::string to = folder + "/" + e.name;
    // An existing target is never overwritten; the old file stays in the base folder and counts as
    // skipped.
    if (platform_path_exists(to.c_str())) skipped++;
    else if (rename(from.c_str(), to.c_str()) == 0) moved++;
    else skipped++;
  }
  // Written after the loop, so an interrupted run starts again next time and finds just the files
  // still left in the base folder.
  char text[128];
  int n = snprintf(text, sizeof text, "veldrun-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved, skipped);
  platform_replace_file(marker, text, (size_t)n, nullptr, 0);
  if (moved || skipped) {
    printf("veldrun: savestate BIOS isolate — migrated %d legacy .pst (skipped %d) under %s\n", moved, skipped,
           s_cfg.base_dir);
    fflush(stdout);
  }
}
}  // namespace

void savestate_mkdirs(const char* path) {
  if (!path || !path[0]) return;
  std::string p = path;
  while (p.size() > 1 && is_sep(p.back())) p.pop_back();
  // Each separator, and the end of the string, closes a prefix to create: "/a/b" gives "/a" at i =
  // 2 and "/a/b" at i = 4. Parents therefore come before their children.
  for (size_t i = 1; i <= p.size(); i++) {
    if (i < p.size() && !is_sep(p[i])) continue;
    std::string part = p.substr(0, i);
    // A drive prefix such as "C:" is not a folder to create.
    if (part.size() == 2 && part[1] == ':') continue;
    // A doubled separator yields a prefix that ends in one, such as "a/" from "a//b"; that folder
    // was handled a step earlier.
    if (!part.empty() && !is_sep(part.back())) platform_make_dir(part.c_str());
  }
}

int savestate_is_legacy_slot_name(const char* name) {
  if (!name || strncmp(name, "state_", 6) != 0) return 0;
  const char* p = name + 6;
  int hex = 0;
  while ((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'F') || (*p >= 'a' && *p <= 'f')) p++, hex++;
  // After the hex digits "_slot" must follow at once, so "state_BEEF_slot03.pst" matches while
  // "state_BEEF_disc2_slot03.pst" does not.
  if (hex < 1 || hex > 8 || strncmp(p, "_slot", 5) != 0) return 0;
  p += 5;
  // The first digit is tested before the second, so a name that ends here is not read past its
  // terminator.
  if (!(p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9')) return 0;
  return strcmp(p + 2, ".pst") == 0;
}

// May be called again: it rewrites every member except disc_suffix, which
// savestate_set_disc_suffix owns.
void savestate_configure(const char* base_dir, uint32_t bios_id, uint32_t entry_id, const char* bios_folder,
                         uint32_t builtin_bios_id) {
  s_cfg.bios_id = bios_id;
  s_cfg.entry_id = entry_id;
  s_cfg.configured = 1;
  s_cfg.state_dir[0] = s_cfg.base_dir[0] = s_cfg.bios_folder[0] = 0;
  s_cfg.builtin_bios_id = 0;
  // The system still counts as configured here; with an empty state_dir the slot names carry no
  // folder and are relative to the working directory.
  if (!base_dir || !base_dir[0]) return;
  // Without a BIOS folder the given folder is used directly, and neither the move nor the adoption
  // runs.
  if (!bios_folder || !bios_folder[0]) {
    snprintf(s_cfg.state_dir, sizeof s_cfg.state_dir, "%s", base_dir);
    savestate_mkdirs(s_cfg.state_dir);
    return;
  }
  snprintf(s_cfg.base_dir, sizeof s_cfg.base_dir, "%s", base_dir);
  // Trailing separators go, but a lone "/" is kept because the loop stops at one character.
  for (size_t n = strlen(s_cfg.base_dir); n > 1 && is_sep(s_cfg.base_dir[n - 1]); n--) s_cfg.base_dir[n - 1] = 0;
  snprintf(s_cfg.bios_folder, sizeof s_cfg.bios_folder, "%s", bios_folder);
  s_cfg.builtin_bios_id = builtin_bios_id;
  // Runs before the adoption below, so a file just moved into this BIOS's folder can get its disc
  // name in the same start.
  migrate_legacy_slots();
  const std::string joined = std::string(s_cfg.base_dir) + "/" + s_cfg.bios_folder;
  // A joined path that doesn't fit falls back to the base folder instead of being cut to some
  // other folder's name.
  snprintf(s_cfg.state_dir, sizeof s_cfg.state_dir, "%s",
           joined.size() < sizeof s_cfg.state_dir ? joined.c_str() : s_cfg.base_dir);
  savestate_mkdirs(s_cfg.state_dir);
  if (s_cfg.disc_suffix[0]) {
    std::vector<PlatformDirEntry> entries;
    platform_list_dir(s_cfg.state_dir, &entries);
    int legacy = 0;
    for (const PlatformDirEntry& e : entries) legacy += savestate_is_legacy_slot_name(e.name.c_str());
    if (legacy) {
      printf("veldrun: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in them says "
             "which disc they were taken on, so rename with the disc token to use one.\n",
             legacy, s_cfg.state_dir);
      fflush(stdout);
    }
  }
  adopt_unnamed_slots();
}

// The suffix is carried across the reset because it is set separately from the configuration; the
// identities lie outside s_cfg and are untouched.
void savestate_unconfigure() {
  char suffix[16];
  memcpy(suffix, s_cfg.disc_suffix, sizeof suffix);
  s_cfg = SavestateSlotConfig{};
  memcpy(s_cfg.disc_suffix, suffix, sizeof suffix);
}

void savestate_set_disc_suffix(int n) {
  if (n <= 0) s_cfg.disc_suffix[0] = 0;
  else snprintf(s_cfg.disc_suffix, sizeof s_cfg.disc_suffix, "_disc%d", n);
  s_disc_index = n > 0 && n < kDiscIds ? n : 0;
}

void savestate_set_disc_identity(int n, const char* identity) {
  if (n < 0 || n >= kDiscIds) {
    fprintf(stderr, "savestate: disc identity %d ignored (at most %d discs)\n", n, kDiscIds - 1);
    return;
  }
  char* out = s_disc_ids[n];
  size_t k = 0;
  // The result becomes part of a file name, so separators and spaces are replaced: "AB 12/3" is
  // kept as "AB_12_3". A null identity clears the entry.
  for (const char* p = identity ? identity : ""; *p && k + 1 < sizeof s_disc_ids[n]; p++) {
    const char c = *p;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.';
    out[k++] = keep ? c : '_';
  }
  out[k] = 0;
}

const char* savestate_disc_identity() { return s_disc_ids[s_disc_index]; }

int savestate_configured() { return s_cfg.configured; }
uint32_t savestate_bios_id() { return s_cfg.bios_id; }
uint32_t savestate_entry_id() { return s_cfg.entry_id; }
const char* savestate_state_dir() { return s_cfg.state_dir; }

int savestate_slot_path(int slot, char* buffer, size_t size) { return slot_name(slot, "pst", buffer, size); }
int savestate_thumb_path(int slot, char* buffer, size_t size) { return slot_name(slot, "thumb", buffer, size); }
int savestate_hdres_path(int slot, char* buffer, size_t size) { return slot_name(slot, "hdres", buffer, size); }

int savestate_slot_exists(int slot) {
  struct stat st;
  return slot_stat(slot, &st);
}

// On failure *when is left as it was; a null pointer just asks whether the slot exists.
int savestate_slot_mtime(int slot, time_t* when) {
  struct stat st;
  if (!slot_stat(slot, &st)) return 0;
  if (when) *when = st.st_mtime;
  return 1;
}

int savestate_write_slot(int slot, const uint8_t* data, size_t size) {
  if (!data || size == 0) return 0;
  char path[600];
  if (!savestate_slot_path(slot, path, sizeof path)) {
    fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n", slot,
            s_cfg.state_dir, s_cfg.configured);
    return 0;
  }
  // Created again at each write, in case the folder was removed after configuration.
  savestate_mkdirs(s_cfg.state_dir);
  char err[700];
  if (!platform_replace_file(path, data, size, err, sizeof err)) {
    fprintf(stderr, "savestate: write_slot('%s') failed: %s\n", path, err);
    return 0;
  }
  return 1;
}

