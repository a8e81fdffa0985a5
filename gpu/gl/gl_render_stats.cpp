// The render thread's statistics as a JSON fragment (no enclosing braces),
// with the present thread's object at the end.
#include <cstdarg>
#include <cstdio>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_worker.h"

namespace {

// Appends while the buffer has room; remembers the first formatter error.
struct Out {
  char* buf;
  // Counts the characters written, without the terminator. It stays at or below size - 1, so buf +
  // len is a valid place to continue.
  size_t size, len;
  int error;
  void put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (error < 0 || len >= size) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n < 0) {
      error = n;
      return;
    }
    // vsnprintf returns the length the full text would have had, even when it was cut. With size
    // 100 and len 90, a 20-character text gives 110, so len becomes 99, the index of the
    // terminator.
    len = len + (size_t)n < size ? len + (size_t)n : size - 1;
  }
};

double ms(uint64_t ns) { return (double)ns / 1e6; }

}  // namespace

// Returns the length written or a negative formatter error. Text that does not fit is cut, and the
// result is then size - 1 rather than the length needed.
int gl_render_thread_stats(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  Out o = {buffer, size, 0, 0};
  buffer[0] = 0;
  GlWorkerStats w = {};
  gl_worker_get_stats(&w);
  uint64_t presents = 0;
  gl_present_counts(&presents, nullptr);
  // The casts match %llu on platforms where uint64_t is unsigned long. The array opened at the end
  // is filled by the loop below.
  o.put("\"active\":%d,\"held\":%d,\"max_frames\":%d,\"records\":%llu,\"bytes\":%llu,\"frames_produced\":%llu,"
        "\"frames_consumed\":%llu,\"presents\":%llu,\"presents_stale\":%llu,\"acquires\":%llu,\"releases\":%llu,"
        "\"oversize\":%llu,\"backpressure_waits\":%llu,\"backpressure_ms\":%.3f,\"ring_full_waits\":%llu,"
        "\"ring_full_ms\":%.3f,\"acquire_ms\":%.3f,\"render_busy_ms\":%.3f,\"render_idle_ms\":%.3f,"
        "\"ring_high_water\":%llu,\"recent_acquires\":[",
        gl_render_thread_running(), w.held, w.max_frames, (unsigned long long)w.records, (unsigned long long)w.bytes,
        (unsigned long long)w.frames_produced, (unsigned long long)w.frames_consumed, (unsigned long long)presents,
        (unsigned long long)w.presents_stale, (unsigned long long)w.acquires, (unsigned long long)w.releases, (unsigned long long)w.oversize,
        (unsigned long long)w.backpressure_waits, ms(w.backpressure_ns), (unsigned long long)w.ring_full_waits,
        ms(w.ring_full_ns), ms(w.acquire_ns), ms(w.busy_ns), ms(w.idle_ns), (unsigned long long)w.ring_high_water);
  GlAcquireLogEntry log[16];
  int n = gl_worker_recent_acquires(log, 16);
  for (int i = 0; i < n; i++)
    o.put("%s{\"frame\":%llu,\"wait_us\":%.1f,\"reason\":\"%s\"}", i ? "," : "", (unsigned long long)log[i].frame,
          (double)log[i].wait_ns / 1e3, log[i].reason ? log[i].reason : "");
  o.put("],");
  if (o.error >= 0 && o.len < size) {
    // The writer gets only the room that is left. Its result is treated like vsnprintf's: a
    // negative one is an error, one past the end is capped.
    int k = gl_present_thread_stats_json(buffer + o.len, (int)(size - o.len));
    if (k < 0) o.error = k;
    else o.len = o.len + (size_t)k < size ? o.len + (size_t)k : size - 1;
  }
  return o.error < 0 ? o.error : (int)o.len;
}
