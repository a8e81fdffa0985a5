/*
 * Reads a cue sheet line by line into a CueSheet of files and tracks, and answers questions about
 * the result. FILE adds a file and clears the parse state, TRACK and INDEX 00 gather values in
 * that state, and INDEX 01 turns them into a track tied to the latest file. Malformed times and
 * track numbers do not stop the parse; the first is noted in sheet.error, so callers must look at
 * error as well as ok. When the exact file name is missing on disk, it is looked up without regard
 * to letter case.
 */
#include "cdrom/cue_sheet.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

// Keeps the length, so positions found in the upper-case copy also fit the original line. The cast
// is needed because toupper is undefined for negative char values.
static std::string upper_copy(const std::string& s) {
  std::string u = s;
  for (char& c : u) c = (char)std::toupper((unsigned char)c);
  return u;
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A second has 75 frames: 00:02:00 gives 150, and the largest time parse_msf accepts, 99:59:74,
// gives 449999.
static uint32_t msf_to_sectors(int m, int s, int f) { return (uint32_t)((m * 60 + s) * 75 + f); }

// One decimal field of a time: 1 to 3 digits, so no value can overflow.
static bool msf_field(const char** p, int* out) {
  int v = 0, n = 0;
  for (; std::isdigit((unsigned char)**p); (*p)++) {
    if (++n > 3) return false;
    v = v * 10 + (**p - '0');
  }
  *out = v;
  return n > 0;
}

// "mm:ss:ff" with seconds below 60 and frames below 75; minutes stay below
// 100 as on any CD. Anything after the time but blanks is refused too.
static bool parse_msf(const char* text, uint32_t* sectors) {
  const char* p = text;
  while (is_blank(*p)) p++;
  int m, s, f;
  // The tests stop at the first failure, so p never moves past the terminating NUL: a text that
  // ends early fails the ':' comparison.
  if (!msf_field(&p, &m) || *p++ != ':' || !msf_field(&p, &s) || *p++ != ':' || !msf_field(&p, &f)) return false;
  while (is_blank(*p)) p++;
  if (*p || m > 99 || s > 59 || f > 74) return false;
  *sectors = msf_to_sectors(m, s, f);
  return true;
}

// The text after the keyword (and, for INDEX, its number).
static const char* after_words(const std::string& up, int words) {
  // With 2 words, " INDEX 01 00:02:00" leaves " 00:02:00"; too few words leave an empty string.
  // The result points into `up` and lives only as long as that string is unchanged.
  size_t i = 0;
  for (int w = 0; w < words; w++) {
    while (i < up.size() && is_blank(up[i])) i++;
    while (i < up.size() && !is_blank(up[i])) i++;
  }
  return up.c_str() + i;
}

static void refuse_line(CueSheet* sheet, int line_no, const std::string& line, const char* why) {
  if (!sheet->error.empty()) return;  // the first bad line is the one named
  sheet->error = "line " + std::to_string(line_no) + ": \"" + line.substr(0, 80) + "\": " + why;
}

static void refuse_time(CueSheet* sheet, int line_no, const std::string& line) {
  refuse_line(sheet, line_no, line, "the time must be mm:ss:ff with minutes 0-99, seconds 0-59 and frames 0-74");
}

static bool stays_in_folder(const std::string& name) {
  std::string n = name;
  for (char& c : n)
    if (c == '\\') c = '/';
  // Normalising moves any ".." that is left to the front, so the first component decides:
  // "a/../x.bin" becomes "x.bin" and passes, "a/../../x.bin" becomes "../x.bin" and does not.
  fs::path p = fs::path(n).lexically_normal();
  if (p.is_absolute() || p.has_root_name() || p.empty()) return false;
  // A drive letter ("C:...") is an absolute name on the system these sheets come from.
  if (n.size() >= 2 && n[1] == ':' && std::isalpha((unsigned char)n[0])) return false;
  return *p.begin() != "..";
}

// `extension` includes the dot, as in ".cue". Null counts as empty and matches a name without an
// extension.
bool path_has_extension(const std::string& path, const char* extension) {
  std::string ext = fs::path(path).extension().string();
  return upper_copy(ext) == upper_copy(extension ? extension : "");
}

static bool exists_not_dir(const std::string& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Tries the name as written, then scans its folder for an entry that differs only in case. Only
// the last component is matched this way. If nothing is found the joined path comes back anyway,
// so the caller has to test for existence.
std::string disc_resolve_cue_path(const std::string& cue_dir, const std::string& name) {
  std::string n = name;
  for (char& c : n)
    if (c == '\\') c = '/';
  fs::path joined = fs::path(n).is_absolute() ? fs::path(n) : fs::path(cue_dir) / n;
  std::error_code ec;
  if (fs::exists(joined, ec)) return joined.string();
  fs::path parent = joined.parent_path();
  if (fs::is_directory(parent, ec)) {
    std::string want = upper_copy(joined.filename().string());
    fs::directory_iterator it(parent, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (upper_copy(it->path().filename().string()) == want) return it->path().string();
    }
  }
  return joined.string();
}

// First whitespace-delimited word of `s` starting at `from`; sets `end` past it.
static std::string word_at(const std::string& s, size_t from, size_t* end) {
  size_t i = from;
  while (i < s.size() && is_blank(s[i])) i++;
  size_t j = i;
  while (j < s.size() && !is_blank(s[j])) j++;
  if (end) *end = j;
  return s.substr(i, j - i);
}

// What has been read of the current track before its INDEX 01. pending_number is -1 while no track
// is open.
struct CueParseState {
  int pending_number = -1;
  // Number of the track just added, so that a POSTGAP after INDEX 01 finds it; -1 again after the
  // next TRACK or FILE.
  int last_added = -1;
  uint8_t pending_audio = 0;
  uint32_t pending_sector_size = 0;
  int32_t pending_pregap = 0;
  uint8_t pending_has_index0 = 0;
  uint32_t pending_index0 = 0;
};

// FILE "name" TYPE / FILE name TYPE. Returns false when the line names nothing.
static bool parse_file_line(const std::string& line, size_t keyword_pos, std::string* name, std::string* type) {
  size_t after = keyword_pos + 4;
  size_t rest_from;
  size_t q = line.find('"', after);
  if (q != std::string::npos) {
    size_t q2 = line.find('"', q + 1);
    // A missing closing quote and an empty name both count as naming nothing.
    if (q2 == std::string::npos || q2 == q + 1) return false;
    *name = line.substr(q + 1, q2 - q - 1);
    rest_from = q2 + 1;
  } else {
    size_t end;
    *name = word_at(line, after, &end);
    if (name->empty()) return false;
    rest_from = end;
  }
  *type = word_at(line, rest_from, nullptr);
  return true;
}

// Takes upper-case text: "MODE1/2352" gives 2352. 0 means that no size was given or that it is not
// one of the three accepted.
static uint32_t sector_size_from_mode(const std::string& mode_upper) {
  if (mode_upper.find("AUDIO") != std::string::npos) return 2352;
  size_t slash = mode_upper.find('/');
  if (slash == std::string::npos) return 0;
  const char* p = mode_upper.c_str() + slash + 1;
  if (!std::isdigit((unsigned char)*p)) return 0;
  long v = std::strtol(p, nullptr, 10);
  return (v == 2048 || v == 2352 || v == 2336) ? (uint32_t)v : 0;
}

CueSheet disc_parse_cue(const std::string& path) {
  CueSheet sheet;
  std::ifstream in(path);
  if (!in.is_open()) return sheet;
  // Says only that the file could be opened; refused lines show up in error.
  sheet.ok = 1;
  std::string cue_dir = fs::path(path).parent_path().string();

  CueParseState st;
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    line_no++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string up = upper_copy(line);

    // Only a line whose first keyword is FILE names a file: REM comments,
    // TITLE texts and CDTEXTFILE lines may contain the word too.
    size_t kw_end;
    std::string first = word_at(up, 0, &kw_end);
    if (first == "FILE") {
      // Drops a track still waiting for its INDEX 01, so it cannot be tied to the new file.
      st = CueParseState{};
      std::string name, type;
      if (!parse_file_line(line, kw_end - 4, &name, &type)) continue;
      // The first such name is recorded, and the file is still listed below.
      if (!stays_in_folder(name) && sheet.outside_folder.empty())
        sheet.outside_folder = "line " + std::to_string(line_no) + ": \"" + line.substr(0, 80) +
                               "\": the file lies outside the cue sheet's folder";
      CueFile f;
      f.name = name;
      f.resolved_path = disc_resolve_cue_path(cue_dir, name);
      f.is_binary = upper_copy(type) == "BINARY" ? 1 : 0;
      f.exists = exists_not_dir(f.resolved_path) ? 1 : 0;
      sheet.files.push_back(f);
      continue;
    }

    int n = 0;
    char mode[32] = {0};
    // Needs both number and mode; the width 31 leaves room in mode for the NUL.
    if (std::sscanf(up.c_str(), " TRACK %d %31s", &n, mode) == 2) {
      // A CD holds tracks 1 to 99 and no more.
      if (n < 1 || n > 99) {
        refuse_line(&sheet, line_no, line, "track numbers run from 1 to 99");
        continue;
      }
      if (sheet.tracks.size() >= 99) {
        refuse_line(&sheet, line_no, line, "a disc holds at most 99 tracks");
        continue;
      }
      st.pending_number = n;
      st.pending_audio = std::strstr(mode, "AUDIO") ? 1 : 0;
      st.pending_sector_size = sector_size_from_mode(mode);
      st.pending_pregap = 0;
      st.pending_has_index0 = 0;
      st.pending_index0 = 0;
      st.last_added = -1;
      continue;
    }
    uint32_t time = 0;
    if (first == "PREGAP" || first == "POSTGAP") {
      if (!parse_msf(after_words(up, 1), &time)) {
        refuse_time(&sheet, line_no, line);
        continue;
      }
      if (first == "PREGAP") {
        // Counts only between TRACK and INDEX 01, since adding the track resets pending_number.
        if (st.pending_number > 0) st.pending_pregap = (int32_t)time;
      } else if (st.last_added >= 0 && !sheet.tracks.empty() && sheet.tracks.back().number == st.last_added) {
        sheet.tracks.back().postgap = time;
      }
      continue;
    }
    if (first == "INDEX") {
      std::string number = word_at(up, kw_end, nullptr);
      // One or two digits are accepted; anything else becomes -1 and the line is refused.
      int idx = number.size() >= 1 && number.size() <= 2 && std::isdigit((unsigned char)number[0]) &&
                        std::isdigit((unsigned char)number.back())
                    ? std::atoi(number.c_str())
                    : -1;
      if (idx < 0 || !parse_msf(after_words(up, 2), &time)) {
        refuse_time(&sheet, line_no, line);
        continue;
      }
      // Comes after the time check, so a malformed INDEX is reported even when no track is open.
      if (st.pending_number <= 0 || sheet.files.empty()) continue;
      if (idx == 0) {
        st.pending_has_index0 = 1;
        st.pending_index0 = time;
      } else if (idx == 1) {
        // TRACK 02 AUDIO with INDEX 00 03:10:00 and INDEX 01 03:12:00 gives index0 14250 and
        // index1 14400, 150 sectors apart. Index numbers above 1 are read but not kept.
        CueTrack t;
        t.number = st.pending_number;
        t.is_audio = st.pending_audio;
        t.file_index = sheet.files.size() - 1;
        t.index1 = time;
        t.index0 = st.pending_index0;
        t.has_index0 = st.pending_has_index0;
        t.pregap = st.pending_pregap;
        t.postgap = 0;
        t.sector_size = st.pending_sector_size;
        sheet.tracks.push_back(t);
        st.last_added = t.number;
        // Closes the track, so a second INDEX 01 cannot add it twice.
        st.pending_number = -1;
      }
      continue;
    }
  }
  return sheet;
}

// One refused line or one missing or non-binary file rules out the whole sheet. Tracks and
// outside_folder are not looked at here.
bool cue_files_usable(const CueSheet& sheet) {
  if (!sheet.ok || !sheet.error.empty() || sheet.files.empty()) return false;
  for (const CueFile& f : sheet.files)
    if (!f.is_binary || !f.exists) return false;
  return true;
}

bool cue_has_non_binary_file(const CueSheet& sheet) {
  for (const CueFile& f : sheet.files)
    if (!f.is_binary) return true;
  return false;
}

// 0 is also the answer when no data track is found, so callers must not take it as proof of one,
// and must check that files is not empty before indexing.
uint64_t cue_first_data_file_index(const CueSheet& sheet) {
  for (const CueTrack& t : sheet.tracks)
    if (!t.is_audio && t.file_index < sheet.files.size()) return t.file_index;
  return 0;
}
