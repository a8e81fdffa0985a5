#include "platform/exe_dir.h"

#include <unistd.h>

#include <cstring>

int platform_exe_path(char* out, size_t cap) {
  if (cap == 0) return 0;
  out[0] = '\0';
  // readlink does not terminate and silently truncates; a result that fills
  // the whole buffer may have been cut.
  ssize_t n = readlink("/proc/self/exe", out, cap);
  if (n <= 0 || (size_t)n >= cap) {
    out[0] = '\0';
    return 0;
  }
  out[n] = '\0';
  return 1;
}

int platform_exe_dir(char* out, size_t cap) {
  if (!platform_exe_path(out, cap)) return 0;
  char* slash = strrchr(out, '/');
  if (!slash) {
    out[0] = '\0';
    return 0;
  }
  if (slash == out) slash[1] = '\0';  // program in "/"
  else *slash = '\0';
  return 1;
}
