// The port ini: key=value lines written by the in-game menus, and the typed
// look-ups the shell and the input layer make on it.
#include <cstdint>
#include <string>

#include "runtime/config/port_ini.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz_write_file("corvale-port.ini", data, size);
  config_read_port_ini(&g_port_ini, path);
  for (const auto& kv : g_port_ini.values) {
    int v = app_port_ini_int(kv.first.c_str(), -7);
    if (v != -7 && (v < -1 || v > 32767)) fuzz_fail("an integer outside -1..32767");
    (void)app_port_ini_str(kv.first.c_str(), "");
  }
  app_port_ini_for_each([](const char*, const char*, void*) {}, nullptr);
  return 0;
}
