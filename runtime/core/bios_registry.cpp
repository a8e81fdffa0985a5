/*
 * Keeps a small table of BIOS modules and, for a given BIOS image, finds, loads or builds the
 * translated module that belongs to it. A request goes through bios_module_obtain: the file's CRC
 * and size select a profile, then a registered module, a cached library and finally an external
 * Python build are tried in that order. Cached and freshly built libraries pass through the same
 * loader, which compares version tags before it hands over the runtime's callbacks and registers
 * the descriptor. The table, the seeding flag and the progress receiver are plain static state
 * with no locking. Failures come back as null or 0, in many cases with a text in the caller's
 * error buffer.
 */
#include "runtime/core/bios_registry.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dynlib.h"
#include "platform/process.h"
#include "runtime/bus/memory.h"
#include "runtime/config/bios_catalog.h"
#include "runtime/config/hash.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle.h"
#include "app/host_hooks.h"
#include "debug/dbg_hooks.h"
#include "mods/mods.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/fault_reports.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/hle_tier.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/services_table.h"

// ---- Registry -----------------------------------------------------------

static const BiosModuleDescriptor* s_modules[kBiosModuleMax];
// The first s_count slots of s_modules are filled, in registration order. The table holds bare
// pointers, so a descriptor and the image record it points to must outlive their registration.
static int s_count;
static bool s_seeded;
static BiosBuiltinFn s_builtin;

void bios_module_seed() {
  if (s_seeded) return;
  // The flag must be set before registering, because bios_module_register calls back into this
  // function. Set afterwards, the two would recurse without end.
  s_seeded = true;
  const BiosModuleDescriptor* builtin = s_builtin ? s_builtin() : nullptr;
  if (builtin) bios_module_register(builtin);
}

// Clearing the flag makes the new getter run even when an earlier registry call has already seeded
// the table without one. Providing the same descriptor again adds no second entry, since
// registration compares pointers.
void bios_module_provide_builtin(BiosBuiltinFn get) {
  s_builtin = get;
  s_seeded = false;
  bios_module_seed();
}

// Returns 1 when the descriptor is in the table afterwards, including when it was there already,
// and 0 for a null descriptor, a missing image record or a full table. The duplicate test comes
// before the capacity test, so registering a known module again still succeeds with all eight
// slots taken.
int bios_module_register(const BiosModuleDescriptor* desc) {
  bios_module_seed();
  if (!desc || !desc->image) return 0;
  for (int i = 0; i < s_count; i++)
    if (s_modules[i] == desc) return 1;
  if (s_count >= kBiosModuleMax) return 0;
  s_modules[s_count++] = desc;
  return 1;
}

int bios_module_count() {
  bios_module_seed();
  return s_count;
}

const BiosModuleDescriptor* bios_module_get(int index) {
  bios_module_seed();
  return index >= 0 && index < s_count ? s_modules[index] : nullptr;
}

// Returns the first match in registration order. Modules without an image_id are passed over, and
// a null argument finds nothing.
const BiosModuleDescriptor* bios_module_find(const char* image_id) {
  bios_module_seed();
  if (!image_id) return nullptr;
  for (int i = 0; i < s_count; i++) {
    const char* id = s_modules[i]->image->image_id;
    if (id && strcmp(id, image_id) == 0) return s_modules[i];
  }
  return nullptr;
}

const BiosModuleDescriptor* bios_module_bundled() {
  bios_module_seed();
  for (int i = 0; i < s_count; i++)
    if (s_modules[i]->image->bundled) return s_modules[i];
  return nullptr;
}

// Counts a module as loaded when its image record has bundled set to zero; how it reached the
// table is not tracked.
int bios_module_has_loaded() {
  bios_module_seed();
  for (int i = 0; i < s_count; i++)
    if (!s_modules[i]->image->bundled) return 1;
  return 0;
}

// Only the table is emptied. The getter in s_builtin is kept, so seeding puts the compiled-in
// module back in slot 0, and libraries opened earlier stay mapped.
void bios_module_registry_reset() {
  s_count = 0;
  s_seeded = false;
  bios_module_seed();
}

// ---- Profiles and identity -----------------------------------------------

// The console images a module can be built for are the BIOS catalogue's;
// tests may add one more.
static BiosProfile s_test_profile;
static char s_test_profile_id[32], s_test_profile_name[32];

// The strings are copied into static buffers because the profile stores only pointers, so the
// caller may release its own. Each is cut to 31 characters. A null id leaves the profile's id
// null, which is what profile_for tests before using it.
void bios_module_set_test_profile(const char* id, const char* name, uint32_t crc) {
  if (!id) {
    s_test_profile = BiosProfile{};
    return;
  }
  snprintf(s_test_profile_id, sizeof s_test_profile_id, "%s", id);
  snprintf(s_test_profile_name, sizeof s_test_profile_name, "%s", name ? name : id);
  s_test_profile = BiosProfile{s_test_profile_id, s_test_profile_name, crc, kBiosImageBytes};
}

// Only images of exactly 0x80000 bytes (512 KiB) can match. The catalogue is asked first, so a
// test profile with the same CRC as a catalogue entry is never returned.
static const BiosProfile* profile_for(uint32_t crc, uint64_t size) {
  if (size != kBiosImageBytes) return nullptr;
  if (const BiosProfile* p = bios_catalog_find(crc, size)) return p;
  if (s_test_profile.id && s_test_profile.crc32 == crc) return &s_test_profile;
  return nullptr;
}

const char* bios_model_name(uint32_t crc, uint64_t size) {
  const BiosProfile* p = profile_for(crc, size);
  return p ? p->display_name : nullptr;
}

// The outputs are written only on success, so callers must not read them after a 0. A file of
// exactly 0x800000 bytes is still accepted; one byte more is refused before anything is allocated.
int bios_file_crc(const char* path, uint32_t* crc, uint64_t* len) {
  FILE* f = path ? fopen(path, "rb") : nullptr;
  if (!f) return 0;
  if (fseek(f, 0, SEEK_END) != 0) {
    fclose(f);
    return 0;
  }
  long n = ftell(f);
  if (n <= 0 || n > 0x800000) {
    fclose(f);
    return 0;
  }
  rewind(f);
  unsigned char* buf = (unsigned char*)malloc((size_t)n);
  // A failed allocation skips the read and ends in the same failure path as a short read; free
  // accepts the null pointer.
  bool ok = buf && fread(buf, 1, (size_t)n, f) == (size_t)n;
  fclose(f);
  if (ok) {
    *crc = crc32(buf, (size_t)n);
    *len = (uint64_t)n;
  }
  free(buf);
  return ok ? 1 : 0;
}

// ---- Logging and progress -------------------------------------------------

static char s_last_message[512];
static BiosBuildProgressFn s_progress;
static void* s_progress_user;

// Formats into a fixed buffer, so a message is cut at 511 characters. The flush makes it appear
// before output that a later step writes.
void bios_module_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_last_message, sizeof s_last_message, fmt, ap);
  va_end(ap);
  printf("psx_bios_module: %s\n", s_last_message);
  fflush(stdout);
}

void bios_module_set_progress_callback(BiosBuildProgressFn fn, void* user) {
  s_progress = fn;
  s_progress_user = user;
}

// Leading spaces are skipped, then the line is compared with the known stage prefixes. For
// example, "  compile: x" gives 0.30 and the fixed compile text. A line with no known prefix gives
// -1 but still reaches the receiver with its own text.
float bios_module_progress_line(const char* line) {
  while (*line == ' ') line++;
  // Blank lines and lines holding this opcode text are dropped here, before the receiver is
  // called.
  if (!*line || strstr(line, "opcode 0x2F")) return -1.0f;
  struct Key {
    const char* prefix;
    float fraction;
    const char* text;
  };
  // A null text means that the builder's own line is shown, as for "dump:". The first matching
  // prefix wins.
  static const Key keys[] = {
      {"dump:", 0.05f, nullptr},
      {"emit:", 0.15f, "Recompiling your BIOS image\u2026"},
      {"compile:", 0.30f, "Compiling the BIOS backend (this is the long step)\u2026"},
      {"self-check:", 0.90f, "Checking the built backend\u2026"},
      {"PSX_BIOS_MODULE_PUBLISHED", 1.0f, "BIOS backend ready."},
  };
  float fraction = -1.0f;
  const char* text = nullptr;
  for (const Key& k : keys) {
    if (strncmp(line, k.prefix, strlen(k.prefix)) == 0) {
      fraction = k.fraction;
      text = k.text;
      break;
    }
  }
  if (s_progress) {
    // The buffer lives on the stack, so the text is valid only during the callback. A longer line
    // is cut to 199 bytes plus the terminator.
    char buf[200];
    if (!text) {
      size_t n = strlen(line);
      while (n && (line[n - 1] == '\r' || line[n - 1] == '\n')) n--;
      if (n > 199) n = 199;
      memcpy(buf, line, n);
      buf[n] = 0;
      text = buf;
    }
    s_progress(s_progress_user, fraction, text);
  }
  return fraction;
}

// ---- Cache and toolchain --------------------------------------------------

static bool is_regular_file(const char* path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A null buffer or zero length is accepted, so callers that don't want the text can leave it out.
static void set_error(char* err, size_t len, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
static void set_error(char* err, size_t len, const char* fmt, ...) {
  if (!err || !len) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err, len, fmt, ap);
  va_end(ap);
}

// The module format, codegen hash and flavor are part of the folder name, so changing one of them
// makes older modules invisible instead of loading them. With exe_dir "/opt/app", profile "x" and
// CRC 0x1234ABCD the result is /opt/app/cache/bios/linux-x64/bm2_0bea7895_f2/x_1234ABCD.so.
int bios_module_cache_path(const char* exe_dir, const char* profile_id, uint32_t crc, char* out,
                           size_t len) {
  if (!exe_dir || !*exe_dir || !out) return 0;
  int n = snprintf(out, len, "%s/cache/bios/%s/bm%d_%08x_f%d/%s_%08X.so", exe_dir, "linux-x64",
                   kBiosModuleFormat, kCodegenHash, kBiosModuleFlavor, profile_id, crc);
  // snprintf returns the length it needed, so a truncated path is reported as failure. The 1399
  // limit matches the 1400-byte buffers used by the callers here.
  return n >= 1 && n <= 1399 && (size_t)n < len;
}

// Tests only that a file exists at the cache path. It does not open the module, so
// bios_module_obtain can still reject it.
int bios_module_cached(const char* bios_path, const char* exe_dir) {
  uint32_t crc = 0;
  uint64_t len = 0;
  if (!bios_file_crc(bios_path, &crc, &len)) return 0;
  const BiosProfile* p = profile_for(crc, len);
  char path[1400];
  return p && bios_module_cache_path(exe_dir, p->id, crc, path, sizeof path) && is_regular_file(path);
}

// Looks for an executable file on PATH.
static bool find_on_path(const char* name, char* out, size_t len) {
  // Empty entries are skipped: "/a::/b" tries /a and then /b. The output buffer is overwritten by
  // each candidate and keeps the last one on failure, which is why bios_module_find_toolchain
  // clears its field afterwards.
  const char* path = getenv("PATH");
  if (!path) return false;
  while (*path) {
    const char* end = strchr(path, ':');
    size_t n = end ? (size_t)(end - path) : strlen(path);
    if (n) {
      snprintf(out, len, "%.*s/%s", (int)n, path, name);
      if (access(out, X_OK) == 0 && is_regular_file(out)) return true;
    }
    path += n;
    if (*path == ':') path++;
  }
  return false;
}

// Needs Python, the build script and the translator, plus at least one compiler. On a 0 return the
// record may be partly filled and must not be used.
int bios_module_find_toolchain(const char* exe_dir, BiosToolchain* tc) {
  memset(tc, 0, sizeof *tc);
  if (!exe_dir || !*exe_dir) return 0;
  snprintf(tc->root, sizeof tc->root, "%s/overlay_toolchain", exe_dir);
  // A Python bundled with the toolchain wins; otherwise the system's python3.
  snprintf(tc->python, sizeof tc->python, "%s/python/bin/python3", tc->root);
  if (!is_regular_file(tc->python) && !find_on_path("python3", tc->python, sizeof tc->python))
    tc->python[0] = 0;
  snprintf(tc->script, sizeof tc->script, "%s/bios_module_build.py", tc->root);
  snprintf(tc->bios_exe, sizeof tc->bios_exe, "%s/mipsxlate/__main__.py", tc->root);
  snprintf(tc->tcc, sizeof tc->tcc, "%s/tcc/tcc", tc->root);
  if (!is_regular_file(tc->tcc) && !find_on_path("tcc", tc->tcc, sizeof tc->tcc)) tc->tcc[0] = 0;
  if (!is_regular_file(tc->python) || !is_regular_file(tc->script) || !is_regular_file(tc->bios_exe))
    return 0;
  tc->tcc_ok = is_regular_file(tc->tcc);
  char cfg[1100];
  // The first line of compiler.txt may name a compiler by path. Trailing blanks and line ends are
  // removed, since they would otherwise make the file test fail, and a path that is no regular
  // file is ignored.
  snprintf(cfg, sizeof cfg, "%s/compiler.txt", tc->root);
  if (FILE* f = fopen(cfg, "r")) {
    if (fgets(tc->gcc, sizeof tc->gcc, f)) {
      size_t n = strlen(tc->gcc);
      while (n && (tc->gcc[n - 1] == ' ' || tc->gcc[n - 1] == '\r' || tc->gcc[n - 1] == '\n')) n--;
      tc->gcc[n] = 0;
      if (!n || !is_regular_file(tc->gcc)) tc->gcc[0] = 0;
    }
    fclose(f);
  }
  if (tc->gcc[0]) {
    tc->use_gcc = 1;
    return 1;
  }
  char found[1100];
  // A compiler found on PATH sets only the flag; gcc stays empty, so bios_module_build passes no
  // --gcc path. tcc is used only when none of these three names is found.
  tc->use_gcc = find_on_path("gcc", found, sizeof found) || find_on_path("cc", found, sizeof found) ||
                find_on_path("clang", found, sizeof found);
  return tc->use_gcc || tc->tcc_ok;
}

int bios_module_builder_available(const char* exe_dir) {
  BiosToolchain tc;
  return bios_module_bundled() && bios_module_find_toolchain(exe_dir, &tc);
}

// ---- Loading a built module -------------------------------------------------

typedef uint32_t (*ModuleAbiFn)();
// Returns 0 when the module refuses the tables, which the loader treats as a failed load.
typedef int (*ModuleInitFn)(const void* services, BiosModuleHooks* hooks);
typedef const BiosModuleDescriptor* (*ModuleBackendFn)();


// Some slots hold a function's address and others the address of a runtime variable. Through the
// latter, such as dispatch_depth, static_hits and hle_dispatch_hook, the module shares live state
// with the runtime and sees later changes.
void bios_module_hooks_fill(BiosModuleHooks* h) {
  memset(h, 0, sizeof *h);
  h->size = sizeof *h;
  h->exc_overflow = (void*)&exc_overflow;
  h->exc_break = (void*)&exc_break;
  h->exc_address_error = (void*)&exc_address_error;
  h->exc_return_check = (void*)&exc_return_check;
  h->dispatch_host = (void*)&dispatch_host;
  h->bus_must_interpret = (void*)&bus_must_interpret;
  h->bus_text_native_ok = (void*)&bus_text_native_ok;
  h->bus_kbless_check = (void*)&bus_kbless_check;
  h->dispatch_game_in_text = (void*)&dispatch_game_in_text;
  h->boot_state_captured = (void*)&boot_state_captured;
  h->cpu_fn_entry_hook = (void*)&cpu_fn_entry_hook;
  // The debug and plugin hooks as start-up filled the machine's table (before
  // any module is loaded).
  h->dbg_func_enter_hook = (void*)machine_hooks.dbg_func_enter_hook;
  // The slots taken from machine_hooks are copied by value, so changing that table later does not
  // affect a record already filled.
  h->dbg_module_aux_hook = (void*)machine_hooks.dbg_module_aux_hook;
  h->dispatch_segment_miss_note = (void*)&dispatch_segment_miss_note;
  h->hle_dispatch_hook = (void*)&hle_dispatch_hook;
  h->dispatch_depth = (void*)&dispatch_depth;
  h->static_hits = (void*)&static_hits;
  h->current_func = (void*)&current_func;
  h->bail_flattened = (void*)&bail_flattened;
  h->ram_mask = (void*)&g_mem.ram_mask;
  h->frame_counter = (void*)&host_frame_count;
  h->plugin_pc_hooks_active = (void*)&plugin_pc_hooks_active;
  h->plugin_dispatch_pc_hooks = (void*)machine_hooks.plugin_dispatch_pc_hooks;
}

// The tags are checked before init is called, because the layout of the tables passed to init is
// only agreed between matching builds. Nothing is registered until the descriptor is complete.
const BiosModuleDescriptor* bios_module_load_dll(const char* path, char* err, size_t len) {
  if (!is_regular_file(path)) {
    set_error(err, len, "module file missing");
    return nullptr;
  }
  char why[256];
  void* lib = platform_dl_open(path, why, sizeof why);
  if (!lib) {
    set_error(err, len, "LoadLibrary failed (%s)", why);
    return nullptr;
  }
  // The caller's message is written before the library is closed, as closing reuses the local
  // buffer for its own error text. It may be used only before registration succeeds, since the
  // descriptor is obtained from the library.
  auto fail = [&](const char* text) -> const BiosModuleDescriptor* {
    set_error(err, len, "%s", text);
    platform_dl_close(lib, why, sizeof why);
    return nullptr;
  };
  auto abi = (ModuleAbiFn)platform_dl_sym(lib, "psx_bios_module_abi", why, sizeof why);
  auto hash = (ModuleAbiFn)platform_dl_sym(lib, "psx_bios_module_codegen_hash", why, sizeof why);
  auto init = (ModuleInitFn)platform_dl_sym(lib, "psx_bios_module_init", why, sizeof why);
  auto backend = (ModuleBackendFn)platform_dl_sym(lib, "psx_bios_module_backend", why, sizeof why);
  if (!abi || !hash || !init || !backend) return fail("not a BIOS module (exports missing)");
  char text[128];
  uint32_t tag = abi();
  if (tag != kBiosModuleAbi) {
    snprintf(text, sizeof text, "ABI tag %08x != host %08x", tag, kBiosModuleAbi);
    return fail(text);
  }
  uint32_t h = hash();
  if (h != kCodegenHash) {
    snprintf(text, sizeof text, "codegen hash %08x != host %08x", h, kCodegenHash);
    return fail(text);
  }
  BiosModuleHooks hooks;
  bios_module_hooks_fill(&hooks);
  const void* services = overlay_services_table_build();
  if (!init(services, &hooks)) return fail("module init refused the callback tables");
  const BiosModuleDescriptor* d = backend();
  if (!d || !d->image || !d->dispatch || !d->dispatch_until) return fail("module descriptor incomplete");
  if (!bios_module_register(d)) return fail("backend registry full");
  bios_module_log("loaded %s (%s, CRC %08X)", path, d->image->image_id ? d->image->image_id : "?",
                  d->image->crc32);
  return d;  // the library stays loaded for the rest of the run
}

// ---- Building ---------------------------------------------------------------

static uint32_t s_build_timeout_ms = kBiosBuildTimeoutMs;
// Zero restores the default of ten minutes.
void bios_module_set_build_timeout_ms(uint32_t ms) { s_build_timeout_ms = ms ? ms : kBiosBuildTimeoutMs; }

// The line comes with a length, so it is copied and terminated before being parsed as a C string.
// The copy relies on len being at most kProcessMaxLine.
static void builder_line(void* user, const char* line, size_t len) {
  (void)user;
  fwrite(line, 1, len, stdout);
  fputc('\n', stdout);
  char buf[kProcessMaxLine + 1];
  memcpy(buf, line, len);
  buf[len] = 0;
  bios_module_progress_line(buf);
}

int bios_module_build(const BiosToolchain* tc, const char* bios_path, const char* profile_id,
                      const char* out_path, char* err, size_t len) {
  // The builder runs from an argument array: paths are passed as they are,
  // whatever characters they hold.
  const char* argv[24];
  // At most 18 arguments and the closing null are stored, which fits the 24 slots; check this when
  // adding options.
  int n = 0;
  argv[n++] = tc->python;
  argv[n++] = tc->script;
  argv[n++] = "--dump";
  argv[n++] = bios_path;
  argv[n++] = "--toolchain";
  argv[n++] = tc->root;
  argv[n++] = "--stem";
  argv[n++] = profile_id;
  argv[n++] = "--out";
  argv[n++] = out_path;
  argv[n++] = "--flavor";
  // This value and the architecture below also appear in the cache path, through kBiosModuleFlavor
  // and a literal. Change them together, or modules end up in a folder that names a different
  // kind.
  argv[n++] = "2";
  argv[n++] = "--arch-abi";
  argv[n++] = "linux-x64";
  argv[n++] = "--compiler";
  argv[n++] = tc->use_gcc ? "gcc" : "tcc";
  if (!tc->use_gcc) {
    argv[n++] = "--tcc";
    argv[n++] = tc->tcc;
  } else if (tc->gcc[0]) {
    argv[n++] = "--gcc";
    argv[n++] = tc->gcc;
  }
  argv[n] = nullptr;
  const char* compiler = tc->use_gcc ? "gcc" : "tcc";
  bios_module_log("building %s backend from %s with %s (one-time; this can take a while)", profile_id,
                  bios_path, compiler);
  if (s_progress) s_progress(s_progress_user, 0.02f, "Starting the BIOS build\u2026");
  printf("psx_bios_module:");
  for (int i = 0; i < n; i++) printf(" %s", argv[i]);
  printf("\n");
  fflush(stdout);

  ProcessOptions opt{};
  opt.argv = argv;
  opt.timeout_ms = s_build_timeout_ms;
  opt.below_normal_priority = 1;
  opt.on_line = builder_line;
  ProcessResult res{};
  char why[256];
  if (!platform_run_process(&opt, &res, why, sizeof why)) {
    set_error(err, len, "%s", why);
    return 0;
  }
  fflush(stdout);
  if (res.timed_out) {
    // Rounds up to whole seconds, so a limit of 1500 ms is reported as 2 seconds instead of 1.
    set_error(err, len, "bios_module_build.py did not finish within %u seconds and was stopped",
              (s_build_timeout_ms + 999) / 1000);
    return 0;
  }
  if (!res.exited || res.exit_code != 0) {
    // A builder ended by a signal is shown the way shells do it: signal 9 becomes 137.
    set_error(err, len, "bios_module_build.py exited %d (see log above)",
              res.exited ? res.exit_code : 128 + res.signal);
    return 0;
  }
  // A zero exit code alone is not enough, because the caller goes on to load this file.
  if (!is_regular_file(out_path)) {
    set_error(err, len, "builder reported success but wrote no module");
    return 0;
  }
  return 1;
}

// Creates each parent folder from the top down. Starting at index 1 skips the root slash, and the
// file name itself is never created because no slash follows it. Results of mkdir are ignored,
// since existing folders fail too; a real failure surfaces when the builder cannot write its
// output.
static void make_dirs_for(const char* path) {
  size_t n = strlen(path);
  if (n >= 1200) return;
  char buf[1200];
  for (size_t i = 1; i < n; i++) {
    if (path[i] == '/') {
      memcpy(buf, path, i);
      buf[i] = 0;
      mkdir(buf, 0755);
    }
  }
}

const BiosModuleDescriptor* bios_module_obtain(const char* bios_path, const char* exe_dir,
                                               int build_allowed, char* err, size_t len) {
  if (!bios_module_bundled()) {
    set_error(err, len, "no bundled backend (setup host)");
    return nullptr;
  }
  uint32_t crc = 0;
  uint64_t size = 0;
  if (!bios_file_crc(bios_path, &crc, &size)) {
    set_error(err, len, "cannot read the BIOS file");
    return nullptr;
  }
  const BiosProfile* p = profile_for(crc, size);
  if (!p) {
    set_error(err, len, "no shipped profile matches this image (size/CRC)");
    return nullptr;
  }
  // A module already in the table for this image is returned as it is, so asking again neither
  // opens the library twice nor starts a build. This also covers the compiled-in module.
  for (int i = 0; i < s_count; i++)
    if (s_modules[i]->image->crc32 == crc && s_modules[i]->image->size == kBiosImageBytes) return s_modules[i];
  char path[1400];
  if (!exe_dir || !bios_module_cache_path(exe_dir, p->id, crc, path, sizeof path)) {
    set_error(err, len, "cache path too long");
    return nullptr;
  }
  if (is_regular_file(path)) {
    char why[256];
    // The cache lies beside the program at a known path: a module that
    // another user could have replaced is never run.
    struct stat st;
    if (stat(path, &st) == 0 && (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))) {
      bios_module_log("cached module %s rejected: %s (rebuilding)", path,
                      st.st_uid != geteuid() ? "owned by another user" : "writable by other users");
      // The rejected file is removed and control falls through to the build step. When building is
      // not allowed, the caller gets "not built yet".
      unlink(path);
    } else if (const BiosModuleDescriptor* d = bios_module_load_dll(path, why, sizeof why)) {
      return d;
    } else {
      bios_module_log("cached module %s rejected: %s (rebuilding)", path, why);
      unlink(path);
    }
  }
  if (!build_allowed) {
    set_error(err, len, "not built yet");
    return nullptr;
  }
  BiosToolchain tc;
  if (!bios_module_find_toolchain(exe_dir, &tc)) {
    set_error(err, len, "no overlay toolchain beside the executable (or no compiler)");
    return nullptr;
  }
  make_dirs_for(path);
  // The build fills the error buffer itself, so its message is passed on unchanged.
  if (!bios_module_build(&tc, bios_path, p->id, path, err, len)) return nullptr;
  char why[256];
  if (const BiosModuleDescriptor* d = bios_module_load_dll(path, why, sizeof why)) return d;
  set_error(err, len, "freshly built module rejected: %s", why);
  return nullptr;
}
