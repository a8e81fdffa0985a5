// Mod runtime: start-up, activation of a plan, and the guest RAM writes made
// at the boot PC (all of them or none) and again after a save-state load.
#include "mods/mod_runtime.h"

#include <cctype>
#include <cstdio>
#include <unordered_map>

#include "app/host_hooks.h"
#include "cdrom/cue_sheet.h"
#include "cdrom/disc_image.h"
#include "cdrom/disc_mount.h"
#include "mods/mod_derived.h"
#include "mods/mod_prepare.h"
#include "mods/mod_catalog.h"
#include "mods/mod_selection.h"
#include "mods/mod_state.h"
#include "mods/mods.h"
#include "mods/plugin_dispatch.h"
#include "mods/plugin_host_api.h"
#include "mods/plugin_registry.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/config/hash.h"


namespace VeldrunV4 {

// Holds the single ModRuntimeState and moves it from start-up through activation to the patches in
// guest memory. mod_runtime_init drops the old state and loads the catalog and selections;
// mod_activate then prepares media, resolves a plan and passes it to mod_apply_plan, which
// installs it and indexes its disc sectors. mod_apply_boot_writes patches RAM once at the boot PC,
// and mod_reapply_after_savestate repeats the patches after a load. These two share
// boot_writes_done and boot_rejected, and mod_boot_writes_live must be refreshed whenever the
// state it is derived from changes.
ModRuntimeState& mod_runtime() {
  static ModRuntimeState state;
  return state;
}

// The boot-PC hook is worth calling only while a plan with writes waits for it.
void mod_boot_writes_live_update() {
  const ModRuntimeState& s = mod_runtime();
  // Writes of every target count here, so a plan with disc writes alone also keeps the hook live
  // until the boot PC is reached.
  mod_boot_writes_live = s.initialized && !s.boot_writes_done && s.plan.ok && !s.plan.writes.empty();
}

// A .chd is hashed over its decoded raw sectors, other images over the bytes of their data file.
// An empty path succeeds with an empty fingerprint, which targets_image accepts only for targets
// that name no hash. On failure the fingerprint is left empty as well.
bool mod_image_fingerprint(const std::filesystem::path& image, std::string& fingerprint, std::string* error) {
  fingerprint.clear();
  if (image.empty()) return true;
  const DiscMountChoice choice = disc_choose_mount_path(image.string());
  const std::string mount = choice.mount_path.empty() ? image.string() : choice.mount_path;
  uint8_t digest[32];
  if (path_has_extension(mount, ".chd")) {
    // Decoded sectors, so the compression of the file plays no part.
    DiscImage disc;
    disc_image_init(&disc);
    const bool opened = disc_image_open(&disc, mount.c_str());
    bool ok = opened;
    Sha256Context ctx;
    sha256_init(&ctx);
    uint8_t sector[2352];
    // The end is 0 when opening failed, so the loop is skipped and ok still carries the failure.
    // One unreadable sector ends the loop, because a digest over part of the disc would identify
    // nothing.
    for (uint32_t lba = 0, end = opened ? disc_image_leadout(&disc) : 0; ok && lba < end; ++lba) {
      ok = disc_image_read_raw(&disc, lba, sector);
      if (ok) sha256_update(&ctx, sector, sizeof sector);
    }
    disc_image_destroy(&disc);
    if (!ok) {
      if (error) *error = (opened ? "cannot finish decoding image fingerprint: " : "cannot decode image fingerprint: ") + mount;
      return false;
    }
    sha256_final(&ctx, digest);
    fingerprint = mod_digest_hex(digest);
    return true;
  }
  const std::string data = choice.data_path.empty() ? image.string() : choice.data_path;
  const int rc = file_sha256(data.c_str(), digest);
  if (rc != 0) {
    if (error) *error = (rc == 1 ? "cannot fingerprint image: " : "cannot finish fingerprinting image: ") + data;
    return false;
  }
  fingerprint = mod_digest_hex(digest);
  return true;
}

static std::filesystem::path s_texture_packs_dir;
void mod_set_texture_packs_dir(const std::filesystem::path& dir) { s_texture_packs_dir = dir; }

// Packages that declare the HD-texture plugin get a pack folder of their own
// under mods/texture-packs/<game> (an installed program's data folder instead)
// unless the player chose one. The choice is made in memory only; it reaches
// state.toml with the next local activation.
static void provide_texture_pack_folders(ModRuntimeState& s) {
  std::string folder;
  // The cast is needed because isalnum is undefined for negative char values, and the limit of 128
  // keeps letters of the current locale out of the name. "AB 1.2" becomes "AB_1_2", and dots or
  // slashes cannot form a path.
  for (char c : s.game_id) folder += (isalnum((unsigned char)c) || c == '-' || c == '_') && (unsigned char)c < 128 ? c : '_';
  if (folder.empty()) folder = "game";
  for (const auto& [id, versions] : s.manager.catalog) {
    const ModPackage* p = mod_manager_selected_package(s.manager, id);
    if (!p) continue;
    bool targeted = false;
    for (const ModTarget& t : p->targets) targeted = targeted || t.game_id == s.game_id || t.game_id == "*";
    if (!targeted) continue;
    for (const ModPlugin& plugin : p->plugins) {
      if (plugin.id != "psx.hd-textures") continue;
      if (!mod_selected_resource_path(s.manager, id, plugin.feature, "pack").empty()) continue;
      bool has_folder = false;
      for (const ModResource& r : p->resources)
        if (r.feature == plugin.feature && r.id == "pack") {
          has_folder = r.format == "folder" || r.format == "directory";
          break;
        }
      // Only a resource called "pack" that is declared as a folder is provided for; one that
      // expects a file is left for the player to select.
      if (!has_folder) continue;
      std::error_code ec;
      // The path is made absolute because it is stored in the selection, where a relative one
      // would change meaning with the working directory. The three calls share ec, and each later
      // one runs only while it is clear, since a successful call would reset an earlier error.
      const std::filesystem::path root = std::filesystem::absolute(
          (s_texture_packs_dir.empty() ? s.manager.root / "texture-packs" : s_texture_packs_dir) / folder, ec);
      if (!ec) std::filesystem::create_directories(root / "replacements", ec);
      if (!ec) std::filesystem::create_directories(root / "dumps", ec);
      std::string error;
      // A folder that cannot be made or selected is only reported on stderr; start-up goes on
      // without it.
      if (ec) {
        fprintf(stderr, "veldrun: texture pack folder: %s\n", ec.message().c_str());
      } else if (!mod_select_feature_resource(s.manager, id, plugin.feature, "pack", root, &error)) {
        fprintf(stderr, "veldrun: texture pack folder: %s\n", error.c_str());
      }
    }
  }
}

static ModProfileResetFn s_profile_reset = nullptr;
void mod_set_profile_reset_hook(ModProfileResetFn fn) { s_profile_reset = fn; }
void mod_profile_reset() {
  if (s_profile_reset) s_profile_reset();
}

// The reference is writable. mod_runtime_init empties the text through it, so a value stored
// before start-up does not survive.
std::string& mod_netplay_plan_fingerprint() {
  static std::string text;
  return text;
}

// Can be called again, for instance for another game: everything from the previous run is dropped
// before anything new is loaded. If the scan or the state load fails, initialized stays false, and
// mod_activate then succeeds without doing anything.
bool mod_runtime_init(const std::filesystem::path& mods_root, const std::string& game_id, uint32_t boot_pc,
                      const std::filesystem::path& exe_image, std::string* error) {
  mod_profile_reset();
  ModRuntimeState& s = mod_runtime();
  mod_netplay_plan_fingerprint().clear();
  mod_manager_set_root(s.manager, {});
  mod_disc_additions_clear();
  s.disc_additions_open = false;
  s.plan = ResolvedModPlan{};
  s.raw_write_sectors.clear();
  s.user_write_sectors.clear();
  s.raw_overlay_sectors.clear();
  s.user_overlay_sectors.clear();
  s.game_id.clear();
  s.error.clear();
  s.exe_fingerprint.clear();
  s.disc_fingerprint.clear();
  s.disc_path.clear();
  s.private_disc_path.clear();
  s.boot_pc = 0;
  s.initialized = s.boot_writes_done = s.boot_rejected = s.disc_hooks_enabled = s.disc_plan_rejected = false;
  plugin_hook_tables_clear();  // its rows point into the plan just dropped
  mod_boot_writes_live_update();

  mod_manager_set_root(s.manager, mods_root);
  s.game_id = game_id;
  // The mask drops the segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
  // mod_apply_boot_writes masks the running PC in the same way before comparing.
  s.boot_pc = boot_pc & 0x1FFFFFFF;
  if (!mod_catalog_scan(s.manager, &s.error) || !mod_state_load(s.manager, &s.error)) {
    if (error) *error = s.error;
    return false;
  }
  for (const std::string& line : s.manager.scan_messages)
    fprintf(stderr, "veldrun: mod manifest ignored: %s\n", line.c_str());
  for (const std::string& id : mod_inactive_selections(s.manager))
    printf("veldrun: mod selection kept but inactive: %s is not in this build's mod catalog\n", id.c_str());
  // Has to follow the catalog scan and the state load, as it needs the selected packages and must
  // see a folder the player has already chosen.
  provide_texture_pack_folders(s);
  // An executable that cannot be hashed does not stop start-up. Its fingerprint stays empty, so
  // only targets without an executable hash can match, and the error is cleared because nothing is
  // refused yet.
  if (!mod_image_fingerprint(exe_image, s.exe_fingerprint, &s.error)) {
    s.exe_fingerprint.clear();
    s.error.clear();
  }
  s.initialized = true;
  return true;
}

const std::string& mod_active_plan_name() { return mod_runtime().plan.fingerprint; }
ModPackageManager& mod_manager() { return mod_runtime().manager; }

// One launch-timing phase, closed with its outcome.
namespace {
// The record begins on construction and is marked only by close; there is no destructor to do it,
// so each path that should be timed has to call close. It returns its argument, which lets it wrap
// a return value or a condition.
struct Phase {
  LaunchTimingRecord rec{};
  explicit Phase(uint32_t stage) { app_phase_begin(&rec, stage); }
  bool close(bool ok) {
    rec.ok = ok ? 1 : 0;
    app_phase_mark(&rec);
    return ok;
  }
};
// Stages 4 and 5 are begun in mod_prepare.cpp, so those numbers are taken.
enum : uint32_t {
  kPhaseCommit = 2,
  kPhaseDiscHash = 3,
  kPhaseResolve = 6,
  kPhaseOverlayVerify = 7,
  kPhaseDerivedDisc = 8,
  kPhaseSaveState = 9,
  kPhaseBuildDiscIndex = 10,
};
}  // namespace

bool mod_activate(const std::filesystem::path& disc, std::string* error, bool local) {
  Phase commit(kPhaseCommit);
  ModRuntimeState& s = mod_runtime();
  s.own_view = false;
  if (!s.initialized) return commit.close(true);
  // Hashing reads the whole image, so it is repeated only when the path differs from the last one;
  // mod_runtime_init clears the stored path. A failed hash is not an error here but leaves an
  // empty fingerprint, which targets with a disc hash will not match.
  if (disc != s.disc_path) {
    Phase hash(kPhaseDiscHash);
    if (!disc.empty()) mod_counter_add("startup.disc_hash", 1);
    std::string fingerprint, ignored;
    hash.close(mod_image_fingerprint(disc, fingerprint, &ignored));
    s.disc_path = disc;
    s.disc_fingerprint = fingerprint;
  }
  // Preparation comes before resolving because it records its outputs as selected resources, which
  // the resolution then looks up and verifies. That is also why resolve is told not to skip
  // prepared resources.
  if (!mod_prepare_resources(disc, error)) return commit.close(false);
  Phase resolving(kPhaseResolve);
  ResolvedModPlan plan = s.manager.resolve(s.game_id, s.exe_fingerprint, s.disc_fingerprint, false);
  resolving.close(plan.ok);
  // A local activation saves the selection; any other leaves the saved state alone and has its
  // media checked for netplay instead.
  return commit.close(mod_apply_plan(std::move(plan), local, !local, error));
}

// The message is taken by value, so s.error itself can be passed in, and it is copied to the
// runtime before being moved to the caller. The constant false lets callers return the call
// directly.
static bool fail(std::string message, std::string* error) {
  mod_runtime().error = message;
  if (error) *error = std::move(message);
  return false;
}

// The steps that can fail come before the first change to s.plan, so after a false return the
// previous plan and its sector indexes are still in place. Saving is the last of them, which keeps
// a selection whose plan failed a check out of the saved state.
bool mod_apply_plan(ResolvedModPlan plan, bool save_selection, bool check_netplay_media, std::string* error) {
  ModRuntimeState& s = mod_runtime();
  for (const ModImplicitActivation& a : plan.implicit_activations)
    printf("veldrun: mod feature %s/%s activated implicitly (required by %s/%s)\n", a.package.c_str(),
           a.feature.c_str(), a.by_package.c_str(), a.by_feature.c_str());
  if (!plan.ok) {
    std::string joined;
    for (size_t i = 0; i < plan.messages.size(); ++i) joined += (i ? "\n" : "") + plan.messages[i];
    return fail(joined, error);
  }
  // Each resource needs verified media and a full SHA-256, which is 64 hexadecimal digits; one
  // without a hash passes in local play but is refused here.
  if (check_netplay_media)
    for (const ModResolvedResource& r : plan.resources)
      if (!r.media || r.sha256.size() != 64)
        return fail(r.package + "/" + r.feature + ": netplay requires a verified size and SHA-256 for resource " +
                        r.resource,
                    error);
  if (check_netplay_media && !mod_netplay_check_plan_fingerprint(&s.error)) return fail(s.error, error);
  {
    Phase verify(kPhaseOverlayVerify);
    for (const ModDiscOverlay& o : plan.overlays) {
      // An overlay without an expected hash makes no demand on the stock data. For the others the
      // stock range must hash to the declared value, or the plan is refused before anything is
      // replaced.
      if (o.expected_sha256.empty()) continue;
      std::string digest, why;
      if (!mod_overlay_stock_sha256(o, digest, why)) return verify.close(fail(why, error));
      if (digest != o.expected_sha256)
        return verify.close(fail(o.package + "/" + o.feature + ": stock overlay range checksum failed", error));
    }
    verify.close(true);
  }
  std::filesystem::path derived;
  {
    Phase step(kPhaseDerivedDisc);
    if (!step.close(mod_derived_disc_step(plan, derived))) return fail(s.error, error);
  }
  if (save_selection) {
    Phase save(kPhaseSaveState);
    if (!save.close(mod_state_save(s.manager, &s.error))) return fail(s.error, error);
  }

  plugin_hook_tables_clear();  // its rows point into the plan being replaced
  mod_disc_additions_clear();
  s.plan = std::move(plan);
  Phase indexing(kPhaseBuildDiscIndex);
  s.raw_write_sectors.clear();
  s.user_write_sectors.clear();
  s.raw_overlay_sectors.clear();
  s.user_overlay_sectors.clear();
  for (size_t i = 0; i < s.plan.writes.size(); ++i) {
    const ModGuardedWrite& w = s.plan.writes[i];
    // The index stores positions in s.plan.writes, so that vector must not be reordered while the
    // index is in use. Address 5000 gives raw sector 5000 / 2352 = 2, and the same address in user
    // data also gives 5000 / 2048 = 2. Writes to the executable in RAM are not indexed.
    if (w.target == kModTargetDiscRaw) s.raw_write_sectors[uint64_t(w.address) / 2352].push_back(i);
    if (w.target == kModTargetDiscUser) s.user_write_sectors[uint64_t(w.address) / 2048].push_back(i);
  }
  for (size_t i = 0; i < s.plan.overlays.size(); ++i) {
    const ModDiscOverlay& o = s.plan.overlays[i];
    // An empty payload has no last byte: at offset 0 the subtraction below would wrap around and
    // the loop would run over a huge range of sectors.
    if (o.payload.empty()) continue;
    const uint64_t size = o.target == kModTargetDiscRaw ? 2352 : 2048;
    auto& index = o.target == kModTargetDiscRaw ? s.raw_overlay_sectors : s.user_overlay_sectors;
    // An overlay is listed under each sector it touches. 100 bytes at offset 2000 of the user data
    // end at byte 2099, so the loop runs from 2000 / 2048 = 0 to 2099 / 2048 = 1.
    for (uint64_t sec = uint64_t(o.offset) / size; sec <= (uint64_t(o.offset) + o.payload.size() - 1) / size; ++sec)
      index[sec].push_back(i);
  }
  indexing.close(true);
  s.private_disc_path = derived;
  s.disc_plan_rejected = false;  // the new plan's disc side starts unrejected
  // The new plan has not touched RAM yet, so it waits for the boot PC again and a rejection of the
  // previous plan no longer counts.
  s.boot_writes_done = s.boot_rejected = false;
  s.error.clear();
  mod_boot_writes_live_update();
  return true;
}

// Guest RAM byte without device side effects; false outside RAM.
static bool ram_byte(uint32_t address, uint8_t* out) {
  uint32_t word = 0;
  // The aligned word is read and the byte taken from it in little-endian order: for 0x80010006 the
  // word at 0x80010004 is shifted right by 16. Physical addresses from 0x800000 up are refused
  // even if the bus can peek at them.
  if (!bus_peek32(address & ~3u, &word) || ((address & 0x1FFFFFFF) >= 0x800000)) return false;
  *out = uint8_t(word >> (8 * (address & 3)));
  return true;
}

void mod_guard_owner_note(const ModGuardedWrite& write) {
  fprintf(stderr, "veldrun: the failed guard belongs to package %s, feature %s\n",
          write.package.empty() ? "(unnamed)" : write.package.c_str(), write.feature.empty() ? "(none)" : write.feature.c_str());
}

// Checks no guard itself; both callers deal with that first. With pieces only those ranges are
// written, so the bytes between them keep their present value, and without pieces the whole
// replacement goes in. Each range is reported to the bus by its physical address.
void mod_write_apply(const ModGuardedWrite& write) {
  const uint32_t base = (uint32_t)write.address;
  if (write.pieces.empty()) {
    for (size_t i = 0; i < write.replace.size(); ++i) bus_host_write8(base + (uint32_t)i, write.replace[i]);
    bus_note_ram_write(base & 0x1FFFFFFF, (uint32_t)write.replace.size());
    return;
  }
  for (const ModWritePiece& p : write.pieces) {
    const uint32_t at = base + (uint32_t)p.offset;
    for (size_t j = 0; j < p.bytes.size(); ++j) bus_host_write8(at + (uint32_t)j, p.bytes[j]);
    bus_note_ram_write(at & 0x1FFFFFFF, (uint32_t)p.bytes.size());
  }
}

}  // namespace VeldrunV4

using namespace VeldrunV4;

void mod_apply_boot_writes(uint32_t pc) {
  ModRuntimeState& s = mod_runtime();
  if (!s.initialized || s.boot_writes_done || (pc & 0x1FFFFFFF) != s.boot_pc) return;
  // Set before the guards are tested, so that a rejected plan is not tried again if execution
  // passes the boot PC a second time.
  s.boot_writes_done = true;
  mod_boot_writes_live_update();
  // The guards of all executable writes are tested before the first byte is changed. Testing and
  // writing in one loop could leave RAM half patched when a later guard fails.
  for (const ModGuardedWrite& w : s.plan.writes) {
    if (w.target != kModTargetMainExe) continue;
    for (size_t i = 0; i < w.expected.size(); ++i) {
      const uint32_t at = (uint32_t)w.address + (uint32_t)i;
      uint8_t have = 0;
      if (!ram_byte(at, &have) || have != w.expected[i]) {
        fprintf(stderr, "veldrun: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                s.plan.fingerprint.c_str(), at);
        mod_guard_owner_note(w);
        // This also stops mod_reapply_after_savestate, which would otherwise go on to patch the
        // game after a load.
        s.boot_rejected = true;
        return;
      }
    }
  }
  if (s.plan.writes.empty()) return;
  for (const ModGuardedWrite& w : s.plan.writes)
    if (w.target == kModTargetMainExe) mod_write_apply(w);
  printf("veldrun: applied mod plan %s\n", s.plan.fingerprint.c_str());
  fflush(stdout);
}

namespace VeldrunV4 {

void mod_reapply_after_savestate() {
  ModRuntimeState& s = mod_runtime();
  if (!s.initialized || !s.plan.ok || s.own_view || s.boot_rejected) return;
  // Guards are tested only if the boot writes have not been made in this session, as when a state
  // is loaded before the boot PC is reached. Otherwise they have already passed and the writes are
  // simply repeated.
  if (!s.boot_writes_done) {
    // Memory saved after the boot writes already holds the patched bytes:
    // accept, per byte, the stock value or exactly the value the plan writes.
    std::unordered_map<uint32_t, uint8_t> patched;
    // The map is filled from all writes before any guard is tested, because one write may have
    // changed a byte that another one guards. Where writes overlap, the later one wins, as it does
    // when they are applied in this order.
    for (const ModGuardedWrite& w : s.plan.writes) {
      if (w.target != kModTargetMainExe) continue;
      const uint32_t base = (uint32_t)w.address;
      if (w.pieces.empty())
        for (size_t i = 0; i < w.replace.size(); ++i) patched[base + (uint32_t)i] = w.replace[i];
      for (const ModWritePiece& p : w.pieces)
        for (size_t j = 0; j < p.bytes.size(); ++j) patched[base + (uint32_t)p.offset + (uint32_t)j] = p.bytes[j];
    }
    for (const ModGuardedWrite& w : s.plan.writes) {
      if (w.target != kModTargetMainExe) continue;
      for (size_t i = 0; i < w.expected.size(); ++i) {
        const uint32_t at = (uint32_t)w.address + (uint32_t)i;
        uint8_t have = 0;
        const bool readable = ram_byte(at, &have);
        auto it = patched.find(at);
        // With stock value 0x10 and planned value 0x20, a byte holding 0x10 or 0x20 passes and
        // 0x30 rejects the plan. A guarded byte that the plan does not change must still hold its
        // stock value.
        if (!readable || (have != w.expected[i] && (it == patched.end() || it->second != have))) {
          fprintf(stderr, "veldrun: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard failed)\n",
                  s.plan.fingerprint.c_str(), at);
          mod_guard_owner_note(w);
          // boot_writes_done stays false and boot_rejected is not set, so the plan can still be
          // applied at the boot PC or tried again after another load.
          return;
        }
      }
    }
  }
  bool wrote = false;
  for (const ModGuardedWrite& w : s.plan.writes)
    if (w.target == kModTargetMainExe) {
      mod_write_apply(w);
      wrote = true;
    }
  // The boot hook must not patch again: its guards expect stock bytes, which the writes above have
  // just replaced.
  s.boot_writes_done = true;
  mod_boot_writes_live_update();
  // Plugins are told of the restore even when the plan has no executable writes, and only after
  // RAM has been patched. current_plugin is set just for the length of each call, so it does not
  // point at a plugin once the loop is over.
  for (const ActivePlugin& p : s.plan.plugins) {
    s.current_plugin = &p;
    plugin_call_restore(p);
    s.current_plugin = nullptr;
  }
  if (wrote) printf("veldrun: reapplied mod plan %s after savestate restore\n", s.plan.fingerprint.c_str());
}

}  // namespace VeldrunV4
