/*
 * Prepares overlay capture, the overlay cache and automatic compilation for one game at start-up.
 * The work runs on a short-lived thread that the caller joins, so control comes back once
 * everything is configured or an exception has been turned into an error string. The capture store
 * path is settled first, since the compile command, the child paths and the log lines all use it.
 * Toolchain discovery then yields a compiler tier, the tier picks a command, and automatic capture
 * is switched on if the autocompile pipeline accepts that command.
 */
#include "overlay/cache_thread.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/host_hooks.h"
#include "overlay/autocompile.h"
#include "overlay/capture_files.h"
#include "overlay/capture_store.h"
#include "overlay/overlay.h"
#include "platform/env.h"

namespace fs = std::filesystem;

namespace {

enum : uint32_t { STAGE_OVERLAY_WORKER = 11 };

// Follows std::filesystem rules: an absolute b replaces a, and an empty a leaves b unchanged.
std::string join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Reads one env file; false when it does not open.
bool read_env_file(const std::string& path, std::string* captures, std::string* root) {
  std::ifstream in(path);
  if (!in) return false;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so a value may itself contain '='. Blanks next to the '=' stay in
    // the key or value, because trimming was done on the whole line.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // The length test keeps a value that is a single quote character from being treated as a
    // quoted pair. The value "my caps" in quotes becomes my caps.
    if (value.size() >= 2 && (value[0] == '\'' || value[0] == '"') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    if (key == "PSX_OVERLAY_CAPTURES") *captures = value;
    else if (key == "PSX_OVERLAY_CAPTURE_ROOT") *root = value;
  }
  return true;
}

bool exists(const std::string& p) {
  // With the error_code overload, an unreadable path counts as absent instead of throwing.
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

std::string find_system_program(const char* name) {
  const char* path = getenv("PATH");
  if (!path) return "";
  std::string all = path;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t colon = all.find(':', pos);
    std::string dir = all.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // Moving one past the end finishes the loop after the last entry. For /usr/bin:/bin (13
    // characters) pos goes 0, 9, 14.
    pos = colon == std::string::npos ? all.size() + 1 : colon + 1;
    if (!dir.empty() && exists(join(dir, name))) return join(dir, name);
  }
  return "";
}

// Times the worker through its scope. ok stays false until the last statement of the work, so an
// exception that unwinds the scope records a failed phase.
struct PhaseRecord {
  LaunchTimingRecord rec{};
  bool ok = false;
  PhaseRecord() { app_phase_begin(&rec, STAGE_OVERLAY_WORKER); }
  ~PhaseRecord() {
    rec.ok = ok ? 1 : 0;
    app_phase_mark(&rec);
  }
};

}  // namespace

std::string overlay_resolve_against(const std::string& base, const std::string& path) {
  if (fs::path(path).is_absolute()) return path;
  return join(base, path);
}

// The quotes keep a path with blanks as one argument when overlay_split_command cuts the command
// at blanks.
std::string overlay_quote_arg(const std::string& text) { return "\"" + text + "\""; }

std::string BuildOverlayCompileCommand(const OverlayCompileCommandInputs& in, const char* compiler) {
  auto Q = overlay_quote_arg;
  std::string c = Q(in.interpreter) + " " + Q(join(in.toolchain_dir, "compile_overlays.py"));
  c += " --captures " + Q(in.captures);
  c += " --game-toml " + Q(in.game_toml.empty() ? "game.toml" : in.game_toml);
  c += " --recompiler " + Q(join(in.toolchain_dir, in.recompiler_name));
  c += " --runtime-include " + Q(join(in.toolchain_dir, "include"));
  c += " --project-root " + Q(in.toolchain_dir);
  // Must name the same folder as cache_dir in OverlayCacheThreadMain, which is also built from the
  // cache base plus "cache"; otherwise the compiled output lands where the runtime does not look.
  c += " --out-dir " + Q(join(in.out_base, "cache"));
  c += " --cps";  // translated code of this build is resumable
  c += std::string(" --compiler ") + compiler;
  // Without a known gcc path the option is left out and the script chooses. The tcc path is passed
  // unconditionally, so the caller fills it with at least the bare name.
  if (!strcmp(compiler, "gcc") && !in.gcc_path.empty()) c += " --gcc " + Q(in.gcc_path);
  if (!strcmp(compiler, "tcc")) c += " --tcc " + Q(in.tcc_path);
  return c;
}

// Takes both settings from the first file that defines either one; values from different files are
// never merged. base becomes that file's folder, so relative paths in it are resolved from there.
// When 0 is returned the outputs are untouched.
int overlay_read_env_files(const std::string& title_base_dir, const std::string& exe_dir, std::string* captures,
                           std::string* capture_root, std::string* base) {
  std::vector<std::string> candidates;
  if (!title_base_dir.empty()) {
    candidates.push_back(join(title_base_dir, ".veldrun.env"));
    candidates.push_back(join(title_base_dir, ".env"));
  }
  fs::path dir = exe_dir;
  // Visits at most eight folders, starting with exe_dir itself. From /opt/game/bin it lists
  // /opt/game/bin, /opt/game, /opt and /, then stops because the root is its own parent.
  for (int listed = 0; listed < 8 && !dir.empty(); listed++) {
    candidates.push_back((dir / ".veldrun.env").string());
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  for (const std::string& c : candidates) {
    std::string cap, root;
    if (!read_env_file(c, &cap, &root)) continue;
    // A file that sets neither name is passed over, so it does not hide a later candidate.
    if (cap.empty() && root.empty()) continue;
    *captures = cap;
    *capture_root = root;
    *base = fs::path(c).parent_path().string();
    return 1;
  }
  return 0;
}

void OverlayCacheThreadMain(const OverlayCacheThreadArgs& a) {
  PhaseRecord phase;
  const std::string exe_dir = a.exe_dir;
  const std::string cache_base = a.cache_base.empty() ? exe_dir : a.cache_base;
  const std::string data_base = a.data_base.empty() ? exe_dir : a.data_base;
  const std::string cache_dir = join(cache_base, "cache");
  std::string base = a.title_base_dir;

  // Capture location: the environment, else the env files.
  const char* env_cap = env_str("PSX_OVERLAY_CAPTURES");
  const char* env_root = env_str("PSX_OVERLAY_CAPTURE_ROOT");
  std::string captures = env_cap ? env_cap : "", capture_root = env_root ? env_root : "";
  // One environment variable is enough to skip the env files completely; base then remains the
  // title folder.
  if (captures.empty() && capture_root.empty())
    overlay_read_env_files(a.title_base_dir, exe_dir, &captures, &capture_root, &base);
  const std::string fallback = join(data_base, "overlay_captures.json");
  std::string store;
  // A captures setting names the store file itself, while a root gets a subfolder per game: root
  // caps, base /g and token T give /g/caps/T/overlay_captures.json.
  if (!captures.empty()) store = overlay_resolve_against(base, captures);
  else if (!capture_root.empty()) store = join(join(overlay_resolve_against(base, capture_root), a.game_token), "overlay_captures.json");
  else store = fallback;

  std::error_code ec;
  fs::path store_dir = fs::path(store).parent_path();
  if (!store_dir.empty()) fs::create_directories(store_dir, ec);
  if (ec) {
    fprintf(stderr, "veldrun: cannot create overlay capture store %s: %s\n", store_dir.string().c_str(),
            ec.message().c_str());
    store = fallback;
  } else {
    store = fs::path(store).lexically_normal().string();
  }
  // A refused path is retried with the default location. If that is refused too, the exception
  // ends the set-up and reaches the caller as the error text.
  if (!overlay_capture_set_store_path(store.c_str())) {
    store = fallback;
    if (!overlay_capture_set_store_path(store.c_str()))
      throw std::runtime_error("overlay capture path exceeds runtime limit");
  }
  overlay_capture_set_enabled(1);
  printf("veldrun: additive overlay capture store = %s (+ .d history)\n", store.c_str());

  // History.
  std::string immutable;
  if (a.capture_history && !a.persist_dir.empty()) {
    immutable = overlay_resolve_against(a.title_base_dir, a.persist_dir);
    std::error_code hec;
    fs::create_directories(immutable, hec);
    if (hec) {
      fprintf(stderr, "veldrun: cannot create overlay capture history %s: %s\n", immutable.c_str(),
              hec.message().c_str());
      // Clearing the path passes null below, so a history folder that cannot be created does not
      // stop the start-up.
      immutable.clear();
    }
  }
  overlay_capture_configure_history(a.capture_history, immutable.empty() ? nullptr : immutable.c_str(),
                                    a.game_token.c_str());

  overlay_native_init(cache_dir.c_str(), a.game_token.c_str(), a.config_hash);
  datashard_init_dir(cache_dir.c_str(), a.game_token.c_str());
  for (uint32_t addr : a.native_block) overlay_native_block_add(addr);
  if (!a.native_block.empty())
    printf("veldrun: overlay native blocklist seeded with %zu entr%s\n", a.native_block.size(),
           a.native_block.size() == 1 ? "y" : "ies");
  // Stays off until a compile command has been accepted further down.
  overlay_autocapture_set_enabled(0);

  // Toolchain discovery.
  OverlayCompileCommandInputs in;
  in.toolchain_dir = join(exe_dir, "overlay_toolchain");
  in.interpreter = "python3";
  in.captures = store;
  in.game_toml = a.game_toml;
  in.recompiler_name = "mipsxlate";
  in.out_base = cache_base;
  std::string bundled_tcc = join(join(in.toolchain_dir, "tcc"), "tcc");
  // Prefers the bundled tcc, then one on PATH, then the bare name so that the option is never
  // empty.
  in.tcc_path = exists(bundled_tcc) ? bundled_tcc : find_system_program("tcc");
  if (in.tcc_path.empty()) in.tcc_path = "tcc";
  const bool toolchain_present = exists(join(in.toolchain_dir, "compile_overlays.py"));
  std::ifstream compiler_txt(join(in.toolchain_dir, "compiler.txt"));
  if (compiler_txt) {
    std::string first;
    std::getline(compiler_txt, first);
    while (!first.empty() && (first.back() == '\r' || first.back() == '\n' || first.back() == ' ')) first.pop_back();
    // A path that does not exist is ignored, which leaves gcc to be found by other means.
    if (exists(first)) in.gcc_path = first;
  }
  // Needs both something to run (the bundled script or an explicit command) and a C compiler,
  // either on PATH or named by compiler.txt.
  const int gcc_available =
      (toolchain_present || a.gcc_cmd_set) && (overlay_find_c_toolchain() || !in.gcc_path.empty());
  const char* backend = a.backend.empty() ? nullptr : a.backend.c_str();
  const int tier = overlay_autocompile_resolve_backend(backend, gcc_available);

  // Command choice.
  std::string command;
  // Every tier other than tcc takes the gcc branch. An explicit command wins over the bundled
  // toolchain; with neither, command stays empty and autocompile is not configured.
  if (tier == OVERLAY_BACKEND_TCC) {
    if (a.tcc_cmd_set) {
      command = a.tcc_cmd;
    } else if (toolchain_present) {
      command = BuildOverlayCompileCommand(in, "tcc");
      printf("veldrun: tcc tier using bundled toolchain (%s)\n", in.toolchain_dir.c_str());
    } else {
      printf("veldrun: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
             in.toolchain_dir.c_str());
    }
  } else {
    if (a.gcc_cmd_set) {
      command = a.gcc_cmd;
    } else if (toolchain_present) {
      command = BuildOverlayCompileCommand(in, "gcc");
      printf("veldrun: gcc tier using bundled toolchain (%s) with %s\n", in.toolchain_dir.c_str(),
             in.gcc_path.empty() ? "gcc from PATH" : in.gcc_path.c_str());
    }
  }
  // Replaces whatever the tier chose, even an empty command, but does not change the tier reported
  // in the log.
  const char* env_cmd = env_str("PSX_OVERLAY_AUTOCOMPILE_CMD");
  if (env_cmd && env_cmd[0]) {
    command = env_cmd;
    printf("veldrun: overlay autocompile command overridden by environment\n");
  }

  const char* off = env_str("PSX_OVERLAY_AUTOCOMPILE_OFF");
  // Unset, empty or a value starting with 0 leaves autocompile on; 1 turns it off.
  if (off && off[0] && off[0] != '0') {
    printf("veldrun: overlay autocompile disabled by environment\n");
  } else if (!command.empty()) {
    overlay_autocompile_set_child_paths(cache_dir.c_str(), store.c_str());
    overlay_autocompile_set_config_hash(a.config_hash);
    const char* env_cwd = env_str("PSX_OVERLAY_AUTOCOMPILE_CWD");
    std::string work_dir = (env_cwd && env_cwd[0]) ? env_cwd : a.title_base_dir;
    overlay_autocompile_configure(command.c_str(), work_dir.c_str());
    if (overlay_autocompile_configured()) {
      overlay_autocapture_set_enabled(1);
      printf("veldrun: overlay autocompile enabled (%s); cache=%s; captures=%s\n", overlay_backend_name(tier),
             cache_dir.c_str(), store.c_str());
    }
  }
  // Also reached when autocompile is disabled or has no command, so the backend choice is recorded
  // either way.
  overlay_autocompile_record_backend(backend, gcc_available);
  fflush(stdout);
  phase.ok = true;
}

// Returns 1 on success, or 0 with *error filled. An exception leaving a thread function would
// terminate the process, so it is stored and rethrown here; reading failure needs no lock because
// join has already finished the thread.
int overlay_cache_thread_run(const OverlayCacheThreadArgs& args, std::string* error) {
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      OverlayCacheThreadMain(args);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (!failure) return 1;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    *error = e.what();
  } catch (...) {
    *error = "unknown error";
  }
  return 0;
}
