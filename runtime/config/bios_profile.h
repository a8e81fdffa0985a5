// The BIOS profile file: a TOML description of one BIOS image for the
// ahead-of-time recompiler (image, load address, vector tables, ROM-to-RAM
// copies, kernel install slots, HLE anchors). It follows game.toml's rules
// for [program] and [recompiler]. The running program takes the same facts
// from the compiled BIOS modules; this reader validates the builder's input.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct BiosVectorEntry {
  uint32_t ram_addr = 0;
  uint32_t index_reg = 0;
  uint32_t table_rom_addr = 0;
  uint32_t table_count = 0;
  uint32_t table_ram_addr = 0;
};

struct BiosAliasEntry {
  uint32_t ram_addr = 0;
  uint32_t target_key = 0;
};

struct BiosAddressCopy {
  std::string name;
  uint32_t rom_lo = 0;
  uint32_t rom_hi = 0;
  uint32_t ram_lo = 0;
  uint32_t runtime_base = 0;
  bool dispatch_ram = false;  // "ram" true, "rom" false
  bool kernel_bless = false;
};

enum BiosSlotResume : uint32_t { kSlotResumeJalr = 0, kSlotResumeFallthrough = 1, kSlotResumeNone = 2 };

struct BiosInstallSlot {
  uint32_t ram_addr = 0;
  uint32_t len = 16;
  uint32_t resume = kSlotResumeJalr;
};

struct BiosProfileConfig {
  std::filesystem::path config_path;
  std::filesystem::path root_dir;
  std::string name;
  std::string id;
  std::filesystem::path image_path;
  uint32_t load_address = 0;
  uint32_t entry_pc = 0;
  uint32_t text_size = 0;
  std::string image_sha256;
  bool redistributable = false;
  std::filesystem::path seeds_path;
  std::filesystem::path out_dir;
  bool strict = true;
  std::string out_stem;
  std::vector<BiosVectorEntry> bios_vectors;
  std::vector<BiosAliasEntry> bios_aliases;
  std::vector<BiosAddressCopy> address_copies;
  std::vector<BiosInstallSlot> install_slots;
  uint32_t shell_entry_phys = 0;
  uint32_t deliver_event_ret = 0;
};

// Reads and checks a profile. Throws std::runtime_error with a fixed message,
// or the TOML library's error for a missing key or a wrong type.
BiosProfileConfig bios_profile_load(const std::string& path);
