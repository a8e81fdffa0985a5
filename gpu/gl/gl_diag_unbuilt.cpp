// Not built yet: the statistics writer of frame generation. A neutral answer
// until the real code links: it writes nothing, so the debug commands report
// the feature as off. The issue that builds it deletes this file.
#include "gpu/gl/gl.h"

int framegen_stats(char* out, size_t size) {
  if (out && size) out[0] = 0;
  return 0;
}
