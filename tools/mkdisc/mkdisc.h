// Disc images for tests and the bundled title: from a folder of files and a
// SYSTEM.CNF, an ISO 9660 image of 2048-byte sectors (made by genisoimage),
// the same data as raw MODE2/2352 sectors in a .bin with its .cue, optionally
// followed by a CD audio track, and optionally a .chd (made by chdman).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct MkdiscOptions {
  std::string input_dir;    // files to put in the root (sub-folders are kept)
  std::string output_base;  // writes <base>.iso, <base>.bin, <base>.cue (and <base>.chd)
  std::string boot_name;    // file of input_dir to boot; empty: input_dir holds SYSTEM.CNF
  std::string volume_id = "VELDRUN";
  std::string audio_pcm;    // raw 16-bit little-endian stereo 44.1 kHz PCM for track 2
  // Interleaved XA files for the root: disc name (8.3) and a file of
  // 2336-byte Mode 2 sector bodies (subheader twice, 2324 data bytes, 4
  // spare), each written as one Form 2 sector.
  std::vector<std::pair<std::string, std::string>> xa_files;
  bool make_chd = false;
};

// Sector counts of what was written.
struct MkdiscResult {
  uint32_t data_sectors = 0;
  uint32_t audio_sectors = 0;
  std::vector<uint32_t> xa_lbas;  // first sector of each XA file, in the order given
};

// Sectors of the image written as Form 2 from their bodies instead of as data.
struct MkdiscXaExtent {
  uint32_t lba = 0;
  std::vector<uint8_t> bodies;  // a whole number of 2336-byte bodies
};
constexpr size_t kMkdiscXaBodySize = 2336;

// The extent of a file in the root directory of an ISO image (name matched
// without its ";1" version). Returns 1 and fills lba/size when found.
int mkdisc_root_file_extent(const std::vector<uint8_t>& iso, const std::string& name, uint32_t& lba,
                            uint32_t& size);

// The SYSTEM.CNF text that boots `boot_name` (CRLF line ends). Refuses names
// that are not plain 8.3 ISO names, which also keeps line breaks and other
// text out of the file.
int mkdisc_system_cnf_text(const std::string& boot_name, std::string& out, char* reason, size_t reason_size);

// Per-sector subheader submode bytes for an ISO image: data everywhere, with
// end-of-record and end-of-file on the last sector of every file, directory
// and path table, and on the volume descriptor set terminator.
int mkdisc_iso_submodes(const std::vector<uint8_t>& iso, std::vector<uint8_t>& submodes, char* reason,
                        size_t reason_size);

// Writes the raw .bin: every ISO sector as mode 2 form 1 (the sectors of
// `xa` as form 2 from their bodies), then the PCM (if any) padded with
// silence to whole 2352-byte sectors.
int mkdisc_write_bin(const std::vector<uint8_t>& iso, const std::vector<uint8_t>& pcm, const std::string& bin_path,
                     MkdiscResult& result, char* reason, size_t reason_size,
                     const std::vector<MkdiscXaExtent>& xa = {});

// The cue sheet for a .bin named `bin_name` (no directory part).
std::string mkdisc_cue_text(const std::string& bin_name, const MkdiscResult& result);

// Runs a program found on PATH with exactly these arguments (no shell),
// standard input from /dev/null, standard output and error collected in
// `output`. Returns 1 when it ran and exited with status 0.
int mkdisc_run_tool(const std::vector<std::string>& argv, std::string& output, char* reason, size_t reason_size);

// The whole build. On failure nothing of the outputs is left behind.
int mkdisc_build(const MkdiscOptions& options, MkdiscResult& result, char* reason, size_t reason_size);
