// Whole-file reads and writes, and crash-safe replacement of a file.
//
// Every function returns 1 on success, or 0 with a one-line reason (naming the
// path and the system's error text) in err when err is not null.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Reads the whole file into *out (replacing its contents).
int platform_read_file(const char* path, std::vector<uint8_t>* out, char* err, size_t errlen);

// Creates or truncates the file and writes len bytes. Not crash-safe: a crash
// midway leaves a partial file. Use platform_replace_file for anything that
// must survive.
int platform_write_file(const char* path, const void* data, size_t len, char* err, size_t errlen);

// Crash-safe replacement: writes "<path>.tmp", flushes it to disk, renames it
// over path and flushes the directory. At any moment path holds either the
// old or the new content in full. On failure the temporary file is removed
// and path keeps its old content. An existing target's permission bits are
// carried over to the new file.
int platform_replace_file(const char* path, const void* data, size_t len, char* err, size_t errlen);
// Tests only: called with the temporary file's path once it is complete and
// flushed, just before the rename (a test stalls there and kills the
// process); platform_publish_file calls it too. Null clears it.
void platform_replace_file_set_test_hook(void (*before_rename)(const char* tmp_path));

// Crash-safe publication of a file written in pieces under a temporary name
// the caller chose (in the target's folder): writes the pieces, flushes,
// renames over path and flushes the folder. On failure *failed_step names the
// step (the temporary file is removed when the rename did not happen).
struct PlatformFilePart {
  const void* data;
  size_t len;
};
enum PlatformPublishStep { PLATFORM_PUBLISH_WRITE = 1, PLATFORM_PUBLISH_RENAME = 2, PLATFORM_PUBLISH_DIRECTORY = 3 };
int platform_publish_file(const char* path, const char* tmp_path, const PlatformFilePart* parts, size_t part_count,
                          int* failed_step, char* err, size_t errlen);
