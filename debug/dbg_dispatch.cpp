// Command dispatch on the emulation thread and the reply builder.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug/dbg_hooks.h"
#include "debug/dbg_internal.h"
#include "debug/dbg.h"
#include "savestate/savestate.h"

DbgServer g_dbg;
DbgReplyBuffer g_dbg_reply;

namespace {

// The dispatcher's copy of the request and the formatting scratch live in
// static storage: commands may be served on small guest-thread fiber stacks.
char s_line[DBG_LINE_MAX + 1];
char* s_fmt = nullptr;
size_t s_fmt_cap = 0;
int s_request_id = 0;
uint64_t s_running_seq = 0;

void append_raw(const char* text, size_t n);

// The last guard of the one-line protocol: a control byte or a byte outside
// well-formed UTF-8 that reached a reply (they can only stand inside a string
// there) goes out escaped as \u00XX or \ufffd, never raw.
void append_text(const char* text, size_t n) {
  size_t i = 0;
  while (i < n && (unsigned char)text[i] >= 0x20 && (unsigned char)text[i] < 0x7F) i++;
  if (i == n) return append_raw(text, n);
  static std::string clean;
  clean.assign(text, i);
  while (i < n) {
    unsigned char c = (unsigned char)text[i];
    if (c >= 0x20 && c < 0x7F) {
      clean += (char)c;
      i++;
    } else if (c >= 0x80) {
      size_t seq = dbg_utf8_sequence_length((const unsigned char*)text + i, n - i);
      if (seq) {
        clean.append(text + i, seq);
        i += seq;
      } else {
        clean += "\\ufffd";
        i++;
      }
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      clean += esc;
      i++;
    }
  }
  append_raw(clean.data(), clean.size());
}

void append_raw(const char* text, size_t n) {
  DbgReplyBuffer& r = g_dbg_reply;
  if (!r.in_dispatch || r.dropped) return;
  uint64_t needed = r.length + n + 2;
  if (needed > r.capacity) {
    uint64_t cap = r.capacity ? r.capacity : DBG_REPLY_INITIAL;
    while (cap < needed) cap *= 2;
    char* p = cap > DBG_REPLY_LIMIT ? nullptr : (char*)realloc(r.data, cap);
    if (!p) {
      r.dropped = 1;
      return;
    }
    r.data = p;
    r.capacity = cap;
  }
  memcpy(r.data + r.length, text, n);
  r.data[r.length + n] = '\n';
  r.data[r.length + n + 1] = 0;
  r.length += n + 1;
}

}  // namespace

void dbg_replyf(const char* fmt, ...) {
  if (!g_dbg_reply.in_dispatch) return;
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(s_fmt, s_fmt_cap, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if ((size_t)n + 1 > s_fmt_cap) {
    if ((uint64_t)n + 2 > DBG_REPLY_LIMIT) {
      g_dbg_reply.dropped = 1;
      va_end(ap2);
      return;
    }
    size_t cap = s_fmt_cap ? s_fmt_cap : 65536;
    while (cap < (size_t)n + 1) cap *= 2;
    char* p = (char*)realloc(s_fmt, cap);
    if (!p) {
      g_dbg_reply.dropped = 1;
      va_end(ap2);
      return;
    }
    s_fmt = p;
    s_fmt_cap = cap;
    vsnprintf(s_fmt, s_fmt_cap, fmt, ap2);
  }
  va_end(ap2);
  append_text(s_fmt, (size_t)n);
}

void dbg_reply_append(const char* text) {
  if (text) append_text(text, strlen(text));
}

void dbg_reply_ok(int id) { dbg_replyf("{\"id\":%d,\"ok\":true}", id); }

void dbg_reply_error(int id, const char* text) {
  static char esc[16384];  // static: commands may run on small fiber stacks
  dbg_json_escape(text, esc, sizeof esc);
  dbg_replyf("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, esc);
}

void dbg_reply_begin() {
  g_dbg_reply.length = 0;
  if (g_dbg_reply.data) g_dbg_reply.data[0] = 0;
  g_dbg_reply.dropped = 0;
  g_dbg_reply.in_dispatch = 1;
}

void dbg_reply_end(int id) {
  if (g_dbg_reply.dropped) {
    // Never hand out half a reply: what was built is replaced by an error.
    g_dbg_reply.dropped = 0;
    g_dbg_reply.length = 0;
    dbg_reply_error(id, "reply too large");
  }
  g_dbg_reply.in_dispatch = 0;
}

void dbg_run_request(const char* line) {
  s_request_id = 0;
  if (!line || !*line) return;
  char name[64];
  if (!dbg_get_arg(line, "cmd", name, sizeof name)) {
    // A plain line holding only a command name.
    snprintf(name, sizeof name, "%s", line);
    size_t n = strlen(name);
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\r' || name[n - 1] == '\t')) name[--n] = 0;
  }
  int id = dbg_arg_int(line, "id", 0);
  s_request_id = id;
  // The table is installed by the server start, so programs that only poll
  // do not link every command.
  const DbgCommand* table = g_dbg.table;
  for (; table && table->name; table++) {
    const DbgCommand* c = table;
    if (strcmp(c->name, name) != 0) continue;
    if (!c->handler) {
      dbg_replyf("{\"id\":%d,\"ok\":false,\"error\":\"%s: not available in this build\"}", id, c->name);
      return;
    }
    cpu_host_access_enter();
    c->handler(id, line);
    cpu_host_access_leave();
    return;
  }
  dbg_reply_error(id, "unknown command");
}

void dbg_reply_mark_ready() {
  dbg_reply_end(s_request_id);
  std::lock_guard<std::mutex> lock(g_dbg.mu);
  if (g_dbg.state == DBG_REQ_PENDING && g_dbg.request_seq == s_running_seq) {
    g_dbg.state = DBG_REQ_READY;
    g_dbg.response_cv.notify_all();
  }
}

void dbg_dispatch_command() {
  if (!g_dbg.active.load(std::memory_order_acquire) || g_dbg_reply.in_dispatch) return;
  {
    std::lock_guard<std::mutex> lock(g_dbg.mu);
    if (g_dbg.state != DBG_REQ_PENDING) return;
    g_dbg_request_waiting.store(0, std::memory_order_relaxed);
    memcpy(s_line, g_dbg.request, sizeof s_line);
    s_line[DBG_LINE_MAX] = 0;
    s_running_seq = g_dbg.request_seq;
  }
  dbg_reply_begin();
  dbg_run_request(s_line);
  dbg_reply_end(s_request_id);
  std::lock_guard<std::mutex> lock(g_dbg.mu);
  if (g_dbg.state == DBG_REQ_PENDING && g_dbg.request_seq == s_running_seq) {
    g_dbg.state = DBG_REQ_READY;
    g_dbg.response_cv.notify_all();
  }
}

// ---- reply line builders

int dbg_line_open(DbgLine* b, size_t cap) {
  b->data = (char*)malloc(cap);
  b->cap = cap;
  b->len = 0;
  if (b->data) b->data[0] = 0;
  return b->data != nullptr;
}

void dbg_line_add(DbgLine* b, const char* fmt, ...) {
  if (b->len + 1 >= b->cap) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(b->data + b->len, b->cap - b->len, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  b->len += (size_t)n;
  if (b->len >= b->cap) b->len = b->cap - 1;
}

void dbg_line_send(DbgLine* b) {
  dbg_reply_append(b->data);
  free(b->data);
  b->data = nullptr;
}

namespace {
std::string s_pieces;
}

void dbg_piece_add(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) s_pieces.append(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

void dbg_piece_send() {
  dbg_reply_append(s_pieces.c_str());
  s_pieces.clear();
}
