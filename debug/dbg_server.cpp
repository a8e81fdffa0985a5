// The loopback listener and its IO thread: one request line per connection,
// handed to the emulation thread through one slot.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "debug/dbg_hooks.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_rings.h"
#include "debug/dbg_start.h"
#include "platform/log.h"

int g_dbg_wait_slice_ms = 1000;
int g_dbg_wait_slices = 30;
int g_dbg_recv_timeout_ms = 5000;

namespace {

std::thread s_io_thread;
std::atomic<uint64_t> s_send_stall_ms{0};
std::mutex s_lifecycle_mu;  // start and shutdown do not overlap
std::atomic<int> s_client_fd{-1};

const char kPong[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
// Every reply names its failure under "error", this one too.
const char kBusy[] = "{\"ok\":false,\"error\":\"emu busy or frozen\"}\n";
const char kTooLong[] = "{\"id\":0,\"ok\":false,\"error\":\"request line too long\"}\n";

// Room for the longest line, its "\r\n" and the terminating zero.
constexpr int kLineBuffer = DBG_LINE_MAX + 3;
enum : int { LINE_CLOSED = -1, LINE_TOO_LONG = -2 };

uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void set_timeout(int fd, int opt, int ms) {
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

uint64_t send_all(int fd, const char* data, size_t len) {
  uint64_t start = now_ms();
  set_timeout(fd, SO_SNDTIMEO, 2000);
  size_t sent = 0;
  while (sent < len && now_ms() - start < 15000) {
    size_t piece = len - sent > 1048576 ? 1048576 : len - sent;
    ssize_t n = send(fd, data + sent, piece, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += (size_t)n;
  }
  uint64_t spent = now_ms() - start;
  s_send_stall_ms += spent;
  return spent;
}

// Reads one line into line (kLineBuffer bytes); returns its length,
// LINE_CLOSED when the client closed, went idle or failed before a newline,
// or LINE_TOO_LONG when the line holds more than DBG_LINE_MAX bytes: such a
// line is refused whole, since running a cut request could do what the
// client never asked (a write of the first half of its data).
int read_line(int fd, char* line) {
  set_timeout(fd, SO_RCVTIMEO, g_dbg_recv_timeout_ms);
  uint64_t deadline = now_ms() + (uint64_t)g_dbg_recv_timeout_ms;
  const int room = kLineBuffer - 1;
  int held = 0;
  line[0] = 0;
  for (;;) {
    if (held == room) return LINE_TOO_LONG;
    ssize_t n = recv(fd, line + held, (size_t)(room - held), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return LINE_CLOSED;
    int start = held;
    held += (int)n;
    line[held] = 0;
    char* nl = (char*)memchr(line + start, '\n', (size_t)(held - start));
    if (nl) {
      *nl = 0;
      held = (int)(nl - line);
      break;
    }
    // Known at once: only a "\r" before the newline may still follow the longest line.
    if (held > DBG_LINE_MAX && !(held == DBG_LINE_MAX + 1 && line[DBG_LINE_MAX] == '\r')) return LINE_TOO_LONG;
    // A client that trickles bytes cannot hold the server either.
    if (now_ms() > deadline) return LINE_CLOSED;
  }
  if (held > 0 && line[held - 1] == '\r') line[--held] = 0;
  return held > DBG_LINE_MAX ? LINE_TOO_LONG : held;
}

void serve_connection(int fd, char* line) {
  int len = read_line(fd, line);
  if (len == LINE_TOO_LONG) {
    send_all(fd, kTooLong, sizeof kTooLong - 1);
    return;
  }
  if (len < 0) return;
  char cmd[64];
  if (dbg_get_arg(line, "cmd", cmd, sizeof cmd) && strcmp(cmd, "ping") == 0) {
    // Answered here so a stalled emulation thread can still be told apart from a dead server.
    send_all(fd, kPong, sizeof kPong - 1);
    return;
  }
  std::unique_lock<std::mutex> lock(g_dbg.mu);
  memcpy(g_dbg.request, line, DBG_LINE_MAX);
  g_dbg.request[DBG_LINE_MAX] = 0;
  g_dbg.request_seq++;
  g_dbg.state = DBG_REQ_PENDING;
  g_dbg_request_waiting.store(1, std::memory_order_relaxed);
  g_dbg.request_cv.notify_all();
  int waited = 0;
  while (g_dbg.state != DBG_REQ_READY && g_dbg.running.load()) {
    if (g_dbg.response_cv.wait_for(lock, std::chrono::milliseconds(g_dbg_wait_slice_ms)) ==
        std::cv_status::timeout) {
      if (++waited >= g_dbg_wait_slices) break;
    }
  }
  if (g_dbg.state == DBG_REQ_READY) {
    if (g_dbg_reply.length) send_all(fd, g_dbg_reply.data, (size_t)g_dbg_reply.length);
    g_dbg.state = DBG_REQ_IDLE;
  } else {
    send_all(fd, kBusy, sizeof kBusy - 1);
  }
}

// Closing a socket that still holds unread input resets the connection and
// can destroy the reply on its way to the client (an over-long line, a second
// request). The rest of the input is read and dropped, briefly and bounded.
void finish_connection(int fd) {
  shutdown(fd, SHUT_WR);
  set_timeout(fd, SO_RCVTIMEO, 200);
  static char sink[65536];
  uint64_t deadline = now_ms() + 500;
  size_t dropped = 0;
  while (dropped < (4u << 20) && now_ms() < deadline) {
    ssize_t n = recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += (size_t)n;
  }
  close(fd);
}

void io_thread_main(int listener) {
  static char line[kLineBuffer];
  while (g_dbg.running.load()) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!g_dbg.running.load()) break;
      usleep(5000);
      continue;
    }
    s_client_fd = fd;
    serve_connection(fd, line);
    s_client_fd = -1;
    finish_connection(fd);  // exactly one request per connection
  }
}

}  // namespace

uint64_t dbg_tcp_send_stall_ms() { return s_send_stall_ms.load(); }

void dbg_server_start(int port) {
  std::lock_guard<std::mutex> life(s_lifecycle_mu);
  if (g_dbg.listener >= 0) return;  // already serving
  if (port > 65535) {
    // Never wrapped into some other port.
    g_dbg.last_error = EINVAL;
    log_warn("debug server bind(%d) FAILED: port out of range (1..65535)\n", port);
    return;
  }
  if (port > 0) g_dbg.port = port;
  dbg_start_from_env();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    g_dbg.last_error = errno;
    log_warn("debug server socket() FAILED: %s\n", strerror(g_dbg.last_error));
    return;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)g_dbg.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from other machines
  if (bind(fd, (sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 16) != 0) {
    g_dbg.last_error = errno;
    log_warn("debug server bind(%d) FAILED: %s\n", g_dbg.port, strerror(g_dbg.last_error));
    close(fd);
    return;
  }
  if (!g_dbg_reply.data) {
    g_dbg_reply.data = (char*)malloc(DBG_REPLY_INITIAL);
    if (!g_dbg_reply.data) {
      log_warn("debug server: reply buffer allocation failed; server not started\n");
      close(fd);
      return;
    }
    g_dbg_reply.capacity = DBG_REPLY_INITIAL;
    g_dbg_reply.data[0] = 0;
  }
  g_dbg.table = dbg_commands;
  g_dbg.state = DBG_REQ_IDLE;
  g_dbg.last_error = 0;
  g_dbg.running = 1;
  try {
    s_io_thread = std::thread(io_thread_main, fd);
  } catch (...) {
    // Without its IO thread the server must not look alive: close the listener.
    g_dbg.running = 0;
    close(fd);
    log_warn("debug server: IO thread could not be started; server not started\n");
    return;
  }
  pthread_setname_np(s_io_thread.native_handle(), "psx-dbg-io");
  dbg_phase_sampler_start();
  g_dbg.listener = fd;
  g_dbg.active.store(1, std::memory_order_release);
  log_info("debug server LISTENING on 127.0.0.1:%d\n", g_dbg.port);
}

void dbg_server_shutdown() {
  std::lock_guard<std::mutex> life(s_lifecycle_mu);
  g_dbg.running = 0;
  if (g_dbg.listener >= 0) shutdown(g_dbg.listener, SHUT_RDWR);  // wakes accept()
  int client = s_client_fd.load();
  if (client >= 0) shutdown(client, SHUT_RD);  // wakes a read; a reply can still be sent
  if (s_io_thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(g_dbg.mu);
      g_dbg.response_cv.notify_all();
    }
    s_io_thread.join();
  }
  if (g_dbg.listener >= 0) close(g_dbg.listener);
  g_dbg.listener = -1;
  g_dbg.active.store(0, std::memory_order_release);
  std::lock_guard<std::mutex> lock(g_dbg.mu);
  g_dbg.state = DBG_REQ_IDLE;
}

void dbg_server_status(int* listening, int* port, int* last_error) {
  if (listening) *listening = g_dbg.listener >= 0;
  if (port) *port = g_dbg.port;
  if (last_error) *last_error = g_dbg.last_error;
}
