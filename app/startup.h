// The program's whole life on the main thread: start-up, guest entry, teardown.
#pragma once

// Returns the process exit status.
int app_main(int argc, char** argv);

struct CpuContext;
// Writes psx_cps_exit_trace.json in the working directory when the run loop
// returns by itself; best effort (an open failure writes nothing).
void app_write_exit_trace(CpuContext* cpu);

// Flushes the cards and closes the overlay, audio, gamepads and debug server
// at the end of a run.
void app_session_teardown();
