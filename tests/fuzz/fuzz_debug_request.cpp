// Debug server request lines, cut as the IO thread cuts them (8191 bytes,
// the first newline, a final carriage return), run through the whole command
// table except the command that ends the process, on a powered-on machine
// (brought back to its power-on state before every line).
// Files that commands write land in the fuzz folder.
#include <cstdint>
#include <cstring>
#include <string>

#include "debug/dbg_internal.h"
#include "gpu/gpu.h"
#include "tests/fuzz/fuzz_chunks.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

DbgCommand s_table[DBG_COMMAND_COUNT + 1];

void build_table() {
  int n = 0;
  for (const DbgCommand* c = dbg_commands; c->name; c++)
    if (strcmp(c->name, "quit") != 0) s_table[n++] = *c;
  s_table[n] = DbgCommand{nullptr, nullptr};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    ready = true;
    build_table();
    dbg_set_output_dir(fuzz_temp_dir().c_str());
  }
  fuzz_machine_restore();
  dbg_set_cpu_context(fuzz_cpu());
  gpu_gp1_write(0x08000001u);  // 320 wide, NTSC
  gpu_gp1_write(0x03000000u);  // display on

  static char line[DBG_LINE_MAX + 1];
  size_t n = size < (size_t)DBG_LINE_MAX ? size : (size_t)DBG_LINE_MAX;
  memcpy(line, data, n);
  line[n] = 0;
  if (char* nl = (char*)memchr(line, '\n', n)) *nl = 0, n = (size_t)(nl - line);
  if (n > 0 && line[n - 1] == '\r') line[--n] = 0;

  g_dbg.table = s_table;
  dbg_reply_begin();
  dbg_run_request(line);
  dbg_reply_end(dbg_arg_int(line, "id", 0));
  if (g_dbg_reply.length && g_dbg_reply.data[g_dbg_reply.length - 1] != '\n') fuzz_fail("a reply without its newline");
  return 0;
}
