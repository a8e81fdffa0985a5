/*
 * Puts a replaceable table of mod callbacks in front of a mounted DiscImage. Plain sector reads
 * share one helper: the table may supply an appended sector, otherwise the image is read, and the
 * patch callback then gets the buffer either way. The disc_toc_ functions go by the table's
 * track_count: above zero the table decides the answer, otherwise the image and the appended
 * sectors do. The table pointer belongs to no particular disc, so installing another one changes
 * the answers for discs already mounted.
 */
#include "cdrom/disc_interface.h"

#include <new>
#include <string>

#include "cdrom/disc_image.h"

// Until start-up installs the mod runtime's table (app/machine_wiring.cpp):
// no plan, so nothing appended, patched or remapped.
static const std::string& no_path() {
  // The table hands out strings by reference, so the empty one has to outlive the call.
  static const std::string empty;
  return empty;
}
static const DiscModSource kNoMods = {
    [](uint32_t, int, uint8_t*, uint32_t) { return 0; },
    [](uint32_t, int, uint8_t*, uint32_t) { return 0; },
    [](uint32_t, int, uint8_t*, uint32_t) {},
    []() -> uint32_t { return 0; },
    [](uint32_t leadout) { return leadout; },
    []() { return 0; },
    [](int) -> uint32_t { return 0; },
    [](uint32_t, uint8_t*, uint32_t, uint32_t*) { return 0; },
    no_path,
    no_path,
    []() { return false; },
    no_path,
    [](const char*, uint32_t) {},
};
static const DiscModSource* s_mods = &kNoMods;

// Only the address is kept, so the table must stay alive for as long as it is installed.
void disc_set_mod_source(const DiscModSource* source) { s_mods = source ? source : &kNoMods; }
const DiscModSource& disc_mod_source() { return *s_mods; }

// The caller owns the result and gives it back to disc_unmount. Null covers both a failed
// allocation and an image that does not open.
DiscImage* disc_mount(const char* path) {
  DiscImage* disc = new (std::nothrow) DiscImage;
  if (!disc) return nullptr;
  disc_image_init(disc);
  if (!disc_image_open(disc, path)) {
    disc_image_destroy(disc);
    delete disc;
    return nullptr;
  }
  return disc;
}

void disc_unmount(DiscImage* disc) {
  if (!disc) return;
  disc_image_close(disc);
  disc_image_destroy(disc);
  delete disc;
}

static int read_sector(DiscImage* disc, uint32_t lba, uint8_t* buffer, size_t length, int raw) {
  const uint32_t size = raw ? 2352 : 2048;
  if (length < size || !buffer || !disc) return 0;
  // The callbacks take a 32-bit length. A plain cast would turn 0x100000000 into 0, so longer
  // buffers are capped instead.
  uint32_t len32 = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)length;
  if (!s_mods->read_appended(lba, raw, buffer, len32)) {
    bool ok = raw ? disc_image_read_raw(disc, lba, buffer) : disc_image_read_user(disc, lba, buffer);
    if (!ok) return 0;
  }
  // Gets the sector size, not the caller's length, so the patch is offered exactly the bytes just
  // read.
  s_mods->patch_sector(lba, raw, buffer, size);
  return 1;
}

int disc_read_user(DiscImage* disc, uint32_t lba, uint8_t* buffer, size_t length) {
  return read_sector(disc, lba, buffer, length, 0);
}

int disc_read_raw(DiscImage* disc, uint32_t lba, uint8_t* buffer, size_t length) {
  return read_sector(disc, lba, buffer, length, 1);
}

uint32_t disc_leadout(DiscImage* disc) {
  if (!disc) return 0;
  return s_mods->leadout_lba(disc_image_leadout(disc));
}

uint32_t disc_track_count(DiscImage* disc) {
  if (!disc) return 1;
  return disc_image_track_count(disc) + (s_mods->appended_start_lba() != 0 ? 1 : 0);
}

// The appended sectors form one data track after the image's last one.
static bool is_appended_track(DiscImage* disc, uint32_t track, uint32_t* start) {
  uint32_t s = s_mods->appended_start_lba();
  // A start of 0 means nothing is appended. With three tracks in the image only track 4 matches,
  // and start is written only then.
  if (s == 0 || track != disc_image_track_count(disc) + 1) return false;
  *start = s;
  return true;
}

uint32_t disc_track_start(DiscImage* disc, uint32_t track) {
  if (!disc) return 0;
  uint32_t s;
  if (is_appended_track(disc, track, &s)) return s;
  return disc_image_track_start(disc, track);
}

uint32_t disc_track_pregap(DiscImage* disc, uint32_t track) {
  if (!disc) return 0;
  uint32_t s;
  if (is_appended_track(disc, track, &s)) return s;
  return disc_image_track_pregap(disc, track);
}

uint32_t disc_toc_track_count(DiscImage* disc) {
  // Asked before the disc pointer is looked at, so a replacement table answers even for an empty
  // drive.
  int n = s_mods->track_count();
  if (n > 0) return (uint32_t)n;
  return disc ? disc_track_count(disc) : 1;
}

uint32_t disc_toc_track_start(DiscImage* disc, uint32_t track) {
  if (s_mods->track_count() > 0) return s_mods->track_start((int)track);
  return disc ? disc_track_start(disc, track) : 0;
}

uint32_t disc_toc_track_pregap(DiscImage* disc, uint32_t track) {
  if (s_mods->track_count() > 0) return s_mods->track_start((int)track);
  return disc ? disc_track_pregap(disc, track) : 0;
}

int disc_toc_track_is_audio(DiscImage* disc, uint32_t track) {
  int n = s_mods->track_count();
  // In a replacement table track 1 is data and the rest audio: with n = 5, tracks 2 to 5 give 1,
  // while 1 and 6 give 0.
  if (n > 0) return (track >= 2 && track <= (uint32_t)n) ? 1 : 0;
  return disc ? disc_image_track_is_audio(disc, track) : 0;
}

uint32_t disc_toc_leadout(DiscImage* disc) {
  // Track 0 stands for the lead-out in the table's track_start.
  if (s_mods->track_count() > 0) return s_mods->track_start(0);
  return disc ? disc_leadout(disc) : 0;
}

int disc_toc_read_raw(DiscImage* disc, uint32_t lba, uint8_t* buffer, size_t length) {
  if (length < 2352 || !buffer || !disc) return 0;
  if (s_mods->track_count() > 0) {
    uint32_t source = 0;
    uint32_t len32 = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)length;
    // 1 means the callback filled the buffer; 2 means it named an image sector in source, which is
    // read without the appended or patch callbacks. Other results fail the read.
    int r = s_mods->read_remapped(lba, buffer, len32, &source);
    if (r == 1) return 1;
    if (r == 2) return disc_image_read_raw(disc, source, buffer) ? 1 : 0;
    return 0;
  }
  return disc_read_raw(disc, lba, buffer, length);
}
