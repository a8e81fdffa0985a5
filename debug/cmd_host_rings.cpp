// Host-side reports: the mods' named counters, the presented-image ring and
// its images, and the OpenGL renderer's render-thread and frame-generation
// statistics.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/host_hooks.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "gpu/gl/gl.h"
#include "mods/plugin_host_api.h"
#include "present/present_stats.h"

namespace {
// The counter limit sizes the three snapshot arrays in cmd_mod_counters. The name limit leaves out
// the terminator, so a name buffer needs 95 bytes.
enum : int { MOD_COUNTERS_MAX = 128, NAME_MAX_CHARS = 94 };

// Control characters, quotes and backslashes are left out.
void counter_name(const char* in, char* out) {
  // A null name gives an empty string. Skipped characters do not count towards the limit, so a"b\c
  // becomes abc and uses three of the 94 places.
  int n = 0;
  for (const char* p = in ? in : ""; *p && n < NAME_MAX_CHARS; p++) {
    unsigned char c = (unsigned char)*p;
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') continue;
    out[n++] = (char)c;
  }
  out[n] = 0;
}

// The writer supplies JSON members without the outer braces, and this adds them after id and ok. A
// count of zero or less, or an empty text, selects the absent members instead, so a client gets a
// well-formed reply either way.
void reply_writer(int id, int (*writer)(char*, size_t), const char* absent) {
  char text[4096];
  int n = writer(text, sizeof text);
  if (n <= 0 || !text[0]) {
    dbg_replyf("{\"id\":%d,\"ok\":true,%s}", id, absent);
    return;
  }
  dbg_replyf("{\"id\":%d,\"ok\":true,%s}", id, text);
}
}  // namespace

void cmd_mod_counters(int id, const char*) {
  const char* names[MOD_COUNTERS_MAX];
  uint64_t totals[MOD_COUNTERS_MAX], frames[MOD_COUNTERS_MAX], overflow = 0;
  int n = mod_counters_snapshot(names, totals, frames, MOD_COUNTERS_MAX, &overflow);
  // The count bounds the loop over three arrays of 128 entries, and a negative one would turn into
  // a huge size in the buffer request below.
  if (n > MOD_COUNTERS_MAX) n = MOD_COUNTERS_MAX;
  if (n < 0) n = 0;
  DbgLine b;
  if (!dbg_line_open(&b, (size_t)n * 160 + 256)) return dbg_reply_error(id, "alloc failed");
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"counters\":[", id, (unsigned long long)host_frame_count);
  for (int i = 0; i < n; i++) {
    char name[NAME_MAX_CHARS + 1];
    counter_name(names[i], name);
    dbg_line_add(&b, "%s{\"name\":\"%s\",\"count\":%llu,\"last_frame\":%llu}", i ? "," : "", name,
                 (unsigned long long)totals[i], (unsigned long long)frames[i]);
  }
  dbg_line_add(&b, "],\"overflow\":%llu}", (unsigned long long)overflow);
  dbg_line_send(&b);
}

void cmd_present_image_ring_stats(int id, const char*) {
  // The sync with the render thread precedes the ring queries, as it does in
  // cmd_present_image_ring_get.
  gl_sync_render_thread("present_image_ring");
  int oldest = 0, newest = 0, count = 0, oldest_seq = 0, newest_seq = 0;
  present_image_ring_range(&oldest, &newest, &count);
  present_image_ring_sequences(&oldest_seq, &newest_seq);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"oldest\":%d,\"newest\":%d,\"count\":%d,\"oldest_sequence\":%d,"
             "\"newest_sequence\":%d,\"frozen\":%d,\"capacity\":%d,\"height\":%d}",
             id, oldest, newest, count, oldest_seq, newest_seq, present_image_ring_frozen(),
             (int)PRESENT_IMAGE_RING_CAPACITY, (int)PRESENT_IMAGE_RING_HEIGHT);
}

void cmd_present_image_ring_get(int id, const char* req) {
  gl_sync_render_thread("present_image_ring");
  // Minus one stands for "not given", so frame 0 and sequence 0 remain usable keys.
  int32_t frame = dbg_arg_int(req, "frame", -1), sequence = dbg_arg_int(req, "sequence", -1);
  char requested[512];
  const bool has_path = dbg_get_arg(req, "path", requested, sizeof requested) != nullptr;
  if ((frame < 0 && sequence < 0) || !has_path) return dbg_reply_error(id, "need frame or sequence and path");
  char path[PATH_MAX], reason[128];
  if (!dbg_resolve_output_path(requested, path, sizeof path, reason, sizeof reason))
    return dbg_reply_error(id, reason);
  uint8_t* rgb = nullptr;
  int width = 0, height = 0, found;
  // When both keys are given the sequence wins. The lookup then reports the frame the image
  // belongs to, and that replaces the requested frame in the reply.
  if (sequence >= 0) {
    int key = 0;
    found = present_image_ring_find_sequence(sequence, &rgb, &width, &height, &key);
    frame = key;
  } else {
    found = present_image_ring_find_frame(frame, &rgb, &width, &height);
  }
  if (!found || !rgb) {
    // The lookup hands over a heap buffer that this function must free. Freeing null does nothing,
    // so one call covers both ways of failing.
    free(rgb);
    return dbg_reply_error(id, "image not in presented-image ring");
  }
  char why[1024];
  const int ok = dbg_write_png(path, rgb, width, height, why, sizeof why);
  // The pixels are no longer needed once the PNG call returns, and freeing them before the result
  // check covers the error return too.
  free(rgb);
  if (ok <= 0) return dbg_reply_file_error(id, "png write failed", why);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"frame\":%d,\"sequence\":%d,\"width\":%d,\"height\":%d}", id, frame,
             sequence >= 0 ? sequence : -1, width, height);
}

void cmd_render_thread(int id, const char*) { reply_writer(id, gl_render_thread_stats, "\"active\":0"); }
void cmd_frame_gen(int id, const char*) { reply_writer(id, framegen_stats, "\"enabled\":0"); }
