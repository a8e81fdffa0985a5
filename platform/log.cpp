/*
 * Formats printf-style messages, one prefix and one stream per entry point, through a shared
 * helper that adds no line feed.
 */
#include "platform/log.h"

#include <cstdarg>

static void vlog(FILE* stream, const char* prefix, const char* fmt, va_list ap) {
  fputs(prefix, stream);
  vfprintf(stream, fmt, ap);
}

void log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(stdout, "veldrun: ", fmt, ap);
  va_end(ap);
}

void log_warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(stderr, "veldrun: ", fmt, ap);
  va_end(ap);
}

void log_runtime(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(stdout, "veldrun runtime: ", fmt, ap);
  va_end(ap);
}

// The cast matters where char is signed: bytes from 0x80 up then count as large, so UTF-8 text
// survives.
std::string log_printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if ((unsigned char)c >= 0x20 && c != 0x7F) out += c;
  return out;
}
