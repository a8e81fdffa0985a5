// Runs a guest program from a disc image on the real machine: the compiled-in
// open BIOS, the real CD-ROM controller, serial port, pads and memory cards,
// started the way the program starts them. The run ends when the BIOS's TTY
// shows a given text or a wall-clock limit passes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct GuestDiscFile {
  std::string name;  // path inside the disc, e.g. "DATA/PATTERN.BIN"
  std::vector<uint8_t> data;
};

// Builds <dir>/disc.iso from a PS-X EXE (booted as MAIN.EXE) and extra files.
// Returns the image path, or "" with the reason in *why.
std::string guest_make_disc(const std::string& dir, const std::string& exe_path,
                            const std::vector<GuestDiscFile>& files, std::string* why);

struct GuestRunOptions {
  const char* disc = nullptr;
  const char* card1 = nullptr;  // card file of slot 1; null: no card
  const char* card2 = nullptr;
  const char* done_text = nullptr;  // stop once the TTY holds it
  uint32_t timeout_ms = 60000;
  bool skip_shell = true;  // no boot screen: straight to the disc
  bool kernel_hle = false;  // the kernel's event calls served natively
  // Called after the devices are reset and before the guest starts: the
  // place to plug in controllers.
  void (*setup)() = nullptr;
  // Called at guest safe points while the guest runs (e.g. to change the
  // host's pad state as a player would).
  void (*on_safe_point)() = nullptr;
};

struct GuestRunResult {
  std::string tty;
  bool done = false;  // done_text seen
};

GuestRunResult guest_run_disc(const GuestRunOptions& options);

// The TTY text so far (for on_safe_point callbacks).
std::string guest_tty_text();
