#include "platform/process.h"

#include "platform/clock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

// Collects bytes into lines and hands each finished line to the callback.
struct LineSplitter {
  ProcessLineFn fn;
  void* user;
  char buf[kProcessMaxLine + 1];
  size_t len;

  void flush() {
    if (fn) {
      buf[len] = '\0';
      fn(user, buf, len);
    }
    len = 0;
  }
  void feed(const char* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (p[i] == '\n') {
        flush();
        continue;
      }
      if (len == kProcessMaxLine) flush();
      buf[len++] = p[i];
    }
  }
  void finish() {
    if (len > 0) flush();
  }
};

// Milliseconds left until the deadline, for poll (-1: no deadline).
int poll_timeout(uint64_t deadline_ms) {
  if (deadline_ms == 0) return -1;
  uint64_t now = platform_clock_ms();
  if (now >= deadline_ms) return 0;
  uint64_t left = deadline_ms - now;
  return left > 60000 ? 60000 : (int)left;
}

bool deadline_passed(uint64_t deadline_ms) {
  return deadline_ms != 0 && platform_clock_ms() >= deadline_ms;
}

}  // namespace

int platform_run_process(const ProcessOptions* opt, ProcessResult* result, char* err,
                         size_t errlen) {
  *result = ProcessResult{};
  const char* name = (opt->argv && opt->argv[0]) ? opt->argv[0] : "";
  if (!name[0]) {
    if (err && errlen) snprintf(err, errlen, "cannot start a child process: no program given");
    return 0;
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (err && errlen) snprintf(err, errlen, "cannot start %s: pipe: %s", name, strerror(errno));
    return 0;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  if (opt->cwd && opt->cwd[0]) posix_spawn_file_actions_addchdir_np(&actions, opt->cwd);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group (pgid = child's pid), so a timeout can kill everything
  // the child started; signals blocked or ignored here must not leak into it.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, name, &actions, &attr, (char* const*)opt->argv,
                       opt->envp ? (char* const*)opt->envp : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    if (err && errlen) snprintf(err, errlen, "cannot start %s: %s", name, strerror(rc));
    return 0;
  }

  if (opt->below_normal_priority) {
    errno = 0;
    int nice_now = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) nice_now = 0;
    int nice_child = nice_now + 10 > 19 ? 19 : nice_now + 10;
    setpriority(PRIO_PROCESS, (id_t)pid, nice_child);
  }

  uint64_t deadline_ms = opt->timeout_ms ? platform_clock_ms() + opt->timeout_ms : 0;
  LineSplitter lines{opt->on_line, opt->user, {}, 0};
  bool timed_out = false, cancelled = false;
  auto cancel_raised = [&] { return opt->cancel && opt->cancel->load() != 0; };

  // Read until every writer of the pipe (the child and anything it started)
  // has gone, or the time limit passes.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int wait_ms = poll_timeout(deadline_ms);
    // A cancel flag is looked at every 50 ms.
    if (opt->cancel && (wait_ms < 0 || wait_ms > 50)) wait_ms = 50;
    int pr = poll(&p, 1, wait_ms);
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0) {
      char chunk[4096];
      ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (opt->on_chunk) opt->on_chunk(opt->user, chunk, (size_t)n);
      lines.feed(chunk, (size_t)n);
      if (!cancel_raised()) continue;
    }
    if (cancel_raised()) {
      cancelled = true;
      break;
    }
    if (deadline_passed(deadline_ms)) {
      timed_out = true;
      break;
    }
  }
  lines.finish();
  close(fds[0]);

  // The child may close its output and keep running, so reaping also honours
  // the deadline. It stays unreaped until here, so its pid (the group id)
  // cannot be reused by another process while we may still signal it.
  int status = 0;
  for (;;) {
    if (!cancelled && cancel_raised()) cancelled = true;
    if (timed_out || cancelled) kill(-pid, SIGKILL);
    bool poll_wait = deadline_ms != 0 || opt->cancel;
    pid_t w = waitpid(pid, &status, timed_out || cancelled || !poll_wait ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      if (err && errlen) snprintf(err, errlen, "cannot wait for %s: %s", name, strerror(errno));
      result->timed_out = timed_out;
      result->cancelled = cancelled;
      return 1;
    }
    if (deadline_passed(deadline_ms)) timed_out = true;
    else platform_sleep_ms(2);
  }

  result->timed_out = timed_out ? 1 : 0;
  result->cancelled = cancelled ? 1 : 0;
  if (WIFEXITED(status)) {
    result->exited = 1;
    result->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->signal = WTERMSIG(status);
  }
  return 1;
}
