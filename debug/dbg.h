// Debug and control server: a loopback TCP server that takes one JSON line per
// connection and runs it as a command on the emulation thread.
//
// Protocol: connect to 127.0.0.1:<port>, send one line (at most 8191 bytes,
// ended by "\n") such as {"cmd":"read_ram","id":3,"addr":"0x80010000","len":16}
// or a bare command name, read the answer until the server closes. Replies are
// {"id":N,"ok":true,...} or {"id":N,"ok":false,"error":"..."}; {"cmd":"ping"}
// is answered by the IO thread itself, and a request the emulation thread does
// not take within about 30 s gets {"ok":false,"err":"emu busy or frozen"}.
// Files named by commands are written only inside the output folder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/core/cpu_context.h"

enum : int { DBG_DEFAULT_PORT = 4370, DBG_LINE_MAX = 8191 };

// ---- Server (any thread may start/stop; commands run on the emulation thread) ----
// Starts listening on 127.0.0.1:port (port <= 0 keeps the current port, 4370 by
// default). Failures are printed and recorded; the server then stays stopped.
void dbg_server_start(int port);
// Stops the IO thread and closes the listener. Safe to call when not started.
void dbg_server_shutdown();
// Any pointer may be null. listening = the listener is open and served.
void dbg_server_status(int* listening, int* port, int* last_error);
// Runs the pending request, if any. Called by the emulation thread's polls;
// returns at once while the server is not started.
void dbg_dispatch_command();

// Publishes the CPU context that debug readers use and starts the guest-cycle
// profiler (the shell calls it once at start-up).
void dbg_set_cpu_context(CpuContext* cpu);
// Folder that file-writing commands write into (the program's writable state
// directory). Unset: the current working directory.
void dbg_set_output_dir(const char* dir);

// Sources in the shell that commands read (the debug library does not link
// the shell); unset, the commands report empty data.
typedef size_t (*DbgMemorySamplesSource)(char* buffer, size_t size);
void dbg_set_memory_samples_source(DbgMemorySamplesSource fn);
struct PresentRecord;
typedef uint64_t (*DbgPresentRingCount)();
typedef int (*DbgPresentRingGet)(uint64_t seq, PresentRecord* out);
void dbg_set_present_ring_source(DbgPresentRingCount count, DbgPresentRingGet get);

// The shell's video facts and dynamic-resolution governor for the video
// commands (null clears).
struct DbgVideoSource {
  void (*video_info)(int32_t* lines, int32_t* scale, int32_t* supersample, int32_t* supersampled,
                     int32_t* window_w, int32_t* window_h, int32_t* drawable_w, int32_t* drawable_h);
  void (*dynres_info)(int32_t* enabled, int32_t* level, int32_t* floor, int32_t* ceiling);
  int32_t (*dynres_force)(int32_t level);  // negative while the governor is off
  size_t (*dynres_json)(char* buffer, size_t length, int32_t requested);
};
void dbg_set_video_source(const DbgVideoSource* source);

// The shell's load-acceleration switches and its load-transition ring.
struct DbgLoadEdge {
  uint64_t seq;
  uint32_t frame, host_ms, read, load, turbo, load_run;
};
struct DbgLoadSource {
  int* turbo_enabled;     // the turbo-loads switch
  int* audio_sink;        // the audio-sink switch
  uint64_t (*turbo_frames)();
  uint64_t (*transition_count)();
  int (*transition_get)(uint64_t seq, DbgLoadEdge* out);  // 0 when no longer held
};
void dbg_set_load_source(const DbgLoadSource* source);

// Window and display services of the shell; unset (headless tools, tests),
// the window commands refuse as without a window.
struct DbgHostWindowOps {
  int (*set_display_aspect)(uint32_t num, uint32_t den, int adaptive);  // 1 when accepted
  int (*request_window_size)(int w, int h);                             // 1 when accepted
  int (*get_scanlines)(float* strength);
  void (*set_scanlines)(int enable, float strength);
  // Fills buffer with the debug-key state text; returns the service's answer.
  int (*debug_key)(int key, char* buffer, int length);
};
void dbg_set_host_window_ops(const DbgHostWindowOps* ops);

// The shell's automatic movie-skip settings; unset, all 0 and no
// configuration text.
struct DbgFmvSettings {
  const char* config_path;  // nullptr: none
  int auto_skip, no_xa_hold;
  uint32_t total_table, movie_id;
};
typedef void (*DbgFmvSource)(DbgFmvSettings* out);
void dbg_set_fmv_source(DbgFmvSource fn);

// ---- Reply builder (only effective while a command runs) ----
void dbg_replyf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void dbg_reply_append(const char* text);
void dbg_reply_ok(int id);
// "{"id":N,"ok":false,"error":"<text>"}" with the text JSON-escaped.
void dbg_reply_error(int id, const char* text);

// ---- Argument readers over the raw request line ----
// Value of a top-level key of the request object: strings unescaped; a bare
// all-digit number rewritten as "0x<hex>". Returns out, or nullptr when absent.
char* dbg_get_arg(const char* request, const char* key, char* out, size_t out_size);
// Integer value of a key (bare or quoted; base 0: "0x" prefix hexadecimal, a
// leading 0 octal, otherwise decimal), saturated to 32 bits; def when absent
// or not a number.
int32_t dbg_arg_int(const char* request, const char* key, int32_t def);
// Address rule applied to a dbg_get_arg value: optional "0x", then base 16.
uint32_t dbg_parse_hex_arg(const char* text);
// The same rule, checked: 1 when the text is an optional "0x" and 1 to 8
// hexadecimal digits, else 0 and *out untouched ("zz" and "-16" are not
// addresses, and must not quietly become 0 or wrap).
int dbg_parse_address(const char* text, uint32_t* out);
// seq_lo/seq_hi (default 0), addr_lo/addr_hi (default 0 and 0xFFFFFFFF) and
// count (default 256, at least 1, at most 2048). Returns the stored count.
int32_t dbg_parse_range_args(const char* request, uint64_t* seq_lo, uint64_t* seq_hi,
                             uint32_t* addr_lo, uint32_t* addr_hi, int32_t* count);
// Writes ["0x%08X",...] at *pos while it fits; returns characters written.
int dbg_format_hex_words(char* buffer, size_t size, size_t* pos, const uint32_t* words, int count);
// Adds one memory-card transaction object to the pending reply line
// (dbg_piece_add); the caller sends the line.
struct CardTxnRecord {
  uint32_t txn_seq, start_byte_seq, end_byte_seq, start_func, end_func;
  uint8_t slot, cmd;
  uint16_t sector, acks;
  uint8_t terminal_state, end_reason;
  uint16_t bytes;
  uint8_t tx[256], rx[256];
};
void dbg_card_txn_json(const CardTxnRecord* txn, int live);
// JSON string escaping (without surrounding quotes), cut to out_size - 1:
// quote and backslash escaped, control bytes as \n, \r, \t or \u00XX, and
// each byte that is not part of well-formed UTF-8 as \ufffd.
void dbg_json_escape(const char* in, char* out, size_t out_size);
// Length of the well-formed UTF-8 sequence at p (at most n bytes; no overlong
// forms, surrogates or values past U+10FFFF), or 0 when p starts none.
size_t dbg_utf8_sequence_length(const unsigned char* p, size_t n);

// ---- Files written by commands ----
// Resolves a client path against the output folder. Returns 1 with the full
// path, or 0 with a reason when the path leaves the folder or is unusable.
int dbg_resolve_output_path(const char* requested, char* out, size_t out_size, char* reason,
                            size_t reason_size);
// Writes an 8-bit RGB PNG (stored deflate) through a temporary file and a
// rename (an existing file is replaced). 1 on success, -1 when the file cannot
// be created, 0 when encoding or writing failed; a failure leaves no file and
// its reason in why (when not null).
int dbg_write_png(const char* path, const uint8_t* rgb, int width, int height, char* why, size_t why_size);
// A file written whole or not at all: open writes "<path>.XXXXXX", commit
// renames it over path (0 when anything failed, with the reason in why; the
// temporary is removed). A symbolic link at path is refused, never replaced.
// "<what>: <why>" as an error reply (just what when why is empty).
void dbg_reply_file_error(int id, const char* what, const char* why);
struct DbgTempFile {
  FILE* f;
  char tmp[4104];
  char path[4096];
  char why[1024];
};
int dbg_temp_file_open(DbgTempFile* tf, const char* path);
int dbg_temp_file_commit(DbgTempFile* tf);
void dbg_temp_file_abandon(DbgTempFile* tf);
// The CPU context published by dbg_set_cpu_context (nullptr before).
CpuContext* dbg_published_cpu();
