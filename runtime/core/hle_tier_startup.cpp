/*
 * Gathers the tier's inputs into one request, lets hle_bios_tier_decide turn it into a decision,
 * and hands that decision to hle_bios_configure. With no active image both anchors count as absent
 * and the printed name is "?".
 */
#include <cstdio>
#include <cstring>

#include "runtime/core/bios_module.h"
#include "runtime/core/hle_tier.h"

HleTierDecision hle_tier_startup(const HleTierSettings* settings) {
  const BiosImageInfo* img = bios_active_image();
  const char* image_id = img && img->image_id ? img->image_id : "?";
  HleTierRequest req;
  memset(&req, 0, sizeof req);
  req.kernel_hle_requested = hle_env_override("PSX_BIOS_HLE", settings->bios_hle ? 1 : 0);
  req.keep_intro = hle_env_override("PSX_BIOS_HLE_KEEP_INTRO", settings->keep_intro ? 1 : 0);
  req.skip_requested = settings->fast_boot ? 1 : 0;
  req.has_deliver_event_anchor = img && img->deliver_event_ret != 0;
  req.has_shell_anchor = img && img->shell_entry_phys != 0;
  req.has_entry = settings->entry_pc != 0;
  HleTierDecision dec;
  hle_bios_tier_decide(&dec, &req);
  if (dec.kernel_hle_unavailable)
    printf("veldrun: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls stay LLE\n",
           image_id);
  if (dec.shell_skip_unavailable)
    printf("veldrun: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro\n", image_id);
  // Must come before the tier line below, which asks the tier for its name and skip state instead
  // of reading dec, so it reports what was configured.
  hle_bios_configure(dec.kernel_hle_on, dec.shell_skip_on);
  printf("veldrun: bios_backend=%s  bios_boot=%s  image=%s\n", hle_bios_tier_name(),
         hle_shell_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", image_id);
  fflush(stdout);
  return dec;
}
