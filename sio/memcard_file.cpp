// Memory-card image files.
#include "sio/memcard_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/file_io.h"
#include "platform/log.h"

// Loads two card images from files, serves them in 128-byte sectors and writes them back.
// memcard_open_slots clears both slots and passes each enabled one to open_slot, where read_card
// tells a usable card from a missing one, which is formatted and created, and from a refused one.
// Sector writes change memory and set dirty; memcard_flush then hands the whole image to the
// installed writer and clears dirty on success. The slot records and the two flag arrays share the
// index 0 or 1, while messages and default file names count from 1.
MemcardSlot g_memcard_slots[2];
// A write-back failure is reported when it starts, not once per sector.
static int s_flush_failing[2];
// A slot whose file is no raw 128 KiB card image: the port has no card and
// nothing may write that file, whatever asks.
static int s_refused[2];

// Null becomes an empty string, and a source too long for dst is cut to cap - 1 characters and
// still terminated.
static void copy_path(char* dst, size_t cap, const char* src) {
  snprintf(dst, cap, "%s", src ? src : "");
}

// Sector 0 is the header, 1 to 15 the directory and 16 to 35 the list of replaced sectors. Byte
// 127 of each is the XOR of the 127 bytes before it, so a changed constant needs a new checksum.
void memcard_format(uint8_t* image) {
  memset(image, 0, MEMCARD_SIZE);
  image[0] = 'M';
  image[1] = 'C';
  // 'M' ^ 'C' is 0x4D ^ 0x43 = 0x0E.
  image[0x7F] = 0x0E;
  for (int s = 1; s <= 15; s++) {
    uint8_t* e = image + s * 128;
    e[0] = 0xA0;
    // No next block. The two 0xFF bytes cancel in the XOR, so the checksum is just 0xA0 again.
    e[8] = e[9] = 0xFF;
    e[127] = 0xA0;
  }
  for (int s = 16; s <= 35; s++) {
    uint8_t* e = image + s * 128;
    // Four 0xFF bytes here and two below cancel in pairs, leaving the checksum at the 0 from the
    // memset.
    memset(e, 0xFF, 4);
    e[8] = e[9] = 0xFF;
  }
  // The header copy must follow the last header byte, checksum included.
  memcpy(image + 63 * 128, image, 128);
  // 0x2000 is sector 64, just past the header copy in sector 63.
  memset(image + 0x2000, 0xFF, MEMCARD_SIZE - 0x2000);
}

static MemcardFileWriter s_writer = platform_replace_file;

// Null maps to the default, so s_writer can be called without a check.
void memcard_set_file_writer(MemcardFileWriter writer) { s_writer = writer ? writer : platform_replace_file; }

// A nonzero result means the file was replaced. The message is emptied first so that callers can
// print it even if the writer sets none.
static int write_image(const char* path, const uint8_t* image, char* err, size_t errlen) {
  if (err && errlen) err[0] = 0;
  return s_writer(path, image, MEMCARD_SIZE, err, errlen);
}

// Creates each parent in turn, then the path itself: "a/b/c" makes a, a/b and a/b/c. mkdir results
// are ignored because existing folders are normal; a real failure shows up when the card file is
// written.
void memcard_make_dirs(const char* path) {
  if (!path) return;
  char p[512];
  copy_path(p, sizeof p, path);
  size_t n = strlen(p);
  while (n >= 2 && (p[n - 1] == '/' || p[n - 1] == '\\')) p[--n] = 0;
  if (n < 2) {
    if (n) mkdir(p, 0777);
    return;
  }
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  // Starting at 1 keeps a leading slash from being cut to an empty name.
  for (size_t i = 1; i < n; i++) {
    if (!is_sep(p[i])) continue;
    if (i == 2 && p[1] == ':') continue;  // a drive root is not created
    char save = p[i];
    // Ends the string at this separator for one mkdir call; the separator is put back below, a
    // backslash as a slash.
    p[i] = 0;
    mkdir(p, 0777);
    p[i] = save == '\\' ? '/' : save;
  }
  mkdir(p, 0777);
}

enum { CARD_READ = 1, CARD_MISSING = 0, CARD_REFUSED = -1 };

// Reads a card file into image. Only a regular file of exactly 128 KiB is a
// card: anything else (a smaller or larger file, a card with a header in
// front, a folder) is refused with a message and left as it is, since
// taking it would lose data at the first write-back.
static int read_card(uint32_t slot, const char* path, uint8_t* image) {
  // O_NONBLOCK keeps the open from waiting on a pipe with no writer, so the file type check below
  // can refuse it.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Only this answer lets open_slot create a new card.
    if (errno == ENOENT) return CARD_MISSING;
    // An existing card that merely cannot be read now (permissions, I/O
    // error) must not be replaced by a blank one.
    log_warn("memory card %u: cannot read %s: %s; port %u has no card\n", slot + 1, path, strerror(errno),
             slot + 1);
    return CARD_REFUSED;
  }
  struct stat st;
  int result = CARD_REFUSED;
  // Inspecting the open descriptor, not the path, ties the checks to the file that is read.
  if (fstat(fd, &st) != 0) {
    log_warn("memory card %u: cannot inspect %s: %s; port %u has no card\n", slot + 1, path, strerror(errno),
             slot + 1);
  } else if (S_ISDIR(st.st_mode)) {
    log_warn("memory card %u: %s is a folder, not a card image; port %u has no card\n", slot + 1, path, slot + 1);
  } else if (!S_ISREG(st.st_mode)) {
    log_warn("memory card %u: %s is not a regular file; port %u has no card\n", slot + 1, path, slot + 1);
  } else if (st.st_size != (off_t)MEMCARD_SIZE) {
    log_warn("memory card %u: %s is %lld bytes, not a raw %u-byte card image; port %u has no card and the file "
             "is left unchanged\n",
             slot + 1, path, (long long)st.st_size, MEMCARD_SIZE, slot + 1);
  } else {
    size_t got = 0;
    while (got < MEMCARD_SIZE) {
      const ssize_t n = read(fd, image + got, MEMCARD_SIZE - got);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended early, for example because it shrank after the size check.
      if (n <= 0) break;
      got += (size_t)n;
    }
    if (got == MEMCARD_SIZE) result = CARD_READ;
    else log_warn("memory card %u: cannot read all of %s; port %u has no card\n", slot + 1, path, slot + 1);
  }
  close(fd);
  // Drops a partial read, so memcard_slot_status shows zero head bytes for a refused card.
  if (result != CARD_READ) memset(image, 0, MEMCARD_SIZE);
  return result;
}

// The path is stored before reading, so the status call can name the file even when the card is
// refused.
static void open_slot(uint32_t slot, const char* path) {
  MemcardSlot& s = g_memcard_slots[slot];
  copy_path(s.path, sizeof s.path, path);
  s.present = 0;
  s.dirty = 0;
  const int r = read_card(slot, path, s.image);
  s_refused[slot] = r == CARD_REFUSED;
  if (r != CARD_MISSING) {
    s.present = r == CARD_READ;
    return;
  }
  memcard_format(s.image);
  char err[600];
  // A new card counts as present only once its file exists; otherwise the game would save to a
  // card that cannot be stored.
  s.present = write_image(path, s.image, err, sizeof err);
  if (!s.present) log_warn("memory card %u: %s\n", slot + 1, err);
}

// A null config enables both slots. An explicit path wins over dir, and a slot with neither stays
// empty. Clearing the slots discards unsaved sectors, so flush before calling this again.
void memcard_open_slots(const char* dir, const MemcardConfig* config) {
  memset(g_memcard_slots, 0, sizeof g_memcard_slots);
  s_flush_failing[0] = s_flush_failing[1] = 0;
  s_refused[0] = s_refused[1] = 0;
  if (dir) memcard_make_dirs(dir);
  for (uint32_t slot = 0; slot < 2; slot++) {
    bool enabled = !config || (slot == 0 ? config->enabled1 : config->enabled2);
    if (!enabled) continue;
    const char* explicit_path = config ? (slot == 0 ? config->path1 : config->path2) : nullptr;
    char path[512];
    if (explicit_path && *explicit_path) copy_path(path, sizeof path, explicit_path);
    else if (dir) snprintf(path, sizeof path, "%s/card%d.mcd", dir, (int)slot + 1);
    else continue;
    open_slot(slot, path);
  }
}

int memcard_present(uint32_t slot) { return slot <= 1 ? g_memcard_slots[slot].present : 0; }

int memcard_read_sector(uint32_t slot, uint32_t sector, uint8_t out[128]) {
  // The largest sector, 1023, ends at 1023 * 128 + 128 = 0x20000, exactly the image size. On
  // failure out is left untouched.
  if (slot > 1 || sector >= MEMCARD_SECTORS || !g_memcard_slots[slot].present) return -1;
  memcpy(out, g_memcard_slots[slot].image + sector * 128, 128);
  return 0;
}

int memcard_write_sector(uint32_t slot, uint32_t sector, const uint8_t in[128]) {
  if (slot > 1 || sector >= MEMCARD_SECTORS || !g_memcard_slots[slot].present) return -1;
  memcpy(g_memcard_slots[slot].image + sector * 128, in, 128);
  // Only memory has changed so far; the caller must flush to reach the file.
  g_memcard_slots[slot].dirty = 1;
  return 0;
}

int memcard_flush(uint32_t slot) {
  if (slot > 1) return 0;
  MemcardSlot& s = g_memcard_slots[slot];
  if (!s.dirty || !s.path[0]) return 0;
  // Checked apart from present because g_memcard_slots is visible to other code that could set
  // dirty.
  if (s_refused[slot]) return -1;
  char err[600];
  if (write_image(s.path, s.image, err, sizeof err)) {
    if (s_flush_failing[slot]) log_info("memory card %u saved again to %s\n", slot + 1, s.path);
    s_flush_failing[slot] = 0;
    // Cleared only after success, so a failed image is tried again at the next flush.
    s.dirty = 0;
    return 0;
  }
  if (!s_flush_failing[slot])
    log_warn("memory card %u not saved (kept in memory, will retry): %s\n", slot + 1, err);
  s_flush_failing[slot] = 1;
  return -1;
}

void memcard_flush_all() {
  memcard_flush(0);
  memcard_flush(1);
}

// Each output pointer may be null. The returned path points into the slot record and changes when
// the slots are reopened.
int memcard_slot_status(uint32_t slot, const char** path, uint8_t head[2], int* present, int* dirty) {
  if (slot > 1) return -1;
  const MemcardSlot& s = g_memcard_slots[slot];
  if (path) *path = s.path;
  if (head) {
    head[0] = s.image[0];
    head[1] = s.image[1];
  }
  if (present) *present = s.present;
  if (dirty) *dirty = s.dirty;
  return 0;
}

size_t memcard_read_image(uint32_t slot, uint32_t offset, size_t length, uint8_t* out) {
  if (slot > 1 || !g_memcard_slots[slot].present || offset > MEMCARD_SIZE - 1 || length == 0 || !out)
    return 0;
  // Clips to the image end: offset 0x1FFF0 with length 0x40 copies 0x10 bytes. The offset check
  // above keeps the subtraction from wrapping.
  if (length > MEMCARD_SIZE - offset) length = MEMCARD_SIZE - offset;
  memcpy(out, g_memcard_slots[slot].image + offset, length);
  return length;
}
