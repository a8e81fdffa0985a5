// Start-up pieces around the guest run: memory cards, host audio, the debug
// server, and the post-mortem hold of a fatal stop while the server listens.
#pragma once
#include <filesystem>

struct CpuContext;
struct UserSettings;

// Opens both memory-card files in dir (card1.mcd, card2.mcd) unless the
// settings name other files or disable a slot.
void app_mount_memcards(const std::filesystem::path& dir, const UserSettings& user);
// Exit handler: writes back dirty card images.
void memcard_flush_at_exit();
// Headless: the audio clock hooks and one pump; no device is opened.
void app_audio_bookkeeping();
// Windowed: opens the host audio device with the title's buffer length as the
// resampler's latency target; a failure leaves the game silent.
void app_start_audio(int frequency, int buffer_ms);
// Starts the loopback debug server when --debug-port (cli_port >= 0 and not 0)
// or the title's debug_port asks for it; commands see cpu and write files
// under output_dir. A fatal stop while it listens keeps serving requests until
// a quit request or a termination signal.
void app_start_debug_server(int cli_port, int title_port, CpuContext* cpu, const char* output_dir);
