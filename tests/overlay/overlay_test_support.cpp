/*
 * Gives the overlay tests scratch folders, whole-file reads and writes that return no error, and a
 * way to reset the capture store.
 */
#include "tests/overlay/overlay_test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "overlay/capture_store.h"

std::string overlay_test_temp_dir(const char* tag) {
  std::string templ = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/veldrun_ovl_" + tag + "_XXXXXX";
  // mkdtemp fills in the six X characters in place, so it needs the writable buffer of a non-const
  // string.
  char* d = mkdtemp(templ.data());
  return d ? std::string(d) : std::string();
}

std::string overlay_test_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void overlay_test_write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void overlay_test_quiet_store() { overlay_capture_store_reset(); }
