// Disc sector services of the active plan: guarded disc writes and overlays
// applied to each sector as it is read, sectors that plugins append after the
// lead-out, and the replacement track list that plugins build.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cdrom/disc_image.h"
#include "mods/mod_runtime.h"
#include "mods/mods.h"
#include "mods/plugin_host_api.h"

using namespace VeldrunV4;

static constexpr uint32_t kRawSector = 2352;
static constexpr uint32_t kUserSector = 2048;
// What is left of a raw sector after the 12 sync bytes and the 4 header bytes: 2352 - 16 = 2336.
static constexpr uint32_t kModeTwoBody = 2336;
// 449850 + 150 = 450000 = 100 * 60 * 75, so the last sector that fits is LBA 449849, at 99:59:74.
static constexpr uint32_t kMaxAppendEnd = 449850;   // end of the last run, exclusive
// One less than the append limit, because the end of the last region is itself reported as the
// lead-out and must have a valid MSF.
static constexpr uint32_t kMaxRegionEnd = 449849;   // MSF (LBA + 150) stays below 100 minutes
// Together with track 1 this fills the 99 track numbers a CD can have.
static constexpr size_t kMaxRegions = 98;

// Packs two decimal digits, so 59 becomes 0x59. The input must be below 100.
static uint8_t bcd(uint32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

namespace VeldrunV4 {

void mod_disc_hooks_enable() { mod_runtime().disc_hooks_enabled = true; }

// Drops the run and region records without freeing sector bytes, since the records hold plain
// pointers. A first LBA of 0 means that nothing is appended.
void mod_disc_additions_clear() {
  ModRuntimeState& s = mod_runtime();
  s.appended_sectors.clear();
  s.extra_regions.clear();
  s.appended_first_lba = 0;
}

// Regions lie back to back from LBA 150: after a first region of 1000 sectors the next one starts
// at 1150. A null data pointer makes the region an alias of disc sectors from source_lba on. On
// refusal *start_lba is left at 0.
bool mod_disc_add_region(uint32_t count, uint32_t source_lba, const uint8_t* data, uint32_t* start_lba) {
  ModRuntimeState& s = mod_runtime();
  if (start_lba) *start_lba = 0;
  if (count == 0 || !s.disc_additions_open || s.extra_regions.size() >= kMaxRegions) return false;
  const uint32_t start = s.extra_regions.empty() ? 150 : s.extra_regions.back().start_lba + s.extra_regions.back().count;
  // Summed in 64 bits so that a huge count cannot wrap round and pass.
  if (uint64_t(start) + count > kMaxRegionEnd) return false;
  s.extra_regions.push_back({start, count, source_lba, data});
  if (start_lba) *start_lba = start;
  return true;
}

}  // namespace VeldrunV4

// One layout pass over a sector: guards of every write wholly inside it,
// then the writes, then the overlays. False when a guard failed.
static bool patch_pass(ModRuntimeState& s, uint32_t lba, bool raw_layout, uint8_t* buf, uint32_t length) {
  // Raw and user layouts have separate indexes, which map an LBA to positions in the plan's write
  // or overlay list.
  const auto& writes_index = raw_layout ? s.raw_write_sectors : s.user_write_sectors;
  const auto& overlay_index = raw_layout ? s.raw_overlay_sectors : s.user_overlay_sectors;
  const auto wit = writes_index.empty() ? writes_index.end() : writes_index.find(lba);
  const auto oit = overlay_index.empty() ? overlay_index.end() : overlay_index.find(lba);
  if (wit == writes_index.end() && oit == overlay_index.end()) return true;
  const uint32_t target = raw_layout ? kModTargetDiscRaw : kModTargetDiscUser;
  // Plan addresses are byte offsets into the whole disc in the layout of this pass. With 2048-byte
  // sectors LBA 16 covers 32768 up to, but not including, 34816.
  const int64_t e = int64_t(lba) * length;
  const int64_t f = e + length;
  auto inside = [&](const ModGuardedWrite& w) {
    return w.target == target && w.address >= e && w.address + int64_t(w.expected.size()) <= f;
  };
  if (wit != writes_index.end()) {
    // Guards are compared in a loop of their own before the first copy, so a failed guard leaves
    // the buffer as this pass received it, and overlapping writes do not see each other's results.
    for (size_t i : wit->second) {
      const ModGuardedWrite& w = s.plan.writes[i];
      if (!inside(w)) continue;
      const size_t at = size_t(w.address - e);
      for (size_t k = 0; k < w.expected.size(); ++k)
        if (buf[at + k] != w.expected[k]) {
          fprintf(stderr, "veldrun: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc overlay disabled)\n",
                  s.plan.fingerprint.c_str(), lba, at);
          mod_guard_owner_note(w);
          // Stops patching for later sectors too, as mod_disc_patch_sector_apply returns early
          // once this is set.
          s.disc_plan_rejected = true;
          return false;
        }
    }
    for (size_t i : wit->second) {
      const ModGuardedWrite& w = s.plan.writes[i];
      if (!inside(w)) continue;
      const int64_t at = w.address - e;
      // A non-empty replacement takes precedence over the pieces, which are then ignored.
      if (!w.replace.empty()) {
        memcpy(buf + at, w.replace.data(), w.replace.size());
        continue;
      }
      // Pieces were checked to lie inside the guarded bytes at resolve; keep
      // a stray one from writing past the sector all the same.
      for (const ModWritePiece& p : w.pieces)
        if (at + p.offset >= 0 && at + p.offset + int64_t(p.bytes.size()) <= int64_t(length))
          memcpy(buf + at + p.offset, p.bytes.data(), p.bytes.size());
    }
  }
  // Overlays have no guard and go on last, so they win over writes to the same bytes.
  if (oit != overlay_index.end()) {
    for (size_t i : oit->second) {
      const ModDiscOverlay& o = s.plan.overlays[i];
      // Clips the overlay to this sector. At user LBA 16, a 2000-byte payload at offset 34000
      // gives lo 34000 and hi 34816, so 816 bytes land at buffer offset 1232. LBA 17 then copies
      // the other 1184 from payload offset 816.
      const int64_t lo = std::max<int64_t>(o.offset, e);
      const int64_t hi = std::min<int64_t>(o.offset + int64_t(o.payload.size()), f);
      if (lo < hi) memcpy(buf + (lo - e), o.payload.data() + (lo - o.offset), size_t(hi - lo));
    }
  }
  return true;
}

// Does the patching without looking at disc_hooks_enabled; mod_disc_patch_sector is the entry that
// tests it.
void mod_disc_patch_sector_apply(uint32_t lba, int raw, uint8_t* buffer, uint32_t length) {
  ModRuntimeState& s = mod_runtime();
  if (!s.initialized || length == 0 || !buffer || s.disc_plan_rejected) return;
  if (s.raw_write_sectors.empty() && s.user_write_sectors.empty() && s.raw_overlay_sectors.empty() &&
      s.user_overlay_sectors.empty())
    return;
  // Decided before the raw pass, which may change these header bytes. It takes a Mode 2 sector
  // with the Form 2 bit clear, whose 2048 user bytes start at 24; hence the minimum length of 24 +
  // 2048 = 2072.
  const bool user_pass = raw && length >= 2072 && buffer[15] == 2 && !(buffer[18] & 0x20);
  // The raw pass comes first, so guards in the user pass compare against bytes that raw writes and
  // overlays may already have changed.
  if (!patch_pass(s, lba, raw != 0, buffer, length)) return;
  if (user_pass) patch_pass(s, lba, false, buffer + 24, kUserSector);
}

// The result tells whether the hooks are on, not whether a byte was changed.
int mod_disc_patch_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t length) {
  if (!mod_runtime().disc_hooks_enabled) return 0;
  mod_disc_patch_sector_apply(lba, raw, buffer, length);
  return 1;
}

// Returns 1 with the buffer filled when the LBA belongs to an appended run, else 0 with the buffer
// untouched.
int mod_disc_read_appended(uint32_t lba, int raw, uint8_t* buffer, uint32_t length) {
  const ModRuntimeState& s = mod_runtime();
  if (!buffer || length < (raw ? kRawSector : kUserSector) || !s.disc_hooks_enabled || s.appended_sectors.empty() ||
      s.appended_first_lba == 0)
    return 0;
  for (const AppendedSectorRun& run : s.appended_sectors) {
    // The first test keeps the unsigned subtraction from wrapping. Comparing the distance with
    // count also avoids computing an end address.
    if (lba < run.first_lba || lba - run.first_lba >= run.count) continue;
    const uint8_t* body = run.bodies + size_t(lba - run.first_lba) * kModeTwoBody;
    if (!raw) {
      // Skips the 8 subheader bytes that open a stored body.
      memcpy(buffer, body + 8, kUserSector);
      return 1;
    }
    static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    memcpy(buffer, sync, 12);
    // The header address counts from 150 sectors before LBA 0. LBA 10000 becomes 10150, which is
    // 02:15:25 and is stored as 0x02 0x15 0x25.
    const uint32_t msf = lba + 150;
    buffer[12] = bcd(msf / (60 * 75));
    buffer[13] = bcd((msf / 75) % 60);
    buffer[14] = bcd(msf % 75);
    buffer[15] = 2;
    // The sync pattern and header are rebuilt here because runs store bodies alone; 16 + 2336
    // fills the 2352 bytes.
    memcpy(buffer + 16, body, kModeTwoBody);
    return 1;
  }
  return 0;
}

uint32_t mod_disc_appended_start_lba() {
  const ModRuntimeState& s = mod_runtime();
  return s.disc_hooks_enabled && !s.appended_sectors.empty() ? s.appended_first_lba : 0;
}

uint32_t mod_disc_leadout_lba(uint32_t leadout) {
  const ModRuntimeState& s = mod_runtime();
  if (!s.disc_hooks_enabled || s.appended_sectors.empty() || s.appended_first_lba == 0) return leadout;
  const AppendedSectorRun& last = s.appended_sectors.back();
  // Runs are contiguous and in ascending order, so the last one has the highest end. The lead-out
  // is never moved down.
  return std::max(leadout, last.first_lba + last.count);
}

int mod_disc_track_count() {
  const ModRuntimeState& s = mod_runtime();
  // Counts track 1 plus one track per region; 0 means there is no replacement list.
  return s.disc_hooks_enabled && !s.extra_regions.empty() ? 1 + int(s.extra_regions.size()) : 0;
}

// Track 0 asks for the lead-out, which is the end of the last region. Added tracks are numbered
// from 2, so track 2 is region 0. Track 1 and unknown numbers give 0.
uint32_t mod_disc_track_start(int track) {
  const ModRuntimeState& s = mod_runtime();
  if (!s.disc_hooks_enabled || s.extra_regions.empty()) return 0;
  if (track == 0) return s.extra_regions.back().start_lba + s.extra_regions.back().count;
  if (track >= 2 && size_t(track - 2) < s.extra_regions.size()) return s.extra_regions[size_t(track - 2)].start_lba;
  return 0;
}

// Three results: 0 means the LBA is in no region, 1 means the raw sector was copied from plugin
// data, and 2 means the caller must read the disc at *source_lba itself, as the buffer was not
// filled.
int mod_disc_read_remapped(uint32_t lba, uint8_t* buffer, uint32_t length, uint32_t* source_lba) {
  const ModRuntimeState& s = mod_runtime();
  if (!buffer || !source_lba || length < kRawSector || !s.disc_hooks_enabled || s.extra_regions.empty()) return 0;
  for (const ExtraDiscRegion& r : s.extra_regions) {
    if (lba < r.start_lba || lba - r.start_lba >= r.count) continue;
    if (r.data) {
      memcpy(buffer, r.data + size_t(lba - r.start_lba) * kRawSector, kRawSector);
      return 1;
    }
    *source_lba = r.source_lba + (lba - r.start_lba);
    return 2;
  }
  return 0;
}

// These references point into the runtime state, so they follow later changes to the paths.
// Binding native() to std::string needs a platform whose paths use char.
const std::string& mod_private_disc_path() { return mod_runtime().private_disc_path.native(); }
const std::string& mod_stock_disc_path() { return mod_runtime().disc_path.native(); }
bool mod_disc_plan_rejected() { return mod_runtime().disc_plan_rejected; }

// The image plugins extend: the derived disc when one is mounted, else the stock one.
namespace {
struct MountedImage {
  DiscImage image;
  bool open = false;
  MountedImage() {
    // Initialised before anything can fail, because the destructor runs even when no image was
    // opened.
    disc_image_init(&image);
    const ModRuntimeState& s = mod_runtime();
    const std::string& path = s.private_disc_path.empty() ? s.disc_path.native() : s.private_disc_path.native();
    open = !path.empty() && disc_image_open(&image, path.c_str());
  }
  ~MountedImage() { disc_image_destroy(&image); }
};
}  // namespace

// Appends count Mode 2 bodies from a plugin resource after the lead-out. Every check comes before
// the state changes, so a refusal returns 0 with *first_lba at 0 and no run added.
int plugin_disc_append_sectors(const char* resource, uint64_t offset, uint32_t count, uint32_t* first_lba) {
  if (first_lba) *first_lba = 0;
  ModRuntimeState& s = mod_runtime();
  const uint8_t* media = nullptr;
  uint64_t size = 0;
  if (!first_lba || count == 0 || !s.disc_additions_open || !plugin_get_resource_bytes(resource, &media, &size))
    return 0;
  // Testing offset first keeps size - offset from wrapping, and the product is taken in 64 bits.
  // Two sectors need 4672 bytes after the offset.
  if (offset > size || uint64_t(count) * kModeTwoBody > size - offset) return 0;
  uint32_t start = 0;
  if (s.appended_sectors.empty()) {
    MountedImage disc;
    // Just the first run needs the disc, to find its lead-out; later runs continue where the
    // previous one ends. A disc that already has 99 tracks is refused.
    if (!disc.open || disc_image_track_count(&disc.image) >= 99) return 0;
    start = disc_image_leadout(&disc.image);
    if (start == 0) return 0;
  } else {
    start = s.appended_sectors.back().first_lba + s.appended_sectors.back().count;
  }
  if (uint64_t(start) + count > kMaxAppendEnd) return 0;
  const uint8_t* bodies = media + offset;
  // A Mode 2 XA body opens with a 4-byte subheader stored twice. Differing copies show that the
  // data is not laid out as 2336-byte bodies.
  for (uint32_t i = 0; i < count; ++i)
    if (memcmp(bodies + size_t(i) * kModeTwoBody, bodies + size_t(i) * kModeTwoBody + 4, 4) != 0) return 0;
  if (s.appended_sectors.empty()) s.appended_first_lba = start;
  // The run keeps a pointer into the resource, not a copy, so those bytes must outlive the run.
  s.appended_sectors.push_back({start, count, bodies});
  *first_lba = start;
  return 1;
}

// One track specification; false leaves the caller to undo what was added.
static bool add_track(const PluginDiscTrackSpec& spec, uint32_t* start, uint32_t* sectors) {
  // A track comes either from resource bytes or from an audio track of the disc. Fields that
  // belong to the other kind must be zero, so a mixed specification is refused.
  if (spec.resource) {
    const uint8_t* media = nullptr;
    uint64_t size = 0;
    if (spec.source_track != 0 || spec.sector_count == 0 || !plugin_get_resource_bytes(spec.resource, &media, &size))
      return false;
    if (spec.offset > size || uint64_t(spec.sector_count) * kRawSector > size - spec.offset) return false;
    if (!mod_disc_add_region(spec.sector_count, 0, media + spec.offset, start)) return false;
    *sectors = spec.sector_count;
    return true;
  }
  if (spec.offset != 0 || spec.sector_count != 0 || spec.source_track == 0) return false;
  MountedImage disc;
  if (!disc.open) return false;
  const uint32_t n = spec.source_track, tracks = disc_image_track_count(&disc.image);
  if (n > tracks || !disc_image_track_is_audio(&disc.image, n)) return false;
  const uint32_t first = disc_image_track_start(&disc.image, n);
  // The track ends where the pregap of the next one begins, or at the lead-out for the last track,
  // so the next pregap is not included.
  const uint32_t end = n < tracks ? disc_image_track_pregap(&disc.image, n + 1) : disc_image_leadout(&disc.image);
  // No data pointer is stored, which makes mod_disc_read_remapped answer 2 for these sectors.
  if (end <= first || !mod_disc_add_region(end - first, first, nullptr, start)) return false;
  *sectors = end - first;
  return true;
}

// Adds the whole batch or nothing. On success the two arrays hold the start and length of each
// track in the order of specs.
int plugin_disc_add_tracks(const PluginDiscTrackSpec* specs, uint32_t count, uint32_t* start_lbas,
                           uint32_t* sector_counts) {
  if (count == 0 || count > kMaxRegions || !start_lbas || !sector_counts) return 0;
  // Cleared after count has been checked, since count sets how many bytes are written.
  memset(start_lbas, 0, sizeof(uint32_t) * count);
  memset(sector_counts, 0, sizeof(uint32_t) * count);
  ModRuntimeState& s = mod_runtime();
  if (!specs || !s.disc_additions_open || s.extra_regions.size() + count > kMaxRegions) return 0;
  const size_t before = s.extra_regions.size();
  for (uint32_t i = 0; i < count; ++i)
    if (!add_track(specs[i], &start_lbas[i], &sector_counts[i])) {
      // Cuts off just the regions of this batch; those from earlier calls stay.
      s.extra_regions.resize(before);
      memset(start_lbas, 0, sizeof(uint32_t) * count);
      memset(sector_counts, 0, sizeof(uint32_t) * count);
      return 0;
    }
  return 1;
}
