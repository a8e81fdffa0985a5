// Whole-file reads and writes, and crash-safe replacement of a file.
//
// Every function returns 1 on success, or 0 with a one-line reason (naming the
// path and the system's error text) in err when err is not null.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// Every writer here opens its file without following a final symbolic link:
// a link (or a second hard link, a folder, a device) in the way of a file the
// program writes is refused with a reason, so a folder's contents can never
// redirect a write to a file outside it.
enum PlatformWriteMode {
  PLATFORM_WRITE_TRUNCATE = 0,  // create or empty the file
  PLATFORM_WRITE_APPEND = 1,    // create or append to the file
  PLATFORM_WRITE_EXCLUSIVE = 2  // create a new file; an existing name fails
};
// Opens path for writing (mode bits 0666 & ~umask for a new file); the
// descriptor, or -1 with the reason in err.
int platform_open_for_write(const char* path, PlatformWriteMode mode, char* err, size_t errlen);
// The same as a stdio stream ("wb" semantics for TRUNCATE and EXCLUSIVE,
// "ab" for APPEND); null with the reason in err.
FILE* platform_fopen_for_write(const char* path, PlatformWriteMode mode, char* err, size_t errlen);
// 1 when a rename may put a new file at path: nothing is there yet, or a
// regular file. A symbolic link or anything else is refused with a reason.
int platform_check_write_target(const char* path, char* err, size_t errlen);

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

// Leftovers of this program's own crash-safe writers: a run killed midway
// leaves "<name>.tmp" or "<name>.partial-<digits>" files that nothing reads.
// Removes those in dir (not below it) last changed before this process
// started, so another running copy's files in progress stay. A link of such a
// name is removed itself, never followed. Returns the number removed.
int platform_remove_stale_temporaries(const char* dir);
// The same for the one leftover name "<path>.tmp" of a file written in a
// folder the program shares with others (the executable's folder).
int platform_remove_stale_temporary_of(const char* path);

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
