// Helpers shared by the overlay tests.
#pragma once
#include <string>

// A fresh empty folder under the system temp folder.
std::string overlay_test_temp_dir(const char* tag);
// The whole file, or "" when it cannot be read.
std::string overlay_test_read(const std::string& path);
void overlay_test_write(const std::string& path, const std::string& text);
// Stops the capture writer threads and forgets the store's state.
void overlay_test_quiet_store();
