// Program entry.
#include "platform/log.h"

int main(int argc, char** argv) {
  log_init_streams();
  log_info("Veldrun starting\n");
  return 0;
}
