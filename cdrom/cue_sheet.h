// Cue sheet parser: the data files a sheet names and the tracks it places in
// them. Only FILE, TRACK, INDEX, PREGAP and POSTGAP lines mean anything here.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct CueFile {
  std::string name;           // exactly as written in the sheet
  std::string resolved_path;  // where that name points on the host
  uint8_t is_binary = 0;      // FILE type is BINARY
  uint8_t exists = 0;         // resolved_path is an existing non-directory
};

struct CueTrack {
  int32_t number = 0;
  uint8_t is_audio = 0;
  uint64_t file_index = 0;  // FILE in effect at the track's INDEX 01
  uint32_t index1 = 0;      // sectors into the file
  uint32_t index0 = 0;      // valid when has_index0
  uint8_t has_index0 = 0;
  int32_t pregap = 0;       // PREGAP sectors (not held by the file)
  uint32_t postgap = 0;     // POSTGAP sectors (not held by the file)
  uint32_t sector_size = 0; // 2352, 2048, 2336, or 0 when the mode does not say
};

struct CueSheet {
  uint8_t ok = 0;  // the sheet file could be opened
  // Why the sheet is refused ("line N: ..."); empty when it is usable. A time
  // out of range refuses the whole sheet: its tracks would land anywhere.
  std::string error;
  // The first FILE line naming a file outside the sheet's folder or below
  // it ("line N: ..."), else empty. A sheet the player chose must not make
  // the drive read other files; the sheets the program writes for a mod's
  // derived disc name the stock disc's tracks where they lie.
  std::string outside_folder;
  std::vector<CueFile> files;
  std::vector<CueTrack> tracks;  // in INDEX 01 order
};

CueSheet disc_parse_cue(const std::string& path);
// Where a FILE name points: backslashes taken as separators, relative names
// joined to the sheet's folder, and a case-insensitive match in that folder
// when the exact name is missing.
std::string disc_resolve_cue_path(const std::string& cue_dir, const std::string& name);

bool cue_files_usable(const CueSheet& sheet);
bool cue_has_non_binary_file(const CueSheet& sheet);
uint64_t cue_first_data_file_index(const CueSheet& sheet);

// Case-insensitive extension test; `extension` includes the dot (".cue").
bool path_has_extension(const std::string& path, const char* extension);
