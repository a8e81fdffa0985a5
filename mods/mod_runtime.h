// The mod runtime of the running game: the package manager, the active plan,
// the game's identity and the flags the emulation consults on hot paths.
// Main thread only.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include "mods/mod_plan.h"

struct CpuContext;

namespace VeldrunV4 {

// Mode 2 sector bodies (2336 bytes each) a plugin appended after the lead-out;
// the bytes belong to a resource of the active plan.
struct AppendedSectorRun {
  uint32_t first_lba = 0;
  uint32_t count = 0;
  const uint8_t* bodies = nullptr;
};

// One track of a replacement track list: raw 2352-byte sectors from a
// resource, or (data null) the stock image's sectors from source_lba on.
struct ExtraDiscRegion {
  uint32_t start_lba = 0;
  uint32_t count = 0;
  uint32_t source_lba = 0;
  const uint8_t* data = nullptr;
};

struct ModRuntimeState {
  std::vector<AppendedSectorRun> appended_sectors;
  std::vector<ExtraDiscRegion> extra_regions;
  uint32_t appended_first_lba = 0;  // 0: nothing appended
  bool disc_additions_open = false;  // only while the activate callbacks run
  ModPackageManager manager;
  ResolvedModPlan plan;
  std::map<uint64_t, std::vector<size_t>> raw_write_sectors;
  std::map<uint64_t, std::vector<size_t>> user_write_sectors;
  std::map<uint64_t, std::vector<size_t>> raw_overlay_sectors;
  std::map<uint64_t, std::vector<size_t>> user_overlay_sectors;
  std::string game_id;
  std::string error;
  std::string exe_fingerprint;
  std::string disc_fingerprint;
  std::filesystem::path disc_path;
  std::filesystem::path private_disc_path;
  uint32_t boot_pc = 0;  // 29-bit physical
  bool initialized = false;
  bool boot_writes_done = false;
  bool boot_rejected = false;  // the guard failed at the boot PC: this plan is never written
  bool disc_hooks_enabled = false;
  bool disc_plan_rejected = false;
  bool own_view = false;
  // The running plugin, the context given to its entry or PC hook (null for
  // callbacks and code hooks) and whether that hook took its function over.
  const ActivePlugin* current_plugin = nullptr;
  CpuContext* hook_cpu = nullptr;
  bool hook_handled = false;
};

ModRuntimeState& mod_runtime();

// Where packages get their default texture-pack folders; empty (the default)
// is the mods folder's texture-packs.
void mod_set_texture_packs_dir(const std::filesystem::path& dir);
// Resets the runtime and opens the mods folder; false with the reason when
// the catalog or the state file cannot be read (mods then stay off).
bool mod_runtime_init(const std::filesystem::path& mods_root, const std::string& game_id, uint32_t boot_pc,
                      const std::filesystem::path& exe_image, std::string* error);
// SHA-256 of an image's data file; an empty path gives an empty fingerprint.
bool mod_image_fingerprint(const std::filesystem::path& image, std::string& fingerprint, std::string* error);
const std::string& mod_active_plan_name();
ModPackageManager& mod_manager();

// Resolves the selection for the disc and installs the plan; false leaves the
// previous plan active with the reason in `error`.
bool mod_activate(const std::filesystem::path& disc, std::string* error, bool local);
bool mod_apply_plan(ResolvedModPlan plan, bool save_selection, bool check_netplay_media, std::string* error);

// The shell's title netplay profile lives outside the machine: start-up and
// the vanilla clear mark it inactive through this hook.
using ModProfileResetFn = void (*)();
void mod_set_profile_reset_hook(ModProfileResetFn fn);
void mod_profile_reset();
// Recomputes whether the boot-PC hook has work to do.
void mod_boot_writes_live_update();

// Netplay: the plan fingerprint a peer must match (empty: none expected),
// this machine's fingerprint of the selection (empty unless every resource is
// verified), the check activation makes, and the clear for a session without mods.
std::string& mod_netplay_plan_fingerprint();
void mod_set_netplay_plan_fingerprint(const std::string& text);
std::string mod_netplay_verified_content_fingerprint();
bool mod_netplay_check_plan_fingerprint(std::string* error);
bool mod_netplay_clear_for_vanilla(std::string* error);
void mod_set_netplay_package_mods(int value);
int mod_netplay_package_mods();

// Disc services: turned on once the disc to mount is chosen.
void mod_disc_hooks_enable();
// Empties the appended runs and extra regions of the running plan.
void mod_disc_additions_clear();
// Appends a track region behind the last one (the first starts at LBA 150);
// only while the activate callbacks run, at most 98 regions.
bool mod_disc_add_region(uint32_t count, uint32_t source_lba, const uint8_t* data, uint32_t* start_lba);

// Writes one main_exe write into guest RAM.
void mod_write_apply(const ModGuardedWrite& write);
// After a guard refusal: the line naming the package and feature the write is from.
void mod_guard_owner_note(const ModGuardedWrite& write);
// After a save state was loaded: the RAM writes again, then the plugins' restore callbacks.
void mod_reapply_after_savestate();

}  // namespace VeldrunV4
