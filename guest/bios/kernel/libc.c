/* The A0 table's C library: memory, strings, numbers, a small heap. */
#include "guest/bios/kernel/kernel.h"

/* Byte-at-a-time memory and string routines, number parsing, a pseudo-random generator and a heap
   allocator. The pieces lean on each other: memmove relies on the ascending copy order here, and
   strtol, atoi and atol go through strtoul. The heap is a run of adjacent blocks between two
   shared bounds, so InitHeap must set those before malloc can return memory. */
void* memcpy(void* d, const void* s, size_t n) {
  u8* dp = d;
  const u8* sp = s;
  while (n--) *dp++ = *sp++;
  return d;
}

void* memset(void* d, int c, size_t n) {
  u8* dp = d;
  while (n--) *dp++ = (u8)c;
  return d;
}

void* memmove(void* d, const void* s, size_t n) {
  u8* dp = d;
  const u8* sp = s;
  /* The ascending copy suits a destination at or below the source, or past its end. Otherwise
     bytes go last to first, so each is read before it is overwritten: d = s + 1, n = 3 copies
     index 2, 1, 0. */
  if (dp <= sp || dp >= sp + n) return memcpy(d, s, n);
  while (n--) dp[n] = sp[n];
  return d;
}

int memcmp(const void* a, const void* b, size_t n) {
  const u8* x = a;
  const u8* y = b;
  for (; n; n--, x++, y++)
    if (*x != *y) return *x - *y;
  return 0;
}

void* memchr(const void* s, int c, size_t n) {
  const u8* p = s;
  for (; n; n--, p++)
    if (*p == (u8)c) return (void*)p;
  return NULL;
}

void bzero(void* d, size_t n) { memset(d, 0, n); }
void bcopy(const void* s, void* d, size_t n) { memmove(d, s, n); }
int bcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }

size_t strlen(const char* s) {
  size_t n = 0;
  if (!s) return 0;
  while (s[n]) n++;
  return n;
}

char* strcpy(char* d, const char* s) {
  char* r = d;
  while ((*d++ = *s++) != 0) {}
  return r;
}

char* strncpy(char* d, const char* s, size_t n) {
  size_t i = 0;
  for (; i < n && s[i]; i++) d[i] = s[i];
  /* Pads the rest with zeros; a source of n or more characters leaves no terminator. */
  for (; i < n; i++) d[i] = 0;
  return d;
}

int strcmp(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  /* Unsigned bytes make 0x80 sort above 0x7F. */
  return (u8)*a - (u8)*b;
}

int strncmp(const char* a, const char* b, size_t n) {
  for (; n; n--, a++, b++) {
    if (*a != *b) return (u8)*a - (u8)*b;
    if (!*a) break;
  }
  return 0;
}

char* strcat(char* d, const char* s) {
  strcpy(d + strlen(d), s);
  return d;
}

char* strncat(char* d, const char* s, size_t n) {
  char* p = d + strlen(d);
  while (n-- && *s) *p++ = *s++;
  *p = 0;
  return d;
}

char* strchr(const char* s, int c) {
  for (;; s++) {
    /* Matching before the end test lets c = 0 find the terminator. */
    if (*s == (char)c) return (char*)s;
    if (!*s) return NULL;
  }
}

char* strrchr(const char* s, int c) {
  const char* found = NULL;
  for (;; s++) {
    if (*s == (char)c) found = s;
    if (!*s) return (char*)found;
  }
}

char* strstr(const char* h, const char* n) {
  size_t len = strlen(n);
  for (; *h; h++)
    if (!strncmp(h, n, len)) return (char*)h;
  /* Reached with an empty n only when h is empty too; otherwise the loop has already matched at
     its first character. */
  return len ? NULL : (char*)h;
}

int toupper(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
int tolower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

static int digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  /* Above every base up to 36, so a non-digit ends strtoul's loop. */
  return 99;
}

unsigned long strtoul(const char* s, char** end, int base) {
  const char* p = s;
  while (*p == ' ' || *p == '\t' || *p == '\n') p++;
  int neg = 0;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    /* The leading 0 is not skipped: it counts as a digit, so "0" alone still parses. */
    base = (p[0] == '0') ? 8 : 10;
  }
  unsigned long v = 0;
  const char* start = p;
  for (int d; (d = digit_value(*p)) < base; p++) v = v * (unsigned long)base + (unsigned long)d;
  if (end) *end = (char*)(p == start ? s : p);
  /* Negation wraps, and strtol's cast restores the sign: "-5" becomes 0xFFFFFFFB, then -5. */
  return neg ? -v : v;
}

long strtol(const char* s, char** end, int base) { return (long)strtoul(s, end, base); }
int atoi(const char* s) { return (int)strtol(s, NULL, 10); }
long atol(const char* s) { return strtol(s, NULL, 10); }
int abs(int v) { return v < 0 ? -v : v; }
long labs(long v) { return v < 0 ? -v : v; }

static u32 rand_state = 0x24040001u;

/* The console's generator: a linear congruence, 15 bits out. */
int rand(void) {
  rand_state = rand_state * 1103515245u + 12345u;
  /* Drops the low 16 bits, which repeat with short periods in a generator of this kind. */
  return (int)((rand_state >> 16) & 0x7FFF);
}

void srand(u32 seed) { rand_state = seed; }

/* Heap (InitHeap/malloc/free): first fit over blocks with a size header; the
   low bit of the header marks a block in use. */
static u32* heap_start;
static u32* heap_end;

void InitHeap(u32 base, u32 size) {
  heap_start = (u32*)((base + 3) & ~3u);
  heap_end = (u32*)((base + size) & ~3u);
  /* One free block spans the whole heap at first. Its size is a multiple of 4, which keeps the low
     bit free for the in-use mark. */
  if (heap_end > heap_start + 1) heap_start[0] = (u32)((u8*)heap_end - (u8*)heap_start);
  else heap_start = heap_end = NULL;
}

void* malloc(size_t n) {
  if (!heap_start) return NULL;
  /* Rounds up to words and adds the header: n = 5 needs 8 + 4 = 12 bytes. */
  u32 need = ((n + 3) & ~3u) + 4;
  for (u32* b = heap_start; b < heap_end; b = (u32*)((u8*)b + (*b & ~1u))) {
    u32 size = *b & ~1u;
    if (size == 0) return NULL; /* a damaged heap ends the search */
    if (*b & 1) continue;
    /* Merge following free blocks before judging the size. */
    for (u32* nx = (u32*)((u8*)b + size); nx < heap_end && !(*nx & 1) && *nx; nx = (u32*)((u8*)b + size))
      size += *nx;
    *b = size;
    if (size < need) continue;
    /* Splits only if the rest holds a header and one word. With size 20 and need 16, the spare 4
       bytes stay in the block. */
    if (size - need >= 8) {
      *(u32*)((u8*)b + need) = size - need;
      size = need;
    }
    *b = size | 1;
    return b + 1;
  }
  return NULL;
}

void free(void* p) {
  if (!p) return;
  u32* b = (u32*)p - 1;
  /* Only clears the mark; a later malloc merges neighbours. Pointers outside the heap are ignored. */
  if (b >= heap_start && b < heap_end) *b &= ~1u;
}

void* calloc(size_t n, size_t m) {
  void* p = malloc(n * m);
  if (p) memset(p, 0, n * m);
  return p;
}

void* realloc(void* p, size_t n) {
  if (!p) return malloc(n);
  /* Usable bytes of the old block, which can exceed what was asked for. */
  u32 old = (((u32*)p)[-1] & ~1u) - 4;
  void* q = malloc(n);
  /* On failure the old block stays allocated and unchanged. */
  if (q) {
    memcpy(q, p, old < n ? old : n);
    free(p);
  }
  return q;
}
