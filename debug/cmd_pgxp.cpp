// Precision-geometry commands: run-time switches and the three diagnostic
// rings (logged triangles, stores and lookup misses) plus single shadows.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "gpu/gl/gl.h"
#include "gpu/gpu.h"
#include "gte/pgxp.h"

namespace {

// Appends with snprintf into a fixed buffer; stops quietly when full.
struct Out {
  char* buf;
  size_t cap, len;
  // Each call writes at the current end and moves len forward by what vsnprintf reports. That
  // report is the full length wanted, so a longer text sets len to cap: with cap 100 and len 90, a
  // 15-character piece stores 9 characters and a terminator, len becomes 100, and later calls
  // return at once.
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len >= cap) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, cap - len, fmt, ap);
    va_end(ap);
    if (n > 0) len = (size_t)n < cap - len ? len + (size_t)n : cap;
  }
};

// Returns the hexadecimal argument, or def when the key is absent. The optional given flag tells a
// caller an explicit zero from a missing key, which the returned value alone cannot do.
uint32_t address_arg(const char* req, const char* key, uint32_t def, bool* given = nullptr) {
  char text[64];
  if (given) *given = false;
  if (!dbg_get_arg(req, key, text, sizeof text)) return def;
  if (given) *given = true;
  return dbg_parse_hex_arg(text);
}

// The "tolerance" value: after the quoted key, spaces, colons and quotes are
// skipped; a sign, digit or point starts the number. 1 when one was read.
int tolerance_arg(const char* req, float* out) {
  const char* p = strstr(req, "\"tolerance\"");
  if (!p) return 0;
  p += strlen("\"tolerance\"");
  while (*p == ' ' || *p == ':' || *p == '"') ++p;
  // Text that cannot start a number is refused before strtod, which would also accept words such
  // as "inf" and "nan".
  if (!(*p == '-' || *p == '.' || (*p >= '0' && *p <= '9'))) return 0;
  char* end = nullptr;
  const double v = strtod(p, &end);
  // A lone sign or point passes the test above but gives strtod nothing to convert.
  if (end == p) return 0;
  *out = (float)v;
  return 1;
}

const char* reason_name(uint8_t r) {
  switch (r) {
    case 1: return "untracked";
    case 2: return "mismatch";
    case 3: return "partial";
    case 4: return "no_z";
    default: return "?";
  }
}

int clamp_count(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Applies the switches present in the request, then reports the whole state. The integer switches
// default to -1, so a missing or negative value leaves a setting alone, zero turns it off and a
// positive value turns it on. A request without arguments is a plain query.
void cmd_pgxp(int id, const char* req) {
  const int geometry = dbg_arg_int(req, "geometry", -1);
  const int texture = dbg_arg_int(req, "texture", -1);
  if (geometry >= 0) gte_set_geometry_correction(geometry != 0);
  // An explicit texture value wins. When only geometry was given, the current texture setting is
  // applied again, after the geometry change.
  if (texture >= 0) gpu_set_texture_correction(texture != 0);
  else if (geometry >= 0) gpu_set_texture_correction(gpu_texture_correction_enabled());
  const int cpu_mode = dbg_arg_int(req, "cpu_mode", -1);
  if (cpu_mode >= 0) pgxp_set_cpu_mode(cpu_mode != 0);
  const int fallback = dbg_arg_int(req, "position_fallback", -1);
  if (fallback >= 0) pgxp_set_position_fallback(fallback != 0);
  const int preserve = dbg_arg_int(req, "preserve_projection", -1);
  if (preserve >= 0) pgxp_set_preserve_projection(preserve != 0);
  const int culling = dbg_arg_int(req, "culling", -1);
  if (culling >= 0) pgxp_set_culling(culling != 0);
  float tolerance;
  if (tolerance_arg(req, &tolerance)) pgxp_set_tolerance(tolerance);
  // Filled after the switches are applied. The order of the five reasons must match the labels in
  // the reply: config, area, fill, threshold, present.
  uint64_t depth_tris = 0, depth_clears = 0, seam_tris = 0, reasons[5];
  pgxp_render_stats(&depth_tris, &depth_clears, &seam_tris);
  pgxp_depth_clear_reasons(reasons);
  dbg_replyf(
      "{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"position_fallback\":%d,"
      "\"preserve_projection\":%d,\"culling\":%d,\"suppress\":%u,\"active\":%d,\"depth_buffer\":%d,"
      "\"depth_tris\":%llu,\"depth_clears\":%llu,\"seam_tris\":%llu,\"depth_clear_reasons\":{\"config\":%llu,"
      "\"area\":%llu,\"fill\":%llu,\"threshold\":%llu,\"present\":%llu},\"color_correction\":%d,\"seam\":%d,"
      "\"depth_threshold\":%.1f}",
      id, pgxp_enabled(), pgxp_cpu_mode(), (double)pgxp_tolerance(), pgxp_position_fallback(),
      pgxp_preserve_projection(), pgxp_culling(), (unsigned)pgxp_hold_count(), pgxp_tracking_active(),
      get_pgxp_depth(), (unsigned long long)depth_tris, (unsigned long long)depth_clears,
      (unsigned long long)seam_tris, (unsigned long long)reasons[0], (unsigned long long)reasons[1],
      (unsigned long long)reasons[2], (unsigned long long)reasons[3], (unsigned long long)reasons[4],
      get_pgxp_color_perspective(), get_pgxp_seam(), (double)get_pgxp_depth_threshold());
}

// Walks the ring from the newest triangle back, keeps up to count sequence numbers that pass the
// filters, then prints them oldest first. Two passes are used so that a small count selects the
// latest matches, while the reply still reads in drawing order.
void cmd_pgxp_tri_ring(int id, const char* req) {
  const int frame = dbg_arg_int(req, "frame", -1);
  const int pass = dbg_arg_int(req, "pass", -1);
  // The rectangle filter is switched on by x0 alone. The other three edges then fall back to the
  // -2048..2047 defaults, so sending only y0 filters nothing.
  const bool rect = strstr(req, "\"x0\"") != nullptr;
  const int x0 = dbg_arg_int(req, "x0", -2048), y0 = dbg_arg_int(req, "y0", -2048);
  const int x1 = dbg_arg_int(req, "x1", 2047), y1 = dbg_arg_int(req, "y1", 2047);
  const int count = clamp_count(dbg_arg_int(req, "count", 4096), 1, 16384);
  const PgxpTriRecord* ring;
  uint32_t cap;
  const uint64_t total = pgxp_triangle_ring(&ring, &cap);
  // Before the ring has filled, only total records exist; afterwards only the last cap survive.
  const uint64_t avail = total < cap ? total : cap;
  uint64_t* kept = (uint64_t*)malloc(sizeof(uint64_t) * (size_t)count);
  if (!kept) return dbg_reply_error(id, "oom");
  int n = 0;
  for (uint64_t i = 0; i < avail && n < count; ++i) {
    // Sequence numbers count up from zero and a record sits at seq % cap. With total 10 and cap 4,
    // the walk visits 9, 8, 7 and 6, in slots 1, 0, 3 and 2.
    const uint64_t seq = total - 1 - i;
    const PgxpTriRecord& r = ring[seq % cap];
    if (frame >= 0 && r.frame != (uint32_t)frame) continue;
    if (pass >= 0 && r.pass != (uint8_t)pass) continue;
    if (rect) {
      bool inside = false;
      // One vertex inside the inclusive rectangle is enough. A large triangle that covers the
      // rectangle with all its corners outside is not reported.
      for (const PgxpTriVertex& v : r.v) inside = inside || (v.x >= x0 && v.x <= x1 && v.y >= y0 && v.y <= y1);
      if (!inside) continue;
    }
    kept[n++] = seq;
  }
  // The buffer is sized from the number of matches, at 400 bytes a triangle plus 256 for the frame
  // of the reply, so it can only be allocated after the first pass.
  Out o{(char*)malloc((size_t)n * 400 + 256), (size_t)n * 400 + 256, 0};
  if (!o.buf) {
    free(kept);
    return dbg_reply_error(id, "oom");
  }
  o.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"tris\":[", id, (unsigned long long)total, n);
  // The kept list runs newest to oldest, so it is read backwards; k == n - 1 is the first entry
  // printed and takes no comma.
  for (int k = n - 1; k >= 0; --k) {
    const PgxpTriRecord& r = ring[kept[k] % cap];
    o.add("%s{\"seq\":%llu,\"f\":%u,\"a\":\"0x%08X\",\"op\":\"0x%02X\",\"pass\":%u,\"v\":[", k == n - 1 ? "" : ",",
          (unsigned long long)r.seq, r.frame, r.addr, r.op, r.pass);
    for (int j = 0; j < 3; ++j) {
      const PgxpTriVertex& v = r.v[j];
      o.add("%s[%u,\"0x%08X\",%d,%d,%d,%d,%u,%u]", j ? "," : "", v.word_index, v.word, v.x, v.y, v.px, v.py,
            v.precise, v.z);
    }
    o.add("]}");
  }
  o.add("]}");
  dbg_reply_append(o.buf);
  free(o.buf);
  free(kept);
}

void cmd_pgxp_store_ring(int id, const char* req) {
  const PgxpStoreRecord* ring;
  uint32_t cap;
  const uint64_t total = pgxp_store_ring(&ring, &cap);
  // The ring may not exist yet. Leaving here also keeps a zero cap away from the modulo below.
  if (!ring || cap == 0) return dbg_reply_error(id, "pgxp store ring not allocated (engine never armed)");
  // The address range is half open: addr_lo is included and addr_hi is not. To see the single word
  // at 0x80010000, ask for addr_hi 0x80010004.
  const uint32_t lo = address_arg(req, "addr_lo", 0), hi = address_arg(req, "addr_hi", 0xFFFFFFFFu);
  bool pc_given;
  const uint32_t pc = address_arg(req, "pc", 0, &pc_given);
  const int frame = dbg_arg_int(req, "frame", -1);
  const int count = clamp_count(dbg_arg_int(req, "count", 1024), 1, 65536);
  const uint64_t avail = total < cap ? total : cap;
  uint64_t* kept = (uint64_t*)malloc(sizeof(uint64_t) * (size_t)count);
  if (!kept) return dbg_reply_error(id, "oom");
  int n = 0;
  // Same newest-first selection as in cmd_pgxp_tri_ring, with the address, pc and frame filters
  // combined: a store must pass each one given.
  for (uint64_t i = 0; i < avail && n < count; ++i) {
    const uint64_t seq = total - 1 - i;
    const PgxpStoreRecord& r = ring[seq % cap];
    if (r.addr < lo || r.addr >= hi) continue;
    if (pc_given && r.pc != pc) continue;
    if (frame >= 0 && r.frame != (uint32_t)frame) continue;
    kept[n++] = seq;
  }
  Out o{(char*)malloc((size_t)n * 200 + 256), (size_t)n * 200 + 256, 0};
  if (!o.buf) {
    free(kept);
    return dbg_reply_error(id, "oom");
  }
  o.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"stores\":[", id, (unsigned long long)total, n);
  for (int k = n - 1; k >= 0; --k) {
    const PgxpStoreRecord& r = ring[kept[k] % cap];
    o.add("%s{\"seq\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"a\":\"0x%08X\",\"v\":\"0x%08X\",\"op\":\"0x%02X\",\"reg\":%u,"
          "\"src_live\":%u,\"src_flags\":%u,\"dst_flags\":%u,\"x16\":%d,\"y16\":%d}",
          k == n - 1 ? "" : ",", (unsigned long long)r.seq, r.frame, r.pc, r.addr, r.value, r.op, r.reg, r.src_live,
          r.src_flags, r.dst_flags, r.x, r.y);
  }
  o.add("]}");
  dbg_reply_append(o.buf);
  free(o.buf);
  free(kept);
}

// Prints consecutive shadow slots from one of three spaces. Memory is space 0 and is addressed by
// the hexadecimal addr; gpr is 1 and gte is 2, both addressed by a decimal index. A missing or
// unknown space name means memory.
void cmd_pgxp_shadow(int id, const char* req) {
  char space_text[16] = "";
  dbg_get_arg(req, "space", space_text, sizeof space_text);
  const int space = !strcmp(space_text, "gpr") ? 1 : (!strcmp(space_text, "gte") ? 2 : 0);
  uint32_t key = space == 0 ? address_arg(req, "addr", 0) : (uint32_t)dbg_arg_int(req, "index", 0);
  const int count = clamp_count(dbg_arg_int(req, "count", 1), 1, 256);
  static char buf[28800];
  Out o{buf, sizeof buf, 0};
  o.add("{\"id\":%d,\"ok\":true,\"slots\":[", id);
  // The loop stops while at least 129 bytes are left, enough for one more entry and the closing
  // brackets, so a long request ends early but stays valid JSON.
  for (int i = 0; i < count && o.len <= 28671; ++i) {
    int live;
    uint32_t value, flags, z;
    int32_t x, y;
    // A refused key ends the list, so the reply can hold fewer slots than were asked for.
    if (!pgxp_shadow_peek(space, key, &live, &value, &flags, &x, &y, &z)) break;
    o.add("%s{\"key\":\"0x%08X\",\"live\":%d,\"value\":\"0x%08X\",\"flags\":%u,\"x16\":%d,\"y16\":%d,\"z\":%u}",
          i ? "," : "", key, live, value, flags, x, y, z);
    // Memory slots are one word apart, register slots one index apart.
    key += space == 0 ? 4 : 1;
  }
  o.add("]}");
  dbg_reply_append(buf);
}

void cmd_pgxp_miss_ring(int id, const char* req) {
  const int count = dbg_arg_int(req, "count", 256);
  const PgxpMissRecord* ring;
  uint32_t cap;
  const uint64_t total = pgxp_miss_ring(&ring, &cap);
  // The request is cut to the records that exist and then to those the ring still holds. A zero or
  // negative count gives an empty list.
  uint64_t n = count <= 0 ? 0 : (uint64_t)count;
  if (n > total) n = total;
  if (n > cap) n = cap;
  Out o{(char*)malloc((size_t)n * 160 + 256), (size_t)n * 160 + 256, 0};
  if (!o.buf) return dbg_reply_error(id, "oom");
  o.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  for (uint64_t i = 0; i < n; ++i) {
    // Starts n records before the end and goes forward, so entries come oldest first. With total
    // 10, n 3 and cap 4 it reads sequences 7, 8 and 9 in slots 3, 0 and 1.
    const PgxpMissRecord& r = ring[(total - n + i) % cap];
    o.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"packet\":\"0x%08X\",\"shadow\":\"0x%08X\",\"flags\":%u,\"live\":%u,"
          "\"reason\":\"%s\"}",
          i ? "," : "", (unsigned long long)r.seq, r.addr, r.word, r.shadow_value, r.flags, r.live,
          reason_name(r.reason));
  }
  o.add("]}");
  dbg_reply_append(o.buf);
  free(o.buf);
}
