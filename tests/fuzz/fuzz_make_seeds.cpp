// Seeds that only the machine itself can make: a whole save state, every
// device's save-state chunk as a powered-on machine saves it (with a register script that pokes
// the device afterwards), and one request line per debug command.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/dbg_internal.h"
#include "gpu/gpu.h"
#include "savestate/savestate_format.h"
#include "tests/fuzz/fuzz_chunks.h"
#include "tests/fuzz/fuzz_state_chunk.h"
#include "tests/fuzz/fuzz_support.h"


static void write_seed(const std::string& dir, const std::string& name, const void* data, size_t size) {
  mkdir(dir.c_str(), 0777);
  std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(data, 1, size, f) != size) {
    fprintf(stderr, "fuzz seeds: cannot write %s\n", path.c_str());
    if (f) fclose(f);
    exit(1);
  }
  fclose(f);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_make_seeds OUT_DIR\n");
    return 2;
  }
  std::string out = argv[1];
  mkdir(out.c_str(), 0777);
  for (int i = 0; i < fuzz_state_chunk_count(); i++) {
    const char* name = "";
    std::vector<uint8_t> seed = fuzz_state_chunk_seed(i, &name);
    std::string file = std::to_string(i) + "-" + name;
    for (char& c : file)
      if (c == ' ') c = '_';
    write_seed(out + "/state_chunk", file, seed.data(), seed.size());
  }
  // A whole state of the powered-on machine, compressed as slot files are.
  fuzz_machine_restore();
  uint8_t* state = nullptr;
  size_t state_size = 0;
  if (!savestate_write_compressed_blob(fuzz_cpu(), 0x00B105u, 0x5EED0001u, &state, &state_size)) {
    fprintf(stderr, "fuzz seeds: cannot save the machine\n");
    return 1;
  }
  write_seed(out + "/savestate", "powered-on.pst", state, state_size);
  free(state);
  for (const DbgCommand* c = dbg_commands; c->name; c++) {
    if (!c->handler || strcmp(c->name, "quit") == 0) continue;
    char line[256];
    int n = snprintf(line, sizeof line,
                     "{\"cmd\":\"%s\",\"id\":3,\"addr\":\"0x80010000\",\"len\":16,\"count\":4,\"x\":0,\"y\":0,"
                     "\"val\":\"0x12\",\"path\":\"seed.png\"}\n",
                     c->name);
    write_seed(out + "/debug_request", c->name, line, (size_t)n);
  }
  return 0;
}
