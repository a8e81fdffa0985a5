/*
 * Brings up the CD-ROM for the chosen disc and then derives the dependent state from that disc and
 * the title's configuration. The drive is mounted first, because a failed mount ends the start
 * before the roster, routes, region or speed are touched. The disc's region then selects the video
 * standard, and the speed is set last, with a mod's policy overriding the title's.
 */
#include "app/device_start.h"

#include "app/mod_policies.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/disc_setup.h"
#include "app/video_pacing.h"
#include "cdrom/cdrom.h"
#include "cdrom/disc_identity.h"
#include "gpu/gpu.h"
#include "runtime/config/config_paths.h"
#include "runtime/config/disc_choice.h"
#include "runtime/config/game_config.h"
#include "runtime/core/boot_hooks.h"

// The comparison is exact and case-sensitive: "Instant", "8x" and an empty text all give 1.
int app_disc_speed_divisor(const std::string& s) {
  if (s == "instant") return 0;
  if (s == "4x") return 4;
  if (s == "2x") return 2;
  return 1;
}

const char* app_region_string(const std::string& region) {
  if (region == "PAL") return "SCEE";
  if (region == "NTSC-J") return "SCEI";
  if (region == "NTSC-U") return "SCEA";
  return nullptr;
}

int app_start_disc(const GameConfig& game, const std::string& disc, int disc_number) {
  // A null path starts the drive empty, which is a valid start; the mount test below therefore
  // applies only when a disc was chosen.
  cdrom_init(disc.empty() ? nullptr : disc.c_str());
  if (!disc.empty() && !cdrom_has_disc()) {
    std::string text =
        "The disc image was found and verified, but the CD-ROM drive could not mount it, so the game would boot "
        "with an empty drive.\n\nSelected:\n" +
        disc +
        "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin directly "
        "also works.";
    app_message_box(kMessageBoxWarning, "Disc Could Not Be Mounted", text.c_str());
    return 0;
  }

  // Multi-disc titles: the CD-ROM can swap to any disc of the list.
  if (game.disc_paths.size() >= 2) {
    // Two parallel lists: the original paths serve to find the chosen disc, the mount paths go to
    // the drive.
    std::vector<std::string> list, mounts;
    for (const auto& p : game.disc_paths) {
      list.push_back(p.string());
      mounts.push_back(config_choose_disc_mount_path(p.string()));
    }
    std::vector<const char*> ptrs;
    // The pointers are collected only once mounts is complete, because a growing vector could move
    // its strings and leave them dangling.
    for (const auto& m : mounts) ptrs.push_back(m.c_str());
    int index = disc.empty() ? -1 : config_find_disc_in_list(list, disc);
    // The roster position counts from 1. If the disc is third in the list, index is 2 and 3 is
    // passed; if it is not found, the number from the settings is used.
    cdrom_set_disc_roster(ptrs.data(), (int)ptrs.size(), index >= 0 ? index + 1 : disc_number);
  }

  for (const WarmCdRoute& r : game.settings.warm_cd_routes) {
    std::vector<int32_t> lbas(r.lbas.begin(), r.lbas.end());
    cdrom_warm_route_add((int32_t)r.arm_lba, lbas.data(), (int32_t)lbas.size(), (int32_t)r.instant_max_per_frame);
    printf("veldrun: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n", (int)r.arm_lba, lbas.size(),
           (int)r.instant_max_per_frame);
  }

  // The disc's region decides the console's video standard.
  int pal = 0;
  if (!disc.empty()) {
    DiscInspection d = disc_inspect_image(disc, "", 0, false, false, nullptr);
    // An unrecognised region leaves the drive's region alone and pal at 0. "NTSC-J" sets SCEI and
    // also keeps pal at 0.
    if (const char* region = app_region_string(d.region)) {
      cdrom_set_region(region);
      pal = d.region == "PAL";
    }
    if (!d.region.empty()) printf("veldrun: disc region %s (serial %s)\n", d.region.c_str(), d.serial.c_str());
  }
  // Also runs with an empty drive, so the standard is then explicitly set to non-PAL.
  gpu_set_pal(pal);
  app_apply_video_standard_pacing();

  // CD speed, applied once the BIOS has booted.
  int divisor = app_disc_speed_divisor(game.settings.has_disc_speed ? game.settings.disc_speed : "");
  cdrom_set_speed_divisor(divisor);
  if (game.settings.has_instant_max_per_frame && game.settings.instant_max_per_frame > 0)
    cdrom_set_instant_max_per_frame(game.settings.instant_max_per_frame);
  // A mod's disc speed wins over the title's.
  if (g_mod_policies.disc_divisor >= 0) {
    divisor = g_mod_policies.disc_divisor;
    cdrom_set_speed_divisor(divisor);
    if (divisor == 0) cdrom_set_instant_max_per_frame(g_mod_policies.disc_instant_budget);
  }
  if (divisor != 1)
    printf("veldrun: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
           (int)cdrom_instant_max_per_frame());

  // An entry address of 0 means that there is none, and no trigger is set.
  if (game.entry_pc) boot_state_trigger_set(game.entry_pc);
  return 1;
}
