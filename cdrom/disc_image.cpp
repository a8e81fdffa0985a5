/*
 * Presents a bare data file, a cue sheet with its files, or a CHD as one run of sectors numbered
 * from 0. Opening lays the tracks and gaps out as ranges; a read finds the range holding the LBA
 * and fetches the stored sector, or yields zeros for a gap no file holds. A CHD keeps its ranges
 * in its reader, and whether image->chd is set decides which path a call takes. Reads move shared
 * file positions and replace the cached CHD hunk, so calls on one image must not overlap. A failed
 * open leaves the image closed and empty.
 */
#include "cdrom/disc_image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "cdrom/cd_edc_ecc.h"
#include "cdrom/chd_file.h"
#include "cdrom/cue_sheet.h"

// Opens each raw data sector. Audio sectors have no such mark, so its absence does not prove a
// file is cooked.
static const uint8_t kCdSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// A CD holds at most about 100 minutes; anything far beyond is a damaged table.
static const uint64_t kMaxDiscLbas = 1u << 24;

// Ties the CHD handle to the reader, so the early returns in open_chd release it too.
ChdReader::~ChdReader() {
  if (file) chd_close(file);
}

// Works by closing, so the image must already be a constructed object, not raw memory.
void disc_image_init(DiscImage* image) {
  if (!image) return;
  disc_image_close(image);
}

// Streams are closed before the list is cleared, because the pointers go with the entries. A
// second call finds nothing left to close.
void disc_image_close(DiscImage* image) {
  if (!image) return;
  image->chd.reset();
  for (DiscFile& f : image->files)
    if (f.stream) std::fclose(f.stream);
  image->files.clear();
  image->tracks.clear();
  image->ranges.clear();
  image->total_sectors = 0;
  image->label.clear();
  image->first_file_path.clear();
  image->root_dir_lba = 0;
  image->root_dir_size = 0;
  image->open = 0;
}

// Closes, then asks the vectors to give their memory back; the image can be opened again.
void disc_image_destroy(DiscImage* image) {
  if (!image) return;
  disc_image_close(image);
  image->tracks.shrink_to_fit();
  image->files.shrink_to_fit();
  image->ranges.shrink_to_fit();
}

// A size_hint of 2352 or 2048 settles the layout and 0 means the file must be examined. False
// means no layout was decided, and out_raw is left alone.
bool disc_image_detect_raw(FILE* stream, int64_t file_size, int32_t size_hint, uint8_t* out_raw) {
  if (!stream || !out_raw) return false;
  if (size_hint == 0) {
    uint8_t head[12];
    if (fseeko(stream, 0, SEEK_SET) != 0) return false;
    size_t got = std::fread(head, 1, sizeof head, stream);
    // Without a hint, a file that starts with audio lacks the sync and is taken for 2048-byte
    // sectors. The file size is consulted only when twelve bytes could not be read.
    if (got == sizeof head)
      *out_raw = std::memcmp(head, kCdSync, sizeof head) == 0 ? 1 : 0;
    else
      *out_raw = (file_size > 0 && file_size % 2352 == 0) ? 1 : 0;
    return true;
  }
  // 2336-byte sectors have no reader here, and -1 means the tracks of one file disagree, while a
  // file gets a single layout.
  if (size_hint == 2336 || size_hint == -1) return false;
  *out_raw = size_hint == 2352 ? 1 : 0;
  return true;
}

// The common sector size of the cue tracks in one file: 0 when none says,
// -1 when two disagree.
static int32_t size_hint_for_file(const CueSheet& sheet, size_t file_index) {
  // Tracks of 2352 and 2352 give 2352; 2048 and 2352 give -1. An empty sheet, as used for a bare
  // data file, gives 0.
  int32_t hint = 0;
  for (const CueTrack& t : sheet.tracks) {
    if (t.file_index != file_index || t.sector_size == 0) continue;
    if (hint == 0)
      hint = (int32_t)t.sector_size;
    else if (hint != (int32_t)t.sector_size)
      return -1;
  }
  return hint;
}

// Leaves the position at the end of the file, so whoever reads next must seek first.
static int64_t stream_size(FILE* f) {
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  return (int64_t)ftello(f);
}

// Judges a sheet by its first file alone, using a stream of its own that is closed before
// returning.
bool disc_image_probe_raw(const char* path, uint8_t* out_raw) {
  if (!path || !out_raw) return false;
  std::string data_path = path;
  int32_t hint = 0;
  if (path_has_extension(data_path, ".cue")) {
    CueSheet sheet = disc_parse_cue(data_path);
    if (!sheet.ok || !sheet.error.empty() || sheet.files.empty()) return false;
    data_path = sheet.files[0].resolved_path;
    hint = size_hint_for_file(sheet, 0);
  }
  FILE* f = std::fopen(data_path.c_str(), "rb");
  if (!f) return false;
  int64_t size = stream_size(f);
  bool ok = size > 0 && disc_image_detect_raw(f, size, hint, out_raw);
  std::fclose(f);
  return ok;
}

// ---- file-based images ----------------------------------------------------

static void add_file_range(DiscImage* image, uint32_t* lba, int32_t file, uint32_t file_sector, uint32_t count) {
  // Empty ranges are left out. Each range starts where the last one ended, as the LBA is moved on
  // by its count; file -1 marks a gap of silence.
  if (count == 0) return;
  DiscRange r;
  r.first_lba = *lba;
  r.count = count;
  r.file_index = file;
  r.file_sector = file_sector;
  image->ranges.push_back(r);
  *lba += count;
}

// A track's share of the file starts at INDEX 00 when there is one, since that pregap is stored in
// the file.
static uint32_t track_first_sector(const CueTrack& t) { return t.has_index0 ? t.index0 : t.index1; }

// Walks each file once, alternating stored stretches with gaps the sheet adds. Take a 1000-sector
// file with track 2 at INDEX 01 400 and PREGAP 150: file sectors 0 to 399 map to the same LBAs,
// silence fills 400 to 549, track 2 starts at LBA 550, and the remaining 600 sectors bring the
// total to 1150.
static void build_range_map(DiscImage* image, const std::vector<CueTrack>& cue_tracks) {
  // Next free LBA. It runs on across files, so the second file follows the first.
  uint32_t L = 0;
  for (size_t i = 0; i < image->files.size(); i++) {
    DiscFile& file = image->files[i];
    uint32_t n = file.sector_count;
    file.start_lba = L;
    // Sectors of this file already mapped; it does not go down, so no sector is mapped twice.
    uint32_t consumed = 0;
    std::vector<const CueTrack*> mine;
    for (const CueTrack& t : cue_tracks)
      if (t.file_index == i) mine.push_back(&t);
    for (size_t k = 0; k < mine.size(); k++) {
      const CueTrack& t = *mine[k];
      uint32_t s = track_first_sector(t);
      // Held between consumed and n, so the unsigned subtractions below cannot wrap, even for an
      // index past the end of the file.
      uint32_t e = std::min(std::max(s, consumed), n);
      // What lies before this track is the tail of the previous one and has to be mapped before
      // this track's gap.
      if (e > consumed) add_file_range(image, &L, (int32_t)i, consumed, e - consumed);
      DiscTrack dt;
      dt.number = (uint32_t)t.number;
      dt.is_audio = t.is_audio;
      dt.pregap_lba = L;
      if (t.pregap > 0) add_file_range(image, &L, -1, 0, (uint32_t)t.pregap);
      // A pregap stored in the file is still ahead: with INDEX 00 at 400 and INDEX 01 at 550, the
      // start lies 150 sectors past L.
      dt.start_lba = L + (t.index1 > e ? t.index1 - e : 0);
      image->tracks.push_back(dt);
      consumed = e;
      if (t.postgap > 0) {
        // The postgap comes after the track's own sectors, so these are mapped now, up to the next
        // track or the end of the file. Setting consumed to ns keeps the next round from mapping
        // them again.
        uint32_t s_next = k + 1 < mine.size() ? track_first_sector(*mine[k + 1]) : n;
        uint32_t ns = std::min(std::max(s_next, e), n);
        if (e < ns) add_file_range(image, &L, (int32_t)i, e, ns - e);
        add_file_range(image, &L, -1, 0, t.postgap);
        consumed = ns;
      }
    }
    // Maps the last track's sectors, or the whole file when no track refers to it, as with a bare
    // data file.
    if (n > consumed) add_file_range(image, &L, (int32_t)i, consumed, n - consumed);
  }
  image->total_sectors = L;
}

static bool open_files(DiscImage* image, const char* path) {
  std::vector<std::string> paths;
  // Stays empty for a bare data file, which then gets no hints, gaps or tracks from it.
  CueSheet sheet;
  if (path_has_extension(path, ".cue")) {
    sheet = disc_parse_cue(path);
    if (!sheet.ok || !sheet.error.empty() || sheet.files.empty()) return false;
    for (const CueFile& f : sheet.files) {
      // One file of another type refuses the whole sheet, because its bytes would not be sectors.
      if (!f.is_binary) return false;
      paths.push_back(f.resolved_path);
    }
  } else {
    paths.push_back(path);
  }
  for (size_t i = 0; i < paths.size(); i++) {
    DiscFile df;
    df.path = paths[i];
    struct stat st;
    // Checked before opening, so directories, pipes and devices are turned away.
    if (stat(paths[i].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    df.stream = std::fopen(paths[i].c_str(), "rb");
    if (!df.stream) return false;
    // The image takes the stream before the remaining checks, so that the caller's
    // disc_image_close closes it when one of them fails.
    image->files.push_back(df);
    DiscFile& f = image->files.back();
    int64_t size = stream_size(f.stream);
    if (size <= 0) return false;
    if (!disc_image_detect_raw(f.stream, size, size_hint_for_file(sheet, i), &f.raw)) return false;
    // The layout has to be known first, as it sets the divisor. A partial last sector is dropped:
    // 5000 raw bytes make 2 sectors.
    uint64_t count = (uint64_t)size / (f.raw ? 2352 : 2048);
    if (count > kMaxDiscLbas) return false;
    f.sector_count = (uint32_t)count;
  }
  // Gaps come from the sheet; refuse a sheet whose gaps alone overflow a disc.
  uint64_t gaps = 0;
  // Summed in 64 bits and tested before the map is built, whose LBAs are 32 bits wide. A negative
  // pregap counts as none, as it does in the map.
  for (const CueTrack& t : sheet.tracks) gaps += (uint64_t)std::max(t.pregap, 0) + t.postgap;
  if (gaps > kMaxDiscLbas) return false;
  build_range_map(image, sheet.tracks);
  return true;
}

// ---- CHD images -------------------------------------------------------------

static const char* const kChdTypeWords[] = {"MODE1",       "MODE1_RAW",      "MODE2",     "MODE2_FORM1",
                                            "MODE2_FORM2", "MODE2_FORM_MIX", "MODE2_RAW", "AUDIO"};

// The position in kChdTypeWords is the type value itself, so the words must stay in the order of
// the CHD_TRACK_ constants. An unknown word refuses the disc.
static bool chd_type_from_word(const char* word, uint32_t* type) {
  for (uint32_t i = 0; i < 8; i++)
    if (std::strcmp(word, kChdTypeWords[i]) == 0) {
      *type = i;
      return true;
    }
  return false;
}

// The reader is handed to the image only once everything has passed. Tracks are added along the
// way, so after a failure the caller must close the image.
static bool open_chd(DiscImage* image, const char* path) {
  std::unique_ptr<ChdReader> r(new ChdReader);
  if (chd_open(path, &r->file) != CHDERR_NONE) return false;
  const ChdHeader* h = chd_get_header(r->file);
  // Reads divide by the frames per hunk, so a hunk must hold a whole, nonzero number of frames.
  if (!h || h->hunk_bytes == 0 || h->hunk_bytes % CHD_CD_FRAME_BYTES != 0) return false;
  r->hunk_bytes = h->hunk_bytes;
  r->frames_per_hunk = h->hunk_bytes / CHD_CD_FRAME_BYTES;
  r->hunk.assign(r->hunk_bytes, 0);

  // L counts disc sectors and F counts stored frames. They drift apart, since unstored gaps
  // advance only L and padding only F: after a first track of 1001 frames, L is 1001 and F is
  // 1004.
  uint64_t L = 0, F = 0;
  for (uint32_t k = 0; k < 99; k++) {
    char meta[256];
    uint32_t len = 0;
    int track = 0, frames = 0, pregap = 0, postgap = 0;
    char type[64] = {0}, subtype[64] = {0}, pgtype[64] = {0}, pgsub[64] = {0};
    // The newer record also carries the gaps. When it cannot be had, the older one is tried and
    // both gaps stay 0; the list ends when that is not found either.
    ChdError err = chd_get_metadata(r->file, CHD_CDROM_TRACK_METADATA2, k, meta, sizeof meta - 1, &len);
    if (err == CHDERR_NONE) {
      // One byte of the buffer was held back from the read, so the terminator sscanf needs fits.
      meta[std::min<uint32_t>(len, sizeof meta - 1)] = 0;
      if (std::sscanf(meta, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s POSTGAP:%d",
                      &track, type, subtype, &frames, &pregap, pgtype, pgsub, &postgap) != 8)
        return false;
    } else {
      err = chd_get_metadata(r->file, CHD_CDROM_TRACK_METADATA, k, meta, sizeof meta - 1, &len);
      if (err == CHDERR_METADATA_NOT_FOUND) break;
      if (err != CHDERR_NONE) return false;
      meta[std::min<uint32_t>(len, sizeof meta - 1)] = 0;
      if (std::sscanf(meta, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &track, type, subtype, &frames) != 4)
        return false;
    }
    uint32_t ttype;
    // Tracks must be numbered 1, 2, 3 without a hole, in the order of their records.
    if (track != (int)k + 1 || frames <= 0 || !chd_type_from_word(type, &ttype)) return false;
    if (pregap < 0 || postgap < 0 || (uint64_t)pregap + (uint64_t)frames + (uint64_t)postgap > kMaxDiscLbas)
      return false;

    DiscTrack dt;
    dt.number = (uint32_t)track;
    dt.is_audio = ttype == CHD_TRACK_AUDIO ? 1 : 0;
    dt.pregap_lba = (uint32_t)L;
    uint32_t stored_pregap = 0;
    if (pregap > 0) {
      // A type starting with V means the pregap is part of FRAMES and only shifts the start. With
      // FRAMES 1000 and PREGAP 150 the track then takes 1000 sectors; otherwise 150 silent ones go
      // in front and it takes 1150. Either way it starts 150 past its pregap.
      if (std::toupper((unsigned char)pgtype[0]) == 'V') {
        // Keeps the start from passing the end of the stored frames.
        stored_pregap = (uint32_t)std::min(pregap, frames);
      } else {
        ChdRange silence;
        silence.first_lba = (uint32_t)L;
        silence.count = (uint32_t)pregap;
        silence.chd_frame = 0;
        silence.track_type = ttype;
        silence.stored = 0;
        r->ranges.push_back(silence);
        L += (uint32_t)pregap;
      }
    }
    ChdRange body;
    body.first_lba = (uint32_t)L;
    body.count = (uint32_t)frames;
    body.chd_frame = F;
    body.track_type = ttype;
    body.stored = 1;
    r->ranges.push_back(body);
    dt.start_lba = (uint32_t)(L + stored_pregap);
    image->tracks.push_back(dt);
    L += (uint32_t)frames;
    F += (uint32_t)frames;
    // chdman records a POSTGAP without storing its frames; the disc still has
    // that silence before the next track, as the cue sheet's mapping does.
    if (postgap > 0) {
      ChdRange silence;
      silence.first_lba = (uint32_t)L;
      silence.count = (uint32_t)postgap;
      silence.track_type = ttype;
      silence.stored = 0;
      r->ranges.push_back(silence);
      L += (uint32_t)postgap;
    }
    F = (F + 3) & ~(uint64_t)3;  // every track is padded to four frames
    // Tested after each track, so L stays small enough for the 32-bit casts in the next round.
    if (L > kMaxDiscLbas) return false;
  }
  if (image->tracks.empty()) return false;
  r->total_lbas = (uint32_t)L;
  image->chd = std::move(r);
  return true;
}

// Bytes of a cooked frame, the form chdman stores for the non-raw types.
static const uint8_t* chd_frame_ptr(DiscImage* image, uint32_t lba, uint32_t* type, bool* silent) {
  // The returned pointer leads into the reader's single hunk buffer and holds only until another
  // hunk is read. Null means an LBA outside the disc or a failed read.
  ChdReader* r = image->chd.get();
  const ChdRange* range = nullptr;
  for (const ChdRange& c : r->ranges)
    if (lba >= c.first_lba && lba - c.first_lba < c.count) {
      range = &c;
      break;
    }
  if (!range) return nullptr;
  *type = range->track_type;
  *silent = !range->stored;
  if (!range->stored) return r->hunk.data();  // caller ignores the bytes
  // With 8 frames to a hunk, frame 21 is the sixth frame of hunk 2.
  uint64_t frame = range->chd_frame + (lba - range->first_lba);
  uint64_t hunk = frame / r->frames_per_hunk;
  uint64_t offset = (frame % r->frames_per_hunk) * CHD_CD_FRAME_BYTES;
  if (offset + CHD_CD_SECTOR_BYTES > r->hunk.size() || hunk > 0x7FFFFFFF) return nullptr;
  // Neighbouring sectors mostly share a hunk, so it is decoded once and reused.
  if ((int64_t)hunk != r->cached_hunk) {
    if (chd_read(r->file, (uint32_t)hunk, r->hunk.data()) != CHDERR_NONE) {
      // A failed read may have spoiled the buffer, so the old hunk number must no longer vouch for
      // it.
      r->cached_hunk = -1;
      return nullptr;
    }
    r->cached_hunk = (int32_t)hunk;
  }
  return r->hunk.data() + offset;
}

static bool chd_read_raw(DiscImage* image, uint32_t lba, uint8_t* out) {
  uint32_t type;
  bool silent;
  const uint8_t* f = chd_frame_ptr(image, lba, &type, &silent);
  if (!f) return false;
  if (silent) {
    std::memset(out, 0, 2352);
    return true;
  }
  switch (type) {
    case CHD_TRACK_AUDIO:
      // CHD keeps CD audio big-endian; the drive delivers little-endian samples.
      for (int i = 0; i < 2352; i += 2) {
        out[i] = f[i + 1];
        out[i + 1] = f[i];
      }
      return true;
    case CHD_TRACK_MODE1_RAW:
    case CHD_TRACK_MODE2_RAW: std::memcpy(out, f, 2352); return true;
    // Cooked tracks hold only what follows the header; the raw sector is
    // rebuilt around it with its sync, header, EDC and ECC.
    case CHD_TRACK_MODE1: cd_sector_build_mode1(out, lba, f); return true;
    case CHD_TRACK_MODE2_FORM1: {
      // Cooked frames carry no subheader, so one is supplied. Its third byte is the submode: 0x08
      // marks data, and 0x20 in the case below marks Form 2.
      const uint8_t sub[4] = {0, 0, 0x08, 0};
      cd_sector_build_mode2_form1(out, lba, sub, f);
      return true;
    }
    case CHD_TRACK_MODE2_FORM2: {
      const uint8_t sub[4] = {0, 0, 0x20, 0};
      cd_sector_build_mode2_form2(out, lba, sub, f);
      return true;
    }
    case CHD_TRACK_MODE2:
    case CHD_TRACK_MODE2_FORM_MIX:
      // 2336 bytes beginning with the subheader; its submode says the form.
      if (f[2] & 0x20)
        cd_sector_build_mode2_form2(out, lba, f, f + 8);
      else
        cd_sector_build_mode2_form1(out, lba, f, f + 8);
      return true;
  }
  return false;
}

// Copies 2048 bytes from where user data begins in the stored frame, without rebuilding the raw
// sector. The offset depends on how much of the header the track type keeps.
static bool chd_read_user(DiscImage* image, uint32_t lba, uint8_t* out) {
  uint32_t type;
  bool silent;
  const uint8_t* f = chd_frame_ptr(image, lba, &type, &silent);
  if (!f) return false;
  if (silent) {
    std::memset(out, 0, 2048);
    return true;
  }
  size_t offset;
  switch (type) {
    case CHD_TRACK_MODE1:
    case CHD_TRACK_MODE2_FORM1:
    case CHD_TRACK_MODE2_FORM2: offset = 0; break;
    case CHD_TRACK_MODE2:
    case CHD_TRACK_MODE2_FORM_MIX: offset = 8; break;
    case CHD_TRACK_MODE1_RAW: offset = 16; break;
    // Goes through the raw read for its byte swap, then takes the same offset 24 that file images
    // use for sectors without a sync.
    case CHD_TRACK_AUDIO: {
      uint8_t raw[2352];
      if (!chd_read_raw(image, lba, raw)) return false;
      std::memcpy(out, raw + 24, 2048);
      return true;
    }
    // Left for raw Mode 2: 12 sync, 4 header and 8 subheader bytes come before the data.
    default: offset = 24; break;
  }
  std::memcpy(out, f + offset, 2048);
  return true;
}

// ---- open and read ----------------------------------------------------------

bool disc_image_open(DiscImage* image, const char* path) {
  if (!image) return false;
  // Lets an open image be reused, and means that any failure leaves it empty and not on the old
  // disc.
  disc_image_close(image);
  if (!path) return false;
  struct stat st;
  if (stat(path, &st) != 0) return false;
  bool ok;
  if (path_has_extension(path, ".chd")) {
    ok = open_chd(image, path);
  } else {
    ok = open_files(image, path);
    // A bare data file has no sheet to name its tracks, so it counts as a single track 1.
    if (ok && image->tracks.empty()) {
      DiscTrack t;
      t.number = 1;
      image->tracks.push_back(t);
    }
  }
  if (!ok) {
    disc_image_close(image);
    return false;
  }
  image->first_file_path = image->chd ? std::string(path) : image->files[0].path;
  // Must be set before the label is read, because disc_image_read_user refuses an image that is
  // not open.
  image->open = 1;
  // A missing volume descriptor does not fail the open, as an audio disc has none; label and root
  // directory are then blank.
  if (!disc_image_read_volume_label(image)) {
    image->label.clear();
    image->root_dir_lba = 0;
    image->root_dir_size = 0;
  }
  return true;
}

// Comparing before subtracting keeps the unsigned difference from wrapping. An LBA at or past the
// lead-out finds no range.
const DiscRange* disc_image_find_range(const DiscImage* image, uint32_t lba) {
  if (!image) return nullptr;
  for (const DiscRange& r : image->ranges)
    if (lba >= r.first_lba && lba - r.first_lba < r.count) return &r;
  return nullptr;
}

static bool file_read_at(FILE* f, uint64_t offset, uint8_t* out, size_t len) {
  if (fseeko(f, (off_t)offset, SEEK_SET) != 0) return false;
  return std::fread(out, 1, len, f) == len;
}

// The buffer must hold 2352 bytes. Gaps read as zeros.
bool disc_image_read_raw(DiscImage* image, uint32_t lba, uint8_t* buffer) {
  if (!buffer || !image || !image->open) return false;
  if (image->chd) return chd_read_raw(image, lba, buffer);
  const DiscRange* r = disc_image_find_range(image, lba);
  if (!r) return false;
  if (r->file_index < 0) {
    std::memset(buffer, 0, 2352);
    return true;
  }
  const DiscFile& f = image->files[(size_t)r->file_index];
  // A 2048-byte file gives no raw sectors; only the CHD path rebuilds them.
  if (!f.raw) return false;
  // Widened to 64 bits so that the byte offset does not overflow.
  uint64_t sector = (uint64_t)r->file_sector + (lba - r->first_lba);
  return file_read_at(f.stream, sector * 2352, buffer, 2352);
}

// Fills 2048 bytes whatever the layout, so callers need not know how the image is stored.
bool disc_image_read_user(DiscImage* image, uint32_t lba, uint8_t* buffer) {
  if (!buffer || !image || !image->open) return false;
  if (image->chd) return chd_read_user(image, lba, buffer);
  const DiscRange* r = disc_image_find_range(image, lba);
  if (!r) return false;
  if (r->file_index < 0) {
    std::memset(buffer, 0, 2048);
    return true;
  }
  const DiscFile& f = image->files[(size_t)r->file_index];
  uint64_t sector = (uint64_t)r->file_sector + (lba - r->first_lba);
  if (!f.raw) return file_read_at(f.stream, sector * 2048, buffer, 2048);
  // The user data follows the header: at byte 16 in Mode 1, after the
  // subheader at byte 24 in Mode 2.
  uint8_t raw[2352];
  if (!file_read_at(f.stream, sector * 2352, raw, sizeof raw)) return false;
  // The mode byte at 15 means something only behind a sync; any other sector is read from byte 24.
  bool mode1 = std::memcmp(raw, kCdSync, sizeof kCdSync) == 0 && raw[15] == 1;
  std::memcpy(buffer, raw + (mode1 ? 16 : 24), 2048);
  return true;
}

// The first LBA after the last sector, gaps included; 0 when no disc is open.
uint32_t disc_image_leadout(const DiscImage* image) {
  if (!image || image->open != 1) return 0;
  return image->chd ? image->chd->total_lbas : image->total_sectors;
}

uint32_t disc_image_track_count(const DiscImage* image) { return image ? (uint32_t)image->tracks.size() : 0; }

// Searches by track number, not by position, as a sheet need not start at track 1.
static const DiscTrack* find_track(const DiscImage* image, uint32_t track) {
  if (!image) return nullptr;
  for (const DiscTrack& t : image->tracks)
    if (t.number == track) return &t;
  return nullptr;
}

// An unknown track gives 0, which is also a valid start, so the answer alone does not show that
// the track exists.
uint32_t disc_image_track_start(const DiscImage* image, uint32_t track) {
  const DiscTrack* t = find_track(image, track);
  return t ? t->start_lba : 0;
}

// Returns the LBA where the pregap begins, not its length. It equals the track start when there is
// no pregap.
uint32_t disc_image_track_pregap(const DiscImage* image, uint32_t track) {
  const DiscTrack* t = find_track(image, track);
  return t ? t->pregap_lba : 0;
}

uint8_t disc_image_track_is_audio(const DiscImage* image, uint32_t track) {
  const DiscTrack* t = find_track(image, track);
  return t ? t->is_audio : 0;
}

// Puts the bytes together by value, so the host's byte order does not matter.
static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Needs an open image, as it reads through disc_image_read_user. It drops each blank and NUL,
// inner ones too, so "MY GAME" becomes "MYGAME".
bool disc_image_read_volume_label(DiscImage* image) {
  uint8_t pvd[2048];
  if (!disc_image_read_user(image, 16, pvd)) return false;
  if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) return false;
  image->label.clear();
  for (int i = 40; i < 72; i++)
    if (pvd[i] != 0x00 && pvd[i] != 0x20) image->label.push_back((char)pvd[i]);
  // The root directory record starts at byte 156 of the descriptor; its extent lies 2 bytes in and
  // its length 10, each with the little-endian copy first.
  image->root_dir_lba = le32(pvd + 158);
  image->root_dir_size = le32(pvd + 166);
  return true;
}
