// The server over real loopback sockets, with a test thread in the role of
// the emulation thread's poll.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/fatal.h"
#include "debug/dbg_internal.h"
#include "app/host_hooks.h"
#include "debug/dbg.h"
#include "tests/debug/dbg_test_support.h"

namespace {

int connect_to(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A fresh socket per attempt: one whose connect failed is not reused.
  for (int i = 0; i < 500; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, (sockaddr*)&a, sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    usleep(10000);
  }
  return -1;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, (size_t)n);
  return out;
}

// Sends the bytes as they are and returns everything the server answers.
std::string talk(int port, const std::string& bytes, bool close_write = true) {
  int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (close_write) shutdown(fd, SHUT_WR);
  std::string r = read_all(fd);
  close(fd);
  return r;
}

// Starts the server on a free port (other test programs may run at once).
// Ports stay below the kernel's ephemeral range (32768 up): a connect to a
// closed ephemeral port can be given that same port as its source and talk
// to itself, which would look like a server echoing the request.
int start_server() {
  for (int attempt = 0; attempt < 50; attempt++) {
    int port = 20000 + (int)((getpid() * 7 + attempt * 131) % 12000);
    dbg_server_start(port);
    int listening = 0;
    dbg_server_status(&listening, nullptr, nullptr);
    if (listening) return port;
  }
  return -1;
}

struct Poller {
  std::atomic<int> run{1};
  std::atomic<int> paused{0};
  std::thread t;
  Poller() {
    t = std::thread([this] {
      while (run) {
        if (!paused) dbg_dispatch_command();
        usleep(200);
      }
    });
  }
  ~Poller() {
    run = 0;
    t.join();
  }
};

struct DebugServer : ::testing::Test {
  CpuContext cpu;
  int port = -1;
  void SetUp() override {
    dbg_test_machine(&cpu);
    host_frame_count = 3;
    g_dbg_wait_slice_ms = 1000;
    g_dbg_wait_slices = 30;
    g_dbg_recv_timeout_ms = 5000;
    port = start_server();
    ASSERT_GT(port, 0);
  }
  void TearDown() override { dbg_server_shutdown(); }
};

}  // namespace

TEST_F(DebugServer, DispatchDoesNothingWhileStopped) {
  dbg_server_shutdown();
  int listening = 1;
  dbg_server_status(&listening, nullptr, nullptr);
  EXPECT_EQ(listening, 0);
  dbg_dispatch_command();  // returns at once
  EXPECT_EQ(talk(port, "{\"cmd\":\"frame\"}\n"), "<no connection>");
}

TEST_F(DebugServer, RequestsAndMalformedLines) {
  Poller poll;
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"{\"cmd\":\"frame\",\"id\":7}\n", "{\"id\":7,\"ok\":true,\"frame\":3}\n"},
      {"{\"cmd\":\"frame\",\"id\":7}\r\n", "{\"id\":7,\"ok\":true,\"frame\":3}\n"},
      {"frame\n", "{\"id\":0,\"ok\":true,\"frame\":3}\n"},
      {"{\"cmd\":\"ping\",\"id\":9}\n", "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n"},
      // The quoted word elsewhere in the request does not make it a ping.
      {"{\"cmd\":\"frame\",\"tag\":\"ping\",\"note\":\"\\\"ping\\\"\"}\n", "{\"id\":0,\"ok\":true,\"frame\":3}\n"},
      {"{\"cmd\":\"frame\"}", ""},  // no newline, then the client closes: no answer
      {"\n", ""},                   // empty line: empty reply
      {"bogus\n", "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"{\"cmd\":\"read_ram\",\"addr\":\"zz\",\"len\":\"x\"}\n",
       "{\"id\":0,\"ok\":false,\"error\":\"addr is not a number\"}\n"},
      // Only the first request of a connection is served.
      {"{\"cmd\":\"frame\",\"id\":1}\n{\"cmd\":\"frame\",\"id\":2}\n", "{\"id\":1,\"ok\":true,\"frame\":3}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(talk(port, c.bytes), c.want) << c.bytes;
}

TEST_F(DebugServer, LinesOverTheLimitAreRefusedWhole) {
  Poller poll;
  auto padded = [](const std::string& head, size_t size) {
    std::string line = head + ",\"pad\":\"";
    return line + std::string(size - line.size() - 2, 'a') + "\"}";
  };
  const std::string frame5 = "{\"id\":5,\"ok\":true,\"frame\":3}\n";
  const std::string too_long = "{\"id\":0,\"ok\":false,\"error\":\"request line too long\"}\n";
  std::string longest = padded("{\"cmd\":\"frame\",\"id\":5", DBG_LINE_MAX);
  ASSERT_EQ(longest.size(), (size_t)DBG_LINE_MAX);
  std::string over = padded("{\"cmd\":\"frame\",\"id\":5", DBG_LINE_MAX + 1);
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {longest + "\n", frame5},
      {longest + "\r\n", frame5},
      {longest + "\ngarbage that is never read\n", frame5},
      {over + "\n", too_long},
      {over + "\r\n", too_long},
      {over, too_long},  // no newline, and already past the limit
      {padded("{\"cmd\":\"frame\"", 20000) + "\n", too_long},
  };
  for (const Case& c : cases) EXPECT_EQ(talk(port, c.bytes), c.want) << c.bytes.size() << " bytes";
  // The longest line without a newline waits for one like any other line.
  g_dbg_recv_timeout_ms = 200;
  EXPECT_EQ(talk(port, longest, false), "");
}

TEST_F(DebugServer, StalledEmulationGivesBusyAndPingStillAnswers) {
  g_dbg_wait_slice_ms = 20;
  g_dbg_wait_slices = 5;
  Poller poll;
  poll.paused = 1;
  EXPECT_EQ(talk(port, "{\"cmd\":\"ping\"}\n"), "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");
  EXPECT_EQ(talk(port, "{\"cmd\":\"write_ram\",\"addr\":\"0x10\",\"val\":1,\"id\":1}\n"),
            "{\"ok\":false,\"error\":\"emu busy or frozen\"}\n");
  // The next client's request is the one that runs and is answered, never the
  // abandoned one's late completion.
  host_frame_count = 44;
  uint64_t posted = 0;
  {
    std::lock_guard<std::mutex> lock(g_dbg.mu);
    posted = g_dbg.request_seq;
  }
  std::thread client([&] {
    EXPECT_EQ(talk(port, "{\"cmd\":\"frame\",\"id\":2}\n"), "{\"id\":2,\"ok\":true,\"frame\":44}\n");
  });
  // Emulation resumes only once the new request sits in the hand-over slot.
  {
    std::unique_lock<std::mutex> lock(g_dbg.mu);
    ASSERT_TRUE(g_dbg.request_cv.wait_for(lock, std::chrono::seconds(20),
                                          [&] { return g_dbg.request_seq > posted; }));
  }
  poll.paused = 0;
  client.join();
}

TEST_F(DebugServer, IdleClientDoesNotBlockTheServer) {
  g_dbg_recv_timeout_ms = 200;
  Poller poll;
  int idle = connect_to(port);
  ASSERT_GE(idle, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(talk(port, "frame\n"), "{\"id\":0,\"ok\":true,\"frame\":3}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ(read_all(idle), "");  // dropped without an answer
  close(idle);
}

TEST_F(DebugServer, StartTwiceAndRestart) {
  dbg_server_start(port);  // already listening: nothing changes
  int listening = 0, p = 0;
  dbg_server_status(&listening, &p, nullptr);
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(p, port);
  dbg_server_shutdown();
  dbg_server_shutdown();
  // A port already taken by someone else: a recorded error, not listening.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, (sockaddr*)&a, sizeof a), 0);
  listen(blocker, 1);
  int err = 0;
  // The refusal goes to standard error with the system's reason.
  testing::internal::CaptureStderr();
  dbg_server_start(port);
  std::string said = testing::internal::GetCapturedStderr();
  dbg_server_status(&listening, nullptr, &err);
  EXPECT_EQ(listening, 0);
  EXPECT_NE(err, 0);
  EXPECT_NE(said.find("veldrun: debug server bind(" + std::to_string(port) + ") FAILED: " + strerror(err)),
            std::string::npos)
      << said;
  close(blocker);
  testing::internal::CaptureStderr();
  dbg_server_start(70000);  // not a port: refused, never wrapped to another one
  said = testing::internal::GetCapturedStderr();
  dbg_server_status(&listening, &p, &err);
  EXPECT_EQ(listening, 0);
  EXPECT_NE(err, 0);
  EXPECT_NE(said.find("bind(70000) FAILED: port out of range"), std::string::npos) << said;
  dbg_server_start(port);
  dbg_server_status(&listening, nullptr, &err);
  EXPECT_EQ(listening, 1);
  EXPECT_EQ(err, 0);
}

TEST(DebugServerQuit, QuitAnswersThenExitsWithStatusZero) {
  dbg_server_shutdown();
  int ports[2];
  ASSERT_EQ(pipe(ports), 0);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A free port (other test programs may run at once), told to the parent.
    int port = start_server();
    if (write(ports[1], &port, sizeof port) != (ssize_t)sizeof port) _exit(4);
    if (port < 0) _exit(5);
    // The program's loop: quit is a request that its orderly shutdown honours.
    for (int i = 0; i < 20000; i++) {
      dbg_dispatch_command();
      if (app_quit_requested() == APP_EXIT_QUIT) {
        dbg_server_shutdown();
        _exit(0);
      }
      usleep(500);
    }
    _exit(3);
  }
  close(ports[1]);
  int port = -1;
  ASSERT_EQ(read(ports[0], &port, sizeof port), (ssize_t)sizeof port);
  close(ports[0]);
  ASSERT_GT(port, 0) << "the child found no free port";
  std::string reply = talk(port, "{\"cmd\":\"quit\",\"id\":5}\n");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(reply, "{\"id\":5,\"ok\":true}\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The last guard of the one-line protocol: whatever a command hands over, the
// reply holds no raw control byte and no byte outside well-formed UTF-8.
TEST(DebugReply, RawControlBytesAndBadUtf8NeverLeaveAsTheyAre) {
  struct Case {
    const char* piece;
    const char* want;
  } cases[] = {
      {"{\"a\":\"plain\"}", "{\"a\":\"plain\"}\n"},
      {"{\"a\":\"x\ny\tz\"}", "{\"a\":\"x\\u000ay\\u0009z\"}\n"},
      {"{\"a\":\"\x1b[31m\x7f\"}", "{\"a\":\"\\u001b[31m\\u007f\"}\n"},
      {"{\"a\":\"caf\xC3\xA9 \xFF\xC3(\"}", "{\"a\":\"caf\xC3\xA9 \\ufffd\\ufffd(\"}\n"},
  };
  for (const Case& c : cases) {
    dbg_reply_begin();
    dbg_reply_append(c.piece);
    dbg_reply_end(0);
    EXPECT_EQ(std::string(g_dbg_reply.data, (size_t)g_dbg_reply.length), c.want) << c.piece;
  }
}
