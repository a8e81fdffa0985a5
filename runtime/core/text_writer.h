// A report written into a caller's fixed buffer: a piece that does not fit is
// cut and the text stays terminated.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

struct TextWriter {
  char* buf;
  size_t size, used;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (used + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    int k = vsnprintf(buf + used, size - used, fmt, ap);
    va_end(ap);
    if (k > 0) used += (size_t)k < size - used ? (size_t)k : size - used - 1;
  }
  size_t left() const { return size - used; }
};
