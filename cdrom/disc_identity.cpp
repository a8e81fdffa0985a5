/*
 * Opens a disc image twice and gathers what it learns in one DiscInspection. The first pass mounts
 * the image for its table of contents, takes a serial from SYSTEM.CNF and hashes the track layout.
 * The second checks the ISO 9660 header, volume name and optional CRC, going through the sector
 * reader for a CHD and through plain file offsets otherwise. The order matters: the second pass
 * scans the start of the image only when the first left the serial question open, and the netplay
 * check comes last because it judges the fields the first pass filled.
 */
#include "cdrom/disc_identity.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cdrom/cue_sheet.h"
#include "cdrom/disc_image.h"
#include "cdrom/disc_lookup.h"
#include "cdrom/disc_mount.h"
#include "runtime/config/hash.h"

// Looks at seven bytes: type 1, "CD001", version 1. Callers test the read first with &&, so an
// unfilled buffer is not examined.
static bool is_pvd(const uint8_t* s) { return s[0] == 1 && std::memcmp(s + 1, "CD001", 5) == 0 && s[6] == 1; }

// The name is a 32-byte field at offset 40, padded with blanks. It is cut at a NUL, then trailing
// blanks go while inner ones stay.
static std::string volume_id_of(const uint8_t* pvd) {
  std::string v((const char*)pvd + 40, 32);
  size_t nul = v.find('\0');
  if (nul != std::string::npos) v.resize(nul);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

// The cast matters: toupper is undefined for the negative values a signed char can hold.
static std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// Sizes are compared first, so memcmp stays inside both strings. Case counts here.
bool disc_text_equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool disc_bytes_contain(const uint8_t* bytes, size_t length, const std::string& text) {
  // An empty text counts as not found; std::search would otherwise report a match at the first
  // byte.
  if (text.empty() || !bytes || length < text.size()) return false;
  const uint8_t* end = bytes + length;
  return std::search(bytes, end, text.begin(), text.end(),
                     [](uint8_t a, char b) { return a == (uint8_t)b; }) != end;
}

// Tries each "cdrom:" in turn until what follows has the shape of a serial. For
// "cdrom:\SLUS_012.34;1" the backslash is skipped, the name stops at ';', dropping punctuation
// leaves SLUS01234, and the result is "SLUS-01234".
std::string disc_serial_from_text(const uint8_t* bytes, size_t length) {
  static const char kKey[] = "cdrom:";
  const size_t key_len = 6;
  if (!bytes) return std::string();
  // Written as a sum so that a length below six cannot wrap, and so that at least one byte follows
  // the key.
  for (size_t pos = 0; pos + key_len < length; pos++) {
    bool match = true;
    // Only the image's byte is lowered, so kKey has to stay in lower case.
    for (size_t k = 0; k < key_len && match; k++) match = std::tolower(bytes[pos + k]) == kKey[k];
    if (!match) continue;
    size_t i = pos + key_len;
    while (i < length && (bytes[i] == '\\' || bytes[i] == '/')) i++;
    std::string got;
    // The cap keeps binary data after a chance match from being collected at length.
    while (i < length && got.size() <= 32) {
      uint8_t c = bytes[i];
      if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
      got.push_back((char)c);
      i++;
    }
    // Folders in the boot path are dropped, so only the file name is judged.
    size_t slash = got.find_last_of("\\/");
    if (slash != std::string::npos) got = got.substr(slash + 1);
    std::string alnum;
    for (char c : got)
      if (std::isalnum((unsigned char)c)) alnum.push_back((char)std::toupper((unsigned char)c));
    // Four letters and five digits are needed; anything after the ninth character is ignored.
    if (alnum.size() >= 9) {
      bool shape = true;
      for (int k = 0; k < 4; k++) shape = shape && std::isalpha((unsigned char)alnum[k]);
      for (int k = 4; k < 9; k++) shape = shape && std::isdigit((unsigned char)alnum[k]);
      if (shape) return alnum.substr(0, 4) + "-" + alnum.substr(4, 5);
    }
  }
  return std::string();
}

// Only the four-character prefix counts. Callers may pass the expected serial in any case, hence
// the upper-casing; an unlisted prefix gives an empty region.
std::string disc_region_from_serial(const std::string& serial) {
  if (serial.size() < 4) return std::string();
  std::string p = upper(serial.substr(0, 4));
  if (p == "SCUS" || p == "SLUS" || p == "LSP9") return "NTSC-U";
  if (p == "SCES" || p == "SLES" || p == "SCED" || p == "SLED") return "PAL";
  if (p == "SCPS" || p == "SLPS" || p == "SLPM" || p == "SCPM" || p == "ESPM") return "NTSC-J";
  return std::string();
}

// Stops at the first requirement that fails, and that one supplies the message. The TOC test leads
// because the later ones compare fields that stay at their defaults when the TOC did not open.
// Earlier verdicts are reset, so the check can be repeated.
void disc_netplay_check(DiscInspection& in, const NetplayDiscRequirement& req) {
  in.netplay_ok = true;
  in.netplay_message.clear();
  char text[160];
  std::string why;
  if (!in.toc_opened) {
    why = "Disc TOC could not be opened for netplay.";
  } else if (req.require_cue && !(in.mount_uses_cue && !in.mount_fell_back)) {
    why = "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.";
  } else if (req.required_tracks > 0 && req.required_tracks != in.tracks) {
    std::snprintf(text, sizeof text,
                  "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).", in.tracks,
                  req.required_tracks);
    why = text;
  } else if (req.check_leadout && in.leadout != req.required_leadout) {
    std::snprintf(text, sizeof text, "Disc lead-out LBA %u != required %u.", in.leadout, req.required_leadout);
    why = text;
  } else if (!req.required_fingerprint.empty() && !disc_text_equal(req.required_fingerprint, in.toc_fingerprint)) {
    why = "Disc TOC fingerprint does not match this build's required dump.";
  }
  if (!why.empty()) {
    in.netplay_ok = false;
    in.netplay_message = why;
  }
}

// Searches for the serial as given, then in its boot file spelling: "SLUS-01234" becomes
// "SLUS_012.34". The image bytes are matched with their case as stored.
static void decide_expected(DiscInspection& in, const std::string& expected, const uint8_t* bytes, size_t length) {
  std::string e = upper(expected);
  if (disc_bytes_contain(bytes, length, e)) {
    in.expected_serial_found = true;
  } else if (e.size() == 10 && e[4] == '-' &&
             disc_bytes_contain(bytes, length, e.substr(0, 4) + "_" + e.substr(5, 3) + "." + e.substr(8, 2))) {
    in.expected_serial_found = true;
  } else {
    // Still matches a boot line in lower case or with other punctuation, which
    // disc_serial_from_text normalises but the byte searches miss.
    in.expected_serial_found = !in.serial.empty() && in.serial == e;
  }
}

// The serial SYSTEM.CNF gave (read with the TOC) answers everything the scan
// of the image's first 16 MiB would: a found serial is kept, and an expected
// one equal to it is found whatever else the scan sees. Only a disc without
// one, or with another than expected, is scanned.
static bool serial_settled(const DiscInspection& in, const std::string& expected) {
  return !in.serial.empty() && (!in.expected_serial_given || in.serial == upper(expected));
}

// Digits come out in lower case, which the case-sensitive fingerprint comparison depends on.
static std::string hex_digest(const uint8_t d[32]) {
  std::string s;
  char b[3];
  for (int i = 0; i < 32; i++) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

// Uses a DiscImage of its own, released on both paths. An error set here stays in the result even
// if the second pass then reads the data file without trouble.
static void inspect_toc(DiscInspection& in, const DiscMountChoice& choice) {
  DiscImage img;
  disc_image_init(&img);
  if (!disc_image_open(&img, choice.mount_path.c_str())) {
    in.toc_opened = false;
    if (in.error.empty())
      in.error = "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
    disc_image_destroy(&img);
    return;
  }
  in.toc_opened = true;
  uint8_t pvd[2048];
  if (disc_image_read_user(&img, 16, pvd) && is_pvd(pvd)) {
    std::vector<uint8_t> cnf(4096);
    size_t n = disc_image_read_file(&img, "SYSTEM.CNF", cnf.data(), cnf.size());
    in.serial = disc_serial_from_text(cnf.data(), n);
  }
  in.tracks = std::max<int32_t>(1, (int32_t)disc_image_track_count(&img));
  in.leadout = disc_image_leadout(&img);
  // A required fingerprint is a hash of exactly this text, so changing any character, field or
  // order changes the fingerprint of every disc. Tracks are asked for by number from 1, and
  // "pregap" is the LBA where the pregap begins, not its length.
  std::string text = "veldrun-toc-v1\ntracks=" + std::to_string(in.tracks) + "\nleadout=" + std::to_string(in.leadout) + "\n";
  for (int32_t t = 1; t <= in.tracks; t++) {
    text += "t=" + std::to_string(t) + ",a=" + std::to_string(disc_image_track_is_audio(&img, (uint32_t)t) ? 1 : 0) +
            ",start=" + std::to_string(disc_image_track_start(&img, (uint32_t)t)) +
            ",pregap=" + std::to_string(disc_image_track_pregap(&img, (uint32_t)t)) + "\n";
  }
  uint8_t digest[32];
  sha256(text.data(), text.size(), digest);
  in.toc_fingerprint = hex_digest(digest);
  disc_image_destroy(&img);
}

static void inspect_chd(DiscInspection& in, const std::string& path, const std::string& expected,
                        uint32_t expected_crc, bool compute_crc, const NetplayDiscRequirement* req) {
  DiscImage img;
  disc_image_init(&img);
  if (!disc_image_open(&img, path.c_str())) {
    in.error = "Could not open or decode the CHD disc image.";
    disc_image_destroy(&img);
    if (req) disc_netplay_check(in, *req);
    return;
  }
  in.image_opened = true;
  uint8_t pvd[2048];
  in.has_iso9660 = disc_image_read_user(&img, 16, pvd) && is_pvd(pvd);
  if (!in.has_iso9660) {
    in.error = "No ISO9660 CD001 header was found in the CHD data track.";
    // With no header there is no serial to go by, so the region rests on the expected one.
    in.region = disc_region_from_serial(expected);
  } else {
    in.volume_id = volume_id_of(pvd);
    if (serial_settled(in, expected)) {
      if (in.expected_serial_given) in.expected_serial_found = true;
    } else {
      // 8192 sectors of 2048 bytes are 16 MiB of user data; a shorter disc stops at its lead-out.
      uint32_t count = std::min<uint32_t>(disc_image_leadout(&img), 8192);
      std::vector<uint8_t> buf((size_t)count * 2048);
      bool ok = true;
      for (uint32_t l = 0; l < count && ok; l++) ok = disc_image_read_user(&img, l, buf.data() + (size_t)l * 2048);
      if (!ok) {
        in.error = "The CHD header is present, but its data track could not be scanned.";
      } else {
        // The serial is settled before decide_expected, which falls back on it.
        if (in.serial.empty()) in.serial = disc_serial_from_text(buf.data(), buf.size());
        if (in.expected_serial_given) decide_expected(in, expected, buf.data(), buf.size());
      }
    }
    in.region = disc_region_from_serial(!in.serial.empty() ? in.serial : expected);
    if (compute_crc) {
      uint32_t crc = 0xFFFFFFFFu;
      uint8_t raw[2352];
      bool read_all = true;
      // Covers each raw sector up to the lead-out, including gaps delivered as zeros, so the value
      // describes the disc's layout and not the bytes of the CHD file.
      for (uint32_t l = 0; l < disc_image_leadout(&img) && read_all; l++) {
        read_all = disc_image_read_raw(&img, l, raw);
        if (read_all) crc = crc32_update(crc, raw, sizeof raw);
      }
      if (!read_all) {
        in.crc_computed = false;
        in.error = "The CHD opened, but a raw sector could not be decoded.";
      } else {
        // The running value starts at all ones and is inverted once at the end.
        in.crc32 = ~crc;
        in.crc_computed = true;
        if (in.crc_compare) in.crc_matches = in.crc32 == expected_crc;
      }
    }
  }
  disc_image_destroy(&img);
  // A CHD dump is held to the title's netplay requirement like any other.
  if (req) disc_netplay_check(in, *req);
}

// A short read counts as failure, so callers do not judge a partly filled buffer.
static bool read_exact(FILE* f, int64_t offset, uint8_t* out, size_t len) {
  if (fseeko(f, (off_t)offset, SEEK_SET) != 0) return false;
  return std::fread(out, 1, len, f) == len;
}

static void inspect_file(DiscInspection& in, const DiscMountChoice& choice, const std::string& expected,
                         uint32_t expected_crc, bool compute_crc, const NetplayDiscRequirement* req) {
  FILE* f = std::fopen(choice.data_path.c_str(), "rb");
  // Stays -1 when the open or the seek fails, which joins both cases in the test below.
  int64_t size = -1;
  if (f && fseeko(f, 0, SEEK_END) == 0) size = (int64_t)ftello(f);
  if (!f || size < 0) {
    if (f) std::fclose(f);
    // Replaces an error from the TOC pass, since the mount choice may explain the failure better.
    in.error = !choice.message.empty() ? choice.message
                                       : "Could not open the disc image or its CUE-referenced BIN file.";
    // Even with no requirement to check, a disc whose TOC did not open is not fit for netplay.
    if (req)
      disc_netplay_check(in, *req);
    else if (!in.toc_opened)
      in.netplay_ok = false;
    return;
  }
  in.image_opened = true;
  uint8_t pvd[2048];
  bool found = false;
  // Sector 16 of a Mode 2 raw image, of a Mode 1 raw image, then of a
  // 2048-byte image.
  if (size >= 39704) {
    // Sector 16 begins at 16 * 2352 = 37632. Mode 2 data follows 24 bytes later at 37656, Mode 1
    // data 16 bytes later at 37648; 39704 is the end of the further one.
    found = read_exact(f, 37656, pvd, sizeof pvd) && is_pvd(pvd);
    if (!found) found = read_exact(f, 37648, pvd, sizeof pvd) && is_pvd(pvd);
  }
  // With 2048-byte sectors the header lies at 16 * 2048 = 32768 and ends at 34816.
  if (!found && size >= 34816) found = read_exact(f, 32768, pvd, sizeof pvd) && is_pvd(pvd);
  in.has_iso9660 = found;
  if (!found) {
    in.error = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
    in.region = disc_region_from_serial(expected);
    std::fclose(f);
    if (req) disc_netplay_check(in, *req);
    return;
  }
  in.volume_id = volume_id_of(pvd);
  if (serial_settled(in, expected)) {
    if (in.expected_serial_given) in.expected_serial_found = true;
  } else {
    // Scans at most 16 MiB of the file as stored, raw sector headers included.
    size_t scan = (size_t)std::min<int64_t>(size, 16 << 20);
    std::vector<uint8_t> buf(scan);
    if (!read_exact(f, 0, buf.data(), scan)) {
      in.error = "The ISO header is present, but the image could not be scanned.";
    } else {
      if (in.serial.empty()) in.serial = disc_serial_from_text(buf.data(), buf.size());
      if (in.expected_serial_given) decide_expected(in, expected, buf.data(), buf.size());
    }
  }
  in.region = disc_region_from_serial(!in.serial.empty() ? in.serial : expected);
  if (compute_crc) {
    // Only a CRC over the whole file counts; a read error leaves it uncomputed.
    std::vector<uint8_t> piece(1 << 20);
    // Taken over this one data file, not over the other files a sheet may name.
    uint32_t crc = 0xFFFFFFFFu;
    int64_t done = 0;
    bool ok = fseeko(f, 0, SEEK_SET) == 0;
    while (ok && done < size) {
      // The last piece shrinks to what is left: 2.5 MiB is read as 1, 1 and 0.5 MiB.
      size_t want = (size_t)std::min<int64_t>(size - done, (int64_t)piece.size());
      size_t got = std::fread(piece.data(), 1, want, f);
      crc = crc32_update(crc, piece.data(), got);
      done += (int64_t)got;
      ok = got == want;
    }
    in.crc_computed = ok;
    if (ok) {
      in.crc32 = ~crc;
      if (in.crc_compare) in.crc_matches = in.crc32 == expected_crc;
    }
  }
  std::fclose(f);
  if (req) disc_netplay_check(in, *req);
}

// The mount choice comes first, then the TOC pass, whose serial and track fields the second pass
// uses. expected_crc matters only when both compare_crc and compute_crc are set; a null
// requirement skips the netplay check.
DiscInspection disc_inspect_image(const std::string& path, const std::string& expected_serial, uint32_t expected_crc,
                                  bool compare_crc, bool compute_crc, const NetplayDiscRequirement* requirement) {
  DiscInspection in;
  in.netplay_ok = true;
  in.expected_serial_given = !expected_serial.empty();
  in.crc_compare = compare_crc;
  DiscMountChoice choice = disc_choose_mount_path(path);
  in.mount_uses_cue = choice.uses_cue;
  in.mount_fell_back = choice.fell_back;
  in.mount_found_cue = choice.cue_found_for_data_file;
  inspect_toc(in, choice);
  // Tests the chosen mount path, which need not be the path the caller gave.
  if (path_has_extension(choice.mount_path, ".chd"))
    inspect_chd(in, choice.mount_path, expected_serial, expected_crc, compute_crc, requirement);
  else
    inspect_file(in, choice, expected_serial, expected_crc, compute_crc, requirement);
  return in;
}
