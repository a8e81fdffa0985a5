/* Memory card files ("bu00:" slot 1, "bu10:" slot 2). A card holds 16 blocks
   of 8 KiB (64 sectors of 128 bytes). Block 0 is the header (sector 0) and
   the directory: sector n (1..15) describes block n, with its state, the
   file size (first block), the index of the next block (0..14 for blocks
   1..15, 0xFFFF at the end), the name, and an XOR checksum in byte 127.
   Everything read from the card is checked before it is followed: a
   damaged directory ends a chain instead of sending reads elsewhere. */
#include "guest/bios/kernel/kernel.h"

#define SECTOR 128u
#define BLOCK_SECTORS 64u
#define BLOCK_BYTES (SECTOR * BLOCK_SECTORS)
#define BLOCKS 16u
#define NAME_MAX 20u

#define ST_FREE 0xA0u
#define ST_FIRST 0x51u
#define ST_MIDDLE 0x52u
#define ST_LAST 0x53u
#define NO_NEXT 0xFFFFu

#define F_CREAT 0x200u

typedef struct Frame {
  u32 state;
  u32 size;
  u16 next;
  char name[NAME_MAX + 1];
  u8 rest[128 - 31];
} Frame;

_Static_assert(sizeof(Frame) == 128, "a directory frame is one sector");

typedef struct CardFile {
  u32 used;
  u32 port;
  u32 first;   /* first block, 1..15 */
  u32 size;
  u32 pos;
} CardFile;

static CardFile card_files[CARDFS_FILES];
static Frame dir[BLOCKS]; /* dir[n] describes block n; dir[0] unused */
static u32 dir_port = 0xFFFFFFFFu;

static int parse_device(const char* name, u32* port) {
  if (tolower((u8)name[0]) != 'b' || tolower((u8)name[1]) != 'u' || name[3] != '0' || name[4] != ':') return 0;
  if (name[2] != '0' && name[2] != '1') return 0;
  *port = name[2] == '1' ? 0x10 : 0x00;
  return 1;
}

static u8 frame_sum(const u8* p) {
  u8 sum = 0;
  for (u32 i = 0; i < 127; i++) sum ^= p[i];
  return sum;
}

/* Reads the header and directory of a card; 0 when there is no readable,
   formatted card. */
static int dir_load(u32 port) {
  u8 sec[SECTOR];
  dir_port = 0xFFFFFFFFu;
  if (card_read_sector(port, 0, sec) != CARD_OK || sec[0] != 'M' || sec[1] != 'C') return 0;
  for (u32 n = 1; n < BLOCKS; n++) {
    if (card_read_sector(port, n, sec) != CARD_OK) return 0;
    memcpy(&dir[n], sec, SECTOR);
    dir[n].name[NAME_MAX] = 0;
    if (frame_sum(sec) != sec[127]) dir[n].state = 0; /* neither free nor usable */
  }
  dir_port = port;
  return 1;
}

static int dir_store(u32 n) {
  u8 sec[SECTOR];
  memcpy(sec, &dir[n], SECTOR);
  sec[127] = frame_sum(sec);
  return card_write_sector(dir_port, n, sec) == CARD_OK;
}

static u32 next_block(u32 n) {
  u32 next = dir[n].next;
  return next < BLOCKS - 1 ? next + 1 : 0;
}

static u32 find_file(const char* name) {
  for (u32 n = 1; n < BLOCKS; n++)
    if (dir[n].state == ST_FIRST && !strncmp(dir[n].name, name, NAME_MAX)) return n;
  return 0;
}

/* The block holding byte `pos` of the file starting at `first`, or 0. */
static u32 block_at(u32 first, u32 pos) {
  u32 n = first;
  for (u32 i = pos / BLOCK_BYTES; i > 0 && n; i--) n = next_block(n);
  return n;
}

static CardFile* card_file_of(s32 fd) {
  s32 i = fd - CARDFS_FD_BASE;
  if (i < 0 || i >= CARDFS_FILES || !card_files[i].used) return NULL;
  return &card_files[i];
}

/* Creating needs the block count in the mode's upper half. */
s32 cardfs_open(const char* path, u32 mode) {
  u32 port;
  if (!parse_device(path, &port) || !dir_load(port)) return -1;
  const char* name = path + 5;
  if (!*name || strlen(name) > NAME_MAX) return -1;
  u32 first = find_file(name);
  if (mode & F_CREAT) {
    u32 blocks = mode >> 16;
    if (first || blocks == 0 || blocks > BLOCKS - 1) return -1;
    u32 chosen[BLOCKS - 1];
    u32 count = 0;
    for (u32 n = 1; n < BLOCKS && count < blocks; n++)
      if (dir[n].state == ST_FREE) chosen[count++] = n;
    if (count < blocks) return -1; /* card full */
    for (u32 i = 0; i < blocks; i++) {
      Frame* f = &dir[chosen[i]];
      memset(f, 0, sizeof(*f));
      f->state = i == 0 ? ST_FIRST : (i + 1 == blocks ? ST_LAST : ST_MIDDLE);
      f->next = i + 1 < blocks ? (u16)(chosen[i + 1] - 1) : NO_NEXT;
      if (i == 0) {
        f->size = blocks * BLOCK_BYTES;
        strncpy(f->name, name, NAME_MAX);
      }
      if (!dir_store(chosen[i])) return -1;
    }
    first = chosen[0];
  }
  if (!first) return -1;
  for (int i = 0; i < CARDFS_FILES; i++) {
    if (card_files[i].used) continue;
    card_files[i].used = 1;
    card_files[i].port = port;
    card_files[i].first = first;
    card_files[i].size = dir[first].size;
    card_files[i].pos = 0;
    return CARDFS_FD_BASE + i;
  }
  return -1;
}

s32 cardfs_seek(s32 fd, s32 offset, s32 whence) {
  CardFile* f = card_file_of(fd);
  if (!f) return -1;
  s32 pos = (whence == 1 ? (s32)f->pos : 0) + offset;
  if (pos < 0 || (u32)pos > f->size) return -1;
  f->pos = (u32)pos;
  return pos;
}

/* Transfers whole sectors; returns the bytes moved. */
static s32 transfer(s32 fd, u8* buf, s32 n, int writing) {
  CardFile* f = card_file_of(fd);
  if (!f || n < 0 || (n % SECTOR) || (f->pos % SECTOR)) return -1;
  if (dir_port != f->port && !dir_load(f->port)) return -1;
  s32 done = 0;
  while (done < n && f->pos < f->size) {
    u32 block = block_at(f->first, f->pos);
    if (!block) break;
    u32 sector = block * BLOCK_SECTORS + (f->pos % BLOCK_BYTES) / SECTOR;
    int r = writing ? card_write_sector(f->port, sector, buf + done) : card_read_sector(f->port, sector, buf + done);
    if (r != CARD_OK) break;
    f->pos += SECTOR;
    done += SECTOR;
  }
  return done;
}

s32 cardfs_read(s32 fd, void* buf, s32 n) { return transfer(fd, buf, n, 0); }
s32 cardfs_write(s32 fd, const void* buf, s32 n) { return transfer(fd, (u8*)buf, n, 1); }

s32 cardfs_close(s32 fd) {
  CardFile* f = card_file_of(fd);
  if (!f) return -1;
  f->used = 0;
  return fd;
}

/* B0:45 */
u32 erase(const char* path) {
  u32 port;
  if (!parse_device(path, &port) || !dir_load(port)) return 0;
  u32 n = find_file(path + 5);
  if (!n) return 0;
  for (u32 guard = 0; n && guard < BLOCKS; guard++) {
    u32 next = next_block(n);
    memset(&dir[n], 0, sizeof(dir[n]));
    dir[n].state = ST_FREE;
    dir[n].next = NO_NEXT;
    if (!dir_store(n)) return 0;
    n = next;
  }
  return 1;
}

/* B0:41: a fresh header and an empty directory. */
u32 format(const char* device) {
  u32 port;
  if (!parse_device(device, &port)) return 0;
  u8 sec[SECTOR];
  memset(sec, 0, sizeof(sec));
  sec[0] = 'M';
  sec[1] = 'C';
  sec[127] = frame_sum(sec);
  if (card_write_sector(port, 0, sec) != CARD_OK) return 0;
  dir_port = port;
  for (u32 n = 1; n < BLOCKS; n++) {
    memset(&dir[n], 0, sizeof(dir[n]));
    dir[n].state = ST_FREE;
    dir[n].next = NO_NEXT;
    if (!dir_store(n)) return 0;
  }
  return 1;
}

/* Names match a pattern with '?' (any one character) and '*' (the rest). */
static int name_like(const char* pat, const char* name) {
  for (; *pat; pat++, name++) {
    if (*pat == '*') return 1;
    if (!*name || (*pat != '?' && *pat != *name)) return 0;
  }
  return *name == 0;
}

static char find_pattern[NAME_MAX + 1];
static u32 find_next;

/* B0:42 / B0:43: directory listing of the card named in the pattern. */
DirEntry* nextfile(DirEntry* out) {
  for (; find_next < BLOCKS; find_next++) {
    Frame* f = &dir[find_next];
    if (f->state != ST_FIRST || !name_like(find_pattern, f->name)) continue;
    memset(out, 0, sizeof(*out));
    strncpy(out->name, f->name, sizeof(out->name));
    out->attr = 0x50;
    out->size = f->size;
    out->head = find_next;
    find_next++;
    return out;
  }
  return NULL;
}

DirEntry* firstfile(const char* pattern, DirEntry* out) {
  u32 port;
  find_next = BLOCKS;
  if (!pattern || !parse_device(pattern, &port) || !dir_load(port)) return NULL;
  strncpy(find_pattern, pattern + 5, NAME_MAX);
  find_pattern[NAME_MAX] = 0;
  if (!find_pattern[0]) strcpy(find_pattern, "*");
  find_next = 1;
  return nextfile(out);
}
