/*
 * Runs an external compile command in the background and installs the overlay libraries it
 * publishes. overlay_autocompile_start_run starts two threads: the reader runs the child and turns
 * its output lines into pending entries, and the loader opens each named library and offers it in
 * a one-place ready queue. The owner keeps calling overlay_autocompile_service, which installs
 * what is ready and, once the run is done, joins the threads, judges the result and sets the retry
 * delay. Configuration must come before the first run. Queues and captured output are shared under
 * s_mu, and s_cv wakes the loader.
 */
#include "overlay/autocompile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "overlay/overlay.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/process.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// A run goes from idle to running in start_run, to done in the loader, and back to idle in the
// service call or at shutdown.
enum : int { RUN_IDLE = 0, RUN_RUNNING = 1, RUN_DONE = 2 };

// The reader sets the path and the loader fills in the module. Whoever removes an entry from its
// queue must free both the entry and an opened module.
struct PublishEntry {
  OverlayPublication* module = nullptr;
  std::string path;
};

struct Autocompile {
  std::string command, work_dir, child_cache_dir, child_captures;
  uint32_t config_hash = 0;
  // Holds the first cause found; later ones do not replace it.
  std::string degraded_reason;
  std::string backend_text;
  int effective_backend = OVERLAY_BACKEND_UNSET;
  bool initialised = false;
  // Atomic because the loader sets it while the owner polls it without the lock.
  std::atomic<int> run_state{RUN_IDLE};
  // Time on the platform_clock_ms scale before which no new run starts; 0 means no wait.
  uint64_t retry_at = 0;
  // Stays -1 when the child did not start, was cancelled or ran into the time limit.
  std::atomic<int> last_exit{-1};
  uint32_t shard_ok = 0, shard_fail = 0, shard_skipped = 0;
  // Tells a reported count of zero from no report at all.
  bool result_seen = false;
  // These outlive a single run. consecutive_fails sets the retry delay and returns to 0 after a
  // good run.
  uint32_t runs = 0, fails = 0, rescans = 0, consecutive_fails = 0, shard_fail_total = 0;
  // Cleared at each start. A nonzero publish_alloc_fail, lines_dropped or install_fail makes the
  // whole run count as failed.
  uint32_t publish_alloc_fail = 0, lines_dropped = 0, install_fail = 0, publish_ready_highwater = 0;
  uint32_t publish_prepare_count = 0, publish_prepare_fail = 0, publish_prepare_retry = 0,
           publish_prepare_giveup = 0;
  uint64_t publish_prepare_total_us = 0, publish_prepare_max_us = 0, publish_prepare_last_us = 0;
  bool warning_shown = false;
  // The line being put together, since a chunk of output may end in the middle of one.
  std::string line;
  bool line_overflow = false;
  // The latest raw output, kept for the status, the warning and a second search for the result
  // line.
  std::string tail;
  std::deque<PublishEntry*> pending, ready;
  // ready_count is 0 or 1. preparing and installing cover an entry that is in the hands of a
  // thread and so in neither queue.
  uint32_t ready_count = 0, preparing = 0, installing = 0;
  bool stop = false, reader_done = false;
  // The process runner is given its address, which lets shutdown end a running child.
  std::atomic<int> cancel{0};
  std::thread loader, reader;
  // Own the text that the child's argv and envp pointers refer to, so they must not change during
  // a run.
  std::vector<std::string> argv_text, env_text;
};
// Never destroyed: a run's threads may still exist when the program exits
// without the teardown, and destroying a joinable thread would abort.
Autocompile& s_ac = *new Autocompile;
// Not part of the state that overlay_autocompile_reset clears.
uint32_t s_run_timeout_ms = OVERLAY_RUN_TIMEOUT_MS;
std::mutex& s_mu = *new std::mutex;
std::condition_variable& s_cv = *new std::condition_variable;

void set_degraded(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Takes s_mu itself, so the caller must not hold it. A reason longer than 599 characters is cut.
void set_degraded(const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(s_mu);
  if (!s_ac.degraded_reason.empty()) return;
  char buf[600];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  s_ac.degraded_reason = buf;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The first token or an option's value: quoted up to the closing quote, else
// up to a blank; at most 259 characters.
std::string take_token(const char* p) {
  std::string out;
  if (*p == '"') {
    // A quoted path may contain blanks: "/opt/my tools/rc" -v gives /opt/my tools/rc.
    for (p++; *p && *p != '"' && out.size() < 259; p++) out += *p;
  } else {
    for (; *p && *p != ' ' && out.size() < 259; p++) out += *p;
  }
  return out;
}

// The executable search of PATH for a name without '/'.
bool resolve_executable(const std::string& name, std::string* full) {
  // As in a shell, a name with a slash is a path and is not searched for.
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) != 0) return false;
    *full = name;
    return true;
  }
  const char* path = getenv("PATH");
  if (!path) return false;
  std::string all = path;
  size_t pos = 0;
  // The bound includes size() so that the last element is handled. For "/usr/bin:/bin" pos goes 0,
  // 9, then 14, which is past the 13 characters and ends the loop.
  while (pos <= all.size()) {
    size_t colon = all.find(':', pos);
    std::string dir = all.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    pos = colon == std::string::npos ? all.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    std::string cand = dir + "/" + name;
    struct stat st;
    // The regular-file test is needed because a searchable directory also passes X_OK.
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) {
      *full = cand;
      return true;
    }
  }
  return false;
}

// Looks for the option in the raw command text and accepts both "--opt path" and "--opt=path". An
// absent option or empty value is not reported. A missing file only warns; the command stays
// configured.
void check_tool_path(const char* option) {
  const char* at = strstr(s_ac.command.c_str(), option);
  if (!at) return;
  const char* p = at + strlen(option);
  while (*p == ' ' || *p == '=') p++;
  std::string value = take_token(p);
  if (value.empty()) return;
  // The child runs in work_dir, so a relative path is tested from there.
  std::string resolved = (value[0] == '/' || s_ac.work_dir.empty()) ? value : s_ac.work_dir + "/" + value;
  if (file_exists(resolved)) return;
  set_degraded("overlay autocompile cannot start: %s \"%s\" does not exist (resolved to \"%s\"). Every compile will "
               "fail and overlay execution will stay in the interpreter. Fix the path in [runtime] "
               "overlay_autocompile_cmd, or build the recompiler where it points.",
               option, value.c_str(), resolved.c_str());
  printf("veldrun: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
         "  Every overlay compile will fail and execution will stay in the interpreter.\n"
         "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a console.\n",
         option, value.c_str(), resolved.c_str());
  fflush(stdout);
}

// Output handling on the reader thread (lock held).
void examine_line(const std::string& l) {
  uint32_t ok = 0, failed = 0, skipped = 0;
  // A later result line replaces the numbers of an earlier one; they are not added up.
  if (overlay_parse_result_line(l.c_str(), &ok, &failed, &skipped)) {
    s_ac.shard_ok = ok;
    s_ac.shard_fail = failed;
    s_ac.shard_skipped = skipped;
    s_ac.result_seen = true;
    return;
  }
  static const char kPublished[] = "PSX_SHARD_PUBLISHED ";
  // 20 is the length of the marker with its blank. The size test refuses a marker with no path
  // after it.
  if (l.compare(0, 20, kPublished) == 0 && l.size() > 20) {
    std::string path = l.substr(20);
    if (path.size() > OVERLAY_PUBLISH_PATH_MAX) {
      // Counting it makes the run fail, so a library that was never loaded is not overlooked.
      s_ac.lines_dropped++;
      return;
    }
    PublishEntry* e = new (std::nothrow) PublishEntry;
    if (!e) {
      s_ac.publish_alloc_fail++;
      return;
    }
    e->path = path;
    s_ac.pending.push_back(e);
    // Waking one thread is enough, as only the loader waits on s_cv.
    s_cv.notify_one();
  }
}

// Called with chunks of any size. "PSX_SHARD_RES" followed by "ULT ok=1 ..." is joined into one
// line before it is examined. Dropping carriage returns makes both line-ending styles equal.
void on_output(void*, const char* data, size_t len) {
  std::lock_guard<std::mutex> lock(s_mu);
  for (size_t i = 0; i < len; i++) {
    char c = data[i];
    if (c == '\r') continue;
    if (c == '\n') {
      if (s_ac.line_overflow) s_ac.lines_dropped++;
      else examine_line(s_ac.line);
      s_ac.line.clear();
      s_ac.line_overflow = false;
      continue;
    }
    // Past the limit the rest is discarded and the line is marked, so at its newline it is dropped
    // whole instead of being parsed cut short.
    if (s_ac.line.size() < OVERLAY_RESULT_LINE_MAX) s_ac.line += c;
    else s_ac.line_overflow = true;
  }
  // The tail takes the chunk unfiltered and sheds its oldest bytes once over the limit.
  s_ac.tail.append(data, len);
  if (s_ac.tail.size() > OVERLAY_OUTPUT_TAIL) s_ac.tail.erase(0, s_ac.tail.size() - OVERLAY_OUTPUT_TAIL);
}

// Reader thread: runs the child to its end. The argv and environment texts are written before it
// starts and stay put until it is joined, so they are read without the lock.
void reader_main() {
  std::vector<const char*> argv, envp;
  for (const std::string& a : s_ac.argv_text) argv.push_back(a.c_str());
  // The process call finds the end of argv and envp by a null pointer.
  argv.push_back(nullptr);
  for (const std::string& e : s_ac.env_text) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  ProcessOptions opt{};
  opt.argv = argv.data();
  opt.timeout_ms = s_run_timeout_ms;
  opt.below_normal_priority = 1;
  opt.envp = envp.data();
  opt.cwd = s_ac.work_dir.empty() ? nullptr : s_ac.work_dir.c_str();
  opt.on_chunk = on_output;
  opt.cancel = &s_ac.cancel;
  ProcessResult res{};
  char err[512] = "";
  int started = platform_run_process(&opt, &res, err, sizeof err);
  // The default covers every outcome without a normal exit, and the service call takes any nonzero
  // value as failure.
  int exit_code = -1;
  if (!started) {
    std::string msg = std::string("veldrun: overlay autocompile could not start: ") + err + "\n";
    // Sent through the same path as child output, so the cause shows up in the captured tail.
    on_output(nullptr, msg.data(), msg.size());
  } else if (res.exited && !res.timed_out && !res.cancelled) {
    exit_code = res.exit_code;
  } else if (res.timed_out) {
    char msg[96];
    int n = snprintf(msg, sizeof msg, "veldrun: overlay compile killed after the %u ms limit\n", s_run_timeout_ms);
    on_output(nullptr, msg, (size_t)n);
  }
  std::lock_guard<std::mutex> lock(s_mu);
  // A last line without a newline is not examined, and it counts as dropped, which makes the run a
  // failure.
  if (!s_ac.line.empty() || s_ac.line_overflow) s_ac.lines_dropped++;
  s_ac.line.clear();
  s_ac.line_overflow = false;
  s_ac.last_exit.store(exit_code);
  // Tells the loader that nothing more will be queued. It is set last, after any final output has
  // been handled.
  s_ac.reader_done = true;
  s_cv.notify_all();
}

// Loader thread: takes pending entries in order, opens each library and passes it to the owner,
// who does the installing. It ends when stopped, or when the reader is done and pending is empty.
void loader_main() {
  std::unique_lock<std::mutex> lock(s_mu);
  for (;;) {
    s_cv.wait(lock, [] { return s_ac.stop || !s_ac.pending.empty() || s_ac.reader_done; });
    // Holds back the next library until the previous one is installed, so at most one is open and
    // waiting.
    if (!s_ac.pending.empty() && !s_ac.stop)
      s_cv.wait(lock, [] { return s_ac.stop || (s_ac.installing == 0 && s_ac.ready_count == 0); });
    // The reader being done is not enough while paths are still pending. On a stop the state is
    // left for the stopping side to set.
    if (s_ac.stop || (s_ac.pending.empty() && s_ac.reader_done)) {
      if (!s_ac.stop) s_ac.run_state.store(RUN_DONE);
      return;
    }
    PublishEntry* e = s_ac.pending.front();
    s_ac.pending.pop_front();
    // Raised before the lock is released, as the entry is now in neither queue and reset_queues
    // must still know about it.
    s_ac.preparing++;
    // Opening a library can be slow, and holding the lock would stall both the reader and the
    // owner's service call.
    lock.unlock();
    OverlayPublication* mod = nullptr;
    uint64_t us = 0;
    // Three tries 100 ms apart. Three failures count as two retries and one give-up. The time kept
    // is that of the last try, without the pauses.
    for (int attempt = 0; attempt < 3; attempt++) {
      uint64_t t0 = platform_clock_ns();
      mod = overlay_publication_open(e->path.c_str());
      us = (platform_clock_ns() - t0) / 1000;
      if (mod) break;
      if (attempt < 2) {
        // The lock covers only the count and the stop test, and is released before the sleep.
        std::lock_guard<std::mutex> g(s_mu);
        s_ac.publish_prepare_retry++;
        if (s_ac.stop) break;
      }
      if (attempt < 2) platform_sleep_ms(100);
    }
    lock.lock();
    s_ac.preparing--;
    s_ac.publish_prepare_count++;
    s_ac.publish_prepare_total_us += us;
    s_ac.publish_prepare_last_us = us;
    if (us > s_ac.publish_prepare_max_us) s_ac.publish_prepare_max_us = us;
    // Giving up on one library counts as an install failure for the run, but the loader goes on to
    // the next path.
    if (!mod) {
      s_ac.publish_prepare_fail++;
      s_ac.publish_prepare_giveup++;
      s_ac.install_fail++;
      delete e;
      s_cv.notify_all();
      continue;
    }
    e->module = mod;
    // Waits for the single place in ready. The lock was released during the open, so the stop flag
    // has to be looked at again.
    s_cv.wait(lock, [] { return s_ac.stop || s_ac.ready_count == 0; });
    // The entry is in no queue yet, so nobody else would free it.
    if (s_ac.stop) {
      overlay_publication_free(e->module);
      delete e;
      return;
    }
    s_ac.ready.push_back(e);
    s_ac.ready_count = 1;
    if (s_ac.publish_ready_highwater < 1) s_ac.publish_ready_highwater = 1;
    s_cv.notify_all();
  }
}

// Empties both queues, or returns false if a thread still holds an entry. The lists are swapped
// out under the lock and freed after it, so closing libraries does not block others.
bool reset_queues() {
  std::deque<PublishEntry*> pending, ready;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    if (s_ac.installing || s_ac.preparing) return false;
    pending.swap(s_ac.pending);
    ready.swap(s_ac.ready);
    s_ac.ready_count = 0;
    s_cv.notify_all();
  }
  for (PublishEntry* e : pending) delete e;
  for (PublishEntry* e : ready) {
    overlay_publication_free(e->module);
    delete e;
  }
  return true;
}

// Must be called without s_mu, because both threads need it to finish.
void join_threads() {
  if (s_ac.loader.joinable()) s_ac.loader.join();
  if (s_ac.reader.joinable()) s_ac.reader.join();
}

// The child's environment: this process's, with the pipeline's variables set.
std::vector<std::string> child_environment() {
  std::vector<std::pair<std::string, std::string>> set = {
      {"PSX_OVERLAY_LIVE_AUTOCOMPILE", "1"}, {"PSX_OVERLAY_FLAVOR", "2"}, {"PSX_OVERLAY_ARCH_ABI", "linux-x64"}};
  // Always eight digits: 0x1a2b becomes "00001a2b".
  char hash[16];
  snprintf(hash, sizeof hash, "%08x", s_ac.config_hash);
  set.push_back({"PSX_OVERLAY_CONFIG_HASH", hash});
  if (!s_ac.child_cache_dir.empty()) set.push_back({"PSX_OVERLAY_CACHE_DIR", s_ac.child_cache_dir});
  if (!s_ac.child_captures.empty()) set.push_back({"PSX_OVERLAY_CAPTURES", s_ac.child_captures});
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) {
    bool replaced = false;
    // The '=' right after the name is required, so a longer variable that merely begins with one
    // of these names is kept.
    for (auto& kv : set)
      if (strncmp(*e, kv.first.c_str(), kv.first.size()) == 0 && (*e)[kv.first.size()] == '=') replaced = true;
    // Inherited copies are left out, because with two entries of one name it is uncertain which
    // the child would read.
    if (!replaced) out.push_back(*e);
  }
  for (auto& kv : set) out.push_back(kv.first + "=" + kv.second);
  return out;
}

// Second chance when no line parsed as a result: it finds the marker anywhere in the tail, even
// after other text on the same line. The caller holds s_mu.
int parse_last_result(const std::string& tail) {
  size_t at = tail.rfind("PSX_SHARD_RESULT");
  if (at == std::string::npos) return 0;
  size_t end = tail.find('\n', at);
  std::string l = tail.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (l.size() > 255) l.resize(255);
  uint32_t ok, failed, skipped;
  if (!overlay_parse_result_line(l.c_str(), &ok, &failed, &skipped)) return 0;
  s_ac.shard_ok = ok;
  s_ac.shard_fail = failed;
  s_ac.shard_skipped = skipped;
  s_ac.result_seen = true;
  return 1;
}

int backend_configured() { return overlay_autocompile_configured(); }

}  // namespace

// Offers the functions below as one table, so a caller can drive this backend without naming them.
const OverlayCompileBackend overlay_autocompile_backend = {"gcc", backend_configured, overlay_autocompile_start_run,
                                                          overlay_autocompile_running, overlay_autocompile_service};

// An unset or unknown kind reads as "auto", in line with how the resolver treats it.
const char* overlay_backend_name(int kind) {
  switch (kind) {
    case OVERLAY_BACKEND_GCC: return "gcc";
    case OVERLAY_BACKEND_TCC: return "tcc";
    case OVERLAY_BACKEND_AUTO_NO_GCC: return "auto-no-gcc";
    default: return "auto";
  }
}

// Splits on blanks and tabs without a shell. Quotes group and are removed, even inside a word: cc
// "a b"c gives cc and a bc. A pair of quotes alone gives an empty argument, an unclosed quote runs
// to the end, and backslashes are ordinary characters.
std::vector<std::string> overlay_split_command(const char* command) {
  std::vector<std::string> out;
  if (!command) return out;
  const char* p = command;
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) break;
    std::string word;
    while (*p && *p != ' ' && *p != '\t') {
      if (*p == '"') {
        for (p++; *p && *p != '"'; p++) word += *p;
        if (*p == '"') p++;
      } else {
        word += *p++;
      }
    }
    out.push_back(word);
  }
  return out;
}

// Strict about the first three fields and their order: "PSX_SHARD_RESULT ok=3 failed=0 skipped=12
// ms=840" gives 3, 0 and 12. The outputs are written only once the whole line has passed.
int overlay_parse_result_line(const char* line, uint32_t* ok, uint32_t* failed, uint32_t* skipped) {
  static const char kHead[] = "PSX_SHARD_RESULT ";
  if (strncmp(line, kHead, sizeof kHead - 1) != 0) return 0;
  const char* p = line + sizeof kHead - 1;
  uint32_t v[3];
  static const char* const kKeys[3] = {"ok=", "failed=", "skipped="};
  for (int i = 0; i < 3; i++) {
    if (i) {
      if (*p != ' ') return 0;
      p++;
    }
    size_t k = strlen(kKeys[i]);
    if (strncmp(p, kKeys[i], k) != 0) return 0;
    p += k;
    if (*p < '0' || *p > '9') return 0;
    uint64_t n = 0;
    while (*p >= '0' && *p <= '9') {
      n = n * 10 + (uint64_t)(*p++ - '0');
      // Tested after each digit, so n fits 32 bits before the next multiplication and cannot
      // overflow 64. 4294967296 is refused.
      if (n > 0xFFFFFFFFull) return 0;
    }
    v[i] = (uint32_t)n;
  }
  // The rest: blanks and name=digits tokens only.
  while (*p) {
    if (*p == ' ' || *p == '\t' || *p == '\r') {
      p++;
      continue;
    }
    const char* name = p;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_') p++;
    if (p == name || *p != '=') return 0;
    p++;
    if (*p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9') p++;
    // Digits must end at a blank or the end of the line, so "ms=12x" rejects the whole line.
    if (*p && *p != ' ' && *p != '\t' && *p != '\r') return 0;
  }
  *ok = v[0];
  *failed = v[1];
  *skipped = v[2];
  return 1;
}

void overlay_autocompile_json_escape(const char* in, size_t len, char* out, size_t size) {
  if (!size) return;
  size_t o = 0;
  // The longest escape is 6 characters, so 8 free bytes hold it with its terminator. Text that
  // does not fit is cut between characters, never inside an escape.
  for (size_t i = 0; i < len && o + 8 <= size; i++) {
    unsigned char c = (unsigned char)in[i];
    if (c == '\t') {
      out[o++] = '\\';
      out[o++] = 't';
    } else if (c == '\n') {
      out[o++] = '\\';
      out[o++] = 'n';
    } else if (c == '\r') {
    } else if (c == '"' || c == '\\') {
      out[o++] = '\\';
      out[o++] = (char)c;
    } else if (c < 0x20 || c >= 0x80) {
      o += (size_t)snprintf(out + o, size - o, "\\u%04x", c);
    } else {
      out[o++] = (char)c;
    }
  }
  out[o] = '\0';
}

// With a null or empty path the variable is not set for the child, which then inherits whatever
// this process has.
void overlay_autocompile_set_child_paths(const char* cache_dir, const char* captures) {
  s_ac.child_cache_dir = cache_dir ? std::string(cache_dir).substr(0, 511) : "";
  s_ac.child_captures = captures ? std::string(captures).substr(0, 511) : "";
}

void overlay_autocompile_set_config_hash(uint32_t config_hash) { s_ac.config_hash = config_hash; }

void overlay_autocompile_configure(const char* command, const char* work_dir) {
  std::string cmd = command ? command : "";
  std::string dir = work_dir ? work_dir : "";
  // Refused as a whole, because a shortened command could still run and do something else.
  if (cmd.size() > OVERLAY_COMMAND_MAX) {
    fprintf(stderr,
            "veldrun: overlay autocompile command is %zu chars, over the %zu-char limit; autocompile DISABLED. Shorten "
            "the command (an @file for long --force-interior lists) instead of relying on truncation.\n",
            cmd.size(), (size_t)OVERLAY_COMMAND_MAX);
    s_ac.command.clear();
    s_ac.work_dir = dir.substr(0, 511);
    return;
  }
  s_ac.command = cmd;
  s_ac.work_dir = dir.substr(0, 511);
  // Set even for an empty command; start_run tests the command separately.
  s_ac.initialised = true;
  if (cmd.empty()) return;
  std::string interp = take_token(cmd.c_str());
  if (!interp.empty()) {
    std::string full;
    if (resolve_executable(interp, &full)) {
      printf("veldrun: overlay autocompile interpreter: %s\n", full.c_str());
    } else {
      // Only reported: runs are still attempted later. As the first reason stands, this one hides
      // a missing tool path found below.
      set_degraded("overlay autocompile interpreter \"%s\" does not resolve on PATH; every compile run will fail and "
                   "overlay execution will stay in the interpreter.",
                   interp.c_str());
      printf("veldrun: overlay autocompile interpreter '%s' does not resolve on PATH \u2014 every compile run will "
             "fail.\n",
             interp.c_str());
    }
    fflush(stdout);
  }
  check_tool_path("--recompiler");
  check_tool_path("--runtime-include");
}

// The environment variable wins over the configured name, and there even "auto" overrides it. An
// unrecognised value in it falls back to the configuration. "auto" picks gcc when a toolchain was
// found and tcc otherwise, while "auto-no-gcc" is tcc in either case.
int overlay_autocompile_resolve_backend(const char* configured_name, int gcc_available) {
  int kind = OVERLAY_BACKEND_UNSET;
  if (configured_name && configured_name[0]) {
    if (!strcmp(configured_name, "gcc")) kind = OVERLAY_BACKEND_GCC;
    else if (!strcmp(configured_name, "tcc")) kind = OVERLAY_BACKEND_TCC;
    else if (!strcmp(configured_name, "auto-no-gcc")) kind = OVERLAY_BACKEND_AUTO_NO_GCC;
  }
  const char* want = "auto";
  // -1 means the environment decided nothing.
  int effective = -1;
  const char* env = env_str("PSX_OVERLAY_BACKEND");
  if (env && env[0]) {
    if (!strcmp(env, "gcc")) want = "gcc", effective = OVERLAY_BACKEND_GCC;
    else if (!strcmp(env, "tcc")) want = "tcc", effective = OVERLAY_BACKEND_TCC;
    else if (!strcmp(env, "auto-no-gcc")) want = "auto-no-gcc", effective = OVERLAY_BACKEND_TCC;
    else if (!strcmp(env, "auto")) want = "auto", effective = gcc_available ? OVERLAY_BACKEND_GCC : OVERLAY_BACKEND_TCC;
  }
  if (effective < 0) {
    switch (kind) {
      case OVERLAY_BACKEND_AUTO_NO_GCC: want = "auto-no-gcc", effective = OVERLAY_BACKEND_TCC; break;
      case OVERLAY_BACKEND_GCC: want = "gcc", effective = OVERLAY_BACKEND_GCC; break;
      case OVERLAY_BACKEND_TCC: want = "tcc", effective = OVERLAY_BACKEND_TCC; break;
      default: want = "auto", effective = gcc_available ? OVERLAY_BACKEND_GCC : OVERLAY_BACKEND_TCC; break;
    }
  }
  s_ac.effective_backend = effective;
  char text[256];
  snprintf(text, sizeof text, "backend resolved: want=%s effective=%s (gcc_toolchain=%d)", want,
           effective == OVERLAY_BACKEND_GCC ? "gcc" : "tcc", gcc_available ? 1 : 0);
  s_ac.backend_text = text;
  return effective;
}

void overlay_autocompile_record_backend(const char* configured_name, int gcc_available) {
  overlay_autocompile_resolve_backend(configured_name, gcc_available);
}
const char* overlay_autocompile_backend_text() { return s_ac.backend_text.c_str(); }

// The first answer is kept for the whole process, so later PATH changes go unnoticed. A compiler
// counts as present when its file can be opened for reading.
int overlay_find_c_toolchain() {
  static int s_found = -1;
  if (s_found >= 0) return s_found;
  s_found = 0;
  const char* path = getenv("PATH");
  if (!path) return 0;
  std::string all = path;
  size_t pos = 0;
  while (pos <= all.size() && !s_found) {
    size_t colon = all.find(':', pos);
    std::string dir = all.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    pos = colon == std::string::npos ? all.size() + 1 : colon + 1;
    if (dir.empty() || dir.size() > 479) continue;
    for (const char* cc : {"gcc", "cc", "clang"}) {
      FILE* f = fopen((dir + "/" + cc).c_str(), "rb");
      if (f) {
        fclose(f);
        s_found = 1;
        break;
      }
    }
  }
  return s_found;
}

int overlay_autocompile_configured() { return !s_ac.command.empty(); }

// Returns 1 only when both threads are running. A refusal before the command is split is not a
// failure; later ones are counted and lengthen the wait.
int overlay_autocompile_start_run() {
  if (s_ac.command.empty() || !s_ac.initialised || s_ac.run_state.load() != RUN_IDLE) return 0;
  if (s_ac.retry_at && platform_clock_ms() < s_ac.retry_at) return 0;
  if (!reset_queues()) return 0;
  // Assigning to a std::thread that is still joinable ends the program, so old threads are joined
  // before new ones are stored.
  join_threads();
  {
    // Clears what belongs to one run. The totals and consecutive_fails carry over.
    std::lock_guard<std::mutex> lock(s_mu);
    s_ac.publish_alloc_fail = s_ac.lines_dropped = s_ac.install_fail = s_ac.publish_ready_highwater = 0;
    s_ac.publish_prepare_count = s_ac.publish_prepare_fail = s_ac.publish_prepare_retry = 0;
    s_ac.publish_prepare_giveup = 0;
    s_ac.publish_prepare_total_us = s_ac.publish_prepare_max_us = s_ac.publish_prepare_last_us = 0;
    s_ac.line.clear();
    s_ac.line_overflow = false;
    s_ac.tail.clear();
    s_ac.stop = s_ac.reader_done = false;
    s_ac.installing = 0;
    s_ac.shard_ok = s_ac.shard_fail = s_ac.shard_skipped = 0;
    s_ac.result_seen = false;
    s_ac.last_exit.store(-1);
    s_ac.cancel.store(0);
  }
  s_ac.argv_text = overlay_split_command(s_ac.command.c_str());
  s_ac.env_text = child_environment();
  // A command of nothing but blanks is not empty, yet yields no words to run.
  if (s_ac.argv_text.empty()) {
    overlay_autocompile_note_failure();
    return 0;
  }
  // Set before the threads exist; done afterwards, it could overwrite the loader's RUN_DONE and
  // the run would never be closed.
  s_ac.run_state.store(RUN_RUNNING);
  s_ac.runs++;
  try {
    s_ac.loader = std::thread(loader_main);
  } catch (const std::system_error&) {
    s_ac.run_state.store(RUN_IDLE);
    overlay_autocompile_note_failure();
    return 0;
  }
  try {
    s_ac.reader = std::thread(reader_main);
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> lock(s_mu);
      // The loader already waits for output that will not come, so it is stopped and joined before
      // the run is given up.
      s_ac.stop = true;
      s_cv.notify_all();
    }
    s_ac.loader.join();
    s_ac.run_state.store(RUN_IDLE);
    overlay_autocompile_note_failure();
    return 0;
  }
  return 1;
}

int overlay_autocompile_running() {
  int st = s_ac.run_state.load();
  // Done still counts as running, because the service call has yet to join the threads and judge
  // the run.
  return st == RUN_RUNNING || st == RUN_DONE;
}

// The owner's periodic step. It installs at most one library per call and closes the run once the
// loader is done and nothing is left in transit.
void overlay_autocompile_service() {
  if (!s_ac.initialised) return;
  PublishEntry* e = nullptr;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    // During a load freeze the library stays in ready, which also keeps the loader from opening
    // another.
    if (!s_ac.ready.empty() && !overlay_load_freeze()) {
      e = s_ac.ready.front();
      s_ac.ready.pop_front();
      s_ac.ready_count--;
      s_ac.installing++;
    }
  }
  if (e) {
    // Install takes the library handle; the publication record itself is ours to free.
    int r = overlay_publication_install(e->module);
    overlay_publication_free(e->module);
    delete e;
    std::lock_guard<std::mutex> lock(s_mu);
    if (r <= 0) s_ac.install_fail++;
    s_ac.installing--;
    s_ac.rescans++;
    // The loader may be waiting for this place before it opens the next library.
    s_cv.notify_all();
  }
  if (s_ac.run_state.load() != RUN_DONE) return;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    // The loader can be done while its last library still sits in ready, for instance during a
    // freeze. The run is then closed by a later call.
    if (!s_ac.pending.empty() || !s_ac.ready.empty() || s_ac.preparing || s_ac.installing) return;
  }
  // Done outside the lock; after it nothing else changes the run's results.
  join_threads();
  bool failed;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    if (!s_ac.result_seen) parse_last_result(s_ac.tail);
    if (s_ac.result_seen) s_ac.shard_fail_total += s_ac.shard_fail;
    // Exit code 0 is not enough: a missing result line, a failed shard, a dropped line or a
    // library not installed also fails the run.
    failed = s_ac.last_exit.load() != 0 || !s_ac.result_seen || s_ac.shard_fail || s_ac.publish_alloc_fail ||
             s_ac.install_fail || s_ac.lines_dropped;
  }
  s_ac.run_state.store(RUN_IDLE);
  overlay_cache_rescan();
  s_ac.rescans++;
  if (failed) {
    overlay_autocompile_note_failure();
  } else {
    s_ac.consecutive_fails = 0;
    s_ac.retry_at = 0;
  }
}

// Doubles the wait with each failure in a row: 1 s, 2 s, 4 s, up to 256 s after the ninth, then
// 300 s, since the 512 s of the tenth is over the cap.
void overlay_autocompile_note_failure() {
  s_ac.fails++;
  // Stops at 31, so the count cannot wrap round and start the delays afresh.
  if (s_ac.consecutive_fails <= 30) s_ac.consecutive_fails++;
  uint32_t shift = s_ac.consecutive_fails - 1 < 18 ? s_ac.consecutive_fails - 1 : 18;
  uint64_t delay = 1000ull << shift;
  if (delay > 300000) delay = 300000;
  s_ac.retry_at = platform_clock_ms() + delay;
  // Shown once: warning_shown survives later good runs and is cleared only by a reset.
  if (s_ac.consecutive_fails == 3 && !s_ac.warning_shown) {
    s_ac.warning_shown = true;
    int last = s_ac.last_exit.load();
    set_degraded("overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to native "
                 "code, so overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in "
                 "game.toml: every path in it must resolve from the process working directory.",
                 s_ac.consecutive_fails, last);
    std::string tail;
    {
      std::lock_guard<std::mutex> lock(s_mu);
      // Copied under the lock so that the slow printing happens without it.
      tail = s_ac.tail.size() > 8191 ? s_ac.tail.substr(s_ac.tail.size() - 8191) : s_ac.tail;
    }
    // Also guarantees that tail.back() below has a character to look at.
    if (tail.empty()) tail = "    (no output captured)\n";
    printf("veldrun: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
           "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
           "  frame times will be far worse than this build is capable of.\n"
           "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
           "  process working directory, and the recompiler and tools/compile_overlays.py it names must exist.\n"
           "  Last compiler output:\n%s%s",
           s_ac.consecutive_fails, last, tail.c_str(), tail.back() == '\n' ? "" : "\n");
    fflush(stdout);
  }
}

// Ends a run early: stop releases the loader from its waits and cancel is the signal to the
// process runner. It blocks until both threads are gone.
void overlay_autocompile_shutdown() {
  if (!s_ac.initialised) return;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    s_ac.stop = true;
    s_ac.cancel.store(1);
    s_cv.notify_all();
  }
  join_threads();
  // Only after the join, because an entry still being prepared would make reset_queues refuse.
  reset_queues();
  s_ac.run_state.store(RUN_IDLE);
}

// Null when nothing is wrong. The text is not replaced once set, so the pointer holds until a
// reset.
const char* overlay_autocompile_degraded_reason() {
  std::lock_guard<std::mutex> lock(s_mu);
  return s_ac.degraded_reason.empty() ? nullptr : s_ac.degraded_reason.c_str();
}

// Copies the shared values under the lock and formats them after it, so the reader is not held up
// by the formatting.
void overlay_autocompile_status_json(char* buffer, size_t size) {
  if (!buffer || !size) return;
  static const char* const kStates[] = {"idle", "running", "done"};
  char reason[720], tail[2048];
  uint32_t ready = 0, high = 0, preparing = 0, count = 0, pfail = 0, retry = 0, giveup = 0;
  uint64_t total = 0, max = 0, last = 0;
  uint32_t ok, fail, skipped, runs, fails, rescans, cfails, fail_total;
  bool seen;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    overlay_autocompile_json_escape(s_ac.degraded_reason.data(), s_ac.degraded_reason.size(), reason, sizeof reason);
    tail[0] = '\0';
    if (s_ac.initialised) {
      // Only the last 900 bytes of output are reported.
      size_t from = s_ac.tail.size() > 900 ? s_ac.tail.size() - 900 : 0;
      overlay_autocompile_json_escape(s_ac.tail.data() + from, s_ac.tail.size() - from, tail, sizeof tail);
      ready = s_ac.ready_count;
      high = s_ac.publish_ready_highwater;
      preparing = s_ac.preparing;
      count = s_ac.publish_prepare_count;
      pfail = s_ac.publish_prepare_fail;
      retry = s_ac.publish_prepare_retry;
      giveup = s_ac.publish_prepare_giveup;
      total = s_ac.publish_prepare_total_us;
      max = s_ac.publish_prepare_max_us;
      last = s_ac.publish_prepare_last_us;
    }
    ok = s_ac.shard_ok, fail = s_ac.shard_fail, skipped = s_ac.shard_skipped;
    runs = s_ac.runs, fails = s_ac.fails, rescans = s_ac.rescans, cfails = s_ac.consecutive_fails;
    fail_total = s_ac.shard_fail_total;
    seen = s_ac.result_seen;
  }
  uint64_t now = platform_clock_ms();
  // Compared before subtracting, as the values are unsigned and a time already past would give a
  // huge wait instead of 0.
  uint64_t retry_ms = (s_ac.retry_at && s_ac.retry_at > now) ? s_ac.retry_at - now : 0;
  int st = s_ac.run_state.load();
  snprintf(buffer, size,
           "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
           "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,"
           "\"shard_fail\":%u,\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%d,"
           "\"publish_ready\":%u,\"publish_ready_highwater\":%u,\"publish_preparing\":%u,"
           "\"publish_prepare_count\":%u,\"publish_prepare_fail\":%u,\"publish_prepare_retry\":%u,"
           "\"publish_prepare_giveup\":%u,\"publish_prepare_total_us\":%llu,\"publish_prepare_max_us\":%llu,"
           "\"publish_prepare_last_us\":%llu,\"output_tail\":\"%s\"}",
           reason[0] ? 1 : 0, reason, overlay_autocompile_configured(), kStates[st >= 0 && st <= 2 ? st : 0], runs,
           fails, rescans, s_ac.last_exit.load(), cfails, (unsigned long long)retry_ms, ok, fail, skipped,
           fail_total, seen ? 1 : 0, ready, high, preparing, count, pfail, retry, giveup, (unsigned long long)total,
           (unsigned long long)max, (unsigned long long)last, tail);
}

// Meant to be set before a run, since the reader hands the limit to the process runner when it
// starts.
void overlay_autocompile_set_run_timeout_ms(uint32_t ms) { s_run_timeout_ms = ms; }

// Shuts down first, because the threads use these fields and some of them without the lock.
void overlay_autocompile_reset() {
  overlay_autocompile_shutdown();
  std::lock_guard<std::mutex> lock(s_mu);
  s_ac.command.clear();
  s_ac.work_dir.clear();
  s_ac.child_cache_dir.clear();
  s_ac.child_captures.clear();
  s_ac.config_hash = 0;
  s_ac.degraded_reason.clear();
  s_ac.backend_text.clear();
  s_ac.effective_backend = OVERLAY_BACKEND_UNSET;
  s_ac.initialised = false;
  s_ac.retry_at = 0;
  s_ac.last_exit.store(-1);
  s_ac.shard_ok = s_ac.shard_fail = s_ac.shard_skipped = 0;
  s_ac.result_seen = false;
  s_ac.runs = s_ac.fails = s_ac.rescans = s_ac.consecutive_fails = s_ac.shard_fail_total = 0;
  s_ac.warning_shown = false;
  s_ac.tail.clear();
  s_ac.stop = s_ac.reader_done = false;
}
