/* Files: ISO 9660 lookup on the disc and read-only "cdrom:" file handles.
   Directory records come from the disc, so each one is bounded by its own
   length and by the end of its sector before any field is read. */
#include "guest/bios/kernel/kernel.h"

#define SECTOR 2048u
#define MAX_FILES 4
#define FD_BASE 2 /* 0 and 1 are the TTY */

static u8 sector_buf[SECTOR];
static u32 sector_buf_lba = 0xFFFFFFFFu;

typedef struct FileHandle {
  u32 used;
  u32 lba;
  u32 size;
  u32 pos;
} FileHandle;
static FileHandle files[MAX_FILES];
static s32 last_error;

static u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

static const u8* read_cached(u32 lba) {
  if (sector_buf_lba != lba) {
    sector_buf_lba = 0xFFFFFFFFu;
    if (!cd_read_sectors(lba, 1, sector_buf)) return NULL;
    sector_buf_lba = lba;
  }
  return sector_buf;
}

/* Compares a path component with a directory record's name: no case, and
   the ";1" version and a trailing '.' of the record are not significant. */
static int name_matches(const char* want, u32 want_len, const u8* name, u32 name_len) {
  u32 n = 0;
  while (n < name_len && name[n] != ';') n++;
  if (n > 0 && name[n - 1] == '.') n--;
  if (n != want_len) return 0;
  for (u32 i = 0; i < n; i++)
    if (toupper((u8)want[i]) != toupper(name[i])) return 0;
  return 1;
}

/* Looks a name up in one directory; fills the entry's extent, size and flags. */
static int dir_lookup(u32 dir_lba, u32 dir_size, const char* want, u32 want_len, u32* lba, u32* size,
                      u32* flags) {
  u32 sectors = (dir_size + SECTOR - 1) / SECTOR;
  for (u32 s = 0; s < sectors; s++) {
    const u8* sec = read_cached(dir_lba + s);
    if (!sec) return 0;
    for (u32 off = 0; off + 34 <= SECTOR;) {
      u32 len = sec[off];
      if (len == 0) break; /* the rest of this sector is padding */
      if (len < 34 || off + len > SECTOR) break;
      u32 name_len = sec[off + 32];
      if (33 + name_len <= len && name_matches(want, want_len, sec + off + 33, name_len)) {
        *lba = le32(sec + off + 2);
        *size = le32(sec + off + 10);
        *flags = sec[off + 25];
        return 1;
      }
      off += len;
    }
  }
  return 0;
}

/* The disc can be read and holds an ISO 9660 file system. */
int iso_ready(void) {
  const u8* pvd = read_cached(16);
  return pvd && pvd[0] == 1 && memcmp(pvd + 1, "CD001", 5) == 0;
}

/* Path after the device name: components separated by '\' or '/', an
   optional ";1" version on the last one. */
int iso_find(const char* path, u32* lba, u32* size) {
  if (!iso_ready()) return 0;
  const u8* pvd = read_cached(16);
  u32 dir_lba = le32(pvd + 156 + 2);
  u32 dir_size = le32(pvd + 156 + 10);
  u32 flags = 2;
  while (*path) {
    while (*path == '\\' || *path == '/') path++;
    if (!*path) break;
    u32 n = 0;
    while (path[n] && path[n] != '\\' && path[n] != '/' && path[n] != ';') n++;
    if (!(flags & 2)) return 0; /* a file in the middle of the path */
    if (!dir_lookup(dir_lba, dir_size, path, n, &dir_lba, &dir_size, &flags)) return 0;
    path += n;
    if (*path == ';')
      while (*path && *path != '\\' && *path != '/') path++;
  }
  if (flags & 2) return 0; /* a directory is not a file */
  *lba = dir_lba;
  *size = dir_size;
  return 1;
}

static int is_device(const char* name, const char* dev) {
  u32 n = strlen(dev);
  for (u32 i = 0; i < n; i++)
    if (tolower((u8)name[i]) != dev[i]) return 0;
  return 1;
}

static FileHandle* handle_of(s32 fd) {
  if (fd < FD_BASE || fd >= FD_BASE + MAX_FILES || !files[fd - FD_BASE].used) return NULL;
  return &files[fd - FD_BASE];
}

/* A0:00 / B0:32. "cdrom:" files (read-only) and memory card files. */
s32 FileOpen(const char* name, u32 mode) {
  if (name && (is_device(name, "bu00:") || is_device(name, "bu10:"))) {
    s32 fd = cardfs_open(name, mode);
    if (fd < 0) last_error = 2;
    return fd;
  }
  if (!name || !is_device(name, "cdrom:")) {
    last_error = 19; /* no such device */
    return -1;
  }
  u32 lba, size;
  if (!iso_find(name + 6, &lba, &size)) {
    last_error = 2; /* no such file */
    return -1;
  }
  for (int i = 0; i < MAX_FILES; i++) {
    if (files[i].used) continue;
    files[i].used = 1;
    files[i].lba = lba;
    files[i].size = size;
    files[i].pos = 0;
    return FD_BASE + i;
  }
  last_error = 24; /* too many open files */
  return -1;
}

/* A0:01 / B0:33. whence 0: from the start, 1: from the current position. */
s32 FileSeek(s32 fd, s32 offset, s32 whence) {
  if (fd >= CARDFS_FD_BASE) return cardfs_seek(fd, offset, whence);
  FileHandle* f = handle_of(fd);
  if (!f) return -1;
  s32 base = whence == 1 ? (s32)f->pos : whence == 2 ? (s32)f->size : 0;
  s32 pos = base + offset;
  if (pos < 0) return -1;
  f->pos = (u32)pos;
  return pos;
}

/* A0:02 / B0:34. Whole sectors go straight to the caller's buffer. */
s32 FileRead(s32 fd, void* buf, s32 n) {
  if (fd >= CARDFS_FD_BASE) return cardfs_read(fd, buf, n);
  FileHandle* f = handle_of(fd);
  if (!f || n < 0) return -1;
  u8* out = buf;
  u32 left = (u32)n;
  if (f->pos >= f->size) return 0;
  if (left > f->size - f->pos) left = f->size - f->pos;
  u32 done = 0;
  while (done < left) {
    u32 lba = f->lba + f->pos / SECTOR;
    u32 in_sector = f->pos % SECTOR;
    u32 whole = (left - done) / SECTOR;
    if (in_sector == 0 && whole > 0) {
      if (!cd_read_sectors(lba, whole, out + done)) break;
      f->pos += whole * SECTOR;
      done += whole * SECTOR;
      continue;
    }
    const u8* sec = read_cached(lba);
    if (!sec) break;
    u32 chunk = SECTOR - in_sector;
    if (chunk > left - done) chunk = left - done;
    memcpy(out + done, sec + in_sector, chunk);
    f->pos += chunk;
    done += chunk;
  }
  return (s32)done;
}

/* A0:03 / B0:35. The TTY and memory card files can be written. */
s32 FileWrite(s32 fd, const void* buf, s32 n) {
  if (fd >= CARDFS_FD_BASE) return cardfs_write(fd, buf, n);
  if (fd == 0 || fd == 1) {
    const char* p = buf;
    for (s32 i = 0; i < n; i++) putchar(p[i]);
    return n;
  }
  last_error = 9;
  return -1;
}

/* A0:05 / B0:37. The TTY has no input here: FIOCSCAN finds nothing waiting
   (0) and its other commands have nothing to change (1). Open files take
   every command without effect. */
s32 FileIoctl(s32 fd, u32 cmd, u32 arg) {
  (void)arg;
  if (fd == 0 || fd == 1) return cmd == FIOCSCAN ? 0 : 1;
  if (fd >= CARDFS_FD_BASE || handle_of(fd)) return 1;
  last_error = 9; /* bad file number */
  return -1;
}

/* A0:04 / B0:36 */
s32 FileClose(s32 fd) {
  if (fd >= CARDFS_FD_BASE) return cardfs_close(fd);
  FileHandle* f = handle_of(fd);
  if (!f) return -1;
  f->used = 0;
  return fd;
}

/* B0:54 / B0:55 */
s32 GetLastError(void) { return last_error; }
