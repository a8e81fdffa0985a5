// Disc-file pack commands: the status of every prepared pack and the ring of
// pack read events. Both texts come from the pack module, tried in growing
// buffers until they fit.
#include <cstdlib>
#include <cstring>

#include "cdrom/disc_pack.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg.h"
#include "debug/dbg_internal.h"

namespace {
// Sends "{"id":N,"ok":true," + the object's members (its opening brace
// dropped), or "{..."packs":" + text + "}" when `key` is given.
void send_wrapped(int id, const char* key, const char* text) {
  DbgLine line;
  if (!dbg_line_open(&line, strlen(text) + 64)) return dbg_reply_error(id, "alloc failed");
  if (key)
    dbg_line_add(&line, "{\"id\":%d,\"ok\":true,\"%s\":%s}", id, key, text);
  else
    dbg_line_add(&line, "{\"id\":%d,\"ok\":true,%s", id, text + 1);
  dbg_line_send(&line);
}
}  // namespace

void cmd_resident_status(int id, const char*) {
  static const size_t sizes[] = {4096, 16384, 65536, 262144, 1048576, 4194304};
  for (size_t size : sizes) {
    char* buf = (char*)malloc(size);
    if (!buf) break;
    if (resident_status_json(buf, size)) {
      send_wrapped(id, "packs", buf);
      free(buf);
      return;
    }
    free(buf);
  }
  dbg_reply_error(id, "resident status too large");
}

void cmd_resident_events(int id, const char* req) {
  int32_t lo = dbg_arg_int(req, "frame_lo", 0);
  int32_t hi = dbg_arg_int(req, "frame_hi", -1);
  int32_t count = dbg_arg_int(req, "count", 4096);
  if (count <= 0) return dbg_reply_error(id, "count must be positive");
  uint64_t frame_lo = lo < 0 ? 0 : (uint64_t)lo;
  uint64_t frame_hi = hi < 0 ? UINT64_MAX : (uint64_t)hi;
  static const size_t sizes[] = {65536, 262144, 1048576, 4194304, 16777216};
  for (size_t size : sizes) {
    char* buf = (char*)malloc(size);
    if (!buf) break;
    if (resident_events_json(buf, size, frame_lo, frame_hi, (uint32_t)count)) {
      send_wrapped(id, nullptr, buf);
      free(buf);
      return;
    }
    free(buf);
  }
  dbg_reply_error(id, "resident events too large");
}
