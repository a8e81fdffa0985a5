/*
 * Checks a chosen disc image before it is mounted and arms a guard over the game's executable
 * text. The check goes from cheap tests of the path to opening the image; faults that make it
 * unusable refuse the start with a box, while an unexpected game ID only warns. The guard takes
 * its reference bytes from a local executable if there is one, otherwise from the boot file on the
 * disc. The buffer with those bytes passes from the reader to the guard, which keeps it for as
 * long as it is armed.
 */
#include "app/disc_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cdrom/disc_identity.h"
#include "cdrom/disc_image.h"
#include "cdrom/disc_lookup.h"
#include "cdrom/disc_mount.h"
#include "cdrom/chd_file.h"
#include "cdrom/cue_sheet.h"
#include "mods/mods.h"
#include "platform/log.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/config/config_paths.h"
#include "runtime/config/disc_choice.h"

namespace fs = std::filesystem;

// The program text starts after this header, so a file of this size or smaller has nothing to
// guard.
static const uint32_t kExeHeaderBytes = 2048;

std::string config_choose_disc_mount_path(const std::string& chosen) {
  return disc_choose_mount_path(chosen).mount_path;
}

std::string config_mod_cache_disc(const std::string& stock) {
  const std::string& priv = mod_private_disc_path();
  // An empty private path means that no mod supplies a disc, and the stock path is returned
  // unchanged.
  if (priv.empty()) return stock;
  printf("veldrun: stock disc remains %s; mounting private mod cache %s\n", stock.c_str(),
         priv.c_str());
  // A derived image's cue sheet beside it carries the stock disc's other
  // tracks (CD audio): mount through it as for any chosen image.
  return config_choose_disc_mount_path(priv);
}

// Refuses an image the drive could never read; the start then ends instead
// of running a machine that waits for a disc forever.
static bool refuse_disc(const char* title, const std::string& why, const std::string& image) {
  std::string text = why + "\n\nSelected path:\n" + log_printable(image);
  app_error_box(title, text.c_str());
  return false;
}

bool config_validate_disc_image(const std::string& image, const std::string& default_id) {
  std::error_code ec;
  // The error_code form reports a bad path through the status instead of throwing.
  fs::file_status st = fs::status(image, ec);
  if (image.empty() || !fs::exists(st))
    return refuse_disc("Disc Image Not Found", "No file exists at the selected path.", image);
  if (fs::is_directory(st))
    return refuse_disc("Disc Image Unreadable", "The selected path is a folder, not a disc image file.", image);
  DiscMountChoice choice = disc_choose_mount_path(image);
  // The choice still names a cue sheet but could not use it; its message carries the reason for
  // the player.
  if (path_has_extension(choice.mount_path, ".cue") && !choice.uses_cue)
    return refuse_disc("Disc Image Unreadable", log_printable(choice.message), image);
  if (path_has_extension(choice.mount_path, ".cue")) {
    CueSheet sheet = disc_parse_cue(choice.mount_path);
    // A non-empty text here describes a reference that leads out of the sheet's folder, and the
    // sheet is refused for it.
    if (!sheet.outside_folder.empty()) {
      std::string why = "The cue sheet \"" + log_printable(disc_path_file_name(choice.mount_path)) +
                        "\" cannot be used: " + log_printable(sheet.outside_folder) + ".";
      return refuse_disc("Disc Image Unreadable", why, image);
    }
  }
  std::error_code size_ec;
  uintmax_t data_size = fs::file_size(choice.data_path, size_ec);
  // Only a size that was read and is zero refuses the image. If the size cannot be read, the
  // inspection below decides.
  if (!size_ec && data_size == 0) {
    std::string why = "The disc image \"" + log_printable(disc_path_file_name(choice.data_path)) +
                      "\" is empty (0 bytes): it holds no data track.";
    return refuse_disc("Disc Image Empty", why, image);
  }
  std::string id = app_map_disc_serial(image.c_str(), default_id.c_str());
  DiscInspection r = disc_inspect_image(image, id, 0, false, false, nullptr);
  // With no ID to look for, the disc counts as matching and the warning is never shown.
  const bool id_found = id.empty() || r.expected_serial_found;
  std::string message = r.error;
  if (r.image_opened && r.has_iso9660 && !id_found && message.empty()) {
    std::string id_upper = id;
    // Changes ASCII letters only, without regard to the locale: "slus" becomes "SLUS", digits and
    // punctuation stay.
    for (char& c : id_upper)
      if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    message = "The disc header is readable, but it does not contain the expected game ID " +
              id_upper + " in the early disc metadata.";
  }
  if (r.image_opened && !r.has_iso9660) {
    return refuse_disc("Disc Image Unreadable",
                       message + "\n\nThe file holds no readable PlayStation data track or volume: it is not a disc "
                                 "image, or it is damaged.",
                       image);
  }
  if (r.image_opened) {
    // A wrong ID is not fatal: the player sees the warning and the function still returns true.
    if (!id_found) {
      std::string text = message +
                         "\n\nThis may be the wrong game or a corrupt image. The runtime will "
                         "try to run it anyway.";
      app_error_box("Disc Image Warning", text.c_str());
    }
    return true;
  }
  // A CHD that does not open says what is wrong with it, not just that it failed.
  if (path_has_extension(choice.mount_path, ".chd")) {
    // Opened a second time only to learn the error code for the message. The image is refused
    // whatever the result, and a handle that did open is closed at once.
    ChdFile* chd = nullptr;
    ChdError e = chd_open(choice.mount_path.c_str(), &chd);
    if (chd) chd_close(chd);
    if (e == CHDERR_INVALID_FILE)
      message += " The file is not a readable CHD disc image: its header is malformed.";
    else if (e != CHDERR_NONE)
      message += std::string(" The CHD reader says: ") + chd_error_string(e) + ".";
  }
  return refuse_disc("Disc Image Unreadable", log_printable(message), image);
}

// Reads the text after the 2048-byte header of a local executable; returns
// a malloc'd buffer (ownership to the caller) or null.
static uint8_t* read_local_text(const std::string& path, uint32_t* out_len) {
  if (path.empty()) return nullptr;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  uint8_t* buf = nullptr;
  if (fseeko(f, 0, SEEK_END) == 0) {
    off_t size = ftello(f);
    // Requires at least one byte of text and a length that fits 32 bits. A file of 6144 bytes
    // yields 4096 bytes of text.
    if (size > (off_t)kExeHeaderBytes && size - kExeHeaderBytes <= 0xFFFFFFFFll &&
        fseeko(f, kExeHeaderBytes, SEEK_SET) == 0) {
      uint32_t len = (uint32_t)(size - kExeHeaderBytes);
      buf = (uint8_t*)malloc(len);
      // A short read counts as failure, so *out_len is written only together with a complete
      // buffer.
      if (buf && fread(buf, 1, len, f) == len) {
        *out_len = len;
      } else {
        free(buf);
        buf = nullptr;
      }
    }
  }
  fclose(f);
  return buf;
}

// The guard reads the image for the rest of the run; this file owns it and
// lets an earlier image go only once a new one is armed.
static void arm_text_guard(uint32_t start, uint8_t* text, uint32_t len) {
  static uint8_t* s_armed_image = nullptr;
  // From here on the buffer belongs to this function and callers must not free it. On the first
  // call the old pointer is null, and freeing null does nothing.
  bus_text_guard_arm(start, text, len);
  free(s_armed_image);
  s_armed_image = text;
}

static bool arm_from_disc(DiscImage* img, const std::string& local_exe, uint32_t load_address) {
  // The disc is searched by bare file name, so "build/out/MAIN.EXE" is looked up as "MAIN.EXE".
  // Both slash styles are cut off.
  std::string candidate = local_exe;
  size_t sep = candidate.find_last_of("\\/");
  if (sep != std::string::npos) candidate = candidate.substr(sep + 1);

  IsoDirEntry entry;
  if (candidate.empty() || !disc_image_find_file(img, candidate, &entry)) {
    // One byte is held back and the buffer starts zeroed, so the text is terminated even when the
    // file fills it or is missing.
    char cnf[2048] = {0};
    disc_image_read_file(img, "SYSTEM.CNF", (uint8_t*)cnf, sizeof cnf - 1);
    std::string boot = config_system_cnf_boot_name(cnf);
    if (!boot.empty() && disc_image_find_file(img, boot, &entry)) candidate = boot;
  }
  // Looks the name up once more so that entry describes the final candidate, whichever way it was
  // chosen.
  if (candidate.empty() || !disc_image_find_file(img, candidate, &entry) || entry.is_dir ||
      entry.size <= kExeHeaderBytes)
    return false;

  uint8_t* whole = (uint8_t*)malloc(entry.size);
  if (!whole) return false;
  size_t got = disc_image_read_file(img, candidate, whole, entry.size);
  uint8_t* text = nullptr;
  uint32_t len = 0;
  // The length comes from the bytes really read, not from the directory entry, so the guard does
  // not cover unread memory after a short read.
  if (got > kExeHeaderBytes) {
    len = (uint32_t)(got - kExeHeaderBytes);
    text = (uint8_t*)malloc(len);
    if (text) memcpy(text, whole + kExeHeaderBytes, len);
  }
  free(whole);
  if (!text) return false;
  // The mask turns the load address into a physical one: 0x80010000 and 0xA0010000 both become
  // 0x00010000.
  arm_text_guard(load_address & 0x1FFFFFFF, text, len);
  printf("veldrun: text image guard armed (0x%08X..0x%08X, disc %s)\n", load_address,
         load_address + len, candidate.c_str());
  return true;
}

void config_arm_text_image_guard(const std::string& local_exe, uint32_t load_address,
                                 const std::string& disc_path) {
  uint32_t len = 0;
  // A complete local executable wins and the disc is then not opened. If the read fails, the same
  // path still supplies the file name to try on the disc.
  uint8_t* text = read_local_text(local_exe, &len);
  if (text) {
    arm_text_guard(load_address & 0x1FFFFFFF, text, len);
    printf("veldrun: text image guard armed (0x%08X..0x%08X, local EXE)\n", load_address,
           load_address + len);
    return;
  }
  if (!disc_path.empty()) {
    DiscImage img;
    disc_image_init(&img);
    bool armed = false;
    if (disc_image_open(&img, disc_path.c_str())) armed = arm_from_disc(&img, local_exe, load_address);
    // Runs whether or not the open succeeded, pairing with the init above. The guard is
    // unaffected, since it holds its own copy of the text.
    disc_image_destroy(&img);
    if (armed) return;
  }
  printf("veldrun: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) "
         "\xE2\x80\x94 native text dispatch will be conservative\n");
}
