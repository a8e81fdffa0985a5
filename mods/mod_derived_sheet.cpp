// The cue sheet beside a derived disc image. A derived image replaces only the
// stock disc's data file; mounted bare it would be one data track and the CD
// audio tracks would be gone. The sheet beside it keeps the stock disc's track
// layout, so disc mounting (which prefers a sheet that names the data file)
// keeps every track.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "cdrom/cue_sheet.h"
#include "cdrom/disc_image.h"
#include "mods/mod_derived.h"
#include "mods/mod_runtime.h"
#include "platform/file_io.h"

namespace fs = std::filesystem;

namespace VeldrunV4 {

// A cue FILE name is written in double quotes and read up to the next one.
static bool quotable(const std::string& name) {
  for (char c : name)
    if (c == '"' || c == '\n' || c == '\r') return false;
  return !name.empty();
}

// The stock sheet with its first FILE naming the derived image and every
// other FILE the stock file it named. False when a name cannot be written.
static bool sheet_from_cue(const fs::path& stock_cue, const fs::path& image, std::string& sheet,
                           std::string& error) {
  std::ifstream in(stock_cue);
  if (!in) {
    error = "cannot open disc CUE: " + stock_cue.string();
    return false;
  }
  const std::string dir = stock_cue.parent_path().string();
  bool first = true;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t i = line.find_first_not_of(" \t");
    std::string word = i == std::string::npos ? "" : line.substr(i, 4);
    for (char& c : word) c = (char)toupper((unsigned char)c);
    const size_t after = i == std::string::npos ? 0 : i + 4;
    if (word != "FILE" || (after < line.size() && line[after] != ' ' && line[after] != '\t')) {
      sheet += line + "\n";
      continue;
    }
    size_t n = line.find_first_not_of(" \t", after);
    if (n == std::string::npos) continue;
    std::string name, rest;
    if (line[n] == '"') {
      const size_t close = line.find('"', n + 1);
      if (close == std::string::npos) continue;
      name = line.substr(n + 1, close - n - 1);
      rest = line.substr(close + 1);
    } else {
      const size_t end = line.find_first_of(" \t", n);
      name = line.substr(n, end == std::string::npos ? std::string::npos : end - n);
      rest = end == std::string::npos ? "" : line.substr(end);
    }
    std::string target = first ? image.filename().string() : disc_resolve_cue_path(dir, name);
    if (!first) target = fs::absolute(fs::path(target)).lexically_normal().string();
    first = false;
    if (!quotable(target)) return false;
    sheet += line.substr(0, i) + "FILE \"" + target + "\"" + rest + "\n";
  }
  return !first;
}

static std::string msf(uint32_t lba) {
  char text[16];
  snprintf(text, sizeof text, "%02u:%02u:%02u", lba / 4500, lba / 75 % 60, lba % 75);
  return text;
}

// A CHD's track layout as a sheet over one raw image of every sector from
// LBA 0 to the lead-out. False when the image is not such a dump.
static bool sheet_from_chd(const fs::path& chd, const fs::path& image, uint64_t image_size, std::string& sheet) {
  DiscImage disc;
  disc_image_init(&disc);
  struct Close {
    DiscImage* d;
    ~Close() { disc_image_destroy(d); }
  } close{&disc};
  if (!disc_image_open(&disc, chd.c_str())) return false;
  const uint32_t tracks = disc_image_track_count(&disc);
  if (tracks < 2 || image_size != uint64_t(disc_image_leadout(&disc)) * 2352) return false;
  if (!quotable(image.filename().string())) return false;
  sheet = "FILE \"" + image.filename().string() + "\" BINARY\n";
  std::vector<uint8_t> raw(2352);
  for (uint32_t t = 1; t <= tracks; t++) {
    const uint32_t start = disc_image_track_start(&disc, t), pregap = disc_image_track_pregap(&disc, t);
    std::string mode = "AUDIO";
    if (!disc_image_track_is_audio(&disc, t))
      mode = disc_image_read_raw(&disc, start, raw.data()) && raw[15] == 1 ? "MODE1/2352" : "MODE2/2352";
    char head[32];
    snprintf(head, sizeof head, "  TRACK %02u %s\n", t, mode.c_str());
    sheet += head;
    if (pregap < start) sheet += "    INDEX 00 " + msf(pregap) + "\n";
    sheet += "    INDEX 01 " + msf(start) + "\n";
  }
  return true;
}

bool mod_derived_sheet_write(const fs::path& image, uint64_t image_size) {
  ModRuntimeState& s = mod_runtime();
  const fs::path sheet_path = fs::path(image).replace_extension(".cue");
  const std::string stock = s.disc_path.string();
  std::string sheet, error;
  bool made = false;
  if (path_has_extension(stock, ".cue")) {
    made = sheet_from_cue(s.disc_path, image, sheet, error);
    if (!error.empty()) {
      s.error = error;
      return false;
    }
  } else if (path_has_extension(stock, ".chd")) {
    made = sheet_from_chd(s.disc_path, image, image_size, sheet);
  }
  std::error_code ec;
  if (!made) {
    // A sheet left from a stock disc with tracks must not outlive it.
    fs::remove(sheet_path, ec);
    return true;
  }
  {
    std::ifstream old(sheet_path, std::ios::binary);
    std::stringstream have;
    have << old.rdbuf();
    if (old && have.str() == sheet) return true;
  }
  const fs::path work = sheet_path.string() + ".tmp." + std::to_string(getpid());
  {
    char why[1024];
    FILE* out = platform_fopen_for_write(work.c_str(), PLATFORM_WRITE_TRUNCATE, why, sizeof why);
    bool ok = out && fwrite(sheet.data(), 1, sheet.size(), out) == sheet.size();
    if (out && fclose(out) != 0) ok = false;
    if (!ok) {
      if (out) fs::remove(work, ec);
      s.error = "cannot publish derived-disc cache: " + (out ? "cannot write " + work.string() : std::string(why));
      return false;
    }
    if (!platform_check_write_target(sheet_path.c_str(), why, sizeof why)) {
      fs::remove(work, ec);
      s.error = std::string("cannot publish derived-disc cache: ") + why;
      return false;
    }
  }
  fs::rename(work, sheet_path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(work, ignored);
    s.error = "cannot publish derived-disc cache: " + ec.message();
    return false;
  }
  return true;
}

}  // namespace VeldrunV4
