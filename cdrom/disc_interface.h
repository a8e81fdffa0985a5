// The CD-ROM controller's view of its disc. Every function takes the mounted
// image (null for an empty drive) and gives the mod plan's disc services the
// first word: appended sectors, a replacement table of contents and patches.
// The plain functions see the stock image plus appended sectors; the disc_toc_
// functions answer what the guest observes and honour a replacement table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct DiscImage;

DiscImage* disc_mount(const char* path);
void disc_unmount(DiscImage* disc);

int disc_read_user(DiscImage* disc, uint32_t lba, uint8_t* buffer, size_t length);  // 2048 bytes
int disc_read_raw(DiscImage* disc, uint32_t lba, uint8_t* buffer, size_t length);   // 2352 bytes
uint32_t disc_leadout(DiscImage* disc);
uint32_t disc_track_count(DiscImage* disc);
uint32_t disc_track_start(DiscImage* disc, uint32_t track);
uint32_t disc_track_pregap(DiscImage* disc, uint32_t track);

uint32_t disc_toc_track_count(DiscImage* disc);
uint32_t disc_toc_track_start(DiscImage* disc, uint32_t track);
uint32_t disc_toc_track_pregap(DiscImage* disc, uint32_t track);
int disc_toc_track_is_audio(DiscImage* disc, uint32_t track);
uint32_t disc_toc_leadout(DiscImage* disc);
int disc_toc_read_raw(DiscImage* disc, uint32_t lba, uint8_t* buffer, size_t length);

// The mod plan's disc services as this layer calls them (mods/mods.h names
// each one). Start-up installs the mod runtime's (app_install_machine_hooks);
// until then, and after null, a table without a plan. A test installs a table
// that plays a plan and puts back what disc_mod_source gave.
struct DiscModSource {
  int (*read_appended)(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
  int (*patch_sector)(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
  void (*patch_sector_apply)(uint32_t lba, int raw, uint8_t* buffer, uint32_t length);
  uint32_t (*appended_start_lba)();
  uint32_t (*leadout_lba)(uint32_t leadout);
  int (*track_count)();
  uint32_t (*track_start)(int track);
  int (*read_remapped)(uint32_t lba, uint8_t* buffer, uint32_t length, uint32_t* source_lba);
  const std::string& (*private_disc_path)();
  const std::string& (*stock_disc_path)();
  bool (*plan_rejected)();
  // The plan's name (part of a resident pack's identity) and its counters.
  const std::string& (*active_plan_name)();
  void (*counter_add)(const char* name, uint32_t amount);
};
void disc_set_mod_source(const DiscModSource* source);
const DiscModSource& disc_mod_source();
