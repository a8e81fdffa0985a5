// STAND-IN for the disc image layer (cdrom/), which another branch is
// writing. Only the calls start-up makes are declared, under their final
// names; the bodies in standin_disc.cpp read plain 2048-byte-sector ISO 9660
// images so that the disc checks can be exercised. Remove both files once the
// real disc layer lands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct DiscMountChoice {
  std::string mount_path;  // the image file to mount
};
// The cue sheet beside a bare track file when one describes it, else path.
DiscMountChoice disc_choose_mount_path(const char* path);

struct DiscInspectOptions {
  int reserved;
};
struct DiscInspectResult {
  bool opened;         // the image could be opened and read
  bool header_found;   // an ISO 9660 volume descriptor was found
  bool id_found;       // the expected ID occurs in the early disc metadata
  std::string message; // why not, for the player; may be empty
};
void disc_inspect_image(DiscInspectResult* out, const char* path, const char* expected_id,
                        const DiscInspectOptions* options);

// One opened image; zero-initialise, open, and always destroy.
struct DiscImage {
  FILE* file;
};
struct DiscDirEntry {
  uint32_t lba;
  uint32_t size;
  bool is_dir;
};
bool disc_image_open(DiscImage* img, const char* path);
void disc_image_destroy(DiscImage* img);
// '/'-separated path, compared upper-case, a ";digits" version ignored.
bool disc_image_find_file(DiscImage* img, const char* path, DiscDirEntry* out);
size_t disc_image_read_file(DiscImage* img, const char* path, void* buf, size_t cap);
