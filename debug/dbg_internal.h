// State shared by the server, the dispatcher and the command handlers.
#pragma once
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "debug/dbg.h"

typedef void (*DbgHandler)(int id, const char* request);
struct DbgCommand {
  const char* name;
  DbgHandler handler;  // nullptr: the command's family is not in this build
  const char* args;    // "key type[ = default| required]" items joined by "; "
  const char* reply;   // reply field names joined by blanks, or "refused: <error>"
};
enum : int { DBG_COMMAND_COUNT = 356 };
// The full table (DBG_COMMAND_COUNT entries, then a null name).
extern const DbgCommand dbg_commands[];
// The protocol reference (docs/debug-protocol.md) written from a table.
void dbg_write_protocol_document(FILE* out, const DbgCommand* table);

enum : int { DBG_REQ_IDLE = 0, DBG_REQ_PENDING = 1, DBG_REQ_READY = 2 };

struct DbgServer {
  int listener = -1;
  int port = DBG_DEFAULT_PORT;
  int last_error = 0;
  std::atomic<int> running{0};
  // Set while the IO thread serves; the dispatcher does nothing without it.
  std::atomic<int> active{0};
  std::mutex mu;
  std::condition_variable request_cv, response_cv;
  char request[DBG_LINE_MAX + 1] = {};
  int state = DBG_REQ_IDLE;
  // Tags the request in the slot, so a late completion of an abandoned request
  // never marks a newer one as answered.
  uint64_t request_seq = 0;
  const DbgCommand* table = nullptr;
};
extern DbgServer g_dbg;

// Reply buffer: heap text that grows by doubling up to 64 MiB.
struct DbgReplyBuffer {
  char* data;
  uint64_t capacity;
  uint64_t length;
  uint8_t in_dispatch;
  uint8_t dropped;  // a line did not fit: the reply is replaced by an error
};
extern DbgReplyBuffer g_dbg_reply;

// A reply line built in one bounded heap buffer; appends past the end are cut.
// dbg_line_send hands it to the reply and frees it.
struct DbgLine {
  char* data;
  size_t cap, len;
};
int dbg_line_open(DbgLine* b, size_t cap);
void dbg_line_add(DbgLine* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dbg_line_send(DbgLine* b);

// A reply line of any length, built in pieces and handed over in one piece so
// the reply stays a single JSON line.
void dbg_piece_add(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dbg_piece_send();
enum : uint64_t { DBG_REPLY_INITIAL = 65536, DBG_REPLY_LIMIT = 67108864 };

// Timing of the IO thread; tests shorten them.
extern int g_dbg_wait_slice_ms;    // 1000
extern int g_dbg_wait_slices;      // 30
extern int g_dbg_recv_timeout_ms;  // an idle client is dropped after this

// Marks the running request answered now (used by commands that end the
// process, so their reply still reaches the client).
void dbg_reply_mark_ready();
// Runs one request line through the table and builds its reply (no hand-over).
void dbg_run_request(const char* line);
// Clears the reply and sets the in-dispatch flag, and the reverse.
void dbg_reply_begin();
void dbg_reply_end(int id);

uint64_t dbg_tcp_send_stall_ms();
