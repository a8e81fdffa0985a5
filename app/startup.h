// The program's whole life on the main thread: start-up, guest entry, teardown.
#pragma once

// Returns the process exit status.
int app_main(int argc, char** argv);
