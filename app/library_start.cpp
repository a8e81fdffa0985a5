// Programs that use the host library (tests, tools, benchmarks) start with
// the fatal stop's body and the machine wired to the features, as the
// player's program has them from its start-up (app_main). Linked into each
// such program, never into the player's; a test puts its own fakes in the
// tables after this.
#include "app/fatal.h"
#include "app/machine_wiring.h"

namespace {
struct LibraryStart {
  LibraryStart() {
    app_install_fatal_stop();
    app_install_machine_hooks();
  }
};
// Before the program's own start-up objects, which may install fakes.
__attribute__((init_priority(101))) LibraryStart s_library_start;
}  // namespace
