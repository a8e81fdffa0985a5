// The BIOS module registry: the compiled-in module and modules built from a
// player's own BIOS image, the build profiles, the module cache beside the
// executable, the external build script and the strict loader for built
// modules.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/core/bios_module.h"

constexpr int kBiosModuleMax = 8;
constexpr uint32_t kBiosModuleAbi = 0x20002;
constexpr uint32_t kCodegenHash = 0x0BEA7895;
constexpr int kBiosModuleFormat = 2;
constexpr int kBiosModuleFlavor = 2;
constexpr uint32_t kBiosImageBytes = 0x80000;
// A build that takes longer than this is stopped instead of hanging start-up
// (the script normally needs well under a minute).
constexpr uint32_t kBiosBuildTimeoutMs = 10 * 60 * 1000;

// The compiled-in module, when this build has one: the built-in BIOS unit
// hands its descriptor over while the program starts (a build without that
// unit has no compiled-in module). The descriptor is asked for and registered
// at once, ahead of any other module.
typedef const BiosModuleDescriptor* (*BiosBuiltinFn)();
void bios_module_provide_builtin(BiosBuiltinFn get);

// Registry.
int bios_module_register(const BiosModuleDescriptor* desc);
int bios_module_count();
const BiosModuleDescriptor* bios_module_get(int index);  // registry order
const BiosModuleDescriptor* bios_module_find(const char* image_id);
const BiosModuleDescriptor* bios_module_bundled();
int bios_module_has_loaded();
// Registers the compiled-in module (once); every registry operation does this first.
void bios_module_seed();

// Build profiles.
struct BiosProfile;
const char* bios_model_name(uint32_t crc, uint64_t size);
// Reads a whole BIOS file; 0 when it cannot be read or is empty or above 8 MiB.
int bios_file_crc(const char* path, uint32_t* crc, uint64_t* len);

struct BiosToolchain {
  char root[1024];
  char python[1100];
  char script[1100];
  char bios_exe[1100];  // the translator the script runs
  char tcc[1100];
  char gcc[1100];
  int tcc_ok;
  int use_gcc;
};

int bios_module_cache_path(const char* exe_dir, const char* profile_id, uint32_t crc, char* out,
                           size_t len);
int bios_module_cached(const char* bios_path, const char* exe_dir);
int bios_module_find_toolchain(const char* exe_dir, BiosToolchain* tc);
int bios_module_builder_available(const char* exe_dir);
const BiosModuleDescriptor* bios_module_obtain(const char* bios_path, const char* exe_dir,
                                               int build_allowed, char* err, size_t len);
const BiosModuleDescriptor* bios_module_load_dll(const char* path, char* err, size_t len);
int bios_module_build(const BiosToolchain* tc, const char* bios_path, const char* profile_id,
                      const char* out_path, char* err, size_t len);

typedef void (*BiosBuildProgressFn)(void* user, float fraction, const char* text);
void bios_module_set_progress_callback(BiosBuildProgressFn fn, void* user);
// One builder output line: returns the fraction it stands for (-1 for none)
// and, with a receiver installed, reports it.
float bios_module_progress_line(const char* line);

void bios_module_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The callback record handed to a module's init export (192 bytes).
struct BiosModuleHooks {
  uint64_t size;
  void* exc_overflow;
  void* exc_break;
  void* exc_address_error;
  void* exc_return_check;
  void* dispatch_host;
  void* bus_must_interpret;
  void* bus_text_native_ok;
  void* bus_kbless_check;
  void* dispatch_game_in_text;
  void* boot_state_captured;
  void* cpu_fn_entry_hook;
  void* dbg_func_enter_hook;
  void* dbg_module_aux_hook;
  void* dispatch_segment_miss_note;
  void* hle_dispatch_hook;  // address of the cell holding the current hook
  void* dispatch_depth;
  void* static_hits;
  void* current_func;
  void* bail_flattened;
  void* ram_mask;
  void* frame_counter;
  void* plugin_pc_hooks_active;
  void* plugin_dispatch_pc_hooks;
};
static_assert(sizeof(BiosModuleHooks) == 192);
void bios_module_hooks_fill(BiosModuleHooks* hooks);

// Tests: forget every registered module (the compiled-in one is seeded again),
// and shorten the builder's time limit.
void bios_module_registry_reset();
void bios_module_set_build_timeout_ms(uint32_t ms);
// Tests: one extra build profile, for an image standing in for a player's own
// (nullptr id removes it).
void bios_module_set_test_profile(const char* id, const char* name, uint32_t crc);
