// Fatal stop, crash handlers and the run report psx_last_run_report.json.
#include "app/fatal.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "platform/file_io.h"
#include "runtime/core/cpu_context.h"

static char s_report_dir[512];

void app_set_report_dir(const char* dir) { snprintf(s_report_dir, sizeof s_report_dir, "%s", dir ? dir : ""); }

const char* app_report_path(const char* name, char* buf, size_t size) {
  if (s_report_dir[0]) snprintf(buf, size, "%s/%s", s_report_dir, name);
  else snprintf(buf, size, "%s", name);
  return buf;
}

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
// Room kept back for the report's closing so a report that ran out of space
// still ends as valid JSON.
static constexpr size_t kReportClosingRoom = 4096;
static char s_report[kReportCap];
static size_t s_report_len;
static size_t s_report_limit = kReportCap - kReportClosingRoom;

RunReportSections app_report_sections = {nullptr, nullptr, nullptr, nullptr};

const char* app_fatal_reason() { return s_fatal_message; }
void app_set_exit_origin(const char* name) {
  if (name) s_exit_origin = name;
}

static void record_fatal(const char* text) {
  if (s_fatal_message) return;
  snprintf(s_fatal_text, sizeof s_fatal_text, "%s", text);
  s_fatal_message = s_fatal_text;
}

void run_report_append(const char* fmt, ...) {
  size_t room = s_report_limit - s_report_len;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(s_report + s_report_len, room, fmt, ap);
  va_end(ap);
  // An append that does not fit is dropped whole.
  if (n >= 0 && (size_t)n < room) s_report_len += (size_t)n;
  else s_report[s_report_len] = 0;
}
#define report_append run_report_append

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

// ---- Host images, looked up once at install so the crash path only reads.
namespace {
struct ExecRange {
  uintptr_t lo, hi, base;
  const char* name;  // file name without folder
};
constexpr int kMaxExecRanges = 64;
ExecRange s_exec[kMaxExecRanges];
int s_exec_count = 0;
uintptr_t s_program_base = 0;
uintptr_t s_text_lo = 0, s_text_hi = 0;  // the program's code, as offsets from its base
uintptr_t s_main_stack_lo = 0, s_main_stack_hi = 0;
pthread_t s_main_thread;

const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int collect_image(struct dl_phdr_info* info, size_t, void*) {
  bool program = !info->dlpi_name || !info->dlpi_name[0];
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
    if (program) {
      s_program_base = info->dlpi_addr;
      s_text_lo = ph.p_vaddr;
      s_text_hi = ph.p_vaddr + ph.p_memsz;
    }
    if (s_exec_count < kMaxExecRanges)
      s_exec[s_exec_count++] = {lo, hi, info->dlpi_addr,
                                program ? program_invocation_short_name : base_name(info->dlpi_name)};
  }
  return 0;
}

const ExecRange* exec_range_of(uintptr_t v) {
  for (int i = 0; i < s_exec_count; i++)
    if (v >= s_exec[i].lo && v < s_exec[i].hi) return &s_exec[i];
  return nullptr;
}

void note_host_images() {
  dl_iterate_phdr(collect_image, nullptr);
  s_main_thread = pthread_self();
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      s_main_stack_lo = (uintptr_t)addr;
      s_main_stack_hi = (uintptr_t)addr + size;
    }
    pthread_attr_destroy(&attr);
  }
  // The first backtrace loads the unwinder; do it here, not on the crash path.
  void* frames[4];
  backtrace(frames, 4);
}

// Reads one stack word for the scan. The words lie between live frames (in
// a sanitized build some are poisoned guard zones), so this read is exempt.
__attribute__((no_sanitize("address"))) uintptr_t stack_word(const uintptr_t* w) { return *w; }

// The fault of a crash signal: what was accessed, where, and the words of
// the faulting thread's stack that point into code.
void append_fault(const siginfo_t* si, const ucontext_t* uc) {
  const greg_t* g = uc ? uc->uc_mcontext.gregs : nullptr;
  uintptr_t rip = g ? (uintptr_t)g[REG_RIP] : 0, rsp = g ? (uintptr_t)g[REG_RSP] : 0;
  const char* access = "?";
  if (si->si_signo == SIGSEGV || si->si_signo == SIGBUS) {
    // x86-64 page-fault error code: bit 1 a write, bit 4 an instruction fetch.
    unsigned long err = g ? (unsigned long)g[REG_ERR] : 0;
    access = (err & 16) ? "execute" : (err & 2) ? "write" : "read";
  }
  bool main = pthread_equal(pthread_self(), s_main_thread);
  report_append("  \"seh\": {\n    \"code\": \"0x%08lX\",\n    \"signal\": %d,\n    \"si_code\": %d,\n",
                (unsigned long)si->si_signo, si->si_signo, si->si_code);
  report_append("    \"address\": \"%016llX\",\n    \"access\": \"%s\",\n    \"fault_addr\": \"0x%016llX\",\n",
                (unsigned long long)rip, access, (unsigned long long)(uintptr_t)si->si_addr);
  report_append("    \"rip\": \"0x%llX\",\n    \"rsp\": \"0x%llX\",\n    \"stack_base\": \"0x%llX\",\n"
                "    \"stack_limit\": \"0x%llX\",\n    \"thread_id\": %lu,\n",
                (unsigned long long)rip, (unsigned long long)rsp,
                (unsigned long long)(main ? s_main_stack_hi : 0), (unsigned long long)(main ? s_main_stack_lo : 0),
                (unsigned long)syscall(SYS_gettid));
  if (g)
    report_append("    \"registers\": {\"rax\":\"0x%llX\",\"rcx\":\"0x%llX\",\"rdx\":\"0x%llX\",\"r8\":\"0x%llX\","
                  "\"r9\":\"0x%llX\"},\n",
                  (unsigned long long)g[REG_RAX], (unsigned long long)g[REG_RCX], (unsigned long long)g[REG_RDX],
                  (unsigned long long)g[REG_R8], (unsigned long long)g[REG_R9]);
  else
    report_append("    \"registers\": null,\n");
  Dl_info di;
  char module[520] = "?";
  uintptr_t module_base = 0;
  if (rip && dladdr((void*)rip, &di) && di.dli_fname) {
    escape_text(module, sizeof module, di.dli_fname);
    module_base = (uintptr_t)di.dli_fbase;
  }
  report_append("    \"module\": \"%s\",\n    \"module_base\": \"%016llX\",\n    \"module_offset\": \"0x%llX\",\n",
                module, (unsigned long long)module_base,
                (unsigned long long)(module_base ? rip - module_base : 0));
  report_append("    \"stack_scan\": [");
  // Only the main thread's stack bounds are known; another thread's stack is
  // not scanned rather than read past its end.
  int kept = 0;
  if (main && rsp >= s_main_stack_lo && rsp < s_main_stack_hi) {
    const uintptr_t* w = (const uintptr_t*)(rsp & ~(uintptr_t)7);
    for (int i = 0; i < 512 && kept < 24 && (uintptr_t)(w + i + 1) <= s_main_stack_hi; i++) {
      uintptr_t v = stack_word(w + i);
      if (v < 0x10000) continue;
      const ExecRange* r = exec_range_of(v);
      if (!r) continue;
      report_append("%s\n      {\"module\": \"%s\", \"offset\": \"0x%llX\"}", kept ? "," : "", r->name,
                    (unsigned long long)(v - r->base));
      kept++;
    }
  }
  report_append(kept ? "\n    ]\n  },\n" : "]\n  },\n");
}

// The host stack of the failing thread, attributed to the program's code.
void append_native_stack() {
  void* frames[512];
  int n = backtrace(frames, 512);
  report_append("  \"native_stack\": {\"module_base\":\"%016llX\",\"text_lo_rva\":\"0x%llX\",\"text_hi_rva\":\"0x%llX\","
                "\"frames\":[",
                (unsigned long long)s_program_base, (unsigned long long)s_text_lo, (unsigned long long)s_text_hi);
  uint32_t rvas[512];
  int total = 0;
  for (int i = 0; i < n; i++) {
    uintptr_t a = (uintptr_t)frames[i];
    if (!s_program_base || a < s_program_base + s_text_lo || a >= s_program_base + s_text_hi) continue;
    rvas[total++] = (uint32_t)(a - s_program_base);
  }
  int runs = 0;
  for (int i = 0; i < total && runs < 256;) {
    int j = i;
    while (j < total && rvas[j] == rvas[i]) j++;
    report_append("%s{\"rva\":\"0x%X\",\"n\":%d}", runs ? "," : "", rvas[i], j - i);
    runs++;
    i = j;
  }
  report_append("],\"total_frames\":%d,\"runs_emitted\":%d,\"histogram\":[", total, runs);
  uint32_t seen[24], counts[24];
  int distinct = 0;
  for (int i = 0; i < total; i++) {
    int k = 0;
    while (k < distinct && seen[k] != rvas[i]) k++;
    if (k < distinct) counts[k]++;
    else if (distinct < 24) seen[distinct] = rvas[i], counts[distinct++] = 1;
  }
  for (int k = 0; k < distinct; k++)
    report_append("%s{\"rva\":\"0x%X\",\"n\":%u}", k ? "," : "", seen[k], counts[k]);
  report_append("]},\n");
}

// Replaced whole (temporary file, flush, rename): a kill while it is written
// leaves the previous report, never a torn one. The tail goes into the room
// kept back and is taken off again, so the report can still grow after it.
void write_report_file(const char* tail) {
  size_t len = s_report_len;
  size_t tail_len = tail ? strlen(tail) : 0;
  if (tail_len > kReportCap - len) tail_len = kReportCap - len;
  if (tail_len) memcpy(s_report + len, tail, tail_len);
  char path[600];
  platform_replace_file(app_report_path("psx_last_run_report.json", path, sizeof path), s_report, len + tail_len,
                        nullptr, 0);
  if (len < kReportCap) s_report[len] = 0;
}

void append_default_header() {
  report_append("  \"dispatch_depth\": 0,\n  \"last_func_addr\": \"0x00000000\",\n  \"last_store_pc\": \"0x00000000\",\n");
  report_append("  \"interp_unsupported\": {\n    \"midblock_count\": 0,\n    \"pc\": \"0x00000000\",\n"
                "    \"insn\": \"0x00000000\",\n    \"reason\": \"(none)\",\n    \"block_entry\": \"0x00000000\",\n"
                "    \"entry_ra\": \"0x00000000\",\n    \"entry_sp\": \"0x00000000\",\n    \"insns_into_block\": 0\n  },\n");
}
}  // namespace

void app_write_run_report(const char* reason, const void* fault, const void* context) {
  s_report_len = 0;
  s_report_limit = kReportCap - kReportClosingRoom;
  char esc[384];
  escape_text(esc, sizeof esc, reason);
  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm tmv;
  if (gmtime_r(&now, &tmv)) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tmv);
  report_append("{\n");
  report_append("  \"reason\": \"%s\",\n", esc[0] ? esc : "(unknown)");
  report_append("  \"exit_origin\": \"%s\",\n", s_exit_origin ? s_exit_origin : "(null)");
  const char* degraded = app_report_sections.autocompile_degraded ? app_report_sections.autocompile_degraded() : nullptr;
  static char degraded_esc[2048];
  escape_text(degraded_esc, sizeof degraded_esc, degraded ? degraded : "");
  report_append("  \"autocompile_degraded\": %d,\n  \"autocompile_degraded_reason\": \"%s\",\n", degraded ? 1 : 0,
                degraded_esc);
  report_append("  \"build\": \"unknown (%s %s)\",\n", __DATE__, __TIME__);
  report_append("  \"timestamp\": \"%s\",\n", stamp);
  report_append("  \"frame\": %llu,\n", (unsigned long long)(app_report_frame ? app_report_frame() : 0));
  if (app_report_sections.header) app_report_sections.header();
  else append_default_header();
  if (fault) append_fault((const siginfo_t*)fault, (const ucontext_t*)context);
  if (CpuContext* c = app_report_cpu) {
    report_append("  \"cpu\": {\n    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n", c->pc,
                  c->hi, c->lo);
    report_append("    \"sr\": \"0x%08X\",\n    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n",
                  c->cop0[COP0_SR], c->cop0[COP0_CAUSE], c->cop0[COP0_EPC]);
    report_append("    \"iec\": %u,\n    \"im2\": %u,\n    \"gpr\": [", c->cop0[COP0_SR] & 1u,
                  (c->cop0[COP0_SR] >> 10) & 1u);
    char gpr[32 * 13 + 1];
    size_t o = 0;
    for (int i = 0; i < 32; i++) o += (size_t)snprintf(gpr + o, sizeof gpr - o, "%s\"0x%08X\"", i ? "," : "", c->gpr[i]);
    report_append("%s]\n  },\n", gpr);
  } else {
    report_append("  \"cpu\": null,\n");
  }
  if (app_report_sections.guest) app_report_sections.guest();
  // First write: complete without the native stack, so a crash while the
  // stack is walked still leaves a valid report.
  write_report_file("  \"native_stack\": null\n}\n");
  append_native_stack();
  if (app_report_sections.tail) {
    app_report_sections.tail();
  } else {
    report_append("  \"dispatch_tail\": {\"total\":0,\"count\":0,\"addrs\":[]},\n"
                  "  \"unknown_dispatch_tail\": {\"total\":0,\"count\":0,\"entries\":[]},\n"
                  "  \"segment_misses\": {\"total\":0,\"unique\":0,\"top\":[]},\n"
                  "  \"dirty_block_tail\": {\"total\":0,\"count\":0,\"entries\":[]}\n");
  }
  // The closing uses the room kept back; when a section was dropped for want
  // of space the members before it are still closed properly.
  s_report_limit = kReportCap;
  if (s_report_len >= 2 && s_report[s_report_len - 2] == ',') s_report[--s_report_len - 1] = '\n';
  report_append("}\n");
  write_report_file(nullptr);
}

void app_write_run_report(const char* reason, const void* fault) { app_write_run_report(reason, fault, nullptr); }

static void fatal_body(const char* message) {
  if (!s_fatal_entered) {
    s_fatal_entered = true;
    record_fatal(message ? message : "(fatal)");
    app_write_run_report(s_fatal_message, nullptr);
    if (app_fatal_dump_hook) app_fatal_dump_hook(s_fatal_message);
    fflush(stdout);
    fflush(stderr);
    if (app_fatal_hold_hook) app_fatal_hold_hook(s_fatal_message);
  }
}

void app_install_fatal_stop() { fatal_stop_install(fatal_body); }

static void atexit_run_report() {
  if (!s_fatal_message) app_write_run_report("atexit", nullptr);
}

static void on_crash_signal(int sig, siginfo_t* si, void* context) {
  snprintf(s_abort_reason, sizeof s_abort_reason, "signal_%d", sig);
  app_write_run_report(s_abort_reason, sig == SIGABRT ? nullptr : si, context);
  record_fatal(s_abort_reason);
  // Every crash, not only an abort, leaves the final freeze dump.
  if (app_fatal_dump_hook) app_fatal_dump_hook(s_abort_reason);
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
  app_install_fatal_stop();
  note_host_images();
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
