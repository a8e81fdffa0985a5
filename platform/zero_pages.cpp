#include "platform/zero_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Below this a plain write is cheaper than reading the mapping list.
constexpr size_t kHandBackMin = 256 * 1024;

void write_zero(uintptr_t lo, uintptr_t hi) {
  if (hi > lo) memset((void*)lo, 0, hi - lo);
}

// One page-aligned span inside a mapping: handed back when the mapping is
// private and anonymous (only then does the kernel refill it with zeros),
// written otherwise or when the kernel refuses.
void zero_span(uintptr_t lo, uintptr_t hi, bool anonymous_private) {
  if (hi <= lo) return;
  if (!anonymous_private || madvise((void*)lo, hi - lo, MADV_DONTNEED) != 0) write_zero(lo, hi);
}

}  // namespace

void platform_zero(void* p, size_t n) {
  const uintptr_t start = (uintptr_t)p, end = start + n;
  const long page_size = sysconf(_SC_PAGESIZE);
  const uintptr_t page = page_size > 0 ? (uintptr_t)page_size : 4096;
  const uintptr_t a = (start + page - 1) & ~(page - 1), b = end & ~(page - 1);
  FILE* maps = n >= kHandBackMin && a < b ? fopen("/proc/self/maps", "re") : nullptr;
  if (!maps) {
    write_zero(start, end);
    return;
  }
  write_zero(start, a);
  write_zero(b, end);
  uintptr_t cur = a;
  char line[512];
  while (cur < b && fgets(line, sizeof line, maps)) {
    uintptr_t lo = 0, hi = 0;
    unsigned long long offset = 0, inode = 0;
    char perms[8] = {0}, dev[32] = {0};
    int path_at = 0;
    // A line longer than the buffer: its start is enough, skip the rest.
    if (!strchr(line, '\n')) {
      int c;
      while ((c = fgetc(maps)) != EOF && c != '\n') {
      }
    }
    if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %llx %31s %llu %n", &lo, &hi, perms, &offset, dev, &inode,
               &path_at) < 6)
      continue;
    if (hi <= cur || lo >= b) continue;
    if (lo > cur) write_zero(cur, lo);
    const uintptr_t from = lo > cur ? lo : cur, to = hi < b ? hi : b;
    // Anonymous: no inode. Named kernel areas ([stack], [vvar]...) are left to
    // the plain write; unnamed areas and the heap qualify.
    const char* path = line + path_at;
    const bool named = path_at > 0 && path[0] != '\n' && path[0] != '\0' && strncmp(path, "[heap]", 6) != 0;
    const bool anonymous_private = inode == 0 && perms[0] == 'r' && perms[1] == 'w' && perms[3] == 'p' && !named;
    zero_span(from, to, anonymous_private);
    cur = to;
  }
  fclose(maps);
  write_zero(cur, b);
}
