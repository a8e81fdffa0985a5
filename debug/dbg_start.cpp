// What the server start arms from the environment, and the diagnostic
// buffers it sets up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/dbg.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_rings.h"
#include "debug/dbg_start.h"
#include "platform/env.h"
#include "platform/log.h"
#include "runtime/core/boot_hooks.h"

namespace {
int s_boot_extra_ranges = 0;

const char* set_value(const char* name) {
  const char* v = env_str(name);
  return v && *v ? v : nullptr;
}

// Reads "lo<sep>hi" numbers with a base prefix allowed; seps lists the
// separators. 1 when both numbers were read.
int parse_pair(const char* text, const char* seps, unsigned long long* lo, unsigned long long* hi, int base) {
  char* end = nullptr;
  *lo = strtoull(text, &end, base);
  if (end == text) return 0;
  while (*end == ' ' || *end == '\t') end++;
  if (!*end || !strchr(seps, *end)) return 0;
  const char* p = end + 1;
  while (*p == ' ' || *p == '\t') p++;
  *hi = strtoull(p, &end, base);
  if (end == p) return 0;
  while (*end == ' ' || *end == '\t') end++;
  return *end == 0 || *end == ',';
}
}  // namespace

int dbg_wtrace_boot_extra_ranges() { return s_boot_extra_ranges; }

int dbg_parse_boot_ranges(const char* text, char* refusal, size_t refusal_size) {
  if (refusal && refusal_size) refusal[0] = 0;
  int n = 0;
  const char* p = text;
  while (p && *p) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    if (!*p) break;
    if (n == 8) {
      snprintf(refusal, refusal_size, "more than %d ranges", 8);
      return -1;
    }
    unsigned long long lo, hi;
    if (!parse_pair(p, "-", &lo, &hi, 16)) {
      snprintf(refusal, refusal_size, "range %d: expected hex lo-hi", n + 1);
      return -1;
    }
    if ((hi & 0x1FFFFFFFull) <= (lo & 0x1FFFFFFFull)) {
      snprintf(refusal, refusal_size, "range %d: hi must exceed lo (physical)", n + 1);
      return -1;
    }
    n++;
    const char* comma = strchr(p, ',');
    p = comma ? comma + 1 : nullptr;
  }
  return n;
}

void dbg_start_from_env() {
  // The frame read recorder: which frame, and which RAM offsets.
  if (const char* v = set_value("PSX_RECORD_FRAME")) {
    char* end = nullptr;
    long long f = strtoll(v, &end, 0);
    if (end != v) dbg_record_frame_arm(f);
  }
  if (const char* v = set_value("PSX_READ_WATCH")) {
    unsigned long long lo, hi;
    if (parse_pair(v, ",", &lo, &hi, 0)) dbg_read_watch_set((uint32_t)lo, (uint32_t)hi);
  }
  if (set_value("PSX_FNTRACE_ARM")) fntrace_arm_from_env("PSX_FNTRACE_ARM");
  if (const char* v = set_value("PSX_WTRACE_BOOT_RANGES")) {
    char refusal[96];
    int n = dbg_parse_boot_ranges(v, refusal, sizeof refusal);
    if (n < 0)
      log_info("PSX_WTRACE_BOOT_RANGES refused (%s); no extra write-ring ranges armed\n", refusal);
    else
      s_boot_extra_ranges = n;
  }
  dbg_frame_buffers_alloc();
}
