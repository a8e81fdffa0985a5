// What the server start arms from the environment, and the diagnostic
// buffers it sets up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/dbg.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_rings.h"
#include "debug/dbg_start.h"
#include "debug/dbg_watch.h"
#include "debug/cmd_handlers.h"
#include "platform/env.h"
#include "platform/log.h"
#include "runtime/core/boot_hooks.h"

namespace {
int s_boot_extra_ranges = 0;

// An empty variable counts as unset, so the readers below can treat null as the only "not given"
// case.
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
  // The end-of-text test has to come first: strchr also matches the terminating zero, so a lone
  // "lo" would otherwise pass as if a separator followed it.
  if (!*end || !strchr(seps, *end)) return 0;
  const char* p = end + 1;
  while (*p == ' ' || *p == '\t') p++;
  *hi = strtoull(p, &end, base);
  if (end == p) return 0;
  while (*end == ' ' || *end == '\t') end++;
  // A comma may follow hi, which lets the range parser read one element of a longer list in place.
  // Any other trailing text refuses the pair.
  return *end == 0 || *end == ',';
}
}  // namespace

int dbg_parse_boot_ranges(const char* text, char* refusal, size_t refusal_size) {
  if (refusal && refusal_size) refusal[0] = 0;
  int n = 0;
  const char* p = text;
  while (p && *p) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    if (!*p) break;
    // Tested after the commas are skipped, so a trailing comma behind the eighth range is still
    // accepted and only a ninth entry is refused.
    if (n == 8) {
      snprintf(refusal, refusal_size, "more than %d ranges", 8);
      return -1;
    }
    unsigned long long lo, hi;
    if (!parse_pair(p, "-", &lo, &hi, 16)) {
      snprintf(refusal, refusal_size, "range %d: expected hex lo-hi", n + 1);
      return -1;
    }
    // Compared without the segment bits: 80010000-80020000 becomes 0x10000 and 0x20000 and passes,
    // while equal ends are refused as an empty range.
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

namespace {
// A whole-text number with a base prefix allowed; 1 when it is one.
int whole_number(const char* text, long* out) {
  // Text without digits leaves end at the start, and "1x" leaves it on the "x"; both are refused,
  // and out stays unwritten.
  char* end = nullptr;
  long v = strtol(text, &end, 0);
  if (end == text || *end) return 0;
  *out = v;
  return 1;
}

void pad_type_from_env() {
  const char* v = set_value("PSX_DEBUG_INITIAL_PAD_TYPE");
  if (!v) return;
  long type;
  if (!whole_number(v, &type) || type < 0 || type > 2) {
    log_warn("invalid PSX_DEBUG_INITIAL_PAD_TYPE='%s' (expected 0, 1, or 2)\n", v);
    return;
  }
  dbg_input_cold_boot_pad_type((int)type);
  log_info("debug cold-boot pad type=%ld\n", type);
}

void pc_probe_from_env() {
  const char* preset = set_value("PSX_QK_INTRO_PROBE");
  const char* list = set_value("PSX_PC_PROBE");
  // A leading "0" switches the preset off, and a list given beside it still applies.
  if (preset && preset[0] == '0') preset = nullptr;
  if (!preset && !list) return;
  dbg_pc_probe_clear_all();
  if (preset) {
    long n = strtol(preset, nullptr, 0);
    // Presets 2 to 5 are taken as given; other text, such as "yes" (read as 0) or "7", selects
    // preset 1.
    dbg_pc_probe_preset_add(n >= 2 && n <= 5 ? (int)n : 1);
  }
  if (list) dbg_pc_probe_list_add(list);
  if (dbg_pc_probe_count() > 0) {
    dbg_pc_probe_set_armed(1);
    log_info("pc_probe armed (%d pcs)\n", dbg_pc_probe_count());
  }
}

void cyc_watch_from_env() {
  const char* v = set_value("PSX_CYC_WATCH");
  if (!v) return;
  char* end = nullptr;
  unsigned long pc = strtoul(v, &end, 16);
  if (end == v) return;
  unsigned long stop = 0;
  // The end counts only when "-" directly follows the first number; otherwise stop stays 0.
  if (*end == '-') stop = strtoul(end + 1, nullptr, 16);
  long n = 16;
  if (const char* nv = set_value("PSX_CYC_WATCH_N")) n = strtol(nv, nullptr, 0);
  // Text that is no number reads as 0 and so becomes 1, while 5000 is cut to 1024.
  if (n < 1) n = 1;
  if (n > DBG_CYC_WATCH_MAX) n = DBG_CYC_WATCH_MAX;
  dbg_cyc_watch_arm((uint32_t)pc, (uint32_t)stop, (int32_t)n);
  log_info("cyc_watch armed from boot pc=0x%08X end=0x%08X n=%u\n", (uint32_t)pc, (uint32_t)stop, (unsigned)n);
}

void fn_filter_from_env() {
  const char* v = set_value("PSX_FN_FILTER");
  if (!v) return;
  unsigned long long lo, hi;
  // Base 0 here, unlike the boot ranges: hexadecimal needs its 0x prefix. An empty or reversed
  // range leaves the filter untouched.
  if (parse_pair(v, "-,", &lo, &hi, 0) && lo < hi) dbg_fn_filter_set((uint32_t)lo, (uint32_t)hi, 1);
}
}  // namespace

// The server start calls this before it opens its socket, so what is armed here stays armed even
// when the bind then fails.
void dbg_start_from_env() {
  pad_type_from_env();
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
  pc_probe_from_env();
  cyc_watch_from_env();
  fn_filter_from_env();
  char refusal[96] = "";
  if (const char* v = set_value("PSX_WTRACE_BOOT_RANGES")) {
    int n = dbg_parse_boot_ranges(v, refusal, sizeof refusal);
    if (n < 0)
      log_info("PSX_WTRACE_BOOT_RANGES refused (%s); no extra write-ring ranges armed\n", refusal);
    else
      s_boot_extra_ranges = n;
  }
  // Runs after the range parsing because it takes both results: the accepted count and the refusal
  // text, which is empty unless the list was refused.
  dbg_watch_server_start(s_boot_extra_ranges, refusal);
  dbg_frame_buffers_alloc();
}
