// Logging: progress on standard output, problems on standard error, each line
// prefixed with "veldrun: " ("veldrun runtime: " for guest-run lines) or a
// component tag such as "cdrom: ". Both streams are line-buffered.
#pragma once
#include <cstdio>
#include <string>

// Text from outside the program (file and folder names, file contents) made
// safe to print: control bytes (a newline, an escape sequence) are dropped.
std::string log_printable(const std::string& text);

void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));     // stdout, "veldrun: "
void log_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));     // stderr, "veldrun: "
void log_runtime(const char* fmt, ...) __attribute__((format(printf, 1, 2)));  // stdout, "veldrun runtime: "
