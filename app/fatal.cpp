// Fatal stop, crash handlers and the run report psx_last_run_report.json.
#include "app/fatal.h"

#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "runtime/core/cpu_context.h"

int app_headless = 0;
int app_hidden_window = 0;
CpuContext* app_report_cpu = nullptr;
uint64_t (*app_report_frame)() = nullptr;
void (*app_fatal_dump_hook)(const char*) = nullptr;
void (*app_fatal_hold_hook)(const char*) = nullptr;

static const char* s_fatal_message = nullptr;
static char s_fatal_text[1024];
static bool s_fatal_entered = false;
static const char* s_exit_origin = nullptr;
static char s_abort_reason[64];

// The report is composed in one static block so the crash path allocates nothing.
static constexpr size_t kReportCap = 8u << 20;
static char s_report[kReportCap];
static size_t s_report_len;

const char* app_fatal_reason() { return s_fatal_message; }
void app_set_exit_origin(const char* name) {
  if (name) s_exit_origin = name;
}
const char* app_exit_origin() { return s_exit_origin; }

static void record_fatal(const char* text) {
  if (s_fatal_message) return;
  snprintf(s_fatal_text, sizeof s_fatal_text, "%s", text);
  s_fatal_message = s_fatal_text;
}

__attribute__((format(printf, 1, 2))) static void report_append(const char* fmt, ...) {
  size_t room = kReportCap - s_report_len;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(s_report + s_report_len, room, fmt, ap);
  va_end(ap);
  // An append that does not fit is dropped whole.
  if (n >= 0 && (size_t)n < room) s_report_len += (size_t)n;
  else s_report[s_report_len] = 0;
}

// Backslash before quotes and backslashes; control characters dropped.
static void escape_text(char* out, size_t cap, const char* in) {
  size_t o = 0;
  for (; in && *in; in++) {
    unsigned char c = (unsigned char)*in;
    if (c < 0x20) continue;
    size_t need = (c == '"' || c == '\\') ? 2 : 1;
    if (o + need >= cap) break;
    if (need == 2) out[o++] = '\\';
    out[o++] = (char)c;
  }
  out[o] = 0;
}

void app_write_run_report(const char* reason, const void* fault) {
  s_report_len = 0;
  char esc[384];
  escape_text(esc, sizeof esc, reason);
  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm tmv;
  if (gmtime_r(&now, &tmv)) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tmv);
  report_append("{\n");
  report_append("  \"reason\": \"%s\",\n", esc[0] ? esc : "(unknown)");
  report_append("  \"exit_origin\": \"%s\",\n", s_exit_origin ? s_exit_origin : "(null)");
  report_append("  \"autocompile_degraded\": 0,\n  \"autocompile_degraded_reason\": \"\",\n");
  report_append("  \"build\": \"unknown (%s %s)\",\n", __DATE__, __TIME__);
  report_append("  \"timestamp\": \"%s\",\n", stamp);
  report_append("  \"frame\": %llu,\n", (unsigned long long)(app_report_frame ? app_report_frame() : 0));
  if (fault) {
    const siginfo_t* si = (const siginfo_t*)fault;
    report_append("  \"fault\": {\n    \"signal\": %d,\n    \"code\": %d,\n    \"fault_addr\": \"0x%016llX\"\n  },\n",
                  si->si_signo, si->si_code, (unsigned long long)(uintptr_t)si->si_addr);
  }
  if (CpuContext* c = app_report_cpu) {
    report_append("  \"cpu\": {\n    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n", c->pc,
                  c->hi, c->lo);
    report_append("    \"sr\": \"0x%08X\",\n    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n",
                  c->cop0[COP0_SR], c->cop0[COP0_CAUSE], c->cop0[COP0_EPC]);
    report_append("    \"iec\": %u,\n    \"im2\": %u,\n    \"gpr\": [", c->cop0[COP0_SR] & 1u,
                  (c->cop0[COP0_SR] >> 10) & 1u);
    for (int i = 0; i < 32; i++) report_append("%s\"0x%08X\"", i ? "," : "", c->gpr[i]);
    report_append("]\n  },\n");
  } else {
    report_append("  \"cpu\": null,\n");
  }
  report_append("  \"native_stack\": null\n}\n");
  FILE* f = fopen("psx_last_run_report.json", "wb");
  if (!f) return;
  fwrite(s_report, 1, s_report_len, f);
  fclose(f);
}

void app_fatal(const char* message) {
  if (!s_fatal_entered) {
    s_fatal_entered = true;
    record_fatal(message ? message : "(fatal)");
    app_write_run_report(s_fatal_message, nullptr);
    if (app_fatal_dump_hook) app_fatal_dump_hook(s_fatal_message);
    fflush(stdout);
    fflush(stderr);
    if (app_fatal_hold_hook) app_fatal_hold_hook(s_fatal_message);
  }
  fflush(stdout);
  fflush(stderr);
  std::exit(1);
}

static void atexit_run_report() {
  if (!s_fatal_message) app_write_run_report("atexit", nullptr);
}

static void on_crash_signal(int sig, siginfo_t* si, void*) {
  snprintf(s_abort_reason, sizeof s_abort_reason, "signal_%d", sig);
  app_write_run_report(s_abort_reason, sig == SIGABRT ? nullptr : si);
  record_fatal(s_abort_reason);
  if (sig == SIGABRT && app_fatal_dump_hook) app_fatal_dump_hook(s_abort_reason);
  // End as the platform ends a crashed process.
  signal(sig, SIG_DFL);
  raise(sig);
}

static void on_quit_signal(int sig) {
  app_set_exit_origin(sig == SIGINT ? "signal_sigint" : sig == SIGTERM ? "signal_sigterm" : "signal_soft");
  app_request_quit(sig == SIGINT ? APP_EXIT_SIGINT : APP_EXIT_SIGTERM);
}

void app_install_crash_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_quit_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // Faults may come from a blown stack: handle them on a stack of their own.
  static char alt_stack[64 * 1024];
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_sigaction = on_crash_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(sig, &sa, nullptr);
  atexit(atexit_run_report);
}
